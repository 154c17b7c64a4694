// Load: a new database directory and server database filled from a dump
// file or standard input by the loader, the indexes made afterwards with
// the database open exclusively. Also the checks load and unpack share.
#pragma once

#include <string>

// overwrite and nocreate are the option values or NULL. 1 or 0.
int vrxdb_load(const char* input, const char* path, const char* server, const char* space,
               const char* overwrite, const char* nocreate);

// What the shared checks hand on: the source made absolute ("stdin" or
// "-" kept) and the server (the default one when none was given).
struct VrxdbLoadSetup {
    std::string source, server;
};
// The checks of load (unpack false) and unpack, steps 1 to 12. existing_ok
// is load's overwrite-or-nocreate and unpack's overwrite. 1 or 0.
int vrxdbld_checks(bool unpack, const char* source, const char* path, const char* server,
                   bool overwrite, bool existing_ok, VrxdbLoadSetup& setup);
// The database kinds load and unpack accept.
bool vrxdbld_known_kind(const char* kind);
