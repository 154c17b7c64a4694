// Wendal processes: the process table, starting children with posix_spawn,
// the waits, output capture and command-line quoting. The table lives on the
// main thread; the signal layer's delivery pass calls check_one_child(),
// which is the only place besides the waits that reaps (always by pid, never
// waitpid(-1), so children started by other code are left alone).
#define VRX_MODULE_PATH "wendal/src/wd_proc"
#include "foundation/wendal/wd_proc.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/main_thread.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/wendal/wd_signal.h"
#include "foundation/wendal/wd_tmpdir.h"
#include "foundation/wendal/wd_trace.h"

// Starts children and keeps one table entry for each until some wait or close call frees it. A
// start splits or copies the command into arguments, finds the program, reserves table room,
// spawns, then records the pid; the waits and the delivery pass move that entry on to finished and
// hand its status back once. Text results are pointers into one shared state object, so a later
// call of the same kind replaces them. Waits run signal handlers while they sleep, and handlers
// may start or free children, so table indexes are looked up again after each sleep.
extern char** environ;

namespace {

constexpr int kChildSignal = 23;
// Looks like an exit code of 255 in the encoding below (255 << 8), so a caller cannot tell a child
// killed by a signal or lost to another reaper from one that exited with 255.
constexpr int kStatusUnknown = 0xff00;
// A wait step never sleeps longer, so an alarm is noticed in time.
constexpr int kWaitStepMs = 100;
// Without a pidfd the child is polled this often.
constexpr int kShortPollMs = 10;

// An entry goes from free to running, then either to finished, when notice() sees the end, or to
// waited, while wendal_Process_WaitPid owns the reaping. Both lead back to free. A pid is
// meaningful only while the entry is not free.
struct Entry {
    pid_t pid = 0;
    int state = WENDAL_PROC_FREE;
    int status = 0;
};

// The table never shrinks outside the test reset: freed slots are reused in place, so an index
// stays valid for its child. The used field counts the entries that are not free and must change
// together with their state. The cursors hold the last slot served, -1 at first, so that a scan
// begins at slot 0. The three strings own the text whose pointers callers receive.
struct ProcState {
    std::vector<Entry> table;
    std::size_t used = 0;
    long run_cursor = -1;
    long fin_cursor = -1;
    std::string quoted;
    std::string capture_name;
    std::string captured;
    void (*started_hook)(pid_t) = nullptr;

    void reset_for_tests() { *this = ProcState(); }
};

ProcState& state() {
    static ProcState s;
    return s;
}

// The exit code goes into the second byte: exit code 3 gives 0x0300, and 0 stays 0. Anything but a
// normal exit becomes the unknown status, so the signal number is not passed on.
int encode_status(int st) { return WIFEXITED(st) ? (WEXITSTATUS(st) & 0xff) << 8 : kStatusUnknown; }

void check_one_child();

// Makes room for one more entry before a child exists, so a child is never
// started untracked.
bool reserve_entry(ProcState& s) {
    // Installed with each reservation, so the delivery pass has its check in place before the
    // first child can finish.
    wendal_SetChildCheck(check_one_child);
    if (s.used < s.table.size()) return true;
    try {
        // Here no slot is free, so record() will append. Spare capacity obtained now keeps that
        // push_back from allocating, and so from failing, once the child is alive. Capacity starts
        // at 16 and then doubles.
        if (s.table.size() == s.table.capacity()) {
            s.table.reserve(std::max<std::size_t>(16, s.table.size() * 2));
        }
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

// The hook runs before the entry exists, so a table lookup made from inside it does not find the
// new pid yet.
void record(ProcState& s, pid_t pid) {
    if (s.started_hook != nullptr) s.started_hook(pid);
    for (Entry& e : s.table) {
        if (e.state == WENDAL_PROC_FREE) {
            e = Entry{pid, WENDAL_PROC_RUNNING, 0};
            ++s.used;
            return;
        }
    }
    s.table.push_back(Entry{pid, WENDAL_PROC_RUNNING, 0});  // room was reserved
    ++s.used;
}

void free_entry(ProcState& s, std::size_t i) {
    // Freeing a free slot must do nothing: a second decrement would wrap the unsigned count and
    // make the waits believe children remain.
    if (s.table[i].state == WENDAL_PROC_FREE) return;
    s.table[i] = Entry{};
    --s.used;
}

long find_pid(const ProcState& s, pid_t pid) {
    for (std::size_t i = 0; i < s.table.size(); ++i) {
        // The state is tested too, so a free slot never matches, not even for pid 0, which is what
        // an emptied entry holds.
        if (s.table[i].state != WENDAL_PROC_FREE && s.table[i].pid == pid)
            return static_cast<long>(i);
    }
    return -1;
}

// Looks at one running child; a finished one is marked and signal 23 raised.
bool notice(ProcState& s, std::size_t i) {
    Entry& e = s.table[i];
    if (e.state != WENDAL_PROC_RUNNING) return false;
    int st = 0;
    pid_t r = waitpid(e.pid, &st, WNOHANG);
    // Zero means the child is still running, and an interrupted call has told us nothing; both
    // leave the entry for the next look.
    if (r == 0 || (r < 0 && errno == EINTR)) return false;
    // Any other error, such as the child having been reaped elsewhere, counts as finished with
    // unknown status. Left as running, the entry would keep a wait going for ever.
    e.status = r == e.pid ? encode_status(st) : kStatusUnknown;
    e.state = WENDAL_PROC_FINISHED;
    // Status and state are complete before the raise, so code reacting to the signal finds a
    // finished entry it can collect.
    wendal_raise(kChildSignal);
    return true;
}

void check_one_child() {
    ProcState& s = state();
    std::size_t n = s.table.size();
    // Goes round from the slot after the last one looked at and stops at the first running child,
    // so one pass costs at most one waitpid and every child gets its turn. With three running
    // slots and the cursor at 1, the next passes look at 2, 0 and 1. An empty table skips the
    // loop, and with it the division by zero.
    for (std::size_t step = 1; step <= n; ++step) {
        std::size_t i = static_cast<std::size_t>((s.run_cursor + static_cast<long>(step)) %
                                                 static_cast<long>(n));
        if (s.table[i].state == WENDAL_PROC_RUNNING) {
            s.run_cursor = static_cast<long>(i);
            notice(s, i);
            return;
        }
    }
}

int open_pidfd(pid_t pid) {
    // A negative result is not an error for the callers: wait_step() then falls back to short
    // polling.
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

// One wait step: until the child (pidfd) or a real signal (wake-up pipe)
// wants attention, or the step's time is up.
void wait_step(int pidfd) {
    struct pollfd fds[2];
    int n = 0;
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    int wake = wendal_SignalWakeFd();
    if (wake >= 0) fds[n++] = {wake, POLLIN, 0};
    // The result is ignored on purpose: callers check the child and the signals again whatever
    // ended the sleep. With neither descriptor, poll is a plain 10 ms sleep.
    poll(fds, static_cast<nfds_t>(n), pidfd >= 0 ? kWaitStepMs : kShortPollMs);
}

// ---- command lines ---------------------------------------------------------

std::string quote(std::string_view arg) {
    // An empty argument needs the quotes as well, or it would vanish from the joined line.
    bool wrap = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
    std::string out;
    if (wrap) out.push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
            out.push_back('"');
        } else {
            out.append(backslashes, '\\');
            out.push_back(c);
        }
        backslashes = 0;
    }
    // Before the closing quote a run must be doubled, or it escapes it.
    out.append(wrap ? 2 * backslashes : backslashes, '\\');
    if (wrap) out.push_back('"');
    return out;
}

// Splits at blanks and tabs outside quotes. Quotes group text without becoming part of it, so a
// lone pair yields an empty argument, and an unclosed quote runs to the end of the line. Other
// white space, such as a newline, is ordinary text.
std::vector<std::string> split(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0, n = s.size();
    while (true) {
        while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= n) break;
        std::string cur;
        bool quoted = false;
        while (i < n) {
            char c = s[i];
            if ((c == ' ' || c == '\t') && !quoted) break;
            if (c == '\\') {
                std::size_t run = 0;
                while (i < n && s[i] == '\\') ++run, ++i;
                // Only a run that touches a quote is halved. Three backslashes and a quote give
                // one backslash and a literal quote; two give one backslash and leave the quote in
                // place, to open or close a group on the next turn.
                if (i < n && s[i] == '"') {
                    cur.append(run / 2, '\\');
                    if (run % 2 == 1) {
                        cur.push_back('"');
                        ++i;
                    }
                } else {
                    cur.append(run, '\\');
                }
                continue;
            }
            if (c == '"') {
                // A doubled quote inside a group gives one literal quote and also ends the group.
                // For "a""b c" the first word is therefore a"b, because the blank after b is
                // already outside.
                if (quoted && i + 1 < n && s[i + 1] == '"') {
                    cur.push_back('"');
                    quoted = false;
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            cur.push_back(c);
            ++i;
        }
        out.push_back(std::move(cur));
    }
    return out;
}

std::string join_quoted(const std::vector<std::string>& args) {
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) line.push_back(' ');
        line += quote(args[i]);
    }
    return line;
}

// On entry count holds how many arguments the caller accepts, on success how many were found. The
// vector needs one slot more than that for the closing null. Failure returns 0 with count, vector
// and text untouched.
int split_into(const std::string& line, int* count, char** vector, char* text, std::size_t size) {
    VRX_ASSERT(count != nullptr && vector != nullptr && text != nullptr && size > 0);
    wendal_Trace(0, "Wendal_cmd_to_Argv:lpszCmdLine %s\n", line.c_str());
    // The raw line must fit too, not just the split words: a and b with four blanks between them
    // need a size of 7, although the two words fill only 4 bytes.
    if (line.size() + 1 > size) return 0;
    std::vector<std::string> parts = split(line);
    std::size_t need = 0;
    for (const auto& p : parts) need += p.size() + 1;
    if (parts.size() > static_cast<std::size_t>(*count < 0 ? 0 : *count) || need > size) return 0;
    char* at = text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::memcpy(at, parts[i].c_str(), parts[i].size() + 1);
        vector[i] = at;
        at += parts[i].size() + 1;
    }
    vector[parts.size()] = nullptr;
    *count = static_cast<int>(parts.size());
    return 1;
}

// ---- starting ----------------------------------------------------------------

bool is_list_separator(char c) { return c == ':' || c == ';'; }

// The file to run: a name holding '/' as it is, else the first executable
// regular file of that name in PATH. Empty elements are skipped: they would
// mean the current directory.
}  // namespace

// A name with a slash is returned unchecked, so a missing file shows up only when the spawn fails.
// Otherwise the first match wins: with PATH /a::/b the candidates for x are /a/x and /b/x.
std::optional<std::string> wendal::resolve_program(const std::string& name) {
    if (name.empty()) {
        errno = ENOENT;
        return std::nullopt;
    }
    if (name.find('/') != std::string::npos) return name;
    // getenv, not the environment layer: that one changes variables through
    // setenv, and wendal sits below it.
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "/bin:/usr/bin";
    int err = ENOENT;
    std::size_t i = 0;
    // The bound includes the end of the list, and i moves past each separator, so the last element
    // is handled and the loop then ends.
    while (i <= list.size()) {
        std::size_t j = i;
        while (j < list.size() && !is_list_separator(list[j])) ++j;
        if (j > i) {
            std::string candidate = list.substr(i, j - i) + "/" + name;
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                if (access(candidate.c_str(), X_OK) == 0) return candidate;
                // The search goes on, since a later directory may hold a runnable file. If none
                // does, the caller learns that the name exists but may not be run, instead of
                // plain ENOENT.
                err = EACCES;
            }
        }
        i = j + 1;
    }
    errno = err;
    return std::nullopt;
}

namespace {

// Ties the two spawn objects to a scope, so each return path of spawn_redirected() releases them.
// Copying is forbidden because two owners would destroy the same objects twice.
struct SpawnActions {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    SpawnActions() {
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

}  // namespace

// Negative descriptors mean that the child inherits the caller's stream. The pid is not entered in
// the table, so the waits here answer ECHILD for it unless the caller records it, as
// wendal_Process_ForkexecIn does.
pid_t wendal::spawn_redirected(const std::string& program, char* const argv[], int in_fd,
                               int out_fd, int err_fd, int keep_fd, char* const envp[]) {
    SpawnActions sa;
    int rc = 0;
    // The kept descriptor must survive the standard ones' dup2 onto 0-2.
    if (keep_fd >= 0 && keep_fd <= 2) {
        errno = EBADF;
        return -1;
    }
    if (in_fd >= 0) rc = posix_spawn_file_actions_adddup2(&sa.fa, in_fd, 0);
    // The posix_spawn family returns its error code instead of setting errno. Each step runs only
    // while rc is 0, so the first error survives and is moved to errno at the end.
    if (out_fd >= 0) rc = rc ? rc : posix_spawn_file_actions_adddup2(&sa.fa, out_fd, 1);
    if (err_fd >= 0) rc = rc ? rc : posix_spawn_file_actions_adddup2(&sa.fa, err_fd, 2);
    // Comes after the standard streams: if one of their sources is itself descriptor 3, it has
    // been copied by now and may be overwritten.
    if (keep_fd >= 0) rc = rc ? rc : posix_spawn_file_actions_adddup2(&sa.fa, keep_fd, 3);
    // Must be the last action, as it closes the sources of the copies above. Only 0 to 2, and 3
    // when a descriptor is kept, reach the program.
    rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&sa.fa, keep_fd >= 0 ? 4 : 3);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    struct sigaction sigint {};
    sigaction(SIGINT, nullptr, &sigint);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        // An interrupt the parent ignores stays ignored in the child; every other signal handled
        // in this loop starts at its default. Exec by itself would reset handlers but keep ignored
        // signals ignored.
        if (sig == SIGINT && sigint.sa_handler == SIG_IGN) continue;
        if (sig > 31 && (sig < SIGRTMIN || sig > SIGRTMAX)) continue;  // the C library's own
        sigaddset(&defaults, sig);
    }
    rc = rc ? rc : posix_spawnattr_setsigmask(&sa.attr, &empty);
    rc = rc ? rc : posix_spawnattr_setsigdefault(&sa.attr, &defaults);
    rc = rc ? rc
            : posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    rc = rc ? rc
            : posix_spawn(&pid, program.c_str(), &sa.fa, &sa.attr, argv,
                          envp != nullptr ? envp : environ);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

// Forks and changes identity before exec, using a pipe to learn how that went. The pipe closes
// itself on a successful exec, so the parent reads end of file; on failure it reads the child's
// errno. The call therefore returns only after the outcome is known. The pid is not entered in the
// table.
pid_t wendal::spawn_as_user(const std::string& program, char* const argv[], uid_t uid, gid_t gid,
                            const std::vector<gid_t>& groups, char* const envp[]) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    char* const* env = envp != nullptr ? envp : environ;
    const pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        close(report[0]);
        close(report[1]);
        errno = e;
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here: everything was looked up
        // before the fork.
        sigset_t empty;
        sigemptyset(&empty);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        struct sigaction sigint {};
        sigaction(SIGINT, nullptr, &sigint);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig == SIGKILL || sig == SIGSTOP) continue;
            if (sig == SIGINT && sigint.sa_handler == SIG_IGN) continue;
            if (sig > 31 && (sig < SIGRTMIN || sig > SIGRTMAX)) continue;
            sigaction(sig, &dfl, nullptr);
        }
        sigprocmask(SIG_SETMASK, &empty, nullptr);
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != report[1]) close(fd);
        int e = 0;
        // The order matters: setting the groups and the gid needs the privilege that setuid gives
        // away, so the uid changes last.
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            e = errno;
        else if (uid != 0 && setuid(0) == 0)
            e = EPERM;  // the switch did not hold
        else
            execve(program.c_str(), argv, env);
        if (e == 0) e = errno;
        ssize_t n = write(report[1], &e, sizeof e);
        (void)n;
        _exit(127);
    }
    // The parent's copy of the write end must go first, or the read below would never see end of
    // file.
    close(report[1]);
    int child_errno = 0;
    ssize_t n;
    while ((n = read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int st = 0;
        // The failed child is reaped here, since the caller gets -1 and no pid to wait for.
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        errno = child_errno;
        return -1;
    }
    return pid;
}

namespace {

pid_t spawn_child(const std::string& program, const std::vector<std::string>& args, int in_fd,
                  int out_fd, int err_fd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return wendal::spawn_redirected(program, argv.data(), in_fd, out_fd, err_fd);
}

void close_handed_over(int out_fd, int err_fd) {
    // Standard streams stay the caller's.
    if (out_fd > 2) close(out_fd);
    // Both streams may share one descriptor, which must be closed only once: a second close could
    // hit a number that has been reused.
    if (err_fd > 2 && err_fd != out_fd) close(err_fd);
}

// Opens a redirection file without truncating it yet; *created tells
// whether this call made it.
int open_redirect(const char* name, int append, bool* created) {
    int flags = O_RDWR | O_CLOEXEC | (append ? O_APPEND : 0);
    // The exclusive open succeeds only if the file did not exist, which is how the caller learns
    // whether it may delete the file again.
    int fd = open(name, flags | O_CREAT | O_EXCL, 0666);
    *created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = open(name, flags);
    return fd;
}

bool has_text(const char* s) { return s != nullptr && *s != '\0'; }

}  // namespace

// ---- public operations ------------------------------------------------------------

pid_t wendal_Process_Forkexec32(const char* command, char* const argv[], int out_fd, int err_fd,
                                int flags) {
    return wendal_Process_ForkexecIn(command, argv, -1, out_fd, err_fd, flags);
}

// Takes over out_fd and err_fd: those above 2 are closed on success and failure alike, while in_fd
// stays the caller's. With argv, command replaces argv[0] and is taken whole; without it, command
// is split as a command line.
pid_t wendal_Process_ForkexecIn(const char* command, char* const argv[], int in_fd, int out_fd,
                                int err_fd, int /*flags*/) {
    VRX_ASSERT_MAIN_THREAD();
    ProcState& s = state();
    std::vector<std::string> args;
    if (command == nullptr) {
        close_handed_over(out_fd, err_fd);
        errno = EINVAL;
        return -1;
    }
    if (argv != nullptr) {
        args.emplace_back(command);
        for (int i = 1; argv[0] != nullptr && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
    } else {
        args = split(command);
    }
    if (wendal_IsDebug()) {
        wendal_Trace(0, "wendal_Process_Forkexec32: CreateProcess: %s\n",
                     join_quoted(args).c_str());
    }
    std::optional<std::string> program;
    pid_t pid = -1;
    int err = 0;
    if (args.empty()) {
        err = ENOENT;
    } else if (!(program = wendal::resolve_program(args[0]))) {
        err = errno;
    } else if (!reserve_entry(s)) {
        // Room is reserved before the spawn, because a child that is already running could not be
        // taken back if the table failed to grow.
        err = errno;
    } else if ((pid = spawn_child(*program, args, in_fd, out_fd, err_fd)) < 0) {
        err = errno;
    } else {
        record(s, pid);
    }
    // The parent's copies must go, or the reader of a pipe would not see its end when the child
    // exits. The error was saved earlier because close and the trace may change errno.
    close_handed_over(out_fd, err_fd);
    if (pid < 0) {
        wendal_Trace(0, "wendal_Process_Forkexec32: exec %s failed\n", command);
        errno = err;
        return -1;
    }
    return pid;
}

pid_t wendal_Process_Forkexec(const char* command, char* const argv[], int out_fd, int err_fd,
                              int flags) {
    return wendal_Process_Forkexec32(command, argv, out_fd, err_fd, flags);
}

pid_t wendal_Process_Spawn(const char* command, char* const argv[], const char* out_file,
                           const char* err_file, int append, int flags) {
    return wendal_Process_SpawnIn(command, argv, -1, out_file, err_file, append, flags);
}

namespace {
// Empties an existing output file; a device or a FIFO has nothing to empty.
bool empty_existing(int fd) {
    struct stat sb {};
    if (fstat(fd, &sb) != 0) return false;
    return !S_ISREG(sb.st_mode) || ftruncate(fd, 0) == 0;
}
}  // namespace

pid_t wendal_Process_SpawnIn(const char* command, char* const argv[], int in_fd,
                             const char* out_file, const char* err_file, int append, int flags) {
    int out_fd = -1, err_fd = -1;
    bool out_created = false, err_created = false;
    if (has_text(out_file)) {
        out_fd = open_redirect(out_file, append, &out_created);
        if (out_fd < 0) return -1;
    }
    if (has_text(err_file)) {
        if (out_fd >= 0 && std::strcmp(err_file, out_file) == 0) {
            // The same name shares one descriptor and so one file position. Two separate opens
            // would each write from the start and overwrite each other.
            err_fd = out_fd;
        } else {
            err_fd = open_redirect(err_file, append, &err_created);
            if (err_fd < 0) {
                int err = errno;
                close(out_fd);
                // Only a file this call made goes; an existing one is kept whole.
                if (out_created) unlink(out_file);
                errno = err;
                return -1;
            }
        }
    }
    // Both files opened: only now is an existing one emptied.
    if (!append) {
        if (out_fd >= 0 && !out_created && !empty_existing(out_fd)) {
            close_handed_over(out_fd, err_fd);
            return -1;
        }
        if (err_fd >= 0 && err_fd != out_fd && !err_created && !empty_existing(err_fd)) {
            close_handed_over(out_fd, err_fd);
            return -1;
        }
    }
    return wendal_Process_ForkexecIn(command, argv, in_fd, out_fd, err_fd, flags);
}

pid_t wendal_spawn_async(const char* command, char* const argv[], int flags) {
    return wendal_Process_Forkexec32(command, argv, -1, -1, flags);
}

// Returns the encoded status, 768 for exit code 3, or -1 with ECHILD for a pid that is not in the
// table. Handlers run during the wait but do not end it, unlike in wendal_waitpid.
int wendal_Process_WaitPid(pid_t pid) {
    VRX_ASSERT_MAIN_THREAD();
    ProcState& s = state();
    long idx = find_pid(s, pid);
    if (idx < 0) {
        errno = ECHILD;
        return -1;
    }
    std::size_t i = static_cast<std::size_t>(idx);
    if (s.table[i].state == WENDAL_PROC_FINISHED) {
        int status = s.table[i].status;
        free_entry(s, i);
        return status;
    }
    // Marked as waited for: the delivery pass leaves it to this wait.
    s.table[i].state = WENDAL_PROC_WAITED;
    int pidfd = open_pidfd(pid);
    int status = kStatusUnknown;
    while (true) {
        wendal_DeliverSignals();
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            status = encode_status(st);
            break;
        }
        // The child can no longer be waited for, so its status stays unknown; retrying would loop
        // for ever.
        if (r < 0 && errno != EINTR) break;
        wait_step(pidfd);
    }
    if (pidfd >= 0) close(pidfd);
    // Handlers that ran meanwhile may have grown the table: look it up again.
    idx = find_pid(s, pid);
    if (idx >= 0) free_entry(s, static_cast<std::size_t>(idx));
    return status;
}

// Any pid of 0 or below means any child in the table. The status is taken from a finished entry,
// which is then freed, so each child is reported once. An interrupt ends the wait with EINTR.
pid_t wendal_waitpid(pid_t pid, int* status, int options) {
    VRX_ASSERT_MAIN_THREAD();
    ProcState& s = state();
    if (s.used == 0 || (pid > 0 && find_pid(s, pid) < 0)) {
        errno = ECHILD;
        return -1;
    }
    // An interrupt left over from before this call must not end it at once.
    wendal::clear_interrupted();
    int pidfd = -1;
    pid_t result = -1;
    while (true) {
        if (wendal_CheckInterrupted()) {
            errno = EINTR;
            break;
        }
        long found = -1;
        if (pid > 0) {
            // Looked up on every turn, because a handler that ran during the sleep may have
            // collected this child already.
            long idx = find_pid(s, pid);
            if (idx < 0) {
                errno = ECHILD;
                break;
            }
            if (s.table[static_cast<std::size_t>(idx)].state == WENDAL_PROC_FINISHED) found = idx;
        } else {
            std::size_t n = s.table.size();
            // Starts behind the last child reported, so a low slot that is reused quickly cannot
            // keep later ones waiting. With slots 0 and 2 finished and the cursor at 0, slot 2 is
            // next.
            for (std::size_t step = 1; step <= n && found < 0; ++step) {
                std::size_t i = static_cast<std::size_t>((s.fin_cursor + static_cast<long>(step)) %
                                                         static_cast<long>(n));
                if (s.table[i].state == WENDAL_PROC_FINISHED) found = static_cast<long>(i);
            }
        }
        if (found >= 0) {
            std::size_t i = static_cast<std::size_t>(found);
            if (pid <= 0) s.fin_cursor = found;
            if (status) *status = s.table[i].status;
            result = s.table[i].pid;
            free_entry(s, i);
            break;
        }
        // Leaves before the look below, so the answer rests on entries already marked as finished.
        if (options & WENDAL_WNOHANG) {
            result = 0;
            break;
        }
        if (s.used == 0) {
            errno = ECHILD;
            break;
        }
        // Look ourselves before sleeping (each notice raises 23 as the pass
        // would), then wait for the child or a signal.
        bool any = false;
        if (pid > 0) {
            long idx = find_pid(s, pid);
            any = idx >= 0 && notice(s, static_cast<std::size_t>(idx));
            // Opened once, and only when a sleep is really needed. A wait for any child has no
            // pidfd and so polls at the short interval.
            if (!any && pidfd < 0) pidfd = open_pidfd(pid);
        } else {
            for (std::size_t i = 0; i < s.table.size() && !any; ++i) any = notice(s, i);
        }
        if (!any) wait_step(pidfd);
    }
    if (pidfd >= 0) close(pidfd);
    return result;
}

pid_t wendal_wait4(pid_t pid, int* status, int options, struct rusage* usage) {
    // Children's resource use is not collected; the caller gets zeros instead of uninitialised
    // memory.
    if (usage) std::memset(usage, 0, sizeof *usage);
    return wendal_waitpid(pid, status, options);
}

pid_t wendal_wait3(int* status, int options, struct rusage* usage) {
    return wendal_wait4(-1, status, options, usage);
}

pid_t wendal_wait(int* status) { return wendal_waitpid(-1, status, 0); }

// The result tells only whether the child was started: a program that exits with an error still
// gives 1, with its code in status.
int wendal_spawn_wait(const char* command, char* const argv[], int* status, const char* out_file,
                      const char* err_file, int append, int flags) {
    pid_t pid = wendal_Process_Spawn(command, argv, out_file, err_file, append, flags);
    if (pid < 1) return 0;
    int st = wendal_Process_WaitPid(pid);
    if (status) *status = st;
    return 1;
}

// No shell is involved: pipes, wildcards and redirections in command reach the program as plain
// text.
int wendal_system(const char* command, char* const argv[], int* status, int flags) {
    return wendal_spawn_wait(command, argv, status, nullptr, nullptr, 0, flags);
}

const char* wendal_TempCaptureName() {
    const char* dir = wendal_PrivateTempDir();
    if (dir == nullptr) return nullptr;
    std::string name = dir;
    if (name.empty() || name.back() != '/') name.push_back('/');
    name += "WDXXXXXX";
    // Creates the file at once, which reserves the name, and replaces the six X in place. Deleting
    // it is left to the caller.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    close(fd);
    ProcState& s = state();
    s.capture_name = std::move(name);
    return s.capture_name.c_str();
}

const char* wendal_exec_capture(const char* command, char* const argv[], int* status, int keep_file,
                                int flags) {
    const char* made = wendal_TempCaptureName();
    if (made == nullptr) return nullptr;
    // A copy is needed because made points into the shared state, which a handler running during
    // the wait may replace. For the same reason the name is stored again when the file is kept.
    std::string file = made;
    if (!wendal_spawn_wait(command, argv, status, file.c_str(), file.c_str(), 0, flags)) {
        unlink(file.c_str());
        errno = EINVAL;
        return nullptr;
    }
    ProcState& s = state();
    if (keep_file) {
        s.capture_name = file;
        return s.capture_name.c_str();
    }
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        // Output that cannot be read is a failure, never an empty text.
        int err = errno;
        if (fd >= 0) close(fd);
        unlink(file.c_str());
        errno = err;
        return nullptr;
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    int err = errno;
    close(fd);
    unlink(file.c_str());
    if (n < 0) {
        errno = err;
        return nullptr;
    }
    // Carriage returns before newlines go, as a text-mode read would drop them.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the return directly before the newline goes: a, two returns and a newline come out
        // as a, one return and the newline.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    s.captured = std::move(out);
    return s.captured.c_str();
}

// Takes a table index, not a pid, and does not wait: the slot is freed and its status dropped. A
// free slot also gives 1.
int wendal_Process_Wait(int index) {
    ProcState& s = state();
    if (index < 0 || static_cast<std::size_t>(index) >= s.table.size()) {
        errno = EINVAL;
        return 0;
    }
    std::size_t i = static_cast<std::size_t>(index);
    wendal_Trace(0, "wendal_Process_Wait: closing process handle(really) %d\n",
                 static_cast<int>(s.table[i].pid));
    free_entry(s, i);
    return 1;
}

int wendal_Process_CloseAll() {
    ProcState& s = state();
    for (std::size_t i = 0; i < s.table.size(); ++i) free_entry(s, i);
    return 1;
}

const char* wendal_QuoteArg(const char* arg) {
    if (arg == nullptr) return nullptr;
    ProcState& s = state();
    s.quoted = quote(arg);
    return s.quoted.c_str();
}

int Wendal_cmd_to_Argv(const char* command_line, int* count, char** vector, char* text,
                       std::size_t size) {
    VRX_ASSERT(command_line != nullptr);
    return split_into(command_line, count, vector, text, size);
}

int wendal_cmd_to_Argv_self(const char* command_line, int* count, char** vector, char* text,
                            std::size_t size) {
    VRX_ASSERT(command_line != nullptr);
    char self[PATH_MAX];
    // The path is quoted so that blanks in it do not split argument 0 into several words.
    std::string line = realpath("/proc/self/exe", self) ? quote(self) : std::string("./UNKNOWN");
    if (*command_line != '\0') line.append(" ").append(command_line);
    return split_into(line, count, vector, text, size);
}

void wendal_SetChildStarted(void (*hook)(pid_t pid)) { state().started_hook = hook; }

pid_t wendal_getpid() { return getpid(); }

// Accepts 0 for this process and -1 for children; the latter always gives zeros, in line with
// wendal_wait4.
int wendal_getrusage(int who, struct rusage* usage) {
    if (usage == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (who == -1) {
        std::memset(usage, 0, sizeof *usage);
        return 0;
    }
    if (who != 0) {
        errno = EINVAL;
        return -1;
    }
    return getrusage(RUSAGE_SELF, usage);
}

int wendal_times(struct tms* t) {
    if (t == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct tms raw {};
    if (times(&raw) == static_cast<clock_t>(-1)) return -1;
    long tick = sysconf(_SC_CLK_TCK);
    if (tick <= 0) tick = 100;
    // Turns clock ticks into milliseconds. Multiplying first keeps the precision: at 100 ticks a
    // second, 7 ticks give 70, while dividing first would give 0.
    auto ms = [tick](clock_t c) { return static_cast<clock_t>(c * 1000 / tick); };
    t->tms_utime = ms(raw.tms_utime);
    t->tms_stime = ms(raw.tms_stime);
    t->tms_cutime = ms(raw.tms_cutime);
    t->tms_cstime = ms(raw.tms_cstime);
    return 0;
}

namespace wendal {
int process_table_used() { return static_cast<int>(state().used); }
// Forgets entries, cursors, texts and the started hook, but neither stops nor reaps children that
// still run.
void process_reset_for_tests() { state().reset_for_tests(); }
}  // namespace wendal
