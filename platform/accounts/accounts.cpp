// The accounts table (accounts.h): the system's look-ups behind one
// injectable table. The reentrant calls report a short buffer with ERANGE;
// the buffer then doubles, up to a bound, so no long entry is cut.
#include "accounts/accounts.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <mutex>

namespace {

// Sizes double from 1 KiB to 1 MiB inclusive, since 1024 * 2^10 = 1048576, so a look-up gets at
// most eleven tries.
constexpr std::size_t kFirstBuffer = 1024;
constexpr std::size_t kMaxBuffer = 1 << 20;

// Runs call(buf, size, &result) until the buffer is large enough.
template <class Call>
int with_buffer(Call call) {
    // Each try has its own buffer, gone when the try ends. The strings of a found entry point into
    // it, so call must copy what it wants to keep before it returns.
    for (std::size_t size = kFirstBuffer; size <= kMaxBuffer; size *= 2) {
        std::vector<char> buf(size);
        void* found = nullptr;
        const int rc = call(buf.data(), size, &found);
        if (rc == ERANGE) continue;
        // Some systems report a missing entry with one of these codes instead of a plain 0. They
        // fall through with found still null and so give 0, not -1.
        if (rc != 0 && rc != ENOENT && rc != ESRCH && rc != EBADF && rc != EPERM) {
            errno = rc;
            return -1;
        }
        return found != nullptr ? 1 : 0;
    }
    errno = ERANGE;
    return -1;
}

// Copies the strings out of the look-up's buffer. With a null out the caller learns only whether
// the user exists.
void user_from(const passwd& pw, AccountsUser* out) {
    if (out != nullptr) *out = AccountsUser{pw.pw_name, pw.pw_uid, pw.pw_gid, pw.pw_dir};
}

int sys_user_by_name(const char* name, AccountsUser* out) {
    passwd pw{};
    return with_buffer([&](char* b, std::size_t n, void** r) {
        const int rc = getpwnam_r(name, &pw, b, n, reinterpret_cast<passwd**>(r));
        if (rc == 0 && *r != nullptr) user_from(pw, out);
        return rc;
    });
}

int sys_user_by_uid(uid_t uid, AccountsUser* out) {
    passwd pw{};
    return with_buffer([&](char* b, std::size_t n, void** r) {
        const int rc = getpwuid_r(uid, &pw, b, n, reinterpret_cast<passwd**>(r));
        if (rc == 0 && *r != nullptr) user_from(pw, out);
        return rc;
    });
}

int sys_group_by_name(const char* name, AccountsGroup* out) {
    group gr{};
    return with_buffer([&](char* b, std::size_t n, void** r) {
        const int rc = getgrnam_r(name, &gr, b, n, reinterpret_cast<group**>(r));
        if (rc == 0 && *r != nullptr && out != nullptr) *out = AccountsGroup{gr.gr_name, gr.gr_gid};
        return rc;
    });
}

int sys_group_by_gid(gid_t gid, AccountsGroup* out) {
    group gr{};
    return with_buffer([&](char* b, std::size_t n, void** r) {
        const int rc = getgrgid_r(gid, &gr, b, n, reinterpret_cast<group**>(r));
        if (rc == 0 && *r != nullptr && out != nullptr) *out = AccountsGroup{gr.gr_name, gr.gr_gid};
        return rc;
    });
}

// Starts with room for 32 groups. For a user in 40, the first call fails and sets got to 40, and
// the second try fits. The result is 1 or -1, never 0.
int sys_groups_of(const char* user, gid_t primary, std::vector<gid_t>* out) {
    int n = 32;
    for (int tries = 0; tries < 16; ++tries) {
        std::vector<gid_t> list(static_cast<std::size_t>(n));
        int got = n;
        if (getgrouplist(user, primary, list.data(), &got) >= 0) {
            list.resize(static_cast<std::size_t>(got));
            if (out != nullptr) *out = std::move(list);
            return 1;
        }
        // If the call gave no larger count, doubling still makes the next try bigger.
        n = got > n ? got : n * 2;
    }
    errno = ERANGE;
    return -1;
}

// getgrent walks one process-wide cursor.
std::mutex g_grent;

int sys_all_groups(std::vector<AccountsGroup>* out) {
    // Held from setgrent to endgrent, so that two callers of this function cannot move each
    // other's cursor. Each entry is copied at once because the next getgrent may overwrite it.
    std::lock_guard<std::mutex> lock(g_grent);
    std::vector<AccountsGroup> all;
    setgrent();
    errno = 0;
    while (group* gr = getgrent()) all.push_back(AccountsGroup{gr->gr_name, gr->gr_gid});
    endgrent();
    if (out != nullptr) *out = std::move(all);
    return 1;
}

const AccountsTable kSystem = {sys_user_by_name, sys_user_by_uid, sys_group_by_name,
                               sys_group_by_gid, sys_groups_of,   sys_all_groups};

// A copy, so installing another table leaves kSystem intact for a later restore.
AccountsTable g_table = kSystem;

}  // namespace

const AccountsTable& accounts_table() { return g_table; }
// accounts_table returns a reference to g_table, so a caller that holds one sees the new functions
// too. No lock is taken: install a table while no other thread is looking anything up.
void accounts_set_table(const AccountsTable* table) { g_table = table ? *table : kSystem; }
const AccountsTable& accounts_system_table() { return kSystem; }
