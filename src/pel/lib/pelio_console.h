// Console input for scripts: a line read from standard input while the
// engine keeps serving remote calls between 10 ms polls, so a request can
// cancel the read. A terminal is read key by key without echo from the
// terminal itself; a pipe or file is read as its bytes arrive.
#pragma once

#include "pel/ccall/ccw.h"

namespace pelio {
const char* Pelio_fgetsnb(int h);
const char* Pelio_fgetpassword(int h);
void Pelio_interrupt_fgetsnb();
void Pelio_echo_off(int off);
}  // namespace pelio

// What runs between polls; by default one pass of the RFC wait loop. Nil
// restores the default.
void pelio_console_set_serve(void (*serve)());
void pelio_console_reset_for_tests();

extern const CCALL_ENTRY pelio_console_rows[];
