// twstat: prints the server's version and state on one line. The product
// installation reads the version from the word after the first "Version";
// the server library reads the state from the texts "On-Line", "Quiescent",
// "not initialized" (off-line, or no server) and the transitional ones,
// which appear as the state file writes them.
#include <cstdio>
#include <cstring>
#include <string>

#include "stvsrv/stvsrv.h"

namespace stvsrv {

int twstat_main(int argc, char** argv) {
    if (argc > 1 || (argc == 1 && std::strcmp(argv[0], "-") != 0)) {
        std::fputs("usage: twstat [-]\n", stderr);
        return 2;
    }
    std::string other;
    const char* text = "not initialized";
    switch (read_state(current_server(), &other)) {
        case State::OnLine:
            text = "On-Line";
            break;
        case State::Quiescent:
            text = "Quiescent";
            break;
        case State::Other:
            text = other.c_str();
            break;
        default:
            break;
    }
    std::printf("Stolvar Version %s -- %s --\n", kVersion, text);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace stvsrv
