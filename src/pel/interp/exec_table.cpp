// Table methods: TABLE and PTABLE run the sub-operation in the argument
// byte on the receiver's TABL. Codes 17 (the highest index) and 146 (index
// with the integer kept on the stack) have no method-table row and get
// local rows here.
#define VRX_MODULE_PATH "src/pel/exec"
#include <string>

#include "foundation/value/dary.h"
#include "foundation/value/tabl.h"
#include "pel/interp/exec_priv.h"
#include "pel/obj/tinst_meths.h"

namespace {

enum top {
    T_SIZE,
    T_MAX,
    T_EXISTS,
    T_CLEAR,
    T_INDEX,
    T_DELETE,
    T_KEYS,
    T_VALUES,
    T_DEFAULT,
    T_SETMAX
};

struct table_row {
    uint32_t code;
    top op;
    int32_t popped;  // -1: the method table row's argument count
    bool result;
    bool uninit;
    bool local;  // no method-table row: one integer argument read, none popped
};

constexpr table_row kTableRows[] = {
    {30, T_SIZE, -1, true, true, false},     {25, T_EXISTS, -1, true, true, false},
    {26, T_CLEAR, -1, false, true, false},   {6, T_INDEX, -1, true, false, false},
    {24, T_DELETE, -1, true, false, false},  {28, T_KEYS, -1, true, true, false},
    {29, T_VALUES, -1, true, true, false},   {27, T_DEFAULT, -1, false, true, false},
    {147, T_SETMAX, -1, false, true, false}, {17, T_MAX, 0, true, true, true},
    {146, T_INDEX, 0, true, false, true},
};

const table_row* table_row_of(uint32_t code) {
    for (const table_row& r : kTableRows)
        if (r.code == code) return &r;
    return nullptr;
}

}  // namespace

int exec_table(XCON* x, const INST* i) {
    const uint32_t code = inst_argbyte(i);
    const table_row* row = table_row_of(code);
    const tinst_meth* meth = row && !row->local ? tinst_by_code(BT_TABLE, code) : nullptr;
    if (row == nullptr ||
        (!row->local && (meth == nullptr || meth->opcode != op_code(Op::TABLE)))) {
        const std::string why = "unknown table method " + std::to_string(code);
        return exec_bad_text(x, why.c_str());
    }
    dval* recv = nullptr;
    if (!exec_container_receiver(x, i, BT_TABLE, row->uninit, &recv)) return EXEC_FAIL;
    // Code 146 reads the index as index does; code 17 reads nothing.
    const int nargs = meth ? tinst_argc(meth) : (row->op == T_INDEX ? 1 : 0);
    const int32_t popped = row->popped < 0 ? nargs : row->popped;
    dval* a[TINST_MAXARGS] = {};
    if (!exec_container_args(x, meth, recv, nargs, a)) return EXEC_FAIL;
    const MTXID m = exec_fmtx(x);
    if (m == MTXID_BAD) return EXEC_FAIL;
    exec_method_trace trace(x, BT_TABLE, code, recv, a, nargs);
    // PTABLE gives delete and index no result cell.
    const bool push = row->result && inst_op(i) == Op::TABLE;
    dval res{};
    int ok = 1;
    switch (row->op) {
        case T_SIZE:
            res = exec_int_cell(BT_INTEGER, tabl_size(recv));
            break;
        case T_MAX:
            res = exec_int_cell(BT_INTEGER, tabl_size(recv) - 1);
            break;
        case T_EXISTS:
            res = exec_int_cell(BT_BOOLEAN, tabl_exists(recv, a[0]) ? 1 : 0);
            break;
        case T_CLEAR:
            ok = tabl_clear(recv);
            break;
        case T_INDEX:
            // Without a result cell the key is not copied; the range is
            // still checked.
            ok = push ? tabl_key(m, recv, a[0]->ptrval.ival, &res)
                      : dary_elem(&tabl_record(recv)->keys, a[0]->ptrval.ival, 0) != nullptr;
            break;
        case T_DELETE:
            ok = tabl_delete(m, recv, a[0], push ? &res : nullptr);
            // An absent key removes nothing: the result is the value kind's
            // initial value rather than a cell of no kind.
            if (ok && push && dval_get_rawtype(&res) == BT_BAD)
                ok = exec_copy(x, m, tabl_value_proto(recv), &res);
            break;
        case T_KEYS:
        case T_VALUES:
            ok = tabl_get_array(row->op == T_KEYS, m, recv, &res);
            break;
        case T_DEFAULT:
            ok = tabl_set_default(recv, a[0]);
            break;
        case T_SETMAX:
            ok = tabl_set_max(recv, a[0]->ptrval.ival);
            break;
    }
    if (!ok) return EXEC_FAIL;
    trace.done(row->result ? &res : nullptr);
    return exec_finish_method(x, popped, push, &res);
}
