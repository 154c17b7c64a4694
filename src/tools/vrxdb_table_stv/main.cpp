// vrxdb_table_stv: repairs, creates, drops or lists the object tables of
// one database; a repair of acckeys builds every acceleration key again.
//
//   vrxdb_table_stv <dbname> -repair|-create|-drop|-show [-table <table>] [-verbose]
#include "tools/common/tool_start.h"
#include "tools/tabletools/tabletools.h"

int main(int argc, char** argv) {
    tool_start(argc, argv, TOOL_SINK_DEFAULT);
    return tool_exit(table_main(argc, argv));
}
