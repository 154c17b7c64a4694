// process (redirections and pipes): starts each stage with posix_spawn and
// file actions that put the redirection or the pipe end on 0 or 1, so the
// parent's own descriptors never move. Every descriptor opened here is
// close-on-exec; the children get theirs only through the file actions.
#define VRX_MODULE_PATH "src/os/process"
#include "foundation/os/process_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/os/env.h"
#include "foundation/wendal/wd_proc.h"

extern char** environ;

namespace {

constexpr int kStatusUnknown = 0xff00;

int encode_status(int st) {
    return WIFEXITED(st) ? (WEXITSTATUS(st) & 0xff) << 8 : kStatusUnknown;
}

bool is_list_separator(char c) { return c == ':' || c == ';'; }

// A name holding '/' runs as it is; else the first executable regular file
// of that name in PATH. Empty elements would mean the current directory.
bool resolve_program(const char* name, std::string& out) {
    const std::string n = name;
    if (n.empty()) return false;
    if (n.find('/') != std::string::npos) {
        out = n;
        return true;
    }
    const char* path = Env_Get("PATH");
    const std::string list = path != nullptr ? path : "/bin:/usr/bin";
    size_t i = 0;
    while (i <= list.size()) {
        size_t j = i;
        while (j < list.size() && !is_list_separator(list[j])) ++j;
        if (j > i) {
            std::string candidate = list.substr(i, j - i) + "/" + n;
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                access(candidate.c_str(), X_OK) == 0) {
                out = candidate;
                return true;
            }
        }
        i = j + 1;
    }
    return false;
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// Starts argv with in_fd on 0 and out_fd on 1 (-1: inherited). -1 on failure.
pid_t spawn_stage(char* const argv[], int in_fd, int out_fd) {
    std::string program;
    if (!resolve_program(argv[0], program)) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    int rc = 0;
    if (in_fd >= 0) rc = posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (out_fd >= 0) rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    struct sigaction sigint {};
    sigaction(SIGINT, nullptr, &sigint);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (sig == SIGINT && sigint.sa_handler == SIG_IGN) continue;
        if (sig > 31 && (sig < SIGRTMIN || sig > SIGRTMAX)) continue;  // the C library's own
        sigaddset(&defaults, sig);
    }
    rc = rc ? rc : posix_spawnattr_setsigmask(&attr, &empty);
    rc = rc ? rc : posix_spawnattr_setsigdefault(&attr, &defaults);
    rc = rc ? rc : posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    rc = rc ? rc : posix_spawn(&pid, program.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

int wait_child(pid_t pid) {
    int st = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &st, 0);
        if (r == pid) return encode_status(st);
        if (r < 0 && errno != EINTR) return kStatusUnknown;
    }
}

bool valid_vector(char* const argv[]) { return argv != nullptr && argv[0] != nullptr; }

int open_in(const char* name) { return open(name, O_RDONLY | O_CLOEXEC); }

int open_out(const char* name) { return open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }

std::string quoted(const char* arg) { return wendal_QuoteArg(arg); }

}  // namespace

int process_exec_argv_redirect(char* const argv[], const char* in_file, const char* out_file) {
    if (!valid_vector(argv)) {
        errno = EINVAL;
        return -1;
    }
    Fd in, out;
    if (in_file != nullptr) {
        in.reset(open_in(in_file));
        if (in.get() < 0) {
            errno = 1;
            return -1;
        }
    }
    if (out_file != nullptr) {
        out.reset(open_out(out_file));
        if (out.get() < 0) {
            errno = 1;
            return -1;
        }
    }
    const pid_t pid = spawn_stage(argv, in.get(), out.get());
    in.reset();
    out.reset();
    if (pid < 0) {
        errno = 1;
        return -1;
    }
    const int status = wait_child(pid);
    errno = 0;
    return status;
}

int process_exec_pipe(char* const first[], char* const second[], const char* in_file,
                      const char* out_file, int statuses[2]) {
    int local[2];
    int* st = statuses != nullptr ? statuses : local;
    st[0] = st[1] = -1;
    if (!valid_vector(first) || !valid_vector(second)) {
        errno = EINVAL;
        return -1;
    }
    Fd in, out;
    if (in_file != nullptr) {
        in.reset(open_in(in_file));
        if (in.get() < 0) {
            errno = 1;
            return -1;
        }
    }
    if (out_file != nullptr) {
        out.reset(open_out(out_file));
        if (out.get() < 0) {
            errno = 1;
            return -1;
        }
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        errno = 1;
        return -1;
    }
    Fd read_end(ends[0]), write_end(ends[1]);
    const pid_t p1 = spawn_stage(first, in.get(), write_end.get());
    write_end.reset();  // the reader sees the end once the writer is gone
    in.reset();
    const pid_t p2 = p1 < 0 ? -1 : spawn_stage(second, read_end.get(), out.get());
    read_end.reset();  // without a reader the writer ends on a broken pipe
    out.reset();
    if (p1 >= 0) st[0] = wait_child(p1);
    if (p2 >= 0) st[1] = wait_child(p2);
    if (p1 < 0 || p2 < 0) {
        errno = 1;
        return -1;
    }
    errno = 0;
    return st[0] != 0 ? st[0] : st[1];
}

const char* process_pipeline_display(char* const first[], char* const second[],
                                     const char* in_file, const char* out_file) {
    static std::string line;
    line.clear();
    auto stage = [](char* const argv[]) {
        for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i) {
            if (i > 0) line += ' ';
            line += quoted(argv[i]);
        }
    };
    stage(first);
    if (in_file != nullptr) line += " < " + quoted(in_file);
    if (second != nullptr) {
        line += " | ";
        stage(second);
    }
    if (out_file != nullptr) line += " > " + quoted(out_file);
    return line.c_str();
}
