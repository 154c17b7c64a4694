// ASCII case-blind comparison: the one rule for every name the system
// compares ignoring case (registry keys, preference keys, product names).
// Only A-Z fold; bytes of UTF-8 sequences compare as they are.
#pragma once

#include <cstddef>
#include <string_view>

namespace vrx {

constexpr unsigned char ascii_lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// strncasecmp's contract: compares at most n bytes, stops at a NUL; the
// sign follows the first folded bytes that differ.
constexpr int ascii_strncasecmp(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const int x = ascii_lower(static_cast<unsigned char>(a[i]));
        const int y = ascii_lower(static_cast<unsigned char>(b[i]));
        if (x != y || x == 0) return x - y;
    }
    return 0;
}

constexpr bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) !=
            ascii_lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequal(text.substr(0, prefix.size()), prefix);
}

}  // namespace vrx
