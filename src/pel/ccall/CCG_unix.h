// The unix module table of the C-call registry.
#pragma once

#include "pel/ccall/ccw.h"

extern const CCALL_ENTRY ccg_unix_rows[];

// The emulated signal of a script's signal number; -1 when not supported.
int unix_sig_to_wendal(int sig);

// Tests: closes the descriptors Unix_open made and drops the read buffer.
void unix_reset_for_tests();
