// The personal log file of the script I/O library: once a script names
// one, output meant for standard output or standard error (log lines,
// prints, the trace) goes to that file instead, stamped in UTC.
#pragma once

#include <cstdio>

#include "pel/ccall/ccw.h"

namespace pelio {
void Pelio_set_personal_logfile(const char* path);
void Pelio_log_message(int h, const char* text);
}  // namespace pelio

// The stream output for `given` goes to: the personal log file for the
// standard streams while one is set and open, else `given`.
FILE* pelio_log_stream(FILE* given);
// Tests: forgets the path and closes the file.
void pelio_plog_reset_for_tests();

extern const CCALL_ENTRY pelio_plog_rows[];
