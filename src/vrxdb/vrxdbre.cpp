// Repair: the checks that change nothing, the question, then the tool with
// the database protected; the protection goes again on every way out once
// it was made, whatever the tool did.
#include "vrxdb/vrxdbre.h"

#include <cstring>
#include <string>

#include "db/dbutil/stvdbut.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/prod/prod.h"
#include "vrxdb/dbside/stvdb_repair.h"
#include "vrxdb/vrxdb_info.h"
#include "vrxdb/vrxdbpr.h"
#include "vrxdb/vrxdbsh.h"
#include "vrxdb/vrxdbunpr.h"
#include "vrxdb/vrxdbut.h"

namespace {

constexpr const char* kAttention =
    "\nATTENTION:\tThis command will attempt to recover certain\n\t\tdatabase inconsistencies by "
    "redefining the\n\t\tdatabase schema.  This operation requires\n\t\tdestroying existing data "
    "and recreating it.\n\n\t\tIt is strongly recommended that you\n\t\tbackup the database "
    "before you proceed.\n\t\tThe vrxdb pack command or vrxsrv archive\n\t\tcommand can be used "
    "to backup all databases.\n\n";

}  // namespace

int vrxdbre_repair(const char* path, const char* which, const char* name, const char* yes) {
    // The folder name itself is not needed; an empty result means that a shared check failed and
    // has printed its message.
    if (vrxdbpr_db_folder(path, "repair", true).empty()) return 0;
    char version[256], database[256];
    if (!vrxdb_info(path, VRXDB_INFO_VERSION, version, sizeof version) ||
        !vrxdb_info(path, VRXDB_INFO_DATABASE, database, sizeof database)) {
        Msg_Print(MSG_ERROR, "Error retrieving information about database %s\n", path);
        return 0;
    }
    const std::string release = prod_GetVersion(0);
    // The texts must be equal in full: a database recorded as "7.1" does not match a release
    // "7.1.2".
    if (release != version) {
        Msg_Print(MSG_ERROR, "Incompatible database version: %s\n  Expected version: %s\n", version,
                  release.c_str());
        return 0;
    }
    // This comparison minds case, so "Oracle" would be refused. It runs before the question, so
    // nobody is asked to confirm a repair that cannot start.
    if (std::strcmp(database, "stolvar") != 0 && std::strcmp(database, "oracle") != 0) {
        Msg_Print(MSG_ERROR, "Unrecognized database %s, cannot repair\n", database);
        return 0;
    }
    // Any non-null value skips the warning and the question, even an empty string; the text is not
    // looked at.
    if (yes == nullptr) {
        Msg_Print(MSG_PLAIN, "%s", kAttention);
        Msg_Print(MSG_PLAIN, "Do you want to continue?  (Y/N) [N]  ");
        if (!vrxdbut_confirmed()) {
            Msg_Print(MSG_PLAIN, "\nCommand terminated by the user.  Exiting vrxdb repair.\n");
            return 0;
        }
    }
    Msg_Print(MSG_PLAIN, "Repairing database %s\n", path);
    // Done after the answer, so that declining leaves no DBLOCK behind.
    if (!vrxdbpr_protect(path)) {
        Msg_Print(MSG_ERROR, "Cannot protect database %s.  Aborting repair.\n", path);
        return 0;
    }
    // Stays 0 when the repair is canceled, which makes the cancel end as a failure.
    int result = 0;
    // An interrupt must not return from here, because DBLOCK exists by now and the unprotect below
    // has to run. A null which is read as "", which differs from "repair_table" and so selects the
    // index tool.
    if (interrupt_IsSet())
        Msg_Print(MSG_PLAIN, "Database repair canceled.\n");
    else
        result = Stvdbre_repair(
            path, std::strcmp(which != nullptr ? which : "", "repair_table") != 0, name);
    // A failed unprotect gives a warning and leaves the result alone, so a repair that succeeded
    // still returns 1 while the database remains protected.
    if (!vrxdbunpr_unprotect(path)) Msg_Print(MSG_WARNING, "Cannot unprotect database %s\n", path);
    if (result) Msg_Print(MSG_PLAIN, "%s is repaired\n", path);
    return result;
}

// Unlike repair this neither protects the database nor asks for confirmation.
int vrxdbre_reset_password(const char* path) {
    if (!vrxdbsh_admin_check("Must be CM Administrator to reset a database's password.\n"))
        return 0;
    // Null and empty are caught apart from a missing directory, so that the message can say that
    // no path was given.
    if (path == nullptr || *path == '\0') {
        Msg_Print(MSG_ERROR, "A database path is required for reset.\n");
        return 0;
    }
    if (!Path_IsDir(path)) {
        Msg_Print(MSG_ERROR, "Database path %s does not exist.\n", path);
        return 0;
    }
    // The last point at which an interrupt is honored; after it the outcome is that of
    // Stvdbut_reset_password.
    if (interrupt_IsSet()) {
        Msg_Print(MSG_PLAIN, "Database reset password canceled.\n");
        return 0;
    }
    if (!Stvdbut_reset_password(path)) return 0;
    Msg_Print(MSG_PLAIN, "schema's password reset in database %s.\n", path);
    return 1;
}
