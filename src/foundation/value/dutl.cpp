// Dispatch of the value operations on the base type, and the casts between
// kinds. Rules common to every kind (uninitialised cells, generic marks,
// slot bits) are applied here; the per-kind rows of dutl_kinds.cpp do the
// rest.
#define VRX_MODULE_PATH "src/pel/dutl"
#include "foundation/value/dutl.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/base/vrx_assert.h"
#include "foundation/mtx/mtx.h"
#include "foundation/util/dtp.h"
#include "foundation/value/bnry.h"
#include "foundation/value/decl.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl_kind.h"
#include "foundation/value/dutl_priv.h"
#include "foundation/value/gnrc.h"
#include "foundation/value/sdl.h"

namespace {

using vrx::value::set_header;

// Looks up the operations of one kind and asserts that they exist, so callers use the result
// without a null check. Where a kind may have no row, as tables and composites in the tools'
// profile, the caller has to filter it out first.
const dutl_kind_ops* row(uint32_t bt) {
    VRX_ASSERT(bt >= 1 && bt <= BT_LAST);
    const dutl_kind_ops* k = dutl_kind(bt);
    VRX_ASSERT(k != nullptr);
    return k;
}

// Tests the INIT bit only. An initialised cell may still hold a nil record, so text_of and
// binary_to_word check the pointer as well.
bool initialised(const dval* c) { return (c->header & dval::INIT) != 0; }
// Relies on the integral kinds being numbered without gaps from BT_INTEGER to BT_TIME. Callers
// that treat BT_BOOLEAN differently test for it themselves.
bool is_integral(uint32_t bt) { return bt >= BT_INTEGER && bt <= BT_TIME; }

// ---- number conversions ----

bool c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Letters count on from 10 whatever the base, and 99 is above every base used, so the caller's
// single test against the base ends the number: 'g' is 16 and stops a hexadecimal one.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// The C library's string-to-long with base 0, without the locale, clamped
// to 32 bits.
int32_t string_to_int(const char* p, const char* end) {
    while (p < end && c_space(*p)) ++p;
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) {
        neg = *p == '-';
        ++p;
    }
    // The prefix picks the base: "0x1F" is 31 and "012" is 10. An "0x" without a hexadecimal digit
    // after it falls to base 8, reads the 0 and stops at the x, giving 0.
    int base = 10;
    if (p < end && *p == '0') {
        if (end - p >= 3 && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
            base = 16;
            p += 2;
        } else {
            base = 8;
        }
    }
    int64_t v = 0;
    while (p < end && digit_value(*p) < base) {
        // Once v is above 2^32 further digits are consumed but no longer added, so a long number
        // cannot overflow 64 bits and is still large enough to be clamped below.
        if (v <= INT64_C(0x100000000)) v = v * base + digit_value(*p);
        ++p;
    }
    // The sign is applied before clamping, so "-2147483648" comes out exactly while "2147483648"
    // becomes INT32_MAX.
    if (neg) v = -v;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

float string_to_float(const char* p, const char* end) {
    while (p < end && c_space(*p)) ++p;
    // One leading plus is dropped here unless a second sign follows: "+1.5" is parsed as "1.5",
    // but "+-1" reaches the parser with its plus.
    if (p < end && *p == '+' && (end - p < 2 || (p[1] != '-' && p[1] != '+'))) ++p;
    double v = 0.0;
    sdl_parse_double(p, end, &v);
    return sdl_narrow_float(v);
}

// Truncation toward zero; NaN and values outside 32 bits have no integer.
int32_t float_to_int(float f) {
    // The upper bound is 2^31 with >= because INT32_MAX has no exact float; converting a value
    // outside the range would be undefined. Exactly -2^31 passes and gives INT32_MIN, the same
    // value that stands for "no integer".
    if (std::isnan(f) || f >= 2147483648.0f || f < -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(f);
}

// Only these exact spellings are true; "True" or " yes" is false. The comparison ends at the first
// NUL, so bytes a record holds after one are ignored.
bool string_to_bool(const char* t) {
    static constexpr const char* kTrue[] = {"TRUE", "true", "T", "t", "YES", "yes", "Y", "y", "1"};
    for (const char* w : kTrue) {
        if (std::strcmp(t, w) == 0) return true;
    }
    return false;
}

// "Wed Jan 02 02:03:55 1980": the calendar text with a zero-padded day and
// English names whatever the locale; "" for a time before 1970.
std::string time_text(int32_t t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (t < 0) return {};
    const time_t tt = t;
    struct tm tm {};
    // The weekday and month index the name tables below, so both are range-checked first. The time
    // is broken down in the local time zone, so the same value can give different texts on
    // differently configured systems.
    if (localtime_r(&tt, &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11) {
        return {};
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %d", kDays[tm.tm_wday],
                  kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  tm.tm_year + 1900);
    return buf;
}

// ---- the cast result cell ----

dval* scalar_result(uint32_t bt, int32_t v) {
    // The result goes into the one shared cell, which the next cast that builds a scalar or record
    // overwrites; take the value out before casting again. No context is recorded because a scalar
    // owns no record.
    dval* r = &dutl_state().cast_result;
    set_header(r, bt, dval::INIT);
    r->utlval = MTXID_BAD;
    // Going through uint32_t zero-extends the value, so -1 does not set bits above the low 32 if
    // word is wider.
    r->ptrval.word = static_cast<uint32_t>(v);
    return r;
}

dval* float_result(float f) {
    dval* r = &dutl_state().cast_result;
    set_header(r, BT_FLOAT, dval::INIT);
    r->utlval = MTXID_BAD;
    // Clears the whole payload first, so no bits of an earlier result stay beside the float.
    r->ptrval.word = 0;
    r->ptrval.fval = f;
    return r;
}

// A nil record gives a nil result and leaves the shared cell untouched, so the builders below can
// pass on a failed creation unchecked. Overwriting the cell does not free the record of an earlier
// cast; whoever received that one must have taken it over by then.
dval* record_result(uint32_t bt, int32_t mtx, void* rec) {
    if (rec == nullptr) return nullptr;
    dval* r = &dutl_state().cast_result;
    set_header(r, bt, dval::INIT | dval::ABSP);
    r->utlval = mtx;
    r->ptrval.word = 0;
    r->ptrval.pval = rec;
    return r;
}

dval* string_result(int32_t mtx, const char* bytes, size_t n) {
    // Leaves room for the terminator within a 32-bit capacity.
    if (n > static_cast<size_t>(INT32_MAX - 1)) return nullptr;
    // Nil text with a length makes an empty record that already has room for n bytes, so the
    // append that follows fits without growing it.
    dstr* s = dstr_create(mtx, nullptr, static_cast<int32_t>(n));
    // An empty text must not reach dstr_append, which takes length 0 as "up to the NUL" and would
    // read on in bytes that need not be terminated.
    if (s != nullptr && n > 0) s = dstr_append(mtx, s, bytes, static_cast<int32_t>(n));
    return record_result(BT_STRING, mtx, s);
}

dval* binary_result(int32_t mtx, const void* bytes, int32_t n) {
    return record_result(BT_BINARY, mtx, bnry_create(mtx, bytes, n));
}

// The 32-bit payload, least significant byte first.
dval* word_to_binary(int32_t mtx, uint32_t w) {
    // Shifts rather than a memory copy fix the byte order on every machine: 258 (0x102) becomes 02
    // 01 00 00, and binary_to_word reads it back as 258.
    const unsigned char b[4] = {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                                static_cast<unsigned char>(w >> 16),
                                static_cast<unsigned char>(w >> 24)};
    return binary_result(mtx, b, 4);
}

// The first four bytes, least significant first; bytes past the binary's
// length read as 0 (after a truncation the capacity still holds old bytes).
uint32_t binary_to_word(const dval* c) {
    if (!initialised(c) || c->ptrval.pval == nullptr) return 0;
    const auto* b = static_cast<const bnry*>(c->ptrval.pval);
    uint32_t w = 0;
    for (int32_t i = 0; i < 4 && i < b->length; ++i)
        w |= static_cast<uint32_t>(b->data[i]) << (8 * i);
    return w;
}

// Text and length of a string cell; an uninitialised string reads as "".
const char* text_of(const dval* c, int32_t* len) {
    if (!initialised(c) || c->ptrval.pval == nullptr) {
        *len = 0;
        // A literal instead of nil, so the conversions can use the pointer without a check, also
        // as a NUL-terminated string.
        return "";
    }
    const auto* s = static_cast<const dstr*>(c->ptrval.pval);
    *len = dstr_len(s);
    // The pointer leads into the cell's own record and is good only until that record is changed
    // or freed.
    return dstr_text(s);
}

// Deep copy for the casts that keep the payload's kind. It lives in a temporary from dval_tmp, not
// in the shared cast_result.
dval* copy_to_tmp(int32_t mtx, const dval* src) {
    dval* t = dval_tmp(src);
    if (!dutl_copy(mtx, src, t)) return nullptr;
    return t;
}

// Converts between scalars, strings and binaries, always into a new value in the shared result
// cell. A pair no branch handles falls through to the assertion at the end, so a pair added or
// removed here must also change in dutl_cast_exists.
dval* cast_between(int32_t mtx, dval* src, uint32_t from, uint32_t to) {
    const int32_t iv = src->ptrval.ival;
    if (from == BT_INTEGER) {
        // Must come before the integral test, which would pass the number through unchanged: 5 has
        // to become 1.
        if (to == BT_BOOLEAN) return scalar_result(to, iv != 0);
        if (is_integral(to)) return scalar_result(to, iv);
        // A float holds 24 significant bits, so large integers are rounded: 16777217 becomes
        // 16777216.
        if (to == BT_FLOAT) return float_result(static_cast<float>(iv));
        if (to == BT_STRING) {
            const std::string t = std::to_string(iv);
            return string_result(mtx, t.data(), t.size());
        }
        if (to == BT_BINARY) return word_to_binary(mtx, static_cast<uint32_t>(iv));
    } else if (from == BT_BOOLEAN) {
        if (to == BT_INTEGER) return scalar_result(to, iv);
        if (to == BT_STRING) {
            const char* t = iv ? "TRUE" : "FALSE";
            return string_result(mtx, t, std::strlen(t));
        }
    } else if (is_integral(from)) {
        if (to == BT_INTEGER) return scalar_result(to, iv);
        if (from == BT_TIME && to == BT_STRING) {
            const std::string t = time_text(iv);
            return string_result(mtx, t.data(), t.size());
        }
    } else if (from == BT_FLOAT) {
        if (to == BT_INTEGER) return scalar_result(to, float_to_int(src->ptrval.fval));
        if (to == BT_STRING) {
            char buf[40];
            const int n = sdl_format_double(buf, static_cast<double>(src->ptrval.fval));
            return string_result(mtx, buf, static_cast<size_t>(n));
        }
        if (to == BT_BINARY) {
            uint32_t w = 0;
            // Takes the float's bit pattern, not its numeric value: 1.0 is 0x3F800000 and gives
            // the bytes 00 00 80 3F. The binary-to-float cast reverses this.
            std::memcpy(&w, &src->ptrval.fval, 4);
            return word_to_binary(mtx, w);
        }
    } else if (from == BT_STRING) {
        int32_t n = 0;
        // The number and binary conversions use the length n, while the boolean and time ones read
        // t up to its first NUL.
        const char* t = text_of(src, &n);
        if (to == BT_INTEGER) return scalar_result(to, string_to_int(t, t + n));
        if (to == BT_BOOLEAN) return scalar_result(to, string_to_bool(t) ? 1 : 0);
        if (to == BT_TIME) return scalar_result(to, dtp_string2time(t));
        if (to == BT_FLOAT) return float_result(string_to_float(t, t + n));
        if (to == BT_BINARY) return binary_result(mtx, t, n);
    } else if (from == BT_BINARY) {
        if (to == BT_INTEGER) return scalar_result(to, static_cast<int32_t>(binary_to_word(src)));
        if (to == BT_FLOAT) {
            const uint32_t w = binary_to_word(src);
            float f = 0;
            std::memcpy(&f, &w, 4);
            return float_result(f);
        }
        if (to == BT_STRING) {
            const bool has = initialised(src) && src->ptrval.pval != nullptr;
            const auto* b = has ? static_cast<const bnry*>(src->ptrval.pval) : nullptr;
            return string_result(mtx, b ? reinterpret_cast<const char*>(b->data) : "",
                                 b ? static_cast<size_t>(b->length) : 0);
        }
    }
    VRX_ASSERT(!"cast between these kinds");
    return nullptr;
}

}  // namespace

// Forgets the interning pointers and the last cast result without freeing what they refer to;
// their memory stays with its contexts.
void DutlState::reset_for_tests() {
    cast_result = dval{};
    type_name.clear();
    type_name.shrink_to_fit();
    intern_mtx = MTXID_BAD;
    intern_index = nullptr;
    intern_scratch = nullptr;
    key_writing = false;
}

// The single instance is made on the first call and lives until the program ends. Cast results and
// type names are handed out from it, so they last only until the next call that writes them.
DutlState& dutl_state() {
    static DutlState st;
    return st;
}

// Two uninitialised cells are equal (0); 2 means the cells cannot be compared. The remaining
// results come from the kind's own compare.
int dutl_compare(const dval* a, const dval* b) {
    const bool ia = initialised(a);
    const bool ib = initialised(b);
    if (!ia && !ib) return 0;
    if (ia != ib) return 2;
    const uint32_t bt = dval_get_basetype(a);
    // If either side is generic, the held kinds must be identical. A generic integer against a
    // time is therefore 2, although a plain integer and a plain time do compare.
    if (bt == BT_GENERIC || dval_is_generic(b)) {
        if (dval_get_rawtype(a) != dval_get_rawtype(b)) return 2;
        // Shallow copies with the generic mark cleared let the second call reach the held kind's
        // row without altering the callers' cells. They share the payload and must not be freed.
        dval x = *a;
        dval y = *b;
        x.header &= ~dval::GENERIC;
        y.header &= ~dval::GENERIC;
        return dutl_compare(&x, &y);
    }
    // Kinds other than the integral ones only compare with their own kind.
    const uint32_t bb = dval_get_basetype(b);
    if (bt != bb && !(is_integral(bt) && is_integral(bb) && bt != BT_BOOLEAN && bb != BT_BOOLEAN)) {
        return 2;
    }
    return row(bt)->compare(a, b);
}

int dutl_copy(int32_t mtx, const dval* src, dval* dst) {
    const uint32_t bt = dval_get_basetype(src);
    VRX_ASSERT(bt != BT_POINTER);
    return row(bt)->copy(mtx, src, dst);
}

// The row is chosen by the destination's kind, while dutl_copy and dutl_move go by the source's.
int dutl_assign(dval* dst, dval* src, int copy) {
    // Assigning a cell to itself has to stop here, since taking over its own record would make the
    // cell lose it.
    if (dst == src) return 1;
    const uint32_t bt = dval_get_basetype(dst);
    // Callers check the kinds (the interpreter reports a mismatch); a record
    // kind must never take another kind's payload as its record.
    VRX_ASSERT(!(bt == BT_STRING || bt == BT_BINARY || bt == BT_ARRAY || bt == BT_TABLE ||
                 bt == BT_COMP) ||
               dval_get_rawtype(src) == bt);
    return row(bt)->assign(dst, src, copy);
}

int dutl_move(int32_t mtx, dval* src, dval* dst) {
    VRX_ASSERT(src != dst);
    return row(dval_get_basetype(src))->move(mtx, src, dst);
}

int dutl_free(dval* cell) {
    // Only initialised cells own anything; a generic holding an
    // initialised value carries INIT itself.
    if (!initialised(cell)) return 1;
    const uint32_t bt = dval_get_basetype(cell);
    // The tools' profile has no table or composite rows: such values are
    // left as they are.
    if (vrx::value::tools_profile() && (bt == BT_TABLE || bt == BT_COMP)) return 1;
    return row(bt)->free(cell);
}

int dutl_compatible(const dval* a, const dval* b) {
    const uint32_t bt = dval_get_basetype(a);
    if (bt != dval_get_basetype(b)) return 0;
    const dutl_kind_ops* k = row(bt);
    // A kind without a compatible function has nothing beyond its base type to compare, so equal
    // kinds are enough.
    return k->compatible ? k->compatible(a, b) : 1;
}

int dutl_is_type(const dval* cell, uint32_t bt, uint32_t sub) {
    const uint32_t have = dval_get_basetype(cell);
    if (have != bt) return 0;
    // For a generic, sub is the kind of the value held; for other kinds its meaning is left to the
    // row's is_subtype.
    if (bt == BT_GENERIC) return dval_get_rawtype(cell) == sub;
    const dutl_kind_ops* k = row(bt);
    return k->is_subtype ? k->is_subtype(cell, sub) : 1;
}

// The pairs dutl_cast converts between; it asserts on any other pair.
int dutl_cast_exists(const dval* src, const dval* dsttype) {
    const uint32_t from = dval_get_basetype(src);
    const uint32_t to = dval_get_basetype(dsttype);
    if (from == BT_POINTER || to == BT_POINTER || from == BT_VOID || to == BT_VOID) return 0;
    // The answer concerns kinds only: dutl_cast can still return nil for two cells of the same
    // kind whose types are not compatible.
    if (from == to || to == BT_GENERIC) return 1;
    if (from == BT_GENERIC)
        return (to >= BT_INTEGER && to <= BT_TABLE) || to == BT_COMP || to == BT_BINARY;
    if (from == BT_COMP) return to == BT_ARRAY || to == BT_TABLE;
    // The scalar pairs of cast_between.
    if (from == BT_INTEGER)
        return is_integral(to) || to == BT_FLOAT || to == BT_STRING || to == BT_BINARY;
    if (from == BT_BOOLEAN) return to == BT_INTEGER || to == BT_STRING;
    if (is_integral(from)) return to == BT_INTEGER || (from == BT_TIME && to == BT_STRING);
    if (from == BT_FLOAT) return to == BT_INTEGER || to == BT_STRING || to == BT_BINARY;
    if (from == BT_STRING)
        return to == BT_INTEGER || to == BT_BOOLEAN || to == BT_TIME || to == BT_FLOAT ||
               to == BT_BINARY;
    if (from == BT_BINARY) return to == BT_INTEGER || to == BT_FLOAT || to == BT_STRING;
    return 0;
}

// The result may be src itself, a temporary or the shared result cell, so callers must not assume
// it is a separate value. The copy flag has no effect on the scalar pairs, which always build a
// new result; nil means the cast failed.
dval* dutl_cast(int32_t mtx, dval* src, const dval* dsttype, int copy) {
    const uint32_t from = dval_get_basetype(src);
    const uint32_t to = dval_get_basetype(dsttype);
    // Composites are left out because even a cast from composite to composite is decided by their
    // own cast function.
    if (from == to && from != BT_COMP) {
        if (!dutl_compatible(src, dsttype)) return nullptr;
        return copy ? copy_to_tmp(mtx, src) : src;
    }
    if (to == BT_GENERIC) {
        VRX_ASSERT(from != BT_POINTER && from != BT_VOID);
        // Inside a generic a composite is always a stand-alone body: an
        // inline one (an array slot, a member) is copied out.
        if (from == BT_COMP && (src->header & dval::RELP)) copy = 1;
        dval* r = copy ? copy_to_tmp(mtx, src) : src;
        // Without a copy r is src, so the caller's own cell becomes generic.
        if (r != nullptr) r->header |= dval::GENERIC;
        return r;
    }
    if (from == BT_GENERIC) {
        VRX_ASSERT((to >= BT_INTEGER && to <= BT_TABLE) || to == BT_COMP || to == BT_BINARY);
        return gnrc_cast(mtx, src, dsttype, copy);
    }
    if (from == BT_COMP) {
        const dutl_kind_ops* k = row(BT_COMP);
        VRX_ASSERT(k->cast != nullptr);
        return k->cast(mtx, src, dsttype, copy);
    }
    return cast_between(mtx, src, from, to);
}

namespace vrx::value {

// With outer set, a generic cell is named by the kind it holds; otherwise just "generic" is added
// and the held type is not followed.
void append_type_name(const dval* cell, std::string& out, bool outer) {
    if (!outer && dval_is_generic(cell)) {
        out += "generic";
        return;
    }
    const uint32_t raw = dval_get_rawtype(cell);
    VRX_ASSERT(raw <= BT_LAST);
    out += decl_bt_name(raw);
    if (raw >= 1) {
        // Uses dutl_kind rather than row, which would assert: a kind without a row still gets its
        // base name, only without a suffix.
        const dutl_kind_ops* k = dutl_kind(raw);
        if (k != nullptr && k->type_suffix != nullptr) k->type_suffix(cell, out);
    }
}

}  // namespace vrx::value

const char* dutl_type_name(const dval* cell) {
    // Built in place: the shared text grows as needed and is never cut.
    std::string& t = dutl_state().type_name;
    t.clear();
    vrx::value::append_type_name(cell, t, true);
    // The pointer leads into the shared text and is valid until the next call; two names needed
    // together must be copied.
    return t.c_str();
}

int dutl_dump(const dval* cell, int indent, FILE* stream) {
    dval_dump_indent(cell, indent, stream);
    // The raw kind is used so that a generic is dumped as the value it holds.
    const uint32_t raw = dval_get_rawtype(cell);
    VRX_ASSERT(raw >= 1 && raw <= BT_LAST);
    const dutl_kind_ops* k = row(raw);
    return k->dump ? k->dump(cell, indent, stream) : 1;
}

int32_t dutl_data_size(const dval* cell) {
    if (!initialised(cell)) return DVAL_RECORD_SIZE;
    const uint32_t raw = dval_get_rawtype(cell);
    VRX_ASSERT(raw >= 1 && raw <= BT_LAST);
    const dutl_kind_ops* k = row(raw);
    // Uninitialised cells and kinds without a data_size function count as the bare cell record.
    return k->data_size ? k->data_size(cell) : DVAL_RECORD_SIZE;
}
