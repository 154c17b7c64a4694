// Time-stamped log lines: every line written through Pelio_log_message
// starts with "%m/%d/%Y %H:%M:%S " (local time), and the stream is flushed.
//
// Usage:
//     Pelio_log_message(stdout, "Opened ... db1@srv1.\n");
//
// The personal log file of the script library plugs in later as a route:
// a function that may answer another stream for the given one; output that
// goes elsewhere than the given stream is stamped in UTC with " GMT". The
// clock is injectable so that tests see fixed stamps.
#pragma once

#include <cstdio>
#include <ctime>

// Writes text with a stamp before its first character and after every line
// end that more text follows, then flushes. An empty (or nil) text only
// flushes.
void Pelio_log_message(FILE* stream, const char* text);

// The stamp of now, local or UTC (then followed by " GMT"), and a blank;
// a shared buffer valid until the next call.
const char* pelio_timestamp(int local);

// Clock in seconds since 1970; nil restores time().
void pelio_set_clock(time_t (*now)());
// Stream chooser; nil writes to the given stream.
void pelio_set_route(FILE* (*route)(FILE* given));

// The stream that lines for `given` go to (the route's answer, or given).
FILE* pelio_route(FILE* given);

// Tests: real clock, no route.
void pelio_reset_for_tests();
