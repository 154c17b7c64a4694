// The component-version and attribute stores' calls into the object-store
// core: the prepare-once helper, the lock retry and the trace line.
//
// Until the core's failure reporter, transaction layer and switches are in
// this library, the pending block below stands in for them with the same
// names; it goes when they come.
#define VRX_MODULE_PATH "src/dbi/db_compver"
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/dbi/db_compver_priv.h"
#include "foundation/emi/emi.h"

bool db_prepare_once(DbStmt& s, const char* function) {
    if (s.prepared) return true;
    if (!stv::prepare(s.name, s.sql)) {
        dbad_sqlerr(function);
        return false;
    }
    s.prepared = true;
    return true;
}

bool dbcv_core::lock_retry(const char* limit_line, const std::function<bool()>& attempt) {
    bool ok = attempt();
    for (int i = 0; i < 5 && !ok; ++i) {
        if (stv::status().sqlcode != -243 || stv::status().second != -111) return false;
        ok = attempt();
    }
    if (!ok && stv::status().sqlcode == -243 && stv::status().second == -111) {
        std::fputs(limit_line, stderr);
        std::fflush(stderr);
    }
    return ok;
}

void dbcv_core::trace(const char* function, std::string_view statement) {
    std::printf("%s %.*s\n", function, static_cast<int>(statement.size()), statement.data());
    std::fflush(stdout);
}

void dbcv_core::clear_other_caches() {}

// ---- pending: the object-store core ----

int dbt_intransac() { return stv::in_work() ? 1 : 0; }

int dbad_dup_key() {
    const stv::Status& st = stv::status();
    if (st.second == -129) return 0;
    return st.sqlcode == -239 || st.second == -100;
}

void dbad_sqlerr(const char* function) {
    const stv::Status& st = stv::status();
    if (st.sqlcode == -239 || st.second == -100) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14506);
    } else if (st.second == -143) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14505, {function});
    } else {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14517, {"", function, st.sqlcode, st.second});
    }
}

int dbad_verbose() { return std::getenv("VRXDB_VERBOSE") ? 1 : 0; }

bool dbcv_core::traced() { return std::getenv("VRX_ENG_DEBUG") != nullptr; }

int dbu_acckey_slot(const char* attribute) {
    static const char* const slots[] = {"member_status", "created_in",   "local_to",
                                        "modifiable_in", "platform",     "completed_in",
                                        "crstatus",      "automatic_task_key",
                                        "case_preserved_name"};
    for (int i = 0; i < 9; ++i)
        if (std::string_view(attribute) == slots[i]) return i;
    return -1;
}
