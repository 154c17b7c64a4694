// UTF-8 and UTF-16 encoding steps shared by message output, the locale
// module and the utility layer's message sink, so that every wide text
// becomes the same bytes wherever it is printed.
#pragma once

#include <string>
#include <string_view>

namespace vrx {

// Appends one code point as UTF-8 (at most U+10FFFF).
void utf8_push(std::string& out, char32_t cp);

// Appends one code point as UTF-16, a surrogate pair above U+FFFF.
void utf16_push(std::u16string& out, char32_t cp);

// UTF-16 to UTF-8. A lone surrogate, which UTF-8 cannot hold, becomes
// `lone` (U+FFFD unless the caller's format wants another stand-in).
std::string utf16_to_utf8(std::u16string_view in, char32_t lone = 0xFFFD);

}  // namespace vrx
