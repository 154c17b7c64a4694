// update_statistics: the checks that change nothing, then the database side
// (dbside/stvdb_upd).
#include "vrxdb/vrxdb_upd.h"

#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "vrxdb/dbside/stvdb_upd.h"
#include "vrxdb/vrxdbsh.h"

namespace {

bool canceled() {
    if (!interrupt_IsSet()) return false;
    Msg_Print(MSG_PLAIN, "Database update statistics canceled.\n");
    return true;
}

}  // namespace

// Only whether low is null matters, not its text: an empty string also passes 1 to the database
// side.
int vrxdb_upd_statistics(const char* path, const char* low) {
    if (!vrxdbsh_admin_check("Must be CM Administrator to update statistics a database.\n"))
        return 0;
    if (canceled()) return 0;
    if (!vrxdbsh_ascii_path(path)) return 0;
    if (!Path_IsDir(path)) {
        Msg_Print(MSG_ERROR, "Database %s does not exist.\n", path);
        return 0;
    }
    // Looked at again because this is the last point where stopping leaves the database untouched;
    // after it the call goes to the server.
    if (canceled()) return 0;
    return Stvdbup_update_statistics(path, low != nullptr ? 1 : 0);
}
