// Substring search: the offset of a byte string in a buffer, by Boyer-Moore
// with the bad-character rule. Both lengths are byte counts; NUL bytes are
// ordinary.
//
//     int64_t at = srch_find(buf, buflen, "abc", 3);   // -1 when absent
#pragma once

#include <cstdint>

// Offset of the first occurrence of text in buf; -1 when absent, for an
// empty text, a text longer than the buffer, or a negative length.
int64_t srch_find(const char* buf, int64_t buflen, const char* text, int64_t textlen);
