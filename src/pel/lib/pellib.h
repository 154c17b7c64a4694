// The library functions the engine itself calls before any script runs:
// adding compiled libraries to the engine's object set and asking whether a
// module or function is loaded (the script library's own rows, in
// pellib_files), and raising the open-file limit.
#pragma once

#include "pel/lib/pellib_files.h"

// Raises the soft open-file limit to at least n where the hard limit
// allows; always 1.
int Unix_set_fd_limit(int n);
