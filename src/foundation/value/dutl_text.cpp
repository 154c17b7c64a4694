// The text form of values: one label letter naming kind and whether the
// value is initialised, then the content. Peers and stored records send
// these texts, so the reader is bounded: it never looks at or past the end
// it is given, checks lengths against what is left before it allocates,
// accepts only the known labels and limits nesting.
#define VRX_MODULE_PATH "src/pel/dutl"
#include <cstring>

#include "foundation/mtx/mtx.h"
#include "foundation/util/vrx_assert.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dutl_kind.h"
#include "foundation/value/dutl_priv.h"
#include "foundation/value/gnrc.h"

namespace {

bool known_label(unsigned char c) {
    return ((c >= 'A' && c <= 'S') || (c >= 'a' && c <= 's')) && c != 'R' && c != 'r';
}

}  // namespace

namespace vrx::value {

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
