// Create: the database directory with its db folder and files, and the
// database on the server. Load and unpack call it with the empty flag.
#pragma once

// 1 success, 0 failure; a failure leaves nothing this run made.
int vrxdbcr_create(const char* server, const char* path, const char* dbspace, const char* filelimit,
                   int empty, int reuse);
// Undoes a failed create: mode 0 removes the directory, 1 drops the server
// database named in stolvardb, 2 both. Interrupts are ignored from here on.
int vrxdbcr_cleanup(int mode, const char* path);
