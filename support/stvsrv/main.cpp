// stvsrv: the database server's utilities in one program. The utility is
// chosen by the name the program runs under (installations link "twstat" to
// it) or by the first argument. Two knobs serve tests: STVSRV_CALL_LOG names
// a file that gets every run's utility and arguments, one run a line;
// STVSRV_FAIL="<utility> <leading arguments>" makes matching runs exit 1.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "stvsrv/stvsrv.h"

namespace {

const stvsrv::UtilityRow kUtilities[] = {
    {"twstat", stvsrv::twstat_main},     {"twmode", stvsrv::twmode_main},
    {"service", stvsrv::service_main},   {"twcheck", stvsrv::twcheck_main},
    {"twspaces", stvsrv::twspaces_main}, {"twparams", stvsrv::twparams_main},
    {"twtape", stvsrv::twtape_main},
};

const stvsrv::UtilityRow* find(const char* name) {
    for (const auto& row : kUtilities)
        if (std::strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

int usage(FILE* to = stderr, int rc = 2) {
    std::fputs("usage: stvsrv <utility> [arguments]\nutilities:", to);
    for (const auto& row : kUtilities) std::fprintf(to, " %s", row.name);
    std::fputc('\n', to);
    return rc;
}

void record_call(const char* name, int argc, char** argv) {
    const char* log = std::getenv("STVSRV_CALL_LOG");
    if (log == nullptr || *log == '\0') return;
    std::string line = name;
    for (int i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
    line += "\n";
    int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::write(fd, line.data(), line.size()) < 0) {
        // the record is for tests only
    }
    ::close(fd);
}

bool told_to_fail(const char* name, int argc, char** argv) {
    const char* fail = std::getenv("STVSRV_FAIL");
    if (fail == nullptr || *fail == '\0') return false;
    std::istringstream in(fail);
    std::vector<std::string> want;
    for (std::string w; in >> w;) want.push_back(w);
    if (want.empty() || want[0] != name || static_cast<int>(want.size()) - 1 > argc) return false;
    for (std::size_t i = 1; i < want.size(); ++i)
        if (want[i] != argv[i - 1]) return false;
    return true;
}

int run(const stvsrv::UtilityRow& row, int argc, char** argv) {
    record_call(row.name, argc, argv);
    if (told_to_fail(row.name, argc, argv)) {
        std::printf("%s: failing as STVSRV_FAIL asks.\n", row.name);
        return 1;
    }
    return row.run(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    const char* self = argc > 0 && argv[0] ? argv[0] : "stvsrv";
    const char* slash = std::strrchr(self, '/');
    const char* name = slash ? slash + 1 : self;
    if (const auto* row = find(name)) return run(*row, argc - 1, argv + 1);
    if (argc < 2) return usage();
    if (std::strcmp(argv[1], "--help") == 0) return usage(stdout, 0);
    if (const auto* row = find(argv[1])) return run(*row, argc - 2, argv + 2);
    return usage();
}
