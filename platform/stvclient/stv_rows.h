// The rows of an open cursor, taken at OPEN so that they survive COMMIT and
// ROLLBACK and hold no backend snapshot. Kept in memory up to a bound, beyond
// it in an unlinked owner-only temporary file, so a cursor over any table
// needs bounded memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stvclient/stv.h"

namespace stv {

// The allocator of a cursor's row buffers: blocks of 64 KB and more are
// mapped and unmapped directly, so a closed cursor gives its memory back
// at once. Through malloc, freeing such a block raises the allocator's
// mapping and trimming thresholds, and the freed memory of one cursor
// stays with the process while the next one grows its own.
template <class T>
struct RowAlloc {
    using value_type = T;
    RowAlloc() = default;
    template <class U>
    RowAlloc(const RowAlloc<U>&) noexcept {}
    T* allocate(std::size_t n);
    void deallocate(T* p, std::size_t n) noexcept;
    template <class U>
    bool operator==(const RowAlloc<U>&) const noexcept {
        return true;
    }
};
using RowBytes = std::vector<char, RowAlloc<char>>;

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

    RowBytes buf_;
    int columns_ = 0;
    int fd_ = -1;
    bool failed_ = false;
    uint64_t file_size_ = 0, file_pos_ = 0;
    size_t mem_pos_ = 0;
    RowBytes rbuf_;
    size_t rpos_ = 0;
};

}  // namespace stv
