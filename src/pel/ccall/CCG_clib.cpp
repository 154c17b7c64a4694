// The clib module: exit, current directory, environment, user records,
// temporary files, sleep and running a shell command line.
#include "pel/ccall/CCG_clib.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/dbi/dbs.h"
#include "foundation/base/exit_status.h"
#include "foundation/os/env.h"
#include "foundation/os/path.h"
#include "foundation/util/automnt.h"
#include "foundation/wendal/wd_ident.h"
#include "foundation/wendal/wd_proc.h"
#include "foundation/wendal/wd_signal.h"

namespace clib {
namespace {
// Gives scripts process-level services by wrapping the platform layer and turning several of its
// null answers into empty texts. Texts built here live in these static buffers, one per function,
// so an answer holds only until the same function is called again. The table at the end binds the
// wrappers to their script names.
std::string g_cwd;
std::string g_pw;
char g_template[104];
}  // namespace

// A script that ends the engine closes the database it opened first.
void Clib_exit(int status) {
    dbs_close();
    std::exit(vrx::exit_status(status));
}
const char* Clib_getcwd() {
    const char* cwd = Path_GetCurrent();
    const char* stripped = cwd != nullptr ? automnt_strip(cwd) : nullptr;
    g_cwd = stripped != nullptr ? stripped : "";
    return g_cwd.c_str();
}
const char* Clib_getenv(const char* name) {
    const char* v = Env_Get(name);
    return v != nullptr ? v : "";
}
int Clib_inenv(const char* name) { return Env_Get(name) != nullptr ? 1 : 0; }
void Clib_putenv(const char* text) { Env_SetTraditional(text); }
const char* Clib_getlogin() { return Env_GetLoginName(); }
const char* Clib_getosuser() {
    const char* u = wendal_getosuser();
    return u != nullptr ? u : "";
}
const char* Clib_getpw(int uid) {
    const WendalPasswd* pw = wendal_getpwuid(uid);
    if (pw == nullptr) return "";
    // Builds a passwd-style line ending in a newline. A null pw_gecos becomes an empty field, so
    // two colons then stand side by side.
    g_pw = std::string(pw->pw_name) + ":" + pw->pw_passwd + ":" + std::to_string(pw->pw_uid) + ":" +
           std::to_string(pw->pw_gid) + ":" + (pw->pw_gecos ? pw->pw_gecos : "") + ":" +
           pw->pw_dir + ":" + pw->pw_shell + "\n";
    return g_pw.c_str();
}
// Makes the file itself (owner-only), so no other process can take the
// name between the answer and its use.
const char* Clib_mktemp(const char* tmpl) {
    const size_t n = std::strlen(tmpl);
    // The buffer holds 104 bytes, so the longest template is 103 characters plus its terminator.
    if (n >= sizeof g_template) {
        errno = ENAMETOOLONG;
        return "";
    }
    // The length test comes first, because with fewer than 6 characters the suffix pointer would
    // lie before the text.
    if (n < 6 || std::strcmp(tmpl + n - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return "";
    }
    // mkostemp writes the chosen name over the X's, so it works on a copy and the script's text
    // stays as it was.
    std::memcpy(g_template, tmpl, n + 1);
    const int fd = mkostemp(g_template, O_CLOEXEC);
    if (fd < 0) return "";
    close(fd);
    return g_template;
}
void Clib_sleep(int seconds) {
    // A negative count would turn into a huge wait in the unsigned cast below.
    if (seconds < 1) return;
    wendal_sleep(static_cast<unsigned int>(seconds));
}
int Clib_system(const char* line) {
    char sh[] = "/bin/sh";
    char c[] = "-c";
    // The argument vector takes writable char pointers, hence the local copies of the shell path,
    // the option and the command.
    std::string cmd = line;
    char* argv[] = {sh, c, cmd.data(), nullptr};
    wendal_sighold(23);
    int status = 0;
    const int started = wendal_system(sh, argv, &status, WENDAL_LAUNCH_DEFAULT);
    wendal_sigrelse(23);
    // Released before the start check, so both ways out leave the signal no longer held.
    if (!started) return -1;
    // The exit code sits in the second byte: a status of 768 (0x300) gives 3. Codes run from 0 to
    // 255, so -1 can only mean that the command was not started.
    return (status >> 8) & 0xFF;
}
}  // namespace clib

const CCALL_ENTRY ccg_clib_rows[] = {
    CCROW("clib", Clib_exit, &clib::Clib_exit),
    CCROW("clib", Clib_getcwd, &clib::Clib_getcwd),
    CCROW("clib", Clib_getenv, &clib::Clib_getenv),
    CCROW("clib", Clib_inenv, &clib::Clib_inenv),
    CCROW("clib", Clib_putenv, &clib::Clib_putenv),
    CCROW("clib", Clib_getlogin, &clib::Clib_getlogin),
    CCROW("clib", Clib_getosuser, &clib::Clib_getosuser),
    CCROW("clib", Clib_getpw, &clib::Clib_getpw),
    CCROW("clib", Clib_mktemp, &clib::Clib_mktemp),
    CCROW("clib", Clib_sleep, &clib::Clib_sleep),
    CCROW("clib", Clib_system, &clib::Clib_system),
    CCROW_END,
};
