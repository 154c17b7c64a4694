// The attribute operations: access check with the attribute exceptions,
// rule check, the governing type's method or the dflt_ default, touch,
// audit and commit. Rule arguments live in each call's own arrays, filled
// before any method runs, and each audit takes its own check's token; an
// operation that made no check writes no audit line.
//
// A copy suppresses the touches of its destination only (a stack, for
// copies nested through methods), and touches it once whenever anything
// was copied. A commit that fails after a successful audit is audited
// again as failed, so no "succeeded" line stands for lost work.
#define VRX_MODULE_PATH "src/am/am_private"
#include "objmodel/am/am_ops.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbat.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dary.h"
#include "foundation/value/dutl.h"
#include "objmodel/acs/acs.h"
#include "objmodel/acs/acs_check.h"
#include "objmodel/acs/acs_session.h"
#include "objmodel/am/am_builtin.h"
#include "objmodel/am/am_conv.h"
#include "objmodel/am/am_dflt.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/cvm/cvm_touch.h"
#include "objmodel/mgrs/mgrs.h"
#include "objmodel/mgrs/om_probe.h"

namespace {

// Objects below this id belong to the root model.
constexpr CVID kRootModelEnd = 500;
// Am_attributes counts the objects it has visited: a chain of 256 is listed in full, and the 257th
// object ends the walk with 13700.
constexpr int kMaxChain = 256;

// __LINE__ expands here, so every message sent through either overload carries the helper's line.
// The message number is what tells the callers apart.
void push(int32_t msg) { emi_push(2, VRX_MODULE_PATH, __LINE__, 0, msg); }
void push(int32_t msg, const char* arg) { emi_push(2, VRX_MODULE_PATH, __LINE__, 0, msg, {arg}); }

// Two parallel arrays closed by a null, in the form the rule check and the audit take them.
// values[0] borrows the caller's name pointer without copying it, so the name must outlive the
// call that holds this object.
struct RuleArgs {
    const char* names[2] = {"attribute", nullptr};
    const char* values[2] = {nullptr, nullptr};
    explicit RuleArgs(const char* name) { values[0] = name; }
};

// Ties an operation name to the token its own check filled. Am_attr_create_setval makes two checks
// under two names, and audit_commit must close each with the right token.
struct Audit {
    const char* op;
    AcsAuditToken token;
};

// The token filled here has to reach the audit of the same operation, so callers keep it in a
// local across the method or default that does the work.
int check(const char* op, CVID object, RuleArgs& a, AcsAuditToken& token) {
    return Acs_chk_secur(op, object, a.names, a.values, &token);
}

// Audits after the work succeeded, then commits; a failed commit is
// audited again with outcome 0.
int audit_commit(int32_t level, CVID object, RuleArgs& a, std::span<Audit> audits) {
    // Acs_audit_operation takes the token by address and may change it, so a copy is kept before
    // the success audit. If the commit then fails, the copy still shows whether a check was
    // pending and serves the second audit with outcome 0.
    std::vector<AcsAuditToken> saved;
    for (Audit& x : audits) {
        saved.push_back(x.token);
        // A change that cannot be audited must not stand: the caller's unit of work is cancelled
        // here. Callers therefore return straight after a 0 and must not cancel the level again.
        if (!Acs_audit_operation(x.op, object, a.names, a.values, 1, &x.token)) {
            Mgrs_cancel_tx(level);
            return 0;
        }
    }
    if (Mgrs_commit_tx(level)) return 1;
    for (size_t i = 0; i < audits.size(); ++i) {
        if (saved[i].pending())
            Acs_audit_operation(audits[i].op, object, a.names, a.values, 0, &saved[i]);
    }
    return 0;
}

// Reads open no unit of work here, so there is nothing to commit. The audit's outcome becomes the
// read's own return value: if it fails, the read fails even though the result cell is already
// filled.
int audit_read(CVID object, RuleArgs& a, AcsAuditToken& token) {
    return Acs_audit_operation("attr_value", object, a.names, a.values, 1, &token);
}

// Whether a settings list of target names the attribute: 1 listed, 0 not,
// -1 failure. Read through the checked value read.
int listed(CVID target, const char* list, const char* name) {
    // The target comes straight from Cvm_model or Cvm_type_cv. 0 means there is no such object and
    // so no list; -1 is a failed lookup and is passed on as a failure, not taken for "not listed".
    if (target == 0) return 0;
    if (target == -1) return -1;
    vrx::ScopedMtx tmp(MTXID_BAD);
    if (tmp.id() == MTXID_BAD) return -1;
    dval v{};
    // The list may be inherited. An object without the attribute gives success with a void cell,
    // which the next test turns into 0; a value that is not a string is an error, 13602.
    if (!Am_attr_value(target, list, tmp.id(), 1, 0, &v)) return -1;
    if (dval_get_rawtype(&v) == BT_VOID) return 0;
    const char* s = am_cell_string(&v);
    if (s == nullptr) {
        push(13602);
        return -1;
    }
    return Mgrs_list_has_name(s, name) ? 1 : 0;
}

// The touch after a change. honour: the copy's suppression and the
// noupdate_attrs lists of the model and the type apply.
int touch(CVID object, const char* name, bool honour) {
    // A skipped touch returns 1, since callers take 0 as failure and cancel their work. The
    // suppression test comes first because it needs no reads, then the model's list, then the
    // type's. Rename and set modify time pass honour as false and reach the touch directly.
    if (honour) {
        if (am_touch_suppressed(object)) return 1;
        if (dbcv_has_perm_cache()) {
            const int m = listed(Cvm_model(object), "noupdate_attrs", name);
            if (m < 0) return 0;
            if (m > 0) return 1;
            const int t = listed(Cvm_type_cv(object), "noupdate_attrs", name);
            if (t < 0) return 0;
            if (t > 0) return 1;
        }
    }
    return Cvm_touch_modify_time(object);
}

// is_protected / is_dependency of an attribute type: a base type answers
// by its value type; any other by its attribute. No value, a failed read,
// or a type met again in the same walk: TRUE.
int type_flag(ENTID type, bool dependency) {
    // The answer leans to TRUE when in doubt, so an attribute whose type cannot be resolved counts
    // as protected. This also takes in the -1 that am_attr_type returns on failure.
    if (type <= 0) return 1;
    if (const AmValueType* vt = am_value_type_direct(type)) {
        return dependency ? vt->dependency : vt->is_protected;
    }
    // Reading is_protected from a type object runs the access check, which may ask for the
    // protection of that very attribute and so come back here. The shared stack of types being
    // read ends this recursion: if type 700 leads back to 700, the inner call answers 1 at once.
    // Both flags use the same stack.
    auto& walk = am_state().flag_reads;
    if (std::find(walk.begin(), walk.end(), type) != walk.end()) return 1;
    walk.push_back(type);
    vrx::ScopedMtx tmp(MTXID_BAD);
    dval v{};
    int answer = 1;
    if (tmp.id() != MTXID_BAD &&
        Am_attr_value(type, dependency ? "is_dependency" : "is_protected", tmp.id(), 1, 1, &v)) {
        const uint32_t bt = dval_get_rawtype(&v);
        // Only an initialized boolean replaces the default answer of 1. A void cell keeps it
        // silently, while any other content keeps it and pushes a message.
        if (bt == BT_BOOLEAN && (v.header & dval::INIT)) {
            answer = v.ptrval.ival != 0;
        } else if (bt != BT_VOID) {
            push(dependency ? 13504 : 13503);
        }
    }
    // Every path after the push_back must reach this line. A type left on the stack would answer
    // TRUE in all later walks without being read.
    walk.pop_back();
    return answer;
}

int attr_flag(CVID object, const char* name, bool dependency) {
    // Object 0 has no attributes and nothing to protect. Otherwise a missing attribute or a failed
    // lookup answers 1, so chk_access does not grant an exception for a name it cannot resolve.
    if (object == 0) return 0;
    const int row = am_builtin_by_name(object, name);
    if (row >= 0) {
        const AmValueType* vt = am_builtin_value_type(row);
        return dependency ? vt->dependency : vt->is_protected;
    }
    const ATTRID at = Am_find_attr(object, name, 1);
    if (am_is_err(at) || am_is_none(at)) return 1;
    return type_flag(am_attr_type(at), dependency);
}

// The access check of an attribute; create asks the protection of the
// attribute type it is given (no attribute exists yet).
int chk_access(CVID object, const char* name, int32_t modes, ENTID create_type) {
    // The plain access check may push a refusal that a later exception overrules. The tag marks
    // the place in the message stack, so a grant by exception clears what was pushed since, while
    // a real refusal keeps its messages for the caller.
    const int tag = etag_new();
    auto done = [&](int rc, bool clear) {
        if (clear) emi_clear(tag);
        if (tag != 0) etag_free(tag);
        return rc;
    };
    // The exceptions are tried only after the object's own access is refused, so the common case
    // never reads the type's flags.
    if (Acs_chk_access(object, modes)) return done(1, false);
    const int prot =
        create_type ? type_flag(create_type, false) : Am_attr_is_protected(object, name);
    if (!prot) return done(1, true);
    // A protected status attribute has its own exceptions. A static or non-private status is open;
    // a private one that is not static is open to the owner's session alone. A code of -1 gives no
    // exception, and an empty session user is ruled out before the names are compared.
    if (std::strcmp(name, "status") == 0) {
        const int32_t code = acs_cv_status_code(object);
        if (code != -1) {
            if ((code & ACS_MODE_STATIC) || !(code & ACS_MODE_PRIVATE)) return done(1, true);
            const std::string_view user = acs_session_user();
            const char* owner = dbcv_owner(object);
            if (!user.empty() && owner != nullptr && user == owner) return done(1, true);
        }
    }
    return done(0, false);
}

// The governing type of an attribute: its type object, or the base type of
// a built-in's value type. -1 on failure.
ENTID governing_type(CVID object, const char* name, ATTRID at) {
    // The built-in test comes first and ignores at, so callers may pass ATTRID_NULL for a
    // built-in. The value types must be initialized before a row can be turned into a type id.
    const int row = am_builtin_by_name(object, name);
    if (row >= 0) return am_init_value_types() ? am_builtin_type_id(row) : -1;
    return am_attr_type(at);
}

void push_missing(CVID object, const char* name) { am_push_missing(13506, object, name); }

// The object's attribute `name`, inherited too; an error, with the missing
// message pushed, when it has none.
ATTRID existing_attr(CVID object, const char* name) {
    // "Not found" is folded into the error value, so callers test am_is_err alone. A lookup that
    // failed by itself passes through without the missing message, which would be wrong for it.
    const ATTRID at = Am_find_attr(object, name, 1);
    if (am_is_none(at)) {
        push_missing(object, name);
        return AM_ATTRID_ERR;
    }
    return at;
}

// Own attribute for a change: 1 found, 0 refused (13502 inherited, 13506
// missing), -1 lookup error.
int own_for_change(CVID object, const char* name, ATTRID& at) {
    // The second lookup runs only when the object has no attribute of its own, and only to choose
    // the message. If a super type defines "color" and the object does not, the change is refused
    // with 13502; if neither does, with 13506.
    at = Am_find_attr(object, name, 0);
    if (am_is_err(at)) return -1;
    if (!am_is_none(at)) return 1;
    const ATTRID inh = Am_find_attr(object, name, 1);
    if (am_is_err(inh)) return -1;
    if (!am_is_none(inh)) {
        push(13502, name);
    } else {
        push_missing(object, name);
    }
    return 0;
}

// Either form counts: a cell of some other type carrying the generic mark, or a cell whose raw
// type is BT_GENERIC.
bool is_generic_result(const dval* v) {
    return dval_is_generic(v) || dval_get_rawtype(v) == BT_GENERIC;
}

// A read-kind operation with a method returning a value of a checked kind.
using ResultOk = bool (*)(const dval*);
bool string_result(const dval* v) { return am_cell_string(v) != nullptr; }
bool time_result(const dval* v) {
    return dval_get_rawtype(v) == BT_TIME && (v->header & dval::INIT);
}

}  // namespace

// The same destination can be on the stack more than once when a method run by a copy starts
// another copy to it. Each pop removes one entry, so the outer copy's suppression outlasts the
// inner one.
bool am_touch_suppressed(CVID object) {
    const auto& s = am_state().copy_dests;
    return std::find(s.begin(), s.end(), object) != s.end();
}
void am_push_copy_dest(CVID object) { am_state().copy_dests.push_back(object); }
void am_pop_copy_dest() {
    auto& s = am_state().copy_dests;
    if (!s.empty()) s.pop_back();
}

int Am_chk_attr_access(CVID object, const char* name, int32_t modes) {
    return chk_access(object, name, modes, 0);
}

int Am_attr_is_protected(CVID object, const char* name) { return attr_flag(object, name, false); }
int Am_attr_is_dependency(CVID object, const char* name) { return attr_flag(object, name, true); }

// ---- reads ----

int Am_attr_value(CVID object, const char* name, MTXID mtx, int inherit, int evaluate,
                  dval* result) {
    VRX_ASSERT(name != nullptr && mtx != MTXID_BAD);
    // The cell is made void before anything can return, because "no value" is reported as success
    // with a void result. Callers tell an unset attribute from a failed read by the return value,
    // and the two must stay distinct.
    am_set_void(result);
    if (object == 0) return 1;
    const int row = am_builtin_by_name(object, name);
    // Built-ins leave here, before the access check, the rule and the type's method below. What
    // applies to them is up to am_get_builtin_attr.
    if (row >= 0) return am_get_builtin_attr(object, row, mtx, result);
    const ATTRID at = Am_find_attr(object, name, inherit);
    if (am_is_err(at)) return 0;
    if (am_is_none(at)) return 1;
    RuleArgs a(name);
    AcsAuditToken token;
    // Asking for evaluation needs the eval right on top of read. Access comes before the rule, and
    // both before any method of the type runs.
    if (!Am_chk_attr_access(object, name,
                            evaluate ? (ACS_MODE_READ | ACS_MODE_EVAL) : ACS_MODE_READ)) {
        return 0;
    }
    if (!check("attr_value", object, a, token)) return 0;
    const ENTID type = am_attr_type(at);
    if (type == -1) return 0;
    AmFrame frame(mtx);
    frame.push_int(BT_CV, object);
    frame.push_string(name);
    bool by_method = false;
    const int ok = am_run_method_or_default(type, "attr_value", frame.args(), mtx, result, [&] {
        return Am_dflt_attr_value(object, name, mtx, inherit, evaluate, result);
    });
    // am_run_method_or_default does not say which branch it took, so the method is looked up
    // again. Only a method's result has to be generic; the default's result is accepted as it is.
    by_method = !am_is_none(Am_find_method(type, "attr_value"));
    if (!ok) return 0;
    if (by_method && !is_generic_result(result)) {
        push(13505, "attr_value");
        return 0;
    }
    return audit_read(object, a, token);
}

namespace {

// string, file and file name: read access, the rule attr_value, the
// method (string result) or the default, the audit.
int read_op(CVID object, const char* name, MTXID mtx, const char* method, const dval* arg,
            dval* result, ResultOk result_ok,
            int (*dflt)(CVID, const char*, MTXID, const dval*, dval*), bool builtin_to_default) {
    // With builtin_to_default a built-in goes straight to the default, without the rule and the
    // audit below. Am_attr_file_name passes false, so there a built-in name is looked up like an
    // ordinary stored attribute.
    const int row = am_builtin_by_name(object, name);
    if (row >= 0 && builtin_to_default) return dflt(object, name, mtx, arg, result);
    const ATTRID at = existing_attr(object, name);
    if (am_is_err(at)) return 0;
    RuleArgs a(name);
    AcsAuditToken token;
    if (!Am_chk_attr_access(object, name, ACS_MODE_READ)) return 0;
    if (!check("attr_value", object, a, token)) return 0;
    const ENTID type = am_attr_type(at);
    if (type == -1) return 0;
    AmFrame frame(mtx);
    frame.push_int(BT_CV, object);
    frame.push_string(name);
    // The argument is left out when absent, not passed as void: attr_file gets two cells,
    // attr_string three. Methods depend on this count and order.
    if (arg) frame.push_cell(arg);
    const ATTRID m = Am_find_method(type, method);
    if (am_is_err(m)) return 0;
    if (am_is_none(m)) {
        if (!dflt(object, name, mtx, arg, result)) return 0;
    } else {
        if (!Am_run_method(m, method, frame.args(), mtx, result)) return 0;
        // A method may return anything, so its result is tested against the kind the operation
        // promises before the audit records a success.
        if (!result_ok(result)) {
            push(13505, method);
            return 0;
        }
    }
    return audit_read(object, a, token);
}

int dflt_string(CVID o, const char* n, MTXID m, const dval* v, dval* r) {
    return Am_dflt_attr_string(o, n, m, v, r);
}
// The two file defaults take no value, so these wrappers drop that parameter to fit the one
// function pointer type of read_op.
int dflt_file(CVID o, const char* n, MTXID m, const dval*, dval* r) {
    return Am_dflt_attr_file(o, n, m, r);
}
int dflt_file_name(CVID o, const char* n, MTXID m, const dval*, dval* r) {
    return Am_dflt_attr_file_name(o, n, m, r);
}

}  // namespace

int Am_attr_string(CVID object, const char* name, MTXID mtx, const dval* value, dval* result) {
    VRX_ASSERT(name != nullptr && mtx != MTXID_BAD);
    // Object 0 reads as an empty string and succeeds, unlike the change operations, which return 0
    // for it.
    if (object == 0) return am_set_string(mtx, result, "");
    if (am_builtin_by_name(object, name) >= 0)
        return Am_dflt_attr_string(object, name, mtx, value, result);
    // A value read here is allocated in tmp while the result is built in mtx. tmp is declared
    // before the read and lives until the return, so v stays valid through read_op.
    vrx::ScopedMtx tmp(mtx);
    dval v{};
    // Without a value the stored one is read first. Existence is tested separately because
    // Am_attr_value reports a missing attribute as success with a void cell. In this case the rule
    // attr_value is checked twice, once in that read and again in read_op.
    if (value == nullptr) {
        const ATTRID at = existing_attr(object, name);
        if (am_is_err(at)) return 0;
        if (tmp.id() == MTXID_BAD || !Am_attr_value(object, name, tmp.id(), 1, 0, &v)) return 0;
        value = &v;
    }
    return read_op(object, name, mtx, "attr_string", value, result, string_result, dflt_string,
                   true);
}

int Am_attr_file(CVID object, const char* name, MTXID mtx, dval* result) {
    VRX_ASSERT(name != nullptr && mtx != MTXID_BAD);
    if (object == 0) return am_set_string(mtx, result, "");
    return read_op(object, name, mtx, "attr_file", nullptr, result, string_result, dflt_file, true);
}

int Am_attr_file_name(CVID object, const char* name, MTXID mtx, dval* result) {
    VRX_ASSERT(name != nullptr && mtx != MTXID_BAD);
    if (object == 0) return am_set_string(mtx, result, "");
    return read_op(object, name, mtx, "attr_file_name", nullptr, result, string_result,
                   dflt_file_name, false);
}

int Am_attr_mod_time(CVID object, const char* name, MTXID mtx, dval* result) {
    VRX_ASSERT(name != nullptr && mtx != MTXID_BAD);
    am_set_void(result);
    if (object == 0) return 0;
    if (am_builtin_by_name(object, name) >= 0) {
        // A built-in has no modify time of its own and answers with the object's. The returned
        // number cannot show a failure, so the probe is set up before the call and asked after it.
        om_probe probe;
        const int32_t t = dbcv_modify_time(object);
        if (probe.failed()) return 0;
        am_set_int(result, BT_TIME, t);
        return 1;
    }
    const ATTRID at = existing_attr(object, name);
    if (am_is_err(at)) return 0;
    const ENTID type = am_attr_type(at);
    if (type == -1) return 0;
    const ATTRID m = Am_find_method(type, "attr_modify_time");
    if (am_is_err(m)) return 0;
    if (am_is_none(m)) return Am_dflt_attr_mod_time(object, name, result);
    AmFrame frame(mtx);
    frame.push_int(BT_CV, object);
    frame.push_string(name);
    if (!Am_run_method(m, "attr_modify_time", frame.args(), mtx, result)) return 0;
    if (!time_result(result)) {
        push(13505, "attr_modify_time");
        return 0;
    }
    return 1;
}

int Am_attr_delete_file(CVID object, const char* name, const char* file) {
    VRX_ASSERT(name != nullptr);
    if (object == 0) return 0;
    const ATTRID at = existing_attr(object, name);
    if (am_is_err(at)) return 0;
    if (!Am_chk_attr_access(object, name, ACS_MODE_READ)) return 0;
    const ENTID type = am_attr_type(at);
    if (type == -1) return 0;
    vrx::ScopedMtx tmp(MTXID_BAD);
    if (tmp.id() == MTXID_BAD) return 0;
    const ATTRID m = Am_find_method(type, "attr_delete_file");
    if (am_is_err(m)) return 0;
    if (am_is_none(m)) return Am_dflt_attr_delete_file(object, name, file);
    AmFrame frame(tmp.id());
    frame.push_int(BT_CV, object);
    frame.push_string(name);
    // A method sees an empty string when no file is given, whereas the default gets the null
    // pointer unchanged.
    frame.push_string(file ? file : "");
    return Am_run_bool_method(m, "attr_delete_file", frame.args(), tmp.id()) ? 1 : 0;
}

int Am_attr_edit(CVID object, const char* name, int for_writing, MTXID mtx) {
    VRX_ASSERT(name != nullptr && mtx != MTXID_BAD);
    if (object == 0) return 0;
    if (am_builtin_by_name(object, name) >= 0)
        return Am_dflt_attr_edit(object, name, for_writing, mtx);
    const ATTRID at = existing_attr(object, name);
    if (am_is_err(at)) return 0;
    // Opening for writing is checked and audited as attr_set_value, so rules that guard the value
    // also guard editing it. The same op must be used for the check and for the audit at the end.
    const char* op = for_writing ? "attr_set_value" : "attr_value";
    RuleArgs a(name);
    AcsAuditToken token;
    if (!Am_chk_attr_access(object, name, for_writing ? ACS_MODE_WRITE : ACS_MODE_READ)) return 0;
    if (!check(op, object, a, token)) return 0;
    const ENTID type = am_attr_type(at);
    if (type == -1) return 0;
    const ATTRID m = Am_find_method(type, "attr_edit");
    if (am_is_err(m)) return 0;
    int ok;
    if (am_is_none(m)) {
        ok = Am_dflt_attr_edit(object, name, for_writing, mtx);
    } else {
        AmFrame frame(mtx);
        frame.push_int(BT_CV, object);
        frame.push_string(name);
        frame.push_int(BT_BOOLEAN, for_writing ? 1 : 0);
        ok = Am_run_bool_method(m, "attr_edit", frame.args(), mtx);
    }
    if (!ok) return 0;
    return Acs_audit_operation(op, object, a.names, a.values, 1, &token);
}

int Am_attr_edit_type(CVID object, const char* name) {
    VRX_ASSERT(name != nullptr);
    if (object == 0) return 0;
    const int row = am_builtin_by_name(object, name);
    if (row >= 0) return am_builtin_value_type(row)->edit_type;
    const ATTRID at = Am_find_attr(object, name, 1);
    if (am_is_err(at)) return 0;
    if (am_is_none(at)) {
        am_push_missing(13705, object, name);
        return 0;
    }
    const ENTID type = am_attr_type(at);
    if (type == -1) return 0;
    const ATTRID m = Am_find_method(type, "attr_edit");
    if (am_is_err(m)) return 0;
    // A type with its own attr_edit method gives 0, because the edit type of the value type
    // describes only the default editing. The same 0 stands for failure, so only the pushed
    // messages tell them apart.
    if (!am_is_none(m)) return 0;
    const AmValueType* vt = am_value_type(type);
    return vt ? vt->edit_type : 0;
}

int Am_attr_string_to_at(CVID object, const char* name, MTXID mtx, const dval* text, dval* result) {
    VRX_ASSERT(name != nullptr && mtx != MTXID_BAD);
    am_set_void(result);
    if (object == 0) return 0;
    if (am_builtin_by_name(object, name) >= 0) {
        return Am_dflt_attr_string_to_at(object, name, mtx, text, result);
    }
    const ATTRID at = existing_attr(object, name);
    if (am_is_err(at)) return 0;
    const ENTID type = am_attr_type(at);
    if (type == -1) return 0;
    const ATTRID m = Am_find_method(type, "attr_string_to_at");
    if (am_is_err(m)) return 0;
    if (am_is_none(m)) return Am_dflt_attr_string_to_at(object, name, mtx, text, result);
    AmFrame frame(mtx);
    frame.push_int(BT_CV, object);
    frame.push_string(name);
    if (text) frame.push_cell(text);
    if (!Am_run_method(m, "attr_string_to_at", frame.args(), mtx, result)) return 0;
    // As in Am_attr_value, only a method's result has to be generic; the default has already
    // returned above.
    if (!is_generic_result(result)) {
        push(13505, "attr_string_to_at");
        return 0;
    }
    return 1;
}

int Am_attr_eval(CVID object, const char* name, MTXID mtx, const dval* args, dval* result) {
    VRX_ASSERT(name != nullptr && mtx != MTXID_BAD);
    am_set_void(result);
    if (object == 0) return 1;
    if (am_builtin_by_name(object, name) >= 0) {
        push(13500);
        return 0;
    }
    // Access is checked before existence. A missing attribute counts as protected, so a caller
    // without eval access is refused here and does not get the missing message.
    if (!Am_chk_attr_access(object, name, ACS_MODE_EVAL)) return 0;
    const ATTRID at = existing_attr(object, name);
    if (am_is_err(at)) return 0;
    const ENTID type = am_attr_type(at);
    if (type == -1) return 0;
    const AmValueType* vt = am_value_type(type);
    if (vt == nullptr) return 0;
    if (!vt->is_method) {
        push(13508);
        return 0;
    }
    // Unlike the override methods, the evaluated method gets no object or name cell in front. Its
    // frame holds the caller's arguments alone.
    AmFrame frame(mtx);
    // An array is spread into one cell per element: an array of three gives three arguments.
    // Anything else, null included, runs the method with no arguments.
    if (args != nullptr && dval_get_rawtype(args) == BT_ARRAY && (args->header & dval::INIT)) {
        dval* arr = const_cast<dval*>(args);
        const int32_t n = dary_size(arr);
        // push_cell would also refuse the excess, but silently. Testing the size first gives the
        // caller message 3004 and avoids copying cells for a call that cannot run.
        if (n > INTERP_MAXARGS) {
            push(3004);
            return 0;
        }
        for (int32_t i = 0; i < n; ++i) {
            const dval* e = dary_elem(arr, i, 0);
            if (e == nullptr || !frame.push_cell(e)) return 0;
        }
    }
    return Am_run_method(at, name, frame.args(), mtx, result);
}

// ---- changes ----

int Am_attr_set_value(CVID object, const char* name, MTXID mtx, const dval* value) {
    VRX_ASSERT(name != nullptr && mtx != MTXID_BAD && value != nullptr);
    if (object == 0) return 0;
    const int row = am_builtin_by_name(object, name);
    // Built-ins of root model objects are fixed: object 499 is refused, object 500 goes on to the
    // access check.
    if (row >= 0 && object < kRootModelEnd) {
        push(13511);
        return 0;
    }
    RuleArgs a(name);
    AcsAuditToken token;
    if (!Am_chk_attr_access(object, name, ACS_MODE_WRITE)) return 0;
    if (!check("attr_set_value", object, a, token)) return 0;
    ATTRID at = ATTRID_NULL;
    if (row < 0) {
        // Inheritance is off, so setting a value never reaches a super type's attribute. An object
        // that merely inherits the name gets 13507 and needs the attribute created first, as
        // Am_attr_copy does.
        at = Am_find_attr(object, name, 0);
        if (am_is_err(at)) return 0;
        if (am_is_none(at)) {
            push(13507);
            return 0;
        }
    }
    const ENTID type = governing_type(object, name, at);
    if (type <= 0) return 0;
    AmFrame frame(mtx);
    frame.push_int(BT_CV, object);
    frame.push_string(name);
    frame.push_cell(value);
    // The pre method runs before the unit of work is opened, so cancelling that unit does not
    // cover what the method did. A false answer (0) and a failed lookup (-1) both stop the change.
    if (am_run_pre_method(type, "attr_pre_set_value", frame.args(), mtx) <= 0) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    dval res{};
    am_set_void(&res);
    const ATTRID m = Am_find_method(type, "attr_set_value");
    int ok;
    if (am_is_err(m)) {
        ok = 0;
    } else if (am_is_none(m)) {
        ok = Am_dflt_attr_set_value(object, name, mtx, value);
    } else {
        ok = Am_run_bool_method(m, "attr_set_value", frame.args(), mtx);
    }
    // Built-ins get no touch from here. For other attributes a failed touch counts as a failed
    // change and cancels the unit.
    if (ok && row < 0) ok = touch(object, name, true);
    if (!ok) {
        Mgrs_cancel_tx(level);
        return 0;
    }
    Audit audits[] = {{"attr_set_value", token}};
    if (!audit_commit(level, object, a, audits)) return 0;
    // The post method runs after the commit and its outcome is dropped, so it can neither undo the
    // change nor turn it into a failure.
    am_run_post_method(type, "attr_post_set_value", frame.args(), mtx);
    return 1;
}

int Am_attr_create(CVID object, const char* name, MTXID mtx, CVID type) {
    return Am_attr_create_setval(object, name, mtx, type, nullptr);
}

int Am_attr_create_setval(CVID object, const char* name, MTXID mtx, CVID type, const dval* value) {
    VRX_ASSERT(name != nullptr && mtx != MTXID_BAD);
    // A type of 0 or -1 is what Am_attr_type_cv returns for "none" and "failed", so its result can
    // be passed on without creating an attribute of no type.
    if (object == 0 || type == 0 || type == -1) return 0;
    if (!dbat_valid_name(name)) {
        push(13510, name);
        return 0;
    }
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    // From here on every refusal must go through fail, or the unit of work opened above would stay
    // open.
    auto fail = [&] {
        Mgrs_cancel_tx(level);
        return 0;
    };
    const int row = am_builtin_by_name(object, name);
    if (row >= 0 && object < kRootModelEnd) {
        push(13511);
        return fail();
    }
    if (row < 0) {
        // Only the object's own attribute blocks the creation. An inherited one of the same name
        // does not; the new attribute hides it for this object and those below it.
        const ATTRID at = Am_find_attr(object, name, 0);
        if (am_is_err(at)) return fail();
        if (!am_is_none(at)) {
            push(13501);
            return fail();
        }
    }
    RuleArgs a(name);
    // Both slots exist in either case, but the second is checked and audited only when a value is
    // given. n_audits keeps the unused, empty token out of audit_commit.
    Audit audits[] = {{"attr_create", {}}, {"attr_set_value", {}}};
    const size_t n_audits = value ? 2 : 1;
    // The attribute does not exist yet, so its protection cannot be looked up by name; the type it
    // is about to get is asked instead.
    if (!chk_access(object, name, ACS_MODE_WRITE, type)) return fail();
    if (!check("attr_create", object, a, audits[0].token)) return fail();
    if (value && !check("attr_set_value", object, a, audits[1].token)) return fail();
    AmFrame frame(mtx);
    frame.push_int(BT_CV, object);
    frame.push_string(name);
    frame.push_int(BT_CV, type);
    if (value) frame.push_cell(value);
    // The method name and the frame change together: attr_create gets object, name and type,
    // attr_create_setval the value as a fourth cell. The default serves both cases and takes a
    // null value.
    const char* method = value ? "attr_create_setval" : "attr_create";
    const ATTRID m = Am_find_method(type, method);
    int ok;
    if (am_is_err(m)) {
        ok = 0;
    } else if (am_is_none(m)) {
        ok = Am_dflt_attr_create_setval(object, name, mtx, type, value);
    } else {
        ok = Am_run_bool_method(m, method, frame.args(), mtx);
    }
    if (!ok || !touch(object, name, true)) return fail();
    return audit_commit(level, object, a, std::span<Audit>(audits, n_audits));
}

namespace {

// set name, set modify time and delete: the common pattern.
template <typename Dflt>
int change(CVID object, const char* name, MTXID mtx, const char* op, const char* method,
           bool builtin_ok, bool honour_touch, const std::function<void(AmFrame&)>& more,
           Dflt dflt) {
    // The unit is opened before the lookups, so each later exit must cancel it through fail. Of
    // the three callers only delete allows built-ins, and those only on objects from 500 up.
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    auto fail = [&] {
        Mgrs_cancel_tx(level);
        return 0;
    };
    const int row = am_builtin_by_name(object, name);
    ATTRID at = ATTRID_NULL;
    if (row >= 0) {
        if (!builtin_ok) {
            push(13500);
            return fail();
        }
        if (object < kRootModelEnd) {
            push(13511);
            return fail();
        }
    } else if (own_for_change(object, name, at) <= 0) {
        // own_for_change has pushed its message or met a lookup error, so nothing is added here.
        return fail();
    }
    RuleArgs a(name);
    Audit audits[] = {{op, {}}};
    if (!Am_chk_attr_access(object, name, ACS_MODE_WRITE)) return fail();
    if (!check(op, object, a, audits[0].token)) return fail();
    const ENTID type = governing_type(object, name, at);
    if (type <= 0) return fail();
    AmFrame frame(mtx);
    frame.push_int(BT_CV, object);
    frame.push_string(name);
    // The caller's extra cells follow object and name, so they start at the method's third
    // argument: the new name for a rename, the time for a set modify time, nothing for a delete.
    more(frame);
    const ATTRID m = Am_find_method(type, method);
    int ok;
    if (am_is_err(m)) {
        ok = 0;
    } else if (am_is_none(m)) {
        ok = dflt();
    } else {
        ok = Am_run_bool_method(m, method, frame.args(), mtx);
    }
    if (!ok || !touch(object, name, honour_touch)) return fail();
    return audit_commit(level, object, a, audits);
}

}  // namespace

int Am_attr_set_name(CVID object, const char* name, const char* new_name, MTXID mtx) {
    VRX_ASSERT(name != nullptr && new_name != nullptr && mtx != MTXID_BAD);
    if (object == 0) return 0;
    // The new name is tested before change opens a unit of work, so a bad name costs no
    // transaction and needs no cancel.
    if (!dbat_valid_name(new_name)) {
        push(13510, new_name);
        return 0;
    }
    return change(
        object, name, mtx, "attr_modify", "attr_set_name", false, false,
        [&](AmFrame& f) { f.push_string(new_name); },
        [&] { return Am_dflt_attr_set_name(object, name, new_name); });
}

int Am_attr_set_mod_time(CVID object, const char* name, int32_t time) {
    VRX_ASSERT(name != nullptr);
    if (object == 0) return 0;
    // Am_attr_mod_time answers for a built-in with the object's time, so the object itself is
    // touched and the given time is not used.
    if (am_builtin_by_name(object, name) >= 0) return Cvm_touch_modify_time(object);
    vrx::ScopedMtx tmp(MTXID_BAD);
    if (tmp.id() == MTXID_BAD) return 0;
    return change(
        object, name, tmp.id(), "attr_modify", "attr_set_modify_time", false, false,
        [&](AmFrame& f) { f.push_int(BT_TIME, time); },
        [&] { return Am_dflt_attr_set_mod_time(object, name, time); });
}

int Am_attr_delete(CVID object, const char* name, MTXID mtx) {
    VRX_ASSERT(name != nullptr && mtx != MTXID_BAD);
    if (object == 0) return 0;
    return change(
        object, name, mtx, "attr_delete", "attr_delete", true, true, [](AmFrame&) {},
        [&] { return Am_dflt_attr_delete(object, name); });
}

int Am_attr_copy(CVID source, const char* const* names, MTXID mtx, CVID dest) {
    if (source == 0 || dest == 0) return 0;
    vrx::ScopedMtx tmp(mtx);
    if (tmp.id() == MTXID_BAD) return 0;
    // The destination must be on the stack before the first write. The loop below leaves by break
    // and never by return, so the matching pop is always reached.
    am_push_copy_dest(dest);
    int ok = 1, copied = 0;
    for (const char* const* n = names; ok && n && *n; ++n) {
        const char* name = *n;
        dval v{};
        if (!Am_attr_value(source, name, tmp.id(), 1, 0, &v)) {
            ok = 0;
            break;
        }
        // An attribute without a value is skipped, not cleared: the destination keeps whatever it
        // has under that name.
        if (dval_get_rawtype(&v) == BT_VOID) continue;
        const CVID type = Am_attr_type_cv(source, name, 1);
        if (type <= 0) {
            ok = 0;
            break;
        }
        const bool builtin = am_builtin_by_name(dest, name) >= 0;
        // A built-in has no stored attribute to find, so any id that is neither none nor error
        // stands in for it and sends it to Am_attr_set_value. It must never be created.
        const ATTRID own = builtin ? ATTRID{1, 0} : Am_find_attr(dest, name, 0);
        if (am_is_err(own)) {
            ok = 0;
            break;
        }
        ok = am_is_none(own) ? Am_attr_create_setval(dest, name, tmp.id(), type, &v)
                             : Am_attr_set_value(dest, name, tmp.id(), &v);
        if (ok) ++copied;
    }
    am_pop_copy_dest();
    // Nothing here undoes attributes already copied. If the first of two names is copied and the
    // second fails, the destination is still touched and the result is 0. A run without failures
    // also touches it when no value was copied.
    if ((ok || copied) && !Cvm_touch_modify_time(dest)) ok = 0;
    return ok;
}

int Am_attr_compile(CVID object, const char* name, int force) {
    VRX_ASSERT(name != nullptr);
    if (object == 0) return 0;
    // Only the object's own attribute is compiled; an inherited method has to be compiled on the
    // object that holds it. Without force, a loaded module or stored object code is enough, and
    // the source is compiled only when both are missing.
    const ATTRID at = Am_find_attr(object, name, 0);
    if (am_is_err(at)) return 0;
    if (am_is_none(at)) {
        push_missing(object, name);
        return 0;
    }
    vrx::ScopedMtx tmp(MTXID_BAD);
    if (tmp.id() == MTXID_BAD) return 0;
    return am_compile_method(at, force, tmp.id()) != -1;
}

int Am_attr_change_status(CVID object, MTXID mtx, const char* old_status, const char* new_status) {
    VRX_ASSERT(mtx != MTXID_BAD);
    if (object == 0) return 0;
    vrx::ScopedMtx tmp(mtx);
    if (tmp.id() == MTXID_BAD) return 0;
    om_probe probe;
    // An object without attributes gives an array holding just the closing null, so a null pointer
    // here means failure and not an empty list.
    char** names = am_own_attr_names(object, 0, tmp.id());
    if (probe.failed() || names == nullptr) return 0;
    int result = 1;
    for (char** n = names; *n; ++n) {
        const char* name = *n;
        if (am_builtin_by_name(object, name) >= 0) continue;
        int ok = 0;
        const ATTRID at = Am_find_attr(object, name, 0);
        // A failed lookup, a vanished attribute and an unknown type all become -1, which leaves ok
        // at 0 and is reported below like a failed method.
        const ENTID type = am_is_err(at) || am_is_none(at) ? -1 : am_attr_type(at);
        if (type > 0) {
            const ATTRID m = Am_find_method(type, "attr_change_status");
            if (am_is_none(m)) {
                ok = dflt_attr_change_status(object, name, old_status, new_status);
            } else if (!am_is_err(m)) {
                AmFrame frame(tmp.id());
                frame.push_int(BT_CV, object);
                frame.push_string(name);
                frame.push_string(old_status ? old_status : "");
                frame.push_string(new_status ? new_status : "");
                ok = Am_run_bool_method(m, "attr_change_status", frame.args(), tmp.id());
            }
        }
        // One failure does not stop the loop. With three attributes where the second fails, the
        // third is still run, one 13509 is pushed and the result is 0.
        if (!ok) {
            push(13509, name);
            result = 0;
        }
    }
    return result;
}

// ---- identity of attributes ----

CVID Am_attr_owner(CVID object, const char* name) {
    VRX_ASSERT(name != nullptr);
    if (object == 0) return 0;
    if (am_builtin_by_name(object, name) >= 0) return object;
    // The lookup follows inheritance, so the answer may be a super type and not the object asked
    // about. A missing attribute gives 0 with a message, a failure -1.
    const ATTRID at = Am_find_attr(object, name, 1);
    if (am_is_err(at)) return -1;
    if (am_is_none(at)) {
        push_missing(object, name);
        return 0;
    }
    om_probe probe;
    const CVID o = dbat_owner(at);
    return probe.failed() ? -1 : o;
}

CVID Am_attr_type_cv(CVID object, const char* name, int inherit) {
    VRX_ASSERT(name != nullptr);
    if (object == 0) return 0;
    const int row = am_builtin_by_name(object, name);
    if (row >= 0) return am_init_value_types() ? am_builtin_type_id(row) : -1;
    const ATTRID at = Am_find_attr(object, name, inherit);
    if (am_is_err(at)) return -1;
    // "None" is 0 without a message and failure is -1, so a caller that needs a type tests for a
    // value above 0.
    if (am_is_none(at)) return 0;
    return am_attr_type(at);
}

int Am_attr_exists(CVID object, const char* name, int inherit) {
    VRX_ASSERT(name != nullptr);
    if (object == 0) return 0;
    if (!dbat_valid_name(name)) {
        push(13510, name);
        return 0;
    }
    const int row = am_builtin_by_name(object, name);
    // A built-in name is known for the object even when nothing is stored, so existence here means
    // that it has a value. For other names a failed lookup also answers 0.
    if (row >= 0) return am_builtin_has_value(object, row);
    const ATTRID at = Am_find_attr(object, name, inherit);
    return !am_is_err(at) && !am_is_none(at);
}

char** Am_attributes(CVID object, MTXID mtx, ENTID filter, int inherit) {
    VRX_ASSERT(filter != -1 && mtx != MTXID_BAD);
    std::vector<std::string> out;
    // Compares by text and keeps the first occurrence, so a name overridden further down the chain
    // is listed once, at the place of the nearest object.
    auto add = [&](const char* n) {
        if (std::find(out.begin(), out.end(), n) == out.end()) out.emplace_back(n);
    };
    if (object != 0) {
        // The name arrays live in tmp, which closes at the end of this block. add copies each name
        // into out, so nothing after the block points into tmp.
        vrx::ScopedMtx tmp(MTXID_BAD);
        if (tmp.id() == MTXID_BAD) return nullptr;
        char** b = am_builtin_names(object, tmp.id(), filter, nullptr);
        if (b == nullptr) return nullptr;
        for (char** p = b; *p; ++p) add(*p);
        std::unordered_set<CVID> seen;
        for (CVID cur = object; cur > 0;) {
            // The object is recorded before its names are read. In a cycle A, B, A the second
            // insert of A fails and the walk ends with 13700 and no list, instead of a partial
            // one.
            if (!seen.insert(cur).second || static_cast<int>(seen.size()) > kMaxChain) {
                emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 13700);
                return nullptr;
            }
            om_probe probe;
            char** own = am_own_attr_names(cur, filter, tmp.id());
            if (probe.failed() || own == nullptr) return nullptr;
            for (char** p = own; *p; ++p) add(*p);
            if (!inherit) break;
            const CVID next = Cvm_super_type(cur);
            // 0 ends the loop normally at the top of the chain. -1 would end it too and pass off a
            // cut list as complete, so it is tested first.
            if (next == -1) return nullptr;
            cur = next;
        }
    }
    // One extra slot holds the closing null, so an empty result, as for object 0, is still a valid
    // array. A null return is kept for failure.
    auto res = static_cast<char**>(mtx_alloc(mtx, sizeof(char*) * (out.size() + 1)));
    if (res == nullptr) return nullptr;
    for (size_t i = 0; i < out.size(); ++i) {
        res[i] = static_cast<char*>(mtx_copy(mtx, out[i].c_str(), out[i].size() + 1));
        if (res[i] == nullptr) return nullptr;
    }
    res[out.size()] = nullptr;
    return res;
}
