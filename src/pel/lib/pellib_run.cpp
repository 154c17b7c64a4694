// Running programs for scripts, on the Wendal layer's one spawn path and the
// callback module's child bookkeeping. Synchronous runs share the engine's
// standard input; background starts without "inherit" read /dev/null, so
// no child takes the console the engine reads. A child never gets a
// descriptor above 2 beyond its redirections (the launch closes the rest).
#include "pel/lib/pellib_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/wendal/wd_proc.h"
#include "foundation/wendal/wd_signal.h"
#include "pel/ccall/CCG_unix.h"
#include "rfc/rfc/callback.h"

namespace {

// The number, in the Wendal layer's own signal numbering, that async_common holds during a launch
// and Pellib_signal_notify refuses.
constexpr int kChildSignal = 23;
// Passed to the launch calls for a program that may show itself; the hidden forms pass 0 instead.
constexpr int kShown = 5;

// Builds the text a capturing call returns in place of output, so a script gets a readable string
// and not a null. The text lives in the caller's buffer, and each caller keeps its own static one,
// so the pointer holds until that same function fails again.
const char* fail_text(std::string& buf, const char* name, const char* command) {
    buf = std::string(name) + ": Cannot execute command '" + (command ? command : "") + "'\n";
    return buf.c_str();
}

// The program-and-array forms' vector: element 0 stands for argv[0] and
// never becomes an argument; an empty array still gives a vector.
char* const* argv_of(CCallStrArray a) {
    // Static, because the pointer outlives this call. A null vector must not be returned here:
    // async_common takes null to mean that the program string is a whole command line, as
    // Pellib_exec_async_str uses it.
    static char* empty[] = {nullptr};
    return a.data != nullptr ? a.data : empty;
}

// Waits for the child with RFC polling switched on. The earlier setting is put back and not simply
// cleared, so a wait started inside another one leaves the outer wait still polling.
int wait_serving_rfc(pid_t pid) {
    const int saved = Callback_get_rfc_polling();
    Callback_set_rfc_polling(1);
    const int status = Callback_wait_child(pid);
    Callback_set_rfc_polling(saved);
    return status;
}

// The launch shared by the background and serial forms. It answers the child's pid, or exactly -1
// after printing the reason, and does not wait.
pid_t async_common(const char* name, const char* program, char* const* argv, const char* out,
                   const char* err, int32_t options) {
    Callback_catch_children();
    // Held until the pid has gone to Callback_forget_child. Otherwise a child that ends at once
    // could raise the signal before the callback module had been told about it.
    wendal_sighold(kChildSignal);
    int in_fd = -1;
    if (!(options & PELLIB_OPT_INHERIT)) in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid =
        wendal_Process_SpawnIn(program, argv, in_fd, out, err,
                               (options & PELLIB_OPT_APPEND) ? 1 : 0, pellib_async_flags(options));
    // Kept before the cleanup calls below, which may change errno; the message printed on failure
    // needs the launch's own error.
    const int e = errno;
    // The child has its own copy by now; without this close each background start would leave one
    // descriptor open in the engine.
    if (in_fd >= 0) close(in_fd);
    if (pid > 0) Callback_forget_child(pid);
    wendal_sigrelse(kChildSignal);
    if (pid <= 0) {
        errno = e;
        pellib_perror_exec(name, program);
        return -1;
    }
    return pid;
}

// Runs a whole command line to its end and answers its status. A launch that fails answers -1,
// with the reason printed.
int32_t system_common(const char* name, const char* command, int flags) {
    Callback_catch_children();
    int status = 0;
    if (!wendal_system(command, nullptr, &status, flags)) {
        pellib_perror_exec(name, command);
        return -1;
    }
    return status;
}

// Starts the program as a background one and then waits for it, so redirections and options act as
// in the async forms. Neither caller passes PELLIB_OPT_INHERIT, so the program reads /dev/null.
// Since async_common never answers 0, the sign test is enough to keep a failed launch away from
// the wait.
int32_t serial_common(const char* name, const char* program, CCallStrArray args, const char* out,
                      const char* err, int32_t options) {
    const pid_t pid = async_common(name, program, argv_of(args), out, err, options);
    return pid < 0 ? -1 : wait_serving_rfc(pid);
}

}  // namespace

// Turns option names into bits. Names must match exactly, case included; unknown ones are ignored
// and repeats change nothing, so "append", "hide", "append" gives PELLIB_OPT_APPEND |
// PELLIB_OPT_HIDE. Reading stops at count or at the first null entry, whichever comes first.
int32_t pellib_async_option(const char* const* names, int32_t count) {
    static const struct {
        const char* name;
        int32_t bit;
    } kOptions[] = {{"inherit", PELLIB_OPT_INHERIT},
                    {"append", PELLIB_OPT_APPEND},
                    {"show", PELLIB_OPT_SHOW},
                    {"hide", PELLIB_OPT_HIDE},
                    {"daemon", PELLIB_OPT_DAEMON}};
    int32_t bits = 0;
    for (int32_t i = 0; names != nullptr && i < count && names[i] != nullptr; ++i)
        for (const auto& o : kOptions)
            if (std::strcmp(names[i], o.name) == 0) bits |= o.bit;
    return bits;
}

// Show wins when both show and hide are given, and neither means shown. No options give 5, inherit
// alone gives 0x1005, and inherit with hide gives 0x1000. Append is not part of this value:
// async_common passes it separately.
int pellib_async_flags(int32_t options) {
    const bool hidden = (options & PELLIB_OPT_HIDE) && !(options & PELLIB_OPT_SHOW);
    return (hidden ? 0 : kShown) | ((options & PELLIB_OPT_INHERIT) ? 0x1000 : 0);
}

// Reads errno, so a caller must not let another call change it first. It is restored after
// printing, because fprintf may alter it and the caller's caller may still want the reason.
void pellib_perror_exec(const char* name, const char* command) {
    const int e = errno;
    std::fprintf(stderr, "%s: Cannot execute command '%s': %s\n", name, command ? command : "",
                 std::strerror(e));
    errno = e;
}

const char* Pellib_exec_cmd(const char* command) {
    static std::string buf;
    Callback_catch_children();
    // The consistency check the original callers relied on: such a line
    // would have needed a shell to expand.
    if (command == nullptr || std::string_view(command).starts_with("echo $HOME/")) {
        // Set by hand because no system call has failed here, and the message below prints errno's
        // text.
        errno = EINVAL;
        pellib_perror_exec("Pellib_exec_cmd", command);
        return fail_text(buf, "Pellib_exec_cmd", command);
    }
    int status = 0;
    // The captured child is waited for here and never reaches the
    // child-status stack, so the stack (other children's statuses) stays.
    const char* text = wendal_exec_capture(command, nullptr, &status, 0, kShown);
    // Only a null text counts as failure. The exit status is collected but not passed on, so a
    // script sees the output alone.
    if (text == nullptr) {
        pellib_perror_exec("Pellib_exec_cmd", command);
        return fail_text(buf, "Pellib_exec_cmd", command);
    }
    return text;
}

const char* Pellib_exec_cmd_input(const char*, const char*) { return ""; }

int32_t Pellib_exec_pipe(const char*, const char*) { return -1; }

int32_t Pellib_exec_system(const char* command) {
    return system_common("Pellib_exec_system", command, kShown);
}

int32_t Pellib_exec_system_hide(const char* command) {
    return system_common("Pellib_exec_system_hide", command, 0);
}

// Launches and waits in two steps, unlike Pellib_exec_system, so that RFC polling is on while the
// command runs.
int32_t Pellib_exec_system2(const char* command) {
    Callback_catch_children();
    const pid_t pid = wendal_Process_Spawn(command, nullptr, nullptr, nullptr, 0, kShown);
    if (pid <= 0) {
        pellib_perror_exec("Pellib_exec_system2", command);
        return -1;
    }
    return wait_serving_rfc(pid);
}

const char* Pellib_exec_sync(const char* program, CCallStrArray args) {
    static std::string buf;
    Callback_catch_children();
    int status = 0;
    // The array's first element is skipped as an argument: "ls", "-l" hands the program just "-l".
    // The last 0 runs it hidden, where Pellib_exec_cmd passes kShown.
    const char* text = wendal_exec_capture(program, argv_of(args), &status, 0, 0);
    if (text == nullptr) {
        pellib_perror_exec("Pellib_exec_sync", program);
        return fail_text(buf, "Pellib_exec_sync", program);
    }
    return text;
}

int32_t Pellib_exec_async(const char* program, CCallStrArray args, const char* out,
                          const char* err) {
    return async_common("Pellib_exec_async", program, argv_of(args), out, err, PELLIB_OPT_SHOW);
}

int32_t Pellib_exec_async_daemon(const char* program, CCallStrArray args, const char* out,
                                 const char* err) {
    return async_common("Pellib_exec_async_daemon", program, argv_of(args), out, err,
                        PELLIB_OPT_SHOW | PELLIB_OPT_DAEMON);
}

int32_t Pellib_exec_async_append(const char* program, CCallStrArray args, const char* out,
                                 const char* err) {
    return async_common("Pellib_exec_async_append", program, argv_of(args), out, err,
                        PELLIB_OPT_SHOW | PELLIB_OPT_APPEND);
}

int32_t Pellib_exec_async_hide(const char* program, CCallStrArray args, const char* out,
                               const char* err) {
    return async_common("Pellib_exec_async_hide", program, argv_of(args), out, err,
                        PELLIB_OPT_HIDE);
}

// The form whose options come from the script by name. An empty list gives no bits, which still
// means shown, output not appended and input from /dev/null.
int32_t Pellib_exec_async_ex(const char* program, CCallStrArray args, const char* out,
                             const char* err, CCallStrArray options) {
    return async_common("Pellib_exec_async_ex", program, argv_of(args), out, err,
                        pellib_async_option(options.data, options.count));
}

// The null vector marks the command as one whole line, with no separate argument array.
int32_t Pellib_exec_async_str(const char* command, const char* out, const char* err) {
    return async_common("Pellib_exec_async_str", command, nullptr, out, err, PELLIB_OPT_SHOW);
}

int32_t Pellib_exec_serial(const char* program, CCallStrArray args, const char* out,
                           const char* err) {
    return serial_common("Pellib_exec_serial", program, args, out, err, PELLIB_OPT_SHOW);
}

int32_t Pellib_exec_serial_append(const char* program, CCallStrArray args, const char* out,
                                  const char* err) {
    return serial_common("Pellib_exec_serial_append", program, args, out, err,
                         PELLIB_OPT_SHOW | PELLIB_OPT_APPEND);
}

// Takes the platform's signal number and registers the handler under the Wendal number. A refused
// signal registers nothing and shows only in errno, as there is no return value.
void Pellib_signal_notify(int32_t sig, const char* module, const char* function) {
    const int wsig = unix_sig_to_wendal(sig);
    // The child-exit signal belongs to the callback module's own handler:
    // child exits are registered through Pellib_process_notify.
    if (wsig < 0 || wsig == kChildSignal) {
        errno = EINVAL;
        return;
    }
    Callback_signal_notify(wsig, module, function);
}

void Pellib_process_notify(int32_t pid, const char* module, const char* function) {
    Callback_process_notify(pid, module, function);
}

// The rows through which scripts reach these functions by name. CCROW_END closes the table, so new
// rows go above it.
const CCALL_ENTRY pellib_run_rows[] = {
    CCROW("pellib", Pellib_exec_cmd, &Pellib_exec_cmd),
    CCROW("pellib", Pellib_exec_cmd_input, &Pellib_exec_cmd_input),
    CCROW("pellib", Pellib_exec_pipe, &Pellib_exec_pipe),
    CCROW("pellib", Pellib_exec_system, &Pellib_exec_system),
    CCROW("pellib", Pellib_exec_system_hide, &Pellib_exec_system_hide),
    CCROW("pellib", Pellib_exec_system2, &Pellib_exec_system2),
    CCROW("pellib", Pellib_exec_sync, &Pellib_exec_sync),
    CCROW("pellib", Pellib_exec_async, &Pellib_exec_async),
    CCROW("pellib", Pellib_exec_async_daemon, &Pellib_exec_async_daemon),
    CCROW("pellib", Pellib_exec_async_append, &Pellib_exec_async_append),
    CCROW("pellib", Pellib_exec_async_hide, &Pellib_exec_async_hide),
    CCROW("pellib", Pellib_exec_async_ex, &Pellib_exec_async_ex),
    CCROW("pellib", Pellib_exec_async_str, &Pellib_exec_async_str),
    CCROW("pellib", Pellib_exec_serial, &Pellib_exec_serial),
    CCROW("pellib", Pellib_exec_serial_append, &Pellib_exec_serial_append),
    CCROW("pellib", Pellib_signal_notify, &Pellib_signal_notify),
    CCROW("pellib", Pellib_process_notify, &Pellib_process_notify),
    CCROW_END,
};
