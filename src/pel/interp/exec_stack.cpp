// Stack instructions: pushes of copies, pointers and segment runs, void
// cells for locals, composites built from the stack, and POP.
#define VRX_MODULE_PATH "src/pel/exec"
#include <cstring>

#include "foundation/emi/emi.h"
#include "foundation/value/cpst.h"
#include "foundation/value/dutl.h"
#include "pel/interp/exec_priv.h"

namespace {

// Sorts cells for exec_ipush: a base type listed here is pushed as a pointer to the operand, while
// the default covers cells that can go onto the stack as they are.
bool pointer_kind(const dval* c) {
    switch (dval_get_basetype(c)) {
        case BT_STRING:
        case BT_ARRAY:
        case BT_TABLE:
        case BT_GENERIC:
        case BT_COMP:
        case BT_BINARY:
            return true;
        default:
            return false;
    }
}

// Copies a cell for the stack: owning values deep into the function's
// context, everything else word for word.
bool copy_for_stack(XCON* x, const dval* src, dval* dst) {
    // A plain word copy does for a cell that is uninitialised or carries neither ABSP nor RELP.
    // Non-generic pointers take this path too, since exec_copy refuses them with R_KIND.
    if (!(src->header & dval::INIT) || !(src->header & (dval::ABSP | dval::RELP)) ||
        (dval_get_rawtype(src) == BT_POINTER && !dval_is_generic(src))) {
        *dst = *src;
        return true;
    }
    const MTXID m = exec_fmtx(x);
    if (m == MTXID_BAD) return false;
    *dst = dval{};
    return exec_copy(x, m, src, dst) != 0;
}

}  // namespace

// Deep copy of a value into the given context. A caller that may hold a non-generic pointer has to
// deal with it first, as copy_for_stack does.
int exec_copy(XCON* x, MTXID mtx, const dval* src, dval* dst) {
    if (dval_get_rawtype(src) == BT_POINTER && !dval_is_generic(src)) return exec_bad(x, R_KIND);
    return dutl_copy(mtx, src, dst);
}

int exec_pop(XCON* x, const INST* i) {
    // The argument byte holds the count less one: 0 pops one cell and 4 pops five.
    const int32_t n = static_cast<int32_t>(inst_argbyte(i)) + 1;
    if (exec_avail(x) < n) return exec_bad(x, R_CELLS);
    exec_pop_cells(x->stk, n);
    ++x->pc;
    return EXEC_NEXT;
}

int exec_push(XCON* x, const INST* i) {
    OPND d;
    if (!exec_row_operand(&d, x, i)) return EXEC_FAIL;
    dval c{};
    if (!copy_for_stack(x, d.cell, &c)) return EXEC_FAIL;
    if (exec_push(x, &c) == nullptr) {
        // The copy may own memory and never reached the stack, so nothing else would release it.
        exec_free_cell(&c);
        return EXEC_FAIL;
    }
    ++x->pc;
    return EXEC_NEXT;
}

int exec_ipush(XCON* x, const INST* i) {
    OPND d;
    if (!exec_row_operand(&d, x, i)) return EXEC_FAIL;
    if (pointer_kind(d.cell)) {
        if (!exec_push_pointer(x, &d, 0)) return EXEC_FAIL;
    } else if (exec_push(x, d.cell) == nullptr) {
        return EXEC_FAIL;
    }
    ++x->pc;
    return EXEC_NEXT;
}

int exec_apush(XCON* x, const INST* i) {
    OPND d;
    if (!exec_row_operand(&d, x, i)) return EXEC_FAIL;
    // One handler serves several opcodes: RPUSH passes 1 as the last argument and the others pass
    // 0, as exec_ipush does.
    if (!exec_push_pointer(x, &d, inst_op(i) == Op::RPUSH)) return EXEC_FAIL;
    ++x->pc;
    return EXEC_NEXT;
}

int exec_fpush(XCON* x, const INST* i) {
    int32_t n = static_cast<int32_t>(inst_argbyte(i)) + 1;
    if (inst_op(i) == Op::LPUSH) {
        // LPUSH takes its count from the stack top. It is read and popped before the operand is
        // resolved and the room measured, so the freed cell counts as room for the run.
        const dval* t = exec_deref(x, exec_top(x));
        if (t == nullptr) return EXEC_FAIL;
        if (dval_get_basetype(t) != BT_INTEGER || !(t->header & dval::INIT))
            return exec_bad(x, R_KIND);
        n = t->ptrval.ival;
        // A count of zero is accepted: the loop below then pushes nothing and the instruction
        // still succeeds.
        if (n < 0) return exec_bad(x, R_COUNT);
        exec_pop_cells(x->stk, 1);
    }
    OPND d;
    if (!exec_row_operand(&d, x, i)) return EXEC_FAIL;
    if (d.loc != OL_SEGMENT) return exec_bad(x, R_SEG);
    OSEG* data = omgr_seg(x->oset, d.objid, OSID_DVAL);
    if (data == nullptr) return EXEC_FAIL;
    // The run must end inside the used part of the segment: index 10 with 5 cells needs used to be
    // at least 15. The sum is widened to 64 bits because a large LPUSH count could overflow 32.
    if (static_cast<int64_t>(oseg_ref_index(d.segref)) + n > data->used) return exec_bad(x, R_SEG);
    // Room for the whole run is checked up front, so the pushes in the loop go unchecked.
    // Subtracting from the limit avoids the overflow that depth + n could give.
    if (n > XSTK_MAXCELLS - x->stk->depth) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1200);
        return EXEC_FAIL;
    }
    const MTXID m = exec_fmtx(x);
    if (m == MTXID_BAD) return EXEC_FAIL;
    for (int32_t k = 0; k < n; ++k) {
        const dval* src = d.cell + k;
        dval c{};
        if (!copy_for_stack(x, src, &c)) return EXEC_FAIL;
        // Containers made later from an uninitialised cell live here too.
        if (!(src->header & dval::INIT) || (src->header & (dval::ABSP | dval::RELP)))
            if (dval_get_rawtype(&c) != BT_POINTER) c.utlval = m;
        exec_push(x, &c);
    }
    ++x->pc;
    return EXEC_NEXT;
}

int exec_cpush(XCON* x, const INST* i) {
    OPND d;
    if (!exec_row_operand(&d, x, i)) return EXEC_FAIL;
    dval c{};
    if (!copy_for_stack(x, d.cell, &c)) return EXEC_FAIL;
    // Only an initialised composite held through an absolute pointer is spread over the stack; any
    // other copy goes on as a single cell.
    if (dval_get_rawtype(&c) != BT_COMP || dval_is_generic(&c) || !(c.header & dval::ABSP)) {
        if (exec_push(x, &c) == nullptr) {
            exec_free_cell(&c);
            return EXEC_FAIL;
        }
        ++x->pc;
        return EXEC_NEXT;
    }
    dval* body = static_cast<dval*>(c.ptrval.pval);
    const int32_t n = body->ptrval.ival;
    // The block's first cell holds its cell count, itself included, and the header needs one more:
    // a count of 3 takes 4 stack cells.
    if (n + 1 > XSTK_MAXCELLS - x->stk->depth) {
        exec_free_cell(&c);
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1200);
        return EXEC_FAIL;
    }
    dval h{};
    // The header refers to its body by relative offset: 1 means the next cell, where the count
    // cell lands. It keeps the context the members were copied into.
    dval_set(&h, BT_COMP, (dval::INIT | dval::RELP) >> 16, c.utlval, 0);
    h.ptrval.rel = 1;
    exec_push(x, &h);
    for (int32_t k = 0; k < n; ++k) exec_push(x, &body[k]);
    // The members now belong to the stack cells; only the block goes.
    mtx_free(c.utlval, body);
    ++x->pc;
    return EXEC_NEXT;
}

int exec_spush(XCON* x, const INST* i) {
    const int32_t n = inst_operand(i);
    if (n < 0) return exec_bad(x, R_COUNT);
    if (n > XSTK_MAXCELLS - x->stk->depth) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1200);
        return EXEC_FAIL;
    }
    for (int32_t k = 0; k < n; ++k) xstk_push_void(x->stk);
    ++x->pc;
    return EXEC_NEXT;
}

int exec_mkcomp(XCON* x, const INST* i) {
    const int32_t n = inst_operand(i);
    if (n < 1 || n > CPST_MAX_CELLS) return exec_bad(x, R_COUNT);
    // Besides the n body cells there is a slot beneath them for the header, hence n + 1.
    if (exec_avail(x) < n + 1) return exec_bad(x, R_CELLS);
    const MTXID m = exec_fmtx(x);
    if (m == MTXID_BAD) return EXEC_FAIL;
    XSTK* s = x->stk;
    dval* first = &s->cells[s->depth - n - 1];
    // With argument byte 1 the composite stays on the stack: the two lowest cells become header
    // and count, and the members above are left in place.
    if (inst_argbyte(i) == 1) {
        exec_free_cell(first);
        exec_free_cell(first + 1);
        dval_set(first, BT_COMP, (dval::INIT | dval::RELP) >> 16, m, 0);
        first->ptrval.rel = 1;
        dval_set(first + 1, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(n));
        ++x->pc;
        return EXEC_NEXT;
    }
    dval* body = static_cast<dval*>(mtx_alloc(m, sizeof(dval) * static_cast<size_t>(n)));
    if (body == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4310);
        return EXEC_FAIL;
    }
    dval_set(&body[0], BT_INTEGER, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(n));
    // Members are moved word for word, not copied. For n = 3, body[1] and body[2] take first[2]
    // and first[3], and body[0] is the count.
    for (int32_t k = 1; k < n; ++k) body[k] = first[1 + k];
    exec_free_cell(first);
    exec_free_cell(first + 1);
    // Depth is lowered by hand because the member cells now belong to the block; freeing them here
    // would leave it with dangling values.
    s->depth -= n + 1;
    dval c{};
    dval_set(&c, BT_COMP, (dval::INIT | dval::ABSP) >> 16, m, 0);
    c.ptrval.pval = body;
    exec_push(x, &c);
    ++x->pc;
    return EXEC_NEXT;
}
