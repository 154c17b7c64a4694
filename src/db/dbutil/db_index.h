// The index catalogue of the object database (40 indexes in slots 1 to 40)
// and the statements for one index: create, drop and the existence check
// against the server's index catalogue.
//
// Slot 0 is unused and holds empty strings; slot 41 has a null name and ends
// the array. An index's number equals its slot. Results are 1 for success
// and 0 for failure unless said otherwise.
#pragma once

#include <string>

inline constexpr int MAX_NUM_INDEXES = 41;

struct dbinx_entry {
    const char* index_name;  // null ends the catalogue
    const char* table_name;
    const char* columns;  // the text between the parentheses of CREATE INDEX
    int unique;
    int index_id;
};

extern const dbinx_entry indexes[MAX_NUM_INDEXES + 1];

// 0 for a null or empty name, -1 for an unknown one; case-sensitive.
int dbinx_identify(const char* name);
// "" for any number outside 1..40.
const char* dbinx_name(int index_id);
// 0-terminated lists in catalogue order, each valid until its next call.
const int* dbinx_identify_all();
// A null or empty table gives every index.
const int* dbinx_identify_by_table(const char* table);

// The CREATE INDEX text of a catalogue index.
std::string dbinx_create_text(int index_id);

int dbinx_create(int index_id);
int dbinx_drop(int index_id);
// Stores the index's count in the server's catalogue (-1 when the query
// failed): 1 for a count of 1 or 0 (with a warning), 0 otherwise.
int dbinx_check_existence(int index_id, long* count);
