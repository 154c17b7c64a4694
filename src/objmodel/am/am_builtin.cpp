// The built-in attributes' reader, writer, has-value test, clear and names,
// as columns beside am.h's one table of twelve rows. Store reads answer 0
// both for a stored 0 and for a failure; the error-stack probe tells them
// apart, so a failed read never passes for FALSE or 0.
#define VRX_MODULE_PATH "src/am/am_private"
#include "objmodel/am/am_builtin.h"

#include <cstring>
#include <string>
#include <string_view>

#include "db/dbi/db_compver.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dutl.h"
#include "objmodel/acs/acs.h"
#include "objmodel/acs/acs_session.h"
#include "objmodel/am/am_conv.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/cvm/cvm_status.h"
#include "objmodel/cvm/cvm_touch.h"
#include "objmodel/mgrs/mgrs.h"
#include "objmodel/mgrs/om_probe.h"

namespace {

// The values index am_builtin_attrs(), so their order must stay that of the table.
enum Row {
    CREATE_TIME,
    CVTYPE,
    IS_ASM,
    IS_MODEL,
    IS_PRODUCT,
    MODIFY_TIME,
    NAME,
    OWNER,
    RELEASE,
    STATUS,
    SUBSYSTEM,
    VERSION
};

// The privilege that lets a script write a read-only built-in.
constexpr uint32_t kPrivReadOnly = 0x4000;

// Here a null answer is the failure, so no error-stack probe is needed as in the numeric readers.
int read_string(const char* (*get)(CVID), CVID cv, MTXID mtx, dval* out) {
    const char* s = get(cv);
    if (s == nullptr) return 0;
    return am_set_string(mtx, out, s);
}

// The probe has to exist before the getter runs, so that it can tell an error pushed by this call
// from earlier ones.
int read_int(int32_t (*get)(CVID), CVID cv, uint32_t bt, dval* out) {
    om_probe probe;
    const int32_t v = get(cv);
    if (probe.failed()) return 0;
    am_set_int(out, bt, v);
    return 1;
}

int read_flag(int (*get)(CVID), CVID cv, dval* out) {
    om_probe probe;
    const int v = get(cv);
    if (probe.failed()) return 0;
    am_set_int(out, BT_BOOLEAN, v ? 1 : 0);
    return 1;
}

// Gives 1 with the cell set, or 0 on failure. Only IS_PRODUCT and RELEASE can succeed with a void
// cell, meaning the object exists but the value is unset.
int read_row(CVID cv, int row, MTXID mtx, dval* out) {
    switch (row) {
        case CREATE_TIME:
            return read_int(dbcv_create_time, cv, BT_TIME, out);
        case MODIFY_TIME:
            return read_int(dbcv_modify_time, cv, BT_TIME, out);
        case CVTYPE:
            return read_string(dbcv_cvtype, cv, mtx, out);
        case NAME:
            return read_string(dbcv_name, cv, mtx, out);
        case OWNER:
            return read_string(dbcv_owner, cv, mtx, out);
        case SUBSYSTEM:
            return read_string(dbcv_subsystem, cv, mtx, out);
        case VERSION:
            return read_string(dbcv_version, cv, mtx, out);
        case IS_ASM:
            return read_flag(dbcv_is_asm, cv, out);
        case IS_MODEL:
            return read_flag(dbcv_is_model, cv, out);
        case IS_PRODUCT: {
            om_probe probe;
            const int v = dbcv_is_product(cv);
            if (probe.failed()) return 0;
            // -1 stands for unset but could also come from an absent object, so existence is
            // checked before void is reported as a success.
            if (v == -1) {
                if (!dbcv_exists(cv)) return 0;
                am_set_void(out);
            } else {
                am_set_int(out, BT_BOOLEAN, v ? 1 : 0);
            }
            return 1;
        }
        case RELEASE: {
            om_probe probe;
            const char* r = dbcv_release_name(cv);
            if (probe.failed()) return 0;
            // Null without an error is treated like the -1 of IS_PRODUCT: void if the object
            // exists, failure if not.
            if (r == nullptr) {
                if (!dbcv_exists(cv)) return 0;
                am_set_void(out);
                return 1;
            }
            return am_set_string(mtx, out, r);
        }
        case STATUS: {
            const int32_t code = acs_cv_status_code(cv);
            if (code == -1) return 0;
            return am_set_string(mtx, out, Acs_int_to_status(code));
        }
        default:
            return 0;
    }
}

// Expects a cell whose type was already checked against the row: s matters only to the text rows
// and i only to the time and flag rows. IS_ASM and IS_MODEL have no case and give 0.
int store_row(CVID cv, int row, const dval* v) {
    const char* s = am_cell_string(v);
    const int32_t i = v->ptrval.ival;
    switch (row) {
        case CREATE_TIME:
            return dbcv_set_create_time(cv, i);
        case MODIFY_TIME:
            return dbcv_set_modify_time(cv, i);
        case CVTYPE:
            return dbcv_set_cvtype(cv, s ? s : "");
        case NAME:
            return dbcv_set_name(cv, s ? s : "");
        case OWNER:
            return dbcv_set_owner(cv, s ? s : "");
        case SUBSYSTEM:
            return dbcv_set_subsystem(cv, s ? s : "");
        case VERSION:
            return dbcv_set_version(cv, s ? s : "");
        case IS_PRODUCT:
            return dbcv_set_is_product(cv, i ? 1 : 0);
        case RELEASE:
            // Empty text is stored as null, the same call am_builtin_clear makes, so setting ""
            // unsets the release.
            return dbcv_set_release(cv, (s && *s) ? s : nullptr);
        case STATUS:
            return 1;  // the status change stored it
        default:
            return 0;
    }
}

bool is_name_part(int row) {
    return row == CVTYPE || row == NAME || row == SUBSYSTEM || row == VERSION;
}

}  // namespace

// Null when no value type bears the row's type name; am_set_builtin_attr then refuses the write
// with 13704.
const AmValueType* am_builtin_value_type(int row) {
    const std::string_view vt = am_builtin_attrs()[static_cast<size_t>(row)].value_type;
    for (const AmValueType& t : am_value_types()) {
        if (vt == t.name) return &t;
    }
    return nullptr;
}

// Gives the row or -1, whatever the object. The search starts at the first row of the name's
// initial and stops when the initial changes: a name in 's' is compared with rows 9 and 10, then
// ends at row 11, which begins with 'v'. Reordering the table means changing kStart too.
int am_builtin_by_name(CVID, const char* name) {
    // The first row of each initial letter; the rows of a letter follow it.
    static constexpr struct {
        char c;
        int row;
    } kStart[] = {{'c', 0}, {'i', 2}, {'m', 5}, {'n', 6}, {'o', 7}, {'r', 8}, {'s', 9}, {'v', 11}};
    if (name == nullptr || *name == '\0') return -1;
    const auto rows = am_builtin_attrs();
    for (const auto& s : kStart) {
        if (s.c != name[0]) continue;
        for (int r = s.row; r < AM_NUM_BUILTINS && rows[static_cast<size_t>(r)].name[0] == name[0];
             ++r) {
            if (std::strcmp(rows[static_cast<size_t>(r)].name, name) == 0) return r;
        }
        return -1;
    }
    return -1;
}

// The cell is made void first, so its earlier content does not outlast a failed read. The generic
// mark is set only on success, on a void value as well.
int am_get_builtin_attr(CVID object, int row, MTXID mtx, dval* result) {
    am_set_void(result);
    if (!read_row(object, row, mtx, result)) return 0;
    dval_set_generic(result, 1);
    return 1;
}

// Reads the value into a short-lived context and drops it. A stored 0 or FALSE counts as a value;
// void and a failed read both answer 0.
int am_builtin_has_value(CVID object, int row) {
    const MTXID tmp = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (tmp == MTXID_BAD) return 0;
    dval v{};
    const int ok = read_row(object, row, tmp, &v) && dval_get_rawtype(&v) != BT_VOID;
    mtx_close(tmp);
    return ok;
}

// Everything runs inside one transaction level: permission, type, the change check on a copy, side
// effects, the store, the modify time, then the commit. Each failure after the level opens leaves
// through fail, which cancels it.
int am_set_builtin_attr(CVID object, int row, const dval* value) {
    const AmBuiltinAttr& b = am_builtin_attrs()[static_cast<size_t>(row)];
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    // Pass 0 when there is no message to add here. Only 13707 carries the attribute's name.
    auto fail = [&](int32_t msg) {
        Mgrs_cancel_tx(level);
        if (msg == 13707) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, msg, {b.name});
        } else if (msg) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, msg);
        }
        return 0;
    };
    if (b.read_only) {
        // No privilege opens these two rows. The others need bit 0x4000, which even ACS_PRIV_ALL
        // lacks: 0x7FFF3FFF & 0x4000 is 0, so that word is refused.
        if (row == IS_ASM || row == IS_MODEL) return fail(13707);
        if (!(acs_privilege_word() & kPrivReadOnly)) return fail(13707);
    }
    const AmValueType* vt = am_builtin_value_type(row);
    // The type must match exactly, as nothing is converted here, and the cell must be initialised.
    if (vt == nullptr || dval_get_rawtype(value) != vt->base_type ||
        !(value->header & dval::INIT)) {
        return fail(13704);
    }
    const MTXID tmp = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (tmp == MTXID_BAD) return fail(0);
    // Every exit from here on goes through done to close tmp. In done(fail(x)) the argument runs
    // first, so the level is cancelled before the context closes.
    auto done = [&](int rc) {
        mtx_close(tmp);
        return rc;
    };
    dval v{};
    // The check works on a copy because it may replace the value, while the caller's cell is
    // const.
    dutl_copy(tmp, value, &v);
    if (!Cvm_check_builtin_change(object, b.name, &v)) return done(fail(0));
    // The change_builtin method may answer another kind.
    if (dval_get_rawtype(&v) != vt->base_type || !(v.header & dval::INIT)) {
        return done(fail(13704));
    }
    // This asks for the role by name, on top of any read-only test above; the privilege bit alone
    // is not enough.
    if (row == CREATE_TIME && std::string_view(acs_session_role()) != "vrx_admin") {
        return done(fail(13709));
    }
    // These steps come before the store, and a refusal by either cancels the whole change. For
    // STATUS this call does the writing, and store_row adds nothing.
    if (row == CVTYPE && !Cvm_set_cvtype(object, am_cell_string(&v))) return done(fail(0));
    if (row == STATUS && !Cvm_set_status(object, am_cell_string(&v))) return done(fail(0));
    if (!store_row(object, row, &v)) return done(fail(0));
    // A type's name parts key the type-name cache.
    if (is_name_part(row)) cvm_state().type_names.clear();
    // Writing either time skips the touch; otherwise a modify time just set would be replaced at
    // once.
    if (row != CREATE_TIME && row != MODIFY_TIME && !am_touch_suppressed(object) &&
        !Cvm_touch_modify_time(object)) {
        return done(fail(0));
    }
    Mgrs_report_event(3, BT_CV, object, BT_VOID, 0, b.name);
    return done(Mgrs_commit_tx(level));
}

// Only the two rows that read_row can report as void can be cleared, using the marks it reads back
// as unset: -1 and null. A row that is already unset gets 13500 too.
int am_builtin_clear(CVID object, int row) {
    if ((row != IS_PRODUCT && row != RELEASE) || !am_builtin_has_value(object, row)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 13500);
        return 0;
    }
    return row == IS_PRODUCT ? dbcv_set_is_product(object, -1) : dbcv_set_release(object, nullptr);
}

// Object 0 lists names without testing for values, and filter 0 accepts every type. The array and
// its strings are allocated in mtx, and count is written only on success.
char** am_builtin_names(CVID object, MTXID mtx, ENTID filter, int* count) {
    // One slot more than the rows, 13 for 12, leaves room for the closing null.
    auto out = static_cast<char**>(mtx_alloc(mtx, sizeof(char*) * (AM_NUM_BUILTINS + 1)));
    if (out == nullptr) return nullptr;
    // The built-in type ids are 0 until this succeeds, so no row could match a filter before it.
    if (filter != 0 && !am_init_value_types()) return nullptr;
    int n = 0;
    for (int r = 0; r < AM_NUM_BUILTINS; ++r) {
        if (filter != 0 && am_builtin_type_id(r) != filter) continue;
        if (object != 0 && !am_builtin_has_value(object, r)) continue;
        const char* name = am_builtin_attrs()[static_cast<size_t>(r)].name;
        out[n] = static_cast<char*>(mtx_copy(mtx, name, std::strlen(name) + 1));
        if (out[n] == nullptr) return nullptr;
        ++n;
    }
    out[n] = nullptr;
    if (count) *count = n;
    return out;
}

const char* const* Am_attr_all_builtin_names() {
    // Built once, on the first call, and shared by all callers. The last slot keeps its initial
    // null as the end mark, and the strings are the table's own, so nothing here is to be freed.
    static const auto names = [] {
        std::array<const char*, AM_NUM_BUILTINS + 1> a{};
        for (int r = 0; r < AM_NUM_BUILTINS; ++r)
            a[static_cast<size_t>(r)] = am_builtin_attrs()[static_cast<size_t>(r)].name;
        return a;
    }();
    return names.data();
}
