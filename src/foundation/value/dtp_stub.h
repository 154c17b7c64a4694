// Placeholder for the date parser's entry point until the date parser module
// lands; it then replaces this header and dtp_stub.cpp.
#pragma once

#include <cstdint>

// Seconds since 1970 of a date and time text, or -1.
int32_t dtp_string2time(const char* text);
