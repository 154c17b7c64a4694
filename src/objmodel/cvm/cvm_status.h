// The status change of a component version (the built-in attribute
// "status" is written through it).
#pragma once

#include <cstdint>

typedef int32_t CVID;

int Cvm_set_status(CVID cv, const char* status);
