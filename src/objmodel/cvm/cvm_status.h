// The status change of a component version: the rule check, the
// transition check, the type methods pre_set_status, set_status (or the
// default) and post_set_status, the modify time, the audit and event 9.
// The write of the built-in attribute "status" comes here.
#pragma once

#include <cstdint>

typedef int32_t CVID;

int Cvm_set_status(CVID cv, const char* status);
int Cvm_dflt_set_status(CVID cv, const char* status);
