// Generic values: the mark of bit 23 over any contained value. Each
// operation clears the mark, lets the contained value's kind work, and puts
// the mark back.
#define VRX_MODULE_PATH "src/pel/gnrc"
#include "foundation/value/gnrc.h"

#include "foundation/base/vrx_assert.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dutl_priv.h"
#include "foundation/value/dval.h"

namespace {

using vrx::value::set_header;

void make_unassigned(dval* c, int32_t owner) {
    set_header(c, BT_VOID, dval::GENERIC);
    c->utlval = owner;
    c->ptrval.word = 0;
}

// The contained value presented as a plain cell.
dval contained(const dval* c) {
    dval x = *c;
    x.header &= ~dval::GENERIC;
    return x;
}

}  // namespace

int gnrc_is_unassigned(const dval* c) {
    return (c->header & dval::GENERIC) && dval_get_rawtype(c) == BT_VOID &&
           !(c->header & dval::INIT);
}

int gnrc_copy(int32_t mtx, const dval* src, dval* dst) {
    if (gnrc_is_unassigned(src)) {
        make_unassigned(dst, mtx);
        return 1;
    }
    const dval x = contained(src);
    if (!dutl_copy(mtx, &x, dst)) return 0;
    dst->header |= dval::GENERIC;
    dst->utlval = mtx;
    return 1;
}

int gnrc_free(dval* cell) {
    const int32_t owner = cell->utlval;
    if (!gnrc_is_unassigned(cell) && (cell->header & dval::INIT)) {
        cell->header &= ~dval::GENERIC;
        dutl_free(cell);
    }
    make_unassigned(cell, owner);
    return 1;
}

int gnrc_assign(dval* dst, dval* src, int copy) {
    if (dst == src) return 1;
    const bool src_generic = dval_is_generic(src) != 0;
    int32_t owner = dst->utlval;
    if (owner == MTXID_BAD) owner = src->utlval;
    // Free what the destination holds; it keeps its owner.
    if (!gnrc_is_unassigned(dst) && (dst->header & dval::INIT)) {
        dst->header &= ~dval::GENERIC;
        dutl_free(dst);
    }
    if (src_generic && gnrc_is_unassigned(src)) {
        make_unassigned(dst, owner);
        return 1;
    }
    // The destination takes the contained kind, empty, then the value.
    set_header(dst, dval_get_rawtype(src), 0);
    dst->utlval = owner;
    dst->ptrval.word = 0;
    src->header &= ~dval::GENERIC;
    const int ok = dutl_assign(dst, src, copy);
    if (src_generic) src->header |= dval::GENERIC;
    if (!ok) {
        make_unassigned(dst, owner);
        return 0;
    }
    // A value without storage brings its own context word (often none): the
    // holder keeps its owner, or a later value with storage would be kept
    // in the context of whoever assigned it and outlive that context.
    switch (dval_get_rawtype(dst)) {
        case BT_STRING:
        case BT_BINARY:
        case BT_ARRAY:
        case BT_TABLE:
        case BT_COMP:
            break;
        default:
            dst->utlval = owner;
    }
    dst->header |= dval::GENERIC;
    return 1;
}

dval* gnrc_cast(int32_t mtx, dval* src, const dval* dsttype, int copy) {
    if (gnrc_is_unassigned(src)) return nullptr;
    const dval x = contained(src);
    dval proto = *dsttype;
    proto.header &= ~dval::GENERIC;
    if (!dutl_compatible(&x, &proto)) {
        vrx::value::push_error(VRX_MODULE_PATH, __LINE__, 5001);
        return nullptr;
    }
    if (!copy) {
        src->header &= ~dval::GENERIC;
        return src;
    }
    dval* t = dval_tmp(&x);
    if (!dutl_copy(mtx, &x, t)) return nullptr;
    return t;
}

namespace vrx::value {

dstr* write_generic(int32_t mtx, dstr* out, const dval* cell, bool raw) {
    if (gnrc_is_unassigned(cell)) return dstr_append_char(mtx, out, 'O');
    out = dstr_append_char(mtx, out, 'o');
    if (out == nullptr) return nullptr;
    const dval x = contained(cell);
    return write_value(mtx, out, &x, raw);
}

const char* read_generic(int32_t mtx, const char* p, const char* end, dval* cell, bool raw,
                         int depth) {
    if (*p == 'O') {
        make_unassigned(cell, mtx);
        return p + 1;
    }
    const char* q = read_value(mtx, p + 1, end, cell, raw, depth + 1);
    if (q != nullptr) cell->header |= dval::GENERIC;
    return q;
}

}  // namespace vrx::value

dstr* gnrc_to_ascii(int32_t mtx, dstr* out, const dval* cell, int raw) {
    VRX_ASSERT(!vrx::value::tools_profile() || vrx::value::writing_key());
    return vrx::value::write_kind(vrx::value::write_generic, mtx, out, cell, raw != 0);
}

// Only 'O' and 'o' begin a generic's text; the array reader, by contrast,
// takes every label but 'M' for its initialised form.
const char* gnrc_from_ascii(int32_t mtx, const char* p, const char* end, dval* cell, int raw) {
    if (p != nullptr && p < end && *p != 'O' && *p != 'o') {
        vrx::value::push_error(VRX_MODULE_PATH, __LINE__, 5300);
        return vrx::value::read_failed(cell);
    }
    return vrx::value::read_top(mtx, p, end, cell, raw != 0);
}
