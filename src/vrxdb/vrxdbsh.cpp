// Shutdown: protects the directory the database records as its DBPATH,
// then runs the script runner's session shutdown with the product's
// administration libraries. Nothing here unprotects: the administrator
// does that once the sessions are gone.
#include "vrxdb/vrxdbsh.h"

#include <cerrno>
#include <string>

#include "foundation/os/env.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/process.h"
#include "foundation/prod/prod.h"
#include "vrxdb/vrxdb_info.h"
#include "vrxdb/vrxdbpr.h"
#include "vrxdb/vrxdbut.h"

namespace {

constexpr const char* kProduct = "Brenlow Ostrale Korvane";

// Polled three times during a shutdown: before the database is touched, after it is protected, and
// right before the runner starts. After the second or third, DBLOCK stays in place.
bool canceled() {
    if (!interrupt_IsSet()) return false;
    Msg_Print(MSG_PLAIN, "Database shutdown canceled.\n");
    return true;
}

// A null dir is taken as empty, and out changes only on success. Returning bool lets the caller
// chain the joins with ||.
bool join(const char* dir, const char* name, std::string& out) {
    const char* joined = Path_AddName(dir != nullptr ? dir : "", name);
    if (joined == nullptr) {
        Msg_Print(MSG_ERROR, "Path_AddName(%s, %s) failed.\n", dir != nullptr ? dir : "", name);
        return false;
    }
    out = joined;
    return true;
}

}  // namespace

int vrxdbsh_admin_check(const char* refusal) {
    if (vrxdbut_check_admin_user()) return 1;
    // A nonzero errno means the check could not be carried out and has printed why, so the refusal
    // would be misleading.
    if (errno == 0) Msg_Print(MSG_ERROR, "%s", refusal);
    return 0;
}

int vrxdbsh_ascii_path(const char* path) {
    if (Env_IsAscii(path != nullptr ? path : "")) return 1;
    Msg_Print(MSG_ERROR,
              "The path you have specified contains invalid characters.\nPlease ensure that "
              "you enter ASCII characters only.\n");
    return 0;
}

int vrxdbsh_shutdown(const char* path) {
    if (!vrxdbsh_admin_check("Must be CM Administrator to shutdown a database.\n")) return 0;
    // Null becomes empty and then has to pass the directory check below like any other path.
    if (path == nullptr) path = "";
    if (!vrxdbsh_ascii_path(path)) return 0;
    if (canceled()) return 0;
    if (!Path_IsDir(path)) {
        Msg_Print(MSG_ERROR, "Database %s does not exist.\n", path);
        return 0;
    }
    // From here on the recorded DBPATH replaces the path given by the caller: it is what gets
    // protected, handed to the script and named in the final message.
    char dbpath[4096];
    if (!vrxdb_info(path, VRXDB_INFO_DBPATH, dbpath, sizeof dbpath)) {
        Msg_Print(MSG_ERROR, "vrxdb_info() failed.\n");
        return 0;
    }
    Msg_Print(MSG_DEBUG, "DBPATH=%s\n", dbpath);
    // Comes before the runner, so the mark is in place while sessions are being ended. A database
    // that is already protected passes, which allows a shutdown to be repeated after a failure.
    if (!vrxdbpr_protect(dbpath)) {
        Msg_Print(MSG_ERROR, "Database protect failed for %s.\n", dbpath);
        return 0;
    }
    Msg_Print(MSG_DEBUG, "Database is protected.\n");
    if (canceled()) return 0;
    std::string runner, lib, rfclib, adminlib, apilib;
    // The order matters: lib has to be filled before the three library names are built from it,
    // and || works from left to right and stops at the first failure.
    if (!join(prod_GetBindir(), "vrx_aci", runner) || !join(prod_GetHome(), "lib", lib) ||
        !join(lib.c_str(), "rfclib.a", rfclib) || !join(lib.c_str(), "adminlib.a", adminlib) ||
        !join(lib.c_str(), "libAPIqv.a", apilib))
        return 0;
    char command[4096];
    // The libraries go first, each behind its own -l, then the script's two names and the database
    // path as the last argument. A null result means that no command was built.
    if (process_create_command(command, sizeof command, nullptr, runner.c_str(),
                               {"-l", rfclib.c_str(), "-l", adminlib.c_str(), "-l", apilib.c_str(),
                                "rfc_shutdown", "Shutdown_db", dbpath}) == nullptr) {
        Msg_Print(MSG_ERROR, "process_create_command failed.\n");
        return 0;
    }
    Msg_Print(MSG_DEBUG, "About to execute command: %s\n", command);
    if (canceled()) return 0;
    // On a nonzero status the database is left protected, so another attempt starts from the same
    // state.
    if (process_exec_system(command) != 0) {
        Msg_Print(MSG_ERROR, "Database shutdown failed.\nUsers may still be in the database.\n");
        return 0;
    }
    Msg_Print(MSG_PLAIN, "%s database %s is now inactive.\n", kProduct, dbpath);
    Msg_Print(MSG_PLAIN, "Use 'vrxdb unprotect' to make it usable again.\n");
    return 1;
}
