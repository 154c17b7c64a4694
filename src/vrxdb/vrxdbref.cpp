// Refresh: creates or empties restart_sessions in the db folder, owner-only.
// Unlike protect it makes no ASCII check.
#include "vrxdb/vrxdbref.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/winsvc.h"
#include "vrxdb/vrxdbpr.h"

// Takes the db folder from the checks that protect uses, and does not ask whether the file exists:
// a repeated refresh empties it again.
int vrxdbref_refresh(const char* path) {
    const std::string db = vrxdbpr_db_folder(path, "refresh", false);
    if (db.empty()) return 0;
    Msg_Print(MSG_DEBUG, "Refreshing database %s\n", path);
    const char* joined = Path_AddName(db.c_str(), "restart_sessions");
    if (joined == nullptr) {
        Msg_Print(MSG_ERROR, "Path_AddName(%s, restart_sessions) returned NULL\n", db.c_str());
        return 0;
    }
    const std::string file = joined;
    // O_NOFOLLOW refuses a symbolic link under this name, so that truncation stays within the db
    // folder.
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Msg_Print(MSG_ERROR, "Error refreshing %s.  Could not open file %s\n", path, file.c_str());
        return 0;
    }
    close(fd);
    // The mode 0600 above counts just when open creates the file, so this call is also what covers
    // one that was already there.
    if (!Fs_MakeFileSecure(file.c_str(), 1)) {
        Msg_Print(MSG_ERROR, "Failed to make file secure: %s.\n", file.c_str());
        return 0;
    }
    return 1;
}
