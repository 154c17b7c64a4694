// The chunk file maker: prepares a file for the database server to use as a
// chunk. The file is created when missing (never wider than 0660), must be
// owned by the server's user, and gets that user's group and mode 0660.
// Every step after the open works on the one descriptor, so a path swapped
// in between cannot redirect the change; symlinks are followed (a chunk is
// often a link to a device).
#pragma once

inline constexpr const char MKDBS_USER[] = "stolvar";

// Runs as the user named `user` only. Messages go to standard error; the
// result is the exit status: 0 ready, 1 after a warning.
int mkdbs_prepare(const char* path, const char* user, const char* program);
