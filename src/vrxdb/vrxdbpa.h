// Pack: the pack file, a compressed archive of the database's compressed
// dump (DBdump.Z) and of the entries of its database directory. DBdump.Z
// is made in a private folder, never in the database directory, and the
// pack to a file is staged beside it.
#pragma once

#include <cstddef>

// 1 success, 0 failure after a message. lock flag 0 when the caller
// (backup) holds the locks already.
int vrxdbpa_pack(const char* path, const char* target, int level, int lock_flag);
int Stvdbpa_pack(const char* path, const char* target, int level, int lock_flag);
int Stvdbpa_run_pack(const char* path, const char* target, const char* connection_name,
                     const char* level_text);
// Appends entry and one blank to list when path/entry exists; 1 (also for a
// missing entry) or 0 after a message.
int Stvdbpa_tar_list(char* list, std::size_t size, const char* path, const char* entry);

// The pack file's members in their order.
int Stvdbpa_entry_count();
const char* Stvdbpa_entry(int index);
