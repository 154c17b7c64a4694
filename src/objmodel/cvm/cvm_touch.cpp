// The modify-time touch: its own level of work around one store write, so a
// touch inside a caller's work joins it and one outside commits at once.
#define VRX_MODULE_PATH "src/cvm/cvm"
#include "objmodel/cvm/cvm_touch.h"

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "objmodel/mgrs/mgrs.h"

int Cvm_touch_modify_time(CVID cv) {
    if (cv == 0) return 0;
    const int32_t level = Mgrs_start_tx();
    if (level == 0) return 0;
    if (!dbcv_set_modify_time(cv, static_cast<int32_t>(dbi_now()))) {
        Mgrs_cancel_tx(level);
        return 0;
    }
    return Mgrs_commit_tx(level);
}
