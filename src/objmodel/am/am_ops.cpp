// Attribute operations (am_ops.h).
// PLACEHOLDER: until the attribute operations land, the status change
// moves no attribute and succeeds.
#include "objmodel/am/am_ops.h"

int Am_attr_change_status(CVID, MTXID, const char*, const char*) { return 1; }
