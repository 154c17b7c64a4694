// vrxdb_update: brings one database to the installed schema, or with a
// second argument beginning with '-' (documented as -a) repairs the owner
// and modify-time columns of component versions.
#include <cstdio>
#include <cstring>
#include <string>

#include "db/dbutil/dbutil.h"
#include "db/dbutil/stvdbut.h"
#include "foundation/os/msg.h"
#include "tools/common/tool_start.h"
#include "tools/upgrades/update_attributes.h"
#include "tools/upgrades/vrxdb_update.h"

namespace {

int run(int argc, char** argv) {
    const bool attributes = argc == 3 && argv[2][0] == '-';
    if (argc != 2 && !attributes) {
        Msg_Print(MSG_ERROR, "usage: %s <database_name|database_path> [-a]\n", tool_program_name());
        return 1;
    }
    // A connection name never holds a path separator: anything with one is
    // a database directory ('\' is read as '/').
    std::string arg = argv[1];
    for (char& c : arg)
        if (c == '\\') c = '/';
    std::string name = arg;
    if (arg.find('/') != std::string::npos) {
        char buffer[128];
        if (!Stvdbut_get_database_name(arg.c_str(), buffer, sizeof buffer)) {
            Msg_Print(MSG_ERROR, "Could not determine the database name from the path %s.\n",
                      argv[1]);
            return 1;
        }
        name = buffer;
    }
    if (!dbu_open_db(name.c_str(), 1)) {
        Msg_Print(MSG_ERROR, "Could not open database %s.\n", name.c_str());
        return 1;
    }
    Msg_Print(MSG_PLAIN, "set lock mode to wait\n");
    std::fflush(stdout);
    if (!dbu_set_lock_mode(0)) {
        Msg_Print(MSG_ERROR, "Failed to set lock mode to wait, aborting\n");
        return 1;
    }
    const int ok = attributes ? update_attributes() : update_schema_default(name.c_str());
    if (!ok || !dbu_close()) return 1;
    Msg_Print(MSG_PLAIN, attributes ? "Database attribute update completed successfully.\n"
                                    : "Database schema update completed successfully.\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tool_start(argc, argv, TOOL_SINK_DEFAULT);
    return tool_exit(run(argc, argv));
}
