// The personal log file. The path is made absolute when it is set, so a
// later chdir does not move the log. The file is opened owner-only, never
// through a symbolic link, and only when it is a regular file of the
// effective user; otherwise output stays on the given stream and the next
// output tries again. The route is installed in the log-line writer so
// every stamped line and the trace reach the file.
#include "pel/lib/pelio_plog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/util/pelio_log.h"
#include "pel/lib/pelio_stream.h"

namespace {
struct PlogState {
    bool set = false;
    std::string path;
    FILE* file = nullptr;
};
PlogState& st() {
    static PlogState s;
    return s;
}

void close_log() {
    PlogState& s = st();
    if (s.file != nullptr) std::fclose(s.file);
    s.file = nullptr;
}

FILE* open_log(const std::string& path) {
    // Non-blocking only for the open, so a planted FIFO cannot stall it.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return nullptr;
    struct stat sb {};
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != ::geteuid() ||
        ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        ::close(fd);
        return nullptr;
    }
    FILE* f = ::fdopen(fd, "a");
    if (f == nullptr) ::close(fd);
    return f;
}

std::string absolute(const char* path) {
    std::string p = path != nullptr ? path : "";
    if (p.empty() || p[0] == '/') return p;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return p;
    return std::string(cwd) + "/" + p;
}
}  // namespace

FILE* pelio_log_stream(FILE* given) {
    PlogState& s = st();
    if (!s.set || s.path.empty()) return given;
    if (s.file == nullptr) s.file = open_log(s.path);
    if (s.file != nullptr && (given == stdout || given == stderr)) return s.file;
    return given;
}

void pelio_plog_reset_for_tests() {
    close_log();
    st() = PlogState{};
    pelio_set_route(nullptr);
}

namespace pelio {
void Pelio_set_personal_logfile(const char* path) {
    close_log();
    PlogState& s = st();
    s.set = true;
    s.path = absolute(path);
    pelio_set_route(&pelio_log_stream);
}

void Pelio_log_message(int h, const char* text) {
    if (h == 1) return;  // standard input takes no output
    FILE* f = pelio_stream::get(h);
    if (f != nullptr) ::Pelio_log_message(f, text);
}
}  // namespace pelio

#define PROW(name) CCROW("pelio", name, &pelio::name)
const CCALL_ENTRY pelio_plog_rows[] = {
    PROW(Pelio_set_personal_logfile),
    PROW(Pelio_log_message),
    CCROW_END,
};
