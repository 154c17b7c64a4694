// stvsrv: the database server's utilities in one program. The utility is
// chosen by the name the program runs under (installations link "twstat" to
// it) or by the first argument.
#include <cstdio>
#include <cstring>

#include "stvsrv/stvsrv.h"

namespace {

const stvsrv::UtilityRow kUtilities[] = {
    {"twstat", stvsrv::twstat_main},
    {"twmode", stvsrv::twmode_main},
    {"service", stvsrv::service_main},
    {"twcheck", stvsrv::twcheck_main},
};

const stvsrv::UtilityRow* find(const char* name) {
    for (const auto& row : kUtilities)
        if (std::strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

int usage() {
    std::fputs("usage: stvsrv <utility> [arguments]\nutilities:", stderr);
    for (const auto& row : kUtilities) std::fprintf(stderr, " %s", row.name);
    std::fputc('\n', stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* self = argc > 0 && argv[0] ? argv[0] : "stvsrv";
    const char* slash = std::strrchr(self, '/');
    const char* name = slash ? slash + 1 : self;
    if (const auto* row = find(name)) return row->run(argc - 1, argv + 1);
    if (argc < 2) return usage();
    if (const auto* row = find(argv[1])) return row->run(argc - 2, argv + 2);
    return usage();
}
