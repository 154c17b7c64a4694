// Accounts: the system's users and groups, as the name service gives them
// (getpwnam_r, getgrnam_r, getgrgid_r, getgrouplist, getgrent). Every
// look-up goes through one table of functions, so tests bring their own
// users and groups; the default table asks the system, retrying with a
// larger buffer on ERANGE.
//
// Results: 1 found, 0 not found, -1 failed with errno.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct AccountsUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;  // the primary group
    std::string home;
};

struct AccountsGroup {
    std::string name;
    gid_t gid = 0;
};

struct AccountsTable {
    int (*user_by_name)(const char* name, AccountsUser* out);
    int (*user_by_uid)(uid_t uid, AccountsUser* out);
    int (*group_by_name)(const char* name, AccountsGroup* out);
    int (*group_by_gid)(gid_t gid, AccountsGroup* out);
    // Every group the user belongs to, the primary group included.
    int (*groups_of)(const char* user, gid_t primary, std::vector<gid_t>* out);
    // Every group of the system (for names that differ only in case).
    int (*all_groups)(std::vector<AccountsGroup>* out);
};

// The table in use.
const AccountsTable& accounts_table();
// Installs a table (copied); NULL restores the system's.
void accounts_set_table(const AccountsTable* table);
// The system's own table.
const AccountsTable& accounts_system_table();
