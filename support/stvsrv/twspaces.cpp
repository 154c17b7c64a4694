// twspaces -c -d <name> [-t] -p <chunk> -o 0 -s <KB>: a new dbspace whose
// first chunk is an existing file; the chunk is recorded with the server's.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stvclient/stv.h"
#include "stvsrv/stvsrv.h"

namespace stvsrv {

namespace {

int usage() {
    std::fputs("usage: twspaces -c -d <name> [-t] -p <chunk> -o <offset> -s <KB>\n", stderr);
    return 2;
}

}  // namespace

int twspaces_main(int argc, char** argv) {
    std::string name, path, size;
    bool create = false;
    // Options may come in any order, and a repeated one overrides its earlier value. An option
    // that needs a value but stands last fails its has_value test and ends in the usage error.
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "-c") {
            create = true;
        } else if (a == "-t") {
        } else if (a == "-d" && has_value) {
            name = argv[++i];
        } else if (a == "-p" && has_value) {
            path = argv[++i];
        } else if (a == "-o" && has_value) {
            // The offset is stepped over so that it is not read as an option; its value is not
            // kept, and twstat -D prints 0 for the offset.
            ++i;
        } else if (a == "-s" && has_value) {
            size = argv[++i];
        } else {
            return usage();
        }
    }
    if (!create || name.empty() || path.empty() || size.empty()) return usage();
    char* end = nullptr;
    long long kb = std::strtoll(size.c_str(), &end, 10);
    // The size is known not to be empty here, so a nonzero *end catches both "abc", where no digit
    // was read, and "100K", where reading stopped at K.
    if (*end != '\0' || kb <= 0) {
        std::printf("Bad chunk size %s.\n", size.c_str());
        return 1;
    }
    std::string server = current_server();
    State state = read_state(server);
    // A missing root chunk counts as not initialized, in line with what twstat reports.
    if (state == State::NoServer || state == State::OffLine || root_chunk_missing(server)) {
        std::puts("Shared memory not initialized or the server is off-line.");
        return 1;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::printf("Chunk %s does not exist or is not a file.\n", path.c_str());
        return 1;
    }
    const std::string dir = stv::server::directory(server);
    // Only the result of stat matters: an entry of any kind under spaces/ with this name blocks
    // the creation.
    if (::stat((dir + "/spaces/" + name).c_str(), &st) == 0) {
        std::printf("Dbspace %s already exists.\n", name.c_str());
        return 1;
    }
    // The dbspace is made before its chunk is recorded, so a failed creation leaves the chunk list
    // untouched.
    if (!stv::server::create_dbspace(server, name)) {
        std::printf("Cannot create dbspace %s.\n", name.c_str());
        return 1;
    }
    // write_chunks is given the complete list, so the existing rows are read first and the new one
    // goes last.
    auto chunks = read_chunks(server);
    chunks.push_back({name, kb, path});
    if (!write_chunks(server, chunks)) {
        std::printf("Cannot record the chunk of dbspace %s.\n", name.c_str());
        return 1;
    }
    log_line("MSGPATH", "Space '" + name + "' added.");
    std::puts("DBspace/BLOBspace successfully added.");
    return 0;
}

}  // namespace stvsrv
