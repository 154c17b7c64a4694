// Server names: the normal form of a computer name (the local server is
// named after the computer), the validity rule, and the local default.
#pragma once

#include <cstddef>

// Writes the normal form of `name` into buf: 1, or 0 for a null name or a
// buffer smaller than the name's length plus one.
int SrvCreate_ServerNameNorm(const char* name, char* buf, std::size_t size);
// 1 when `name` is a valid server name (1 to 18 characters, a lower-case
// letter, then lower-case letters, digits or '_').
int SrvCreate_ServerNameValid(const char* name);
// The normal form of this computer's name, computed once; NULL on failure.
const char* SrvCreate_DefaultServerName();

void srvcreat_reset_for_tests();
