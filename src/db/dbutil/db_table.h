// The table catalogue of the object database and the table statements built
// from it: create (under the catalogue name or another), drop, rename, the
// rowid and row-count readers, the windowed copy and the serial reset.
//
// The catalogue is the one shared definition of the eight tables: every
// program that creates, reads or writes them uses these names, column types
// and storage clauses verbatim; the client translates the dialect. Names
// that reach a statement from outside (a tool's command line) are checked
// against [A-Za-z_][A-Za-z0-9_]{0,127} before any statement is built.
// Results are 1 for success and 0 for failure unless said otherwise.
#pragma once

#include <string>

inline constexpr int DBTBL_MAX_COLUMNS = 31;
inline constexpr int DBTBL_NUM_TABLES = 8;

enum : int {
    DBTBL_ATTRIB = 1,
    DBTBL_BIND = 2,
    DBTBL_BSITE = 3,
    DBTBL_COMPVER = 4,
    DBTBL_CONTROL = 5,
    DBTBL_RELATE = 6,
    DBTBL_RELEASE = 7,
    DBTBL_ACCKEYS = 8,
};

struct dbtbl_column {
    const char* column_name;  // null ends the list
    const char* column_type;
};

struct dbtbl_entry {
    const char* table_name;  // null ends the catalogue
    int table_id;
    dbtbl_column columns[DBTBL_MAX_COLUMNS + 1];
    const char* serial_column;  // null: no serial column
    const char* storage;        // written after the column list
};

// In table-number order, ended by an entry with a null name.
extern const dbtbl_entry dbtbl_tables[DBTBL_NUM_TABLES + 1];

// The catalogue entry named exactly `name` (case counts); null for a null,
// empty or unknown name.
const dbtbl_entry* dbtbl_identify_from_name(const char* name);
// 0 for a null or empty name, -1 for an unknown one.
int dbtbl_identify(const char* name);
// An unknown number is a programming error.
const dbtbl_entry* dbtbl_identify_from_id(int table_id);
const char* dbtbl_name(int table_id);
// Every table number, 0-terminated; valid until the next call.
const int* dbtbl_identify_all();

// 1 when the name may be spliced into a statement; else prints
// "\nERROR: '%s' is not a supported table name\n\n" on standard error.
int dbtbl_check_name(const char* name);

// The statement texts, as the operations below run them.
std::string dbtbl_create_text(int table_id, const char* name);
// Null columns: copy every column. "" when a target column is no valid name.
std::string dbtbl_copy_text(const char* source, const char* target, const char* const* columns);

int dbtbl_create(int table_id, const char* name);
int dbtbl_create_std(int table_id);
int dbtbl_drop(const char* name);
int dbtbl_drop_std(int table_id);
int dbtbl_rename(const char* old_name, const char* new_name);

// -1 on failure or when the value is null.
long dbtbl_max_rowid(const char* name);
long dbtbl_min_rowid(const char* name);
long dbtbl_row_count(const char* name);

// Copies every row of source into the existing target in windows of 1000
// rowids, each window its own transaction. columns: null, or a null-ended
// list of "target=expression" or bare column names.
int dbtbl_copy(const char* source, const char* target, const char* const* columns);
int dbtbl_copy_all(const char* source, const char* target);

// Sets the next serial of the catalogue table; first -1 changes nothing.
int dbtbl_set_serial(int table_id, int first);
// Changes no table: every table with -1.
int dbtbl_set_serials();
