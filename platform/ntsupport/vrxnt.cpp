// The NT support library's functions and their lookup table (see vrxnt.h).
#include "ntsupport/vrxnt.h"

#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ntsupport/ntsys.h"
#include "registry/regstore.h"

namespace {

// Only vrxnt_Load looks at this; vrxnt_GetProc answers regardless.
bool g_unavailable = false;

// The number of directories nftw may hold open at once. It does not limit the depth: in deeper
// trees nftw closes and reopens directories.
constexpr int kWalkFds = 32;

// --- accounts ----------------------------------------------------------------

// One getpw*_r/getgr*_r look-up, retried with a larger buffer while the
// entry does not fit (ERANGE). False when there is no entry or it cannot
// be read. The entry's strings live in `buf`.
template <typename Key, typename Rec>
bool lookup_entry(int (*lookup)(Key, Rec*, char*, std::size_t, Rec**), Key key, Rec* rec,
                  std::vector<char>* buf) {
    // Grows fourfold from 1 KiB, and the last try has 2^24 bytes (16 MiB). If even that gives
    // ERANGE, the look-up fails like any other error.
    buf->resize(1024);
    for (;;) {
        Rec* res = nullptr;
        int rc = lookup(key, rec, buf->data(), buf->size(), &res);
        if (rc == ERANGE && buf->size() < (std::size_t{1} << 24)) {
            buf->resize(buf->size() * 4);
            continue;
        }
        // A missing entry and a failed look-up look the same from here, so the callers that report
        // an errno choose their own.
        return rc == 0 && res != nullptr;
    }
}

// Goes by the effective user, and copies the name because pw_name points into buf, which ends with
// this function.
bool own_name(std::string* out) {
    struct passwd pw;
    std::vector<char> buf;
    if (!lookup_entry(getpwuid_r, geteuid(), &pw, &buf)) return false;
    *out = pw.pw_name;
    return true;
}

bool user_id(const char* name, uid_t* uid) {
    struct passwd pw;
    std::vector<char> buf;
    if (!lookup_entry(getpwnam_r, name, &pw, &buf)) return false;
    *uid = pw.pw_uid;
    return true;
}

bool group_id(const char* name, gid_t* gid) {
    struct group gr;
    std::vector<char> buf;
    if (!lookup_entry(getgrnam_r, name, &gr, &buf)) return false;
    *gid = gr.gr_gid;
    return true;
}

// Accounts live on this computer only: no domain, ".", or its own names.
bool local_domain(const char* domain) {
    // The first three tests must come first: ntsys_names_this_computer refuses an empty name and
    // does not know ".".
    return domain == nullptr || *domain == '\0' || std::strcmp(domain, ".") == 0 ||
           ntsys_names_this_computer(domain);
}

// --- registry keys -------------------------------------------------------------

int key_ok(const void* object) {
    HKEY k = static_cast<HKEY>(const_cast<void*>(object));
    if (k == nullptr) {
        errno = EINVAL;
        return 0;
    }
    if (!regstore_key_exists(k)) {
        errno = ENOENT;
        return 0;
    }
    if (!regstore_key_writable(k)) {
        errno = EACCES;
        return 0;
    }
    return 1;
}

// --- files ---------------------------------------------------------------------

bool kind_matches(const struct stat& st, int kind) {
    // Whatever is not a directory counts as a file, devices and sockets included.
    if (kind == VRXNT_DIR) return S_ISDIR(st.st_mode);
    return !S_ISDIR(st.st_mode);
}

// Names the kind that was wanted but not found, and returns 0 so that a caller can return it
// directly.
int set_errno_kind(int kind) {
    errno = kind == VRXNT_DIR ? ENOTDIR : EISDIR;
    return 0;
}

// Accepts files and directories only, so functions that also take keys must handle VRXNT_KEY
// before they call this.
int path_object(const void* object, int kind, const char** path) {
    *path = static_cast<const char*>(object);
    if (*path == nullptr || (kind != VRXNT_FILE && kind != VRXNT_DIR)) {
        errno = EINVAL;
        return 0;
    }
    return 1;
}

// One walk at a time per thread: nftw's callback has no user argument.
struct Walk {
    enum Op { kSecure, kOwner, kGroup } op;
    // For chown and lchown an id of -1 means "leave as it is".
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // A failure does not stop the walk: ok records that there was one, and err keeps the errno of
    // the first.
    bool ok = true;
    int err = 0;
};
thread_local Walk* g_walk = nullptr;

// Call this right after the failing call, before something else can change errno.
void walk_fail() {
    if (g_walk->ok) g_walk->err = errno;
    g_walk->ok = false;
}

// Returns 0 in every case, because another value would make nftw stop and leave the rest of the
// tree unchanged.
int walk_entry(const char* p, const struct stat* st, int flag, struct FTW*) {
    Walk& w = *g_walk;
    // The stat failed for this entry, so st holds nothing usable; this test must come before st is
    // read.
    if (flag == FTW_NS) {
        walk_fail();
        return 0;
    }
    // Links are never followed, and never changed through: chmod and chown
    // would act on their targets, which may lie outside the tree.
    if (flag == FTW_SL || flag == FTW_SLN) {
        // A change of owner applies to the link itself. The other two operations pass over links
        // without counting a failure.
        if (w.op == Walk::kOwner && lchown(p, w.uid, static_cast<gid_t>(-1)) != 0) walk_fail();
        return 0;
    }
    bool dir = S_ISDIR(st->st_mode);
    switch (w.op) {
        case Walk::kSecure:
            // Sets the whole mode instead of masking it, so a 0755 script ends as 0600 and loses
            // its execute bits too.
            if (chmod(p, dir ? 0700 : 0600) != 0) walk_fail();
            break;
        case Walk::kOwner:
            if (lchown(p, w.uid, static_cast<gid_t>(-1)) != 0) walk_fail();
            break;
        case Walk::kGroup:
            // The group changes first and the mode only if that worked, so the old group never
            // gains the added bits. The mode comes from before the lchown, which may clear set-id
            // bits; chmod puts those back. A 0640 file becomes 0660, a 0750 directory 0770.
            if (lchown(p, static_cast<uid_t>(-1), w.gid) != 0 ||
                chmod(p, (st->st_mode & 07777) | (dir ? 0070 : 0060)) != 0)
                walk_fail();
            break;
    }
    return 0;
}

int walk_tree(const char* path, Walk& w) {
    struct stat st;
    if (path == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // lstat, so a path that is itself a link to a directory is refused with ENOTDIR.
    if (lstat(path, &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return 0;
    }
    // Saved and put back, so that g_walk never keeps pointing at a Walk that has gone out of
    // scope.
    Walk* outer = g_walk;
    g_walk = &w;
    int rc = nftw(path, walk_entry, kWalkFds, FTW_PHYS);
    g_walk = outer;
    // walk_entry only returns 0, so a non-zero result means that nftw itself failed and errno is
    // its own.
    if (rc != 0) return 0;
    if (!w.ok) {
        errno = w.err;
        return 0;
    }
    return 1;
}

}  // namespace

namespace vrxnt {

int Sc_IsObjSecure(const char* path, int kind, int /*flag*/, int /*isdir*/) {
    if (!path_object(path, kind, &path)) return 0;
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    if (!kind_matches(st, kind)) return 0;
    // Secure means owned by the effective user with no bits for others. The group bits are not
    // considered: 0750 passes, 0754 does not.
    return st.st_uid == geteuid() && (st.st_mode & 0007) == 0 ? 1 : 0;
}

int Sc_MakeObjSecure(const void* object, int kind, int /*flag*/, int /*isdir*/) {
    if (kind == VRXNT_KEY) return key_ok(object);
    const char* path;
    if (!path_object(object, kind, &path)) return 0;
    struct stat st;
    // stat and chmod both follow links, so for a link the target is checked and changed.
    if (stat(path, &st) != 0) return 0;
    if (!kind_matches(st, kind)) return set_errno_kind(kind);
    return chmod(path, kind == VRXNT_DIR ? 0700 : 0600) == 0 ? 1 : 0;
}

int Sc_MakeDirTreeSecure(const char* path, int /*flag*/) {
    // The starting directory is part of the walk and ends as 0700 as well.
    Walk w{Walk::kSecure};
    return walk_tree(path, w);
}

int Sc_MakeObjUnsecure(const char* path, int /*flag*/) {
    if (path == nullptr) {
        errno = EINVAL;
        return 0;
    }
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    // Bits are only added, for group and others alike: a 0700 directory becomes 0755, a 0600 file
    // 0644.
    mode_t add = S_ISDIR(st.st_mode) ? 0055 : 0044;
    return chmod(path, (st.st_mode & 07777) | add) == 0 ? 1 : 0;
}

int Sc_SetObjOwner(const void* object, int kind, const char* domain, const char* user) {
    if (kind == VRXNT_KEY) return key_ok(object);
    const char* path;
    if (!path_object(object, kind, &path)) return 0;
    if (user == nullptr) {
        errno = EINVAL;
        return 0;
    }
    uid_t uid;
    // A foreign domain and an unknown user give the same ENOENT.
    if (!local_domain(domain) || !user_id(user, &uid)) {
        errno = ENOENT;
        return 0;
    }
    return chown(path, uid, static_cast<gid_t>(-1)) == 0 ? 1 : 0;
}

int Sc_SetDirTreeOwner(const char* path, const char* domain, const char* user) {
    if (user == nullptr) {
        errno = EINVAL;
        return 0;
    }
    Walk w{Walk::kOwner};
    // Fills w.uid before the walk starts, so an unknown user leaves the tree untouched.
    if (!local_domain(domain) || !user_id(user, &w.uid)) {
        errno = ENOENT;
        return 0;
    }
    return walk_tree(path, w);
}

namespace {

// What an account means for access to `path`: a group to give access to
// (1), the owner itself (2), or neither (0, errno set).
int classify_account(const char* path, const char* domain, const char* account, gid_t* gid) {
    if (account == nullptr || path == nullptr) {
        errno = EINVAL;
        return 0;
    }
    if (!local_domain(domain)) {
        errno = ENOENT;
        return 0;
    }
    // Groups are tried before users, so where a user and a group share a name, the group is meant.
    // Only a result of 1 makes gid valid.
    if (group_id(account, gid)) return 1;
    uid_t uid;
    if (!user_id(account, &uid)) {
        errno = ENOENT;
        return 0;
    }
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    if (st.st_uid == uid) return 2;
    errno = ENOTSUP;  // no ACLs: one other user cannot be given access
    return 0;
}

}  // namespace

int Sc_AddAccess(const void* object, int kind, const char* domain, const char* account,
                 int /*mode*/, int /*iskey*/) {
    if (kind == VRXNT_KEY) return key_ok(object);
    const char* path;
    if (!path_object(object, kind, &path)) return 0;
    gid_t gid;
    int what = classify_account(path, domain, account, &gid);
    // For the owner this is success without any change to the mode.
    if (what != 1) return what == 2 ? 1 : 0;
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    mode_t add = S_ISDIR(st.st_mode) ? 0070 : 0060;
    // Replaces the file's group, so the former group keeps only what others may do. As in the tree
    // walk, the group must change before its bits are added.
    if (chown(path, static_cast<uid_t>(-1), gid) != 0) return 0;
    return chmod(path, (st.st_mode & 07777) | add) == 0 ? 1 : 0;
}

int Sc_AddAccessDir(const char* path, const char* domain, const char* account, int /*mode*/) {
    Walk w{Walk::kGroup};
    // Only the top directory is examined. If the account owns it, the call succeeds without
    // walking the tree.
    int what = classify_account(path, domain, account, &w.gid);
    if (what != 1) return what == 2 ? 1 : 0;
    return walk_tree(path, w);
}

int OS_CheckUser(const char* domain, const char* user) {
    // A null domain is an error here, while local_domain would take it as this computer.
    if (domain == nullptr || user == nullptr) {
        errno = EINVAL;
        return 0;
    }
    std::string me;
    if (!own_name(&me)) {
        errno = ERANGE;
        return 0;
    }
    bool domain_ok =
        *domain == '\0' || std::strcmp(domain, ".") == 0 || ntsys_names_this_computer(domain);
    // Exact comparison: a case-blind one would accept another Linux account.
    if (domain_ok && me == user) return 1;
    // Lets the caller tell "another user" (errno 0) from a failed check (EINVAL or ERANGE).
    errno = 0;
    return 0;
}

int OS_IsPrimaryDomainController() { return 0; }

int OS_GetPrimaryDCName(const char* /*domain*/, char* buf, int size) {
    // Leaves a valid empty string for callers that read buf in spite of the 0.
    if (buf && size > 0) buf[0] = '\0';
    return 0;
}

int OS_GetComputerDomain(char* buf, int size) {
    if (buf && size > 0) buf[0] = '\0';
    return 0;
}

int OS_IsSystemAccount() { return geteuid() == 0 ? 1 : 0; }

int OS_IsBackupDomainController() { return 0; }

// There are no domains: this computer answers for itself only.
int OS_GetDCName(const char* domain, char* buf, int size) {
    // Done before any test, so that a result of 0 leaves an empty string and not old contents.
    if (buf && size > 0) buf[0] = '\0';
    const std::string_view d = domain != nullptr ? domain : "";
    if (!d.empty() && d != "." && !ntsys_names_this_computer(d)) return 0;
    const std::string name = ntsys_computer_name();
    if (buf == nullptr || name.empty() || name.size() + 1 > static_cast<std::size_t>(size))
        return 0;
    std::memcpy(buf, name.c_str(), name.size() + 1);
    return 1;
}

}  // namespace vrxnt

namespace {

template <typename F>
vrxnt_proc proc(F f) {
    // Function pointers of every signature are stored as one type; a caller must cast back to the
    // function's real type before calling it.
    return reinterpret_cast<vrxnt_proc>(f);
}

// One row per function, found by name; `fn` is what the table answers and
// a test may replace it, `builtin` is the compiled-in function.
struct Row {
    const char* name;
    vrxnt_proc builtin;
    vrxnt_proc fn;
};

#define VRXNT_ROW(ret, name, params, args) {#name, proc(&vrxnt::name), proc(&vrxnt::name)},
// The list takes two row macros and gets the same one for both, so each entry becomes the same
// kind of row. A listed name without a function in vrxnt does not compile.
Row g_table[] = {VRXNT_FUNCTIONS(VRXNT_ROW, VRXNT_ROW)};
#undef VRXNT_ROW

// The match is exact, including case. A null name and an unknown one both give EINVAL.
Row* find_row(const char* name) {
    if (name != nullptr) {
        for (auto& row : g_table)
            if (std::strcmp(row.name, name) == 0) return &row;
    }
    errno = EINVAL;
    return nullptr;
}

}  // namespace

// There is nothing to load, as the functions are compiled in; only the test switch makes this
// fail.
int vrxnt_Load(const char* /*dir*/) {
    if (g_unavailable) {
        errno = ENOENT;
        return 0;
    }
    return 1;
}

vrxnt_proc vrxnt_GetProc(const char* name) {
    Row* row = find_row(name);
    return row ? row->fn : nullptr;
}

void vrxnt_set_unavailable_for_tests(bool unavailable) { g_unavailable = unavailable; }

// A null name restores every row and ignores fn; a null fn restores just the named row. Pointers
// already fetched with vrxnt_GetProc do not change.
int vrxnt_set_proc_for_tests(const char* name, vrxnt_proc fn) {
    if (name == nullptr) {
        for (auto& row : g_table) row.fn = row.builtin;
        return 1;
    }
    Row* row = find_row(name);
    if (row == nullptr) return 0;
    row->fn = fn ? fn : row->builtin;
    return 1;
}
