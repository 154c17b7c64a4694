// The worker table of the administration command: the program's own table,
// the one in use, and the not-built entries that keep the program honest
// while the workers are being built. Each entry here gives way to the real
// worker as that lands.
#include "vrxdb/cmd/vrxdb_workers.h"

#include <cerrno>

#include "foundation/os/msg.h"
#include "rfc/services/dbutils.h"
#include "rfc/services/prodadm.h"
#include "vrxdb/cmd/vrxdb_cmdtab.h"
#include "vrxdb/vrxdb_asadmin.h"
#include "vrxdb/vrxdb_info.h"
#include "vrxdb/vrxdb_run.h"
#include "vrxdb/vrxdb_upd.h"
#include "vrxdb/vrxdbch.h"
#include "vrxdb/vrxdbcl.h"
#include "vrxdb/vrxdbcr.h"
#include "vrxdb/vrxdbdl.h"
#include "vrxdb/vrxdbpauc.h"
#include "vrxdb/vrxdbpr.h"
#include "vrxdb/vrxdbre.h"
#include "vrxdb/vrxdbref.h"
#include "vrxdb/vrxdbsh.h"
#include "vrxdb/vrxdbunpr.h"
#include "vrxdb/vrxdbut.h"

namespace {

// A not-built entry of any signature: the line, ENOSYS, failure.
template <class... A>
int nb(A...) {
    return vrxdb_not_built();
}
int get_default_server(char* buffer, int size) {
    return dbutils_GetDefaultServer(buffer, size > 0 ? static_cast<size_t>(size) : 0);
}

const VrxdbWorkers kProgram = {
    nb<const char*, const char*, int, int, int>,
    vrxdbch_check,
    vrxdbcl_clr_binvals,
    nb<const char*, const char*, const char*>,
    vrxdbcr_create,
    vrxdbdl_delete,
    vrxdb_drop,
    vrxdb_info_set,
    vrxdb_info_get,
    nb<const char*, const char*, int>,
    nb<const char*, const char*, int, int>,
    vrxdbpr_protect,
    vrxdbref_refresh,
    vrxdbunpr_unprotect,
    vrxdbsh_shutdown,
    vrxdbre_repair,
    nb<const char*, const char*, const char*, const char*, const char*, const char*>,
    nb<const char*, const char*, const char*, const char*, const char*>,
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
    VrxdbWorkers table = kProgram;
    int32_t running = -1;
    void reset_for_tests() { *this = WorkersState{}; }
};
WorkersState g_workers;

}  // namespace

const VrxdbWorkers& vrxdb_workers() { return g_workers.table; }
const VrxdbWorkers& vrxdb_program_workers() { return kProgram; }

void vrxdb_set_workers(const VrxdbWorkers* workers) {
    g_workers.table = workers != nullptr ? *workers : kProgram;
}

void vrxdb_set_running(int32_t id) { g_workers.running = id; }
int32_t vrxdb_running() { return g_workers.running; }

int vrxdb_not_built() {
    const VrxdbCommand* row = vrxdb_command_row(g_workers.running);
    const std::string name = row != nullptr ? vrxdb_command_name(*row) : std::string("command");
    Msg_Print(MSG_ERROR, "vrxdb %s is not built yet.\n", name.c_str());
    errno = ENOSYS;
    return 0;
}

void vrxdb_workers_reset_for_tests() { g_workers.reset_for_tests(); }
