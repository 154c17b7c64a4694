// vrxdb_dump_stv: writes a database as dump text on standard output.
//
//   vrxdb_dump_stv <dbname> [-l] [ -{t|x} <tabname> ] [-l]
#include "tools/common/tool_start.h"
#include "tools/dump/stvdump.h"

int main(int argc, char** argv) {
    tool_start(argc, argv, TOOL_SINK_STDERR);
    return tool_exit(stvdump_main(argc, argv));
}
