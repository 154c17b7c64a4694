// The debug trace. Each line opens, appends and closes WD.LOG, so that the
// file may be removed or rotated while the process runs.
#include "foundation/wendal/wd_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/wendal/wd_tmpdir.h"

namespace {

struct TraceState {
    bool known = false;
    bool on = false;
    void reset_for_tests() { *this = TraceState{}; }
};

TraceState g_trace;

constexpr size_t kMaxMessage = 4086;

}  // namespace

int wendal_IsDebug() {
    if (!g_trace.known) {
        g_trace.on = std::getenv("VRX_DEBUG") != nullptr;
        g_trace.known = true;
    }
    return g_trace.on ? 1 : 0;
}

void wendal_SetDebug() {
    g_trace.known = true;
    g_trace.on = true;
}

void wendal_Trace(int /*msgbox*/, const char* format, ...) {
    if (!wendal_IsDebug() || format == nullptr) return;
    const int saved_errno = errno;  // tracing must not disturb the caller's reason
    const char* dir = wendal_PrivateTempDir();
    if (dir == nullptr) {
        errno = saved_errno;
        return;
    }
    char msg[kMaxMessage + 1];
    va_list ap;
    va_start(ap, format);
    const int r = std::vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    if (r < 0) msg[0] = '\0';
    char stamp[16] = "00:00:00";
    const time_t now = std::time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) != nullptr) std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    const std::string line = std::string(stamp) + ": " + msg;
    const std::string path = std::string(dir) + "/WD.LOG";
    const int fd = open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd >= 0) {
        struct stat s;
        if (fstat(fd, &s) == 0 && S_ISREG(s.st_mode)) {
            if ((s.st_mode & 077) != 0 && s.st_uid == geteuid()) fchmod(fd, 0600);
            if (write(fd, line.data(), line.size()) < 0) {
                // A trace that cannot be written is dropped.
            }
        }
        close(fd);
    }
    errno = saved_errno;
}

namespace wendal {
void trace_reset_for_tests() { g_trace.reset_for_tests(); }
}  // namespace wendal
