// vrxdb_index_stv: repairs, creates, drops, lists or checks the indexes of
// one database's object tables. Every message goes to standard error.
//
//   vrxdb_index_stv <dbname> -repair|-create|-drop|-show|-check [-index <index or table>]
//   [-verbose]
#include "tools/common/tool_start.h"
#include "tools/tabletools/tabletools.h"

int main(int argc, char** argv) {
    tool_start(argc, argv, TOOL_SINK_STDERR);
    return tool_exit(index_main(argc, argv));
}
