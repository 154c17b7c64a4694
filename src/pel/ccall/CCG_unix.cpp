// The unix module: Unix-style file, descriptor, process and user calls on
// the foundation's UTF-8 file calls and the Wendal layer, and the signal
// table scripts use. Descriptors share one number space with the database,
// sockets and pipes here, so read, write and close accept only what
// Unix_open made (and 0-2 for reading and writing).
#include "pel/ccall/CCG_unix.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "foundation/os/f64.h"
#include "foundation/os/path.h"
#include "foundation/os/utf8file.h"
#include "foundation/wendal/wd_file.h"
#include "foundation/wendal/wd_ident.h"
#include "foundation/wendal/wd_proc.h"
#include "foundation/wendal/wd_signal.h"
#include "rfc/services/wd_rnet.h"

namespace {
// Besides the descriptor set, this holds the storage behind the texts returned to scripts:
// Unix_read, Unix_readlink and Unix_whoami return pointers into it, so a later call of the same
// function overwrites the earlier text.
struct UnixState {
    std::set<int> fds;  // opened by Unix_open
    std::vector<char> readbuf;
    char linkbuf[1024] = {};
    std::string whoami;
};
UnixState& st() {
    static UnixState s;
    return s;
}

// Upper bound of one read, 1048576 bytes; a larger count is cut down to it, not refused.
constexpr size_t kReadMax = 1024 * 1024;

// Descriptors 0 to 2 pass without being in the set, but Unix_close looks only at the set and so
// refuses them.
bool may_transfer(int fd) { return (fd >= 0 && fd <= 2) || st().fds.count(fd) != 0; }

// The Windows C library's open flags, the only ones scripts were written
// for.
int native_open_flags(int wf, int* out) {
    // These bits are accepted but add nothing to the native flags.
    constexpr int kIgnored = 0x4000 | 0x8000 | 0x80 | 0x20 | 0x10;
    constexpr int kKnown = 0x1 | 0x2 | 0x8 | 0x100 | 0x200 | 0x400 | kIgnored;
    // Refuses an unknown bit, and also both low access bits together, since the choice below would
    // otherwise quietly take O_RDWR.
    if ((wf & ~kKnown) != 0 || (wf & 0x3) == 0x3) return 0;
    // For example 0x301 gives O_WRONLY, O_CREAT and O_TRUNC. O_CLOEXEC is added to every result,
    // so the descriptor does not pass to a program started by exec.
    int f = (wf & 0x2) ? O_RDWR : (wf & 0x1) ? O_WRONLY : O_RDONLY;
    if (wf & 0x8) f |= O_APPEND;
    if (wf & 0x100) f |= O_CREAT;
    if (wf & 0x200) f |= O_TRUNC;
    if (wf & 0x400) f |= O_EXCL;
    *out = f | O_CLOEXEC;
    return 1;
}

// Compares the parent pid in the process's /proc stat line with our own; a process that is gone or
// a line that can't be parsed counts as not ours.
bool is_my_child(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // pid (comm) state ppid ...: comm may hold blanks, so read after ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    int ppid = 0;
    // For "42 (a) b) S 7" the last ')' leaves " S 7", so ppid becomes 7.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return false;
    return ppid == getpid();
}

// Takes the emulated number from unix_sig_to_wendal, not the script's number. 0 means that the
// signal can't be sent to a child.
int native_signal(int wsig) {
    switch (wsig) {
        case 2:
            return SIGINT;
        case 15:
            return SIGTERM;
        case 25:
            return SIGUSR1;
        case 26:
            return SIGUSR2;
        case 27:
            return SIGHUP;
        case 28:
            return SIGQUIT;
        default:
            return 0;
    }
}
}  // namespace

// First of two steps for a child: script signal 1 becomes 27 here, and native_signal turns 27 into
// SIGHUP. A number without a case, such as 9, gives -1.
int unix_sig_to_wendal(int sig) {
    switch (sig) {
        case 1:
            return 27;
        case 2:
            return 2;
        case 3:
            return 28;
        case 4:
            return 4;
        case 8:
            return 8;
        case 11:
            return 11;
        case 13:
            return 31;
        case 14:
            return 24;
        case 15:
            return 15;
        case 19:
            return 29;
        case 20:
            return 23;
        case 22:
            return 30;
        case 30:
            return 25;
        case 31:
            return 26;
        default:
            return -1;
    }
}

// The descriptors are closed before the state is replaced, because the set is the only record of
// them here.
void unix_reset_for_tests() {
    for (int fd : st().fds) close(fd);
    st() = UnixState{};
}

namespace unix_ {
// Turns the "0 is success" result of the system-style calls into the 1 or 0 that scripts get.
int ok0(int r) { return r == 0 ? 1 : 0; }

int Unix_utime(const char* path, int at, int mt) {
    const wendal_utimbuf_t t{at, mt};
    return ok0(utf8_utimbuf(path, &t));
}
int Unix_chdir(const char* path) { return ok0(utf8_chdir(path)); }
int Unix_chmod(const char* path, int mode) { return ok0(utf8_chmod(path, mode)); }
// Returns the raw utf8_chown result without ok0, unlike its neighbours; the -1 stands for the
// owner, which by the chown convention stays unchanged.
int Unix_chgrp(const char* path, int gid) { return utf8_chown(path, -1, gid); }
int Unix_getpid() { return static_cast<int>(wendal_getpid()); }
int Unix_getuid() { return wendal_getuid(); }
int Unix_geteuid() { return wendal_geteuid(); }
// The real group id: 0 would hand files to root's group through chgrp.
int Unix_groupid(const char* name) {
    const WendalGroup* g = wendal_getgrnam(name);
    return g != nullptr ? g->gr_gid : -1;
}
// The effective user's real membership, primary or supplementary.
int Unix_ingroup(const char* name) {
    const WendalGroup* g = wendal_getgrnam(name);
    if (g == nullptr) return 0;
    const int32_t gid = g->gr_gid;
    // Checked apart from the list below, since getgroups need not include the effective group.
    if (wendal_getegid() == gid || wendal_getgid() == gid) return 1;
    // A size of 0 asks only for the number of groups; the second call fills the list, and if that
    // fails with -1 the loop does not run.
    const int n = wendal_getgroups(0, nullptr);
    if (n <= 0) return 0;
    std::vector<int32_t> list(static_cast<size_t>(n));
    const int got = wendal_getgroups(n, list.data());
    for (int k = 0; k < got; ++k)
        if (list[static_cast<size_t>(k)] == gid) return 1;
    return 0;
}
const char* Unix_whoami() {
    const WendalPasswd* pw = wendal_getpwuid(wendal_geteuid());
    st().whoami = pw != nullptr ? pw->pw_name : "";
    return st().whoami.c_str();
}
// Our own process gets the emulated signal through wendal_raise, so every mapped signal works
// there. Another pid must be a direct child and the signal must have a native form: signal 11 can
// be raised here, but for a child it ends in EINVAL.
int Unix_kill(int pid, int sig) {
    const int wsig = unix_sig_to_wendal(sig);
    if (wsig < 0) {
        errno = EINVAL;
        return -1;
    }
    if (pid == static_cast<int>(wendal_getpid())) return wendal_raise(wsig) == 0 ? 0 : -1;
    // kill treats zero and negative pids as process groups, so they are refused before the /proc
    // lookup.
    if (pid <= 0 || !is_my_child(pid)) {
        errno = EPERM;
        return -1;
    }
    const int native = native_signal(wsig);
    if (native == 0) {
        errno = EINVAL;
        return -1;
    }
    return kill(pid, native) == 0 ? 0 : -1;
}
int Unix_mkdir(const char* path, int mode) { return ok0(utf8_mkdir(path, mode)); }
int Unix_close(int fd) {
    // The erase is both the ownership check and the forgetting. It comes before close, so a failed
    // close leaves no entry for a number that the system may hand out again.
    if (st().fds.erase(fd) == 0) {
        errno = EBADF;
        return 0;
    }
    return ok0(close(fd));
}
int Unix_open(const char* path, int flags, int mode) {
    int native = 0;
    if (!native_open_flags(flags, &native)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = utf8_open(path, native, mode);
    // Recording the descriptor is what lets Unix_read, Unix_write and Unix_close accept it later.
    if (fd >= 0) st().fds.insert(fd);
    return fd;
}
const char* Unix_read(int fd, int count) {
    // Must precede the cast to size_t, which would turn a negative count into a huge one.
    if (count < 0) {
        errno = EINVAL;
        return "";
    }
    if (!may_transfer(fd)) {
        errno = EBADF;
        return "";
    }
    std::vector<char>& buf = st().readbuf;
    // The buffer only grows and keeps one byte for the final zero: a count of 10 uses the
    // 1000-byte minimum with room 10, while 5000 grows it to 5001 with room 5000. Growing may move
    // the buffer, so an earlier result must not be kept.
    const size_t want = std::min(static_cast<size_t>(count), kReadMax);
    if (buf.size() < 1000) buf.resize(1000);
    if (want >= 1000 && buf.size() < want + 1) buf.resize(want + 1);
    const size_t room = std::min(want, buf.size() - 1);
    const ssize_t n = read(fd, buf.data(), room);
    // An error gives "", as does end of file.
    if (n < 0) return "";
    buf[static_cast<size_t>(n)] = '\0';
    return buf.data();
}
int Unix_write(int fd, const char* text) {
    if (!may_transfer(fd)) {
        errno = EBADF;
        return 0;
    }
    const size_t len = std::strlen(text);
    if (len == 0) return 0;
    // 1 means that write accepted at least one byte; empty text has already returned 0.
    return write(fd, text, len) > 0 ? 1 : 0;
}
int Unix_rename(const char* from, const char* to) { return ok0(utf8_rename(from, to)); }
int Unix_rmdir(const char* path) { return ok0(utf8_rmdir(path)); }
int Unix_ruserok(const char* host, int superuser, const char* remote_user, const char* local_user) {
    return wendal_ruserok(host, superuser, remote_user, local_user) == 0 ? 1 : 0;
}
int Unix_symlink(const char* target, const char* link) { return ok0(utf8_symlink(target, link)); }
int Unix_unlink(const char* path) { return Path_Destroy(path) ? 1 : 0; }
int Unix_link(const char* from, const char* to) { return ok0(utf8_link(from, to)); }
// Passes the utf8_access result on unchanged, without ok0.
int Unix_access(const char* path, int mode) { return utf8_access(path, mode); }
const char* Unix_readlink(const char* path) {
    char* buf = st().linkbuf;
    const int n = utf8_readlink(path, buf, sizeof st().linkbuf);
    if (n < 0) return "";
    // A full buffer may hold a cut-off target and has no room for the final zero, so the longest
    // target returned is 1023 bytes.
    if (static_cast<size_t>(n) >= sizeof st().linkbuf) {
        errno = ENAMETOOLONG;
        return "";
    }
    buf[n] = '\0';
    return buf;
}
int Unix_get_fd_max() { return -1; }
int Unix_set_fd_limit(int) { return 1; }
// Reports on a link itself, not its target; 0 means the lookup failed.
int Unix_lstat(const char* path) {
    f64_stat_t s{};
    return f64_lstat(path, &s) == 0 ? (s.mode & 0xFFFF) : 0;
}
int Unix_switch_files(const char*, const char*, const char*, int) { return -1; }
}  // namespace unix_

#define UROW(name) CCROW("unix", name, &unix_::name)
// Scripts reach these functions through their rows, so a new one needs a UROW above CCROW_END.
const CCALL_ENTRY ccg_unix_rows[] = {
    UROW(Unix_utime),        UROW(Unix_chdir),    UROW(Unix_chmod),
    UROW(Unix_chgrp),        UROW(Unix_getpid),   UROW(Unix_getuid),
    UROW(Unix_geteuid),      UROW(Unix_groupid),  UROW(Unix_ingroup),
    UROW(Unix_whoami),       UROW(Unix_kill),     UROW(Unix_mkdir),
    UROW(Unix_close),        UROW(Unix_open),     UROW(Unix_read),
    UROW(Unix_write),        UROW(Unix_rename),   UROW(Unix_rmdir),
    UROW(Unix_symlink),      UROW(Unix_unlink),   UROW(Unix_link),
    UROW(Unix_access),       UROW(Unix_readlink), UROW(Unix_get_fd_max),
    UROW(Unix_set_fd_limit), UROW(Unix_ruserok),  UROW(Unix_lstat),
    UROW(Unix_switch_files), CCROW_END,
};
