// Check: the checks that change nothing, the protection around the
// database side (dbside/stvdb_check) and the verdict from its result. The protection a
// database had before the check is what it keeps, unless errors were found.
#include "vrxdb/vrxdbch.h"

#include <cstring>
#include <string>

#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "vrxdb/dbside/stvdb_check.h"
#include "vrxdb/vrxdb_info.h"
#include "vrxdb/vrxdbpr.h"
#include "vrxdb/vrxdbunpr.h"

namespace {

constexpr const char* kProduct = "Brenlow Ostrale Korvane";

// Puts the protection back as it was before the check; false when an
// unprotect failed.
bool restore(const char* path, bool was_protected) {
    // A database that was protected needs no work, because the check protected it as well; only
    // the other case has to undo that.
    if (was_protected) {
        Msg_Print(MSG_WARNING,
                  "The database %s was originally protected and has been left protected.\n", path);
        return true;
    }
    if (vrxdbunpr_unprotect(path)) return true;
    Msg_Print(MSG_WARNING, "Could not unprotect database %s\n", path);
    return false;
}

}  // namespace

int vrxdbch_check(const char* path, int flag) {
    if (vrxdbpr_db_folder(path, "check", true).empty()) return 0;
    char host[256], database[256], protect[20];
    // The protection state has to be read before vrxdbpr_protect below, or every database would
    // look as if it had been protected all along.
    if (!vrxdb_info(path, VRXDB_INFO_HOSTNAME, host, sizeof host) ||
        !vrxdb_info(path, VRXDB_INFO_DATABASE, database, sizeof database) ||
        !vrxdb_info(path, VRXDB_INFO_PROTECT, protect, sizeof protect)) {
        Msg_Print(MSG_ERROR, "Error retrieving information about database %s\n", path);
        return 0;
    }
    Msg_Print(MSG_DEBUG, "Database %s was %s before the processing\n", path, protect);
    // The comparison is case-sensitive, so "Oracle" is refused here while "oracle" passes. Nothing
    // has been changed at this point, so a plain return is enough.
    if (std::strcmp(database, "stolvar") != 0 && std::strcmp(database, "oracle") != 0) {
        Msg_Print(MSG_ERROR, "Unrecognized database %s, cannot check\n", database);
        return 0;
    }
    const bool was_protected = std::strcmp(protect, "protected") == 0;
    Msg_Print(MSG_PLAIN, "Checking database %s\n", path);
    if (!vrxdbpr_protect(path)) {
        Msg_Print(MSG_ERROR, "Cannot protect database %s.  Aborting check.\n", path);
        return 0;
    }
    // The database is now protected by this call, so leaving early has to go through restore; the
    // returns above did not need it.
    if (interrupt_IsSet()) {
        Msg_Print(MSG_PLAIN, "Database check canceled.\n");
        restore(path, was_protected);
        return 0;
    }
    // The result has four outcomes: 0 is a pass, a positive value is the number of errors, -999
    // and -998 are handled on their own, and other negative values mean the check did not finish.
    const int r = Stvdbch_check(path, flag);
    if (r == 0) {
        Msg_Print(MSG_PLAIN, "*\n* No inconsistencies found in %s database %s\n*\n", kProduct,
                  path);
        Msg_Print(MSG_PLAIN, "%s database checked out OK.\n", kProduct);
        // The verdict does not depend on restore: if the unprotect fails, a warning is printed and
        // the check still returns 1.
        restore(path, was_protected);
        return 1;
    }
    if (r > 0) {
        Msg_Print(MSG_PLAIN, "*\n* %s database corrupted with %d", kProduct, r);
        Msg_Print(MSG_PLAIN, "%s", r == 1 ? " error.\n" : " errors.\n");
        Msg_Print(MSG_PLAIN,
                  r == 1 ? "*\nWARNING:  Error detected! The database %s was left protected.\n"
                         : "*\nWARNING:  Errors detected! The database %s was left protected.\n",
                  path);
        // No restore here: a database with errors stays protected even if it was open before. With
        // r at 3 the text reads "corrupted with 3 errors."
        return 0;
    }
    // Nothing was found, but the extents went unchecked, so the result is still 0 and a backup
    // calling this counts it as a failed check.
    if (r == -999) {
        Msg_Print(MSG_PLAIN, "\n*\n* No inconsistencies found in %s database %s\n*\n\n", kProduct,
                  path);
        Msg_Print(MSG_WARNING, "The extents of the database were not checked!\n\n");
    } else if (r != -998) {
        Msg_Print(MSG_ERROR, "%s database check did not complete successfully.\n", kProduct);
    }
    // The check found no errors in these cases, so the earlier protection comes back; -998 gets
    // here without a message from this function.
    restore(path, was_protected);
    return 0;
}
