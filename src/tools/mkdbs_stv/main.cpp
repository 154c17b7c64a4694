// mkdbs_stv: prepares a chunk file for the database server; must be run as
// the server's user.
//
//   mkdbs_stv <chunk_path>
#include "foundation/os/msg.h"
#include "tools/common/tool_start.h"
#include "tools/mkdbs/mkdbs.h"

int main(int argc, char** argv) {
    tool_start(argc, argv, TOOL_SINK_STDERR);
    if (argc != 2) {
        Msg_Print(MSG_STDERR, "Usage: %s <chunk_path>\n", tool_program_name());
        return tool_exit(1);
    }
    return tool_exit(mkdbs_prepare(argv[1], MKDBS_USER, tool_program_name()));
}
