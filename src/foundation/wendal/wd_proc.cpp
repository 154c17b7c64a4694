// Wendal processes (being built).
#define VRX_MODULE_PATH "wendal/src/wd_proc"
#include "foundation/wendal/wd_proc.h"

#include <unistd.h>

pid_t wendal_getpid() { return getpid(); }
