// Reads and writes of binding sites (bsm.h). Each write checks and audits
// against the owner; events 12 and 13 name the owner with the site as
// argument, 14 to 17 the site itself. A delete unbinds the site in every
// project before its own level, with all the checks of an unbind.
#define VRX_MODULE_PATH "src/bsm/bsm"
#include "objmodel/bsm/bsm.h"

#include <string>
#include <string_view>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbbs.h"
#include "foundation/emi/emi.h"
#include "objmodel/acs/acs.h"
#include "objmodel/acs/acs_check.h"
#include "objmodel/am/am.h"
#include "objmodel/cvm/cvm_touch.h"
#include "objmodel/mgrs/mgrs.h"
#include "objmodel/mgrs/om_probe.h"

namespace {

// The site's owner: 0 when the site is missing, -1 when it cannot be read.
CVID owner_of(BSID bs) {
    // Both reserved ids count as a missing site and are answered without touching the store.
    if (bs == 0 || bs == -1) return 0;
    om_probe probe;
    const CVID owner = dbbs_owner(bs);
    return probe.failed() ? -1 : owner;
}

// Write access and the rule on the owner; the audit token in token.
int checks(const char* op, CVID owner, AcsAuditToken& token) {
    // The rule runs only after write access was granted, and only the rule is handed the token.
    // After a 0 the token must not be used for an audit.
    return Acs_chk_access(owner, ACS_MODE_WRITE) &&
           Acs_chk_secur(op, owner, nullptr, nullptr, &token);
}

// Always answers 0, so a write can undo its level and report refusal in one return statement.
int cancel(int32_t level) {
    Mgrs_cancel_tx(level);
    return 0;
}

// The argument defaults to BT_VOID and 0, so an event about the site itself needs just the first
// three values, as in {15, BT_BSITE, bs}.
struct Event {
    int32_t code;
    uint32_t kind;
    int32_t object;
    uint32_t arg_kind = BT_VOID;
    int32_t arg = 0;
    void report() const { Mgrs_report_event(code, kind, object, arg_kind, arg, nullptr); }
};

// The audit as succeeded (a failure cancels: 0) and the event, in the
// order given, then the commit; a commit that fails after the audit audits
// again as failed (-1). 1 when committed.
int audit_report_commit(const char* op, CVID owner, AcsAuditToken& token, int32_t level,
                        const Event& ev, bool event_first = false) {
    // The audit call gets the token by address, so an untouched copy is kept for the second audit
    // that a failed commit needs.
    const AcsAuditToken again = token;
    if (event_first) ev.report();
    if (!Acs_audit_operation(op, owner, nullptr, nullptr, 1, &token)) return cancel(level);
    if (!event_first) ev.report();
    if (Mgrs_commit_tx(level)) return 1;
    AcsAuditToken t = again;
    Acs_audit_operation(op, owner, nullptr, nullptr, 0, &t);
    return -1;
}

// 1/0 for the writes that answer so.
int as_bool(int rc) { return rc == 1 ? 1 : 0; }

// A next site must belong to the owner: 1, 0 (7802 or the store's message).
int sibling_next(CVID owner, BSID next) {
    if (next == 0) return 1;
    // A next of -1 is treated as having owner 0, which differs from any real owner and so ends in
    // 7802. An owner that cannot be read returns 0 without adding 7802.
    const CVID o = next == -1 ? 0 : owner_of(next);
    if (o == -1) return 0;
    if (o != owner) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7802);
        return 0;
    }
    return 1;
}

// The checks of both creates after the rule: a project's single site and
// the next's owner. 1 go on, 0 refused, -1 the sites cannot be read.
int create_checks(CVID owner, BSID next, MTXID mtx) {
    // The list of sites ends with 0, so a first entry other than 0 means the project already has
    // its site and a second is refused with 7805.
    if (dbcv_is_asm(owner)) {
        om_probe probe;
        const BSID* sites = dbbs_fetch_cv_bsites(owner, mtx, 0);
        if (probe.failed() || sites == nullptr) return -1;
        if (sites[0] != 0) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7805);
            return 0;
        }
    }
    return sibling_next(owner, next);
}

// A bad owner or type is refused silently, a next of -1 with 7802. Both creates call this before
// opening a context or a level, so they can return at once with nothing to undo.
bool bad_create_args(CVID owner, CVID type, BSID next) {
    if (owner == 0 || owner == -1 || type == 0 || type == -1) return true;
    if (next == -1) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7802);
        return true;
    }
    return false;
}

}  // namespace

// ---- reads ----

const char* Bsm_tag(BSID bs) { return bs == -1 ? "" : dbbs_tag(bs); }
const char* Bsm_descriptor(BSID bs) { return bs == -1 ? "" : dbbs_descriptor(bs); }
CVID Bsm_type_cv(BSID bs) { return bs == -1 ? 0 : dbbs_type(bs); }
// Unlike the other reads, -1 is answered with -1 here, while site 0 gives 0 through owner_of.
CVID Bsm_owner(BSID bs) { return bs == -1 ? -1 : owner_of(bs); }

BSID Bsm_next(BSID bs) {
    if (bs == 0 || bs == -1) return 0;
    const int32_t next = dbbs_next(bs);
    // The last site holds a negative end marker, which may be -1.
    return next < 0 ? 0 : next;
}

BSID Bsm_previous(BSID bs) { return bs == -1 ? 0 : dbbs_prev(bs); }
BSID Bsm_last(CVID owner) { return owner == -1 ? 0 : dbbs_last(owner); }

int Bsm_ui_info(MTXID mtx, BSID bs, dval* result) {
    // The result is set before the site is examined, so the caller holds a defined value even when
    // the answer is 0.
    dval_set(result, BT_VOID, 0, MTXID_BAD, 0);
    dval_set_generic(result, 1);
    if (bs == -1) return 0;
    return cvm_ui_parse(mtx, dbbs_ui_info(bs), result);
}

// ---- writes ----

BSID Bsm_create(const char* tag, CVID owner, CVID type, const char* descriptor, BSID next) {
    // The answer is the new site's id, 0 when the create was refused or cancelled, or -1 when the
    // context or level could not be opened, the sites could not be read or the commit failed.
    if (bad_create_args(owner, type, next)) return 0;
    const MTXID mtx = bsm_mtx();
    if (mtx == MTXID_BAD) return -1;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return -1;
    AcsAuditToken token;
    if (!checks("bsite_create", owner, token)) return cancel(level);
    const int ok = create_checks(owner, next, mtx);
    if (ok != 1) {
        Mgrs_cancel_tx(level);
        return ok;
    }
    const BSID bs = dbbs_create(owner, type, tag ? tag : "", next);
    if (bs <= 0 || !bsm_set_descriptor_method(bs, descriptor, 0) || !Cvm_touch_modify_time(owner)) {
        return cancel(level);
    }
    // Creates pass true for event_first, so event 12 goes out before the audit; the other writes
    // report after it.
    const int rc = audit_report_commit("bsite_create", owner, token, level,
                                       {12, BT_CV, owner, BT_BSITE, bs}, true);
    return rc == 1 ? bs : rc;
}

// Differs from Bsm_create in three ways: the checks run before the level is opened, the descriptor
// is stored together with the new row, and Cvm_touch_modify_time is not called for the owner.
BSID Bsm_create_copy(const char* tag, CVID owner, CVID type, const char* descriptor, BSID next) {
    if (bad_create_args(owner, type, next)) return 0;
    const MTXID tmp = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (tmp == MTXID_BAD) return -1;
    AcsAuditToken token;
    int ok = checks("bsite_create", owner, token) ? create_checks(owner, next, tmp) : 0;
    // The temporary context serves only the site list read by create_checks, and closing it before
    // ok is tested releases it on refusal too.
    mtx_close(tmp);
    if (ok != 1) return ok;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return -1;
    const BSID bs =
        dbbs_qcreate(owner, type, tag ? tag : "", next, descriptor ? descriptor : "", 0);
    // The 1 makes a type without a set_descriptor method count as done, because dbbs_qcreate was
    // already given the text.
    if (bs <= 0 || !bsm_set_descriptor_method(bs, descriptor, 1)) return cancel(level);
    const int rc = audit_report_commit("bsite_create", owner, token, level,
                                       {12, BT_CV, owner, BT_BSITE, bs}, true);
    return rc == 1 ? bs : rc;
}

int Bsm_delete(BSID bs) {
    if (bs == 0 || bs == -1 || bsm_mtx() == MTXID_BAD) return 0;
    // The owner is read before the delete because the audit, the event and the modify time still
    // need it once the site is gone.
    const CVID owner = owner_of(bs);
    if (owner <= 0) return 0;
    const char* sub = dbcv_subsystem(owner);
    if (sub != nullptr && std::string_view(sub) == "QV") {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 7807);
        return 0;
    }
    AcsAuditToken token;
    if (!checks("bsite_delete", owner, token)) return 0;
    {
        const MTXID tmp = mtx_open(VRX_MODULE_PATH, __LINE__);
        if (tmp == MTXID_BAD) return 0;
        om_probe probe;
        const CVID* projects = dbbs_bound_asms(bs, tmp);
        bool ok = !probe.failed() && projects != nullptr;
        // The list ends with 0 and lives in tmp, so the context may be closed only after the loop.
        // The first unbind that answers 0 stops the loop, and the site is then not deleted.
        for (const CVID* p = projects; ok && *p != 0; ++p) ok = Bsm_bind(bs, *p, 0) != 0;
        mtx_close(tmp);
        if (!ok) return 0;
    }
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    if (!dbbs_delete(bs) || !Cvm_touch_modify_time(owner)) return cancel(level);
    return as_bool(
        audit_report_commit("bsite_delete", owner, token, level, {13, BT_CV, owner, BT_BSITE, bs}));
}

// The owner and the checks come before the level, so a refusal returns plainly; from Mgrs_start_tx
// on, each failure has to go through cancel. A null tag is stored as an empty string.
int Bsm_set_tag(BSID bs, const char* tag) {
    const CVID owner = owner_of(bs);
    if (owner <= 0) return 0;
    AcsAuditToken token;
    if (!checks("bsite_modify", owner, token)) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    if (!dbbs_set_tag(bs, tag ? tag : "") || !Cvm_touch_modify_time(owner)) return cancel(level);
    return as_bool(audit_report_commit("bsite_modify", owner, token, level, {15, BT_BSITE, bs}));
}

int Bsm_set_descriptor(BSID bs, const char* descriptor) {
    if (bs == 0 || bs == -1 || bsm_mtx() == MTXID_BAD) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    const CVID owner = owner_of(bs);
    AcsAuditToken token;
    // Here the level is already open when the owner is read and checked, so even a missing site
    // must leave through cancel. The short-circuit order keeps the descriptor from being written
    // before the checks have passed.
    if (owner <= 0 || !checks("bsite_modify", owner, token) ||
        !bsm_set_descriptor_method(bs, descriptor, 0) || !Cvm_touch_modify_time(owner)) {
        return cancel(level);
    }
    return as_bool(audit_report_commit("bsite_modify", owner, token, level, {14, BT_BSITE, bs}));
}

// Lets the site's type decide how a descriptor is set: its set_descriptor method runs if there is
// one, otherwise the default stores the text. With skip set, a missing method answers 1 and writes
// nothing. A failed method lookup is 0, not the default.
int bsm_set_descriptor_method(BSID bs, const char* descriptor, int skip) {
    const CVID type = dbbs_type(bs);
    if (type <= 0) return 0;
    const ATTRID at = Am_find_method(type, "set_descriptor");
    if (am_is_err(at)) return 0;
    if (am_is_none(at)) return skip ? 1 : Bsm_dflt_set_descriptor(bs, descriptor);
    const MTXID m = bsm_mtx();
    if (m == MTXID_BAD) return 0;
    AmFrame f(m);
    // The method receives the site first and then the text, with null turned into an empty string.
    if (!f.push_int(BT_BSITE, bs) || !f.push_string(descriptor ? descriptor : "")) return 0;
    return Am_run_bool_method(at, "set_descriptor", f.args(), m);
}

// Only stores the text, in a level of its own; the checks, audit and event belong to callers such
// as Bsm_set_descriptor, whose level is already open when this one starts.
int Bsm_dflt_set_descriptor(BSID bs, const char* descriptor) {
    if (bs == 0 || bs == -1) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    std::string text = descriptor ? descriptor : "";
    if (!dbbs_set_descriptor(bs, text)) return cancel(level);
    return Mgrs_commit_tx(level);
}

// A next of 0 passes sibling_next and goes on to dbbs_move. When next is the site itself the move
// is skipped, yet the owner is still touched, the audit written and event 16 reported.
int Bsm_set_next(BSID bs, BSID next) {
    if (bs == 0 || bs == -1) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    const CVID owner = owner_of(bs);
    AcsAuditToken token;
    if (owner <= 0 || !checks("bsite_modify", owner, token)) return cancel(level);
    // Before itself: nothing moves.
    if (next != bs && (!sibling_next(owner, next) || !dbbs_move(bs, next))) return cancel(level);
    if (!Cvm_touch_modify_time(owner)) return cancel(level);
    return as_bool(audit_report_commit("bsite_modify", owner, token, level, {16, BT_BSITE, bs}));
}

int Bsm_set_ui_info(BSID bs, const dval* value) {
    const CVID owner = owner_of(bs);
    if (owner <= 0) return 0;
    AcsAuditToken token;
    if (!Acs_chk_secur("bsite_modify", owner, nullptr, nullptr, &token)) return 0;
    std::string text;
    // The value is turned into text before the level opens, so one that cannot be converted
    // returns 0 with nothing to cancel.
    if (!cvm_ui_text(value, text)) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    if (!dbbs_set_ui_info(bs, text.c_str())) return cancel(level);
    return as_bool(audit_report_commit("bsite_modify", owner, token, level, {17, BT_BSITE, bs}));
}
