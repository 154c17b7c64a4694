// Backup. The check runs with lock flag 0 while this process's connection
// holds the share locks; the checker is told so through
// VRX_REFCHK_REPORT_ONLY=1, set only around the call. The check comes in
// through a seam, so that this module does not depend on the checker.
#include "vrxdb/vrxdbba.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "db/dbutil/stvdbut.h"
#include "foundation/os/env.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "vrxdb/vrxdbpa.h"

namespace {

constexpr std::size_t kNameSize = 1025;

int check_not_available(const char*, int) {
    Msg_Print(MSG_ERROR, "The database check is not available yet.\n");
    return 0;
}

struct BackupState {
    VrxdbbaCheck check = check_not_available;
};
BackupState g_backup;

// The check with the report-only setting in place for its duration.
int run_check(const char* path) {
    const char* old = std::getenv("VRX_REFCHK_REPORT_ONLY");
    const std::optional<std::string> saved =
        old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    setenv("VRX_REFCHK_REPORT_ONLY", "1", 1);
    const int ok = g_backup.check(path, 0);
    if (saved)
        setenv("VRX_REFCHK_REPORT_ONLY", saved->c_str(), 1);
    else
        unsetenv("VRX_REFCHK_REPORT_ONLY");
    return ok;
}

}  // namespace

void vrxdbba_set_check(VrxdbbaCheck check) {
    g_backup.check = check != nullptr ? check : check_not_available;
}

int vrxdbba_backup(const char* path, const char* target, int level, int no_check, int no_pack) {
    if (!Env_IsAscii(path)) {
        Msg_Print(MSG_ERROR,
                  "The path you have specified contains invalid characters.\nPlease ensure that "
                  "you enter ASCII characters only.\n");
        return 0;
    }
    char name[kNameSize];
    if (!Stvdbut_get_database_name(path, name, sizeof name)) {
        Msg_Print(MSG_ERROR, "Cannot get database name for %s.  The backup cannot continue.\n",
                  path);
        return 0;
    }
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
    if (lock == -1) {
        Msg_Print(MSG_ERROR,
                  "Could not lock database %s, the backup cannot complete.  Exiting 'vrxdb "
                  "backup' command.\n",
                  name);
        return 0;
    }
    bool ok = true;
    if (!no_check && !run_check(path)) {
        Msg_Print(MSG_ERROR,
                  "Could not check database %s.  The backup will not complete "
                  "successfully.\n",
                  path);
        ok = false;
    }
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
    if (!Stvdbut_unlock_db(lock)) {
        Msg_Print(MSG_ERROR,
                  "Could not unlock database %s.  The backup did not complete "
                  "successfully.\n",
                  path);
        ok = false;
    }
    return ok ? 1 : 0;
}
