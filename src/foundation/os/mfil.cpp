// Memory-or-file streams. Memory files are kept by name in a process-wide
// hash table, each in a context of its own under one memory-file context.
// A stream's context is not linked under its memory file's: removing a
// memory file detaches the streams still open on it (they then read and
// write nothing) instead of freeing records their owners still hold.
//
// Sizes are computed in 64 bits and positions stay within 0..INT32_MAX, so
// no offset can reach memory outside the buffer.
#define VRX_MODULE_PATH "src/util/mfil"
#include "foundation/os/mfil.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "foundation/base/byteorder.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/os/utf8file.h"
#include "foundation/wendal/wd_signal.h"

namespace {

mfil_state g_state;

// Counts data bytes only; the buffer is 4 bytes larger, so a new memory file allocates 1028.
constexpr int32_t kInitialCapacity = 1024;
constexpr int64_t kMaxPos = INT32_MAX;
constexpr size_t kPrefixLen = 7;

// Compares whole strings, so a memory stream accepts "w" but not "wb".
bool mode_is(const char* mode, std::initializer_list<const char*> set) {
    for (const char* m : set)
        if (std::strcmp(mode, m) == 0) return true;
    return false;
}

// The live memory file of a memory stream, or nil once detached.
MFIL_MEM* mem_of(MFIL* s) {
    VRX_ASSERT(s != nullptr && s->location != MFIL_UNDEF);
    if (s->location != MFIL_MEMORY || s->mem == nullptr) return nullptr;
    VRX_ASSERT(s->mem->signature == MFIL_SIGNATURE);
    return s->mem;
}

// If the table cannot be made, the root context is kept and the next call tries only the table
// again.
bool ensure_root() {
    if (g_state.files != nullptr) return true;
    if (g_state.root == MTXID_BAD) {
        g_state.root = mtx_open(VRX_MODULE_PATH, __LINE__);
        if (g_state.root == MTXID_BAD) return false;
    }
    g_state.files = htbl_create(g_state.root);
    return g_state.files != nullptr;
}

MFIL_MEM* find_mem(const char* name) {
    if (g_state.files == nullptr) return nullptr;
    return reinterpret_cast<MFIL_MEM*>(htbl_find(g_state.files, name));
}

// The record and its buffer both live in the file's own context, so closing that one context
// undoes a failure at either step.
MFIL_MEM* create_mem(const char* name) {
    const MTXID m = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (m == MTXID_BAD) return nullptr;
    mtx_link(g_state.root, m);
    auto* f = static_cast<MFIL_MEM*>(mtx_alloc(m, sizeof(MFIL_MEM)));
    auto* buf =
        f != nullptr ? static_cast<unsigned char*>(mtx_alloc(m, 4 + kInitialCapacity)) : nullptr;
    if (buf == nullptr) {
        mtx_close(m);
        return nullptr;
    }
    *f = MFIL_MEM{m, kInitialCapacity, 0, buf, MFIL_SIGNATURE, nullptr};
    if (!htbl_insert(g_state.files, name, reinterpret_cast<uintptr_t>(f))) {
        mtx_close(m);
        return nullptr;
    }
    return f;
}

// The record lives inside the context it names, so closing s->mtx also ends s. A parent of
// MTXID_BAD leaves the context unlinked, as for file streams.
MFIL* new_stream(MTXID parent, int location, const char* mode) {
    const MTXID m = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (m == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD) mtx_link(parent, m);
    auto* s = static_cast<MFIL*>(mtx_alloc(m, sizeof(MFIL)));
    if (s == nullptr) {
        mtx_close(m);
        return nullptr;
    }
    *s = MFIL{};
    s->mtx = m;
    s->location = location;
    std::strncpy(s->mode, mode, 3);
    s->mode[3] = '\0';
    return s;
}

void attach(MFIL* s, MFIL_MEM* f) {
    s->mem = f;
    s->next_open = f->streams;
    s->prev_open = nullptr;
    if (f->streams != nullptr) f->streams->prev_open = s;
    f->streams = s;
}

// Does nothing on a stream already detached, so closing one after its memory file was removed is
// fine. The position is kept.
void detach(MFIL* s) {
    MFIL_MEM* f = s->mem;
    if (f == nullptr) return;
    // A stream without a predecessor is the head of the list, so the file's own pointer has to
    // move.
    if (s->prev_open != nullptr)
        s->prev_open->next_open = s->next_open;
    else
        f->streams = s->next_open;
    if (s->next_open != nullptr) s->next_open->prev_open = s->prev_open;
    s->mem = nullptr;
    s->next_open = s->prev_open = nullptr;
}

// Grows the data space to hold `need` bytes, a quarter more than needed.
bool grow(MFIL_MEM* f, int64_t need) {
    if (need <= f->capacity) return true;
    // The spare room is a quarter of the old capacity: needing 1100 bytes with 1024 in place gives
    // 1100 + 256 = 1356. The cap below still covers the need, since mfil_write keeps the end
    // within kMaxPos.
    int64_t cap = need + f->capacity / 4;
    if (cap > kMaxPos) cap = kMaxPos;
    auto* b =
        static_cast<unsigned char*>(mtx_realloc(f->mtx, f->buffer, 4 + static_cast<size_t>(cap)));
    if (b == nullptr) return false;
    f->buffer = b;
    f->capacity = static_cast<int32_t>(cap);
    return true;
}

// The stream record is made first, so running out of memory cannot leave a C stream open. Only an
// open interrupted by a signal (EINTR) is retried, once, after a second.
MFIL* open_file(const char* name, const char* mode) {
    MFIL* s = new_stream(MTXID_BAD, MFIL_FILE, mode);
    if (s == nullptr) return nullptr;
    auto open = g_state.open != nullptr ? g_state.open : utf8_fopen;
    auto sleep = g_state.sleep != nullptr ? g_state.sleep : wendal_sleep;
    for (int attempt = 0; attempt < 2; ++attempt) {
        s->fp = open(name, mode);
        if (s->fp != nullptr) return s;
        // Saved at once, because the fprintf below may change errno.
        const int e = errno;
        std::fprintf(stderr, "open file failed %d\n", e);
        if (e != EINTR || attempt > 0) break;
        std::fprintf(stderr, "retrying\n");
        sleep(1);
    }
    mtx_close(s->mtx);
    return nullptr;
}

MFIL* open_mem(const char* name, const char* mode) {
    // Tested before anything else, so an unsupported mode neither creates nor empties a memory
    // file.
    if (!mode_is(mode, {"r", "r+", "rb", "w", "w+"})) return nullptr;
    if (!ensure_root()) return nullptr;
    const bool writing = mode[0] == 'w';
    MFIL_MEM* f = find_mem(name);
    if (f == nullptr) {
        if (!writing) return nullptr;
        f = create_mem(name);
        if (f == nullptr) return nullptr;
    } else if (writing) {
        // Empties the file but keeps its buffer. Other streams open on it keep their positions,
        // which may now lie past the end.
        f->length = 0;
    }
    MFIL* s = new_stream(g_state.root, MFIL_MEMORY, mode);
    if (s == nullptr) return nullptr;
    attach(s, f);
    return s;
}

}  // namespace

void mfil_state::reset_for_tests() { *this = mfil_state{}; }
mfil_state& mfil_globals() { return g_state; }

const char* mfil_memprefix() { return MFIL_MEMPREFIX; }

int mfil_is_memfile(const char* name) {
    return name != nullptr && std::strncmp(name, MFIL_MEMPREFIX, kPrefixLen) == 0;
}

MFIL* mfil_open(const char* name, const char* mode) {
    if (name == nullptr || mode == nullptr) return nullptr;
    return mfil_is_memfile(name) ? open_mem(name, mode) : open_file(name, mode);
}

int mfil_close(MFIL* s) {
    VRX_ASSERT(s != nullptr && s->location != MFIL_UNDEF);
    if (s->location == MFIL_FILE && s->fp != nullptr) {
        FILE* fp = s->fp;
        s->fp = nullptr;  // gone whatever fclose says
        // Returning here leaves the location at MFIL_FILE with no C stream, so until the next
        // close reads and writes give 0 and mfil_tell gives -1.
        if (std::fclose(fp) != 0) return 0;
    }
    if (s->location == MFIL_MEMORY) {
        if (s->mem != nullptr) VRX_ASSERT(s->mem->signature == MFIL_SIGNATURE);
        detach(s);
    }
    s->location = MFIL_UNDEF;
    mtx_close(s->mtx);
    return 1;
}

size_t mfil_read(void* buf, size_t size, size_t count, MFIL* s) {
    VRX_ASSERT(s != nullptr && s->location != MFIL_UNDEF);
    if (s->location == MFIL_FILE) return s->fp != nullptr ? std::fread(buf, size, count, s->fp) : 0;
    MFIL_MEM* f = mem_of(s);
    if (f == nullptr || size == 0 || !mode_is(s->mode, {"r", "w+", "rb", "r+"})) return 0;
    // A seek may have left the position past the end; the unsigned difference below would then
    // wrap to a huge count.
    if (s->pos >= f->length) return 0;
    const uint64_t avail = static_cast<uint64_t>(f->length - s->pos);
    uint64_t want = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(size), static_cast<uint64_t>(count), &want))
        want = UINT64_MAX;
    // With 6 bytes left, two items of 4 want 8 and get 6. All 6 are copied and the position moves
    // by 6, but the answer is 6 / 4 = 1 whole item.
    const uint64_t n = want < avail ? want : avail;
    std::memcpy(buf, f->buffer + 4 + s->pos, static_cast<size_t>(n));
    s->pos += static_cast<int64_t>(n);
    return static_cast<size_t>(n / size);
}

// On a memory stream a write is all or nothing: it answers count, or 0 with file and position
// unchanged.
size_t mfil_write(const void* buf, size_t size, size_t count, MFIL* s) {
    VRX_ASSERT(s != nullptr && s->location != MFIL_UNDEF);
    if (s->location == MFIL_FILE)
        return s->fp != nullptr ? std::fwrite(buf, size, count, s->fp) : 0;
    MFIL_MEM* f = mem_of(s);
    if (f == nullptr || !mode_is(s->mode, {"w", "w+", "rb", "r+"})) return 0;
    uint64_t n = 0;
    // The position is never above kMaxPos, so the difference cannot be negative. Testing it here
    // keeps the end within int32_t for the length.
    if (__builtin_mul_overflow(static_cast<uint64_t>(size), static_cast<uint64_t>(count), &n) ||
        n > static_cast<uint64_t>(kMaxPos - s->pos))
        return 0;
    if (n == 0) return 0;
    const int64_t end = s->pos + static_cast<int64_t>(n);
    if (!grow(f, end)) return 0;
    // The gap may hold old bytes from before the file was emptied. With length 3 and position 10,
    // bytes 3 to 9 are cleared.
    if (s->pos > f->length)  // the gap a seek left
        std::memset(f->buffer + 4 + f->length, 0, static_cast<size_t>(s->pos - f->length));
    std::memcpy(f->buffer + 4 + s->pos, buf, static_cast<size_t>(n));
    s->pos = end;
    // Writing inside the file does not shorten it.
    if (end > f->length) f->length = static_cast<int32_t>(end);
    return count;
}

int64_t mfil_tell(MFIL* s) {
    VRX_ASSERT(s != nullptr && s->location != MFIL_UNDEF);
    if (s->location == MFIL_FILE) return s->fp != nullptr ? std::ftell(s->fp) : -1;
    // Called for its assertions only; a detached stream still reports its last position.
    mem_of(s);
    return s->pos;
}

int mfil_seek(MFIL* s, int64_t offset, int origin) {
    VRX_ASSERT(s != nullptr && s->location != MFIL_UNDEF);
    if (s->location == MFIL_FILE) {
        if (s->fp == nullptr || offset < LONG_MIN || offset > LONG_MAX) return 0;
        return std::fseek(s->fp, static_cast<long>(offset), origin) == 0 ? 1 : 0;
    }
    MFIL_MEM* f = mem_of(s);
    if (f == nullptr) return 0;
    int64_t base;
    switch (origin) {
        case 0:
            base = 0;
            break;
        case 1:
            base = s->pos;
            break;
        case 2:
            base = f->length;
            break;
        default:
            return 0;
    }
    // Bounding the offset first keeps the sum from overflowing. With length 100 and origin 2,
    // offset -20 gives 80, while -101 is refused and the position stays.
    if (offset < -kMaxPos - 1 || offset > kMaxPos) return 0;
    const int64_t target = base + offset;
    if (target < 0 || target > kMaxPos) return 0;
    s->pos = target;
    return 1;
}

// The streams are detached while the record still exists, and the name leaves the table before the
// context closes, so neither can lead to freed memory.
int mfil_remove(const char* name) {
    if (name == nullptr) return 0;
    MFIL_MEM* f = find_mem(name);
    if (f == nullptr) return 0;
    VRX_ASSERT(f->signature == MFIL_SIGNATURE);
    while (f->streams != nullptr) detach(f->streams);
    f->signature = 0;
    htbl_delete(g_state.files, name);
    mtx_close(f->mtx);
    return 1;
}

int mfil_put_bulk(const char* name, const void* bytes, int32_t len) {
    if (!mfil_is_memfile(name) || len < 0 || (len > 0 && bytes == nullptr)) return 0;
    MFIL* s = mfil_open(name, "w");
    if (s == nullptr) return 0;
    // Writing zero bytes answers 0, so an empty bulk skips the write and counts as success. The
    // data goes as one item of len bytes, hence the test for 1.
    const bool ok = len == 0 || mfil_write(bytes, static_cast<size_t>(len), 1, s) == 1;
    mfil_close(s);
    return ok ? 1 : 0;
}

const unsigned char* mfil_get_bulk(MFIL* s) {
    VRX_ASSERT(s != nullptr && s->location != MFIL_UNDEF);
    MFIL_MEM* f = mem_of(s);
    if (f == nullptr) return nullptr;
    // The length is stored at each call and not kept up to date by writes. A length of 300 becomes
    // the bytes 00 00 01 2C.
    vrx::store_be32(f->buffer, static_cast<uint32_t>(f->length));
    return f->buffer;
}
