// twstat: prints the server's version and state on one line. The product
// installation reads the version from the word after the first "Version";
// the state stays "not initialized" until the server keeps a real one.
#include <cstdio>
#include <cstring>

#include "stvsrv/stvsrv.h"

namespace stvsrv {

int twstat_main(int argc, char** argv) {
    if (argc > 1 || (argc == 1 && std::strcmp(argv[0], "-") != 0)) {
        std::fputs("usage: twstat [-]\n", stderr);
        return 2;
    }
    std::printf("Stolvar Version %s -- %s --\n", kVersion, "not initialized");
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace stvsrv
