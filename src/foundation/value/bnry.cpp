// Binary records and the binary halves of the value operations and of the
// hex and raw text forms.
#define VRX_MODULE_PATH "src/pel/bnry"
#include "foundation/value/bnry.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>

#include "foundation/base/vrx_assert.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl_priv.h"
#include "foundation/value/dval.h"

namespace {

constexpr int32_t kMinCapacity = 8;
constexpr size_t kHeader = offsetof(bnry, data);
constexpr char kHex[] = "0123456789ABCDEF";

bnry* record_of(const dval* c) { return static_cast<bnry*>(c->ptrval.pval); }
bool holds_record(const dval* c) { return (c->header & dval::INIT) && c->ptrval.pval != nullptr; }

// Grows to exactly cap bytes, zero-filling what is added.
bnry* grow(int32_t mtx, bnry* b, int32_t cap) {
    // A request at or below the present capacity leaves the record where it is, so this never
    // shrinks. Past this point the record may move, and callers must go on with the returned
    // pointer.
    if (b->capacity >= cap) return b;
    auto* g = static_cast<bnry*>(mtx_realloc(mtx, b, kHeader + static_cast<size_t>(cap)));
    if (g == nullptr) return nullptr;
    // The header still holds the old capacity here, which marks where the new bytes begin, so the
    // zero fill has to come before capacity is updated.
    std::memset(g->data + g->capacity, 0, static_cast<size_t>(cap - g->capacity));
    g->capacity = cap;
    return g;
}

// Strict counterpart of lenient_hex: -1 marks a character that is not a hex digit, which lets
// from_ascii refuse the text.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The lenient digit rule of bnry_from_hex.
unsigned lenient_hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // No character is refused. 'G' gives 16, and characters below 'A' other than digits wrap round
    // to huge unsigned values, which bnry_from_hex masks down to a byte.
    if (c < 'a') return static_cast<unsigned>(c - 'A' + 10);
    return static_cast<unsigned>(c - 'a' + 10);
}

// Makes the cell own b, or makes it an uninitialised binary when b is nil. The context stored in
// utlval must be the one b was allocated in, because later growth and freeing go through it.
void set_cell(dval* cell, int32_t mtx, bnry* b) {
    vrx::value::set_header(cell, BT_BINARY, b ? dval::INIT | dval::ABSP : 0);
    cell->utlval = mtx;
    cell->ptrval.word = 0;
    cell->ptrval.pval = b;
}

// Writes 'S' for a cell without a record, otherwise 's', the count of data bytes, a comma and the
// payload. The bytes 0A FF become s2,0AFF in the hex form; the count stays 2 although four digits
// follow.
dstr* to_ascii(int32_t mtx, dstr* out, const dval* cell, bool raw) {
    if (!holds_record(cell)) return dstr_append_char(mtx, out, 'S');
    const bnry* b = record_of(cell);
    std::string buf;
    buf.reserve(static_cast<size_t>(b->length) * (raw ? 1 : 2) + 16);
    buf.push_back('s');
    buf += std::to_string(b->length);
    buf.push_back(',');
    for (int32_t i = 0; i < b->length; ++i) {
        if (raw) {
            buf.push_back(static_cast<char>(b->data[i]));
        } else {
            buf.push_back(kHex[b->data[i] >> 4]);
            buf.push_back(kHex[b->data[i] & 0xF]);
        }
    }
    // The append below takes a 32-bit length. Hex doubles the payload, so a record that is itself
    // within range can still end up too long here.
    if (buf.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
    // Raw bytes may hold NUL: the length is always explicit.
    if (buf.empty()) return out;
    return dstr_append(mtx, out, buf.data(), static_cast<int32_t>(buf.size()));
}

const char* from_ascii(int32_t mtx, const char* p, const char* end, dval* cell, bool raw) {
    const char label = *p++;
    if (label == 'S') {
        set_cell(cell, mtx, nullptr);
        return p;
    }
    int32_t len = 0;
    p = vrx::value::read_count(p, end, &len);
    const ptrdiff_t per_byte = raw ? 1 : 2;
    // The payload must be there in full before anything is allocated. The division rounds down, so
    // half a digit pair does not count: s2,0AF leaves 3 characters, room for one byte, and is
    // refused.
    if (p == nullptr || p >= end || *p != ',' || (end - (p + 1)) / per_byte < len) {
        vrx::value::push_error(VRX_MODULE_PATH, __LINE__, 5400);
        return nullptr;
    }
    ++p;
    const auto* in = reinterpret_cast<const unsigned char*>(p);
    if (!raw) {
        // Checking every digit first means a bad one is reported with no record to release, and
        // the decoding loop below can use hex_value without testing for -1.
        for (int32_t i = 0; i < 2 * len; ++i) {
            if (hex_value(in[i]) < 0) {
                vrx::value::push_error(VRX_MODULE_PATH, __LINE__, 5400);
                return nullptr;
            }
        }
    }
    bnry* b = bnry_create(mtx, nullptr, len);
    if (b == nullptr) return nullptr;
    for (int32_t i = 0; i < len; ++i) {
        b->data[i] =
            raw ? in[i]
                : static_cast<unsigned char>(hex_value(in[2 * i]) << 4 | hex_value(in[2 * i + 1]));
    }
    // bnry_create leaves the length at 0 when it is given no source bytes, so it is set once the
    // data is in place.
    b->length = len;
    set_cell(cell, mtx, b);
    return p + per_byte * len;
}

}  // namespace

// A negative length counts as 0. With nil bytes the record gets room for len zeroed bytes but a
// length of 0, which is how the readers here obtain a buffer to fill before setting the length
// themselves.
bnry* bnry_create(int32_t mtx, const void* bytes, int32_t len) {
    if (len < 0) len = 0;
    if (static_cast<size_t>(len) > SIZE_MAX - kHeader) return nullptr;
    const int32_t cap = len < kMinCapacity ? kMinCapacity : len;
    auto* b = static_cast<bnry*>(mtx_alloc(mtx, kHeader + static_cast<size_t>(cap)));
    if (b == nullptr) return nullptr;
    b->capacity = cap;
    std::memset(b->data, 0, static_cast<size_t>(cap));
    b->length = 0;
    if (bytes != nullptr && len > 0) {
        std::memcpy(b->data, bytes, static_cast<size_t>(len));
        b->length = len;
    }
    return b;
}

int bnry_free(int32_t mtx, bnry* b) {
    if (b != nullptr) mtx_free(mtx, b);
    return 1;
}

int bnry_clear(bnry* b) {
    // The whole capacity is wiped, not just the bytes in use, so that bnry_set_len cannot bring
    // back data from before the clear.
    std::memset(b->data, 0, static_cast<size_t>(b->capacity));
    b->length = 0;
    return 1;
}

bnry* bnry_reserve(int32_t mtx, bnry* b, int32_t capacity) { return grow(mtx, b, capacity); }

bnry* bnry_append(int32_t mtx, bnry* b, const void* bytes, int32_t len) {
    if (len < 1 || bytes == nullptr) return b;
    // Written as a subtraction because the sum of the two lengths could overflow a 32-bit integer.
    if (len > INT32_MAX - b->length) return nullptr;
    bnry* g = grow(mtx, b, b->length + len);
    if (g == nullptr) return nullptr;
    // The source must not lie inside b if the record has to grow, since growing may move it;
    // bnry_concat copies its source first for that reason. Without growth, memmove copes with
    // overlap.
    std::memmove(g->data + g->length, bytes, static_cast<size_t>(len));
    g->length += len;
    return g;
}

// The old contents go before the new ones are copied, so bytes must not point into b. If the
// growth then fails, the record is already empty.
bnry* bnry_set(int32_t mtx, bnry* b, const void* bytes, int32_t len) {
    bnry_clear(b);
    return bnry_append(mtx, b, bytes, len);
}

bnry* bnry_append_bnry(int32_t mtx, bnry* b, const bnry* other) {
    return bnry_append(mtx, b, other->data, other->length);
}

bnry* bnry_set_bnry(int32_t mtx, bnry* b, const bnry* other) {
    // Setting a record from itself would otherwise clear the very data it is about to copy.
    if (b == other) return b;
    return bnry_set(mtx, b, other->data, other->length);
}

// The copy's capacity is fitted to the length in use, with the minimum of 8, so spare room in the
// source is not carried over.
bnry* bnry_dup(int32_t mtx, const bnry* b) { return bnry_create(mtx, b->data, b->length); }

int bnry_concat(dval* dst, const dval* src) {
    if (!holds_record(dst)) {
        bnry* b = bnry_create(dst->utlval, nullptr, 0);
        if (b == nullptr) return 0;
        set_cell(dst, dst->utlval, b);
    }
    if (holds_record(src)) {
        const bnry* s = record_of(src);
        // Concatenating a binary to itself: copy the source bytes first,
        // since growth may move the shared record.
        std::basic_string<unsigned char> bytes(s->data, static_cast<size_t>(s->length));
        bnry* g = bnry_append(dst->utlval, record_of(dst), bytes.data(),
                              static_cast<int32_t>(bytes.size()));
        if (g == nullptr) return 0;
        // The append may have moved the record, so the cell has to take the returned pointer.
        dst->ptrval.pval = g;
    }
    return 1;
}

bnry* bnry_slice(int32_t mtx, const bnry* b, int32_t start, int32_t len) {
    VRX_ASSERT(start >= 0);
    // A start past the end yields an empty record, not an error. With 10 bytes in use, start 7 and
    // len 5 leave a rest of 3, so three bytes are copied.
    if (start > b->length) start = b->length;
    const int32_t rest = b->length - start;
    if (len == -1 || len > rest) len = rest;
    if (len < 1) return bnry_create(mtx, nullptr, 0);
    return bnry_create(mtx, b->data + start, len);
}

int bnry_truncate(bnry* b, int32_t len) {
    if (len < 0) len = 0;
    // Returns 0 when there is nothing to cut. The bytes cut off stay in the buffer, and
    // bnry_set_len can bring them back into use.
    if (len >= b->length) return 0;
    b->length = len;
    return 1;
}

int bnry_set_len(bnry* b, int32_t len) {
    if (len < 0) len = 0;
    // This never allocates: to widen beyond the present capacity, call bnry_reserve first.
    if (len > b->capacity) return 0;
    b->length = len;
    return 1;
}

unsigned char* bnry_data(bnry* b) { return b->data; }
const unsigned char* bnry_data(const bnry* b) { return b->data; }
int32_t bnry_len(const bnry* b) { return b->length; }

unsigned char* bnry_getdata(const dval* cell) {
    VRX_ASSERT(cell != nullptr && (cell->header >> dval::BT_SHIFT) == BT_BINARY &&
               (cell->header & dval::ABSP) && cell->ptrval.pval != nullptr);
    return record_of(cell)->data;
}

dstr* bnry_hex_append(int32_t mtx, dstr* s, const dval* cell) {
    // The string is created before the cell is looked at, so a cell without a record still gives
    // the caller an empty string and not nil.
    if (s == nullptr) {
        s = dstr_create(mtx, nullptr, 100);
        if (s == nullptr) return nullptr;
    }
    if (!holds_record(cell)) return s;
    const bnry* b = record_of(cell);
    std::string buf;
    buf.reserve(static_cast<size_t>(b->length) * 2);
    for (int32_t i = 0; i < b->length; ++i) {
        buf.push_back(kHex[b->data[i] >> 4]);
        buf.push_back(kHex[b->data[i] & 0xF]);
    }
    if (buf.empty()) return s;
    if (buf.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
    return dstr_append(mtx, s, buf.data(), static_cast<int32_t>(buf.size()));
}

bnry* bnry_from_hex(int32_t mtx, const dstr* s) {
    const int32_t n = dstr_len(s) / 2;
    bnry* b = bnry_create(mtx, nullptr, n);
    if (b == nullptr) return nullptr;
    const auto* t = reinterpret_cast<const unsigned char*>(dstr_text(s));
    for (int32_t i = 0; i < n; ++i) {
        // The mask keeps the result within a byte whatever the characters were: a space followed
        // by '1' gives 0x91.
        b->data[i] = static_cast<unsigned char>(
            (lenient_hex(t[2 * i]) * 16u + lenient_hex(t[2 * i + 1])) & 0xFFu);
    }
    b->length = n;
    return b;
}

// ---- value halves ----

int bnry_copy(int32_t mtx, const dval* src, dval* dst) {
    // The copy takes over the source's GENERIC flag, whereas bnry_assign keeps the destination's
    // own.
    const uint32_t flags = src->header & (dval::INIT | dval::ABSP | dval::GENERIC);
    if (holds_record(src)) {
        bnry* d = bnry_dup(mtx, record_of(src));
        if (d == nullptr) return 0;
        vrx::value::set_header(dst, BT_BINARY, flags);
        dst->utlval = mtx;
        dst->ptrval.word = 0;
        dst->ptrval.pval = d;
        return 1;
    }
    vrx::value::set_header(dst, BT_BINARY, flags);
    dst->utlval = mtx;
    dst->ptrval.word = src->ptrval.word;
    return 1;
}

int bnry_assign(dval* dst, dval* src, int copy) {
    if (dst == src) return 1;
    // A destination with a context keeps it, and one without takes the source's.
    const int32_t owner = dst->utlval != MTXID_BAD ? dst->utlval : src->utlval;
    bnry* old = holds_record(dst) ? record_of(dst) : nullptr;
    const uint32_t keep = dst->header & dval::GENERIC;
    if (!holds_record(src)) {
        if (old != nullptr) bnry_free(dst->utlval, old);
        vrx::value::set_header(dst, BT_BINARY, keep);
        dst->utlval = owner;
        dst->ptrval.word = 0;
        return 1;
    }
    bnry* rec = nullptr;
    if (copy) {
        // An existing destination record is reused and may move as it grows. bnry_set_bnry also
        // covers the case of two cells holding the same record.
        rec = old != nullptr ? bnry_set_bnry(dst->utlval, old, record_of(src))
                             : bnry_dup(owner, record_of(src));
        if (rec == nullptr) return 0;
    } else {
        rec = record_of(src);
        // The source record is moved into the owner context before the old one is freed, so a
        // failed move leaves both cells as they were.
        if (src->utlval != owner && !mtx_move(owner, src->utlval, rec)) return 0;
        if (old != nullptr) bnry_free(dst->utlval, old);
        // The record now belongs to the destination, so the source must let go of it or two cells
        // would free the same block.
        src->ptrval.word = 0;
        src->header &= ~(dval::INIT | dval::ABSP);
    }
    vrx::value::set_header(dst, BT_BINARY, keep | dval::INIT | dval::ABSP);
    dst->utlval = owner;
    dst->ptrval.word = 0;
    dst->ptrval.pval = rec;
    return 1;
}

// Gives 0 for equal and 2 for different, with no ordering. A cell without a record equals an empty
// one, and the early return on length 0 also keeps record_of from being dereferenced when there is
// none.
int bnry_compare(const dval* a, const dval* b) {
    const int32_t la = holds_record(a) ? record_of(a)->length : 0;
    const int32_t lb = holds_record(b) ? record_of(b)->length : 0;
    if (la != lb) return 2;
    if (la == 0) return 0;
    return std::memcmp(record_of(a)->data, record_of(b)->data, static_cast<size_t>(la)) == 0 ? 0
                                                                                             : 2;
}

int bnry_dump(const dval* cell, int indent, FILE* stream) {
    if (holds_record(cell)) {
        std::fprintf(stream, "%*s len = %d\n", (indent + 1) * 2, "", record_of(cell)->length);
    }
    return 1;
}

int32_t bnry_data_size(const dval* cell) {
    if (!holds_record(cell)) return DVAL_RECORD_SIZE;
    const int32_t cap = record_of(cell)->capacity;
    // The size follows the capacity, not the length, and stops at INT32_MAX: a record of the
    // smallest capacity counts as 28.
    return cap > INT32_MAX - 20 ? INT32_MAX : cap + 20;
}

// ---- text forms ----

dstr* bnry_to_ascii(int32_t mtx, dstr* out, const dval* cell) {
    return to_ascii(mtx, out, cell, false);
}
dstr* bnry_to_ascii_raw(int32_t mtx, dstr* out, const dval* cell) {
    return to_ascii(mtx, out, cell, true);
}
const char* bnry_from_ascii(int32_t mtx, const char* p, const char* end, dval* cell) {
    return from_ascii(mtx, p, end, cell, false);
}
const char* bnry_from_ascii_raw(int32_t mtx, const char* p, const char* end, dval* cell) {
    return from_ascii(mtx, p, end, cell, true);
}
