// vrxdb_load_stv: loads dump text from standard input into a database.
//
//   vrxdb_load_stv <dbname> [ -{t|x} <tabname> ]
#include "tools/common/tool_start.h"
#include "tools/dump/stvload.h"

int main(int argc, char** argv) {
    tool_start(argc, argv, TOOL_SINK_STDERR);
    return tool_exit(stvload_main(argc, argv));
}
