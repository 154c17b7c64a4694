// Binding and unbinding at a site (bsm.h).
// PLACEHOLDER: until bindings land, nothing is unbound, so a delete of a
// site that is still bound stops there.
#include "objmodel/bsm/bsm.h"

int Bsm_bind(BSID, CVID, CVID) { return 0; }
