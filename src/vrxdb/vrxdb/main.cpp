// vrxdb: the database administration command. Everything but the program's
// own start (the administrator record from the router, the exit status
// mapping) lives in the vrx_admin library (vrxdb/cmd), where tests drive it
// in-process with fixed records.
//
//     vrxdb <command> <args> [options]      (vrxdb alone prints the commands)
#include "foundation/base/exit_status.h"
#include "rfc/services/prodadm.h"
#include "vrxdb/cmd/vrxdb_main.h"

int main(int argc, char** argv) {
    prodadm_use_router_source();
    return vrx::exit_status(vrxdb_main(argc, argv));
}
