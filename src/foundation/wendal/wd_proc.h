// Wendal processes: starting programs with optional redirection of standard
// output and error, the process table of children with Unix wait statuses,
// running a program and capturing its output, and the quoting and splitting
// of command lines.
//
// Children are started with posix_spawn and an argument vector, never through
// a shell. A program name without '/' is looked up in PATH by our code,
// skipping empty elements (which would mean the current directory). A child
// gets only its redirections beyond descriptors 0-2, an empty signal mask and
// default dispositions, except that an ignored SIGINT stays ignored (as after
// interrupt_IgnoreCtrlC). It shares the caller's standard streams.
//
// Wait statuses are (exit code & 0xff) << 8; a child killed by a signal, or
// whose status cannot be read, gives 0xff00. Only the process table reaps:
// each signal delivery pass checks one running child and raises emulated
// signal 23 when it has finished. Waits poll the child (pidfd) together with
// the signal wake-up pipe and run delivery passes in between.
//
// Everything runs on the main thread. Launch flags are accepted for the
// callers' sake; on Linux children always share the caller's console.
#pragma once

#include <sys/resource.h>
#include <sys/times.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Show-window value in the low byte, 0x1000: pass the standard handles on.
inline constexpr int WENDAL_LAUNCH_DEFAULT = 0x1005;
inline constexpr int WENDAL_WNOHANG = 1;

// Process table entry states.
enum : int {
    WENDAL_PROC_FREE = 0,
    WENDAL_PROC_RUNNING = 1,
    WENDAL_PROC_FINISHED = 2,
    WENDAL_PROC_WAITED = 3
};

// Starts command (a command line when argv is null; else the program, with
// argv[1..] as its arguments) with standard output and error into the named
// files (null or "" for none; the same name shares one descriptor). Files
// are created or truncated, or appended to with the append flag. Returns the
// child's process id, or -1 with errno.
pid_t wendal_Process_Spawn(const char* command, char* const argv[], const char* out_file,
                           const char* err_file, int append, int flags);
// The same with open descriptors (-1 for none) in place of names.
pid_t wendal_Process_Forkexec32(const char* command, char* const argv[], int out_fd, int err_fd,
                                int flags);
// The same with in_fd (-1: inherited) as the child's standard input; the
// caller keeps in_fd.
pid_t wendal_Process_SpawnIn(const char* command, char* const argv[], int in_fd,
                             const char* out_file, const char* err_file, int append, int flags);
pid_t wendal_Process_ForkexecIn(const char* command, char* const argv[], int in_fd, int out_fd,
                                int err_fd, int flags);
pid_t wendal_Process_Forkexec(const char* command, char* const argv[], int out_fd, int err_fd,
                              int flags);
pid_t wendal_spawn_async(const char* command, char* const argv[], int flags);
// 1 when the child was started and waited for (status stored), 0 when it
// could not be started.
int wendal_spawn_wait(const char* command, char* const argv[], int* status, const char* out_file,
                      const char* err_file, int append, int flags);
int wendal_system(const char* command, char* const argv[], int* status, int flags);
// Runs the program with output and error into a new private file and waits.
// Returns the output (CR before LF removed), or with keep_file the file's
// name; null on failure. Valid until the next call.
const char* wendal_exec_capture(const char* command, char* const argv[], int* status, int keep_file,
                                int flags);

// Called with each child's pid as it enters the process table (null for
// none), so that records kept under a pid of an earlier child are dropped.
void wendal_SetChildStarted(void (*hook)(pid_t pid));

// Waits for that child; its wait status, -1 when it is not in the table.
int wendal_Process_WaitPid(pid_t pid);
// pid below 1: any child. Options WENDAL_WNOHANG. The pid reaped, 0 when
// nothing finished and not blocking, -1 on failure (errno 4 when a handler
// that interrupts waits ran, 10 when there is no such child).
pid_t wendal_waitpid(pid_t pid, int* status, int options);
pid_t wendal_wait4(pid_t pid, int* status, int options, struct rusage* usage);
pid_t wendal_wait3(int* status, int options, struct rusage* usage);
pid_t wendal_wait(int* status);
int wendal_Process_Wait(int index);
int wendal_Process_CloseAll();

// Quotes one argument so that the splitter gives it back unchanged.
const char* wendal_QuoteArg(const char* arg);
// Splits a command line into vector (room for *count pointers plus the
// closing null) and text (size bytes). 1 when split, 0 when it does not fit.
int Wendal_cmd_to_Argv(const char* command_line, int* count, char** vector, char* text,
                       std::size_t size);
int wendal_cmd_to_Argv_self(const char* command_line, int* count, char** vector, char* text,
                            std::size_t size);
// A new empty file "WDXXXXXX" (0600) in the private temporary directory.
const char* wendal_TempCaptureName();
pid_t wendal_getpid();
int wendal_getrusage(int who, struct rusage* usage);
int wendal_times(struct tms* t);

namespace wendal {
// The file a program name runs: a name holding '/' as it is, else the first
// executable regular file of that name in PATH, empty elements skipped (they
// would mean the current directory). Empty with errno 2 or 13.
std::optional<std::string> resolve_program(const std::string& name);
// The one way children start: `program` with argv, the given descriptors on
// 0, 1 and 2 (-1: inherited), every other descriptor closed, an empty signal
// mask and default dispositions (an ignored SIGINT stays ignored). The child
// is not entered in the process table. keep_fd (when 0 or more) becomes
// descriptor 3 and stays open; envp (when not null) replaces the
// environment. -1 with errno on failure.
pid_t spawn_redirected(const std::string& program, char* const argv[], int in_fd, int out_fd,
                       int err_fd, int keep_fd = -1, char* const envp[] = nullptr);
// Starts `program` with argv as another account: the child takes groups
// (setgroups), gid and uid, makes sure it cannot become root again, and
// execs with envp (null: the caller's environment). It shares the caller's
// standard streams and directory; every other descriptor is closed. -1 with
// errno when the switch or the exec failed (the child's errno comes back
// over a close-on-exec pipe). Not entered in the process table.
pid_t spawn_as_user(const std::string& program, char* const argv[], uid_t uid, gid_t gid,
                    const std::vector<gid_t>& groups, char* const envp[] = nullptr);
// Number of table entries in use (tests).
int process_table_used();
void process_reset_for_tests();
}  // namespace wendal
