// The binding-site manager (bsm.h): nothing is remembered yet.
#include "objmodel/bsm/bsm.h"

void Bsm_uncache_type_methods() {}
