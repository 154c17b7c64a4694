// vrx: the stand-in for the product's client program, as far as the
// administration command uses it: the lock notice sent before a database is
// locked. The notice is kept in $VRX_HOME/log/vrx_messages.log, one line per
// message: the local time, the database word and the text exactly as
// received (quotes included).
//
//   vrx message -d ?<db> <text>
//
// Exit 0 once the line is written; 1 with the usage for any other command
// line, or with the reason when the log cannot be written.
// VRX_STANDIN_VRX_EXIT=<n> makes it exit n at once, writing nothing.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int usage() {
    std::fputs("usage: vrx message -d ?<database> <text>\n", stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* knob = std::getenv("VRX_STANDIN_VRX_EXIT")) return std::atoi(knob);
    if (argc != 5 || std::strcmp(argv[1], "message") != 0 || std::strcmp(argv[2], "-d") != 0 ||
        argv[3][0] != '?') {
        return usage();
    }
    const char* home = std::getenv("VRX_HOME");
    if (home == nullptr || *home == '\0') {
        std::fputs("vrx: VRX_HOME is not set\n", stderr);
        return 1;
    }
    std::string log = std::string(home) + "/log/vrx_messages.log";
    std::FILE* f = std::fopen(log.c_str(), "a");
    if (f == nullptr) {
        std::fprintf(stderr, "vrx: cannot open %s: %s\n", log.c_str(), std::strerror(errno));
        return 1;
    }
    std::time_t now = std::time(nullptr);
    struct tm tm_now {};
    localtime_r(&now, &tm_now);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_now);
    std::fprintf(f, "%s %s %s\n", stamp, argv[3], argv[4]);
    if (std::ferror(f) != 0 || std::fclose(f) != 0) {
        std::fprintf(stderr, "vrx: cannot write %s: %s\n", log.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}
