// Check: judges a database with the server's checks and the consistency
// checker while it is protected, and leaves it protected when something
// was found.
#pragma once

// 1 when the database was checked and nothing was found, else 0. flag 1
// locks the database for the check; 0 means the caller's connection holds
// the locks already (backup).
int vrxdbch_check(const char* path, int flag);
