// The database side of clr_binvals: the connection name and its server, the
// client set-up, then the clearing tool from its argument vector with its
// default step size. Nothing is protected or locked: the tool works in its
// own connection.
#include "vrxdb/dbside/stvdb_clear.h"

#include <string>

#include "db/dbutil/stvdbut.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/process.h"
#include "foundation/prod/prod.h"

// Turns the database path into a connection name, takes the server name out of it, sets the client
// up for that server and runs vrxdb_clear_binvals as a command with the connection name as its one
// argument. Each step needs the one before it, and the first that fails prints a message and
// returns 0. The result is 1 only when the tool's status is 0.
int Stvdbcl_clear(const char* path) {
    char conn[1024];
    if (!Stvdbut_get_database_name(path, conn, sizeof conn)) {
        Msg_Print(MSG_ERROR, "Cannot get database name for %s.\n", path);
        return 0;
    }
    Msg_Print(MSG_DEBUG, "database name is %s\n", conn);
    const std::string connection = conn;
    const std::size_t at = connection.find('@');
    // npos has to be tested first: npos + 1 wraps to 0, so a name without '@' would pass the
    // second test and be taken whole as the server. "db@" stops at the second test, since at + 1
    // is 3 and the size is 3.
    if (at == std::string::npos || at + 1 >= connection.size()) {
        Msg_Print(MSG_ERROR, "Database name %s does not contain server name.\n", conn);
        return 0;
    }
    const std::string server = connection.substr(at + 1);
    Msg_Print(MSG_DEBUG, "Database server is %s\n", server.c_str());
    if (!Stvdbut_setup_connection(server.c_str())) {
        Msg_Print(MSG_ERROR,
                  "Cannot clear the binvals in database %s since information needed to connect "
                  "to the database server %s cannot be set.\n",
                  path, server.c_str());
        return 0;
    }
    const char* dir = prod_GetDbutilDir();
    const char* joined = Path_AddName(dir != nullptr ? dir : "", "vrxdb_clear_binvals");
    const std::string tool = joined != nullptr ? joined : "";
    if (tool.empty() || !Path_IsFile(tool.c_str())) {
        Msg_Print(MSG_ERROR,
                  "The file %s cannot be found.  Clearing the database's binvals cannot "
                  "continue.\n",
                  tool.c_str());
        return 0;
    }
    char command[4096];
    if (process_create_command(command, sizeof command, nullptr, tool.c_str(), {conn}) == nullptr) {
        Msg_Print(MSG_ERROR, "process_create_command failed.\n");
        return 0;
    }
    Msg_Print(MSG_DEBUG, "About to execute command: %s\n", command);
    // The last point at which a cancel counts. The flag is not read again, so after this the
    // tool's status alone decides the result.
    if (interrupt_IsSet()) {
        Msg_Print(MSG_PLAIN, "Clearing database binvals canceled.\n");
        return 0;
    }
    Msg_Print(MSG_PLAIN, "Clearing the binvals of database %s.\n", path);
    const int status = process_exec_system(command);
    if (status != 0) {
        Msg_Print(MSG_ERROR, "Could not clear binvals in database %s\n", path);
        Msg_Print(MSG_DEBUG, "process_exec_system(%s) returned %d\n", command, status);
        return 0;
    }
    Msg_Print(MSG_PLAIN, "binvals cleared in database %s.\n", path);
    return 1;
}
