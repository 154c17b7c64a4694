// vrx_aci: the stand-in for the script runner that the schema upgrade starts
// (the runner and its .a libraries are outside the system). It checks its
// command line and that every library file exists, records what it was
// given, and exits as told.
//
//   vrx_aci (-l <library>)... <module> <function> [<arg>...]
//
// When $VRX_STANDIN_ACI_RECORD is set, writes there, one item a line:
//   arg <hex bytes>      each argv element in order, argv[0] included
//   env NAME=VALUE       each database-server variable it inherited
// Exit $VRX_STANDIN_ACI_EXIT (default 0); 1 with a message for a bad command
// line, a missing library or a record that cannot be written.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int usage() {
    std::fputs("usage: vrx_aci (-l <library>)... <module> <function> [<arg>...]\n", stderr);
    return 1;
}

// What the server environment step exports.
constexpr const char* kServerVars[] = {"STOLVARDIR", "STOLVARSERVER", "TWCONFIG", "STOLVARSQLHOSTS",
                                       "REGMACHINE"};

bool record(const char* path, int argc, char** argv) {
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) return false;
    for (int i = 0; i < argc; ++i) {
        std::fputs("arg ", f);
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(argv[i]); *p; ++p) {
            std::fprintf(f, "%02x", *p);
        }
        std::fputc('\n', f);
    }
    for (const char* name : kServerVars) {
        if (const char* v = std::getenv(name)) std::fprintf(f, "env %s=%s\n", name, v);
    }
    bool ok = std::ferror(f) == 0;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "-l") == 0; i += 2) {
        if (i + 1 >= argc) return usage();
        struct stat st {};
        if (stat(argv[i + 1], &st) != 0 || !S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "vrx_aci: cannot open library %s\n", argv[i + 1]);
            return 1;
        }
    }
    if (argc - i < 2) return usage();
    if (const char* path = std::getenv("VRX_STANDIN_ACI_RECORD")) {
        if (!record(path, argc, argv)) {
            std::fprintf(stderr, "vrx_aci: cannot write %s: %s\n", path, std::strerror(errno));
            return 1;
        }
    }
    const char* code = std::getenv("VRX_STANDIN_ACI_EXIT");
    return code ? std::atoi(code) : 0;
}
