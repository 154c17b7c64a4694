// Delete and drop: delete removes a whole database (the server database and
// the database directory), drop only a server database given by name.
#pragma once

// confirmed is the /y value or NULL; 1 when dropped and removed.
int vrxdbdl_delete(const char* path, const char* confirmed);
// Removes the database directory with everything in it; 1 or 0.
int vrxdbdl_delete_files(const char* path);
int vrxdb_drop(const char* name, const char* server, const char* confirmed);
