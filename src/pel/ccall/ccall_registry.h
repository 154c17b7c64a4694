// The C-call registry: the seventeen module tables in their search order,
// the exact lookup of "module:function" and the test seam for probe rows.
#pragma once

#include <cstdint>

#include "pel/ccall/ccw.h"

// A module table of the registry: its rows may come in several arrays (one
// per owning file), each ended by CCROW_END.
struct CCALL_MODULE {
    const char* name;
    const CCALL_ENTRY* const* parts;  // nil-ended
};

// The registry, nil-ended, in search order.
extern const CCALL_MODULE* const ccall_tables[];

// The row registered under the text (exact, case-sensitive), or nil.
// Counts one search.
const CCALL_ENTRY* ccall_find(const char* text);
// Searches made so far (for the resolve-once check).
int64_t ccall_search_count();

// Tests: probe rows searched after the seventeen tables (nil removes them).
void ccall_set_test_rows(const CCALL_ENTRY* rows);
