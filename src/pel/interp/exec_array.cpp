// Array methods: ARRAY and PARRAY run the sub-operation in the argument
// byte on the receiver's DARY. Also the steps the table methods share with
// them: the receiver fetch, the argument checks made before the container
// (which asserts on wrong kinds) and the finish.
#define VRX_MODULE_PATH "src/pel/exec"
#include <string>

#include "foundation/value/dary.h"
#include "foundation/value/dutl.h"
#include "foundation/value/tabl.h"
#include "pel/interp/exec_priv.h"
#include "pel/obj/tinst_meths.h"

namespace {

// A value cell the containers can take: not a pointer.
bool plain_value(const dval* c) { return dval_get_rawtype(c) != BT_POINTER || dval_is_generic(c); }

// A container cell whose record or prototype the value library may follow.
bool container_cell(const dval* c, uint32_t bt) {
    return dval_get_basetype(c) == bt && dval_get_rawtype(c) == bt && !dval_is_generic(c) &&
           (c->header & dval::ABSP) && c->ptrval.pval != nullptr;
}

// The argument fits a place of the prototype's kind; generic takes any.
bool fits(const dval* arg, const dval* proto) {
    if (dval_get_basetype(proto) == BT_GENERIC) return true;
    const uint32_t bt = dval_get_basetype(arg);
    if ((bt == BT_ARRAY || bt == BT_TABLE) && !container_cell(arg, bt)) return false;
    return dutl_compatible(arg, proto) != 0;
}

enum aop {
    A_SIZE,
    A_MIN,
    A_MAX,
    A_PUSH,
    A_INSERT,
    A_UNSHIFT,
    A_POP,
    A_DELETE,
    A_SHIFT,
    A_CLEAR,
    A_SORT,
    A_JOIN,
    A_CONCAT
};

struct array_row {
    uint32_t code;
    aop op;
    bool result;  // a result cell is made (ARRAY pushes it)
    bool uninit;  // the receiver may be uninitialised
};

constexpr array_row kArrayRows[] = {
    {15, A_SIZE, true, true},     {16, A_MIN, true, true},     {17, A_MAX, true, true},
    {13, A_PUSH, true, true},     {18, A_INSERT, true, true},  {21, A_UNSHIFT, true, true},
    {14, A_POP, true, false},     {19, A_DELETE, true, false}, {20, A_SHIFT, true, false},
    {22, A_CLEAR, false, true},   {23, A_SORT, false, false},  {12, A_JOIN, true, false},
    {148, A_CONCAT, false, true},
};

const array_row* array_row_of(uint32_t code) {
    for (const array_row& r : kArrayRows)
        if (r.code == code) return &r;
    return nullptr;
}

}  // namespace

int exec_container_receiver(XCON* x, const INST* i, uint32_t bt, int uninit, dval** recv) {
    OPND d;
    if (!exec_operand(&d, x, i, 0, uninit)) return 0;
    dval* c = d.cell;
    // A plain stack operand is decoded as a temporary; the method works on
    // the stack cell, which stays in place while the instruction runs.
    if (d.tmp && d.loc == OL_STACK) c = &x->stk->cells[d.stkidx];
    if (d.loc == OL_IMMEDIATE || !container_cell(c, bt)) return exec_bad(x, R_KIND);
    *recv = c;
    return 1;
}

int exec_container_args(XCON* x, const tinst_meth* m, const dval* recv, int nargs, dval** args) {
    if (exec_avail(x) < nargs) return exec_bad(x, R_CELLS);
    const bool array = dval_get_rawtype(recv) == BT_ARRAY;
    for (int k = 0; k < nargs; ++k) {
        dval* a = exec_deref(x, exec_below(x, nargs - 1 - k));
        if (a == nullptr) return 0;
        if (!plain_value(a)) return exec_bad(x, R_PTR2);
        // Rows without a method (table codes 17, 146) take one integer.
        const uint32_t rel = m ? m->args[k].rel : TR_BASE;
        const uint32_t want = m ? m->args[k].bt : BT_INTEGER;
        bool ok = false;
        switch (rel) {
            case TR_BASE:
                ok = want == BT_GENERIC || (dval_get_basetype(a) == want && !dval_is_generic(a));
                break;
            case TR_ELEM:
                ok = array && fits(a, dary_proto(recv));
                break;
            case TR_KEY:
                ok = !array && fits(a, tabl_key_proto(recv));
                break;
            case TR_VALUE:
                ok = !array && fits(a, tabl_value_proto(recv));
                break;
            case TR_SELF:
                // An array whose elements fit the receiver's slots.
                ok = array && container_cell(a, BT_ARRAY) &&
                     dutl_compatible(dary_proto(a), dary_proto(recv));
                break;
            default:
                break;
        }
        if (!ok) return exec_bad(x, R_KIND);
        args[k] = a;
    }
    return 1;
}

int exec_finish_method(XCON* x, int32_t popped, bool push, dval* res) {
    exec_pop_cells(x->stk, popped);
    if (push) {
        if (exec_push(x, res) == nullptr) {
            exec_free_cell(res);
            return EXEC_FAIL;
        }
    } else {
        exec_free_cell(res);
    }
    ++x->pc;
    return EXEC_NEXT;
}

int exec_array(XCON* x, const INST* i) {
    const uint32_t code = inst_argbyte(i);
    const array_row* row = array_row_of(code);
    const tinst_meth* meth = tinst_by_code(BT_ARRAY, code);
    if (row == nullptr || meth == nullptr || meth->opcode != op_code(Op::ARRAY)) {
        const std::string why = "unknown array method " + std::to_string(code);
        return exec_bad_text(x, why.c_str());
    }
    // The receiver first: decoding it may create an element, moving storage
    // that argument pointers point into.
    dval* recv = nullptr;
    if (!exec_container_receiver(x, i, BT_ARRAY, row->uninit, &recv)) return EXEC_FAIL;
    const int nargs = tinst_argc(meth);
    dval* a[TINST_MAXARGS] = {};
    if (!exec_container_args(x, meth, recv, nargs, a)) return EXEC_FAIL;
    const MTXID m = exec_fmtx(x);
    if (m == MTXID_BAD) return EXEC_FAIL;
    exec_method_trace trace(x, BT_ARRAY, code, recv, a, nargs);
    dval res{};
    int ok = 1;
    switch (row->op) {
        case A_SIZE:
            res = exec_int_cell(BT_INTEGER, dary_size(recv));
            break;
        case A_MIN:
            res = exec_int_cell(BT_INTEGER, 0);
            break;
        case A_MAX:
            res = exec_int_cell(BT_INTEGER, dary_size(recv) - 1);
            break;
        case A_PUSH:
        case A_INSERT:
        case A_UNSHIFT: {
            const int32_t at = row->op == A_PUSH     ? dary_size(recv)
                               : row->op == A_INSERT ? a[0]->ptrval.ival
                                                     : 0;
            ok = dary_insert(recv, at, row->op == A_INSERT ? a[1] : a[0]);
            res = exec_int_cell(BT_INTEGER, at);
            break;
        }
        case A_POP:
        case A_DELETE:
        case A_SHIFT: {
            const int32_t at = row->op == A_POP      ? dary_size(recv) - 1
                               : row->op == A_DELETE ? a[0]->ptrval.ival
                                                     : 0;
            ok = dary_delete(m, recv, at, &res);
            break;
        }
        case A_CLEAR:
            ok = dary_clear(recv);
            break;
        case A_SORT:
            ok = dary_sort(recv);
            break;
        case A_JOIN:
            ok = dary_join(m, recv, a[0], &res);
            break;
        case A_CONCAT:
            ok = dary_concat(a[0], recv);
            break;
    }
    if (!ok) return EXEC_FAIL;
    trace.done(row->result ? &res : nullptr);
    return exec_finish_method(x, nargs, row->result && inst_op(i) == Op::ARRAY, &res);
}
