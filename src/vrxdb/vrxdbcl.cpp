// clr_binvals: the checks that change nothing, then the database side
// (dbside/stvdb_clear) that runs the clearing tool.
#include "vrxdb/vrxdbcl.h"

#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "vrxdb/dbside/stvdb_clear.h"
#include "vrxdb/vrxdbsh.h"

int vrxdbcl_clr_binvals(const char* path) {
    if (!vrxdbsh_admin_check("Must be CM Administrator to clear a database's binvals.\n")) return 0;
    // The null and empty test comes before the path is handed to the helpers below or printed with
    // %s.
    if (path == nullptr || *path == '\0') {
        Msg_Print(MSG_ERROR, "A database path is required for clr_binvals.\n");
        return 0;
    }
    if (!vrxdbsh_ascii_path(path)) return 0;
    if (!Path_IsDir(path)) {
        Msg_Print(MSG_ERROR, "Database path %s does not exist.\n", path);
        return 0;
    }
    // The last look for an interrupt before the clearing starts; up to here nothing in the
    // database has been touched, so stopping needs no clean-up.
    if (interrupt_IsSet()) {
        Msg_Print(MSG_PLAIN, "Clearing database binvals canceled.\n");
        return 0;
    }
    return Stvdbcl_clear(path);
}
