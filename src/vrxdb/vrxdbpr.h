// Protect: the empty DBLOCK file in a database directory's db folder marks
// the database protected while it is rebuilt or repaired.
#pragma once

#include <string>

// 1 when protected (also when it already was), else 0 after a message.
int vrxdbpr_protect(const char* path);

// The db folder of a database path after the checks protect, unprotect and
// refresh share (the administrator, optionally ASCII, the folder exists);
// empty after a message on failure. `must_be` names the action in the
// administrator message.
std::string vrxdbpr_db_folder(const char* path, const char* must_be, bool ascii_check);
