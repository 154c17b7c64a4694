// Arithmetic: binary and unary operations on integers and floats, the
// increments. Integers are computed in uint32_t, so overflow wraps and no
// operation traps; division by zero is a message.
#define VRX_MODULE_PATH "src/pel/exec"
#include <cstdint>

#include "foundation/emi/emi.h"
#include "pel/interp/exec_priv.h"

namespace {

// Carries out the arithmetic instructions on script cells and puts results on the script stack.
// Each entry point decodes its operand with exec_row_operand, lets numeric sort it into float or
// integer kind, computes, and advances pc last. A failure therefore leaves pc on the failing
// instruction, which is where the abort report looks up the source position.
bool is_int_kind(uint32_t bt) { return bt >= BT_INTEGER && bt <= BT_TIME; }

bool numeric(const dval* c, bool* is_float) {
    const uint32_t bt = dval_get_basetype(c);
    *is_float = bt == BT_FLOAT;
    return bt == BT_FLOAT || is_int_kind(bt);
}

}  // namespace

int exec_binop(XCON* x, const INST* i) {
    const Op op = inst_op(i);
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
    // The decoded operand is normally on the left. With operand 10 and stack top 3, SUB gives 7;
    // an argument byte of 1 swaps the sides and gives -7.
    if (inst_argbyte(i) == 1) std::swap(l, r);
    bool lf = false, rf = false;
    // Nothing is converted: an integer with a float is refused, while two different integer kinds
    // may be mixed.
    if (!numeric(l, &lf) || !numeric(r, &rf) || lf != rf) return exec_bad(x, R_KIND);
    const bool bitwise = op == Op::AND || op == Op::OR || op == Op::XOR;
    dval res{};
    // Taken from the decoded operand even after a swap, so with mixed integer kinds that operand
    // decides the result's type.
    const uint32_t bt = dval_get_basetype(d.cell);
    // AND, OR and XOR on floats go to the integer branch, where they work on the raw bits and keep
    // the float type.
    if (lf && !bitwise) {
        const double a = l->ptrval.fval, b = r->ptrval.fval;
        double v = 0;
        switch (op) {
            case Op::ADD:
            case Op::NPADD:
                v = a + b;
                break;
            case Op::SUB:
                v = a - b;
                break;
            case Op::MUL:
                v = a * b;
                break;
            case Op::DIV:
                // A zero divisor raises no message in this branch; the division yields infinity or
                // NaN.
                v = a / b;
                break;
            default:
                return exec_bad(x, R_KIND);  // MOD of floats
        }
        // dval_set takes the flag shifted down by 16 bits and an integer word, so the float value
        // is stored separately afterwards.
        dval_set(&res, BT_FLOAT, dval::INIT >> 16, MTXID_BAD, 0);
        res.ptrval.fval = static_cast<float>(v);
    } else {
        const uint32_t a = static_cast<uint32_t>(l->ptrval.ival);
        const uint32_t b = static_cast<uint32_t>(r->ptrval.ival);
        uint32_t v = 0;
        // Three outcomes: positive means v is valid, 0 is division by zero, negative is an
        // operation not defined here.
        const int ok = exec_int_binop(op, a, b, &v);
        if (ok == 0) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4311);
            return EXEC_FAIL;
        }
        if (ok < 0) return exec_bad(x, R_KIND);
        dval_set(&res, bt, dval::INIT >> 16, MTXID_BAD, v);
    }
    // NPADD keeps its stack operand: with 5 on top and operand 2 it leaves 5 and 7, where ADD
    // leaves only 7.
    if (op == Op::NPADD) {
        if (exec_push(x, &res) == nullptr) return EXEC_FAIL;
    } else {
        exec_replace_top(x, &res);
    }
    ++x->pc;
    return EXEC_NEXT;
}

int exec_unop(XCON* x, const INST* i) {
    OPND d;
    if (!exec_row_operand(&d, x, i)) return EXEC_FAIL;
    bool f = false;
    dval res{};
    const uint32_t bt = dval_get_basetype(d.cell);
    if (inst_op(i) == Op::NEGATE) {
        if (!numeric(d.cell, &f)) return exec_bad(x, R_KIND);
        if (f) {
            dval_set(&res, BT_FLOAT, dval::INIT >> 16, MTXID_BAD, 0);
            res.ptrval.fval = -d.cell->ptrval.fval;
        } else {
            // Unsigned subtraction keeps the smallest integer defined: negating -2147483648 gives
            // the same value back.
            dval_set(&res, bt, dval::INIT >> 16, MTXID_BAD,
                     0u - static_cast<uint32_t>(d.cell->ptrval.ival));
        }
    } else {
        // Any operation other than NEGATE is a bitwise complement; a float has its raw bits
        // inverted.
        if (!numeric(d.cell, &f)) return exec_bad(x, R_KIND);
        dval_set(&res, bt, dval::INIT >> 16, MTXID_BAD,
                 ~static_cast<uint32_t>(d.cell->ptrval.ival));
    }
    if (exec_push(x, &res) == nullptr) return EXEC_FAIL;
    ++x->pc;
    return EXEC_NEXT;
}

int exec_incdec(XCON* x, const INST* i) {
    const Op op = inst_op(i);
    OPND d;
    if (!exec_row_operand(&d, x, i)) return EXEC_FAIL;
    // A temporary is a copy of a stack cell, so a change made to it would not reach the original.
    if (d.tmp) return exec_bad(x, R_TEMP);
    dval* c = d.cell;
    bool f = false;
    if (!numeric(c, &f)) return exec_bad(x, R_KIND);
    const uint32_t step = inst_argbyte(i);
    const bool up = op == Op::INC || op == Op::PINC;
    if (f) {
        c->ptrval.fval = up ? c->ptrval.fval + static_cast<float>(step)
                            : c->ptrval.fval - static_cast<float>(step);
    } else {
        const uint32_t v = static_cast<uint32_t>(c->ptrval.ival);
        c->ptrval.word = up ? v + step : v - step;
    }
    c->header |= dval::INIT;
    // INC and DEC also push the new value; the other forms only change the cell. The pushed copy
    // drops the cell's context id, like the fresh results above.
    if (op == Op::INC || op == Op::DEC) {
        dval res = *c;
        res.utlval = MTXID_BAD;
        if (exec_push(x, &res) == nullptr) return EXEC_FAIL;
    }
    ++x->pc;
    return EXEC_NEXT;
}
