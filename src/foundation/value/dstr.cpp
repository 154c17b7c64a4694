// String records and the string halves of the value operations and of the
// text form. Growth is exact (no rounding): the capacity shows through the
// storage estimate that scripts read, so it must not depend on a policy.
#define VRX_MODULE_PATH "src/pel/dstr"
#include "foundation/value/dstr.h"

#include <climits>
#include <cstring>
#include <string>

#include "foundation/base/vrx_assert.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/i18n.h"
#include "foundation/value/dutl_priv.h"
#include "foundation/value/dval.h"

namespace {

// Keeps each string in one block, a header followed by the bytes and a terminator, and builds the
// string operations, cell copy and assignment, and the escaped text form on top. The used field
// counts the terminator, so the length is used - 1 and an empty text has used 1. Growth happens in
// append_bytes, which may move the record, so callers must continue with the pointer it returns.
// Value cells name the context of their record in utlval, and that context is needed to grow, move
// or free it.
constexpr int32_t kMinCapacity = 8;
constexpr size_t kHeader = offsetof(dstr, text);

int32_t text_len(const char* text) {
    const size_t n = std::strlen(text);
    // -1 marks a text too long for 32-bit counts; callers refuse it as a negative length.
    return n > static_cast<size_t>(INT32_MAX - kMinCapacity) ? -1 : static_cast<int32_t>(n);
}

// A new record with room for len bytes of text, holding the empty text.
dstr* make_record(int32_t mtx, int32_t len) {
    if (len < 0 || len > INT32_MAX - 1) return nullptr;
    // Room for the terminator with a floor of 8: length 7 still gets 8, length 8 gets 9.
    const int32_t cap = len + 1 < kMinCapacity ? kMinCapacity : len + 1;
    auto* s = static_cast<dstr*>(mtx_alloc(mtx, kHeader + static_cast<size_t>(cap)));
    if (s == nullptr) return nullptr;
    s->capacity = cap;
    s->used = 1;
    s->text[0] = '\0';
    return s;
}

// Appends exactly n bytes (n >= 0).
dstr* append_bytes(int32_t mtx, dstr* s, const char* bytes, int32_t n) {
    if (n <= 0) return s;
    // Checked before the addition so that used + n cannot overflow.
    if (n > INT32_MAX - s->used) return nullptr;
    const int32_t need = s->used + n;
    // Grows only when needed, and then to the exact size: used 6 plus 3 bytes needs 9, so a
    // capacity of 8 becomes 9.
    if (s->capacity < need) {
        auto* g = static_cast<dstr*>(mtx_realloc(mtx, s, kHeader + static_cast<size_t>(need)));
        if (g == nullptr) return nullptr;
        s = g;
        s->capacity = need;
    }
    // Writing starts at used - 1 so the first new byte replaces the old terminator; a new one is
    // set below.
    std::memmove(s->text + s->used - 1, bytes, static_cast<size_t>(n));
    s->used = need;
    s->text[need - 1] = '\0';
    return s;
}

dstr* set_bytes(int32_t mtx, dstr* s, const char* bytes, int32_t n) {
    dstr_clear(s);
    return append_bytes(mtx, s, bytes, n);
}

// Bytes from p taken by count characters, never past end.
int32_t char_span(const char* p, int32_t avail, int32_t count) {
    int32_t i = 0;
    while (count > 0 && i < avail) {
        const int32_t step = I18N_Utf8LeadLength(static_cast<unsigned char>(p[i]));
        // A sequence cut off by the end of the text counts as one character: a step of 3 with 2
        // bytes left stops at the end.
        i = step < avail - i ? i + step : avail;
        --count;
    }
    return i;
}

dstr* record_of(const dval* c) { return static_cast<dstr*>(c->ptrval.pval); }

}  // namespace

dstr* dstr_create(int32_t mtx, const char* text, int32_t len) {
    // Length 0 with a text means "measure it", so an empty slice of a longer text cannot be
    // requested this way. With a nil text, the length only reserves room in an empty record.
    if (text != nullptr && len == 0) len = text_len(text);
    dstr* s = make_record(mtx, len);
    if (s == nullptr || text == nullptr) return s;
    std::memcpy(s->text, text, static_cast<size_t>(len));
    s->text[len] = '\0';
    s->used = len + 1;
    return s;
}

int dstr_free(int32_t mtx, dstr* s) {
    if (s != nullptr) mtx_free(mtx, s);
    return 1;
}

int dstr_clear(dstr* s) {
    s->used = 1;
    s->text[0] = '\0';
    return 1;
}

dstr* dstr_append(int32_t mtx, dstr* s, const char* text, int32_t len) {
    if (text == nullptr) return s;
    if (len == 0) len = text_len(text);
    if (len < 0) return nullptr;
    return append_bytes(mtx, s, text, len);
}

dstr* dstr_append_char(int32_t mtx, dstr* s, char c) { return append_bytes(mtx, s, &c, 1); }

dstr* dstr_set(int32_t mtx, dstr* s, const char* text, int32_t len) {
    if (text != nullptr && len == 0) len = text_len(text);
    // Rejecting the length before the clear keeps the old text when the new one is too long.
    if (len < 0) return nullptr;
    dstr_clear(s);
    return text == nullptr ? s : append_bytes(mtx, s, text, len);
}

dstr* dstr_append_dstr(int32_t mtx, dstr* s, const dstr* other) {
    return append_bytes(mtx, s, other->text, other->used - 1);
}

dstr* dstr_dup(int32_t mtx, const dstr* s) {
    // Sized from the text, not from the source's capacity, so spare room is not carried over.
    dstr* d = make_record(mtx, s->used - 1);
    if (d == nullptr) return nullptr;
    return append_bytes(mtx, d, s->text, s->used - 1);
}

const char* dstr_text(const dstr* s) { return s->text; }
char* dstr_text(dstr* s) { return s->text; }
int32_t dstr_len(const dstr* s) { return s->used - 1; }

int32_t dstr_nchars(const dstr* s) {
    return I18N_Utf8Length(s->text, static_cast<size_t>(s->used - 1));
}

int32_t dstr_locallen(const dstr* s) { return I18N_ToActiveLength(s->text); }

dstr* dstr_substr(int32_t mtx, const dstr* s, int32_t start, int32_t len) {
    const int32_t total = s->used - 1;
    if (start < 0) start = 0;
    if (start > total) start = total;
    const int32_t rest = total - start;
    // Offsets count bytes and are clamped, not refused: "hello" from 3 for 10 has 2 bytes left and
    // gives "lo". A length of -1 takes the rest; other negative lengths give an empty record.
    if (len == -1 || len > rest) len = rest;
    if (len < 1) return make_record(mtx, 0);
    dstr* d = make_record(mtx, len);
    if (d == nullptr) return nullptr;
    return append_bytes(mtx, d, s->text + start, len);
}

dstr* dstr_substr_chars(int32_t mtx, const dstr* s, int32_t start, int32_t len) {
    const int32_t bytes = s->used - 1;
    const int32_t total = dstr_nchars(s);
    if (start < 0) start = 0;
    if (start > total) start = total;
    const int32_t rest = total - start;
    if (len == -1 || len > rest) len = rest;
    if (len < 1) return make_record(mtx, 0);
    // Characters become bytes in two steps, the second measured from where the first ended. For an
    // "a", a two-byte character and a "b", start 1 and length 1 give offset 1 and 2 bytes.
    const int32_t from = char_span(s->text, bytes, start);
    const int32_t n = char_span(s->text + from, bytes - from, len);
    dstr* d = make_record(mtx, n);
    if (d == nullptr) return nullptr;
    return append_bytes(mtx, d, s->text + from, n);
}

int dstr_strip_suffix(dstr* s, const char* suffix, int32_t len) {
    if (suffix == nullptr) return 0;
    if (len == 0) len = text_len(suffix);
    const int32_t total = s->used - 1;
    // A suffix longer than the text must be refused here, or the comparison would start before the
    // text.
    if (len < 0 || len > total) return 0;
    if (std::memcmp(s->text + total - len, suffix, static_cast<size_t>(len)) != 0) return 0;
    s->used = total - len + 1;
    s->text[total - len] = '\0';
    return 1;
}

const char* dstr_getstr(const dval* cell) {
    VRX_ASSERT(cell != nullptr && (cell->header >> dval::BT_SHIFT) == BT_STRING &&
               (cell->header & dval::ABSP) && cell->ptrval.pval != nullptr);
    // The result points into the cell's record, so it is valid only until that record is moved or
    // freed.
    return record_of(cell)->text;
}

// ---- value halves ----

int dstr_copy(int32_t mtx, const dval* src, dval* dst) {
    const uint32_t flags = src->header & (dval::INIT | dval::ABSP | dval::GENERIC);
    if ((src->header & dval::INIT) && src->ptrval.pval != nullptr) {
        // The duplicate is made before the destination is touched, so a failed allocation leaves
        // it unchanged. The destination's previous content is overwritten without being freed, so
        // it must not own a record.
        dstr* d = dstr_dup(mtx, record_of(src));
        if (d == nullptr) return 0;
        vrx::value::set_header(dst, BT_STRING, flags);
        dst->utlval = mtx;
        dst->ptrval.word = 0;
        dst->ptrval.pval = d;
        return 1;
    }
    vrx::value::set_header(dst, BT_STRING, flags);
    dst->utlval = mtx;
    dst->ptrval.word = src->ptrval.word;
    return 1;
}

int dstr_assign(dval* dst, dval* src, int copy) {
    // Without this, moving a cell onto itself would free the very record it is about to keep.
    if (dst == src) return 1;
    // The destination's context wins; a destination without one adopts the source's.
    const int32_t owner = dst->utlval != MTXID_BAD ? dst->utlval : src->utlval;
    dstr* old = (dst->header & dval::INIT) ? record_of(dst) : nullptr;
    // Only the destination's own GENERIC flag survives; the source's is not taken over.
    const uint32_t keep = dst->header & dval::GENERIC;
    const bool src_has = (src->header & dval::INIT) && src->ptrval.pval != nullptr;
    if (!src_has) {
        // An uninitialised source leaves an uninitialised destination.
        if (old != nullptr) dstr_free(dst->utlval, old);
        vrx::value::set_header(dst, BT_STRING, keep);
        dst->utlval = owner;
        dst->ptrval.word = 0;
        return 1;
    }
    dstr* rec = nullptr;
    if (copy) {
        const dstr* from = record_of(src);
        if (old != nullptr) {
            // Reuses the destination's record, so its capacity never shrinks on a copying
            // assignment.
            rec = set_bytes(dst->utlval, old, from->text, from->used - 1);
        } else {
            rec = dstr_dup(owner, from);
        }
        if (rec == nullptr) return 0;
    } else {
        rec = record_of(src);
        // Ownership passes without copying the text. This comes before the old record is freed, so
        // on failure the destination still has its value.
        if (src->utlval != owner && !mtx_move(owner, src->utlval, rec)) return 0;
        if (old != nullptr) dstr_free(dst->utlval, old);
        // The source gives up the record here; otherwise two cells would own it and it could be
        // freed twice.
        src->ptrval.word = 0;
        src->header &= ~(dval::INIT | dval::ABSP);
    }
    vrx::value::set_header(dst, BT_STRING, keep | dval::INIT | dval::ABSP);
    dst->utlval = owner;
    dst->ptrval.word = 0;
    dst->ptrval.pval = rec;
    return 1;
}

int dstr_dump(const dval* cell, int indent, FILE* stream) {
    if ((cell->header & dval::INIT) && cell->ptrval.pval != nullptr) {
        const dstr* s = record_of(cell);
        // The length counts all bytes, but %s stops at the first zero byte, so a text with an
        // embedded zero prints shorter than its len.
        std::fprintf(stream, "%*s len = %d, str = [%s]\n", (indent + 1) * 2, "", s->used - 1,
                     s->text);
    }
    return 1;
}

int32_t dstr_data_size(const dval* cell) {
    if ((cell->header & dval::INIT) && cell->ptrval.pval != nullptr) {
        const int32_t cap = record_of(cell)->capacity;
        // Based on capacity, not length: an empty record of capacity 8 reports 28. The sum
        // saturates instead of overflowing.
        return cap > INT32_MAX - 20 ? INT32_MAX : cap + 20;
    }
    return DVAL_RECORD_SIZE;
}

// ---- text form ----

dstr* dstr_to_ascii(int32_t mtx, dstr* out, const dval* cell) {
    if (!(cell->header & dval::INIT) || cell->ptrval.pval == nullptr) {
        return dstr_append_char(mtx, out, 'L');
    }
    const dstr* s = record_of(cell);
    const int32_t n = s->used - 1;
    // The escaped text is built whole and appended once: appends grow
    // records exactly, so piecewise appends would reallocate every time.
    std::string buf;
    // Escaping at most doubles a byte, and 16 more covers the label, up to ten digits and the
    // comma.
    buf.reserve(static_cast<size_t>(n) * 2 + 16);
    buf.push_back('l');
    // The count is of raw bytes before escaping, which is what the reader counts down.
    buf += std::to_string(n);
    buf.push_back(',');
    for (int32_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s->text[i]);
        // The three quote characters introduce escapes, so they must be escaped themselves. Each
        // prefix stands for a fixed shift that brings the second byte into 0x20 to 0x7F: a
        // newline, 0x0A, becomes ' and 0x2A.
        if (b == 0x27) {
            buf += "'G";
        } else if (b == 0x22) {
            buf += "'B";
        } else if (b == 0x60) {
            buf += "\"@";
        } else if (b < 0x20) {
            buf.push_back('\'');
            buf.push_back(static_cast<char>(b + 0x20));
        } else if (b >= 0x80 && b <= 0x9F) {
            buf.push_back('"');
            buf.push_back(static_cast<char>(b - 0x20));
        } else if (b >= 0xA0) {
            buf.push_back('`');
            buf.push_back(static_cast<char>(b - 0x80));
        } else {
            buf.push_back(static_cast<char>(b));
        }
    }
    if (buf.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
    return append_bytes(mtx, out, buf.data(), static_cast<int32_t>(buf.size()));
}

const char* dstr_from_ascii(int32_t mtx, const char* p, const char* end, dval* cell) {
    // The label is read without a bounds check, so the caller must supply at least one byte.
    const char label = *p++;
    if (label == 'L') {
        vrx::value::set_header(cell, BT_STRING, 0);
        cell->utlval = mtx;
        cell->ptrval.word = 0;
        return p;
    }
    int32_t len = 0;
    p = vrx::value::read_count(p, end, &len);
    // Each decoded byte takes at least one input byte, so a count above what remains is refused
    // before anything is reserved for it.
    if (p == nullptr || p >= end || *p != ',' || end - (p + 1) < len) {
        vrx::value::push_error(VRX_MODULE_PATH, __LINE__, 5400);
        return nullptr;
    }
    ++p;
    // Decode into scratch first: a bad escape must not leave a half record.
    std::string text;
    text.reserve(static_cast<size_t>(len));
    for (int32_t i = 0; i < len; ++i) {
        // The earlier check is not enough, because escapes use two input bytes for one decoded
        // byte.
        if (p >= end) {
            vrx::value::push_error(VRX_MODULE_PATH, __LINE__, 5400);
            return nullptr;
        }
        const auto c = static_cast<unsigned char>(*p++);
        if (c == '\'' || c == '"' || c == '`') {
            if (p >= end) {
                vrx::value::push_error(VRX_MODULE_PATH, __LINE__, 5400);
                return nullptr;
            }
            const auto n = static_cast<unsigned char>(*p++);
            // Undoes the writer's shifts: ' with 0x2A gives 0x0A, and ` with 0x49 gives 0xC9. The
            // second byte is taken as it is, even when it is a quote character.
            const unsigned v = c == '\'' ? n - 0x20u : c == '"' ? n + 0x20u : n + 0x80u;
            text.push_back(static_cast<char>(v & 0xFFu));
        } else {
            text.push_back(static_cast<char>(c));
        }
    }
    // Sized for the decoded length, so the append below never reallocates.
    dstr* s = make_record(mtx, len);
    if (s == nullptr) return nullptr;
    s = append_bytes(mtx, s, text.data(), len);
    if (s == nullptr) return nullptr;
    // The cell is written only once the record is complete, so the failure returns above leave it
    // untouched.
    vrx::value::set_header(cell, BT_STRING, dval::INIT | dval::ABSP);
    cell->utlval = mtx;
    cell->ptrval.word = 0;
    cell->ptrval.pval = s;
    return p;
}
