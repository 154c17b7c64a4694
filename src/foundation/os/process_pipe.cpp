// process (redirections and pipes): starts each stage with posix_spawn and
// file actions that put the redirection or the pipe end on 0 or 1, so the
// parent's own descriptors never move. Every descriptor opened here is
// close-on-exec; the children get theirs only through the file actions.
#define VRX_MODULE_PATH "src/os/process"
#include "foundation/os/process_pipe.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "foundation/wendal/wd_proc.h"

namespace {

// The same value as a normal exit with code 255, so callers cannot tell the two apart.
constexpr int kStatusUnknown = 0xff00;

// Exit code 3 becomes 3 << 8 = 768; a child that did not exit normally gives kStatusUnknown.
int encode_status(int st) { return WIFEXITED(st) ? (WEXITSTATUS(st) & 0xff) << 8 : kStatusUnknown; }

// Owns one descriptor, with -1 for none. Copying is barred because two owners would close the same
// number twice, perhaps after it had been reused.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Lends the number only; the object still closes it, so it must outlive the use.
    int get() const { return fd_; }
    // Closes the held descriptor before taking the new one. Without an argument it is an early
    // close, which the pipe code depends on.
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// Starts argv with in_fd on 0 and out_fd on 1 (-1: inherited). -1 on failure.
pid_t spawn_stage(char* const argv[], int in_fd, int out_fd) {
    // The program is looked up first, so a name that cannot be resolved gives -1 without starting
    // a child.
    const std::optional<std::string> program = wendal::resolve_program(argv[0]);
    if (!program) return -1;
    return wendal::spawn_redirected(*program, argv, in_fd, out_fd, -1);
}

// Waits for this pid alone, leaving the caller's other children uncollected. An interrupted wait
// is repeated; any other error ends the loop with kStatusUnknown instead of spinning.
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

// Truncation happens at the open, before any program starts, so a launch that fails afterwards
// still leaves the file empty. The umask narrows 0666.
int open_out(const char* name) {
    return open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// Standard input from in_file, standard output to out_file (each optional).
bool open_redirections(const char* in_file, const char* out_file, Fd& in, Fd& out) {
    // Input comes first, so a missing input file leaves an existing output file untouched. After a
    // failure, whatever was opened is closed by the caller's Fd objects.
    if (in_file != nullptr) {
        in.reset(open_in(in_file));
        if (in.get() < 0) return false;
    }
    if (out_file != nullptr) {
        out.reset(open_out(out_file));
        if (out.get() < 0) return false;
    }
    return true;
}

std::string quoted(const char* arg) { return wendal_QuoteArg(arg); }

}  // namespace

int process_exec_argv_redirect_fd(char* const argv[], int in_fd, int out_fd) {
    if (!valid_vector(argv) || in_fd < -1 || out_fd < -1) {
        errno = EINVAL;
        return -1;
    }
    const pid_t pid = spawn_stage(argv, in_fd, out_fd);
    if (pid < 0) {
        errno = 1;
        return -1;
    }
    const int status = wait_child(pid);
    errno = 0;
    return status;
}

int process_exec_argv_redirect(char* const argv[], const char* in_file, const char* out_file) {
    if (!valid_vector(argv)) {
        errno = EINVAL;
        return -1;
    }
    Fd in, out;
    if (!open_redirections(in_file, out_file, in, out)) {
        errno = 1;
        return -1;
    }
    // A name that was null left its Fd at -1, which the descriptor form takes as the caller's own
    // stream.
    return process_exec_argv_redirect_fd(argv, in.get(), out.get());
}

int process_exec_pipe_fd(char* const first[], char* const second[], int in_fd, int out_fd,
                         int statuses[2]) {
    int local[2];
    int* st = statuses != nullptr ? statuses : local;
    // Set before the argument check, so the caller reads -1 rather than leftovers on every early
    // return.
    st[0] = st[1] = -1;
    if (!valid_vector(first) || !valid_vector(second) || in_fd < -1 || out_fd < -1) {
        errno = EINVAL;
        return -1;
    }
    int ends[2];
    // Close-on-exec is set as the pipe is made, so a child started meanwhile by another thread
    // cannot keep a write end and hold back the reader's end of input.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        errno = 1;
        return -1;
    }
    Fd read_end(ends[0]), write_end(ends[1]);
    const pid_t p1 = spawn_stage(first, in_fd, write_end.get());
    write_end.reset();  // the reader sees the end once the writer is gone
    // The second stage is skipped when the first did not start, as nothing would write to the
    // pipe.
    const pid_t p2 = p1 < 0 ? -1 : spawn_stage(second, read_end.get(), out_fd);
    read_end.reset();  // without a reader the writer ends on a broken pipe
    // Waiting begins only after both starts. Waiting for the first stage before starting the
    // second would hang once the first had filled the pipe.
    if (p1 >= 0) st[0] = wait_child(p1);
    if (p2 >= 0) st[1] = wait_child(p2);
    if (p1 < 0 || p2 < 0) {
        errno = 1;
        return -1;
    }
    errno = 0;
    // Statuses 0 and 512 return 512; 256 and 512 return 256. A first stage killed by a broken pipe
    // because the second stopped reading early counts as 0xff00, even if the second exited 0.
    return st[0] != 0 ? st[0] : st[1];
}

int process_exec_pipe(char* const first[], char* const second[], const char* in_file,
                      const char* out_file, int statuses[2]) {
    int local[2];
    int* st = statuses != nullptr ? statuses : local;
    // Repeated here because a redirection that fails to open returns before the descriptor form
    // can set them.
    st[0] = st[1] = -1;
    if (!valid_vector(first) || !valid_vector(second)) {
        errno = EINVAL;
        return -1;
    }
    Fd in, out;
    if (!open_redirections(in_file, out_file, in, out)) {
        errno = 1;
        return -1;
    }
    return process_exec_pipe_fd(first, second, in.get(), out.get(), st);
}

const char* process_pipeline_display(char* const first[], char* const second[], const char* in_file,
                                     const char* out_file) {
    static std::string line;
    line.clear();
    // A null vector adds nothing. The lambda needs no capture because line is static.
    auto stage = [](char* const argv[]) {
        for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i) {
            if (i > 0) line += ' ';
            line += quoted(argv[i]);
        }
    };
    stage(first);
    // Input is shown beside the first stage, which reads it, and output at the end: first < in |
    // second > out.
    if (in_file != nullptr) line += " < " + quoted(in_file);
    if (second != nullptr) {
        line += " | ";
        stage(second);
    }
    if (out_file != nullptr) line += " > " + quoted(out_file);
    return line.c_str();
}
