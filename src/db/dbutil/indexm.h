// Index maintenance by index name, by table name and for all indexes:
// create, drop, check and repair, and the lists of index names.
//
// A null or empty name means every index. Unknown names print an error line
// on standard error and give 0 without touching the database. The
// operations for several indexes run every step even after one failed and
// give 1 only when every step gave 1. Check counters are only increased:
// the caller sets them to 0 first.
#pragma once

int indexm_create_index(const char* name);
int indexm_drop_index(const char* name);
int indexm_create_table_indexes(const char* table);
int indexm_drop_table_indexes(const char* table);
int indexm_create_all_indexes();
int indexm_drop_all_indexes();
// true: only the id indexes 1, 9 and 13; false: every other index.
int indexm_create_id_indexes(bool id_only);

int indexm_check_index(const char* name, int* bad, int* missing);
int indexm_check_table_indexes(const char* table, int* bad, int* missing);
int indexm_check_all_indexes(int* bad, int* missing);

// Drop (its result ignored) then create.
int indexm_repair_index(const char* name);
int indexm_repair_table_indexes(const char* table);
int indexm_repair_all_indexes();

// The name itself when it is a catalogue index; "" for a null or empty
// name; after the unsupported-name error, a second, separate "" (so a
// caller can tell the two apart by address).
const char* indexm_index_name(const char* name);

// The names in catalogue order, ended by an empty string; null for an
// unknown table (or when memory runs out). Valid until the next call of the
// same operation.
char** indexm_table_index_names(const char* table);
char** indexm_all_index_names();

namespace indexm {
void reset_for_tests();
}  // namespace indexm
