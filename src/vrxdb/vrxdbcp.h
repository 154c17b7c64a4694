// Copy: a second database made from an existing one: its directory's files
// copied by the archiver, a new empty server database, the source's dump
// piped into the loader, the indexes, DBPATH.
#pragma once

// 1 success, 0 failure after messages. space NULL: "vrx".
int vrxdbcp_copy(const char* source, const char* destination, const char* space);
int vrxdbcp_copy_database(const char* source, const char* destination, const char* space,
                          const char* kind);
int Stvdbcp_copy_files(const char* source, const char* destination);
int Stvdbcp_dump_load(const char* source_name, const char* destination_name);
// Clean-up with create's modes; always 0 ("Could not cleanup properly.\n").
int vrxdbcp_cleanup(const char* destination, int mode);
