// UTF-8 and UTF-16 encoding and decoding steps shared by message output, the
// locale module and the utility layer's message sink, so that every wide text
// becomes the same bytes wherever it is printed, and every bad UTF-8 text the
// same replacement characters wherever it is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vrx {

// Appends one code point as UTF-8 (at most U+10FFFF).
void utf8_push(std::string& out, char32_t cp);

// Appends one code point as UTF-16, a surrogate pair above U+FFFF.
void utf16_push(std::u16string& out, char32_t cp);

// The UTF-8 sequence at the front of `in` (not empty): its byte length when
// it is well formed (with *cp set), or 0 when it is not (overlong, surrogate,
// above U+10FFFF, stray or cut); then *bad is the length of its longest valid
// prefix, at least 1, which stands for one replacement character.
std::size_t utf8_decode(std::string_view in, char32_t* cp, std::size_t* bad);

// UTF-8 to UTF-16. Strict: false at the first bad sequence, `out` holding
// what came before it. Otherwise every bad sequence's longest valid prefix
// becomes one U+FFFD (the Unicode standard's recommended practice) and the
// answer is true.
bool utf8_to_utf16(std::string_view in, bool strict, std::u16string& out);

// UTF-16 to UTF-8. A lone surrogate, which UTF-8 cannot hold, becomes
// `lone` (U+FFFD unless the caller's format wants another stand-in).
std::string utf16_to_utf8(std::u16string_view in, char32_t lone = 0xFFFD);

}  // namespace vrx
