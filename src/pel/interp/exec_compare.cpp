// Comparisons, NOT, INIT and the conditional jumps.
#define VRX_MODULE_PATH "src/pel/exec"
#include "foundation/emi/emi.h"
#include "foundation/value/dutl.h"
#include "pel/interp/exec_priv.h"

namespace {

// A boolean has no storage of its own, hence no mtx.
dval boolean(bool v) {
    dval b{};
    dval_set(&b, BT_BOOLEAN, dval::INIT >> 16, MTXID_BAD, v ? 1u : 0u);
    return b;
}

// Pointers are refused even when both sides are pointers; the callers here follow them first.
bool same_kind(const dval* a, const dval* b) {
    const uint32_t x = dval_get_basetype(a), y = dval_get_basetype(b);
    return x == y && x != BT_POINTER && x != BT_VOID && x != BT_BAD;
}

}  // namespace

// Compares the operand with the value on top and puts the boolean in place of the top, so the
// stack depth does not change.
int exec_compare(XCON* x, const INST* i) {
    OPND d;
    if (!exec_row_operand(&d, x, i)) return EXEC_FAIL;
    if (exec_avail(x) < 1) return exec_bad(x, R_CELLS);
    const dval* top = exec_deref(x, exec_top(x));
    if (top == nullptr) return EXEC_FAIL;
    if (!(top->header & dval::INIT)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4300);
        return EXEC_FAIL;
    }
    const dval* l = d.cell;
    const dval* r = top;
    // The operand is normally the left side. With operand 3, top 5 and LESS the test is 3 < 5,
    // which is true; an argument byte of 1 turns it into 5 < 3, which is false.
    if (inst_argbyte(i) == 1) std::swap(l, r);
    if (!same_kind(l, r)) return exec_bad(x, R_KIND);
    const int c = dutl_compare(l, r);
    // Here 3 is the failure code of dutl_compare and has to be caught before the switch, whose
    // default case would take it as not equal.
    if (c == 3) return EXEC_FAIL;
    bool v = false;
    switch (inst_op(i)) {
        case Op::LESS:
            v = c == -1;
            break;
        case Op::GTR:
            v = c == 1;
            break;
        case Op::LEQ:
            v = c == -1 || c == 0;
            break;
        case Op::GEQ:
            v = c == 1 || c == 0;
            break;
        case Op::EQUAL:
            v = c == 0;
            break;
        default:
            v = c != 0;
            break;
    }
    const dval b = boolean(v);
    exec_replace_top(x, &b);
    ++x->pc;
    return EXEC_NEXT;
}

int exec_not(XCON* x, const INST* i) {
    OPND d;
    if (!exec_row_operand(&d, x, i)) return EXEC_FAIL;
    if (dval_get_basetype(d.cell) != BT_BOOLEAN) return exec_bad(x, R_KIND);
    const dval b = boolean(d.cell->ptrval.ival == 0);
    if (exec_push(x, &b) == nullptr) return EXEC_FAIL;
    ++x->pc;
    return EXEC_NEXT;
}

// Reports whether the operand has a value, looking only at its INIT flag.
int exec_init(XCON* x, const INST* i) {
    OPND d;
    if (!exec_row_operand(&d, x, i)) return EXEC_FAIL;
    const dval b = boolean((d.cell->header & dval::INIT) != 0);
    if (exec_push(x, &b) == nullptr) return EXEC_FAIL;
    ++x->pc;
    return EXEC_NEXT;
}

namespace {

// The boolean on top, followed through a pointer; -1 when it is none.
int top_bool(XCON* x) {
    if (exec_avail(x) < 1) return exec_bad(x, R_CELLS), -1;
    const dval* t = exec_deref(x, exec_top(x));
    if (t == nullptr) return -1;
    // Truth is read from the payload, so an uninitialised boolean is refused. The error is already
    // reported when -1 is returned, and callers just pass the failure on.
    if (dval_get_basetype(t) != BT_BOOLEAN || !(t->header & dval::INIT))
        return exec_bad(x, R_KIND), -1;
    return t->ptrval.ival != 0;
}

// Gives the loop direction. A float step of 0.5 counts as upward, while an integer step has to be
// at least 1.
bool positive_step(const dval* s) {
    if (dval_get_basetype(s) == BT_FLOAT) return s->ptrval.fval > 0;
    return s->ptrval.ival >= 1;
}

bool number(const dval* c) {
    const uint32_t bt = dval_get_basetype(c);
    return (c->header & dval::INIT) && (bt == BT_INTEGER || bt == BT_FLOAT);
}

}  // namespace

// The target is relative to this instruction: pc 10 with operand -4 gives 6. It is range-checked
// even if the condition then fails. The pc is written only at the end, so an error leaves it on
// the jump.
int exec_jump(XCON* x, const INST* i) {
    const int64_t target = static_cast<int64_t>(x->pc) + inst_operand(i);
    if (target < 0 || target >= x->code->used) return exec_bad(x, R_PC);
    bool jump = false;
    switch (inst_argbyte(i)) {
        case JC_ALWAYS:
            jump = true;
            break;
        case JC_TRUE:
        case JC_FALSE: {
            const int b = top_bool(x);
            if (b < 0) return EXEC_FAIL;
            jump = inst_argbyte(i) == JC_TRUE ? b == 1 : b == 0;
            // The condition is consumed whether or not the jump is taken; b was read out
            // beforehand.
            exec_pop_cells(x->stk, 1);
            break;
        }
        case JC_TRUE_KEEP:
        case JC_FALSE_KEEP: {
            const int b = top_bool(x);
            if (b < 0) return EXEC_FAIL;
            jump = inst_argbyte(i) == JC_TRUE_KEEP ? b == 1 : b == 0;
            // The value survives only on the jump path, where the code at the target finds it on
            // top. Falling through removes it.
            if (!jump) exec_pop_cells(x->stk, 1);
            break;
        }
        case JC_EQ:
        case JC_NE: {
            if (exec_avail(x) < 2) return exec_bad(x, R_CELLS);
            const dval* a = exec_deref(x, exec_below(x, 0));
            const dval* b = a ? exec_deref(x, exec_below(x, 1)) : nullptr;
            if (b == nullptr) return EXEC_FAIL;
            if (!same_kind(a, b)) return exec_bad(x, R_KIND);
            const int c = dutl_compare(b, a);
            if (c == 3) return EXEC_FAIL;
            jump = inst_argbyte(i) == JC_EQ ? c == 0 : c != 0;
            // Only the top is removed, jump or not. The value it was compared with stays and can
            // be tested against the next one.
            exec_pop_cells(x->stk, 1);
            break;
        }
        case JC_LOOP: {
            if (exec_avail(x) < 3) return exec_bad(x, R_CELLS);
            // From the top down the cells are the loop value, the step and the limit. The jump
            // neither pops nor changes them, so adding the step is left to other instructions.
            const dval* v = exec_deref(x, exec_below(x, 0));
            const dval* s = v ? exec_deref(x, exec_below(x, 1)) : nullptr;
            const dval* l = s ? exec_deref(x, exec_below(x, 2)) : nullptr;
            if (l == nullptr) return EXEC_FAIL;
            if (!number(v) || !number(s) || !number(l)) return exec_bad(x, R_KIND);
            const uint32_t bt = dval_get_basetype(v);
            // Value and limit must share a kind to be compared; the step is used only for its sign
            // and may be of the other number kind.
            if (dval_get_basetype(l) != bt) return exec_bad(x, R_KIND);
            const int c = dutl_compare(v, l);
            // The limit is inclusive. Going up with value 3 and limit 3 the comparison gives 0, so
            // the jump is taken; at 4 it gives 1 and the loop ends. Going down, it ends once the
            // value is below the limit.
            jump = positive_step(s) ? c != 1 : c != -1;
            break;
        }
        default:
            return exec_bad(x, R_COND);
    }
    x->pc = jump ? static_cast<int32_t>(target) : x->pc + 1;
    return EXEC_NEXT;
}
