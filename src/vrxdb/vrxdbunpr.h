// Unprotect: removes a database directory's DBLOCK.
#pragma once

// 1 when unprotected (also when it already was), else 0 after a message.
int vrxdbunpr_unprotect(const char* path);
