// Ownership of a database directory. The directory must belong to the
// product administrator (or root, in place of the Administrators group)
// and be protected; the repair gives the whole tree to the administrator
// and protects it. Neither ever follows a symbolic link.
#pragma once

// 1 when owned by the administrator or root and protected; else 0 after a
// line on standard error for whatever could not be read.
int dbfperm_is_secure(const char* dir);
// 1 when the tree now belongs to the administrator and is protected; else
// 0 after a line on standard error.
int dbfperm_make_secure(const char* dir);
