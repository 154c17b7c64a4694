// The administration command's worker interface: one table of function
// pointers through which the parse steps hand their checked values on, and
// through which they ask what lies outside them (the administrator check,
// the database directory's recorded path, the active database list, the
// system account).
//
// Contracts are C-style: 1 for success and 0 for failure with the reason in
// errno, unless an entry says otherwise. Entries print their own messages.
// The program's table holds the real workers; tests install tables of
// recording fakes.
#pragma once

#include <cstdint>

struct VrxdbWorkers {
    // --- the subcommands' workers --------------------------------------------
    int (*vrxdbba_backup)(const char* path, const char* to, int level, int no_check, int no_pack);
    int (*vrxdbch_check)(const char* path, int flag);
    int (*vrxdbcl_clr_binvals)(const char* path);
    int (*vrxdbcp_copy)(const char* source, const char* destination, const char* space);
    int (*vrxdbcr_create)(const char* server, const char* path, const char* space,
                          const char* filelimit, int empty, int reuse);
    int (*vrxdbdl_delete)(const char* path, const char* yes);
    int (*vrxdb_drop)(const char* name, const char* server, const char* yes);
    int (*vrxdb_info_set)(const char* path, const char* keyword, const char* value);
    int (*vrxdb_info_get)(const char* path, const char* keyword);
    int (*vrxdb_dump)(const char* path, const char* to, int flag);
    int (*vrxdbpa_pack)(const char* path, const char* to, int level, int flag);
    int (*vrxdbpr_protect)(const char* path);
    int (*vrxdbref_refresh)(const char* path);
    int (*vrxdbunpr_unprotect)(const char* path);
    int (*vrxdbsh_shutdown)(const char* path);
    int (*vrxdbre_repair)(const char* path, const char* which, const char* name, const char* yes);
    // The other database kind's schema password reset: no subcommand calls it.
    int (*vrxdbre_reset_password)(const char* path);
    int (*vrxdb_load)(const char* input, const char* to, const char* server, const char* space,
                      const char* overwrite, const char* nocreate);
    int (*vrxdbunp_unpack)(const char* input, const char* to, const char* server, const char* space,
                           const char* overwrite);
    int (*vrxdb_upd_statistics)(const char* path, const char* low);
    int (*vrxdbpauc_prepare_admin_user_change)(const char* path, const char* user,
                                               const char* domain);

    // --- what parse steps ask outside themselves -----------------------------
    // Nonzero when the caller is the product administrator; else 0 with errno
    // 0 (another user) or a reason.
    int (*vrxdbut_check_admin_user)();
    // The administrator's user name, or NULL.
    const char* (*prod_GetAdminUserName)();
    // 1 when the process runs under the system account.
    int (*OS_IsSystemAccount)();
    // Runs the whole command line again as the administrator; its outcome.
    int (*vrxdb_exec_as_admin)(int argc, const char* const* argv);
    // The directory's recorded database path, or NULL.
    const char* (*dbutils_ReadDbInfo)(const char* path);
    // The active database list: the post for a path (NULL when none), write
    // one, delete one; the default server URL into a buffer (0 on success).
    const char* (*dbutils_GetServerPost)(const char* path);
    int (*dbutils_SetServerPost)(const char* path, const char* value);
    int (*dbutils_RemoveServerPost)(const char* path);
    int (*dbutils_GetDefaultServer)(char* buffer, int size);

    // --- the work of update, upgrade, sa_mdlinst and auth after their checks --
    int (*vrxdb_run_update)(const char* path);
    // The runner's exit code (1 when it could not run).
    int (*vrxdb_run_upgrade)(const char* arguments);
    int (*vrxdb_run_sa_mdlinst)(const char* arguments);
    // switch_text is "-s", "-d" or "-e".
    int (*vrxdb_run_auth)(const char* switch_text);
};

// The table in use.
const VrxdbWorkers& vrxdb_workers();
// Installs a table (copied); NULL restores the program's table.
void vrxdb_set_workers(const VrxdbWorkers* workers);
// The program's own table.
const VrxdbWorkers& vrxdb_program_workers();

void vrxdb_workers_reset_for_tests();
