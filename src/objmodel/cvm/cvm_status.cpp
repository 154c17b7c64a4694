// The status change (cvm_status.h). Checks and the pre-method run before
// any level opens; a change to the status the version has already is done
// once the rule allows it. post_set_status runs after the commit and
// cannot undo it.
#define VRX_MODULE_PATH "src/cvm/cvm"
#include "objmodel/cvm/cvm_status.h"

#include <string>

#include "objmodel/acs/acs.h"
#include "objmodel/acs/acs_check.h"
#include "objmodel/am/am.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/cvm/cvm_touch.h"
#include "objmodel/mgrs/mgrs.h"

namespace {

// set_status when the version defines it (its boolean answer), else the
// default.
int run_set_status(CVID cv, const char* status, MTXID m) {
    const ATTRID at = Am_find_method(cv, "set_status");
    // A failed lookup answers 0 and does not fall back to the default, which is kept for versions
    // that define no set_status.
    if (am_is_err(at)) return 0;
    if (am_is_none(at)) return Cvm_dflt_set_status(cv, status);
    AmFrame f(m);
    if (!f.push_int(BT_CV, cv) || !f.push_string(status)) return 0;
    return Am_run_bool_method(at, "set_status", f.args(), m);
}

}  // namespace

int Cvm_set_status(CVID cv, const char* status) {
    if (cv == 0 || cv == -1 || status == nullptr) return 0;
    const MTXID m = cvm_mtx();
    if (m == MTXID_BAD) return 0;
    const char* names[] = {"new_status", nullptr};
    const char* values[] = {status, nullptr};
    AcsAuditToken token;
    if (!Acs_chk_secur("cv_set_status", cv, names, values, &token)) return 0;
    const int32_t code = acs_cv_status_code(cv);
    if (code == -1) return 0;
    // An unreadable status stopped above. An unchanged one ends here with success: no transition
    // check, type method, touch, success audit or event.
    if (code == Acs_status_to_int(status)) return 1;
    if (!Acs_chk_tran(cv, status)) return 0;
    {
        // The block ends the frame's life before the level opens. Any answer but 1 stops the
        // change, with no level to cancel yet.
        AmFrame f(m);
        if (!f.push_int(BT_CV, cv) || !f.push_string(status)) return 0;
        if (am_run_pre_method(cv, "pre_set_status", f.args(), m) != 1) return 0;
    }
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    // The touch runs only after the status is set; if either fails, the level that holds both is
    // cancelled.
    if (!run_set_status(cv, status, m) || !Cvm_touch_modify_time(cv)) {
        Mgrs_cancel_tx(level);
        return 0;
    }
    // Kept from before the success audit, for the failure audit after a commit that did not
    // succeed.
    const AcsAuditToken again = token;
    if (!Acs_audit_operation("cv_set_status", cv, names, values, 1, &token)) {
        Mgrs_cancel_tx(level);
        return 0;
    }
    if (!Mgrs_commit_tx(level)) {
        AcsAuditToken t = again;
        Acs_audit_operation("cv_set_status", cv, names, values, 0, &t);
        return 0;
    }
    // The change is committed by now, so a frame that cannot be built or a failing method leaves
    // the answer at 1.
    AmFrame post(m);
    if (post.push_int(BT_CV, cv)) am_run_post_method(cv, "post_set_status", post.args(), m);
    return 1;
}

int Cvm_dflt_set_status(CVID cv, const char* status) {
    if (cv == 0 || cv == -1 || status == nullptr) return 0;
    const MTXID m = cvm_mtx();
    if (m == MTXID_BAD) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    // Read before the writes, because Am_attr_change_status takes the old name beside the new one;
    // an empty name cancels.
    const std::string old = Acs_cv_status_name(cv);
    if (old.empty() || !Am_attr_change_status(cv, m, old.c_str(), status) ||
        !Acs_set_status(cv, status)) {
        Mgrs_cancel_tx(level);
        return 0;
    }
    Mgrs_report_event(9, BT_CV, cv, BT_VOID, 0, nullptr);
    return Mgrs_commit_tx(level);
}
