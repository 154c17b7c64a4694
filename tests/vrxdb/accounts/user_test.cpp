// The accounts module over an injected table of users and groups: exact
// account names, group names in another case, the primary group, foreign
// domains, name limits, the Administrators group, user existence and the
// unsupported changes; then once over the system's own database.
#include "vrxdb/server/user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "fixtures/prod_fixture.h"
#include "foundation/os/msg.h"
#include "ntsupport/ntsys.h"
#include "vrxdb/server/os_nt.h"

namespace {

// Holds the whole account database the tests run on. A user's primary gid sits in its AccountsUser
// row, while members lists only the supplementary gids and finds its user by name, so a misspelt
// name there simply yields no extra groups.
struct Db {
    std::vector<AccountsUser> users;
    std::vector<AccountsGroup> groups;
    // user name -> supplementary gids
    std::vector<std::pair<std::string, std::vector<gid_t>>> members;
};
// Global because the table below takes plain functions, which have no object to carry state; SetUp
// therefore refills it before each fixture test.
Db g_db;

// The comparison is exact, so "bob" and "Bob" are different accounts here. The first match wins;
// out may be null, and is left untouched when 0 is returned.
int user_by_name(const char* name, AccountsUser* out) {
    for (const auto& u : g_db.users)
        if (u.name == name) {
            if (out) *out = u;
            return 1;
        }
    return 0;
}
int user_by_uid(uid_t uid, AccountsUser* out) {
    for (const auto& u : g_db.users)
        if (u.uid == uid) {
            if (out) *out = u;
            return 1;
        }
    return 0;
}
// Also exact: the fake does no case folding itself, so a case-blind match has to come from the
// code under test.
int group_by_name(const char* name, AccountsGroup* out) {
    for (const auto& g : g_db.groups)
        if (g.name == name) {
            if (out) *out = g;
            return 1;
        }
    return 0;
}
int group_by_gid(gid_t gid, AccountsGroup* out) {
    for (const auto& g : g_db.groups)
        if (g.gid == gid) {
            if (out) *out = g;
            return 1;
        }
    return 0;
}
// Puts the primary gid first, then appends the supplementary ones; bob with primary 100 gives 100,
// 200, 300, 400, 401. An unknown user still returns 1 with just the primary gid.
int groups_of(const char* user, gid_t primary, std::vector<gid_t>* out) {
    out->assign(1, primary);
    for (const auto& [name, gids] : g_db.members)
        if (name == user) out->insert(out->end(), gids.begin(), gids.end());
    return 1;
}
int all_groups(std::vector<AccountsGroup>* out) {
    *out = g_db.groups;
    return 1;
}
// Filled by position, so the functions must stay in the order of the AccountsTable members.
const AccountsTable kFake = {user_by_name, user_by_uid, group_by_name,
                             group_by_gid, groups_of,   all_groups};

class Accounts : public ::testing::Test {
  protected:
    void SetUp() override {
        g_db = Db{};
        // Two accounts differ only in case, and the two generated names sit on either side of the
        // 32 character limit.
        g_db.users = {{"bob", 1001, 100, "/home/bob"},
                      {"Bob", 1002, 101, "/home/Bob"},
                      {"carol", 1003, 100, "/home/carol"},
                      {std::string(32, 'u'), 1004, 100, "/"},
                      {std::string(33, 'v'), 1005, 100, "/"}};
        // "Twin" and "twin" differ only in case to make a case-blind lookup ambiguous, and the
        // generated names straddle the 65 character limit.
        g_db.groups = {{"wheel", 0},
                       {"users", 100},
                       {"Staff", 101},
                       {"DBSA", 200},
                       {"dbsa_x", 201},
                       {"Twin", 300},
                       {"twin", 301},
                       {std::string(65, 'g'), 400},
                       {std::string(66, 'h'), 401}};
        // bob gets 300 but not 301, so a lookup that picked "twin" would give a different answer.
        // The over-long group 401 really does contain him, so a 0 for it can only come from the
        // name limit.
        g_db.members = {{"bob", {200, 300, 400, 401}}, {"carol", {0}}};
        accounts_set_table(&kFake);
        os_nt_reset_for_tests();
    }
    // Null selects the system's own database again, so the fake does not stay installed for later
    // tests.
    void TearDown() override { accounts_set_table(nullptr); }
    std::string me() const { return ntsys_computer_name(); }
};

TEST_F(Accounts, MembershipWithExactAccountsAndCaseBlindGroups) {
    // Named variables because the cases keep only the c_str() pointers, which must stay valid
    // through the loop.
    const std::string u32(32, 'u'), v33(33, 'v');
    struct Case {
        const char* user;
        std::string group;
        int member;
    } cases[] = {
        {"bob", "DBSA", 1},
        {"bob", "dbsa", 1},   // one group fits in another case
        {"Bob", "DBSA", 0},   // another account, not bob in another case
        {"BOB", "DBSA", 0},   // no such account
        {"bob", "users", 1},  // the primary group
        {"Bob", "staff", 1},
        {"carol", "DBSA", 0},
        {"bob", "Twin", 1},  // the exact name wins
        {"bob", "TWIN", 0},  // two groups differ only in case: none fits
        {"bob", "nosuch", 0},
        {"bob", std::string(65, 'g'), 1},
        {"bob", std::string(66, 'h'), 0},  // over 65 characters
        {u32.c_str(), "users", 1},
        {v33.c_str(), "users", 0},  // over 32 characters
    };
    // Each case is asked four ways, and all must agree: the global call with no domain and with
    // this computer's name, then the local call with the account prefixed by the computer name and
    // by ".\".
    for (const auto& c : cases) {
        vrxtest::ProdMsgCapture cap;
        EXPECT_EQ(User_IsUserInGlobalGroup(c.user, c.group.c_str(), nullptr), c.member)
            << c.user << " in " << c.group;
        EXPECT_EQ(User_IsUserInGlobalGroup(c.user, c.group.c_str(), me().c_str()), c.member)
            << c.user << " in " << c.group;
        EXPECT_EQ(User_IsUserInLocalGroup((me() + "\\" + c.user).c_str(), c.group.c_str()),
                  c.member)
            << c.user << " in " << c.group;
        EXPECT_EQ(User_IsUserInLocalGroup((std::string(".\\") + c.user).c_str(), c.group.c_str()),
                  c.member);
    }
}

TEST_F(Accounts, ForeignDomainWarnsAndAnswersNo) {
    vrxtest::ProdMsgCapture cap;
    EXPECT_EQ(User_IsUserInGlobalGroup("bob", "DBSA", "ELSEWHERE"), 0);
    EXPECT_EQ(cap.text(MSG_WARNING), "No Primary Domain Controller was found.\n");
    cap.clear();
    EXPECT_EQ(User_IsUserInLocalGroup("ELSEWHERE\\bob", "DBSA"), 0);
    EXPECT_EQ(User_IsUserInAdministratorsGroup("carol", "ELSEWHERE"), 0);
    EXPECT_EQ(cap.text(MSG_WARNING), "No Domain Controllers were found.\n");
    char16_t name[32];
    // Starting error at 7 shows that the call itself wrote the 0 expected below.
    uint32_t size = 32, error = 7;
    EXPECT_EQ(User_GetAdministratorsGroupName("ELSEWHERE", name, &size, &error), 0);
    EXPECT_EQ(error, 0u);
}

TEST_F(Accounts, AdministratorsIsGidZero) {
    char16_t name[32];
    uint32_t size = 32, error = 7;
    ASSERT_EQ(User_GetAdministratorsGroupName(nullptr, name, &size, &error), 1);
    EXPECT_EQ(std::u16string(name), u"wheel");
    // Five letters of "wheel" plus the terminating null.
    EXPECT_EQ(size, 6u);
    // Three characters cannot hold the name, so the call must fail and report the needed size, 6,
    // in the same variable.
    size = 3;
    EXPECT_EQ(User_GetAdministratorsGroupName(nullptr, name, &size, &error), 0);
    EXPECT_EQ(error, 122u);
    EXPECT_EQ(size, 6u);
    // carol's primary group is 100; she reaches gid 0 only through her supplementary groups, so
    // this covers that path too.
    EXPECT_EQ(User_IsUserInAdministratorsGroup("carol", nullptr), 1);
    EXPECT_EQ(User_IsUserInAdministratorsGroup((me() + "\\carol").c_str(), me().c_str()), 1);
    EXPECT_EQ(User_IsUserInAdministratorsGroup("bob", nullptr), 0);
}

TEST_F(Accounts, UserExists) {
    const std::string name = me();
    // Widens byte by byte, which is right only for an ASCII computer name.
    const std::u16string here(name.begin(), name.end());
    // Here 0 means the account exists, the reverse of the membership calls, which return 1 for
    // yes.
    EXPECT_EQ(User_UserExists(nullptr, u"bob"), 0);
    EXPECT_EQ(User_UserExists(here.c_str(), u"Bob"), 0);
    EXPECT_EQ(User_UserExists(u".", u"carol"), 0);
    EXPECT_EQ(User_UserExists(nullptr, u"BOB"), 2221);
    vrxtest::ProdMsgCapture cap;
    EXPECT_EQ(User_UserExists(u"ELSEWHERE", u"bob"), 2453);
    EXPECT_EQ(cap.text(MSG_ERROR), "No Domain Controller was found in domain ELSEWHERE.\n");
}

TEST_F(Accounts, ChangesAreNotSupportedAndChangeNothing) {
    const auto before = g_db.users.size() + g_db.groups.size() + g_db.members.size();
    EXPECT_EQ(User_AddUser(nullptr, u"eve", u"pw", 1, u"", 0), 120);
    EXPECT_EQ(User_DeleteUser(nullptr, u"bob"), 120);
    EXPECT_EQ(User_AddGroup(nullptr, u"g", u""), 120);
    EXPECT_EQ(User_AddUserToGlobalGroup(u".", u"DBSA", u".\\carol"), 120);
    EXPECT_EQ(User_AddUserToLocalGroup(nullptr, u"DBSA", u".\\carol"), 120);
    // Points at itself merely to be non-null, so that the null check afterwards proves the call
    // cleared it.
    void* policy = &policy;
    EXPECT_EQ(User_OpenPolicy(nullptr, 0xF0FFF, &policy), 120);
    EXPECT_EQ(policy, nullptr);
    EXPECT_EQ(User_GetAccountSid(nullptr, u"bob"), nullptr);
    EXPECT_EQ(User_AddAccountRight(nullptr, u"bob", u"SeServiceLogonRight"), 120);
    EXPECT_EQ(User_RemoveAccountRights(nullptr, u"bob"), 120);
    // Expected to return 0, unlike the single-right calls above, even though nothing is changed.
    EXPECT_EQ(User_RemoveAllAccountRights(nullptr, u"bob"), 0);
    EXPECT_EQ(g_db.users.size() + g_db.groups.size() + g_db.members.size(), before);
    // The sizes would not show a gid added to carol's existing row, so her membership is asked for
    // as well.
    EXPECT_EQ(User_IsUserInGlobalGroup("carol", "DBSA", nullptr), 0);
}

// Uses no fixture, so it selects the system database itself instead of relying on an earlier
// TearDown.
TEST(AccountsSystem, RootAndNobody) {
    accounts_set_table(nullptr);
    EXPECT_EQ(User_IsUserInLocalGroup("root", "root"), 1);
    EXPECT_EQ(User_IsUserInGlobalGroup("root", "root", nullptr), 1);
    EXPECT_EQ(User_UserExists(nullptr, u"root"), 0);
    AccountsUser nobody;
    // The skip leaves the test at this point; the root checks above have already counted.
    if (accounts_table().user_by_name("nobody", &nobody) != 1) GTEST_SKIP() << "no nobody account";
    EXPECT_EQ(User_IsUserInLocalGroup("nobody", "root"), 0);
    // Only as root is the answer known in advance; for another user it would depend on the
    // machine's groups.
    if (geteuid() == 0) {
        EXPECT_EQ(User_IsCurrentUserAdmin(), 1);
    }
    if (geteuid() == 0) {
        EXPECT_EQ(User_IsCurrentUserInLocalGroup("root"), 1);
    }
}

}  // namespace
