// dblock_stv: runs one shell command line while the object tables of a
// database are share-locked, and exits with the command's status.
//
//   dblock_stv <dbname> <command>
#include "tools/common/tool_start.h"
#include "tools/dblock/dblock.h"

int main(int argc, char** argv) {
    tool_start(argc, argv, TOOL_SINK_STDERR);
    return tool_exit(dblock_main(argc, argv));
}
