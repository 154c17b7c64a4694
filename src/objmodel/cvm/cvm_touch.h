// The modify time of a component version, updated after every change to it,
// its attributes, binding sites and bindings.
#pragma once

#include <cstdint>

typedef int32_t CVID;

// Stores the store clock's now as the version's modify time in its own unit
// of work; the commit's result.
int Cvm_touch_modify_time(CVID cv);
