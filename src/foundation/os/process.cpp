// process: the small layer through which the administration command, the
// tools and the product installation compose command lines and run them. It
// sits on the Wendal process functions, which quote, start and wait.
#define VRX_MODULE_PATH "src/os/process"
#include "foundation/os/process.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/os/path.h"
#include "foundation/wendal/wd_proc.h"

namespace {

// Set by every process_exec_capture call, so a failed capture replaces the previous pointer with
// null.
const char* g_last_capture = nullptr;

// Leaves room for the ending null: a length of 9 fits a size of 10, a length of 10 does not, and
// nothing fits a size of 0.
bool fits(std::size_t length, std::size_t size) { return length + 1 <= size; }

}  // namespace

// Builds the whole line in a string and copies it only after the last check, so a failure leaves
// the caller's buffer untouched.
char* process_create_command(char* buffer, std::size_t size, const char* directory,
                             const char* program, std::span<const char* const> args) {
    if (buffer == nullptr || program == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Path_AddName answers from its own reused buffer, so the joined path is copied into a string
    // at once.
    std::string prog = directory ? std::string(Path_AddName(directory, program)) : program;
    // The plain lengths first, as callers size their buffers by them; then
    // the quoted text, which is what is written.
    std::size_t plain = std::strlen(program) + (directory ? std::strlen(directory) + 3 : 2);
    std::string line = wendal_QuoteArg(prog.c_str());
    // Both lengths must pass. Directory "/opt" with program "ls" gives a plain length of 2 + 4 + 3
    // = 9, so a size of 8 is refused even where the quoted text would fit.
    if (plain > size || !fits(line.size(), size)) {
        errno = 3;
        return nullptr;
    }
    for (const char* arg : args) {
        // A null element ends the list early; arguments after it are dropped without an error.
        if (arg == nullptr) break;
        // Counts a blank and two quotes for each argument: with 10 characters so far and an
        // argument of 4, a size below 17 is refused.
        if (std::strlen(arg) + line.size() + 3 > size) {
            errno = 3;
            return nullptr;
        }
        line.push_back(' ');
        line += wendal_QuoteArg(arg);
        if (!fits(line.size(), size)) {
            errno = 3;
            return nullptr;
        }
    }
    std::memcpy(buffer, line.c_str(), line.size() + 1);
    errno = 0;
    return buffer;
}

char* process_create_command(char* buffer, std::size_t size, const char* directory,
                             const char* program, std::initializer_list<const char*> args) {
    return process_create_command(buffer, size, directory, program,
                                  std::span<const char* const>(args.begin(), args.size()));
}

// Gives -1 only when the program could not be run; a child that fails by itself still returns its
// status with errno 0.
int process_exec_system(const char* command_line) {
    int status = 0;
    if (!wendal_system(command_line, nullptr, &status, WENDAL_LAUNCH_DEFAULT)) {
        errno = 1;
        return -1;
    }
    errno = 0;
    return status;
}

int process_exec_system_redirect(const char* command_line, const char* out_file,
                                 const char* err_file) {
    int status = 0;
    if (!wendal_spawn_wait(command_line, nullptr, &status, out_file, err_file, 0,
                           WENDAL_LAUNCH_DEFAULT)) {
        errno = 1;
        return -1;
    }
    errno = 0;
    return status;
}

int process_exec_argv(char* const argv[]) {
    int status = 0;
    // The order matters: the vector, then its first element, are checked before argv[0] is used as
    // the program.
    if (argv == nullptr || argv[0] == nullptr ||
        !wendal_system(argv[0], argv, &status, WENDAL_LAUNCH_DEFAULT)) {
        errno = 1;
        return -1;
    }
    errno = 0;
    return status;
}

const char* process_exec_capture(const char* command_line) {
    g_last_capture = wendal_exec_capture(command_line, nullptr, nullptr, 0, WENDAL_LAUNCH_DEFAULT);
    errno = g_last_capture ? 0 : 1;
    return g_last_capture;
}
