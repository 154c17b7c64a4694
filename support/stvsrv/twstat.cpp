// twstat: prints the server's version and state on one line. The product
// installation reads the version from the word after the first "Version";
// the server library reads the state from the texts "On-Line", "Quiescent",
// "not initialized" (off-line, no server, or a recorded root chunk gone) and
// the transitional ones, which appear as the state file writes them.
// -D lists the chunks (the recorded ones and every database file, the path
// last and whole), -u the live connections, -l the logical logs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stvclient/stv.h"
#include "stvclient/stv_server.h"
#include "stvsrv/stvsrv.h"

namespace stvsrv {

namespace {

void state_line(const std::string& server) {
    std::string other;
    const char* text = "not initialized";
    switch (read_state(server, &other)) {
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
    if (root_chunk_missing(server)) text = "not initialized";
    std::printf("Stolvar Version %s -- %s --\n", kVersion, text);
}

long long file_kb(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size + 1023) / 1024 : 0;
}

int chunks(const std::string& server) {
    const std::string dir = stv::server::directory(server);
    const std::vector<std::string> spaces = stv::srv::dbspaces(dir);
    auto number = [&](const std::string& sp) {
        for (std::size_t i = 0; i < spaces.size(); ++i)
            if (spaces[i] == sp) return static_cast<int>(i + 1);
        return 0;
    };
    std::puts("Chunks");
    std::puts("address  chunk  dbs  offset  size  free  pathname");
    int n = 0;
    auto row = [&](int dbs, long long kb, const std::string& path) {
        ++n;
        std::printf("%x %d %d 0 %lld %lld %s\n", 0xa0 + n, n, dbs, kb, kb, path.c_str());
    };
    for (const Chunk& c : read_chunks(server)) row(number(c.dbspace), c.kb, c.path);
    for (const std::string& sp : spaces)
        for (const std::string& db : stv::srv::databases_in(dir, sp)) {
            const std::string path = stv::srv::files_in(dir, sp, db).db_path;
            row(number(sp), file_kb(path), path);
        }
    std::printf(" %d active, 32766 maximum\n", n);
    return 0;
}

// A connection is live while its users/ file is still locked.
bool locked(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    bool live = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return live;
}

int users(const std::string& server) {
    const std::string dir = stv::server::directory(server) + "/users";
    std::puts("Userthreads");
    std::puts("address  flags  sessid  user  database");
    int n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = dir + "/" + name;
            if (!locked(path)) continue;
            std::ifstream in(path);
            std::string line, user = "-", db = "-";
            while (std::getline(in, line)) {
                if (line.rfind("user=", 0) == 0) user = line.substr(5);
                if (line.rfind("database=", 0) == 0) db = line.substr(9);
            }
            ++n;
            std::printf("%x ---P--- %s %s %s\n", 0xb0 + n, name.c_str(), user.c_str(), db.c_str());
        }
        ::closedir(d);
    }
    std::printf(" %d active\n", n);
    return 0;
}

int logs(const std::string& server) {
    std::puts("Logical Logging");
    std::puts("address  number  flags  size");
    const std::string size = config_param("LOGSIZE");
    for (const Log& l : read_logs(server))
        std::printf("%x %d %s %s\n", 0xc0 + l.number, l.number, l.flags.c_str(),
                    size.empty() ? "0" : size.c_str());
    return 0;
}

}  // namespace

int twstat_main(int argc, char** argv) {
    const char* opt = argc == 1 ? argv[0] : "-";
    if (argc > 1 || (std::strcmp(opt, "-") != 0 && std::strcmp(opt, "-D") != 0 &&
                     std::strcmp(opt, "-u") != 0 && std::strcmp(opt, "-l") != 0)) {
        std::fputs("usage: twstat [- | -D | -u | -l]\n", stderr);
        return 2;
    }
    const std::string server = current_server();
    state_line(server);
    if (std::strcmp(opt, "-") != 0) std::puts("");
    int rc = 0;
    if (std::strcmp(opt, "-D") == 0) rc = chunks(server);
    if (std::strcmp(opt, "-u") == 0) rc = users(server);
    if (std::strcmp(opt, "-l") == 0) rc = logs(server);
    return std::fflush(stdout) == 0 ? rc : 1;
}

}  // namespace stvsrv
