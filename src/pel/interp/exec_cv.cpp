// The CV instruction and the method runner it shares with BSITE: the
// receiver through the address mode, the arguments from the stack (first
// deepest, pointers followed), the trace, the argument checks, one
// object-model call through the row's adapter and the result built in the
// row's form. A failed instruction leaves its arguments on the stack.
#define VRX_MODULE_PATH "src/pel/exec"
#include "pel/interp/exec_cv.h"

#include <cstring>
#include <optional>
#include <string>

#include "foundation/emi/emi.h"
#include "foundation/value/dary.h"
#include "foundation/value/dutl.h"
#include "objmodel/acs/acs.h"
#include "objmodel/am/am_dflt.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/cvm/cvm_attrvals.h"
#include "objmodel/cvm/cvm_life.h"
#include "objmodel/cvm/cvm_relate.h"
#include "objmodel/cvm/cvm_status.h"
#include "objmodel/cvm/cvm_touch.h"
#include "pel/interp/exec_om_rows.h"
#include "pel/interp/exec_priv.h"
#include "pel/obj/tinst_meths.h"

namespace {

exec_om_row cv_rows[] = {
#define CV_ROW EXEC_OM_ROW
#include "pel/interp/exec_cv.def"
#undef CV_ROW
};

const char* type_name(uint32_t bt) {
    for (const tinst_type_name* t = tinst_type_names; t->name != nullptr; ++t)
        if (t->bt == bt) return t->name;
    return "";
}

int fail_4310() {
    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4310);
    return EXEC_FAIL;
}

bool is_list_form(exec_om_form f) { return f == OMF_ARR_CV || f == OMF_ARR_BS || f == OMF_ARR_STR; }

// The argument cell is of the kind the row reads. Anything else comes only
// from a crafted image, and reading it would break the value library's
// preconditions.
bool fits(const dval* a, char kind) {
    const uint32_t want = exec_om_kind_bt(kind);
    if (want == BT_GENERIC) return true;
    if (dval_get_basetype(a) != want) return false;
    const bool init = (a->header & dval::INIT) != 0;
    if (want == BT_STRING) return !init || ((a->header & dval::ABSP) && a->ptrval.pval != nullptr);
    if (want == BT_ARRAY) {
        if (!init) return true;
        if (!(a->header & dval::ABSP) || a->ptrval.pval == nullptr) return false;
        return kind == 'v' || dary_elem_bt(a) == BT_STRING;
    }
    return true;
}

// The receiver becomes an initialised id of its type, in place; the slot
// bits of a container element stay.
void assign(dval* recv, uint32_t bt, int32_t id) {
    const uint32_t slot = recv->header & dval::SLOT_MASK;
    dval_set(recv, bt, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(id));
    recv->header |= slot;
}

// The cell a filled form hands the operation: uninitialised, of the
// method's result type, so a fill that writes nothing leaves no stray bits.
dval blank_result(const tinst_meth* m, MTXID mtx) {
    const uint32_t bt = m->result_rel == TR_ARRAY ? BT_ARRAY : m->result_bt;
    dval r{};
    dval_set(&r, bt == BT_GENERIC ? BT_VOID : bt, 0, mtx, 0);
    if (bt == BT_GENERIC) dval_set_generic(&r, 1);
    return r;
}

bool make_text(MTXID mtx, const char* text, dval* res) {
    dstr* s = dstr_create(mtx, text, 0);
    if (s == nullptr) return false;
    dval_set(res, BT_STRING, (dval::INIT | dval::ABSP) >> 16, mtx, 0);
    res->ptrval.pval = s;
    return true;
}

}  // namespace

std::span<exec_om_row> exec_cv_rows() { return cv_rows; }

uint32_t exec_om_kind_bt(char kind) {
    switch (kind) {
        case 'S':
            return BT_STRING;
        case 'B':
        case 'b':
            return BT_BOOLEAN;
        case 'T':
        case 't':
            return BT_TIME;
        case 'i':
            return BT_INTEGER;
        case 'C':
        case 'c':
            return BT_CV;
        case 'n':
            return BT_BSITE;
        case 'g':
            return BT_GENERIC;
        case 'A':
        case 'a':
        case 'v':
            return BT_ARRAY;
        default:
            return BT_BAD;
    }
}

bool exec_om_kind_checked(char kind) { return kind >= 'A' && kind <= 'Z'; }

uint32_t exec_om_form_bt(exec_om_form f) {
    switch (f) {
        case OMF_BOOL:
        case OMF_ASSIGN:
            return BT_BOOLEAN;
        case OMF_CV:
        case OMF_CV_RAW:
            return BT_CV;
        case OMF_BSITE:
            return BT_BSITE;
        case OMF_TEXT:
            return BT_STRING;
        case OMF_INT:
        case OMF_TRAVERSE:
            return BT_INTEGER;
        case OMF_RELTIME:
            return BT_TIME;
        case OMF_ARR_CV:
        case OMF_ARR_BS:
        case OMF_ARR_STR:
            return BT_ARRAY;
        default:
            return BT_BAD;
    }
}

const char* const* exec_om_names(exec_om_call* c, MTXID mtx, int k) {
    static const char* const kEmpty[] = {nullptr};
    if (!(c->a[k]->header & dval::INIT)) return kEmpty;
    char** list = mtx != MTXID_BAD ? dutl_array_to_strings(mtx, c->a[k], nullptr) : nullptr;
    if (list == nullptr) {
        fail_4310();
        c->failed = 1;
    }
    return list;
}

int exec_om_method(XCON* x, const INST* i, uint32_t bt, std::span<exec_om_row> rows) {
    const uint32_t code = inst_argbyte(i);
    const exec_om_row* row = nullptr;
    for (const exec_om_row& r : rows) {
        if (r.code == code) {
            row = &r;
            break;
        }
    }
    const tinst_meth* meth = tinst_by_code(bt, code);
    if (row == nullptr || row->op == nullptr || meth == nullptr) {
        const std::string what = std::string(type_name(bt)) + ":" +
                                 (row != nullptr ? std::string(row->name) : std::to_string(code));
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4320, {what.c_str()});
        return EXEC_FAIL;
    }
    const bool assigns = row->form == OMF_ASSIGN || row->form == OMF_TRAVERSE;
    const int nargs = static_cast<int>(std::strlen(row->kinds));

    // Decoded with the method's own rule, so that an indexed receiver of a
    // reading method creates no element (and an uninitialised one is 4300).
    OPND d;
    if (!exec_operand(&d, x, i, 0, row->uninit_recv)) return EXEC_FAIL;
    dval* recv = d.cell;
    // A plain stack operand is decoded as a temporary; the method reads and
    // assigns the stack cell itself.
    if (d.tmp && d.loc == OL_STACK) recv = &x->stk->cells[d.stkidx];
    if (dval_get_rawtype(recv) != bt) return exec_bad(x, R_KIND);
    if (exec_avail(x) < nargs) return exec_bad(x, R_CELLS);
    if (assigns) {
        if (d.loc == OL_IMMEDIATE) return exec_bad(x, R_TEMP);
        // The arguments are popped after the assignment.
        if (d.loc == OL_STACK && d.stkidx >= x->stk->depth - nargs) return exec_bad(x, R_KIND);
    }
    if (!row->uninit_recv && !(recv->header & dval::INIT)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4300);
        return EXEC_FAIL;
    }
    dval* a[TINST_MAXARGS] = {};
    for (int k = 0; k < nargs; ++k) {
        dval* c = exec_deref(x, exec_below(x, nargs - 1 - k));
        if (c == nullptr) return EXEC_FAIL;
        if (!fits(c, row->kinds[k])) return exec_bad(x, R_KIND);
        a[k] = c;
    }

    exec_method_trace trace(x, bt, code, recv, a, nargs);
    const MTXID m = exec_fmtx(x);
    if (m == MTXID_BAD) return EXEC_FAIL;
    for (int k = 0; k < nargs; ++k) {
        if (exec_om_kind_checked(row->kinds[k]) && !(a[k]->header & dval::INIT)) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4300);
            return EXEC_FAIL;
        }
    }

    // Lists are made in a context of their own, gone once converted.
    std::optional<vrx::ScopedMtx> lists;
    if (is_list_form(row->form)) {
        lists.emplace(m);
        if (lists->id() == MTXID_BAD) return fail_4310();
    }
    dval res = blank_result(meth, m);
    exec_om_call call{};
    call.mtx = lists ? lists->id() : m;
    call.id = recv->ptrval.ival;
    call.a = a;
    call.cell = &res;
    const int32_t ans = row->op(&call);
    const auto failed = [&res] {
        exec_free_cell(&res);
        return EXEC_FAIL;
    };
    if (call.failed) return failed();
    // A fill may hand over storage its module keeps (a name built-in's
    // last string): the result takes a copy in the context.
    if (exec_owns(&res) && res.utlval != m) {
        dval own{};
        if (!dutl_copy(m, &res, &own)) return fail_4310();
        res = own;
    }
    switch (row->form) {
        case OMF_BOOL:
            res = exec_int_cell(BT_BOOLEAN, ans != 0 ? 1 : 0);
            break;
        case OMF_CV:
            if (ans == -1) return failed();
            res = exec_int_cell(BT_CV, ans);
            break;
        case OMF_CV_RAW:
            res = exec_int_cell(BT_CV, ans);
            break;
        case OMF_BSITE:
            res = exec_int_cell(BT_BSITE, ans);
            break;
        case OMF_INT:
            res = exec_int_cell(BT_INTEGER, ans);
            break;
        case OMF_TEXT:
            if (call.text == nullptr) return failed();
            if (!make_text(m, call.text, &res)) return fail_4310();
            break;
        case OMF_ARR_CV:
        case OMF_ARR_BS:
            if (call.ids == nullptr) return failed();
            if (!dutl_array_from_scalars(m, reinterpret_cast<const uint32_t*>(call.ids),
                                         row->form == OMF_ARR_CV ? BT_CV : BT_BSITE, &res)) {
                failed();
                return fail_4310();
            }
            break;
        case OMF_ARR_STR:
            if (call.texts == nullptr) return failed();
            if (!dutl_array_from_strings(m, call.texts, &res)) {
                failed();
                return fail_4310();
            }
            break;
        case OMF_FILLED:
            break;
        case OMF_FILLED_CHK:
            if (ans == 0) return failed();
            break;
        case OMF_FILLED_GEN:
            if (ans == 0) {
                exec_free_cell(&res);
                dval_set(&res, BT_VOID, dval::INIT >> 16, MTXID_BAD, 0);
            }
            dval_set_generic(&res, 1);
            break;
        case OMF_FILLED_CGEN:
            if (ans == 0) return failed();
            dval_set_generic(&res, 1);
            break;
        case OMF_ASSIGN:
            if (ans == -1) return failed();
            assign(recv, bt, ans);
            res = exec_int_cell(BT_BOOLEAN, ans != 0 ? 1 : 0);
            break;
        case OMF_TRAVERSE:
            if (ans == -1 || call.assigned == -1) return failed();
            assign(recv, bt, call.assigned);
            res = exec_int_cell(BT_INTEGER, ans);
            break;
        case OMF_RELTIME:
            if (ans == 0) {
                exec_free_cell(&res);
                res = exec_int_cell(BT_TIME, 0);
            }
            break;
    }
    trace.done(&res);
    return exec_finish_method(x, nargs, true, &res);
}

int exec_cv(XCON* x, const INST* i) { return exec_om_method(x, i, BT_CV, exec_cv_rows()); }
