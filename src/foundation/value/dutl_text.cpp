// The text form of values: one label letter naming kind and whether the
// value is initialised, then the content. Peers and stored records send
// these texts, so the reader is bounded: it never looks at or past the end
// it is given, checks lengths against what is left before it allocates,
// accepts only the known labels and limits nesting.
#define VRX_MODULE_PATH "src/pel/dutl"
#include <cstring>

#include "foundation/base/vrx_assert.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/cpst.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dutl_kind.h"
#include "foundation/value/dutl_priv.h"
#include "foundation/value/gnrc.h"
#include "foundation/value/sdl.h"
#include "foundation/value/tabl.h"

namespace {

bool known_label(unsigned char c) {
    return ((c >= 'A' && c <= 'S') || (c >= 'a' && c <= 's')) && c != 'R' && c != 'r';
}

// A float written without an exponent, as the last thing in a value's
// text (a generic's, or a container's last element or member).
bool ends_with_bare_float(const dval* c) {
    if (!(c->header & dval::INIT) && dval_get_rawtype(c) != BT_ARRAY &&
        dval_get_rawtype(c) != BT_TABLE) {
        return false;
    }
    switch (dval_get_rawtype(c)) {
        case BT_FLOAT: {
            char buf[48];
            const int n = sdl_format_double(buf, static_cast<double>(c->ptrval.fval));
            return std::memchr(buf, 'e', static_cast<size_t>(n)) == nullptr &&
                   std::memchr(buf, '#', static_cast<size_t>(n)) == nullptr;
        }
        case BT_ARRAY: {
            if (!(c->header & dval::INIT)) return ends_with_bare_float(dary_proto(c));
            DARY* rec = dary_record(c);
            return ends_with_bare_float(dary_slot(rec, rec->used - 1));
        }
        case BT_TABLE:
            if (!(c->header & dval::INIT)) return ends_with_bare_float(tabl_value_proto(c));
            return ends_with_bare_float(&tabl_record(c)->values);
        case BT_COMP: {
            const dval* body = cpst_body(c);
            const dval* end = body + body->ptrval.ival;
            const dval* last = nullptr;
            for (const dval* m = body + 1; m < end; m = cpst_next(m)) last = m;
            return last != nullptr && ends_with_bare_float(last);
        }
        default:
            return false;
    }
}

}  // namespace

namespace vrx::value {

dstr* write_next(int32_t mtx, dstr* out, const dval* prev, const dval* cell, bool raw) {
    // An initialised collector's text is 'e' and a decimal: after a float
    // without an exponent the reader would take it as the float's exponent.
    // That float gets "e+00", which leaves its value as it is.
    if (prev != nullptr && !dval_is_generic(cell) && dval_get_rawtype(cell) == BT_COLLECTOR &&
        (cell->header & dval::INIT) && ends_with_bare_float(prev)) {
        out = dstr_append(mtx, out, "e+00", 4);
        if (out == nullptr) return nullptr;
    }
    return write_value(mtx, out, cell, raw);
}

dstr* write_value(int32_t mtx, dstr* out, const dval* cell, bool raw) {
    if (out == nullptr) {
        out = dstr_create(mtx, nullptr, 0);
        if (out == nullptr) return nullptr;
    }
    if (dval_is_generic(cell)) {
        // The tools' profile carries no generic writer (interning and table
        // keys still need the texts of generic prototypes).
        VRX_ASSERT(!tools_profile() || writing_key());
        return gnrc_to_ascii(mtx, out, cell, raw);
    }
    const uint32_t bt = dval_get_rawtype(cell);
    VRX_ASSERT(bt >= 1 && bt <= BT_LAST && bt != BT_POINTER);
    const dutl_kind_ops* k = dutl_kind(bt);
    VRX_ASSERT(k != nullptr && k->write != nullptr);
    return k->write(mtx, out, cell, raw);
}

const char* read_value(int32_t mtx, const char* p, const char* end, dval* cell, bool raw,
                       int depth) {
    if (p == nullptr || p >= end || depth > kMaxTextDepth) {
        push_error(VRX_MODULE_PATH, __LINE__, 5300);
        return nullptr;
    }
    const auto label = static_cast<unsigned char>(*p);
    if (!known_label(label)) {
        push_error(VRX_MODULE_PATH, __LINE__, 5300);
        return nullptr;
    }
    const uint32_t bt = label & 0x1Fu;
    if (tools_profile()) {
        // The reduced profile refuses these quietly; the tools report the
        // failed read themselves.
        if (bt == BT_TABLE || bt == BT_COMP) return nullptr;
        if (raw && bt == BT_GENERIC) return nullptr;
    }
    const dutl_kind_ops* k = dutl_kind(bt);
    if (k == nullptr || k->read == nullptr) {
        push_error(VRX_MODULE_PATH, __LINE__, 5300);
        return nullptr;
    }
    return k->read(mtx, p, end, cell, raw, depth);
}

const char* read_top(int32_t mtx, const char* p, const char* end, dval* cell, bool raw) {
    const char* r = read_value(mtx, p, end, cell, raw, 0);
    if (r == nullptr) {
        // What was allocated stays with the context; the cell holds nothing.
        set_header(cell, BT_VOID, 0);
        cell->utlval = MTXID_BAD;
        cell->ptrval.word = 0;
    }
    return r;
}

}  // namespace vrx::value

dstr* dutl_dval2asc(int32_t mtx, dstr* s, const dval* cell) {
    return vrx::value::write_value(mtx, s, cell, false);
}

dstr* dutl_dval2asc_raw(int32_t mtx, dstr* s, const dval* cell) {
    return vrx::value::write_value(mtx, s, cell, true);
}

const char* dutl_asc2dval(int32_t mtx, const char* text, const char* end, dval* cell) {
    return vrx::value::read_top(mtx, text, end, cell, false);
}

const char* dutl_asc2dval(int32_t mtx, const char* text, dval* cell) {
    const char* end = text != nullptr ? text + std::strlen(text) : nullptr;
    return vrx::value::read_top(mtx, text, end, cell, false);
}

const char* dutl_asc2dval_raw(int32_t mtx, const char* text, const char* end, dval* cell) {
    return vrx::value::read_top(mtx, text, end, cell, true);
}
