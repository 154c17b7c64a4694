// Date parser: turns a date and time written by a person, an ISO 8601
// timestamp, a relative time ("+1:00:00") or a raw number ("i123", "x7b")
// into seconds since 1970-01-01 00:00:00 UTC.
//
//     int32_t t = dtp_string2time("Dec 25, 2009 10:30pm est");
//     if (t == -1) ... errno 22 (no format, impossible date, out of range)
//                       or 34 (ISO text: impossible date, out of range)
//
// Table driven: main formats, each a sequence of token parsers, are tried
// in order and the first that consumes the whole text wins. Results lie in
// 0..2147483647 (times stop in 2038). Texts without a zone are local time.
// "Today" comes from an injectable clock. Single-threaded by design.
#pragma once

#include <cstdint>
#include <ctime>

int32_t dtp_string2time(const char* text);

// Self test for scripts: argument 0 is the program name; "-l start end
// step" runs the loop test, "-t text" converts one text, "-d" toggles the
// debug output, anything else names a test file. Returns the result text,
// valid until the next call.
const char* dtp_test(int argc, const char* const* argv);

// Internal steps, exposed for the tests.
// Local-time conversion letting the library decide on daylight saving; -1
// with errno 34 when a field does not survive it (February 30) or the
// result lies outside 0..2147483647.
int64_t dtp_mktime(struct tm* tm);
// The fields read as UTC, by the Gregorian calendar.
int64_t dtp_mkgmtime(const struct tm* tm);
// Decimal value of the first n characters (digits only; stops at others).
int64_t dtp_atoin(const char* text, int n);
// "Fri Dec 25 22:30:00 2009\n": the calendar text of a time, local time.
const char* dtp_calendar_text(int64_t t);

struct dtp_state {
    bool debug = false;
    time_t (*clock)() = nullptr;  // nil: the real time
    void reset_for_tests();
};
dtp_state& dtp_globals();
