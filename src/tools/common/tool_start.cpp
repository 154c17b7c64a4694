// Shared start of the database tools: every main calls tool_start first so
// the tools agree on profile, sink and signals.
#include "tools/common/tool_start.h"

#include <csignal>
#include <cstring>
#include <string>

#include "db/dbutil/dbutil.h"
#include "foundation/base/exit_status.h"
#include "foundation/base/profile.h"
#include "foundation/os/msg.h"
#include "foundation/prod/prod.h"
#include "rfc/services/prodadm.h"

namespace {
std::string g_program;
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
    // The administrator record comes from the router, as in every program.
    prodadm_use_router_source();
}

const char* tool_program_name() { return g_program.c_str(); }

int tool_exit(int result) { return vrx::exit_status(result); }
