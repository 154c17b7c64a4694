// The server status report (srvstatu.h). The server's own figures come
// from its configuration file, the host table and its status utility; the
// dbspace and database listings from the product's two database tools in
// the utility folder, run by argument vector.
#include "vrxdb/server/srvstatu.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/os/env.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/registry.h"
#include "foundation/prod/prod.h"
#include "foundation/wendal/wd_proc.h"
#include "rfc/services/prodadm.h"
#include "vrxdb/server/stlvenv.h"
#include "vrxdb/server/stlvinfo.h"

namespace {

// The words of a text (runs of characters other than blank, tab, line end).
std::vector<std::string_view> words(std::string_view text) {
    // The views point into the text passed in, so it must stay alive and unchanged while they are
    // used; the callers here keep it in a local string. Empty or all-blank text gives no words.
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(" \t\r\n", at)) != std::string_view::npos) {
        std::size_t end = text.find_first_of(" \t\r\n", at);
        // The last word may run up to the end of the text without a separator after it.
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

// twstat with one option: its output, or empty after the message.
bool run_twstat(const char* stvdir, const char* option, std::string* out) {
    int code = 0;
    std::string cmd;
    const char* text = StlvEnv_RunUtility(stvdir, "twstat", {option}, &code, &cmd);
    // Null means that the utility could not be run at all; a non-zero code, tested further down,
    // means that it ran and reported failure. Each has its own message, and the second one shows
    // the utility's output.
    if (text == nullptr) {
        Msg_Print(MSG_ERROR, "Failed to run command \"%s\"\n", cmd.c_str());
        return false;
    }
    *out = text;
    Msg_Print(MSG_DEBUG, "%s return ==> %d\n%s", cmd.c_str(), code, out->c_str());
    if (code != 0) {
        Msg_Print(MSG_ERROR, "Failed to execute \"%s\"\n%s", cmd.c_str(), out->c_str());
        return false;
    }
    return true;
}

// One of the product's database tools from the utility folder.
bool run_tool(const char* tool, const char* option, bool show_output, std::string* out) {
    const char* dbutil = prod_GetDbutilDir();
    std::string program = Path_AddName(dbutil ? dbutil : "", tool);
    // The quoted text in cmd is only for messages. The tool is started from argv, so a blank in
    // the folder name needs no quoting there.
    std::string cmd = wendal_QuoteArg(program.c_str());
    // argv points into program's own buffer, so program must not be changed or destroyed before
    // the call returns.
    std::vector<char*> argv = {program.data()};
    if (option) {
        cmd += std::string(" ") + option;
        argv.push_back(const_cast<char*>(option));
    }
    // The argument vector has no separate length; the null pointer marks its end.
    argv.push_back(nullptr);
    int status = 0;
    const char* text = wendal_exec_capture(program.c_str(), argv.data(), &status, 0, 0);
    if (text == nullptr) {
        Msg_Print(MSG_ERROR, "Failed to run command \"%s\"\n", cmd.c_str());
        return false;
    }
    *out = text;
    // The status has the layout that wait gives, with the exit code in bits 8 to 15: an exit code
    // of 3 arrives as 768 (0x300), and shifting by 8 gives 3 again.
    const int code = (status >> 8) & 0xff;
    // show_output decides only whether the debug message carries the tool's text. A failing tool
    // has its text shown with the error in either case.
    if (show_output)
        Msg_Print(MSG_DEBUG, "%s return ==> %d\n%s", cmd.c_str(), code, out->c_str());
    else
        Msg_Print(MSG_DEBUG, "%s return ==> %d\n", cmd.c_str(), code);
    if (code != 0) {
        Msg_Print(MSG_ERROR, "Failed to execute \"%s\"\n%s", cmd.c_str(), out->c_str());
        return false;
    }
    return true;
}

// The callers return 1 after this warning, so a listing that can't be shown in the current state
// does not count as a failure and does not stop a report.
void not_available(const char* what) {
    Msg_Print(MSG_PLAIN, "\nWARNING: %s are not available,\n", what);
    Msg_Print(MSG_PLAIN, "         bring the database server to the 'On-Line'\n");
    Msg_Print(MSG_PLAIN, "         state to see the listing.\n");
}

}  // namespace

// All values are gathered before the first report line is printed, so a missing parameter, a
// failed utility or a missing host-table value gives an error message and no half-finished
// section.
int SrvStatus_Server(const char* stvdir, const char* server, const char* config_path,
                     int32_t state) {
    char number[SRVINFO_VALUE_MAX + 1];
    if (!SrvInfo_GetParam(config_path, "SERVERNUM", number)) {
        Msg_Print(MSG_ERROR, "No SERVERNUM was found.\n");
        return 0;
    }
    int max_users = 0;
    if (!SrvInfo_GetNettype(config_path, &max_users)) {
        Msg_Print(MSG_ERROR, "Could not retrieve max users.\n");
        return 0;
    }
    int users = 0;
    // The utility is not run for a server that is off-line. users then stays 0, and its line is
    // left out below instead of showing a misleading zero.
    if (state != SRV_STATE_OFF_LINE) {
        std::string out;
        if (!run_twstat(stvdir, "-u", &out)) return 0;
        const char* admin = prod_GetAdminUserName();
        // The name to count is the product's admin user, or "vrx_root" when that is null or empty.
        std::string_view want = admin && *admin ? admin : "vrx_root";
        // Whole words are compared wherever they stand in the output: three rows naming vrx_root
        // give 3, while a longer name such as vrx_root2 is not counted.
        for (std::string_view w : words(out))
            if (w == want) ++users;
    }
    char tape[SRVINFO_VALUE_MAX + 1];
    if (!SrvInfo_GetParam(config_path, "TAPEDEV", tape)) {
        Msg_Print(MSG_ERROR, "parameter TAPEDEV was not found from twconfig.\n");
        return 0;
    }
    // The host table has one key per server name, and the server's network service is its SERVICE
    // value. A missing value ends the section with an error.
    const std::string key = std::string("SOFTWARE\\STOLVAR\\SQLHOSTS\\") + server;
    char service[256] = {};
    if (!Registry_Read(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), "SERVICE", service,
                       sizeof service)) {
        Msg_Print(MSG_ERROR,
                  "Unable to read value \"SERVICE\" from tree:HKEY_LOCAL_MACHINE\nkey:%s\n",
                  key.c_str());
        return 0;
    }
    // Forces an end to the text, so that a value filling all 256 bytes can't make the print below
    // run past the buffer.
    service[sizeof service - 1] = '\0';
    Msg_Print(MSG_PLAIN, "\n*** database server %s ***\n\n", server);
    Msg_Print(MSG_PLAIN, "server number:         %s\n", number);
    switch (state) {
        case SRV_STATE_ON_LINE:
            Msg_Print(MSG_PLAIN, "state:                 online mode\n");
            break;
        case SRV_STATE_QUIESCENT:
            Msg_Print(MSG_PLAIN, "state:                 quiescent mode\n");
            break;
        case SRV_STATE_OFF_LINE:
            Msg_Print(MSG_PLAIN, "state:                 offline mode\n");
            break;
        // A state other than on-line, quiescent or off-line is reported as recovery, so a state
        // constant added later needs its own case above.
        default:
            Msg_Print(MSG_PLAIN, "state:                 recovery mode\n");
            break;
    }
    Msg_Print(MSG_PLAIN, "maximum users allowed: %d\n", max_users);
    if (state != SRV_STATE_OFF_LINE) Msg_Print(MSG_PLAIN, "number of users:       %d\n", users);
    Msg_Print(MSG_PLAIN, "archive device:        %s\n", tape);
    Msg_Print(MSG_PLAIN, "network service:       %s\n", service);
    return 1;
}

int SrvStatus_Logs(const char* stvdir, const char* config_path, int32_t state) {
    // Both values are kept as text and printed just as the configuration file gives them; no
    // number is parsed or checked.
    char size[SRVINFO_VALUE_MAX + 1], count[SRVINFO_VALUE_MAX + 1];
    if (!SrvInfo_GetParam(config_path, "LOGSIZE", size)) {
        Msg_Print(MSG_ERROR, "No LOGSIZE was found in TWCONFIG.\n");
        return 0;
    }
    if (!SrvInfo_GetParam(config_path, "LOGFILES", count)) {
        Msg_Print(MSG_ERROR, "No LOGFILES was found in TWCONFIG.\n");
        return 0;
    }
    int free_logs = 0;
    if (state != SRV_STATE_OFF_LINE) {
        std::string out;
        if (!run_twstat(stvdir, "-l", &out)) return 0;
        // A log counts as free when its flags word is exactly one of these three. Two words
        // A------ and one U-B---- give 3, while U------ adds nothing, since a partial match is not
        // enough.
        for (std::string_view w : words(out))
            if (w == "A------" || w == "U-B----" || w == "U-B---L") ++free_logs;
    }
    Msg_Print(MSG_PLAIN, "\n\n--- logical logs ---\n\n");
    Msg_Print(MSG_PLAIN, "log size:             %s KBytes\n", size);
    Msg_Print(MSG_PLAIN, "total number of logs: %s\n", count);
    if (state != SRV_STATE_OFF_LINE) Msg_Print(MSG_PLAIN, "number of free logs:  %d\n", free_logs);
    return 1;
}

// The first parameter is unused because run_tool finds its program through prod_GetDbutilDir. Only
// the on-line state runs the tool; in other states the notice is printed and the result is still
// 1.
int SrvStatus_DbSpaces(const char* /*stvdir*/, int32_t state) {
    if (state != SRV_STATE_ON_LINE) {
        not_available("dbspaces chunks listing");
        return 1;
    }
    std::string out;
    if (!run_tool("vrxdb_dbsinfo_stv", nullptr, false, &out)) return 0;
    Msg_Print(MSG_PLAIN, "%s", out.c_str());
    return 1;
}

// SrvDelete_Server also calls this, after bringing the server up, to show what will be lost; it
// ignores the result, so a failed listing does not stop a deletion there. A non-zero long_listing
// passes "-l" to the tool.
int SrvStatus_ListDatabases(int long_listing, int32_t state) {
    if (state != SRV_STATE_ON_LINE) {
        not_available("database listing");
        return 1;
    }
    std::string out;
    if (!run_tool("vrxdb_names_stv", long_listing ? "-l" : nullptr, true, &out)) return 0;
    Msg_Print(MSG_PLAIN, "\n\nDatabase List:\n\n");
    Msg_Print(MSG_PLAIN, "%s", out.c_str());
    return 1;
}

// The server section is printed for every kind, followed by the sections that kind selects. The
// first section to fail ends the report with 0, leaving what was already printed on the console.
int SrvStatus_Report(const char* config_path, int kind) {
    if (!SrvCreate_ConfigFileExists(config_path)) return 0;
    const char* stvdir = Env_Get("STOLVARDIR");
    if (stvdir == nullptr || *stvdir == '\0') {
        Msg_Print(MSG_ERROR, "No STOLVARDIR was set.\n");
        return 0;
    }
    const char* server = Env_Get("STOLVARSERVER");
    if (server == nullptr || *server == '\0') {
        Msg_Print(MSG_ERROR, "No STOLVARSERVER was set.\n");
        return 0;
    }
    int32_t state = 0;
    // The state is read once and handed to each section, so that they all describe the server in
    // the same state.
    if (!SrvState_Get(&state, stvdir)) return 0;
    if (state == SRV_STATE_OFF_LINE) Msg_Print(MSG_WARNING, "Database server is Off-Line.\n");
    if (!SrvStatus_Server(stvdir, server, config_path, state)) return 0;
    // The logs come before the off-line return because their size and total are read from the
    // configuration file, so they can be shown while the server is down.
    if ((kind == SRVSTATUS_LOGS || kind == SRVSTATUS_ALL) &&
        !SrvStatus_Logs(stvdir, config_path, state))
        return 0;
    // An off-line server ends the report here as a success, without the notices that the two
    // listings below print in other states, such as quiescent.
    if (state == SRV_STATE_OFF_LINE) return 1;
    if ((kind == SRVSTATUS_DBSPACES || kind == SRVSTATUS_ALL) && !SrvStatus_DbSpaces(stvdir, state))
        return 0;
    if ((kind == SRVSTATUS_DATABASES || kind == SRVSTATUS_ALL) &&
        !SrvStatus_ListDatabases(1, state))
        return 0;
    return 1;
}
