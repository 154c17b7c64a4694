// vrxdb_clear_binvals: sets the binary value of every attribute row of a
// database to NULL, one window of identifiers per statement.
//
//   vrxdb_clear_binvals <dbname> [stepsize]
#include "tools/clearbin/clearbin.h"
#include "tools/common/tool_start.h"

int main(int argc, char** argv) {
    tool_start(argc, argv, TOOL_SINK_DEFAULT);
    return tool_exit(clearbin_main(argc, argv));
}
