// The script library's clock and its conversions between times (seconds
// since 1970) and texts.
#pragma once

#include <cstdint>

#include "pel/ccall/ccw.h"

int32_t Pellib_get_time();
int32_t Pellib_get_time_ms();
const char* Pellib_time2string(int32_t t, const char* format);
int32_t Pellib_string2time(const char* text);
const char* Pellib_dtptest(CCallStrArray texts);

extern const CCALL_ENTRY pellib_time_rows[];

// Tests: the wall clock in milliseconds since 1970 (nil: the system's).
void pellib_set_clock_for_tests(int64_t (*now_ms)());
