// update, upgrade, sa_mdlinst and auth: the one-child subcommands. Every
// child runs from an argument vector, so no word of the caller is parsed
// again; the command line is still rendered (with its 4096-byte limit) for
// the debug trace. Streams are flushed first so the child's output follows
// ours in order.
#include "vrxdb/vrxdb_run.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/process.h"
#include "foundation/prod/prod.h"
#include "vrxdb/server/stlvenv.h"

namespace {

constexpr std::size_t kCommandMax = 4096;
constexpr const char* kNoEnv = "Could not set Stolvar environment.";

// folder/name, or "" after printing why.
std::string join(const char* folder, const char* name) {
    const std::string dir = folder != nullptr ? folder : "";
    const char* p = folder != nullptr ? Path_AddName(dir.c_str(), name) : nullptr;
    if (p == nullptr) {
        Msg_Print(MSG_ERROR, "Path_AddName(%s, %s) failed.\n", folder ? dir.c_str() : "(null)",
                  name);
        return "";
    }
    return p;
}

std::string lib_dir() {
    const char* home = prod_GetHome();
    return home != nullptr ? join(home, "lib") : join(nullptr, "lib");
}

// Renders the vector as a command line for the trace; false (printed) when
// it does not fit.
bool show_command(const std::vector<std::string>& argv) {
    std::vector<const char*> args;
    for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i].c_str());
    char line[kCommandMax];
    if (process_create_command(line, sizeof line, nullptr, argv[0].c_str(),
                               std::span<const char* const>(args.data(), args.size())) == nullptr) {
        Msg_Print(MSG_ERROR, "Could not build command to call %s\n", argv[0].c_str());
        Msg_Print(MSG_DEBUG, "process_create_command failed.\n");
        return false;
    }
    Msg_Print(MSG_DEBUG, "About to execute command: %s\n", line);
    return true;
}

// The child's wait status, or -1 (printed) when it could not start.
int run(const std::vector<std::string>& argv) {
    std::vector<char*> v;
    for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    std::fflush(nullptr);
    const int status = process_exec_argv(v.data());
    if (status < 0) Msg_Print(MSG_ERROR, "Could not start %s.\n", argv[0].c_str());
    return status;
}

bool set_env() {
    if (StlvEnv_SetEnv()) return true;
    Msg_Print(MSG_ERROR, "%s", kNoEnv);
    return false;
}

// The runner and its "-l <lib>/<library>" pairs.
bool runner_with(std::initializer_list<const char*> libraries, std::vector<std::string>& argv) {
    std::string runner = join(prod_GetBindir(), "vrx_aci");
    if (runner.empty()) return false;
    const std::string lib = lib_dir();
    if (lib.empty()) return false;
    argv = {runner};
    for (const char* l : libraries) {
        std::string p = join(lib.c_str(), l);
        if (p.empty()) return false;
        argv.push_back("-l");
        argv.push_back(p);
    }
    return true;
}

}  // namespace

int vrxdb_run_update(const char* path) {
    const std::string program = join(prod_GetDbutilDir(), "vrxdb_update");
    if (program.empty()) return 0;
    if (Path_IsThere(program.c_str()) != 1) {
        Msg_Print(MSG_ERROR,
                  "The file %s does not exist.  Cannot continue with the update of database %s.\n",
                  program.c_str(), path);
        return 0;
    }
    const std::vector<std::string> argv = {program, path};
    if (!show_command(argv)) return 0;
    if (!set_env()) return 0;
    return run(argv) == 0 ? 1 : 0;
}

int vrxdb_run_upgrade(const char* arguments) {
    std::vector<std::string> argv;
    if (!runner_with({"cilib.a", "libAPIqv.a", "uislib.a", "upgrade.a"}, argv)) return 1;
    argv.insert(argv.end(), {"upgrade", "start_upgrade", arguments});
    if (!show_command(argv)) return 1;
    if (!set_env()) return 1;
    const int status = run(argv);
    if (status < 0) return 1;
    return (status & 0xff) == 0 ? (status >> 8) & 0xff : 1;
}

int vrxdb_run_sa_mdlinst(const char* arguments) {
    std::vector<std::string> argv;
    if (!runner_with({"sa_mdlinst.a", "vrxlib.a", "rfclib.a", "libAPIqv.a"}, argv)) return 0;
    argv.insert(argv.end(), {"sa_mdlinst", "sa_mdl_install", arguments});
    if (!show_command(argv)) return 0;
    return run(argv) == 0 ? 1 : 0;
}

int vrxdb_run_auth(const char* switch_text) {
    const std::string program = join(prod_GetDbutilDir(), "vrxdb_names_stv");
    if (program.empty()) return 0;
    if (Path_IsThere(program.c_str()) != 1) {
        Msg_Print(MSG_ERROR, "The file %s does not exist.\n", program.c_str());
        return 0;
    }
    const std::vector<std::string> argv = {program, switch_text};
    if (!show_command(argv)) return 0;
    if (!set_env()) return 0;
    return run(argv) == 0 ? 1 : 0;
}
