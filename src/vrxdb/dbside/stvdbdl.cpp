// Drops a server database. The connection name comes from our own
// stolvardb or from a checked name, and the client's name rule refuses
// anything else before the statement runs.
#include "vrxdb/dbside/stvdbdl.h"

#include <string>

#include "db/dbutil/dbutil.h"
#include "db/dbutil/stvdbut.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "stvclient/stv.h"

// Removes a server database with a "drop database" statement. Stvdbdl_delete starts from a path,
// sets up the client, looks up the connection name and passes it to Stvdbdl_drop. Create calls the
// drop directly with a name when it has to undo its own work. Both return 1 only when the
// statement succeeded.
int Stvdbdl_drop(const char* connection_name, int ignore_interrupt) {
    Msg_Print(MSG_PLAIN, "\nDeleting STOLVAR database %s\n", connection_name);
    // Read once, before anything on the server is touched. Create's clean-up passes 1 because its
    // drop must go ahead even after a cancel.
    if (!ignore_interrupt && interrupt_IsSet()) {
        Msg_Print(MSG_PLAIN, "Database delete canceled.\n");
        return 0;
    }
    if (!stvdbut_valid_connection_name(connection_name)) {
        Msg_Print(MSG_ERROR, "Failed to delete STOLVAR database %s\n", connection_name);
        return 0;
    }
    // The client refuses to drop the database it has open.
    if (dbu_is_open()) dbu_close();
    // A caller may arrive without having opened a database, so the runtime is registered here
    // before the statement runs.
    stv::register_runtime();
    const std::string sql = std::string("drop database ") + connection_name;
    if (!dbu_exec(sql.c_str())) {
        Msg_Print(MSG_ERROR, "Failed to delete STOLVAR database %s\n", connection_name);
        return 0;
    }
    Msg_Print(MSG_PLAIN, "Successfully deleted STOLVAR database %s\n", connection_name);
    return 1;
}

// Does not read the interrupt flag itself; it passes ignore_interrupt on, and the drop decides. A
// failure in the steps before that leaves the database in place.
int Stvdbdl_delete(const char* path, int ignore_interrupt) {
    if (!Stvdbut_init_db_connection(path)) {
        Msg_Print(MSG_ERROR,
                  "Cannot delete database %s since information needed to connect to the database "
                  "server cannot be set.\n",
                  path);
        return 0;
    }
    const char* db = Path_AddName(path, "db");
    if (db == nullptr) {
        Msg_Print(MSG_ERROR, "PathAddName(%s, %s) returned NULL\n", path, "db");
        return 0;
    }
    // Keeps its own copy, so the next Path_AddName call does not get its own earlier result as
    // input.
    const std::string folder = db;
    if (Path_AddName(folder.c_str(), "stolvardb") == nullptr) {
        Msg_Print(MSG_ERROR, "PathAddName(%s, %s) returned NULL\n", folder.c_str(), "stolvardb");
        return 0;
    }
    char name[256] = {};
    if (!Stvdbut_get_database_name(path, name, sizeof name)) {
        Msg_Print(MSG_ERROR, "Cannot get database name for %s\n", path);
        return 0;
    }
    Msg_Print(MSG_DEBUG, "database name is %s\n", name);
    return Stvdbdl_drop(name, ignore_interrupt);
}
