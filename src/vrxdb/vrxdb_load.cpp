// Load and the checks it shares with unpack. create leaves the database
// protected; load unprotects it only after the loader and the index step
// succeeded. With nocreate the existing database is protected around the
// load in the same way, and a failure leaves it protected with nothing
// removed.
#include "vrxdb/vrxdb_load.h"

#include <cerrno>
#include <string>

#include "db/dbutil/stvdbut.h"
#include "foundation/os/env.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "vrxdb/vrxdbcr.h"
#include "vrxdb/vrxdbpr.h"
#include "vrxdb/vrxdbunpr.h"
#include "vrxdb/vrxdbut.h"

// The match is exact and case-sensitive, and a NULL kind is read as an empty string, so it is
// refused rather than dereferenced.
bool vrxdbld_known_kind(const char* kind) {
    const std::string k = kind != nullptr ? kind : "";
    return k == "stolvar" || k == "oracle";
}

// The checks run in order and the first failure returns 0. setup.source is filled before
// setup.server, so a failure can leave setup half filled; callers may use it only after a return
// of 1.
int vrxdbld_checks(bool unpack, const char* source, const char* path, const char* server,
                   bool overwrite, bool existing_ok, VrxdbLoadSetup& setup) {
    const char* word = unpack ? "unpack" : "load";
    const std::string kind = Stvdbut_dbms_name();
    // The message appears only when errno is 0. With any other errno the refusal returns 0 with no
    // text printed here.
    if (!vrxdbut_check_admin_user()) {
        if (errno == 0) Msg_Print(MSG_ERROR, "Must be CM Administrator to %s a database.\n", word);
        return 0;
    }
    if (path == nullptr || *path == '\0') {
        Msg_Print(MSG_ERROR, "A database path is required for %s.\n", word);
        return 0;
    }
    if (!Env_IsAscii(path)) {
        Msg_Print(MSG_ERROR,
                  "The path you have specified contains invalid characters.\nPlease ensure that "
                  "you enter ASCII characters only.\n");
        return 0;
    }
    if (!vrxdbut_require_db_name(path)) return 0;
    if (!vrxdbut_parent_is_dir(path, "Parent database directory does not exist: %s.\n")) return 0;
    // An existing path passes only with existing_ok, and a missing one fails only with overwrite.
    // A plain load therefore needs a path that is not there yet, while an overwrite needs one that
    // is.
    if (Path_IsThere(path)) {
        if (!existing_ok) {
            Msg_Print(MSG_ERROR, "Database path already exists: %s.\n", path);
            return 0;
        }
    } else if (overwrite) {
        Msg_Print(MSG_ERROR, "Database path does not exists: %s.\n", path);
        return 0;
    }
    if (!Path_IsAbsolute(path)) {
        Msg_Print(MSG_ERROR, "Path specified for database is not a UNC path: %s\n", path);
        return 0;
    }
    // The word for standard input depends on the command: load takes "stdin" and unpack takes "-".
    // A load given "-" treats it as a file name and makes it absolute.
    const std::string std_name = unpack ? "-" : "stdin";
    // NULL is tested first because a std::string must not be compared with a null pointer.
    if (source == nullptr || std_name != source) {
        const char* abs = source != nullptr ? Path_MakeAbsolute(source) : nullptr;
        if (abs == nullptr) {
            Msg_Print(MSG_ERROR, "Error making path absolute: %s\n", source ? source : "");
            return 0;
        }
        setup.source = abs;
        // A named pipe serves as well as a file.
        if (!Path_IsThere(setup.source.c_str()) || Path_IsDir(setup.source.c_str())) {
            Msg_Print(MSG_ERROR,
                      unpack ? "Packfile does not exist: %s.\n" : "Dumpfile does not exist: %s.\n",
                      setup.source.c_str());
            return 0;
        }
    } else {
        setup.source = std_name;
    }
    if (unpack)
        Msg_Print(MSG_PLAIN, "Unpacking database %s.\n", path);
    else
        Msg_Print(MSG_PLAIN, "loading database %s.\n", path);
    // Nothing has been created or protected yet, so a cancel here needs no clean-up.
    if (interrupt_IsSet()) {
        Msg_Print(MSG_PLAIN, "Database %s canceled.\n", word);
        return 0;
    }
    // The vendor is checked here only when the default server must be looked up. A caller that
    // names a server skips this test, which is why load tests the kind again later.
    if (server == nullptr) {
        if (!vrxdbld_known_kind(kind.c_str())) {
            Msg_Print(MSG_ERROR, "Unknown database vendor: %s.\n", kind.c_str());
            return 0;
        }
        char s[129] = {}, h[65] = {};
        if (Stvdbut_dflt_server(s, sizeof s, h, sizeof h) == nullptr) {
            Msg_Print(MSG_ERROR,
                      "Cannot get default database server.  Please specify /server option.\n");
            return 0;
        }
        setup.server = s;
    } else {
        setup.server = server;
    }
    if (!Stvdbut_setup_connection(setup.server.c_str())) {
        Msg_Print(MSG_ERROR,
                  "Cannot %s database %s since information needed to connect to the database "
                  "server %s cannot be set.\n",
                  word, path, setup.server.c_str());
        return 0;
    }
    return 1;
}

namespace {

// The clean-up of load; always 0.
int clean_up(const char* path, bool overwrite, bool nocreate) {
    // nocreate is tested before overwrite, so when both are given the database that was there
    // before the load is still left alone.
    if (nocreate) return 0;
    vrxdbcr_cleanup(overwrite ? 1 : 2, path);
    return 0;
}

}  // namespace

// Both options are switches by presence: any non-NULL pointer, even to an empty string, turns them
// on. If both are set, nocreate decides that no create runs, while overwrite still makes the
// checks demand an existing path.
int vrxdb_load(const char* input, const char* path, const char* server, const char* space,
               const char* overwrite_opt, const char* nocreate_opt) {
    const bool overwrite = overwrite_opt != nullptr, nocreate = nocreate_opt != nullptr;
    VrxdbLoadSetup setup;
    if (!vrxdbld_checks(false, input, path, server, overwrite, overwrite || nocreate, setup))
        return 0;
    if (!nocreate) {
        // Failures up to and including this step return directly; clean_up is used only once
        // create or protect has succeeded.
        if (!vrxdbcr_create(setup.server.c_str(), path, space, nullptr, 1, overwrite ? 1 : 0)) {
            Msg_Print(MSG_ERROR, "Database create failed for database %s.\n", path);
            return 0;
        }
    } else if (!vrxdbpr_protect(path)) {
        // The database is marked while it is incomplete, as create marks it.
        return 0;
    }
    // This is the last look at the interrupt flag in this function; after it, the outcome rests on
    // the loader and the unprotect.
    if (interrupt_IsSet()) {
        Msg_Print(MSG_PLAIN, "Database load canceled.  Cleaning up.\n");
        return clean_up(path, overwrite, nocreate);
    }
    const std::string kind = Stvdbut_dbms_name();
    if (!vrxdbld_known_kind(kind.c_str())) {
        Msg_Print(MSG_ERROR, "Unknown database vendor: %s.\n", kind.c_str());
        return clean_up(path, overwrite, nocreate);
    }
    if (!Stvdbut_load(path, setup.server.c_str(), setup.source.c_str(), 0))
        return clean_up(path, overwrite, nocreate);
    Msg_Print(MSG_DEBUG, "Successfully loaded database.\n");
    // Unprotecting comes last, so the mark stays on for the whole load. A failure here counts as a
    // failed load and takes the same clean-up path, although the data is already in.
    if (!vrxdbunpr_unprotect(path)) {
        Msg_Print(MSG_ERROR, "Database unprotect failed for %s.\n", path);
        return clean_up(path, overwrite, nocreate);
    }
    Msg_Print(MSG_PLAIN, "Database loaded successfully.\n");
    return 1;
}
