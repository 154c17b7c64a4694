// vrxdb_names_stv: lists the databases of the default database server and
// checks that its four system databases exist.
//
//   vrxdb_names_stv [-l | -c]
#include "tools/common/tool_start.h"
#include "tools/names/names.h"

int main(int argc, char** argv) {
    tool_start(argc, argv, TOOL_SINK_DEFAULT);
    return tool_exit(names_main(argc, argv));
}
