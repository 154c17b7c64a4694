// Names of base types and the text of compiled declaration flag words.
#pragma once

#include <cstdint>

// The base type's name ("*bad*", "integer", ..., "binary"); above 19 is a
// programming error.
const char* decl_bt_name(uint32_t bt);

// The base type named by a text, or 0 ("*bad*") when no base type has that
// name.
uint32_t decl_bt_from_name(const char* name);

// "%s %s %s %s" of storage class, visibility, constancy and passing of a
// declaration flag word; shared buffer valid until the next call.
const char* decl_flags_text(uint32_t flags);

struct DeclState {
    char flags_text[64] = {};
    void reset_for_tests();
};
DeclState& decl_state();
