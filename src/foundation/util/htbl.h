// Hash table: NUL-terminated text keys, each mapped to one word (a pointer
// or a number; 0 reads as absent to htbl_find). Grows by linear hashing, one
// bucket split at a time, so no insertion ever rehashes the whole table.
//
// Usage:
//     HTBL* t = htbl_create(parent_mtx);        // or MTXID_BAD: no parent
//     htbl_insert(t, "key", reinterpret_cast<uintptr_t>(ptr));
//     uintptr_t v = htbl_find(t, "key");          // 0 when absent
//     HTBL_TV* tv = htbl_tv_open(t);
//     const char* k; uintptr_t val;
//     while (htbl_tv_next(tv, &k, &val)) { ... }  // FALSE ends and frees tv
//     htbl_destroy(t);                            // or close the parent
//
// The table lives in a memory context of its own, linked under the parent;
// keys are copied, values are the caller's. The table must not change while
// a traversal is open. Using a destroyed table is a programming error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/mtx/mtx.h"

struct HTBL;
struct HTBL_TV;

inline constexpr uint32_t HTBL_SIGNATURE = 0x50E8DA;
// The table pointer that names no table.
inline constexpr HTBL* HTBLID_BAD = nullptr;

HTBL* htbl_create(MTXID parent);
// TRUE; adds the key or replaces an existing key's value. FALSE when out of memory.
int htbl_insert(HTBL* table, const char* key, uintptr_t value);
uintptr_t htbl_find(HTBL* table, const char* key);
// TRUE when the key was present and is removed.
int htbl_delete(HTBL* table, const char* key);
int htbl_clear(HTBL* table);
int htbl_destroy(HTBL* table);

HTBL_TV* htbl_tv_open(HTBL* table);
// TRUE with the next entry (key and value are optional outputs); FALSE at
// the end, which also frees the traversal.
int htbl_tv_next(HTBL_TV* tv, const char** key, uintptr_t* value);
// Abandons a traversal before its end.
int htbl_tv_close(HTBL_TV* tv);

// Diagnostics and tests: the current number of buckets and keys.
size_t htbl_bucket_count(const HTBL* table);
size_t htbl_key_count(const HTBL* table);
