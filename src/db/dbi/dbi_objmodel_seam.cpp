// The object store's seam to the object model: two function pointers with
// defaults that behave as the object model's own calls do before its
// tables are loaded.
#define VRX_MODULE_PATH "src/dbi/dbi_objmodel_seam"
#include "db/dbi/dbi_objmodel_seam.h"

#include <cstdio>

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "db/dbi/dbt.h"

namespace {

struct SeamState {
    dbi_status_name_fn status_name = nullptr;
    dbi_touch_modify_time_fn touch = nullptr;
    char hex[16] = {};
};

// The function-local static is built on the first call, so a setter that runs during another
// file's static initialisation still finds a constructed state.
SeamState& seam() {
    static SeamState s;
    return s;
}

}  // namespace

void dbi_set_status_name_fn(dbi_status_name_fn fn) { seam().status_name = fn; }
void dbi_set_touch_modify_time_fn(dbi_touch_modify_time_fn fn) { seam().touch = fn; }

const char* dbi_default_status_name(int32_t code) {
    if (code == 0) return "";
    auto& s = seam();
    // The cast makes a negative code print as its 32-bit pattern: 26 gives "0x001A" and -1 gives
    // "0xFFFFFFFF", which fits the 16 bytes with its terminator.
    std::snprintf(s.hex, sizeof s.hex, "0x%04X", static_cast<unsigned>(code));
    return s.hex;
}

int dbi_default_touch_modify_time(int32_t cv) {
    const int32_t level = dbt_start();
    // Level 0 means no level was opened, so there is nothing to cancel.
    if (level == 0) return 0;
    if (!dbcv_set_modify_time(cv, static_cast<int32_t>(dbi_now()))) {
        dbt_cancel(level);
        return 0;
    }
    return dbt_commit(level);
}

const char* dbi_status_name(int32_t code) {
    auto& s = seam();
    const char* name = s.status_name ? s.status_name(code) : dbi_default_status_name(code);
    // A null from an installed function becomes "", so callers can use the result as a string
    // unchecked.
    return name ? name : "";
}

int dbi_touch_modify_time(int32_t cv) {
    auto& s = seam();
    return s.touch ? s.touch(cv) : dbi_default_touch_modify_time(cv);
}

// This also clears the hex buffer, so a default name handed out earlier then reads as "".
void dbi_objmodel_seam_reset_for_tests() { seam() = SeamState{}; }
