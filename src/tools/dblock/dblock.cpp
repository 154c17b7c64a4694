// The lock tool (dblock.h). The command goes to /bin/sh -c as the operator
// wrote it: running a command line is the tool's job. The checkpoint after
// the locks makes a copy of the database file complete without its log.
#include "tools/dblock/dblock.h"

#include <string>

#include "db/dbutil/dbutil.h"
#include "foundation/os/msg.h"
#include "foundation/os/process.h"
#include "stvclient/stv.h"
#include "tools/common/tool_start.h"
#include "tools/upgrades/update_conv.h"

namespace {

// The failure of a statement: the error pair, the work dropped, exit 1.
int step_failed(const char* label) {
    update_sql_failed(label);
    if (stv::in_work()) stv::rollback_work();
    dbu_close();
    return 1;
}

// The command's exit code from its wait status; 255 for a signal or a
// command that could not be started.
int command_exit(int wait_status) {
    if (wait_status < 0 || (wait_status & 0xff) != 0) return 255;
    return (wait_status >> 8) & 0xff;
}

}  // namespace

int dblock_main(int argc, char** argv) {
    if (argc < 3) {
        Msg_Print(MSG_ERROR, "usage: %s <dbname> <command>\n", tool_program_name());
        return 1;
    }
    const char* db = argv[1];
    Msg_Print(MSG_PLAIN, "opening database %s...\n", db);
    if (!dbu_open_db(db, 0)) {
        Msg_Print(MSG_ERROR, "Failed to select database %s, aborting\n", db);
        return 1;
    }
    if (!dbu_set_lock_mode(0)) {
        Msg_Print(MSG_ERROR, "Failed to set lock mode to wait.\n");
        dbu_close();
        return 1;
    }
    if (!stv::begin_work()) return step_failed("begin work");
    Msg_Print(MSG_PLAIN, "locking tables...\n");
    for (const char* table :
         {"attrib", "bind", "bsite", "compver", "control", "relate", "release"}) {
        // The release is read with control locked and before relate.
        if (std::string(table) == "relate") dbu_get_dbversion();
        const std::string sql = std::string(" lock table ") + table + " in share mode";
        if (!stv::execute_immediate(sql))
            return step_failed(("lock " + std::string(table)).c_str());
    }
    if (!stv::checkpoint()) return step_failed("checkpoint");
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char* shell_argv[] = {sh, dash_c, argv[2], nullptr};
    const int status = command_exit(process_exec_argv(shell_argv));
    if (!stv::rollback_work()) {
        update_sql_failed("rollback work");
        dbu_close();
        return 1;
    }
    if (!dbu_close()) return 1;
    return status;
}
