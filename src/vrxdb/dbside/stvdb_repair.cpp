// The database side of repair. The tools rebuild each table or index in one
// transaction of their own, so a tool that fails or is killed leaves the
// database as it was; the tool is started from its argument vector, the
// name passed as one word (an empty one included).
#include "vrxdb/dbside/stvdb_repair.h"

#include <string>

#include "db/dbutil/stvdbut.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/process.h"
#include "foundation/prod/prod.h"

namespace {
constexpr const char* kProduct = "Brenlow Ostrale Korvane";
}  // namespace

int Stvdbre_repair(const char* path, int index, const char* name) {
    char conn[1024];
    if (!Stvdbut_get_database_name(path, conn, sizeof conn)) {
        Msg_Print(MSG_ERROR, "Cannot get database name for %s\n", path);
        return 0;
    }
    if (!Stvdbut_init_db_connection(path)) {
        Msg_Print(MSG_ERROR,
                  "Cannot repair database %s since information needed to connect to the database "
                  "server cannot be set.\n",
                  path);
        return 0;
    }
    const char* dir = prod_GetDbutilDir();
    const char* joined =
        Path_AddName(dir != nullptr ? dir : "", index ? "vrxdb_index_stv" : "vrxdb_table_stv");
    const std::string tool = joined != nullptr ? joined : "";
    if (tool.empty() || !Path_IsFile(tool.c_str())) {
        Msg_Print(MSG_ERROR, "The file %s cannot be found.  The database repair cannot continue.\n",
                  tool.c_str());
        return 0;
    }
    char command[4096];
    if (process_create_command(command, sizeof command, nullptr, tool.c_str(),
                               {conn, "-repair", "-v", index ? "-index" : "-table",
                                name != nullptr ? name : ""}) == nullptr) {
        Msg_Print(MSG_ERROR, "could not build repair command\n");
        Msg_Print(MSG_DEBUG, "process_create_command failed.\n");
        return 0;
    }
    Msg_Print(MSG_DEBUG, "About to execute command: %s\n", command);
    if (interrupt_IsSet()) {
        Msg_Print(MSG_PLAIN, "Database repair canceled.\n");
        return 0;
    }
    const int status = process_exec_system(command);
    if (status != 0) {
        Msg_Print(MSG_ERROR, "Could not repair database %s.\n", path);
        Msg_Print(MSG_DEBUG, "process_exec_system return status = %d\n", status);
        return 0;
    }
    Msg_Print(MSG_PLAIN, "%s database %s repaired successfully\n", kProduct, path);
    return 1;
}
