// User (user.h): membership and administrator questions answered from the
// accounts table, with the domain reduced to "this computer or none".
#include "vrxdb/server/user.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/accounts.h"
#include "foundation/base/ascii_case.h"
#include "foundation/os/msg.h"
#include "foundation/util/utf.h"
#include "vrxdb/server/os_nt.h"

namespace {

// Answers account questions from the table that T() gives. A membership question has its name
// lengths checked by fits and its domain by local_domain, then member resolves the user, the group
// and the user's group ids. The current-user membership forms turn the effective uid into a name
// and go through the named forms, while User_IsCurrentUserAdmin asks the process itself. Table
// lookups give 1 for found, 0 for none and a negative number for a failure, which lookup_failed
// prints from errno.
constexpr std::size_t kUserMax = 32;
constexpr std::size_t kGroupMax = 65;
constexpr int kDcNameSize = 18;
constexpr int kUserNotFound = 2221;
constexpr int kNoDomainController = 2453;
constexpr int kBadName = 87;
constexpr uint32_t kShortBuffer = 122;

const AccountsTable& T() { return accounts_table(); }

// Length in UTF-16 units, as the wide forms count it.
std::size_t wide_length(std::string_view s) {
    // Bytes would count too many: "é" is two bytes in UTF-8 but one unit here, while a character
    // outside the basic plane counts as two.
    std::u16string w;
    vrx::utf8_to_utf16(s, false, w);
    return w.size();
}

// A null name fails without a message, an overlong one with a message. A name of exactly max units
// passes.
bool fits(const char* name, std::size_t max, const char* what) {
    if (name == nullptr) return false;
    if (wide_length(name) <= max) return true;
    Msg_Print(MSG_ERROR, "The %s name %s is longer than %zu characters.\n", what, name, max);
    return false;
}

// The domain's controller: true for this computer (or no domain).
bool local_domain(const char* domain) {
    // The name written here is dropped; just the success of the call counts.
    char dc[kDcNameSize];
    return OS_GetDCName(domain != nullptr ? domain : "", dc, kDcNameSize) != 0;
}

// The group named so: exactly, else the one group whose name differs only
// in case. 1, 0 (none, or several that differ only in case), -1.
int find_group(const char* name, AccountsGroup* out) {
    // An exact match wins at once, so "staff" finds its own group even when "STAFF" exists too.
    const int rc = T().group_by_name(name, out);
    if (rc != 0) return rc;
    std::vector<AccountsGroup> all;
    if (T().all_groups(&all) < 0) return -1;
    int found = 0;
    for (const AccountsGroup& g : all) {
        if (!vrx::ascii_iequal(g.name, name)) continue;
        // out is filled at the first match, before a second one is ruled out, so callers may use
        // it only when the answer is 1. With groups "Staff" and "STAFF", the name "staff" counts 2
        // and gives 0.
        if (++found == 1 && out != nullptr) *out = g;
    }
    return found == 1 ? 1 : 0;
}

// Reads errno, so it must come straight after the failed lookup, before another call can change
// it.
void lookup_failed(const char* call) {
    Msg_Print(MSG_ERROR, "%s: %s\n", call, std::strerror(errno));
}

// Whether the user (exact name) is in the group.
int member(const char* user, const char* group_name) {
    AccountsUser u;
    int rc = T().user_by_name(user, &u);
    if (rc < 0) lookup_failed("getpwnam_r");
    // A user who does not exist is simply not a member; only a negative result was printed above.
    if (rc <= 0) return 0;
    AccountsGroup g;
    rc = find_group(group_name, &g);
    if (rc < 0) lookup_failed("getgrnam_r");
    if (rc <= 0) return 0;
    std::vector<gid_t> gids;
    // The user's own gid is passed along so that the primary group counts as a membership.
    if (T().groups_of(u.name.c_str(), u.gid, &gids) < 0) {
        lookup_failed("getgrouplist");
        return 0;
    }
    // Compares ids rather than names, so a group found in another case still matches.
    for (gid_t id : gids)
        if (id == g.gid) return 1;
    return 0;
}

bool current_user(std::string* name) {
    AccountsUser u;
    // The effective uid, not the real one, decides who the current user is.
    const int rc = T().user_by_uid(geteuid(), &u);
    if (rc < 0) lookup_failed("getpwuid_r");
    if (rc <= 0) return false;
    *name = u.name;
    return true;
}

// "<domain>\<user>": the user, or "" when the domain is not this computer.
std::string local_account(const char* account) {
    const std::string a = account != nullptr ? account : "";
    const std::size_t slash = a.find('\\');
    // A name without a backslash is a bare user name and skips the domain check.
    if (slash == std::string::npos) return a;
    const std::string domain = a.substr(0, slash);
    if (!local_domain(domain.c_str())) return "";
    // Only the first backslash separates: "A\b\c" has domain "A" and user "b\c".
    return a.substr(slash + 1);
}

// Whatever name the table gives gid 0 is used, so no group name is fixed in the code.
bool admin_group_name(std::string* name) {
    AccountsGroup g;
    const int rc = T().group_by_gid(0, &g);
    if (rc < 0) lookup_failed("getgrgid_r");
    if (rc <= 0) return false;
    *name = g.name;
    return true;
}

// Null and empty text both come out as "", so a caller that must tell them apart has to test the
// pointer.
std::string narrow(const char16_t* w) {
    return w != nullptr ? vrx::utf16_to_utf8(w) : std::string();
}

}  // namespace

int User_IsUserInGlobalGroup(const char* user, const char* group, const char* domain) {
    if (!fits(user, kUserMax, "user") || !fits(group, kGroupMax, "group")) return 0;
    // A null domain is allowed and means none, whereas fits would refuse it, hence the test before
    // the call.
    if (domain != nullptr && !fits(domain, kGroupMax, "domain")) return 0;
    if (!local_domain(domain)) {
        Msg_Print(MSG_WARNING, "No Primary Domain Controller was found.\n");
        return 0;
    }
    return member(user, group);
}

int User_IsCurrentUserInGlobalGroup(const char* group, const char* domain) {
    std::string user;
    if (!current_user(&user)) return 0;
    return User_IsUserInGlobalGroup(user.c_str(), group, domain);
}

int User_IsUserInLocalGroup(const char* account, const char* group) {
    if (!fits(group, kGroupMax, "group")) return 0;
    const std::string user = local_account(account);
    // Empty covers a missing account, an empty user part and a domain that is not this computer.
    // It answers 0 without a message of its own.
    if (user.empty() || !fits(user.c_str(), kUserMax, "user")) return 0;
    return member(user.c_str(), group);
}

int User_IsCurrentUserInLocalGroup(const char* group) {
    std::string user;
    if (!current_user(&user)) return 0;
    return User_IsUserInLocalGroup(user.c_str(), group);
}

int User_IsUserInAdministratorsGroup(const char* account, const char* domain) {
    if (domain != nullptr && !fits(domain, kGroupMax, "domain")) return 0;
    // This checks the separate domain argument. A domain written inside account is checked later
    // by local_account, and both must be this computer.
    if (domain != nullptr && !local_domain(domain)) {
        Msg_Print(MSG_WARNING, "No Domain Controllers were found.\n");
        return 0;
    }
    std::string name;
    if (!admin_group_name(&name)) return 0;
    // The group goes by name from here, so it is looked up again by that name and is subject to
    // the same length limit.
    return User_IsUserInLocalGroup(account, name.c_str());
}

int User_IsCurrentUserAdmin() {
    // Whether getgroups includes the effective gid is left open by POSIX, so that gid is tested on
    // its own.
    if (geteuid() == 0 || getegid() == 0) return 1;
    // A size of 0 asks only for the number of groups, which then sizes the array.
    const int n = getgroups(0, nullptr);
    if (n <= 0) return 0;
    std::vector<gid_t> gids(static_cast<std::size_t>(n));
    // On failure got is -1, the loop does not run and the answer is 0.
    const int got = getgroups(n, gids.data());
    for (int i = 0; i < got; ++i)
        if (gids[static_cast<std::size_t>(i)] == 0) return 1;
    return 0;
}

int User_GetAdministratorsGroupName(const char* domain, char16_t* name, uint32_t* size,
                                    uint32_t* error) {
    uint32_t local_error = 0;
    // Lets the code below store an error without testing for a null pointer each time.
    uint32_t* err = error != nullptr ? error : &local_error;
    *err = 0;
    if (domain != nullptr && !local_domain(domain)) return 0;
    std::string group;
    if (!admin_group_name(&group)) {
        *err = kUserNotFound;
        return 0;
    }
    std::u16string w;
    vrx::utf8_to_utf16(group, false, w);
    // The size must include the terminator: a group name of 4 units needs 5, so a *size of 4 fails
    // and comes back as 5. A null name with a valid size is a way to ask for the size.
    if (size == nullptr || name == nullptr || *size < w.size() + 1) {
        if (size != nullptr) *size = static_cast<uint32_t>(w.size() + 1);
        *err = kShortBuffer;
        return 0;
    }
    // c_str() ends with a terminator, and the extra unit copies it too.
    std::memcpy(name, w.c_str(), (w.size() + 1) * sizeof(char16_t));
    *size = static_cast<uint32_t>(w.size() + 1);
    return 1;
}

int User_UserExists(const char16_t* domain, const char16_t* user) {
    const std::string u = narrow(user);
    const std::string d = narrow(domain);
    // The pointer itself is tested because narrow turned a null user into an empty string, which
    // fits would accept.
    if (user == nullptr || !fits(u.c_str(), kUserMax, "user")) return kBadName;
    if (domain != nullptr && !fits(d.c_str(), kGroupMax, "domain")) return kBadName;
    if (domain != nullptr) {
        if (!local_domain(d.c_str())) {
            Msg_Print(MSG_ERROR, "No Domain Controller was found in domain %s.\n", d.c_str());
            return kNoDomainController;
        }
        Msg_Print(MSG_DEBUG, "User_UserExists: look for user %s on %s\n", u.c_str(), d.c_str());
    }
    // No output is passed, since only the existence of the user matters.
    const int rc = T().user_by_name(u.c_str(), nullptr);
    if (rc < 0) {
        lookup_failed("getpwnam_r");
        // A failed lookup returns the same code as a missing user; the printed message is what
        // tells them apart.
        return kUserNotFound;
    }
    return rc == 1 ? 0 : kUserNotFound;
}

int User_AddUser(const char16_t*, const char16_t*, const char16_t*, uint32_t, const char16_t*,
                 uint32_t) {
    return kUserNotSupported;
}
int User_DeleteUser(const char16_t*, const char16_t*) { return kUserNotSupported; }
int User_AddGroup(const char16_t*, const char16_t*, const char16_t*) { return kUserNotSupported; }
int User_AddUserToGlobalGroup(const char16_t*, const char16_t*, const char16_t*) {
    return kUserNotSupported;
}
int User_AddUserToLocalGroup(const char16_t*, const char16_t*, const char16_t*) {
    return kUserNotSupported;
}
int User_OpenPolicy(const char16_t*, uint32_t, void** policy) {
    // The caller's handle is cleared so that it does not keep an old value after the refusal.
    if (policy != nullptr) *policy = nullptr;
    return kUserNotSupported;
}
void* User_GetAccountSid(void*, const char16_t*) {
    // The null result carries no code, so errno gives the reason.
    errno = ENOSYS;
    return nullptr;
}
int User_AddAccountRight(void*, const char16_t*, const char16_t*) { return kUserNotSupported; }
int User_RemoveAccountRights(void*, const char16_t*) { return kUserNotSupported; }
int User_RemoveAllAccountRights(const char16_t*, const char16_t*) { return 0; }
