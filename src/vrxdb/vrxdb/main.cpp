// vrxdb: the database administration command. Everything but the exit
// status mapping lives in the vrx_admin library (vrxdb/cmd), where tests
// drive it in-process.
//
//     vrxdb <command> <args> [options]      (vrxdb alone prints the commands)
#include "foundation/base/exit_status.h"
#include "vrxdb/cmd/vrxdb_main.h"

int main(int argc, char** argv) { return vrx::exit_status(vrxdb_main(argc, argv)); }
