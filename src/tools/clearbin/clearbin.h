// Clearing binary values: sets attrib.binval to NULL on every row, one
// window of attribute identifiers per statement, each statement on its own
// (outside any transaction), so other connections work between windows.
// Nothing here exits: clearbin_main's result is the exit status.
#pragma once

#include <cstdint>

// The step size read from its text: the leading decimal whole number
// (clamped to 32 bits), as "12abc" reads as 12; 0 when there is none.
int clearbin_parse_step(const char* text, int32_t* step);

// `vrxdb_clear_binvals <dbname> [stepsize]`.
int clearbin_main(int argc, char** argv);
