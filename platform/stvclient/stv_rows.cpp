// Cursor rows in memory or in a private temporary file (stv_rows.h), and
// the accessors of a fetched Row (stv.h).
#include "stvclient/stv_rows.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>

namespace stv {
namespace {

// Stores rows as one byte stream and reads them back in order: each cell is a kind byte (0 null, 1
// integer, 2 real, 3 bytes) followed by its payload. A caller runs start, adds the cells row by
// row, calls finish and then next until it returns false. The stream stays in buf_ until the
// memory limit, shared by all stores, pushes it to a file; from then on reading goes through
// rbuf_. The Row accessors convert a cell to the asked type on demand.
size_t g_memory_limit = 8u << 20;
constexpr size_t kFlushAt = 1u << 20;
constexpr size_t kReadChunk = 256u << 10;

int private_temp_file() {
    const char* base = std::getenv("TMPDIR");
    std::string dir = (base && *base) ? base : "/tmp";
    dir += "/stv.XXXXXX";
    if (!::mkdtemp(dir.data())) return -1;
    std::string file = dir + "/rows.XXXXXX";
    int fd = ::mkostemp(file.data(), O_CLOEXEC);
    // The open descriptor keeps the nameless file alive until clear closes it. The name has to go
    // first, since rmdir removes only an empty directory.
    if (fd >= 0) ::unlink(file.c_str());
    ::rmdir(dir.c_str());
    return fd;
}

constexpr std::size_t kMapAt = 64u << 10;

}  // namespace

template <class T>
T* RowAlloc<T>::allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    void* p = nullptr;
    // deallocate repeats this size test to choose between munmap and free, so both must use the
    // same threshold and the same n.
    if (bytes >= kMapAt) {
        p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) p = nullptr;
    } else {
        p = std::malloc(bytes);
    }
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
}

template <class T>
void RowAlloc<T>::deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= kMapAt)
        ::munmap(p, n * sizeof(T));
    else
        std::free(p);
}

// The member bodies are visible only here, so another element type needs its own instantiation
// line.
template struct RowAlloc<char>;

void RowStore::set_memory_limit(size_t bytes) noexcept { g_memory_limit = bytes; }

void RowStore::clear() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Swapping with an empty vector releases the block; buf_.clear() would keep its capacity.
    RowBytes().swap(buf_);
    RowBytes().swap(rbuf_);
    columns_ = 0;
    failed_ = false;
    file_size_ = file_pos_ = 0;
    mem_pos_ = rpos_ = 0;
}

void RowStore::start(int columns) {
    clear();
    columns_ = columns;
}

void RowStore::put_kind(uint8_t k) { put(&k, 1); }

void RowStore::put(const void* p, size_t n) {
    // The buffer never grows past its bound: what it holds goes to the file
    // first, and growth stops at the bound exactly. Doubling past it would
    // hold the old and the new block, up to twice the bound, just before
    // the spill.
    const size_t bound = fd_ < 0 ? g_memory_limit : kFlushAt;
    // A failed spill is not reported here: failed_ stays set until clear, and finish returns it.
    if (!buf_.empty() && buf_.size() + n > bound) failed_ |= !spill();
    // Capacity starts at 4096 and doubles, cut to the bound: at 4 MB under the 8 MB default, the
    // next block is 8 MB and the one after that is a spill.
    if (buf_.size() + n > buf_.capacity())
        buf_.reserve(std::max(buf_.size() + n,
                              std::min(std::max<size_t>(2 * buf_.capacity(), 4096), bound)));
    const char* c = static_cast<const char*>(p);
    buf_.insert(buf_.end(), c, c + n);
    // A piece larger than the bound enters an empty buffer whole and is written out at once.
    if (fd_ < 0 ? buf_.size() > g_memory_limit : buf_.size() > kFlushAt) failed_ |= !spill();
}

void RowStore::add_int(int64_t v) {
    put_kind(1);
    put(&v, sizeof v);
}

void RowStore::add_real(double v) {
    put_kind(2);
    put(&v, sizeof v);
}

void RowStore::add_bytes(const void* p, size_t n) {
    put_kind(3);
    // The length has a fixed 8 bytes because next reads it back that way: "abc" takes 1 + 8 + 3 =
    // 12 bytes.
    uint64_t len = n;
    put(&len, sizeof len);
    if (n) put(p, n);
}

bool RowStore::spill() {
    if (fd_ < 0 && (fd_ = private_temp_file()) < 0) return false;
    size_t off = 0;
    while (off < buf_.size()) {
        ssize_t w =
            ::pwrite(fd_, buf_.data() + off, buf_.size() - off, static_cast<off_t>(file_size_));
        if (w <= 0) return false;
        // A short write moves both positions, so the next round continues with the rest of the
        // buffer at the new end of the file.
        off += static_cast<size_t>(w);
        file_size_ += static_cast<uint64_t>(w);
    }
    buf_.clear();
    return true;
}

bool RowStore::finish() {
    // Once a file exists, get reads from nothing else, so the tail must be written too. Without a
    // file, buf_ is kept as the rows' only home.
    if (fd_ >= 0 && !buf_.empty()) failed_ |= !spill();
    if (fd_ >= 0) RowBytes().swap(buf_);
    return !failed_;
}

bool RowStore::get(void* dst, size_t n) {
    char* out = static_cast<char*>(dst);
    if (fd_ < 0) {
        if (buf_.size() - mem_pos_ < n) return false;
        std::memcpy(out, buf_.data() + mem_pos_, n);
        mem_pos_ += n;
        return true;
    }
    while (n > 0) {
        // A value may straddle two chunks: with 3 bytes left, an 8-byte integer copies 3, refills
        // and copies the other 5.
        if (rpos_ == rbuf_.size()) {
            if (file_pos_ >= file_size_) return false;
            size_t want =
                static_cast<size_t>(std::min<uint64_t>(kReadChunk, file_size_ - file_pos_));
            rbuf_.resize(want);
            ssize_t r = ::pread(fd_, rbuf_.data(), want, static_cast<off_t>(file_pos_));
            if (r <= 0) return false;
            rbuf_.resize(static_cast<size_t>(r));
            file_pos_ += static_cast<uint64_t>(r);
            rpos_ = 0;
        }
        size_t k = std::min(n, rbuf_.size() - rpos_);
        std::memcpy(out, rbuf_.data() + rpos_, k);
        rpos_ += k;
        out += k;
        n -= k;
    }
    return true;
}

bool RowStore::next(Row& row, bool& error) {
    error = false;
    auto& cells = RowAccess::cells(row);
    auto& data = RowAccess::data(row);
    uint8_t kind = 0;
    if (!get(&kind, 1)) {
        // Running out before a row's first byte is the normal end. It is an error only if the file
        // still holds unread bytes.
        error = fd_ >= 0 && file_pos_ < file_size_;
        return false;
    }
    cells.resize(static_cast<size_t>(columns_));
    data.clear();
    for (int c = 0; c < columns_; ++c) {
        // The first cell's kind was already read above as the test for the end. Running out from
        // here on means a broken row.
        if (c > 0 && !get(&kind, 1)) return (error = true), false;
        Row::Cell& cell = cells[static_cast<size_t>(c)];
        cell.kind = kind;
        // Cells are reused from row to row; 0 tells bytes() that the number's text has not been
        // built yet.
        cell.numlen = 0;
        switch (kind) {
            case 0:
                break;
            case 1:
                if (!get(&cell.i, sizeof cell.i)) return (error = true), false;
                break;
            case 2:
                if (!get(&cell.f, sizeof cell.f)) return (error = true), false;
                break;
            case 3: {
                uint64_t len = 0;
                // Offset and length are kept in 32 bits, so a longer value is refused.
                if (!get(&len, sizeof len) || len > UINT32_MAX) return (error = true), false;
                // An offset, not a pointer: growing data for a later column may move its storage.
                cell.off = static_cast<uint32_t>(data.size());
                cell.len = static_cast<uint32_t>(len);
                data.resize(data.size() + len);
                if (len && !get(data.data() + cell.off, len)) return (error = true), false;
                break;
            }
            default:
                return (error = true), false;
        }
    }
    return true;
}

// ---- Row (stv.h) -------------------------------------------------------------------

bool Row::is_null(int col) const noexcept {
    // A column outside the row reads as null; the other accessors give 0 or an empty view for it.
    return col < 0 || col >= size() || cells_[static_cast<size_t>(col)].kind == 0;
}

int32_t Row::integer(int col) const noexcept {
    if (col < 0 || col >= size()) return 0;
    const Cell& c = cells_[static_cast<size_t>(col)];
    switch (c.kind) {
        case 1:
            return static_cast<int32_t>(c.i);
        case 2:
            // The fraction is dropped, 1.9 giving 1. NaN fails both comparisons and gives 0, as
            // does a value out of range.
            return c.f >= INT32_MIN && c.f <= INT32_MAX ? static_cast<int32_t>(c.f) : 0;
        case 3: {
            int32_t v = 0;
            const char* p = data_.data() + c.off;
            // Parses the leading number only: "12abc" gives 12. Text without one, or with a number
            // too large for the type, leaves v at 0.
            std::from_chars(p, p + c.len, v);
            return v;
        }
        default:
            return 0;
    }
}

double Row::real(int col) const noexcept {
    if (col < 0 || col >= size()) return 0.0;
    const Cell& c = cells_[static_cast<size_t>(col)];
    switch (c.kind) {
        case 1:
            return static_cast<double>(c.i);
        case 2:
            return c.f;
        case 3: {
            double v = 0.0;
            const char* p = data_.data() + c.off;
            std::from_chars(p, p + c.len, v);
            return v;
        }
        default:
            return 0.0;
    }
}

std::string_view Row::bytes(int col) const noexcept {
    if (col < 0 || col >= size()) return {};
    Cell& c = cells_[static_cast<size_t>(col)];
    switch (c.kind) {
        case 3:
            return std::string_view(data_.data() + c.off, c.len);
        case 1:
        case 2:
            // A number is formatted on first request into the cell's own buffer and reused after
            // that. The returned view points into the row, so it lasts only until next refills it.
            if (c.numlen == 0) {
                auto r = c.kind == 1 ? std::to_chars(c.num, c.num + sizeof c.num, c.i)
                                     : std::to_chars(c.num, c.num + sizeof c.num, c.f);
                c.numlen = static_cast<uint8_t>(r.ptr - c.num);
            }
            return std::string_view(c.num, c.numlen);
        default:
            return {};
    }
}

}  // namespace stv
