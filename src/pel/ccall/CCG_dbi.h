// The dbi module table of the C-call registry: the session database, its
// transactions, queries and caches for scripts.
#pragma once

#include "pel/ccall/ccw.h"

extern const CCALL_ENTRY ccg_dbi_rows[];

// The join of the permanent caches puts this line between the attribute
// records and the object-version records.
inline constexpr const char* DBI_PERM_CACHE_MARKER = "=== END OF AT CACHE ===";

// Tests: forgets the module's two contexts (after the memory reset).
void ccg_dbi_reset_for_tests();
