// The managers (mgrs.h): the bracket over the store's nested transactions
// with repevent's calls at the outermost commit and cancel, the event
// report and its model-list filter, Dbi_uncache, and the store hooks that
// keep the object model's caches true across rollbacks and databases.
#define VRX_MODULE_PATH "src/mgrs/mgrs"
#include "objmodel/mgrs/mgrs.h"

#include "db/dbi/db_compver.h"
#include "db/dbi/dbi_objmodel_seam.h"
#include "db/dbi/dbs.h"
#include "db/dbi/dbs_hooks.h"
#include "db/dbi/dbt.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dval.h"
#include "foundation/value/interp_seam.h"
#include "foundation/value/script_calls.h"
#include "objmodel/acs/acs.h"
#include "objmodel/am/am.h"
#include "objmodel/bsm/bsm.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/cvm/cvm_touch.h"

namespace {

// After the store's own caches.
constexpr int kHookOrder = DBS_HOOK_ORDER_OBJV_CACHE + 10;

// Makes the repevent calls that take no arguments. The call's outcome is dropped, so a script that
// fails cannot change what a commit or cancel answers.
void call_repevent(script_call_id id) { script_call_va(id, mgrs_mtx(), interp_result::none()); }

// Runs from the store's hook list when work is lost. Values cached during that work may describe
// rows that no longer exist, so each cache is cleared or told to mend itself.
void on_work_rolled_back() {
    Acs_clear_status_cache();
    am_on_work_rolled_back();
    cvm_on_work_rolled_back();
}

void on_another_database() {
    Acs_clear_status_cache();
    am_on_another_database();
    cvm_on_another_database();
    // The lists are keyed by model number, and the same number can mean another model in the next
    // database.
    mgrs_state().no_event_lists.clear();
}

// The comma expression runs the registration while statics are initialised and then yields true.
// The variable exists only to give that call a place to run.
[[maybe_unused]] const bool g_registered = (mgrs_register_hooks(), true);

bool is_space(char c) {
    // The C locale's white space, whatever the process locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void MgrsState::reset_for_tests() {
    mtx = MTXID_BAD;
    no_event_lists.clear();
    dbi_objmodel_seam_reset_for_tests();
}

// The state is built on the first call, so code that runs during static initialisation can use it
// whatever the order of the source files.
MgrsState& mgrs_state() {
    static MgrsState s;
    return s;
}

MTXID mgrs_mtx() {
    MgrsState& st = mgrs_state();
    // A failed open leaves MTXID_BAD in place, so the next caller tries again.
    if (st.mtx == MTXID_BAD) st.mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
    return st.mtx;
}

void mgrs_register_hooks() {
    dbs_hooks_register(
        {"object model", kHookOrder, nullptr, on_another_database, on_work_rolled_back, nullptr});
    // The store names statuses and touches versions through the model.
    dbi_set_status_name_fn(Acs_int_to_status);
    dbi_set_touch_modify_time_fn(Cvm_touch_modify_time);
}

int32_t Mgrs_start_tx() { return dbt_start(); }

int Mgrs_in_tx() { return dbt_intransac() ? 1 : 0; }

int Mgrs_commit_tx(int32_t level) {
    if (!dbt_commit(level)) {
        // The level is cancelled before 15400 is pushed, so that frame ends up above whatever the
        // cancel itself pushes. If this was the outermost level, the cancel also has repevent drop
        // its queued events.
        Mgrs_cancel_tx(level);
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 15400);
        return 0;
    }
    // True only once the outermost level is gone. With two levels open, committing the inner one
    // skips this block and committing the outer one runs it. The caches settle before repevent
    // delivers, since delivery can run scripts.
    if (!dbt_intransac()) {
        am_on_work_committed();
        cvm_on_work_committed();
        call_repevent(SC_REPEVENT_DEQUEUE_EVENTS);
    }
    return 1;
}

int Mgrs_cancel_tx(int32_t level) {
    // The result is taken before the script call, so the caller gets the store's answer and not
    // repevent's.
    const int rc = dbt_cancel(level);
    if (!dbt_intransac()) call_repevent(SC_REPEVENT_DELETE_EVENTS);
    return rc;
}

// Tries each occurrence until one stands alone. For "comment_x comment" and the name "comment",
// the match at 0 ends before '_' and is passed over; the match at 10 follows a space and ends at
// 17, the list's length, so the answer is true.
bool Mgrs_list_has_name(std::string_view list, std::string_view name) {
    if (name.empty()) return false;
    for (size_t pos = list.find(name); pos != std::string_view::npos;
         pos = list.find(name, pos + 1)) {
        const bool before = pos == 0 || is_space(list[pos - 1]);
        const size_t end = pos + name.size();
        const bool after = end == list.size() || is_space(list[end]);
        if (before && after) return true;
    }
    return false;
}

// The answer reads opposite to the name: 1 means report. Every check that cannot decide answers 1,
// so an event is held back only when its text is found in the model's list.
int mgrs_event_suppressed(int32_t code, uint32_t /*object_kind*/, int32_t object,
                          uint32_t /*arg_kind*/, int32_t /*arg*/, const char* text) {
    if (code != 0 && code != 1 && code != 3 && code != 30) return 1;
    if (!dbcv_has_perm_cache()) return 1;
    if (mgrs_mtx() == MTXID_BAD) return 1;
    const CVID model = Cvm_model(object);
    if (model <= 0) return 1;
    MgrsState& st = mgrs_state();
    auto it = st.no_event_lists.find(model);
    if (it == st.no_event_lists.end()) {
        std::string list;
        const int rc = am_config_text(model, "no_or_event_attrs", 1, list);
        // Other results leave nothing in the map, so the next event of this model reads the
        // attribute again.
        if (rc != AM_CFG_TEXT && rc != AM_CFG_UNSET) return 1;
        it = st.no_event_lists.emplace(model, std::move(list)).first;
    }
    if (text == nullptr) return 1;
    return Mgrs_list_has_name(it->second, text) ? 0 : 1;
}

int Mgrs_report_event(int32_t code, uint32_t object_kind, int32_t object, uint32_t arg_kind,
                      int32_t arg, const char* text) {
    if (!mgrs_event_suppressed(code, object_kind, object, arg_kind, arg, text)) return 0;
    dval obj{};
    dval_set(&obj, object_kind, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(object));
    dval_set_generic(&obj, 1);
    dval third{};
    // Built from the address of third before third is filled; the branches below either fill that
    // cell or replace the argument with the text. An object argument wins over the text when both
    // are given.
    interp_arg third_arg = interp_arg::cell(&third);
    if (arg_kind != BT_VOID) {
        dval_set(&third, arg_kind, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(arg));
        dval_set_generic(&third, 1);
    } else if (text != nullptr) {
        third_arg = interp_arg::string(text);
    } else {
        dval_set(&third, BT_VOID, 0, MTXID_BAD, 0);
    }
    const interp_arg args[] = {interp_arg::integer(BT_INTEGER, code), interp_arg::cell(&obj),
                               third_arg, interp_arg::integer(BT_BOOLEAN, 1)};
    // A call that cannot be made loses its event; the write goes on.
    script_call_va(Mgrs_in_tx() ? SC_REPEVENT_QUEUE_EVENT : SC_REPEVENT_REPORT_EVENT, mgrs_mtx(),
                   interp_result::none(), std::span<const interp_arg>(args));
    return 1;
}

void Dbi_uncache() {
    dbs_clear_caches();
    Bsm_uncache_type_methods();
    Am_clear_lookup_cache();
    Acs_clear_status_cache();
}
