// Dump: the database's dump text written by the dump writer to a file
// (staged beside it) or to standard output, under share locks held in
// vrxdb's own connection. Also the checks and the target resolution that
// dump and pack share.
#pragma once

#include <string>
#include <vector>

// 1 success, 0 failure after a message. lock flag 1: lock notice and share
// locks around the run.
int vrxdb_dump(const char* path, const char* target, int lock_flag);
int Stvdbdu_dump(const char* path, const char* target, int lock_flag);
int Stvdbdu_run_dump(const char* path, const char* target, const char* connection_name);

// What differs between the checks of dump and pack.
struct VrxdbOutKind {
    const char* word;       // "dump" or "pack"
    const char* extension;  // ".dmp" or ".vpk"
    bool kind_ignore_case;  // pack compares the database kind ignoring case
};
extern const VrxdbOutKind kVrxdbDumpKind;
extern const VrxdbOutKind kVrxdbPackKind;

// The checks before dump and pack, steps 1 to 10: on success the target
// made absolute (empty for none, "-" kept). 1 or 0 after a message.
int vrxdbdu_checks(const VrxdbOutKind& kind, const char* path, const char* target,
                   std::string& absolute_target);

// The resolved target: file empty for standard output; db the "db" folder.
struct VrxdbOutTarget {
    std::string file, db;
    bool to_stdout = false;
};
// Target resolution, steps 1 to 5 (the program checks stay with the caller).
int vrxdbdu_resolve_target(const VrxdbOutKind& kind, const char* path, const char* target,
                           VrxdbOutTarget& out);
// Runs `run` under the connection, lock notice and locks of dump and pack
// (steps 1 to 7). 1 or 0.
int vrxdbdu_locked(const VrxdbOutKind& kind, const char* path, int lock_flag,
                   int (*run)(const char* connection_name, void* data), void* data);
// "The file %s cannot be found.  The database <word> cannot continue.\n"
// unless dir/name is a file; the path in `out`.
int vrxdbdu_program(const char* dir, const char* name, const char* word, std::string& out);
// An argument vector over the items (which must outlive it), null-ended.
std::vector<char*> vrxdbdu_argv(std::vector<std::string>& items);
// Flushes vrxdb's streams (before and after every child).
void vrxdbdu_flush();
