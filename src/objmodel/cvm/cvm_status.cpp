// PLACEHOLDER until the status change lands: answers 0 (nothing changed).
#define VRX_MODULE_PATH "src/cvm/cvm"
#include "objmodel/cvm/cvm_status.h"

int Cvm_set_status(CVID, const char*) { return 0; }
