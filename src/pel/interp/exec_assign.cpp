// Assignment, casts, TCAST and the two text instructions (GENERIC, 2ASC).
// The value library asserts on some kind pairs; those are checked here
// first and answered with a message.
#define VRX_MODULE_PATH "src/pel/exec"
#include "foundation/emi/emi.h"
#include "foundation/value/cpst.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "pel/interp/exec_priv.h"

int exec_assign(XCON* x, const INST* i) {
    // The target first: creating an element may move storage that the
    // source names.
    OPND d;
    // Returned early if the operand cannot be decoded. The next test turns away decoded
    // temporaries and immediates, because an assignment to them would change no lasting cell.
    if (!exec_row_operand(&d, x, i)) return EXEC_FAIL;
    if (d.tmp || d.loc == OL_IMMEDIATE) return exec_bad(x, R_TEMP);
    if (exec_avail(x) < 1) return exec_bad(x, R_CELLS);
    dval* topcell = exec_top(x);
    dval* src = exec_deref(x, topcell);
    if (src == nullptr) return EXEC_FAIL;
    dval* dst = d.cell;
    const bool pop = inst_op(i) == Op::PASSIGN;
    if (src != dst) {
        const uint32_t tb = dval_get_basetype(dst), sb = dval_get_basetype(src);
        // A generic target takes a source of another kind, while a typed one needs an equal base
        // type. The pointer test below still applies to both.
        if (!dval_is_generic(dst) && tb != sb) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4309);
            return EXEC_FAIL;
        }
        if (sb == BT_POINTER || tb == BT_POINTER) return exec_bad(x, R_KIND);
        // An initialised composite takes only one of its own size; an
        // uninitialised source has no body to copy.
        if (!dval_is_generic(dst) && tb == BT_COMP && (dst->header & dval::INIT) &&
            (!(src->header & dval::INIT) || cpst_size(src) != cpst_size(dst))) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4309);
            return EXEC_FAIL;
        }
        // The value may be moved only when PASSIGN is about to pop the very cell that holds it. If
        // the top stays, or is a pointer leading to the source, the source lives on and
        // dutl_assign is asked to copy.
        const bool move = pop && src == topcell;
        if (!dutl_assign(dst, src, move ? 0 : 1)) return EXEC_FAIL;
    }
    if (pop) exec_pop_cells(x->stk, 1);
    ++x->pc;
    return EXEC_NEXT;
}

// The operand is a prototype cell from the DVAL segment, so it is decoded with uninitialised cells
// allowed. TCAST only tests the value on top against it and leaves the stack as it was; the other
// form replaces the top with the converted value.
int exec_cast(XCON* x, const INST* i) {
    const int32_t ref = inst_operand(i);
    if (oseg_ref_segid(ref) != OSID_DVAL) return exec_bad(x, R_SEG);
    OPND d;
    if (!exec_operand(&d, x, i, 0, 1)) return EXEC_FAIL;
    const dval* proto = d.cell;
    dval* topcell = exec_top(x);
    dval* src = exec_deref(x, topcell);
    if (src == nullptr) return EXEC_FAIL;
    if (inst_op(i) == Op::TCAST) {
        // The flag is cleared on a shallow copy so that the kind held inside a generic is what
        // gets compared. The copy shares its payload with the source and must not be freed.
        dval probe = *src;
        probe.header &= ~dval::GENERIC;
        if (dval_get_basetype(&probe) == BT_VOID || !dutl_compatible(&probe, proto)) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 5001);
            return EXEC_FAIL;
        }
        ++x->pc;
        return EXEC_NEXT;
    }
    if (!(src->header & dval::INIT) && !dval_is_generic(src)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4300);
        return EXEC_FAIL;
    }
    if (!dutl_cast_exists(src, proto)) return exec_bad(x, R_CAST);
    const MTXID m = exec_fmtx(x);
    if (m == MTXID_BAD) return EXEC_FAIL;
    const bool move = src == topcell;
    dval* r = dutl_cast(m, src, proto, move ? 0 : 1);
    if (r == nullptr) return EXEC_FAIL;
    dval res = *r;
    if (r == src && move) {
        // Converted in place: the top keeps its payload.
        *topcell = res;
    } else {
        // The old top is freed only if it owns its payload and the result does not point at that
        // same payload; otherwise the new top would refer to freed storage.
        if (move && r != topcell && exec_owns(topcell) &&
            !(res.header & dval::ABSP && res.ptrval.pval == topcell->ptrval.pval))
            exec_free_cell(topcell);
        *topcell = res;
    }
    ++x->pc;
    return EXEC_NEXT;
}

int exec_text(XCON* x, const INST* i) {
    OPND d;
    if (!exec_row_operand(&d, x, i)) return EXEC_FAIL;
    const MTXID m = exec_fmtx(x);
    if (m == MTXID_BAD) return EXEC_FAIL;
    dstr* s = nullptr;
    if (inst_op(i) == Op::GENERIC) {
        s = dstr_create(m, dutl_type_name(d.cell), 0);
    } else {
        s = dutl_dval2asc(m, nullptr, d.cell);
    }
    if (s == nullptr) return EXEC_FAIL;
    dval res{};
    dval_set(&res, BT_STRING, (dval::INIT | dval::ABSP) >> 16, m, 0);
    res.ptrval.pval = s;
    // Until the push succeeds no stack cell holds the string, so a failed push has to free it
    // here.
    if (exec_push(x, &res) == nullptr) {
        dstr_free(m, s);
        return EXEC_FAIL;
    }
    ++x->pc;
    return EXEC_NEXT;
}
