// Unprotect: removes DBLOCK from the db folder after the checks protect
// makes. Text is UTF-8 throughout, so the name needs no conversion.
#include "vrxdb/vrxdbunpr.h"

#include <unistd.h>

#include <string>

#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "vrxdb/vrxdbpr.h"

int vrxdbunpr_unprotect(const char* path) {
    const std::string db = vrxdbpr_db_folder(path, "unprotect", true);
    if (db.empty()) return 0;
    const char* joined = Path_AddName(db.c_str(), "DBLOCK");
    if (joined == nullptr) {
        Msg_Print(MSG_ERROR, "Path_AddName(%s, DBLOCK) returned NULL\n", db.c_str());
        return 0;
    }
    const std::string lock = joined;
    if (!Path_IsFile(lock.c_str())) {
        Msg_Print(MSG_PLAIN, "%s is already unprotected\n", path);
        return 1;
    }
    Msg_Print(MSG_DEBUG, "Unprotecting database %s\n", path);
    if (unlink(lock.c_str()) != 0) {
        Msg_Print(MSG_ERROR, "Error unprotecting %s\n", path);
        return 0;
    }
    Msg_Print(MSG_DEBUG, "%s is unprotected\n", path);
    return 1;
}
