// The database side of prepare_admin_user_change: the new administrator gets
// the server's DBA privilege on the database and full access to the
// database directory's files, under the share locks of vrxdb's connection.
#pragma once

// Lock, grant, commit: 1 or 0 after a message.
int Stvdbpauc_prepare(const char* path, const char* user, const char* domain);
// The grant and the file access; 1 only when both succeeded.
int Stvdbpauc_grant_access(const char* path, const char* connection, const char* user,
                           const char* domain);
// Full access for the account to the directory and everything under it.
int Stvdbpauc_add_access(const char* path, const char* user, const char* domain);
// Grants DBA to the user in the open connection: 1, or 0 when the name is
// refused or the statement failed.
int dbu_grant_dba(const char* connection, const char* user);
