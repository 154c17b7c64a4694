// Running as the administrator: a backup started under the system account
// (root) runs the whole command line again as the product administrator
// and takes that run's outcome.
#pragma once

#include <sys/types.h>

#include <string>

// The administrator's account as a logon gives it.
struct VrxdbAdminToken {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user;
};

// 1 when the second run ended with exit code 0, else 0.
int vrxdb_exec_as_admin(int argc, const char* const* argv);
// 1 and the account, or 0 (printed) when the record cannot be had or names
// no account here.
int vrxdb_get_admin_user(VrxdbAdminToken* token);
// Nonzero when the user is an account of this computer; the password is
// not used. Without a token only the check is made.
int vrxdb_logon_admin(const char* domain, const char* user, const char* password,
                      VrxdbAdminToken* token);
// The system-account question of the backup step: 0 while this process
// backs up for a record that names root itself.
int vrxdb_is_system_account();

namespace vrxdb_asadmin_testing {
// The program the second run executes (empty: this program).
void set_program(const std::string& path);
}  // namespace vrxdb_asadmin_testing
