// serverinfo_stv: prints the value of one parameter of the database
// server's configuration file, so scripts need not parse the file.
//
//   serverinfo_stv <parameter> [<twconfig>]
#include <string>

#include "foundation/os/env.h"
#include "foundation/os/msg.h"
#include "tools/common/tool_start.h"
#include "tools/srvinfo/srvinfo.h"

namespace {

// The variable's value, or `fallback` put into the environment.
std::string env_or_default(const char* name, const std::string& fallback) {
    const char* v = Env_Get(name);
    if (v != nullptr && *v != '\0') return v;
    Env_Set(name, fallback.c_str());
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    tool_start(argc, argv, TOOL_SINK_DEFAULT);
    if (argc != 2 && argc != 3) {
        Msg_Print(MSG_ERROR, "Usage: %s <parameter> [<twconfig>]\n", tool_program_name());
        return tool_exit(1);
    }
    const std::string home = env_or_default("VRX_HOME", "/usr/local/vrx");
    const std::string server_dir = env_or_default("STOLVARDIR", home + "/stolvar");
    if (!srvinfo_open_config(server_dir.c_str(), argc == 3 ? argv[2] : nullptr)) {
        Msg_Print(MSG_ERROR,
                  "Did you specify a valid server name with -s or set your TWCONFIG correctly?\n");
        return tool_exit(1);
    }
    srvinfo_read_config();
    int status = 0;
    if (!srvinfo_print_param(argv[1])) {
        Msg_Print(MSG_ERROR, "Incorrect parameter : %s\n", argv[1]);
        status = 1;
    }
    srvinfo_close_config();
    return tool_exit(status);
}
