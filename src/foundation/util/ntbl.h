// Name table: a small unsorted table of names, each with an id given at
// its first insertion (from 1, never reused within the table) and one word
// (a pointer or a number; 0 reads as absent to ntbl_find). Searched
// linearly, names compared byte-wise; a deletion moves the last entry into
// the hole.
//
// Usage:
//     NTBL* t = ntbl_create(parent_mtx);          // or MTXID_BAD
//     int32_t id = ntbl_add(t, "name", 42);        // 0 on failure
//     const char* name; uintptr_t v;
//     if (ntbl_by_id(t, id, &name, &v)) { ... }
//     NTBL_TV* tv = ntbl_tv_open(t);
//     while (int32_t i = ntbl_tv_next(tv, &name, &v)) { ... }  // 0 frees tv
//     ntbl_destroy(t);
//
// The table must not change while a traversal is open.
#pragma once

#include <cstdint>

#include "foundation/mtx/mtx.h"

struct NTBL;
struct NTBL_TV;

inline constexpr uint32_t NTBL_SIGNATURE = 0x4E54424C;  // 'N' 'T' 'B' 'L'

NTBL* ntbl_create(MTXID parent);
// The name's id: a new name is copied and gets the next id; an existing one
// keeps its id and takes the new value. 0 on failure.
int32_t ntbl_add(NTBL* table, const char* name, uintptr_t value);
uintptr_t ntbl_find(NTBL* table, const char* name);
// TRUE when an entry has that id; name and value are optional outputs.
int ntbl_by_id(NTBL* table, int32_t id, const char** name, uintptr_t* value);
int ntbl_delete(NTBL* table, const char* name);
// Empties the table; ids go on from where they were.
int ntbl_clear(NTBL* table);
int ntbl_destroy(NTBL* table);

// nil when out of memory.
NTBL_TV* ntbl_tv_open(NTBL* table);
// The next entry's id (name and value optional outputs); 0 at the end,
// which also frees the traversal.
int32_t ntbl_tv_next(NTBL_TV* tv, const char** name, uintptr_t* value);
