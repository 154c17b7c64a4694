// prepare_admin_user_change for one database: shut it down, then grant the
// new administrator the server's DBA privilege and the directory's files.
#pragma once

// domain may be null. 1 or 0 after a message.
int vrxdbpauc_prepare_admin_user_change(const char* path, const char* user, const char* domain);
