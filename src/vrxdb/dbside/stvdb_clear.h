// The database side of clr_binvals: runs the clearing tool on the
// database's connection name.
#pragma once

// 1 when the tool ended with status 0, else 0 after a message.
int Stvdbcl_clear(const char* path);
