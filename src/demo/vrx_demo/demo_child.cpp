// The demonstration's children (demo_child.h). Every child starts through
// the Wendal layer's one spawn (argument vector, no shell, nothing open but
// what it is given); output comes over a pipe, so nothing is left in files.
#include "demo/vrx_demo/demo_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/wendal/wd_proc.h"

namespace demo {

namespace {

// The pointers lead into the caller's strings, so argv must stay alive and unchanged until the
// spawn is done. The null at the end marks where the vector stops.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// An exit with 3 gives 3; a child ended by a signal has no exit code and gives -1.
int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

void pause_ms(long ms) {
    // 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts the sleep, nanosleep stores
    // the rest in ts, and the loop sleeps on for just that.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

// Needs at least one element in argv. The order is write, close, read to the end, then wait:
// waiting first could hang on a child blocked by a full output pipe.
Finished run(const std::vector<std::string>& argv, const std::string& input) {
    Finished f;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        f.why = std::strerror(errno);
        return f;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        f.why = std::strerror(errno);
        close(in[0]);
        close(in[1]);
        return f;
    }
    std::vector<char*> v = c_argv(argv);
    // The same pipe end serves as standard output and standard error, which is what interleaves
    // them.
    const pid_t pid = wendal::spawn_redirected(argv[0], v.data(), in[0], out[1], out[1]);
    // Saved at once, because the close calls below may change errno.
    const int spawn_errno = errno;
    close(in[0]);
    // The parent's copy of the write end has to go, or the read loop would never see end of file.
    close(out[1]);
    if (pid < 0) {
        f.why = std::strerror(spawn_errno);
        close(in[1]);
        close(out[0]);
        return f;
    }
    // The input is small (a password line): it fits the pipe.
    const bool written = input.empty() || write(in[1], input.data(), input.size()) ==
                                              static_cast<ssize_t>(input.size());
    // Gives the child end of file on its standard input.
    close(in[1]);
    char buf[4096];
    for (;;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        f.output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    f.status = exit_status(st);
    // The status remains the child's own; an incomplete write shows in why alone.
    if (!written) f.why = "its standard input could not be written";
    return f;
}

// A child still running gets SIGTERM without a grace period, and SIGKILL if it outlasts the wait
// in finish.
Running::~Running() {
    if (pid_ > 0) finish(0);
    if (out_ >= 0) close(out_);
}

bool Running::start(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        why_ = std::strerror(errno);
        return false;
    }
    std::vector<char*> v = c_argv(argv);
    // The child reads end of file at once instead of sharing the demonstration's terminal.
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = wendal::spawn_redirected(argv[0], v.data(), devnull, out[1], -1);
    const int spawn_errno = errno;
    if (devnull >= 0) close(devnull);
    close(out[1]);
    if (pid_ < 0) {
        why_ = std::strerror(spawn_errno);
        close(out[0]);
        return false;
    }
    out_ = out[0];
    return true;
}

// Hands out buffered lines before reading more. If "ab\ncd" arrives, this call gives "ab" and
// keeps "cd"; if the output then ends, the next call gives "cd" and the one after it false. The
// timeout starts anew at each poll.
bool Running::read_line(std::string* line, int timeout_ms) {
    for (;;) {
        const size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            *line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return true;
        }
        if (out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        const int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        // On a timeout a partial line stays in buffered_ for the next call.
        if (r <= 0) return false;
        char buf[1024];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(out_);
            out_ = -1;
            if (buffered_.empty()) return false;
            *line = buffered_;
            buffered_.clear();
            return true;
        }
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

// Checks every 10 ms and at least once, even with a timeout of 0. A timeout of 25 checks at 0, 10,
// 20 and 30. True means the child is gone and pid_ is cleared, so no later signal can reach a
// reused process number.
bool Running::reap(int timeout_ms, int* status) {
    for (int waited = 0;; waited += 10) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            *status = exit_status(st);
            pid_ = -1;
            return true;
        }
        if (r < 0 && errno != EINTR) {
            *status = -1;
            pid_ = -1;
            return true;
        }
        if (waited >= timeout_ms) return false;
        pause_ms(10);
    }
}

// Goes from waiting to SIGTERM to SIGKILL, with up to 10 seconds after each signal. A child that
// exits by itself after SIGTERM still returns its own status.
int Running::finish(int timeout_ms) {
    if (pid_ <= 0) return -1;
    int status = -1;
    if (reap(timeout_ms, &status)) return status;
    kill(pid_, SIGTERM);
    if (reap(10000, &status)) return status;
    kill(pid_, SIGKILL);
    reap(10000, &status);
    return -1;
}

}  // namespace demo
