// The res module table of the C-call registry: whether a host offers an
// engine start service.
#pragma once

#include "pel/ccall/ccw.h"

extern const CCALL_ENTRY ccg_res_rows[];

namespace res {
int res_Ccall_CheckEss(const char* host);
}  // namespace res
