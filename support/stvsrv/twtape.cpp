// twtape -s: a level-0 archive. Only the null device is served as TAPEDEV;
// the archive backs up every added log ("A------" becomes "U-B----").
#include <cstdio>
#include <cstring>
#include <string>

#include "stvsrv/stvsrv.h"

namespace stvsrv {

int twtape_main(int argc, char** argv) {
    if (argc != 1 || std::strcmp(argv[0], "-s") != 0) {
        std::fputs("usage: twtape -s\n", stderr);
        return 2;
    }
    std::string server = current_server();  // the environment first
    std::string tape = config_param("TAPEDEV");
    if (tape != "/dev/null") {
        std::printf("Archive device %s is not supported; only /dev/null is.\n", tape.c_str());
        return 1;
    }
    State state = read_state(server);
    if (state == State::NoServer || state == State::OffLine) {
        std::puts("Shared memory not initialized or the server is off-line.");
        return 1;
    }
    auto logs = read_logs(server);
    for (Log& l : logs)
        if (l.flags == "A------") l.flags = "U-B----";
    if (!write_logs(server, logs)) return 1;
    log_line("MSGPATH", "Level 0 archive completed.");
    std::puts("Archive to tape device '/dev/null' is complete.");
    std::puts("Program over.");
    return 0;
}

}  // namespace stvsrv
