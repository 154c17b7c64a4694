// The rfc module table of the C-call registry: scripts start, listen,
// connect, call by name and wait through the RFC layer, and name script
// functions as callbacks for connection events and idle time.
#pragma once

#include <cstddef>

#include "pel/ccall/ccw.h"

extern const CCALL_ENTRY ccg_rfc_rows[];

// Tests: connection callback blocks alive now (freed once, when their
// connection goes).
size_t ccg_rfc_block_count();
// Tests: forgets the listen and idle callbacks and every block.
void ccg_rfc_reset_for_tests();
