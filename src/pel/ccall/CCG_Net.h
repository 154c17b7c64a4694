// The Net module table of the C-call registry: the port lookup and the
// store of encoded passwords, every row kept out of the trace.
#pragma once

#include "pel/ccall/ccw.h"

extern const CCALL_ENTRY ccg_Net_rows[];

namespace Net {
int Net_Ccall_AddEncodedPassword(const char* encoded);
const char* Net_Ccall_GetEncodedPassword(int index);
int Net_Ccall_GetPort(const char* service, const char* protocol);
}  // namespace Net
