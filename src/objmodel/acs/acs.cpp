// Access control (acs.h): no status code is remembered yet.
#include "objmodel/acs/acs.h"

void Acs_clear_status_cache() {}
