// The acs module table of the C-call registry: the access rules of the
// object model for scripts.
#pragma once

#include "pel/ccall/ccw.h"

extern const CCALL_ENTRY ccg_acs_rows[];
