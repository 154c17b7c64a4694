// Start-up of vrx_eng, step by step: identity, signals and limits, the
// process context and object set, libraries, the request handler, the
// database folder, then the one call that drives the session. Every failure
// pushes its message, prints the error stack and ends with status 1.
#define VRX_MODULE_PATH "src/pel/pelintr"
#include "pel/engine/pelintr/pelintr.h"

#include <sys/stat.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/dbi/dbad.h"
#include "db/dbi/dbs.h"
#include "foundation/base/exit_status.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/i18n_locale.h"
#include "foundation/os/path.h"
#include "foundation/os/switch.h"
#include "foundation/os/utf8file.h"
#include "foundation/prod/prod.h"
#include "foundation/value/script_calls.h"
#include "foundation/wendal/wd_clock.h"
#include "foundation/wendal/wd_ident.h"
#include "foundation/wendal/wd_signal.h"
#include "objmodel/acs/acs_session.h"
#include "pel/engine/amac/amac.h"
#include "pel/interp/exec.h"
#include "pel/interp/exec_rfc.h"
#include "pel/interp/exec_trace.h"
#include "pel/interp/interp.h"
#include "pel/lib/pellib.h"
#include "pel/lib/pellib_sched.h"
#include "rfc/rfc/callback.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_esd.h"
#include "rfc/services/prodadm.h"

namespace {

// Brings a process from its raw argument vector to one finished script call. pelintr_main installs
// hooks and the object set before it reads the switches, because the libraries and the database
// folder the switches name need both. Words left after the switches are read by position as
// module, function and arguments, and the result goes through exit_of. The record behind st() is
// shared by the switch loop, which sets the trace flag, and the out-of-memory callback, which
// keeps its start time there between calls.
struct PelintrState {
    int trace = 0;
    int64_t episode_start = 0;  // seconds on the Wendal clock
};

PelintrState& st() {
    static PelintrState s;
    return s;
}

enum { SW_D = 1, SW_T, SW_L, SW_LS, SW_ESD };

// Returns 1 so that a start-up step can end with "return fail(n)"; the flush comes after the push
// so that this message is printed too.
int fail(int32_t msgno, std::initializer_list<emi_arg> args = {}) {
    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, msgno, args);
    emi_flush(0);
    return 1;
}

// A decimal 0..INT_MAX and nothing else.
bool parse_socket(const char* text, int* out) {
    if (text == nullptr || *text == '\0') return false;
    const char* end = text + std::char_traits<char>::length(text);
    // The wide type lets a number just too large be read and then refused by range: 2147483648
    // parses but exceeds INT_MAX. "12x" stops before end, and "-1" parses but is negative. The
    // output is written only on success.
    long long v = 0;
    auto [p, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || p != end || v < 0 || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

bool exists(const std::string& path) {
    struct stat sb {};
    return stat(path.c_str(), &sb) == 0;
}

// The database-folder steps; 0 after pushing 2910 or 2912.
int database_folder(const std::string& dbfolder) {
    // The temp folder lies beside the database folder, not inside it. A failed mkdir is ignored,
    // and both variables are set to the path all the same.
    const char* parent = Path_RemoveNameLast(dbfolder.c_str());
    const char* tempp = Path_AddName(parent ? parent : "", "temp");
    const std::string temp = tempp ? tempp : "temp";
    // Only in a folder that is there: never its missing parents.
    if (!exists(temp)) (void)mkdir(temp.c_str(), 0755);
    setenv("TEMP", temp.c_str(), 1);
    // The private temporary directory reads TMPDIR first.
    setenv("TMPDIR", temp.c_str(), 1);
    // Unlike the two variables above, this one is only a default: a value already in the
    // environment stays.
    if (std::getenv("MSFILESOPEN") == nullptr) setenv("MSFILESOPEN", "40", 1);

    const char* infop = Path_AddName(dbfolder.c_str(), "DBINFO");
    const std::string info = infop ? infop : dbfolder + "/DBINFO";
    FILE* f = utf8_fopen(info.c_str(), "r");
    if (f == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 2910, {info});
        return 0;
    }
    // The value is copied before the file closes. Afterwards v is only compared with null, so one
    // fclose serves both the found and the missing case.
    const char* v = dbad_mode_value(f, "DBPATH");
    std::string path = v ? v : "";
    std::fclose(f);
    if (v == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 2912, {info});
        return 0;
    }
    if (const char* n = Path_Normalize(path.c_str())) path = n;
    // Adds the suffix only when it is absent: "/data/x" becomes "/data/x/db", while "/data/db"
    // stays. The length test comes first because size() - 3 would wrap around on a shorter path.
    if (!(path.size() > 3 && path.compare(path.size() - 3, 3, "/db") == 0)) path += "/db";
    vrx::ScopedMtx ctx;
    (void)script_call_va(SC_REPEVENT_SET_DATABASE, ctx.id(), interp_result::none(),
                         {interp_arg::string(path.c_str())});
    return 1;
}

// A signal's default action ends the engine without returning here: the
// database the session opened is closed first, as on every other way out.
void close_at_end() {
    // Closing comes before the flush, so messages pushed while closing are still printed.
    dbs_close();
    emi_flush(0);
}

// Only an initialised, non-generic integer sets the status. A function that returns another type,
// or leaves the result untouched, ends with 0.
int exit_of(const dval& res) {
    if (dval_get_rawtype(&res) == BT_INTEGER && !dval_is_generic(&res) &&
        (res.header & dval::INIT)) {
        return vrx::exit_status(res.ptrval.ival);
    }
    return 0;
}

}  // namespace

int pelintr_trace_switch() { return st().trace; }

void pelintr_reset_for_tests() { st() = PelintrState{}; }

// Returns 1 to try the allocation again, 0 to let it fail. The first call of an episode records
// the time; later ones measure from it. With a start at 1000, a call at 1300 still waits, since
// 300 is not above 300, and one at 1310 gives up.
int pelintr_out_of_memory() {
    PelintrState& s = st();
    const int64_t now = wendal::now_ms() / 1000;
    if (mtx_retry_first()) {
        s.episode_start = now;
        std::fputs("Out of memory, re-trying...\n", stderr);
        wendal_sleep(10);
        return 1;
    }
    if (now - s.episode_start > 300) {
        std::fputs("Aborting...\n", stderr);
        return 0;
    }
    std::fputs("Re-trying...\n", stderr);
    wendal_sleep(10);
    return 1;
}

int pelintr_main(int argc, char** argv) {
    if (wendal_setuid(wendal_geteuid()) != 0) return fail(2909);
    etc_StartWinsock();
    wendal_signal(30, WENDAL_SIG_IGN);
    (void)wendal_SetEndHook(close_at_end);
    if (!Unix_set_fd_limit(256)) return fail(2913, {"256"});
    emi_flush(0);
    // Before anything opens a database: the administrator record comes
    // from the router.
    prodadm_use_router_source();
    // Set before the first mtx_open, so that the contexts opened below are already covered.
    mtx_set_retry_func(pelintr_out_of_memory);

    const MTXID pm = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (pm == MTXID_BAD) return fail(2900);
    OSET* set = omgr_newset(pm);
    if (set == nullptr) return fail(2900);
    // The method driver fetches the set through exec_peek_objset and gives up on null, so the set
    // must be registered before any script code can run.
    exec_set_objset(set);
    amac_install();
    pellib_sched_install();
    (void)prod_Init();

    int count = 0;
    char** vec = nullptr;
    if (!I18N_GetArgvUtf8(argc, argv, &count, &vec, 0) || vec == nullptr) return fail(2901);
    const char* dval_ = nullptr;
    const char* lval = nullptr;
    const char* lsval = nullptr;
    const char* esdval = nullptr;
    if (!Switch_Parse(&count, vec, 0, nullptr,
                      {{SW_D, "d", SWITCH_VALUE | SWITCH_LAST_WINS, &dval_},
                       {SW_T, "t", SWITCH_LAST_WINS, nullptr},
                       {SW_L, "l", SWITCH_VALUE, &lval},
                       {SW_LS, "ls", SWITCH_VALUE, &lsval},
                       {SW_ESD, "esd", SWITCH_VALUE | SWITCH_LAST_WINS, &esdval},
                       {-1, nullptr, 0, nullptr}})) {
        return fail(2901);
    }
    // Switch_Parse has updated count, so positions now refer to the remaining words: with "mod fn
    // a b", count is 5 and the arguments are entries 3 and 4.
    const char* module = count > 1 ? vec[1] : nullptr;
    const char* function = count > 2 ? vec[2] : nullptr;

    bool have_db = false;
    std::string dbfolder;
    int32_t id = 0;
    const char* value = nullptr;
    // Library switches are handled one occurrence at a time, as they lack SWITCH_LAST_WINS and may
    // be given more than once.
    for (int ok = Switch_GetFirst(&id, &value); ok; ok = Switch_GetNext(&id, &value)) {
        switch (id) {
            case SW_L:
            case SW_LS:
                if (!(id == SW_L ? Pellib_add_qvlib(value) : Pellib_add_slib(value)))
                    return fail(2901);
                break;
            case SW_T:
                st().trace = 1;
                break;
            case SW_ESD: {
                int sock = -1;
                if (!parse_socket(value, &sock)) return fail(2901);
                Rfc_set_daemon_sock(sock);
                break;
            }
            // Only noted here: database_folder calls a script function, so it waits until the loop
            // has added the libraries and the handlers are set.
            case SW_D:
                have_db = true;
                dbfolder = value ? value : "";
                break;
            default:
                break;
        }
    }
    // -t traces the function the command line names.
    if (st().trace)
        exec_set_trace_switch(module && function ? (std::string(module) + ":" + function).c_str()
                                                 : "");

    Rfc_set_request_handler(exec_rfc_request);
    Rfc_set_loop_hook(Callback_deliver);
    // The object model's checks ask the remote-call layer who is asking.
    acs_set_session_fns(Rfc_get_perm_user, Rfc_get_perm_role, Rfc_get_active_privilege);

    if (have_db) {
        if (const char* n = Path_Normalize(dbfolder.c_str())) dbfolder = n;
        // database_folder has already pushed its own message, so this path only flushes; fail
        // would add a second one.
        if (!database_folder(dbfolder)) {
            emi_flush(0);
            return 1;
        }
    }

    PELARGS* args = interp_new_args(pm);
    if (args == nullptr) return fail(2900);
    for (int k = 3; k < count; ++k)
        if (!interp_push_string(args, vec[k])) return fail(2900);
    if (module == nullptr || function == nullptr) return fail(2901);

    // Zeroed so that the INIT flag is clear if the function stores no result, which exit_of turns
    // into status 0.
    dval res{};
    // The module is given by name, with -1 in place of an object id; amac_call does the reverse.
    if (!interp_call(pm, set, -1, module, function, args, 1, &res)) {
        dbs_close();
        return fail(2900);
    }
    dbs_close();
    emi_flush(0);
    return exit_of(res);
}
