// FLOAT: the float functions, their codes checked against the built-in
// method table's rows.
#define VRX_MODULE_PATH "src/pel/exec"
#include <cmath>

#include "pel/interp/exec_priv.h"
#include "pel/obj/tinst_meths.h"

// The result is computed in double and narrowed to float only when it is stored. pc moves on only
// after exec_push has succeeded.
int exec_float(XCON* x, const INST* i) {
    const uint32_t code = inst_argbyte(i);
    const tinst_meth* m = tinst_by_code(BT_FLOAT, code);
    // A code may be in the table under BT_FLOAT and still be run by another opcode, so the row's
    // opcode must match as well.
    if (m == nullptr || m->opcode != op_code(Op::FLOAT)) return exec_bad(x, R_SUBOP);
    OPND d;
    if (!exec_row_operand(&d, x, i)) return EXEC_FAIL;
    if (dval_get_basetype(d.cell) != BT_FLOAT) return exec_bad(x, R_KIND);
    const double v = d.cell->ptrval.fval;
    double r = 0;
    switch (code) {
        case 96:
            r = std::sin(v);
            break;
        case 97:
            r = std::cos(v);
            break;
        case 98:
            // The tangent is taken as a quotient: for v = 0 it is 0 / 1 = 0.
            r = std::sin(v) / std::cos(v);
            break;
        case 99:
            r = std::asin(v);
            break;
        case 100:
            r = std::acos(v);
            break;
        case 101:
            r = std::atan(v);
            break;
        case 102:
            r = std::log(v);
            break;
        case 103:
            r = std::exp(v);
            break;
        case 104:
            r = std::sqrt(v);
            break;
        case 105:
            r = std::fabs(v);
            break;
        default:
            // A code that the method table gives to FLOAT but that has no case above ends here,
            // before anything is pushed.
            return exec_bad(x, R_SUBOP);
    }
    dval res{};
    dval_set(&res, BT_FLOAT, dval::INIT >> 16, MTXID_BAD, 0);
    res.ptrval.fval = static_cast<float>(r);
    if (exec_push(x, &res) == nullptr) return EXEC_FAIL;
    ++x->pc;
    return EXEC_NEXT;
}
