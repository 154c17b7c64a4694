// The Env module table of the C-call registry.
#pragma once

#include "pel/ccall/ccw.h"

extern const CCALL_ENTRY ccg_Env_rows[];
