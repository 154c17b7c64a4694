// Relationships (cvm_relate.h). A relate or unrelate checks the rule with
// four arguments that describe the target, runs the version's relate or
// unrelate method (or the default store step), touches, audits and reports;
// an answer of FALSE is audited as an attempt that failed and undone.
// Neither end may be missing when a row is made: without a permanent cache
// nothing else would stop a dangling row.
#define VRX_MODULE_PATH "src/cvm/cvm"
#include "objmodel/cvm/cvm_relate.h"

#include <string>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbre.h"
#include "objmodel/acs/acs.h"
#include "objmodel/acs/acs_check.h"
#include "objmodel/am/am.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/cvm/cvm_touch.h"
#include "objmodel/mgrs/mgrs.h"

namespace {

// Turns a relate, an unrelate or a predecessor change into one transaction level that holds the
// row, the modify times, the success audit and the events. The four named entry points run
// relate_write with kRelate or kUnrelate; the predecessor pair runs predecessor_write, which swaps
// the ends and asks a different rule. Both copy the audit token before the success audit, since a
// failed commit needs it again. cvm_relate_touch and cvm_relate_events come after the store step
// and read the source's model lists when there is a permanent cache.
constexpr const char* kSuccessor = "successor";

// The rule arguments of a relationship write: the name and the target's
// type, status and full name (empty texts for a target that is gone).
struct RelateArgs {
    std::string name, type, status, fullname;
    const char* names[5] = {"relationship", "to_cvtype", "to_status", "to_cv_fullname", nullptr};
    // Points into the strings above, so an object must stay where it was built: a copy's values
    // would still point at the first object's text.
    const char* values[5] = {};

    RelateArgs(const char* rel, CVID to) : name(rel ? rel : "") {
        if (dbcv_exists(to)) {
            if (const char* t = cvm_type_name(to)) type = t;
            status = Acs_cv_status_name(to);
            if (const char* f = Cvm_fullname(to)) fullname = f;
        }
        // Taken last, once the texts are final: a later assignment could move a string's buffer
        // and leave the pointer stale.
        values[0] = name.c_str();
        values[1] = type.c_str();
        values[2] = status.c_str();
        values[3] = fullname.c_str();
    }
};

// The audit of a write that succeeded; a failing audit cancels.
int audit_succeeded(const char* op, CVID cv, const char* const* names, const char* const* values,
                    AcsAuditToken& token, int32_t level) {
    // On 0 the level is cancelled already, so the caller just returns; token goes by reference,
    // hence the copy callers keep.
    if (Acs_audit_operation(op, cv, names, values, 1, &token)) return 1;
    Mgrs_cancel_tx(level);
    return 0;
}

// The commit; when it fails after the audit, the operation is audited once
// more as an attempt that failed (again: the token before its audit).
int commit_or_audit_failure(const char* op, CVID cv, const char* const* names,
                            const char* const* values, AcsAuditToken again, int32_t level) {
    if (Mgrs_commit_tx(level)) return 1;
    Acs_audit_operation(op, cv, names, values, 0, &again);
    return 0;
}

// 1 when the source's model list (read with inheritance) names the
// relationship, 0 when not, -1 when the list cannot be read or is not a
// text.
int model_list_names(CVID source, const char* list, const char* name) {
    const CVID model = Cvm_model(source);
    if (model == -1) return -1;
    // A source without a model names nothing, which is no error: the touch goes on and no event is
    // sent.
    if (model == 0) return 0;
    std::string text;
    const int rc = am_config_text(model, list, 1, text);
    if (rc == AM_CFG_ERROR || rc == AM_CFG_OTHER) return -1;
    return Mgrs_list_has_name(text, name) ? 1 : 0;
}

void source_event(CVID source, const char* name, CVID target, int added) {
    if (std::string_view(name) == kSuccessor) {
        Mgrs_report_event(added ? 36 : 37, BT_CV, source, BT_CV, target, nullptr);
    } else {
        // With source 12, target 40 and name uses, adding reports event 32 on 12 with the text
        // 40:uses; target_event then reports 34 on 40 with 12:uses.
        const std::string text = std::to_string(target) + ":" + name;
        Mgrs_report_event(added ? 32 : 33, BT_CV, source, BT_VOID, 0, text.c_str());
    }
}

void target_event(CVID source, const char* name, CVID target, int added) {
    if (std::string_view(name) == kSuccessor) {
        Mgrs_report_event(added ? 4 : 7, BT_CV, target, BT_CV, source, nullptr);
    } else {
        const std::string text = std::to_string(source) + ":" + name;
        Mgrs_report_event(added ? 34 : 35, BT_CV, target, BT_VOID, 0, text.c_str());
    }
}

// What sets relate apart from unrelate; added also picks the event numbers and turns on the check
// that both ends exist.
struct RelateOp {
    const char* operation;  // the rule's
    const char* method;     // the version's type method
    int (*dflt)(CVID, const char*, CVID);
    int added;
};
constexpr RelateOp kRelate{"cv_relate", "relate", Cvm_dflt_relate, 1};
constexpr RelateOp kUnrelate{"cv_unrelate", "unrelate", Cvm_dflt_unrelate, 0};

// The version's method (with (cv, to, name)) when it has one, else the
// default; the answer, 0 also when the lookup or the run fails.
int run_relate_method(const RelateOp& op, CVID cv, const char* name, CVID to, MTXID m) {
    const ATTRID at = Am_find_method(cv, op.method);
    if (am_is_err(at)) return 0;
    if (am_is_none(at)) return op.dflt(cv, name, to);
    AmFrame f(m);
    // The method takes the name last, while the default takes it second; a push that fails answers
    // 0 like a refusal.
    if (!f.push_int(BT_CV, cv) || !f.push_int(BT_CV, to) || !f.push_string(name)) return 0;
    return Am_run_bool_method(at, op.method, f.args(), m);
}

// modtime false leaves out more than the touch: the version's own method is passed over too and
// the default store step runs directly. Rule, audits and events stay the same.
int relate_write(const RelateOp& op, CVID cv, const char* name, CVID to, bool modtime) {
    if (cv == 0 || cv == -1 || to == 0 || to == -1 || name == nullptr) return 0;
    // An unrelate gets past this with an end missing. With a permanent cache cvm_relate_touch
    // still asks that both exist, a step the nomodtime form leaves out.
    if (op.added && (!dbcv_exists(cv) || !dbcv_exists(to))) return 0;
    const MTXID m = cvm_mtx();
    if (m == MTXID_BAD) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    const RelateArgs args(name, to);
    AcsAuditToken token;
    if (!Acs_chk_secur(op.operation, cv, args.names, args.values, &token)) {
        Mgrs_cancel_tx(level);
        return 0;
    }
    const int answer = modtime ? run_relate_method(op, cv, name, to, m) : op.dflt(cv, name, to);
    if (!answer) {
        // The failed attempt is audited with the token from the rule check, before the cancel; a
        // refused rule or a failed touch cancels with no audit call.
        Acs_audit_operation(op.operation, cv, args.names, args.values, 0, &token);
        Mgrs_cancel_tx(level);
        return 0;
    }
    if (modtime && !cvm_relate_touch(cv, name, to)) {
        Mgrs_cancel_tx(level);
        return 0;
    }
    // The success audit gets token by reference and may change it; a commit that fails afterwards
    // needs the state from the rule check.
    const AcsAuditToken again = token;
    if (!audit_succeeded(op.operation, cv, args.names, args.values, token, level)) return 0;
    // Reported while the level is still open, so before it is known whether the commit succeeds.
    cvm_relate_events(cv, name, to, op.added);
    return commit_or_audit_failure(op.operation, cv, args.names, args.values, again, level);
}

// add_predecessor and delete_predecessor: the write check on cv, the rule
// cv_modify, the successor row from pred to cv.
int predecessor_write(CVID cv, CVID pred, int added) {
    if (cv == 0 || cv == -1 || pred == 0 || pred == -1) return 0;
    if (added && (!dbcv_exists(cv) || !dbcv_exists(pred))) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    AcsAuditToken token;
    // The && order matters: no row is written until the write access and the rule have both
    // passed.
    const int stored =
        Acs_chk_access(cv, ACS_MODE_WRITE) &&
        Acs_chk_secur("cv_modify", cv, nullptr, nullptr, &token) &&
        (added ? dbre_relate_successor(cv, pred) : dbre_unrelate_successor(cv, pred));
    // pred is the source here. For cv 20 and pred 10 the row runs from 10 to 20, so with a
    // permanent cache the model of 10 decides on times and events.
    if (!stored || !cvm_relate_touch(pred, kSuccessor, cv)) {
        Mgrs_cancel_tx(level);
        return 0;
    }
    const AcsAuditToken again = token;
    if (!audit_succeeded("cv_modify", cv, nullptr, nullptr, token, level)) return 0;
    cvm_relate_events(pred, kSuccessor, cv, added);
    return commit_or_audit_failure("cv_modify", cv, nullptr, nullptr, again, level);
}

// Writes the row and nothing else: no rule, audit, touch or event. Called from relate_write, it
// opens a level inside the one already open.
int dflt_store(CVID cv, const char* name, CVID to, int added) {
    if (cv == 0 || cv == -1 || to == 0 || to == -1 || name == nullptr) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    if (!(added ? dbre_relate(cv, name, to) : dbre_unrelate(cv, name, to))) {
        Mgrs_cancel_tx(level);
        return 0;
    }
    return Mgrs_commit_tx(level);
}

}  // namespace

int Cvm_relate(CVID cv, const char* name, CVID to) {
    return relate_write(kRelate, cv, name, to, true);
}
int Cvm_unrelate(CVID cv, const char* name, CVID to) {
    return relate_write(kUnrelate, cv, name, to, true);
}
int Cvm_relate_nomodtime(CVID cv, const char* name, CVID to) {
    return relate_write(kRelate, cv, name, to, false);
}
int Cvm_unrelate_nomodtime(CVID cv, const char* name, CVID to) {
    return relate_write(kUnrelate, cv, name, to, false);
}
int Cvm_dflt_relate(CVID cv, const char* name, CVID to) { return dflt_store(cv, name, to, 1); }
int Cvm_dflt_unrelate(CVID cv, const char* name, CVID to) { return dflt_store(cv, name, to, 0); }

int Cvm_relation_create_time(CVID cv, const char* name, CVID to, dval* result) {
    if (cv == 0 || cv == -1 || to == 0 || to == -1 || name == nullptr) return 0;
    int32_t t = 0;
    if (!dbre_relation_create_time(cv, name, to, &t)) return 0;
    // Reached only after the store answered, so on 0 the caller's result is left as it was.
    dval_set(result, BT_TIME, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(t));
    return 1;
}

// Asks the same rule as a relate and audits under that name, but touches no modify time and
// reports no event.
int Cvm_set_relation_create_time(CVID cv, const char* name, CVID to, int32_t t) {
    if (cv == 0 || cv == -1 || to == 0 || to == -1 || name == nullptr) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    const RelateArgs args(name, to);
    AcsAuditToken token;
    if (!Acs_chk_secur("cv_relate", cv, args.names, args.values, &token) ||
        !dbre_set_relation_create_time(cv, name, to, t)) {
        Mgrs_cancel_tx(level);
        return 0;
    }
    const AcsAuditToken again = token;
    if (!audit_succeeded("cv_relate", cv, args.names, args.values, token, level)) return 0;
    return commit_or_audit_failure("cv_relate", cv, args.names, args.values, again, level);
}

int Cvm_add_predecessor(CVID cv, CVID pred) { return predecessor_write(cv, pred, 1); }
int Cvm_delete_predecessor(CVID cv, CVID pred) { return predecessor_write(cv, pred, 0); }

int cvm_relate_successor(CVID newer, CVID from) {
    if (newer == 0 || newer == -1 || from == 0 || from == -1) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    if (!dbre_create_successor(newer, from) || !cvm_relate_touch(from, kSuccessor, newer)) {
        Mgrs_cancel_tx(level);
        return 0;
    }
    cvm_relate_events(from, kSuccessor, newer, 1);
    return Mgrs_commit_tx(level);
}

int cvm_relate_touch(CVID source, const char* name, CVID target) {
    if (!dbcv_has_perm_cache()) {
        return Cvm_touch_modify_time(source) && Cvm_touch_modify_time(target) ? 1 : 0;
    }
    if (cvm_mtx() == MTXID_BAD) return 0;
    // An unreadable list (-1) fails the touch, and the callers then cancel the whole change; 1
    // leaves the source's time as it is, 0 writes it.
    const int src = model_list_names(source, "noupdate_source_relations", name);
    if (src == -1 || (src == 0 && !Cvm_touch_modify_time(source))) return 0;
    // A listed source was not touched, so this is what makes the touch fail when it is gone.
    if (!dbcv_exists(source)) return 0;
    const int dst = model_list_names(source, "noupdate_destination_relations", name);
    if (dst == -1 || (dst == 0 && !Cvm_touch_modify_time(target))) return 0;
    return dbcv_exists(target) ? 1 : 0;
}

int cvm_relate_events(CVID source, const char* name, CVID target, int added) {
    if (!dbcv_has_perm_cache()) {
        // A successor change reports the target's event first, other relationships the source's.
        if (std::string_view(name) == kSuccessor) {
            target_event(source, name, target, added);
            source_event(source, name, target, added);
        } else {
            source_event(source, name, target, added);
            target_event(source, name, target, added);
        }
        return 1;
    }
    if (cvm_mtx() == MTXID_BAD) return 1;
    // An unreadable list gives -1 and so no event, without failing the change, unlike in
    // cvm_relate_touch.
    if (model_list_names(source, "send_relate_event_on_source", name) == 1) {
        source_event(source, name, target, added);
    }
    if (model_list_names(source, "send_relate_event_on_target", name) == 1) {
        target_event(source, name, target, added);
    }
    return 1;
}

// ---- queries ----

CVID* Cvm_predecessors(MTXID mtx, CVID cv) { return dbre_predecessors(cv, mtx); }
// The ids go to the store unchecked, unlike in the writes above, which refuse 0 and -1 first.
CVID* Cvm_successors(MTXID mtx, CVID cv) { return dbre_successors(cv, mtx); }
CVID* Cvm_all_predecessors(MTXID mtx, CVID cv) { return dbre_all_predecessors(cv, mtx); }
CVID* Cvm_all_successors(MTXID mtx, CVID cv) { return dbre_all_successors(cv, mtx); }
CVID* Cvm_related_cvs(MTXID mtx, CVID cv, const char* name, int flag) {
    return dbre_related_cvs(cv, name, flag, mtx);
}
char** Cvm_relationships(CVID cv, MTXID mtx) { return dbre_relationships(cv, mtx); }
int Cvm_is_predecessor_of(MTXID mtx, CVID cv, CVID other) {
    return dbre_is_successor(cv, other, mtx);
}
