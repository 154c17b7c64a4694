// The server's environment and state (stlvenv.h). The environment key is
// the one the product reads (the normalised computer name); each value has
// its own buffer size, and a value that does not fit counts as missing.
// The status utility is started as the product starts it: quoted, so a
// blank in the installation folder stays inside the program's name. The
// mode changes, the pauses of the whole server library and the runs of the
// other utilities (by argument vector) live here too.
#include "vrxdb/server/stlvenv.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/os/env.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/process.h"
#include "foundation/os/registry.h"
#include "foundation/prod/prod_files.h"
#include "foundation/wendal/wd_clock.h"
#include "foundation/wendal/wd_proc.h"
#include "ntsupport/ntsys.h"
#include "vrxdb/server/srvcreat.h"
#include "vrxdb/server/stlvinfo.h"
#include "vrxdb/server/svc.h"

namespace {

// Shared by the failure paths of StlvEnv_SetEnv, so the user sees the same final message whichever
// step failed; the cause goes before it.
constexpr const char* kNoServer =
    "no or bad Stolvar database server installed in the local machine.\n";
// The runs follow each other without a pause, and only unrecognised output uses one up. A utility
// that cannot run ends the query at once.
constexpr int kStateRuns = 20;

// The size is that of the whole buffer, so 17 leaves room for 16 characters and 256 for 255.
struct EnvValue {
    const char* name;
    uint32_t size;  // bytes, terminator included
};
// StlvEnv_SetEnv works through these in order and stops at the first failure. If TWCONFIG cannot
// be read, for example, STOLVARDIR and STOLVARSERVER are already in the environment.
constexpr EnvValue kValues[] = {{"STOLVARDIR", 256},
                                {"STOLVARSERVER", 17},
                                {"TWCONFIG", 256},
                                {"STOLVARSQLHOSTS", 256},
                                {"REGMACHINE", 256}};

// The text is looked for anywhere in the utility's output, with upper and lower case distinct.
// Output holding both "On-Line" and "Quiescent" therefore counts as on-line, because that row
// comes first.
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

// Builds the registry key from the normalised computer name, then copies each value of kValues
// from it into the process environment. The SrvMode functions and StlvEnv_ConfigPath read
// STOLVARDIR back from there, so this has to run before them unless the variables were inherited.
int StlvEnv_SetEnv() {
    char computer[16];
    if (!ntsys_GetComputerName(computer, sizeof computer)) {
        // Saved before the first message, since printing may itself change errno.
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
        // A fresh zeroed buffer for each value, so nothing of the previous value can show through.
        std::vector<char> buf(v.size, '\0');
        if (!Registry_Read(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), v.name, buf.data(), v.size)) {
            Msg_Print(MSG_DEBUG,
                      "Unable to read value \"%s\" from tree:HKEY_LOCAL_MACHINE\nkey:%s\n", v.name,
                      key.c_str());
            Msg_Print(MSG_ERROR, "%s", kNoServer);
            return 0;
        }
        const char* value = buf.data();
        // Only the server name has a fallback: when it reads as empty, the normalised computer
        // name takes its place. The other values are set as read, even when empty.
        if (std::string_view(v.name) == "STOLVARSERVER" && *value == '\0') value = norm;
        if (!Env_Set(v.name, value)) {
            Msg_Print(MSG_ERROR, "%s", kNoServer);
            return 0;
        }
    }
    return 1;
}

// Renders one quoted command line and runs it until the output holds a text from kStates. The
// utility's exit status is only logged and plays no part in the decision. The state pointer may be
// null when the caller only needs to know that the server answers with a known state.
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
        // Copied because the captured output is valid only until the next run.
        std::string text = out;
        // The exit code sits in the second byte of the wait status: 0x0500 is logged as 5.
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

// --- running the server's utilities -------------------------------------------

const char* StlvEnv_RunUtility(const char* stvdir, const char* utility,
                               std::initializer_list<const char*> args, int* exit_code,
                               std::string* cmd) {
    // The program path is built once and serves three times: for the rendering in cmd, as the file
    // to run and as argv[0].
    std::string program = Path_AddName(stvdir ? stvdir : "", prodfiles::kServerBin);
    program = Path_AddName(program.c_str(), utility);
    // Room for the rendering if each character needed escaping, plus quotes and separating blanks.
    // A 20-character program with "-my" gets 2*20+16 + 2*3+4 = 66 bytes.
    std::size_t room = 2 * program.size() + 16;
    for (const char* a : args) room += 2 * std::strlen(a) + 4;
    std::vector<char> line(room);
    // The rendering is for messages only. If it cannot be built, the bare program path stands in
    // and the run still goes ahead.
    if (process_create_command(line.data(), line.size(), nullptr, program.c_str(), args))
        *cmd = line.data();
    else
        *cmd = program;
    // The vector borrows its pointers from program and args, so both must stay alive and unmoved
    // until the run returns. The closing null marks its end.
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    int status = 0;
    const char* out = wendal_exec_capture(program.c_str(), argv.data(), &status, 0, 0);
    // On failure the exit code is left untouched, but cmd is already filled, which run_twmode
    // needs for its error message.
    if (out == nullptr) return nullptr;
    *exit_code = (status >> 8) & 0xff;
    return out;
}

// The name is joined to the etc folder, so anything that would lead to another folder is refused:
// "twconfig.a" passes, while "../twconfig" and "a/b" fail on the slash. Null is treated as empty.
int StlvEnv_CheckTwconfig(const char* twconfig) {
    std::string_view t = twconfig ? twconfig : "";
    if (t.empty() || t == "." || t == ".." || t.find('/') != std::string_view::npos) {
        Msg_Print(MSG_ERROR, "TWCONFIG value %s is not a file name.\n", twconfig ? twconfig : "");
        return 0;
    }
    return 1;
}

// Reads the environment afresh on each call, so a later change of either variable takes effect.
// The result is stored only on success.
int StlvEnv_ConfigPath(std::string* out) {
    const char* dir = Env_Get("STOLVARDIR");
    if (dir == nullptr || *dir == '\0') {
        Msg_Print(MSG_ERROR, "No STOLVARDIR was set.\n");
        return 0;
    }
    const char* twconfig = Env_Get("TWCONFIG");
    if (twconfig == nullptr || *twconfig == '\0') {
        Msg_Print(MSG_ERROR, "No TWCONFIG was set.\n");
        return 0;
    }
    if (!StlvEnv_CheckTwconfig(twconfig)) return 0;
    std::string etc = Path_AddName(dir, prodfiles::kEtc);
    *out = Path_AddName(etc.c_str(), twconfig);
    return 1;
}

// --- pauses ---------------------------------------------------------------------

namespace {

// One instance serves the whole process. The list of pauses grows with each call until the reset
// replaces it, and there is no locking around either field.
struct PauseState {
    bool service_wait = false;
    std::vector<int> asked;
    void reset() { *this = PauseState(); }
};
PauseState g_pause;

}  // namespace

// The request is recorded before the kind of wait is chosen, so the list is the same in both
// modes.
void StlvEnv_Pause(int ms) {
    g_pause.asked.push_back(ms);
    if (!g_pause.service_wait) {
        wendal::wait_ms(ms);
        return;
    }
    // The service was started detached: what the pause waits for is its
    // report, which ends the start-pending state.
    const char* name = SrvCreate_DefaultServerName();
    SvcStatus st{};
    // The tests stop at the first that fails: without a default server name, with a failed query
    // or with a service in another state, the pause ends at once.
    if (name != nullptr && Svc_QueryService(nullptr, 0, name, 0, &st) &&
        st.current_state == SVC_START_PENDING)
        svcctl_wait_start_done(name);
}

void StlvEnv_SetServiceWait(int on) { g_pause.service_wait = on != 0; }

// This is the live list, not a snapshot: a later pause appends to it and may invalidate iterators,
// and the reset empties it.
const std::vector<int>& StlvEnv_Pauses() { return g_pause.asked; }

// Also turns the service wait off again.
void stlvenv_reset_for_tests() { g_pause.reset(); }

// --- server modes -----------------------------------------------------------------

namespace {

// The three mode functions share this limit. Each pass queries the state anew; in SrvMode_GoUp a
// server that stays in recovery is given up after 50 pauses of 3 seconds, about 150 seconds plus
// the query time.
constexpr int kModePasses = 50;

const char* installation() {
    const char* dir = Env_Get("STOLVARDIR");
    if (dir == nullptr || *dir == '\0') {
        Msg_Print(MSG_ERROR, "No STOLVARDIR was set.\n");
        return nullptr;
    }
    return dir;
}

// Runs twmode with one option; NULL (message printed) when it cannot run.
const char* run_twmode(const char* dir, const char* option, int* code) {
    std::string cmd;
    // The output pointer is handed on to the caller, who must finish with it before the next
    // utility run, SrvState_Get included.
    const char* out = StlvEnv_RunUtility(dir, "twmode", {option}, code, &cmd);
    if (out == nullptr) {
        Msg_Print(MSG_ERROR, "Failed to run command %s.\n", cmd.c_str());
        return nullptr;
    }
    Msg_Print(MSG_DEBUG, "%s ==> %d.\n%s", cmd.c_str(), *code, out);
    return out;
}

// The arguments go to the service itself: SrvMode_GoUp passes none, SrvMode_Quiescent passes
// "-sy". A missing default name counts as a failed start.
int start_service(int argc, const char** argv) {
    const char* name = SrvCreate_DefaultServerName();
    return name != nullptr && Svc_Start(nullptr, name, argc, argv);
}

// A value that does not begin with a number reads as 0, and the callers' lower limit then turns it
// into the shortest wait, 20 seconds. False means that no usable value was found, and kb is then
// unchanged.
bool root_size(const char* config, int* kb) {
    char buf[SRVINFO_VALUE_MAX + 1];
    if (!SrvInfo_GetParam(config, "ROOTSIZE", buf)) return false;
    *kb = std::atoi(buf);
    return true;
}

}  // namespace

// Each pass reads the state and takes the one step that fits it. Off-line starts the service and
// waits, recovery waits, quiescent is switched with twmode, and on-line ends the loop. After a
// start the function does not assume success: a later pass has to see the new state.
int SrvMode_GoUp(const char* config_path) {
    const char* dir = installation();
    if (dir == nullptr) return 0;
    // Tells a server that was off-line from the beginning from one that is off-line again after
    // its service was started. The second case ends in failure instead of another start.
    bool started = false;
    for (int pass = 1; pass <= kModePasses; ++pass) {
        int32_t state = 0;
        if (!SrvState_Get(&state, dir)) return 0;
        switch (state) {
            case SRV_STATE_ON_LINE:
                Msg_Print(MSG_DEBUG, "Tidewell is already on-line.\n");
                return 1;
            case SRV_STATE_QUIESCENT: {
                int code = 0;
                const char* out = run_twmode(dir, "-my", &code);
                if (out == nullptr) return 0;
                Msg_Print(MSG_DEBUG, "Bringing server from quiescent to online.\n");
                // A non-zero exit is still accepted when the utility says "System not quiescent",
                // as the server may have left that state after the query. Success is returned
                // without querying again.
                if (code != 0 && std::strstr(out, "System not quiescent") == nullptr) {
                    Msg_Print(MSG_ERROR, "Failed to bring server online.\n%s", out);
                    return 0;
                }
                return 1;
            }
            case SRV_STATE_OFF_LINE: {
                if (started) {
                    Msg_Print(MSG_ERROR,
                              "Tidewell Services was started but failed for unknown "
                              "reason.\n\tFailed to bring server online for unknown reason.\n");
                    return 0;
                }
                if (!start_service(0, nullptr)) {
                    // The limit counts passes, not start attempts, so passes spent in recovery use
                    // it up too. A start that fails on passes 1 to 5 is tried again after a
                    // second; on pass 6 or later it is final.
                    if (pass <= 5) {
                        Msg_Print(MSG_DEBUG, "Failed to start Tidewell's services on %d try\n",
                                  pass);
                        StlvEnv_Pause(1000);
                        continue;
                    }
                    Msg_Print(MSG_ERROR, "Failed to start Tidewell's services.\n");
                    return 0;
                }
                Msg_Print(MSG_DEBUG, "Tidewell's Services are started.\n");
                int kb = 0;
                if (!root_size(config_path, &kb)) {
                    Msg_Print(MSG_ERROR, "parameter ROOTSIZE was not found from twconfig.\n");
                    return 0;
                }
                Msg_Print(MSG_PLAIN,
                          "Bringing database server to Tidewell state, please wait ... \n");
                // The wait grows with the root size: 204800 gives 40 seconds, while 51200 would
                // give 10 and is raised to 20.
                StlvEnv_Pause(std::max(20, kb / 5120) * 1000);
                started = true;
                break;
            }
            default:
                Msg_Print(MSG_DEBUG, "Tidewell is in recovery mode.\n");
                StlvEnv_Pause(3000);
                // Leaves the switch only; the loop goes on and reads the state again.
                break;
        }
    }
    Msg_Print(MSG_ERROR, "Failed to bring database server to online state for unknown reason.\n");
    return 0;
}

// Follows the scheme of SrvMode_GoUp with the target reversed: on-line is switched with twmode and
// quiescent ends the loop. A service start is tried once, without repeats.
int SrvMode_Quiescent(const char* config_path) {
    const char* dir = installation();
    if (dir == nullptr) return 0;
    bool started = false;
    for (int pass = 1; pass <= kModePasses; ++pass) {
        int32_t state = 0;
        if (!SrvState_Get(&state, dir)) return 0;
        switch (state) {
            case SRV_STATE_ON_LINE: {
                int code = 0;
                const char* out = run_twmode(dir, "-uy", &code);
                if (out == nullptr) return 0;
                Msg_Print(MSG_DEBUG, "Bring server from online to quiescent.\n");
                // Unlike the switch to on-line, no output text excuses a non-zero exit here.
                if (code != 0) {
                    Msg_Print(MSG_ERROR, "Failed to bring server to quiescent mode.\n%s", out);
                    return 0;
                }
                return 1;
            }
            case SRV_STATE_QUIESCENT:
                Msg_Print(MSG_DEBUG, "Tidewell is already in quiescent mode.\n");
                return 1;
            case SRV_STATE_OFF_LINE: {
                if (started) {
                    Msg_Print(MSG_ERROR,
                              "Tidewell Services was started but failed for unknown "
                              "reason.\n\tFailed to bring server online for unknown reason.\n");
                    return 0;
                }
                const char* args[] = {"-sy"};
                if (!start_service(1, args)) {
                    Msg_Print(MSG_ERROR, "Failed to start Tidewell's services.\n");
                    return 0;
                }
                Msg_Print(MSG_DEBUG, "Tidewell's services are started.\n");
                int kb = 0;
                if (!root_size(config_path, &kb)) {
                    Msg_Print(MSG_ERROR, "parameter ROOTSIZE was not found from %s.\n",
                              config_path ? config_path : "");
                    return 0;
                }
                Msg_Print(MSG_PLAIN,
                          "Bringing database server to Quiescent mode, please wait ... \n");
                // One second per 1024 of root size, so 51200 gives 50 seconds, five times the
                // scale used for going on-line. Even the largest int gives 2097151000 ms, which
                // still fits.
                StlvEnv_Pause(std::max(20, kb / 1024) * 1000);
                started = true;
                break;
            }
            default:
                // No pause is made here, so only the status utility's own running time separates
                // the passes.
                Msg_Print(MSG_DEBUG, "Tidewell is in recovery mode.\n");
                break;
        }
    }
    Msg_Print(MSG_ERROR, "Failed to bring database server to quiescent mode for unknown reason.\n");
    return 0;
}

// Needs no configuration file because it starts nothing and so has no start-up wait to work out.
int SrvMode_OffLine() {
    const char* dir = installation();
    if (dir == nullptr) return 0;
    for (int pass = 1; pass <= kModePasses; ++pass) {
        int32_t state = 0;
        if (!SrvState_Get(&state, dir)) return 0;
        switch (state) {
            case SRV_STATE_ON_LINE:
            case SRV_STATE_QUIESCENT: {
                int code = 0;
                const char* out = run_twmode(dir, "-ky", &code);
                if (out == nullptr) return 0;
                // The exit code alone decides; the state is not queried again after the command.
                if (code == 0) return 1;
                Msg_Print(MSG_ERROR, "Failed to bring server off-line.\n%s", out);
                return 0;
            }
            case SRV_STATE_OFF_LINE:
                Msg_Print(MSG_DEBUG, "Tidewell is already off-line.\n");
                return 1;
            default:
                Msg_Print(MSG_DEBUG, "Tidewell is in recovery mode.\n");
                break;
        }
    }
    Msg_Print(MSG_ERROR, "Failed to bring server offline for unknown reason.\n");
    return 0;
}
