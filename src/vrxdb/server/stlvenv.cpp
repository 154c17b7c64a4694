// The server's environment and state (stlvenv.h). The environment key is
// the one the product reads (the normalised computer name); each value has
// its own buffer size, and a value that does not fit counts as missing.
// The status utility is started as the product starts it: quoted, so a
// blank in the installation folder stays inside the program's name.
#include "vrxdb/server/stlvenv.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/os/env.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/process.h"
#include "foundation/os/registry.h"
#include "foundation/prod/prod_files.h"
#include "foundation/wendal/wd_proc.h"
#include "ntsupport/ntsys.h"
#include "vrxdb/server/srvcreat.h"

namespace {

constexpr const char* kNoServer =
    "no or bad Stolvar database server installed in the local machine.\n";
constexpr int kStateRuns = 20;

struct EnvValue {
    const char* name;
    uint32_t size;  // bytes, terminator included
};
constexpr EnvValue kValues[] = {{"STOLVARDIR", 256},
                                {"STOLVARSERVER", 17},
                                {"TWCONFIG", 256},
                                {"STOLVARSQLHOSTS", 256},
                                {"REGMACHINE", 256}};

struct StateText {
    const char* text;
    int32_t state;
};
// The first text found decides, in this order.
constexpr StateText kStates[] = {
    {"not initialized", SRV_STATE_OFF_LINE}, {"On-Line", SRV_STATE_ON_LINE},
    {"Quiescent", SRV_STATE_QUIESCENT},      {"Cannot attach", SRV_STATE_RECOVERY},
    {"Initialization", SRV_STATE_RECOVERY},  {"Fast Recovery", SRV_STATE_RECOVERY},
    {"Shutting Down", SRV_STATE_RECOVERY},   {"Changing data structure", SRV_STATE_RECOVERY}};

}  // namespace

int StlvEnv_SetEnv() {
    char computer[16];
    if (!ntsys_GetComputerName(computer, sizeof computer)) {
        int e = errno;
        Msg_Print(MSG_ERROR, "GetComputerName() in StlvEnv_SetEnv()\n");
        Msg_Print(MSG_ERROR, "error no: %d\n", e);
        Msg_Print(MSG_ERROR, "%s", kNoServer);
        return 0;
    }
    char norm[16];
    if (!SrvCreate_ServerNameNorm(computer, norm, sizeof norm)) {
        Msg_Print(MSG_DEBUG, "SrvCreate_ServerNameNorm() in StlvEnv_SetEnv()\n");
        Msg_Print(MSG_ERROR, "%s", kNoServer);
        return 0;
    }
    std::string key = std::string("SOFTWARE\\STOLVAR\\Tidewell\\") + norm + "\\Environment";
    for (const auto& v : kValues) {
        std::vector<char> buf(v.size, '\0');
        if (!Registry_Read(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), v.name, buf.data(), v.size)) {
            Msg_Print(MSG_DEBUG,
                      "Unable to read value \"%s\" from tree:HKEY_LOCAL_MACHINE\nkey:%s\n", v.name,
                      key.c_str());
            Msg_Print(MSG_ERROR, "%s", kNoServer);
            return 0;
        }
        const char* value = buf.data();
        if (std::string_view(v.name) == "STOLVARSERVER" && *value == '\0') value = norm;
        if (!Env_Set(v.name, value)) {
            Msg_Print(MSG_ERROR, "%s", kNoServer);
            return 0;
        }
    }
    return 1;
}

int SrvState_Get(int32_t* state, const char* stvdir) {
    std::string program = Path_AddName(stvdir ? stvdir : "", prodfiles::kServerBin);
    program = Path_AddName(program.c_str(), prodfiles::kServerStatus);
    // Quoting at most doubles the text.
    std::vector<char> cmd(2 * program.size() + 16);
    if (process_create_command(cmd.data(), cmd.size(), nullptr, program.c_str(), {"-"}) ==
        nullptr) {
        Msg_Print(MSG_ERROR, "Failed to run command %s.\n", program.c_str());
        Msg_Print(MSG_ERROR, "Unable to get database server's state.\n");
        return 0;
    }
    for (int run = 0; run < kStateRuns; ++run) {
        int status = 0;
        const char* out = wendal_exec_capture(cmd.data(), nullptr, &status, 0, 0);
        if (out == nullptr) {
            Msg_Print(MSG_ERROR, "Failed to run command %s.\n", cmd.data());
            Msg_Print(MSG_ERROR, "Unable to get database server's state.\n");
            return 0;
        }
        std::string text = out;
        Msg_Print(MSG_DEBUG, "%s ==> %d.\n%s", cmd.data(), (status >> 8) & 0xff, text.c_str());
        for (const auto& s : kStates) {
            if (text.find(s.text) != std::string::npos) {
                if (state) *state = s.state;
                return 1;
            }
        }
        Msg_Print(MSG_DEBUG, "Unknown state: %s\n", text.c_str());
    }
    Msg_Print(MSG_ERROR, "Unable to get database server's state.\n");
    return 0;
}
