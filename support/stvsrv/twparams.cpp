// twparams: adds a logical log (-a -d <dbspace>, flags "A------") or drops
// one (-d -l <n> -y); the current log and the one holding the last
// checkpoint cannot be dropped.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stvclient/stv.h"
#include "stvclient/stv_server.h"
#include "stvsrv/stvsrv.h"

namespace stvsrv {

namespace {

int usage() {
    std::fputs("usage: twparams -a -d <dbspace> | -d -l <number> -y\n", stderr);
    return 2;
}

}  // namespace

int twparams_main(int argc, char** argv) {
    // Each form is matched by its exact word count and positions, so options cannot be reordered.
    // -d names the dbspace after -a but means drop as the first word.
    bool add = argc == 3 && std::strcmp(argv[0], "-a") == 0 && std::strcmp(argv[1], "-d") == 0;
    bool drop = argc == 4 && std::strcmp(argv[0], "-d") == 0 && std::strcmp(argv[1], "-l") == 0 &&
                std::strcmp(argv[3], "-y") == 0;
    if (!add && !drop) return usage();
    std::string server = current_server();
    State state = read_state(server);
    if (state == State::NoServer || state == State::OffLine) {
        std::puts("Shared memory not initialized or the server is off-line.");
        return 1;
    }
    auto logs = read_logs(server);
    if (add) {
        if (!stv::srv::dbspace_exists(stv::server::directory(server), argv[2])) {
            std::printf("Dbspace %s does not exist.\n", argv[2]);
            return 1;
        }
        // The new number is one above the highest in use, or 1 when there are no logs: with logs
        // 1, 2 and 5 it is 6, so gaps are not refilled.
        int next = 1;
        for (const Log& l : logs) next = std::max(next, l.number + 1);
        // A log starts unusable for twmode -l, which looks for flags beginning "U-B"; twtape -s
        // turns "A------" into that form.
        logs.push_back({next, "A------"});
        if (!write_logs(server, logs)) return 1;
        std::printf("Logical log %d successfully added.\n", next);
        return 0;
    }
    char* end = nullptr;
    long n = std::strtol(argv[2], &end, 10);
    // Text left after the digits, as in "3x", is a usage error.
    if (*end != '\0') return usage();
    for (auto it = logs.begin(); it != logs.end(); ++it) {
        if (it->number != n) continue;
        // The length test comes first so that both indexes are in range. "U---C--" is refused by
        // index 4 and "U-B---L" by index 6.
        if (it->flags.size() == 7 && (it->flags[4] == 'C' || it->flags[6] == 'L')) {
            std::printf(
                "Cannot drop logical log %ld: it is the current log or holds the last "
                "checkpoint.\n",
                n);
            return 1;
        }
        // The erase invalidates the iterator, so every path from here returns instead of
        // continuing the loop.
        logs.erase(it);
        if (!write_logs(server, logs)) return 1;
        std::printf("Logical log %ld successfully dropped.\n", n);
        return 0;
    }
    std::printf("Logical log %ld does not exist.\n", n);
    return 1;
}

}  // namespace stvsrv
