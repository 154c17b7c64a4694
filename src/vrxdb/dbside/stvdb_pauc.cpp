// The database side of prepare_admin_user_change. The grant is made inside
// the transaction of the share locks, so a failed grant or file access
// rolls it back and nothing is committed. The user name enters the GRANT
// as one quoted literal with its quotes doubled.
//
// File access: a group, or the directory's owner, gets it from the NT
// layer. Another single user cannot be given access without ACLs, so as
// root the tree is handed to that user (links are never followed); as
// anyone else that fails.
#include "vrxdb/dbside/stvdb_pauc.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "db/dbutil/dbutil.h"
#include "db/dbutil/stvdbut.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/winsvc.h"

namespace {

constexpr std::size_t kUserMax = 32;

bool canceled() {
    if (!interrupt_IsSet()) return false;
    Msg_Print(MSG_PLAIN, "Admin user name change preparation canceled.\n");
    return true;
}

}  // namespace

int dbu_grant_dba(const char* connection, const char* user) {
    if (user == nullptr) user = "";
    if (std::strlen(user) > kUserMax) {
        Msg_Print(MSG_ERROR, "User name too long (%s)\n", user);
        return 0;
    }
    std::string sql = "GRANT DBA TO '";
    for (const char* p = user; *p != '\0'; ++p) {
        if (*p == '\'') sql += '\'';
        sql += *p;
    }
    sql += "'";
    // A failed grant must fail the preparation: nothing may say "prepared".
    if (!dbu_exec(sql.c_str())) return 0;
    Msg_Print(MSG_DEBUG, "Granted %s access to database %s\n", user,
              connection != nullptr ? connection : "");
    return 1;
}

int Stvdbpauc_add_access(const char* path, const char* user, const char* domain) {
    if (Sc_AddAccessDir(path, domain, user, 2)) return 1;
    if (errno != ENOTSUP || geteuid() != 0) return 0;
    return Sc_SetDirTreeOwner(path, domain, user);
}

int Stvdbpauc_grant_access(const char* path, const char* connection, const char* user,
                           const char* domain) {
    if (!dbu_grant_dba(connection, user)) return 0;
    if (canceled()) return 0;
    const bool has_domain = domain != nullptr && *domain != '\0';
    const char* d = has_domain ? domain : "";
    const char* sep = has_domain ? "\\" : "";
    if (!Stvdbpauc_add_access(path, user, domain)) {
        Msg_Print(MSG_ERROR, "Failed to add access permission to database files for %s%s%s\n", d,
                  sep, user);
        return 0;
    }
    Msg_Print(MSG_PLAIN, "\nDatabase %s prepared for admin user change to %s%s%s\n", path, d, sep,
              user);
    return 1;
}

int Stvdbpauc_prepare(const char* path, const char* user, const char* domain) {
    char conn[1024];
    if (!Stvdbut_get_database_name(path, conn, sizeof conn)) {
        Msg_Print(MSG_ERROR, "Cannot get database name for %s\n", path);
        return 0;
    }
    if (canceled()) return 0;
    Stvdbut_send_lock_message(path, "prepare_admin_user_change");
    const int level = dbu_lock(conn);
    if (level < 0) {
        Msg_Print(MSG_ERROR,
                  "Could not lock database %s, prepare_admin_user_change cannot complete.  "
                  "Exiting vrxdb prepare_admin_user_change command.\n",
                  conn);
        return 0;
    }
    if (!Stvdbpauc_grant_access(path, conn, user, domain)) {
        Msg_Print(MSG_ERROR,
                  "Could not prepare database %s for user %s, prepare_admin_user_change cannot "
                  "complete.  Exiting vrxdb prepare_admin_user_change command.\n",
                  conn, user);
        if (!dbu_unlock(level))
            Msg_Print(MSG_ERROR,
                      "Could not unlock database %s.  The prepare_admin_user_change command did "
                      "not complete successfully.\n",
                      path);
        return 0;
    }
    if (!dbu_commit(level)) {
        Msg_Print(MSG_ERROR,
                  "Could not commit transaction.  The prepare_admin_user_change command did not "
                  "complete successfully.\n");
        return 0;
    }
    return 1;
}
