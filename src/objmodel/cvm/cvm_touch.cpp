// Modify times, sync and work-area times, ui information (cvm_touch.h).
// The modify time is the store clock's (dbi_now), so tests set it; the
// ui text is the value's text form, parsed back on read. A touch that would
// write the time a version inserted in the open work already holds is left
// out.
#define VRX_MODULE_PATH "src/cvm/cvm"
#include "objmodel/cvm/cvm_touch.h"

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "db/dbi/db_compver_struct.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/mgrs/mgrs.h"

namespace {

using setter = int (*)(CVID, int32_t);

int in_own_level(CVID id, int32_t t, setter set) {
    if (id == 0 || id == -1) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    if (!set(id, t)) {
        Mgrs_cancel_tx(level);
        return 0;
    }
    return Mgrs_commit_tx(level);
}

}  // namespace

int Cvm_touch_modify_time(CVID cv) {
    const int32_t now = static_cast<int32_t>(dbi_now());
    // A version inserted in the open work that holds this time already: the
    // update would change nothing (a create touches it several times).
    if (cv > 0 && cvm_inserted_in_work(cv)) {
        const CVINFO* r = dbcv_cache_lookup(cv, 0);
        if (r != nullptr && r->modify_time == now) return 1;
    }
    return in_own_level(cv, now, dbcv_set_modify_time);
}

int Cvm_set_sync_times(CVID project, int32_t t) {
    return in_own_level(project, t, dbcv_set_sync_time);
}

int Cvm_set_wa_times(CVID project, int32_t t) { return in_own_level(project, t, dbcv_set_wa_time); }

int cvm_ui_text(const dval* value, std::string& out) {
    out.clear();
    if (value == nullptr) return 0;
    const MTXID tmp = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (tmp == MTXID_BAD) return 0;
    dstr* s = dutl_dval2asc(tmp, nullptr, value);
    if (s != nullptr) out.assign(dstr_text(s), static_cast<size_t>(dstr_len(s)));
    mtx_close(tmp);
    return s != nullptr;
}

int cvm_ui_parse(MTXID mtx, const char* text, dval* result) {
    dval_set(result, BT_VOID, 0, MTXID_BAD, 0);
    dval_set_generic(result, 1);
    if (text == nullptr || *text == '\0') return 1;
    dval v{};
    if (dutl_asc2dval(mtx, text, &v) == nullptr) return 0;
    *result = v;
    return 1;
}

int Cvm_set_ui_info(CVID cv, const dval* value) {
    if (cv == 0 || cv == -1) return 0;
    std::string text;
    if (!cvm_ui_text(value, text)) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    if (!dbcv_set_ui_info(cv, text)) {
        Mgrs_cancel_tx(level);
        return 0;
    }
    Mgrs_report_event(10, BT_CV, cv, BT_VOID, 0, nullptr);
    return Mgrs_commit_tx(level);
}

int Cvm_ui_info(MTXID mtx, CVID cv, dval* result) {
    dval_set(result, BT_VOID, 0, MTXID_BAD, 0);
    dval_set_generic(result, 1);
    if (cv == 0 || cv == -1) return 0;
    return cvm_ui_parse(mtx, dbcv_ui_info(cv), result);
}
