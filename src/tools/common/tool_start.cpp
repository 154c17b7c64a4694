// Shared start of the database tools: every main calls tool_start first so
// the tools agree on profile, sink and signals.
#include "tools/common/tool_start.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "db/dbutil/dbutil.h"
#include "foundation/base/exit_status.h"
#include "foundation/base/profile.h"
#include "foundation/os/msg.h"
#include "foundation/prod/admin_record.h"
#include "foundation/prod/prod.h"
#include "foundation/wendal/wd_ident.h"

namespace {
std::string g_program;

// The administrator record of a tool's connection set-up: the user running
// the tool, with no password (the embedded server admits by file access).
// Stands until the router-backed reader of the administrator post exists.
class RunningUserAdmin final : public AdminRecordSource {
  public:
    int read(AdminRecord& out) override {
        const char* user = wendal_getlogin();
        if (user == nullptr || *user == '\0') {
            errno = 2;
            return 0;
        }
        out.domain.clear();
        out.user = user;
        out.password.clear();
        return 1;
    }
};
RunningUserAdmin g_admin;
}  // namespace

void tool_start(int argc, char** argv, ToolSink sink) {
    vrx_set_profile(VRX_PROFILE_TOOLS);
    g_program = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "";
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    Msg_SetOutput(sink == TOOL_SINK_STDERR ? dbu_msg_output : nullptr);
    etc_StartWinsock();
    admin_record_set_source(&g_admin);
}

const char* tool_program_name() { return g_program.c_str(); }

int tool_exit(int result) { return vrx::exit_status(result); }
