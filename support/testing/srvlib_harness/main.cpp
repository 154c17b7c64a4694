// srvlib_harness: drives the server library from the command line, one
// operation a run, on the server the registry's environment names and the
// configuration file $STOLVARDIR/etc/$TWCONFIG. Exit 0 when the library
// returned 1, 1 when it returned 0, 2 for a usage error.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "vrxdb/server/srvcreat.h"
#include "vrxdb/server/srvdelet.h"
#include "vrxdb/server/srvstatu.h"
#include "vrxdb/server/stlvenv.h"

namespace {

// One text serves two cases: --help prints it to stdout and exits 0, a usage error prints it to
// stderr and exits 2.
constexpr const char* kUsage =
    "usage: srvlib_harness <operation> [--no-wait]\n"
    "operations:\n"
    "  create <settings file> [--ask]   create the server from a settings file\n"
    "  status 0|1|2|3                   report: databases, dbspaces, logs, everything\n"
    "  delete [--ask]                   delete the server\n"
    "  mode up|quiescent|offline        bring the server into a mode\n"
    "  dbsa                             is the current user in the DBSA group\n"
    "  server-user                      is the server's user set up\n"
    "--no-wait ends each pause once the server's service has started.\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    bool no_wait = false, ask = false;
    // The flags are taken out wherever they stand, so "--ask delete" and "delete --ask" are the
    // same. What remains in args is the operation and its operand, which is why the checks below
    // can count words exactly.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--no-wait")
            no_wait = true;
        else if (a == "--ask")
            ask = true;
        else
            args.push_back(a);
    }
    if (args.empty()) return usage();
    // This refers into args, so args must not be changed from here on.
    const std::string& op = args[0];
    // Everything is checked before the library is touched. The status operand must be one
    // character from 0 to 3, which lets the call below convert it without parsing.
    const bool known = (op == "create" && args.size() == 2) ||
                       (op == "status" && args.size() == 2 && args[1].size() == 1 &&
                        args[1][0] >= '0' && args[1][0] <= '3') ||
                       (op == "delete" && args.size() == 1) ||
                       (op == "mode" && args.size() == 2 &&
                        (args[1] == "up" || args[1] == "quiescent" || args[1] == "offline")) ||
                       ((op == "dbsa" || op == "server-user") && args.size() == 1);
    // --ask is refused where no call would use it, while --no-wait is accepted with every
    // operation.
    if (!known || (ask && op != "create" && op != "delete")) return usage();

    Msg_SetOutput(Msg_DefaultOutput);
    interrupt_Install(interrupt_CtrlHandler);
    StlvEnv_SetServiceWait(no_wait ? 1 : 0);
    // The environment has to be set before the configuration path is asked for, because the path
    // is built from STOLVARDIR and TWCONFIG. A failure of either gives 1, the same status as an
    // operation that returned 0.
    if (!StlvEnv_SetEnv()) return 1;
    std::string config;
    if (!StlvEnv_ConfigPath(&config)) return 1;

    int ok = 0;
    if (op == "create") {
        // The structure is zeroed and given the minimum sizes before the settings file is read
        // into it. SrvCreate_LogLimits receives the structure too, so it is called after those
        // sizes are in place.
        SrvCreate_Settings s{};
        s.max_users = SRVCREATE_MIN_USERS;
        s.root_size = SRVCREATE_MIN_ROOT;
        s.temp_size = SRVCREATE_MIN_TEMP;
        s.vrx_size = SRVCREATE_MIN_VRX;
        SrvCreate_LogLimits(&s, &s.log_size);
        // The comparison is >= because the terminating null needs a byte as well: a buffer of 256
        // would take a path of at most 255 characters. The copy below relies on this when it moves
        // size() + 1 bytes.
        if (config.size() >= sizeof s.config_path) {
            Msg_Print(MSG_ERROR, "The value of %s is too long.\n", "TWCONFIG");
            return 1;
        }
        std::memcpy(s.config_path, config.c_str(), config.size() + 1);
        // The && keeps the server from being created when the settings could not be read.
        ok = SrvCreate_ReadSettingsFile(args[1].c_str(), &s, ask ? 1 : 0) &&
             SrvCreate_Server(&s, ask ? 1 : 0);
    } else if (op == "status") {
        // The digit becomes its number, '2' - '0' being 2.
        ok = SrvStatus_Report(config.c_str(), args[1][0] - '0');
    } else if (op == "delete") {
        ok = SrvDelete_Server(config.c_str(), ask ? 1 : 0);
    } else if (op == "mode") {
        // The final else can only mean "offline", since the check above admits just three words;
        // that call takes no configuration path.
        if (args[1] == "up")
            ok = SrvMode_GoUp(config.c_str());
        else if (args[1] == "quiescent")
            ok = SrvMode_Quiescent(config.c_str());
        else
            ok = SrvMode_OffLine();
    } else if (op == "dbsa") {
        ok = SrvCreate_CheckDbsaMember();
    } else {
        ok = SrvCreate_CheckServerUser();
    }
    // The library's 1 for success is turned round into the shell's 0.
    return ok ? 0 : 1;
}
