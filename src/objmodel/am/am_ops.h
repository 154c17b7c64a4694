// Attribute operations used by the status change.
#pragma once

#include <cstdint>

#include "foundation/mtx/mtx.h"

typedef int32_t CVID;

// Moves the object's own attributes from the old status to the new one;
// 0 when any attribute refused.
int Am_attr_change_status(CVID object, MTXID mtx, const char* old_status, const char* new_status);
