// Backup. The check runs with lock flag 0 while this process's connection
// holds the share locks, so the consistency checker only reports (it would
// wait on those locks to delete). Tests put a check of their own in.
#include "vrxdb/vrxdbba.h"

#include "db/dbutil/stvdbut.h"
#include "foundation/os/env.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "vrxdb/vrxdbch.h"
#include "vrxdb/vrxdbpa.h"

namespace {

constexpr std::size_t kNameSize = 1025;

struct BackupState {
    // Starts at the real checker, so backup works without any call to vrxdbba_set_check.
    VrxdbbaCheck check = vrxdbch_check;
};
BackupState g_backup;

}  // namespace

// The setting is process-wide and lasts until the next call, so a test that puts its own check in
// has to pass NULL afterwards.
void vrxdbba_set_check(VrxdbbaCheck check) {
    g_backup.check = check != nullptr ? check : vrxdbch_check;
}

int vrxdbba_backup(const char* path, const char* target, int level, int no_check, int no_pack) {
    if (!Env_IsAscii(path)) {
        Msg_Print(MSG_ERROR,
                  "The path you have specified contains invalid characters.\nPlease ensure that "
                  "you enter ASCII characters only.\n");
        return 0;
    }
    // The name is fetched before anything else because the lock is taken by this name, not by the
    // path, and later messages quote it.
    char name[kNameSize];
    if (!Stvdbut_get_database_name(path, name, sizeof name)) {
        Msg_Print(MSG_ERROR, "Cannot get database name for %s.  The backup cannot continue.\n",
                  path);
        return 0;
    }
    // no_check drops two things: this test that we run on the server's host, and the consistency
    // check further down.
    if (!no_check) {
        char server[kNameSize];
        if (!Stvdbut_get_server_name(path, server, sizeof server)) {
            Msg_Print(MSG_ERROR, "Database name %s does not contain server name.\n", name);
            return 0;
        }
        // No socket library to start or stop here.
        if (!Stvdbut_check_server_host(path, server)) {
            Msg_Print(MSG_ERROR,
                      "Must run vrxdb backup on the database server unless\n        no_check "
                      "option is specified.\n        vrxdb backup with no_check option can be run "
                      "from any installation that includes admin tools.\n");
            return 0;
        }
    }
    // The lock runs in this process's connection: it needs the server set up.
    if (!Stvdbut_init_db_connection(path)) {
        Msg_Print(MSG_ERROR,
                  "Could not lock database %s, the backup cannot complete.  Exiting 'vrxdb "
                  "backup' command.\n",
                  name);
        return 0;
    }
    Stvdbut_send_lock_message(path, "backup");
    const int lock = Stvdbut_lock_db(name);
    // Only -1 means that no lock was taken. Other values are kept, since Stvdbut_unlock_db needs
    // the same value back.
    if (lock == -1) {
        Msg_Print(MSG_ERROR,
                  "Could not lock database %s, the backup cannot complete.  Exiting 'vrxdb "
                  "backup' command.\n",
                  name);
        return 0;
    }
    // From here on the locks are held, so failures clear ok instead of returning; an early return
    // would skip the unlock below.
    bool ok = true;
    // A failed check does not stop the run: pack is still tried, but the result stays 0. With
    // no_check set the checker is not called at all.
    if (!no_check && !g_backup.check(path, 0)) {
        Msg_Print(MSG_ERROR,
                  "Could not check database %s.  The backup will not complete "
                  "successfully.\n",
                  path);
        ok = false;
    }
    // An interrupt that came during the check is seen here and keeps pack from starting. It makes
    // the result 0 even when no_pack is set.
    if (interrupt_IsSet()) {
        Msg_Print(MSG_PLAIN, "The backup of %s has been canceled.\n", path);
        ok = false;
    } else if (!no_pack && !vrxdbpa_pack(path, target, level, 0)) {
        Msg_Print(MSG_ERROR,
                  "Could not pack database %s.  The backup did not complete "
                  "successfully.\n",
                  path);
        ok = false;
    }
    // Reached after success, failure and interrupt alike. A failed unlock turns an otherwise good
    // backup into 0.
    if (!Stvdbut_unlock_db(lock)) {
        Msg_Print(MSG_ERROR,
                  "Could not unlock database %s.  The backup did not complete "
                  "successfully.\n",
                  path);
        ok = false;
    }
    return ok ? 1 : 0;
}
