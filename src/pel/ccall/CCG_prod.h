// The prod module table of the C-call registry.
#pragma once

#include "pel/ccall/ccw.h"

extern const CCALL_ENTRY ccg_prod_rows[];

namespace prod {
// Tests: forgets the kept qualified administrator name.
void reset_for_tests();
}  // namespace prod
