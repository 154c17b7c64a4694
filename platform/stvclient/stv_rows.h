// The rows of an open cursor, taken at OPEN so that they survive COMMIT and
// ROLLBACK and hold no backend snapshot. Kept in memory up to a bound, beyond
// it in an unlinked owner-only temporary file, so a cursor over any table
// needs bounded memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stvclient/stv.h"

namespace stv {

struct RowAccess {
    static std::vector<Row::Cell>& cells(Row& r) { return r.cells_; }
    static std::string& data(Row& r) { return r.data_; }
};

class RowStore {
  public:
    RowStore() = default;
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;
    ~RowStore() { clear(); }

    void clear() noexcept;
    void start(int columns);
    void add_null() { put_kind(0); }
    void add_int(int64_t v);
    void add_real(double v);
    void add_bytes(const void* p, size_t n);
    bool finish();  // false: the temporary file could not be written
    // The next row into out; false at the end (or on a read error: *error set).
    bool next(Row& out, bool& error);
    int columns() const noexcept { return columns_; }

    static void set_memory_limit(size_t bytes) noexcept;

  private:
    void put_kind(uint8_t k);
    void put(const void* p, size_t n);
    bool spill();
    bool get(void* dst, size_t n);

    std::string buf_;
    int columns_ = 0;
    int fd_ = -1;
    bool failed_ = false;
    uint64_t file_size_ = 0, file_pos_ = 0;
    size_t mem_pos_ = 0;
    std::string rbuf_;
    size_t rpos_ = 0;
};

}  // namespace stv
