// Protect: creates DBLOCK in the db folder, owner-only. The common checks
// of protect, unprotect and refresh live here too.
#include "vrxdb/vrxdbpr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/os/env.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/winsvc.h"
#include "vrxdb/vrxdbut.h"

// Callers test the result with empty(), so each failing check prints its message and returns "".
// The administrator check comes first, so other users learn nothing about the path.
std::string vrxdbpr_db_folder(const char* path, const char* must_be, bool ascii_check) {
    if (!vrxdbut_check_admin_user()) {
        // errno 0 means the check worked and the user is not the administrator, so the refused
        // action is named. With any other value the check itself failed and has already printed
        // the reason.
        if (errno == 0)
            Msg_Print(MSG_ERROR, "Must be CM Administrator to %s a database.\n", must_be);
        return "";
    }
    // From here on a null path is treated as empty, so the messages and Path_AddName do not
    // receive a null pointer.
    if (path == nullptr) path = "";
    if (ascii_check && !Env_IsAscii(path)) {
        Msg_Print(MSG_ERROR,
                  "The path you have specified contains invalid characters.\nPlease ensure that "
                  "you enter ASCII characters only.\n");
        return "";
    }
    const char* db = Path_AddName(path, "db");
    if (db == nullptr) {
        Msg_Print(MSG_ERROR, "Path_AddName(%s, %s) returned NULL\n", path, "db");
        return "";
    }
    std::string folder = db;
    if (!Path_IsDir(folder.c_str())) {
        Msg_Print(MSG_ERROR, "Database path %s does not exist\n", folder.c_str());
        return "";
    }
    return folder;
}

int vrxdbpr_protect(const char* path) {
    const std::string db = vrxdbpr_db_folder(path, "protect", true);
    if (db.empty()) return 0;
    Msg_Print(MSG_DEBUG, "Protecting database %s\n", path);
    const char* joined = Path_AddName(db.c_str(), "DBLOCK");
    if (joined == nullptr) {
        Msg_Print(MSG_ERROR, "Path_AddName(%s, DBLOCK) returned NULL\n", db.c_str());
        return 0;
    }
    const std::string lock = joined;
    // Protecting twice succeeds and leaves the existing DBLOCK untouched, so callers can protect
    // without asking first.
    if (Path_IsFile(lock.c_str())) {
        Msg_Print(MSG_PLAIN, "%s is already protected\n", path);
        return 1;
    }
    // O_NOFOLLOW makes the open fail when DBLOCK is a symbolic link, so O_TRUNC cannot empty a
    // file elsewhere.
    const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Msg_Print(MSG_ERROR, "Error protecting %s.  Could not open file %s\n", path, lock.c_str());
        return 0;
    }
    Msg_Print(MSG_DEBUG, "%s is protected\n", path);
    // Nothing is written: protect and unprotect look just at whether the file is there.
    close(fd);
    if (!Fs_MakeFileSecure(lock.c_str(), 1)) {
        Msg_Print(MSG_ERROR, "Failed to make file secure: %s.\n", lock.c_str());
        return 0;
    }
    return 1;
}
