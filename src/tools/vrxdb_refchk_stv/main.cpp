// vrxdb_refchk_stv: checks a database's consistency, repairs orphan
// bindings and unused acceleration keys, and exits with its count of
// findings (clamped so that it never wraps to 0).
//
//   vrxdb_refchk_stv <dbpath>
#include "foundation/base/exit_status.h"
#include "tools/common/tool_start.h"
#include "tools/dbchk/dbchk.h"

int main(int argc, char** argv) {
    tool_start(argc, argv, TOOL_SINK_DEFAULT);
    return vrx::exit_count(dbchk_main(argc, argv));
}
