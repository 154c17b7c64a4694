// The conversion table of attribute values: per value type its storage
// kind, empty value, display text and reading of a user's text, with the
// store of a value in the attribute's typed column. A user's text must be
// one whole value of the type: "12abc", "" and numbers out of 32 bits are
// refused rather than read as something else.
#define VRX_MODULE_PATH "src/am/am_private"
#include "objmodel/am/am_conv.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/sdl.h"

namespace {

// Moves attribute values between cells, display text, stored text and typed columns. A constant
// table gives the storage kind and the two text functions per value type name, and row_of picks
// the row; the empty value and the base check go by base_type instead. To write a value, a caller
// checks it with am_conv_is_base, builds its text with am_conv_textval, then passes both to
// am_conv_store, or uses am_conv_columns for a new record. That check comes first because the
// column code reads the cell's union without looking at its type.
constexpr uint32_t kInit = dval::INIT >> 16;
constexpr uint32_t kOwned = (dval::INIT | dval::ABSP) >> 16;

void push(int32_t msg) { emi_push(2, VRX_MODULE_PATH, __LINE__, 0, msg); }

using ToText = int (*)(const dval*, std::string&);
using FromText = int (*)(MTXID, const char*, dval*);

int int_to_text(const dval* v, std::string& out) {
    out = sdl_ltoa(static_cast<long>(v->ptrval.ival));
    return 1;
}
int bool_to_text(const dval* v, std::string& out) {
    out = v->ptrval.ival ? "TRUE" : "FALSE";
    return 1;
}
int float_to_text(const dval* v, std::string& out) {
    out = sdl_gtoa(static_cast<double>(v->ptrval.fval));
    return 1;
}
int string_to_text(const dval* v, std::string& out) {
    const char* s = am_cell_string(v);
    out = s ? s : "";
    return 1;
}
// A generic value has no display text, so this leaves out untouched and fails with 13605.
int generic_to_text(const dval*, std::string&) {
    push(13605);
    return 0;
}

// The view points into the caller's text and has no terminator of its own, so readers must stop at
// its end. The casts matter because isspace is undefined for negative char values.
std::string_view trimmed(const char* text) {
    std::string_view t(text);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    return t;
}

// One whole decimal number within 32 bits, blanks around it allowed.
bool read_int32(const char* text, int32_t& v) {
    const std::string_view t = trimmed(text);
    if (t.empty()) return false;
    const char* b = t.data();
    const char* e = b + t.size();
    // from_chars does not accept a leading plus sign, so it is stepped over here.
    if (*b == '+') ++b;
    auto r = std::from_chars(b, e, v, 10);
    // Both tests are needed: "12abc" parses as 12 but stops at the 'a', so r.ptr differs from e,
    // while 2147483648 is consumed whole and fails on range.
    return r.ec == std::errc() && r.ptr == e;
}

// Shared by integer and time, which differ just in the base type put on the cell. On refusal the
// cell is void, so no half-read number is left behind.
int int_from_text(MTXID, const char* text, dval* out, uint32_t bt) {
    int32_t v = 0;
    if (!read_int32(text, v)) {
        push(13602);
        am_set_void(out);
        return 0;
    }
    am_set_int(out, bt, v);
    return 1;
}
int integer_from_text(MTXID m, const char* t, dval* o) {
    return int_from_text(m, t, o, BT_INTEGER);
}
int time_from_text(MTXID m, const char* t, dval* o) { return int_from_text(m, t, o, BT_TIME); }

int bool_from_text(MTXID, const char* text, dval* out) {
    am_set_int(out, BT_BOOLEAN, (text[0] == 'T' || text[0] == 't') ? 1 : 0);
    return 1;
}

// Above this a decimal rounds to a float infinity.
constexpr double kRoundsToInf = 0x1.ffffffp127;

// The text form's spellings of the infinities and NaN.
constexpr std::string_view kSpecial[] = {"1e+999",  "-1e+999",  "1.#INF", "-1.#INF",
                                         "1.#QNAN", "-1.#QNAN", "1.#IND", "-1.#IND"};

// The parser must consume the whole trimmed text. A finite number must then stay below the
// midpoint between the largest float and 2^128, as that midpoint itself rounds to infinity; 1e39
// is therefore refused with 13602, while "1e+999" passes as a listed spelling.
int float_from_text(MTXID, const char* text, dval* out) {
    const std::string_view t = trimmed(text);
    double d = 0.0;
    bool ok = false;
    if (!t.empty()) {
        const size_t n = sdl_parse_double(t.data(), t.data() + t.size(), &d);
        if (n == t.size()) {
            bool special = false;
            for (std::string_view s : kSpecial) special = special || t == s;
            const float f = sdl_narrow_float(d);
            // A finite number must fit a float; from_chars' own "inf" and
            // "nan" are not spellings of the text form.
            ok = special || (std::isfinite(d) && std::isfinite(f) && std::fabs(d) < kRoundsToInf);
        }
    }
    if (!ok) {
        push(13602);
        am_set_void(out);
        return 0;
    }
    // The cell is built with zero bits and its type first, then the float is written into the
    // union; dval_set takes an integer payload and would not carry a float's bits.
    dval_set(out, BT_FLOAT, kInit, MTXID_BAD, 0);
    out->ptrval.fval = sdl_narrow_float(d);
    return 1;
}

int string_from_text(MTXID mtx, const char* text, dval* out) {
    return am_set_string(mtx, out, text);
}

int generic_from_text(MTXID, const char*, dval* out) {
    am_set_void(out);
    push(13605);
    return 0;
}

// One value type's conversions. The kind decides both which column am_conv_columns fills and which
// setter am_conv_store calls, so those two switches must agree with it.
struct ConvRow {
    const char* value_type;
    int kind;
    ToText to_text;
    FromText from_text;
};

// clang-format off
constexpr ConvRow kConv[] = {
    {"boolean",    DBAT_INT,    bool_to_text,    bool_from_text},
    {"integer",    DBAT_INT,    int_to_text,     integer_from_text},
    {"float",      DBAT_FLOAT,  float_to_text,   float_from_text},
    {"string",     DBAT_STRING, string_to_text,  string_from_text},
    {"text",       DBAT_STRING, string_to_text,  string_from_text},
    {"time",       DBAT_INT,    int_to_text,     time_from_text},
    {"pel_method", DBAT_STRING, string_to_text,  string_from_text},
    {"pel_data",   DBAT_TEXT,   generic_to_text, generic_from_text},
};
// clang-format on

const ConvRow& row_of(const AmValueType* vt) {
    for (const ConvRow& r : kConv) {
        if (std::strcmp(r.value_type, vt->name) == 0) return r;
    }
    // A name outside the table gets the pel_data row: kind DBAT_TEXT and 13605 from both text
    // directions. The index is fixed, so a row inserted above pel_data means changing it too.
    return kConv[7];
}

}  // namespace

void am_set_int(dval* out, uint32_t bt, int32_t v) {
    // The cast keeps the bit pattern, so -1 travels as 0xFFFFFFFF and reads back as -1 through
    // ival. MTXID_BAD goes with a cell that has no storage of its own.
    dval_set(out, bt, kInit, MTXID_BAD, static_cast<uint32_t>(v));
}

void am_set_void(dval* out) { dval_set(out, BT_VOID, 0, MTXID_BAD, 0); }

// The cell is made void before the allocation, so a failure leaves a valid empty cell. Nil text is
// stored as "", and the string lives as long as mtx does.
int am_set_string(MTXID mtx, dval* out, const char* text) {
    am_set_void(out);
    dstr* s = dstr_create(mtx, text ? text : "", 0);
    if (s == nullptr) return 0;
    dval_set(out, BT_STRING, kOwned, mtx, 0);
    out->ptrval.pval = s;
    return 1;
}

// Nil means the cell holds no string at all, which callers can tell apart from an empty string.
const char* am_cell_string(const dval* v) {
    if (dval_get_rawtype(v) != BT_STRING || !(v->header & dval::INIT) ||
        v->ptrval.pval == nullptr) {
        return nullptr;
    }
    return dstr_getstr(v);
}

int am_conv_kind(const AmValueType* vt) { return row_of(vt).kind; }

bool am_conv_is_base(const AmValueType* vt, const dval* v) {
    if (vt->base_type == BT_GENERIC) return true;
    // There is no conversion between types: an integer cell fails for a float attribute. The INIT
    // test also refuses a cell of the right type that was never given a value.
    return dval_get_rawtype(v) == vt->base_type && (v->header & dval::INIT);
}

int am_conv_empty(const AmValueType* vt, MTXID mtx, dval* out) {
    switch (vt->base_type) {
        case BT_STRING:
            return am_set_string(mtx, out, "");
        case BT_FLOAT:
            dval_set(out, BT_FLOAT, kInit, MTXID_BAD, 0);
            return 1;
        case BT_GENERIC:
            am_set_void(out);
            return 1;
        default:
            // The integral types share this branch; the cell takes the type's own base type, so it
            // passes am_conv_is_base afterwards.
            am_set_int(out, vt->base_type, 0);
            return 1;
    }
}

int am_conv_textval(const AmValueType* vt, const dval* v, std::string& out) {
    // Works on a shallow copy so that clearing the generic mark does not change the caller's cell.
    // The copy shares any string pointer and must not be freed.
    dval c = *v;
    if (vt->base_type != BT_GENERIC) dval_set_generic(&c, 0);
    const MTXID tmp = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (tmp == MTXID_BAD) return 0;
    dstr* s = dutl_dval2asc(tmp, nullptr, &c);
    // The text lives in tmp, so it has to be copied into out before mtx_close.
    if (s != nullptr) out = dstr_text(s);
    mtx_close(tmp);
    return s != nullptr;
}

int am_conv_to_text(const AmValueType* vt, const dval* v, std::string& out) {
    // The row functions read one union member unchecked; without this test a float cell under an
    // integer type would print its raw bits as a number.
    if (!am_conv_is_base(vt, v)) {
        push(13602);
        return 0;
    }
    return row_of(vt).to_text(v, out);
}

int am_conv_from_text(const AmValueType* vt, MTXID mtx, const char* text, dval* out) {
    return row_of(vt).from_text(mtx, text, out);
}

void am_conv_columns(const AmValueType* vt, const dval* v, std::string& s, int32_t& i, double& d) {
    // All outputs are reset first because the switch fills at most one: an integer 42 gives "", 42
    // and 0.0. A DBAT_TEXT value leaves all three empty and is kept in its text form alone.
    s.clear();
    i = 0;
    d = 0.0;
    switch (row_of(vt).kind) {
        case DBAT_INT:
            i = v->ptrval.ival;
            break;
        case DBAT_FLOAT:
            d = static_cast<double>(v->ptrval.fval);
            break;
        case DBAT_STRING:
            if (const char* t = am_cell_string(v)) s = t;
            break;
        default:
            break;
    }
}

int am_conv_store(ATTRID at, const AmValueType* vt, const dval* v, const std::string& textval,
                  int32_t now) {
    std::string s;
    int32_t i;
    double d;
    am_conv_columns(vt, v, s, i, d);
    switch (row_of(vt).kind) {
        case DBAT_INT:
            return dbat_put_val_int(at, textval, now, i);
        case DBAT_FLOAT:
            return dbat_put_val_float(at, textval, now, d);
        case DBAT_STRING: {
            if (!dbat_put_val_str(at, textval, now, s)) return 0;
            // A method's stored object code belongs to the old source.
            const unsigned char empty[4] = {0, 0, 0, 0};
            // Four zero bytes are a zero length in the stored code form, so no code remains. This
            // runs for all string kinds, not just methods, and its failure fails the store after
            // the string was written, leaving the caller to cancel.
            return dbat_set_binval(at, empty);
        }
        default:
            return dbat_put_val_gen(at, textval, now);
    }
}
