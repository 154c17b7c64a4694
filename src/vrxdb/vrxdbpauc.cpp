// prepare_admin_user_change for one database: the administrator and path
// checks, the shutdown (whose result does not stop the preparation: the
// database stays protected either way), then the database side
// (dbside/stvdb_pauc).
#include "vrxdb/vrxdbpauc.h"

#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "vrxdb/dbside/stvdb_pauc.h"
#include "vrxdb/vrxdbsh.h"

int vrxdbpauc_prepare_admin_user_change(const char* path, const char* user, const char* domain) {
    if (!vrxdbsh_admin_check("Must be CM Administrator to prepare to change the admin user.\n"))
        return 0;
    if (path == nullptr || !Path_IsDir(path)) {
        Msg_Print(MSG_ERROR, "Database %s does not exist.\n", path != nullptr ? path : "");
        return 0;
    }
    vrxdbsh_shutdown(path);
    return Stvdbpauc_prepare(path, user, domain);
}
