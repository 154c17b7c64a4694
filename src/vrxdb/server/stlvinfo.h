// The server's configuration file: one parameter a line (name, blanks or
// tabs, value, maybe a comment), '#' lines are comments. Reads a parameter,
// rewrites one in place (a work file beside it, renamed over it), and
// derives the maximum number of users from NETTYPE.
#pragma once

#include <cstddef>

// The largest value SrvInfo_GetParam gives; its buffer holds one more byte.
inline constexpr std::size_t SRVINFO_VALUE_MAX = 512;

// 1 with the first matching line's value in buf (SRVINFO_VALUE_MAX + 1
// bytes), else 0. A longer value fails; it is never cut.
int SrvInfo_GetParam(const char* path, const char* name, char* buf);
// Replaces the value on every line naming the parameter, or appends the
// parameter; 1 when the file was rewritten. On failure the file is whole.
int SrvInfo_SetParam(const char* path, const char* name, const char* value);
// The third NETTYPE field minus 4.
int SrvInfo_GetNettype(const char* path, int* max_users);
// 1 when the path is a file.
int SrvCreate_ConfigFileExists(const char* path);

// Test seam: the rename that puts the work file in place (NULL: rename(2)).
void stlvinfo_set_rename_for_tests(int (*rename_fn)(const char* from, const char* to));
