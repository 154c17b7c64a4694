// The worker table of the administration command: the program's own table
// of the real workers, and the one in use (tests install recording fakes).
#include "vrxdb/cmd/vrxdb_workers.h"

#include "rfc/services/dbutils.h"
#include "rfc/services/prodadm.h"
#include "vrxdb/vrxdb_asadmin.h"
#include "vrxdb/vrxdb_info.h"
#include "vrxdb/vrxdb_load.h"
#include "vrxdb/vrxdb_run.h"
#include "vrxdb/vrxdb_upd.h"
#include "vrxdb/vrxdbba.h"
#include "vrxdb/vrxdbch.h"
#include "vrxdb/vrxdbcl.h"
#include "vrxdb/vrxdbcp.h"
#include "vrxdb/vrxdbcr.h"
#include "vrxdb/vrxdbdl.h"
#include "vrxdb/vrxdbdump.h"
#include "vrxdb/vrxdbpa.h"
#include "vrxdb/vrxdbpauc.h"
#include "vrxdb/vrxdbpr.h"
#include "vrxdb/vrxdbre.h"
#include "vrxdb/vrxdbref.h"
#include "vrxdb/vrxdbsh.h"
#include "vrxdb/vrxdbunp.h"
#include "vrxdb/vrxdbunpr.h"
#include "vrxdb/vrxdbut.h"

namespace {

// Keeps the fixed table of real workers and a changeable copy of it, which vrxdb_workers hands out
// by reference. vrxdb_set_workers overwrites that copy, so the caller's table need not outlive the
// call. The function here fits dbutils_GetDefaultServer to the table's int size: a negative size
// becomes 0 and not a huge size_t.
int get_default_server(char* buffer, int size) {
    return dbutils_GetDefaultServer(buffer, size > 0 ? static_cast<size_t>(size) : 0);
}

// The entries are matched by position, so their order must be that of the struct. Swapping two
// with the same signature, such as protect and refresh, would still compile and run the wrong
// worker.
const VrxdbWorkers kProgram = {
    vrxdbba_backup,
    vrxdbch_check,
    vrxdbcl_clr_binvals,
    vrxdbcp_copy,
    vrxdbcr_create,
    vrxdbdl_delete,
    vrxdb_drop,
    vrxdb_info_set,
    vrxdb_info_get,
    vrxdb_dump,
    vrxdbpa_pack,
    vrxdbpr_protect,
    vrxdbref_refresh,
    vrxdbunpr_unprotect,
    vrxdbsh_shutdown,
    vrxdbre_repair,
    vrxdbre_reset_password,
    vrxdb_load,
    vrxdbunp_unpack,
    vrxdb_upd_statistics,
    vrxdbpauc_prepare_admin_user_change,
    // asked by the parse steps
    vrxdbut_check_admin_user,
    prod_GetAdminUserName,
    vrxdb_is_system_account,
    vrxdb_exec_as_admin,
    dbutils_ReadDbInfo,
    dbutils_GetServerPost,
    dbutils_SetServerPost,
    dbutils_RemoveServerPost,
    get_default_server,
    // update, upgrade, sa_mdlinst, auth
    vrxdb_run_update,
    vrxdb_run_upgrade,
    vrxdb_run_sa_mdlinst,
    vrxdb_run_auth,
};

struct WorkersState {
    // Starts as the real workers, so nothing needs to be installed before the first step.
    VrxdbWorkers table = kProgram;
    void reset_for_tests() { *this = WorkersState{}; }
};
WorkersState g_workers;

}  // namespace

const VrxdbWorkers& vrxdb_workers() { return g_workers.table; }
const VrxdbWorkers& vrxdb_program_workers() { return kProgram; }

void vrxdb_set_workers(const VrxdbWorkers* workers) {
    // Assigned in place: a reference taken earlier sees the new entries, but a function pointer
    // already read from it does not change.
    g_workers.table = workers != nullptr ? *workers : kProgram;
}

void vrxdb_workers_reset_for_tests() { g_workers.reset_for_tests(); }
