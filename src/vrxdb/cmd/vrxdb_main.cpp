// The administration command's main steps and its database kind. The parse
// steps (vrxdb_steps) do the subcommands' checks; here only the order of
// start-up and the mapping of their results to the exit status live.
#include "vrxdb/cmd/vrxdb_main.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/base/profile.h"
#include "foundation/os/env.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/prod/prod.h"
#include "vrxdb/cmd/vrxdb_cmdtab.h"
#include "vrxdb/cmd/vrxdb_sink.h"
#include "vrxdb/cmd/vrxdb_workers.h"

namespace {

// Starts the program, finds the database kind and hands the command line to one subcommand's step.
// The kind lives in one shared state object, which vrxdb_main fills before it prints a usage or
// looks up the word, because both the general usage and the acceptance of some subcommands depend
// on it. A step's result is then turned into the exit status. This limit applies to a kind from
// the environment, the file or the setter alike.
constexpr std::size_t kKindMax = 99;
// The server's own variant: the front-end flag is never set.
constexpr bool kFrontEndBuild = false;

struct MainState {
    std::string kind = "stolvar";
    // Assigning a fresh object also resets fields added later.
    void reset_for_tests() { *this = MainState{}; }
};
MainState g_main;

bool kind_is(const char* want) { return g_main.kind == want; }

void unknown_command(const char* word) {
    Msg_Print(MSG_ERROR, "vrxdb:  unknown command:  %s\n\n", word);
    vrxdb_usage(g_main.kind.c_str());
}

}  // namespace

std::string vrxdb_read_kind() {
    // A value found here ends the search even if it is empty, and a CR in it is kept.
    if (const char* env = Env_Get("DEFAULT_DBMS")) return std::string(env).substr(0, kKindMax);
    std::string file = Path_AddName(prod_GetHome(), "lib");
    file = Path_AddName(file.c_str(), "DEFAULT_DBMS");
    FILE* f = std::fopen(file.c_str(), "re");
    if (f == nullptr) return "stolvar";
    std::string line;
    // Tells a line closed by a newline from one cut off by the end of the file or the limit; only
    // the former loses its CR.
    bool ended = false;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c == '\n') {
            ended = true;
            break;
        }
        line += static_cast<char>(c);
        // With 99 characters and a CR the size is 100, so reading goes on to the newline and the
        // CR is removed. At 101 the line is too long anyway and is cut to 99.
        if (line.size() > kKindMax + 1) break;  // room for a CR past the limit
    }
    std::fclose(f);
    // Written on Windows in text mode, "stolvar\r\n" means stolvar.
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    // An empty file gives an empty kind; "stolvar" is the answer only when the file cannot be
    // opened.
    return line.substr(0, kKindMax);
}

// The pointer is good only until the kind is next set.
const char* vrxdb_get_kind() { return g_main.kind.c_str(); }
void vrxdb_set_kind(const char* kind) {
    g_main.kind = kind != nullptr ? std::string(kind).substr(0, kKindMax) : std::string();
}

int vrxdb_get_os_family() {
    const int code = Env_GetOsSpecific();
    if (code >= 101 && code <= 103) return 100;
    if (code >= 201 && code <= 211) return 200;
    return 0;
}

bool vrxdb_is_frontend(int family, const char* argv0) {
    if (family != 200 || argv0 == nullptr) return false;
    const std::size_t n = std::strlen(argv0);
    // The length test keeps the pointer from starting before the string. No separator is required,
    // so "/bin/vrxdb" and "myvrxdb" both match, "vrxdb_stv" does not.
    return n >= 5 && std::strcmp(argv0 + n - 5, "vrxdb") == 0;
}

int vrxdb_exec_program(const char* program, char* const* argv) {
    execv(program, argv);
    return -1;
}

int vrxdb_frontend_exec(int argc, char** argv) {
    const char* name = kind_is("stolvar") ? "vrxdb_stv" : kind_is("oracle") ? "vrxdb_ora" : nullptr;
    if (name == nullptr) {
        Msg_Print(MSG_ERROR, "Unkown database type: %s.\n", g_main.kind.c_str());
        return 1;
    }
    std::string program = Path_AddName(prod_GetBindir(), name);
    std::vector<char*> args(argv, argv + argc);
    // execv needs a NULL after the last argument.
    args.push_back(nullptr);
    // Needs argc of at least 1, or this would overwrite the closing NULL.
    args[0] = program.data();
    return vrxdb_exec_program(program.c_str(), args.data());
}

int vrxdb_main(int argc, char** argv) {
    vrx_set_profile(VRX_PROFILE_TOOLS);
    vrxdb_set_streams(stdout, stderr);

    // The constant is false, so the test after it is not evaluated and the front-end branches
    // below are not taken.
    const bool frontend =
        kFrontEndBuild && vrxdb_is_frontend(vrxdb_get_os_family(), argc > 0 ? argv[0] : nullptr);

    if (!frontend && !prod_Init()) {
        Msg_Print(MSG_FATAL, "prod_Init() failed.  Check your path.\n");
        return 1;
    }
    const char* path = Env_Get("PATH");
    Msg_Print(MSG_DEBUG, "Path is %s\n", path != nullptr ? path : "");
    Msg_Print(MSG_DEBUG, "Setting signal handler for SIGINT to 'Interrupt_dflt_handler'.\n");
    if (!interrupt_Install(interrupt_CtrlHandler)) {
        Msg_Print(MSG_ERROR, "Could not set interrupt handler.\n");
        return 1;
    }
    etc_StartWinsock();
    g_main.kind = vrxdb_read_kind();

    if (argc < 2) {
        vrxdb_usage(g_main.kind.c_str());
        return 1;
    }
    const int32_t id = vrxdb_find_command(argv[1], vrxdb_commands);
    const VrxdbCommand* row = id >= 0 ? vrxdb_command_row(id) : nullptr;
    // The two subcommands bound to a kind are matched by id, in step with the kinds in their rows.
    if (row == nullptr || (id == VRXDB_UPDATE_STATISTICS && !kind_is("stolvar")) ||
        (id == VRXDB_AUTH && !frontend && !kind_is("oracle"))) {
        unknown_command(argv[1]);
        return 1;
    }
    if (frontend && id != VRXDB_UPGRADE) {
        const bool here =
            (id == VRXDB_DELETE || id == VRXDB_DROP || id == VRXDB_LOAD || id == VRXDB_UNPACK) &&
            !kind_is("oracle");
        if (!here) return vrxdb_frontend_exec(argc, argv);
    }
    // Backup gets the whole command line: it may run itself again as the
    // administrator.
    const int rc = id == VRXDB_BACKUP ? row->step(argc, argv) : row->step(argc - 1, argv + 1);
    if (id == VRXDB_UPGRADE) return rc;
    // Steps report 1 for success, the exit status is 0 for it; any other result becomes 1.
    return rc == 1 ? 0 : 1;
}

void vrxdb_main_reset_for_tests() { g_main.reset_for_tests(); }
