// The database side of check: the server's consistency utility over the
// object tables, the system catalog, the index key values and the extents,
// the index existence check and the consistency checker, with the words
// "error" and "warning" of their outputs counted into the verdict.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The result: the error count when above 0; -1 after a failure or an
// interrupt; -998 when nothing was counted but a step was skipped; -999
// when nothing was skipped but the extents were not checked; else 0.
// flag 1 locks the database for the check; 0 means the caller's connection
// holds the locks already, so the checker reports without deleting.
int Stvdbch_check(const char* path, int flag);

// Each 1 when the step ran and found no error, 0 otherwise.
int Stvdbch_check_tables(const char* dbname, const char* twcheck, int32_t* errors,
                         int32_t* warnings);
int Stvdbch_check_catalog(const char* dbname, const char* twcheck, int32_t* errors,
                          int32_t* warnings);
int Stvdbch_check_indexes(const char* dbname, const char* twcheck, int32_t* errors,
                          int32_t* warnings);
int Stvdbch_check_extents(const char* dbname, const char* twcheck, int32_t* errors,
                          int32_t* warnings, int32_t* extents_checked);
// 1 when the checker could run (whatever it found); report_only keeps it
// from deleting anything.
int Stvdbch_check_references(const char* dbname, int32_t* errors, int report_only);
int Stvdbch_check_dbsa_user();

// Word counting at word starts (after white space or at the file's start),
// each byte equal to the word's letter or its upper case.
int Stvdbch_count_words(const char* file, int32_t* errors, int32_t* warnings);
int32_t Stvdbch_count_word(const char* file, const char* word);
int Stvdbch_copy_from_pos(const char* file, const char* word, unsigned int type);
void Stvdbch_print_output(const char* file, const char* kind, const char* program,
                          const char* option, const char* argument);
int Stvdbch_make_tmp_dir(std::string& folder, int* created);

namespace stvdbch_testing {
// The extents folder ("" restores "/tmp").
void set_tmp_dir(const std::string& folder);
// The temporary file names made since the last call.
std::vector<std::string> take_made_files();
}  // namespace stvdbch_testing
