// The lookup index of a table: entry numbers in an open-addressed array of
// slots (linear probing, at most half full, deletion by shifting the run
// back, so no slot is ever a tombstone), each slot carrying its entry
// key's hash. Keys are compared as values: integral keys by their kind and
// payload, strings by length and bytes, every other kind by its hex text
// form. Two keys are the same key exactly when their hex text forms are
// equal, as they always were; only the way of finding out changed.
//
// The index orders nothing a script sees: entries stay in the parallel
// arrays in their order. It lives in the table context and is embedded in
// the record (an empty table allocates no slots).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/value/dval.h"

struct TABL;

struct TABL_SLOT {
    uint32_t hash;  // the entry key's hash
    int32_t entry;  // entry index; -1: empty
};

struct TABL_INDEX {
    TABL_SLOT* slots;  // nil until the first key
    uint32_t mask;     // slot count - 1 (a power of two)
    uint32_t used;     // slots holding an entry
};

// A key as the table compares it.
struct TABL_KEY {
    enum Kind : uint8_t { INTEGRAL, STRING, TEXT };
    Kind kind = TEXT;
    uint32_t header = 0;          // INTEGRAL, STRING: base type, INIT and the generic mark
    int32_t ival = 0;             // INTEGRAL
    const char* bytes = nullptr;  // STRING: the text (not owned)
    int32_t len = 0;              // STRING
    std::string text;             // TEXT: the hex text form
    uint32_t hash = 0;
};

// The key of a cell stored in the keys array. FALSE when its text form
// cannot be made (allocation).
bool tabl_stored_key(TABL* t, const dval* cell, TABL_KEY* out);
// The key a lookup means: the cell as the keys array would hold it once
// assigned there (a table of generic keys holds every key as generic, one
// of record keys drops the mark).
bool tabl_lookup_key(TABL* t, const dval* cell, TABL_KEY* out);

bool tabl_same_key(const TABL_KEY& a, const TABL_KEY& b);

// The entry of the key, or -1.
int32_t tabl_index_find(TABL* t, const TABL_KEY& key);
// Room for more entries; FALSE on allocation failure (nothing changed).
bool tabl_index_reserve(TABL* t, uint32_t more);
// Enters an entry (after tabl_index_reserve: allocates nothing).
void tabl_index_insert(TABL* t, uint32_t hash, int32_t entry);
// Removes the entry entered with the hash.
void tabl_index_remove(TABL* t, uint32_t hash, int32_t entry);
// The entry entered with the hash as from is now entry to.
void tabl_index_renumber(TABL* t, uint32_t hash, int32_t from, int32_t to);
// Empties the index, keeping its slots.
void tabl_index_clear(TABL* t);
// Enters the first count keys of the keys array into an empty index. With
// unique, a key found twice fails the build (with *twice set); FALSE also
// on allocation failure.
bool tabl_index_build(TABL* t, int32_t count, bool unique, bool* twice);
