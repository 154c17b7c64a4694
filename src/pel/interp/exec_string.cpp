// String and binary instructions: CONCAT, MATCH and the STRING and BINARY
// sub-operations, whose codes and argument kinds are checked against the
// built-in method table's rows.
#define VRX_MODULE_PATH "src/pel/exec"
#include "foundation/emi/emi.h"
#include "foundation/value/bnry.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dstr_regex.h"
#include "foundation/value/dutl.h"
#include "pel/interp/exec_priv.h"
#include "pel/obj/tinst_meths.h"

namespace {

bool is_string(const dval* c) { return dval_get_basetype(c) == BT_STRING; }

const dstr* record(const dval* c) { return static_cast<const dstr*>(c->ptrval.pval); }

// Wraps a string record in an owning cell without copying it; the record must have been allocated
// in context m, which the cell names as its owner.
dval string_cell(MTXID m, dstr* s) {
    dval r{};
    dval_set(&r, BT_STRING, (dval::INIT | dval::ABSP) >> 16, m, 0);
    r.ptrval.pval = s;
    return r;
}

dval int_cell(int32_t v) { return exec_int_cell(BT_INTEGER, v); }

// The stack arguments of a method row, first deepest; checked against the
// row's kinds. nil entries on failure (message pushed).
bool method_args(XCON* x, const tinst_meth* m, const dval** args) {
    const int n = tinst_argc(m);
    if (exec_avail(x) < n) return exec_bad(x, R_CELLS), false;
    // The last argument is on top: with three arguments, k = 0, 1, 2 look 2, 1 and 0 cells below
    // the top. The entries point at the cells and are not copies, so the arguments must stay on
    // the stack until the method has run.
    for (int k = 0; k < n; ++k) {
        const dval* a = exec_deref(x, exec_below(x, n - 1 - k));
        if (a == nullptr) return false;
        if (!(a->header & dval::INIT)) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4300);
            return false;
        }
        const uint32_t want = m->args[k].bt;
        const uint32_t have = dval_get_basetype(a);
        // Integer and boolean stand in for each other, as the methods read both through the same
        // integer field.
        const bool ok = have == want || (want == BT_INTEGER && have == BT_BOOLEAN) ||
                        (want == BT_BOOLEAN && have == BT_INTEGER);
        if (!ok) return exec_bad(x, R_KIND), false;
        args[k] = a;
    }
    return true;
}

int finish_method(XCON* x, const tinst_meth* m, bool push, dval* res) {
    return exec_finish_method(x, tinst_argc(m), push, res);
}

// The two strings of CONCAT and MATCH: the operand and the stack top (an
// initialised string), in operand order unless the argument byte is 1.
// EXEC_NEXT when both stand.
int string_pair(XCON* x, const INST* i, const dval** first, const dval** second) {
    // Nothing is popped here, so both results may point into the stack and hold only until the
    // caller replaces the top.
    OPND d;
    if (!exec_row_operand(&d, x, i)) return EXEC_FAIL;
    const dval* top = exec_deref(x, exec_top(x));
    if (top == nullptr) return EXEC_FAIL;
    if (!is_string(d.cell) || !is_string(top) || !(top->header & dval::INIT))
        return exec_bad(x, R_KIND);
    *first = d.cell;
    *second = top;
    // With operand "ab" and top "cd", CONCAT gives "abcd", or "cdab" when the argument byte is 1.
    // For MATCH the first is the text and the second the pattern.
    if (inst_argbyte(i) == 1) std::swap(*first, *second);
    return EXEC_NEXT;
}

}  // namespace

int exec_concat(XCON* x, const INST* i) {
    const dval *a = nullptr, *b = nullptr;
    if (const int r = string_pair(x, i, &a, &b); r != EXEC_NEXT) return r;
    const MTXID m = exec_fmtx(x);
    if (m == MTXID_BAD) return EXEC_FAIL;
    // The top first, a string of this function that it alone holds: the
    // text grows in place rather than being copied and freed.
    dval* top = exec_top(x);
    // Serves only as a pattern: comparing whole headers tests type and flags in one step, so a top
    // with any other flag set takes the copying path.
    const dval mine = string_cell(m, nullptr);
    // The first string must be the top cell itself, not one reached through a pointer, and must
    // live in this function's context. Two cells sharing one record are excluded, since the append
    // could move the text it is reading from.
    if (a == top && top->header == mine.header && top->utlval == m && record(a) != nullptr &&
        record(a) != record(b)) {
        dstr* s = dstr_append_dstr(m, static_cast<dstr*>(top->ptrval.pval), record(b));
        if (s == nullptr) return EXEC_FAIL;
        // Growing may move the record, so the cell has to take the returned address.
        top->ptrval.pval = s;
        ++x->pc;
        return EXEC_NEXT;
    }
    dstr* s = dstr_dup(m, record(a));
    if (s != nullptr) s = dstr_append_dstr(m, s, record(b));
    if (s == nullptr) return EXEC_FAIL;
    const dval r = string_cell(m, s);
    // The top is replaced only once the result is complete, because either input may be the top
    // cell.
    exec_replace_top(x, &r);
    ++x->pc;
    return EXEC_NEXT;
}

int exec_match(XCON* x, const INST* i) {
    const dval *text = nullptr, *pat = nullptr;
    if (const int r = string_pair(x, i, &text, &pat); r != EXEC_NEXT) return r;
    const MTXID m = exec_fmtx(x);
    if (m == MTXID_BAD) return EXEC_FAIL;
    dval r{};
    // A boolean owns no memory, so its cell names no context.
    dval_set(&r, BT_BOOLEAN, dval::INIT >> 16, MTXID_BAD,
             dstr_regmatch(m, dstr_getstr(text), dstr_getstr(pat)) ? 1u : 0u);
    exec_replace_top(x, &r);
    ++x->pc;
    return EXEC_NEXT;
}

// Runs one string method: the argument byte picks the table row, the operand is the receiver and
// the stack holds the arguments. Each case fills res or clears ok, and finish_method settles the
// stack at the end.
int exec_string(XCON* x, const INST* i) {
    const uint32_t code = inst_argbyte(i);
    const tinst_meth* meth = tinst_by_code(BT_STRING, code);
    // The code must exist for strings and its row must belong to this opcode, or the sub-operation
    // is refused before any operand is touched.
    if (meth == nullptr || meth->opcode != op_code(Op::STRING)) return exec_bad(x, R_SUBOP);
    OPND d;
    if (!exec_row_operand(&d, x, i)) return EXEC_FAIL;
    dval* recv = d.cell;
    if (!is_string(recv)) return exec_bad(x, R_KIND);
    if (!(recv->header & dval::INIT) || recv->ptrval.pval == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4300);
        return EXEC_FAIL;
    }
    // A method that changes its receiver needs a lasting cell; a change made to a temporary would
    // be lost.
    if (meth->changes && d.tmp) return exec_bad(x, R_TEMP);
    const dval* a[TINST_MAXARGS] = {};
    if (!method_args(x, meth, a)) return EXEC_FAIL;
    const MTXID m = exec_fmtx(x);
    if (m == MTXID_BAD) return EXEC_FAIL;
    dstr* s = static_cast<dstr*>(recv->ptrval.pval);
    dval res{};
    int ok = 1;
    switch (code) {
        case 0:
            res = int_cell(dstr_len(s));
            break;
        case 1:
        case 3:
        case 203: {
            // Code 3 takes no length and passes -1 instead, without reading a[1], which may be
            // null.
            const int32_t len = code == 3 ? -1 : a[1]->ptrval.ival;
            // Code 203 goes by characters, codes 1 and 3 use the plain substring call.
            dstr* r = code == 203 ? dstr_substr_chars(m, s, a[0]->ptrval.ival, len)
                                  : dstr_substr(m, s, a[0]->ptrval.ival, len);
            ok = r != nullptr;
            if (ok) res = string_cell(m, r);
            break;
        }
        case 2:
            ok = dstr_regmatches(m, s, dstr_getstr(a[0]), a[1]->ptrval.ival, &res);
            break;
        case 4:
            dstr_strip_suffix(s, dstr_getstr(a[0]), 0);
            // The suffix is stripped from the receiver in place, and the result is a separate
            // copy, so the two never share a record.
            ok = dutl_copy(m, recv, &res);
            break;
        case 5: {
            dval out{};
            ok = dstr_regsub(m, s, dstr_getstr(a[0]), dstr_getstr(a[1]), a[2]->ptrval.ival, &out);
            if (ok) {
                // The new text is built in this function's context, then stored under the
                // receiver's own context, which may be a different one. The receiver takes the
                // returned record, as setting may move it.
                dstr* n = dstr_set(recv->utlval, s, dstr_getstr(&out), dstr_len(record(&out)));
                // The intermediate text is freed whether or not the store succeeded.
                dutl_free(&out);
                ok = n != nullptr;
                if (ok) recv->ptrval.pval = n;
                if (ok) ok = dutl_copy(m, recv, &res);
            }
            break;
        }
        case 6:
        case 7:
            ok = dstr_index(m, s, dstr_getstr(a[0]), &res, code == 7);
            break;
        case 8:
        case 9:
            ok = dstr_regindex(m, s, dstr_getstr(a[0]), &res, code == 9);
            break;
        case 10:
            ok = dstr_regextract(m, s, dstr_getstr(a[0]), a[1]->ptrval.ival, &res);
            break;
        case 11:
            ok = dstr_regparse(m, s, dstr_getstr(a[0]), &res);
            break;
        case 34: {
            ok = dutl_asc2dval(m, dstr_getstr(recv), &res) != nullptr;
            // The type of the parsed value depends on the text, so the result is marked generic.
            if (ok) res.header |= dval::GENERIC;
            break;
        }
        case 160: {
            bnry* b = bnry_from_hex(m, s);
            ok = b != nullptr;
            if (ok) {
                dval_set(&res, BT_BINARY, (dval::INIT | dval::ABSP) >> 16, m, 0);
                res.ptrval.pval = b;
            }
            break;
        }
        case 201:
            res = int_cell(dstr_nchars(s));
            break;
        case 202:
            res = int_cell(dstr_locallen(s));
            break;
        default:
            // Reached when the table has a row for this opcode but the switch has no case for it.
            return exec_bad(x, R_SUBOP);
    }
    // A failed method leaves its arguments on the stack and the program counter unmoved.
    if (!ok) return EXEC_FAIL;
    // The result is asked for only under Op::STRING; another opcode sharing this handler runs the
    // method for its effect.
    return finish_method(x, meth, inst_op(i) == Op::STRING, &res);
}

// Follows the same course as exec_string, with binary receivers: row, receiver, arguments, method,
// then finish_method.
int exec_binary(XCON* x, const INST* i) {
    const uint32_t code = inst_argbyte(i);
    const tinst_meth* meth = tinst_by_code(BT_BINARY, code);
    if (meth == nullptr || meth->opcode != op_code(Op::BINARY)) return exec_bad(x, R_SUBOP);
    OPND d;
    if (!exec_row_operand(&d, x, i)) return EXEC_FAIL;
    dval* recv = d.cell;
    if (dval_get_basetype(recv) != BT_BINARY) return exec_bad(x, R_KIND);
    if (!(recv->header & dval::INIT) || recv->ptrval.pval == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4300);
        return EXEC_FAIL;
    }
    // Code 148 is the one case here that writes to its receiver, so it alone refuses a temporary.
    if (code == 148 && d.tmp) return exec_bad(x, R_TEMP);
    const dval* a[TINST_MAXARGS] = {};
    if (!method_args(x, meth, a)) return EXEC_FAIL;
    const MTXID m = exec_fmtx(x);
    if (m == MTXID_BAD) return EXEC_FAIL;
    const bnry* b = static_cast<const bnry*>(recv->ptrval.pval);
    dval res{};
    int ok = 1;
    switch (code) {
        case 0:
            res = int_cell(bnry_len(b));
            break;
        case 148: {
            // The argument may be the receiver itself: take its bytes first.
            dval arg{};
            ok = dutl_copy(m, a[0], &arg);
            if (ok) ok = bnry_concat(recv, &arg);
            // The private copy of the argument is released on success and failure alike; the
            // result is then copied from the grown receiver.
            dutl_free(&arg);
            if (ok) ok = dutl_copy(m, recv, &res);
            break;
        }
        case 159: {
            // Passing no existing string makes the append start a new one in context m, which the
            // result cell then owns.
            dstr* s = bnry_hex_append(m, nullptr, recv);
            ok = s != nullptr;
            if (ok) res = string_cell(m, s);
            break;
        }
        case 161: {
            // A negative start is raised to 0, so -3 slices from the first byte; the length is
            // passed on unchanged.
            const int32_t start = a[0]->ptrval.ival < 0 ? 0 : a[0]->ptrval.ival;
            bnry* r = bnry_slice(m, b, start, a[1]->ptrval.ival);
            ok = r != nullptr;
            if (ok) {
                dval_set(&res, BT_BINARY, (dval::INIT | dval::ABSP) >> 16, m, 0);
                res.ptrval.pval = r;
            }
            break;
        }
        default:
            return exec_bad(x, R_SUBOP);
    }
    if (!ok) return EXEC_FAIL;
    // As with strings, a result is wanted only under the main opcode, here Op::BINARY.
    return finish_method(x, meth, inst_op(i) == Op::BINARY, &res);
}
