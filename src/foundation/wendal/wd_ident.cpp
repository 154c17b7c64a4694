// Wendal identity, time and system information on the native calls. Any user
// or group can be looked up (through the _r calls, into the module's one
// static record of each kind), so owners and "~name" resolve; the walks give
// only the caller's own record, never an enumeration of the user database.
#include "foundation/wendal/wd_ident.h"

#include <grp.h>
#include <pwd.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/base/ascii_case.h"
#include "foundation/wendal/wd_clock.h"
#include "foundation/wendal/wd_signal.h"

// Reports and changes the process's ids, looks up users and groups, and supplies system names,
// wall time, option parsing and small string helpers. A look-up runs nss_lookup into a local
// buffer, then publish or publish_group copies the strings into g_id, and the caller gets a
// pointer to that copy. The next look-up of the same kind overwrites it, so callers must copy what
// they keep. The walk flags let each walk yield one record until they are set again. wendal_getopt
// keeps its place in g_id.opt_pos and wendal_optind between calls. Nothing here locks this shared
// state, so callers must serialise their calls.
int wendal_optind = 1;
// Points into the caller's argv, never to a copy; null after an option that takes no argument.
char* wendal_optarg = nullptr;
// The letter examined last, set even when wendal_getopt answers '?', so the caller can tell which
// one was refused.
int wendal_optopt = 0;

namespace {

// rec points into the strings beside it. Changing a string, or copying the whole struct, means rec
// must be filled again.
struct PwRecord {
    std::string name, passwd = "*", gecos, dir, shell;
    WendalPasswd rec{};
};

struct GrRecord {
    std::string name, passwd = "*";
    std::vector<std::string> members;
    // Points at the text of each member and ends with a null pointer; rebuilt whenever members
    // changes.
    std::vector<char*> mem_ptrs;
    WendalGroup rec{};
};

struct IdentState {
    PwRecord pw;
    GrRecord gr;
    // True while the next wendal_getpwent may still return the one record of the walk.
    bool pw_walk_ready = true;
    bool gr_walk_ready = true;
    // Held apart from pw, so asking for the login name leaves a passwd record already handed out
    // intact.
    std::string login;
    // Index of the next letter within the current argument. 1 means a new argument is about to
    // start, as index 0 holds the '-' or '/'.
    int opt_pos = 1;
    void reset_for_tests() {
        *this = IdentState{};
        wendal_optind = 1;
        wendal_optarg = nullptr;
        wendal_optopt = 0;
    }
};

IdentState g_id;

// Changes ASCII letters only: "user" becomes "User", and an empty string stays empty.
std::string upper_first(std::string s) {
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

// The one getpw*_r/getgr*_r look-up: retried with a larger buffer while
// the entry does not fit (ERANGE). True when the entry was found; its
// strings live in `buf`.
template <typename Key, typename Rec>
bool nss_lookup(int (*lookup)(Key, Rec*, char*, size_t, Rec**), Key key, Rec* rec,
                std::vector<char>& buf) {
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    const long g = sysconf(_SC_GETGR_R_SIZE_MAX);
    // sysconf answers -1 when it has no limit to give; the floor of 16384 replaces that and any
    // smaller hint.
    buf.resize(static_cast<size_t>(std::max({n, g, 16384L})));
    for (;;) {
        Rec* res = nullptr;
        const int rc = lookup(key, rec, buf.data(), buf.size(), &res);
        // Doubling stops at 16 MiB, ten steps up from 16384. An entry that still does not fit
        // counts as not found.
        if (rc == ERANGE && buf.size() < (size_t{1} << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A missing entry is rc 0 with a null res, so both must be tested. Callers cannot tell a
        // missing entry from a failed look-up.
        return rc == 0 && res != nullptr;
    }
}

WendalPasswd* publish(PwRecord& r, const char* name, uid_t uid, gid_t gid, const char* gecos,
                      const char* dir, const char* shell) {
    r.name = name;
    // Needs r.name set first, as the default is built from it. The "user" record thus gets "User"
    // here, then "/" and "/bin/sh" below.
    r.gecos = gecos != nullptr && gecos[0] != '\0' ? gecos : upper_first(r.name);
    r.dir = dir != nullptr && dir[0] != '\0' ? dir : "/";
    r.shell = shell != nullptr && shell[0] != '\0' ? shell : "/bin/sh";
    r.passwd = "*";
    // Must come after all the string assignments, since each may move its string's storage and
    // leave an earlier pointer dangling.
    r.rec = WendalPasswd{r.name.data(),
                         r.passwd.data(),
                         static_cast<int32_t>(uid),
                         static_cast<int32_t>(gid),
                         r.gecos.data(),
                         r.dir.data(),
                         r.shell.data()};
    return &r.rec;
}

// The euid's own record: from its entry, or "user" when it has none.
WendalPasswd* own_passwd() {
    const uid_t me = geteuid();
    std::vector<char> buf;
    struct passwd pwd;
    if (nss_lookup(getpwuid_r, me, &pwd, buf)) {
        return publish(g_id.pw, pwd.pw_name, pwd.pw_uid, pwd.pw_gid, pwd.pw_gecos, pwd.pw_dir,
                       pwd.pw_shell);
    }
    // No entry supplies a group here, so the effective gid stands in.
    return publish(g_id.pw, "user", me, getegid(), nullptr, nullptr, nullptr);
}

// by_uid picks the key, and the other one is ignored; name may be null only when by_uid is true.
WendalPasswd* lookup_passwd(bool by_uid, uid_t uid, const char* name) {
    std::vector<char> buf;
    struct passwd pwd;
    if (by_uid ? nss_lookup(getpwuid_r, uid, &pwd, buf) : nss_lookup(getpwnam_r, name, &pwd, buf)) {
        return publish(g_id.pw, pwd.pw_name, pwd.pw_uid, pwd.pw_gid, pwd.pw_gecos, pwd.pw_dir,
                       pwd.pw_shell);
    }
    // The euid without an entry still has its "user" record.
    if (by_uid ? uid == geteuid() : std::strcmp(name, wendal_getlogin()) == 0) {
        WendalPasswd* own = own_passwd();
        // Accepts the record only under the name "user"; if own_passwd found an entry with another
        // name, the look-up still fails.
        if (std::strcmp(own->pw_name, "user") == 0) return own;
    }
    return nullptr;
}

// Copies name and members into the shared record. Neither may point into that record, because it
// is cleared before the members are read. A null members gives an empty list.
WendalGroup* publish_group(const char* name, gid_t gid, char* const* members) {
    GrRecord& r = g_id.gr;
    r.name = name;
    r.passwd = "*";
    r.members.clear();
    for (char* const* m = members; m != nullptr && *m != nullptr; ++m) r.members.emplace_back(*m);
    r.mem_ptrs.clear();
    // Runs only once all members are in: a growing vector moves its strings, which would
    // invalidate pointers taken earlier.
    for (auto& m : r.members) r.mem_ptrs.push_back(m.data());
    r.mem_ptrs.push_back(nullptr);
    r.rec =
        WendalGroup{r.name.data(), r.passwd.data(), static_cast<int32_t>(gid), r.mem_ptrs.data()};
    return &r.rec;
}

WendalGroup* lookup_group(bool by_gid, gid_t gid, const char* name) {
    std::vector<char> buf;
    struct group grp;
    if (by_gid ? nss_lookup(getgrgid_r, gid, &grp, buf) : nss_lookup(getgrnam_r, name, &grp, buf))
        return publish_group(grp.gr_name, grp.gr_gid, grp.gr_mem);
    return nullptr;
}

// The egid's own group: from its entry, or "group" with the login as member.
WendalGroup* own_group() {
    const gid_t g = getegid();
    if (WendalGroup* r = lookup_group(true, g, nullptr)) return r;
    // A local copy, because the member list needs writable char pointers and wendal_getlogin
    // returns const text.
    std::string login = wendal_getlogin();
    char* members[] = {login.data(), nullptr};
    return publish_group("group", g, members);
}

// Takes only 65-byte arrays, checked at compile time, and cuts longer text to 64 characters plus
// the null.
void copy_field(char (&out)[65], const char* in) { std::snprintf(out, sizeof out, "%s", in); }

}  // namespace

// Ids above INT32_MAX come out negative, 4294967294 as -2; the setters cast them back to the same
// id.
int32_t wendal_getuid() { return static_cast<int32_t>(getuid()); }
int32_t wendal_geteuid() { return static_cast<int32_t>(geteuid()); }
// Run by root, this sets the real, effective and saved ids at once and cannot be undone, so group
// ids have to be changed before it.
int wendal_setuid(int32_t uid) { return setuid(static_cast<uid_t>(uid)); }
int wendal_setruid(int32_t uid) {
    // The -1 leaves the effective id as it is.
    return setreuid(static_cast<uid_t>(uid), static_cast<uid_t>(-1));
}
int wendal_seteuid(int32_t uid) { return seteuid(static_cast<uid_t>(uid)); }
int32_t wendal_getgid() { return static_cast<int32_t>(getgid()); }
int32_t wendal_getegid() { return static_cast<int32_t>(getegid()); }
int wendal_setgid(int32_t gid) { return setgid(static_cast<gid_t>(gid)); }
int wendal_setrgid(int32_t gid) {
    return setregid(static_cast<gid_t>(gid), static_cast<gid_t>(-1));
}
int wendal_setegid(int32_t gid) { return setegid(static_cast<gid_t>(gid)); }

// Asks the kernel for the number first, then fetches the list into a buffer of its own, so list is
// written only when everything fits. With 3 groups, a count of 0 returns 3, and a count of 2 fails
// with EINVAL and leaves list untouched.
int wendal_getgroups(int count, int32_t* list) {
    const int n = getgroups(0, nullptr);
    if (n < 0) return -1;
    // The extra element keeps the buffer non-empty when there are no groups.
    std::vector<gid_t> g(static_cast<size_t>(n) + 1);
    const int got = getgroups(n, g.data());
    if (got < 0) return -1;
    if (count == 0) return got;
    if (count < got || list == nullptr) {
        errno = EINVAL;
        return -1;
    }
    for (int i = 0; i < got; ++i) list[i] = static_cast<int32_t>(g[static_cast<size_t>(i)]);
    return got;
}

// The first call returns the caller's own record and the next one null, which ends the usual loop.
WendalPasswd* wendal_getpwent() {
    if (!g_id.pw_walk_ready) return nullptr;
    g_id.pw_walk_ready = false;
    return own_passwd();
}

void wendal_setpwent() { g_id.pw_walk_ready = true; }
void wendal_endpwent() { g_id.pw_walk_ready = true; }

WendalPasswd* wendal_getpwuid(int32_t uid) {
    // A direct look-up also restarts the walk, so the next wendal_getpwent returns the own record
    // again.
    g_id.pw_walk_ready = true;
    return lookup_passwd(true, static_cast<uid_t>(uid), nullptr);
}

WendalPasswd* wendal_getpwnam(const char* name) {
    g_id.pw_walk_ready = true;
    if (name == nullptr) return nullptr;
    return lookup_passwd(false, 0, name);
}

WendalGroup* wendal_getgrent() {
    if (!g_id.gr_walk_ready) return nullptr;
    g_id.gr_walk_ready = false;
    return own_group();
}

void wendal_setgrent() { g_id.gr_walk_ready = true; }
void wendal_endgrent() { g_id.gr_walk_ready = true; }

WendalGroup* wendal_getgrgid(int32_t gid) {
    g_id.gr_walk_ready = true;
    // The effective gid goes through own_group, so it gets a record even without an entry in the
    // group database.
    if (static_cast<gid_t>(gid) == getegid()) return own_group();
    return lookup_group(true, static_cast<gid_t>(gid), nullptr);
}

// There is no fallback by name: "group" is found only if the database has it.
WendalGroup* wendal_getgrnam(const char* name) {
    g_id.gr_walk_ready = true;
    if (name == nullptr) return nullptr;
    return lookup_group(false, 0, name);
}

// The name belongs to the effective uid, not to the terminal's login session. It must be copied
// into g_id because the entry's text lies in the local buf.
const char* wendal_getlogin() {
    std::vector<char> buf;
    struct passwd pwd;
    const char* name = nss_lookup(getpwuid_r, geteuid(), &pwd, buf) ? pwd.pw_name : "user";
    if (g_id.login != name) g_id.login = name;  // storage stays put while the name does
    return g_id.login.c_str();
}

// Returns 1 or 0, not 0 or -1. It writes no shared record, so one the caller already holds stays
// valid.
int wendal_lookup_uid(const char* name, int32_t* uid) {
    if (name == nullptr || uid == nullptr) {
        errno = EINVAL;
        return 0;
    }
    std::vector<char> buf;
    struct passwd pwd;
    if (!nss_lookup(getpwnam_r, name, &pwd, buf)) {
        errno = ENOENT;
        return 0;
    }
    *uid = static_cast<int32_t>(pwd.pw_uid);
    return 1;
}

const char* wendal_getosuser() { return wendal_getlogin(); }

int wendal_uname(WendalUtsname* u) {
    if (u == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct utsname n;
    // Zeroing makes every field an empty string on failure, so the defaults below apply and the
    // call still succeeds.
    if (uname(&n) != 0) std::memset(&n, 0, sizeof n);
    copy_field(u->sysname, "Linux");
    std::string node = n.nodename[0] != '\0' ? n.nodename : "localhost";
    for (char& c : node) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    copy_field(u->nodename, node.c_str());
    copy_field(u->release, n.release);
    copy_field(u->version, n.version);
    copy_field(u->machine, n.machine[0] != '\0' ? n.machine : "unknown");
    // The cast to 32 bits drops the sign extension of a 64-bit long: an id of -1 prints as
    // ffffffff, not as sixteen digits.
    std::snprintf(u->hostid, sizeof u->hostid, "%lx",
                  static_cast<unsigned long>(static_cast<uint32_t>(gethostid())));
    return 0;
}

int wendal_IsWin32s() { return 0; }

int wendal_gettimeofday(WendalTimeval* tv, WendalTimezone* tz) {
    const time_t now = std::time(nullptr);
    if (tv != nullptr) {
        tv->tv_sec = now < 0 ? 0 : now > INT32_MAX ? INT32_MAX : static_cast<int32_t>(now);
        tv->tv_usec = 0;
    }
    if (tz != nullptr) {
        struct tm tm;
        long off = 0;
        if (localtime_r(&now, &tm) != nullptr) off = tm.tm_gmtoff;
        // tm_gmtoff counts seconds east of UTC and this field minutes west, hence the sign: two
        // hours east is 7200 and gives -120. Daylight saving time is already in the offset. If
        // localtime_r fails, the result is 0.
        tz->tz_minuteswest = static_cast<int32_t>(-off / 60);
        tz->tz_dsttime = 1;
    }
    return 0;
}

int wendal_settimeofday(const WendalTimeval* tv, const WendalTimezone* /*tz*/) {
    // Tested before tv, so a null tv fails with EPERM for other users and succeeds without effect
    // for root.
    if (geteuid() != 0) {
        errno = EPERM;
        return -1;
    }
    if (tv == nullptr) return 0;
    const struct timeval t = {tv->tv_sec, tv->tv_usec};
    return settimeofday(&t, nullptr);
}

// Returns one letter per call, '?' for a bad one and -1 at the end. With letters "ab:" and the
// argument "-abfile", the first call returns a and moves pos to 2; the second returns b with
// wendal_optarg at "file", and goes on to the next argument.
int wendal_getopt(int argc, char* const* argv, const char* letters) {
    if (argv == nullptr || letters == nullptr) return -1;
    int& pos = g_id.opt_pos;
    if (pos == 1) {
        if (wendal_optind >= argc || argv[wendal_optind] == nullptr) return -1;
        const char* a = argv[wendal_optind];
        // An operand, or a lone '-' or '/', ends the scan with wendal_optind still at it, whereas
        // "--" is stepped over.
        if ((a[0] != '-' && a[0] != '/') || a[1] == '\0') return -1;
        if (std::strcmp(a, "--") == 0) {
            ++wendal_optind;
            return -1;
        }
    }
    char* arg = argv[wendal_optind];
    const char c = arg[pos];
    wendal_optopt = static_cast<unsigned char>(c);
    // A colon in letters marks an argument and is no option itself, so it must not match. c is
    // never the null here, because advance leaves an argument as soon as its letters run out.
    const char* letter = c == ':' ? nullptr : std::strchr(letters, c);
    auto advance = [&] {
        if (arg[++pos] == '\0') {
            ++wendal_optind;
            pos = 1;
        }
    };
    if (letter == nullptr) {
        std::fprintf(stderr, "%s: illegal option -- %c\n", argv[0], c);
        advance();
        return '?';
    }
    if (letter[1] == ':') {
        // The rest of the same argument is taken first, and only if it is empty the next one.
        if (arg[pos + 1] != '\0') {
            wendal_optarg = arg + pos + 1;
            ++wendal_optind;
        } else if (++wendal_optind >= argc) {
            std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
            // wendal_optind has already passed the last argument, so the next call starts afresh
            // and returns -1.
            pos = 1;
            return '?';
        } else {
            wendal_optarg = argv[wendal_optind++];
        }
        pos = 1;
        return static_cast<unsigned char>(c);
    }
    advance();
    wendal_optarg = nullptr;
    return static_cast<unsigned char>(c);
}

int wendal_strcasecmp(const char* a, const char* b) {
    // The largest size_t stands for "no length limit".
    return wendal_strncasecmp(a, b, static_cast<size_t>(-1));
}

int wendal_strncasecmp(const char* a, const char* b, size_t n) {
    return vrx::ascii_strncasecmp(a, b, n);
}

// Returns the last byte, which for a multi-byte UTF-8 character is only its final part.
char wendal_LastChar(const char* text) {
    if (text == nullptr || text[0] == '\0') return '\0';
    return text[std::strlen(text) - 1];
}

int wendal_ffs(int32_t value) {
    // Without this test the loop below would find no set bit to stop at.
    if (value == 0) return 0;
    // Unsigned, so that the top bit can be tested too: 8 gives 4, and INT32_MIN gives 32.
    const auto v = static_cast<uint32_t>(value);
    int n = 1;
    while ((v & (1u << (n - 1))) == 0) ++n;
    return n;
}

// A c of 0 finds the terminator, so the result then points at the end of the text and is not null.
char* wendal_index(const char* text, int c) {
    return text == nullptr ? nullptr : const_cast<char*>(std::strchr(text, c));
}

char* wendal_rindex(const char* text, int c) {
    return text == nullptr ? nullptr : const_cast<char*>(std::strrchr(text, c));
}

namespace wendal {
void ident_reset_for_tests() { g_id.reset_for_tests(); }
}  // namespace wendal
