// vrxdb_dbsinfo_stv: reports the chunk files and free space of every
// database space of the default database server, on standard error.
//
//   vrxdb_dbsinfo_stv
#include "tools/common/tool_start.h"
#include "tools/dbsinfo/dbsinfo.h"

int main(int argc, char** argv) {
    tool_start(argc, argv, TOOL_SINK_STDERR);
    return tool_exit(dbsinfo_main(argc, argv));
}
