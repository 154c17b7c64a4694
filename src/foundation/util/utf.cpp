// UTF-8 and UTF-16 encoding and decoding steps (utf.h).
#include "foundation/util/utf.h"

namespace vrx {

// The lead byte carries the length marker and the top bits, and each later byte carries six more
// bits under 0x80. U+20AC takes the three-byte branch and becomes E2 82 AC. Surrogates and values
// above U+10FFFF are not rejected here, so the caller must pass a valid code point.
void utf8_push(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void utf16_push(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        // What remains fits in 20 bits, ten for each half: U+1F600 leaves 0xF600, which gives
        // 0xD83D and then 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

std::size_t utf8_decode(std::string_view in, char32_t* cp, std::size_t* bad) {
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    const unsigned char b = s[0];
    *bad = 1;
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    // The second byte's range is narrowed where the lead byte alone would
    // allow an overlong form, a surrogate or a code point above U+10FFFF.
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t v;
    // C0 and C1 could only start overlong forms, so they end in the last branch with 80 to BF and
    // F5 to FF.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        v = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        v = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        v = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        // By now *bad counts the bytes accepted so far. E2 82 41 fails at the third byte with *bad
        // at 2, so decoding can resume at 41.
        if (i >= n) return 0;
        const unsigned char c = s[i];
        if (c < lo || c > hi) return 0;
        // The narrowed range applies to the second byte only.
        lo = 0x80;
        hi = 0xBF;
        v = (v << 6) | (c & 0x3F);
        *bad = i + 1;
    }
    *cp = v;
    return len;
}

bool utf8_to_utf16(std::string_view in, bool strict, std::u16string& out) {
    // One unit per input byte is enough: a four-byte sequence gives two units, and a bad prefix of
    // one or more bytes gives one.
    out.reserve(out.size() + in.size());
    while (!in.empty()) {
        char32_t cp;
        std::size_t bad;
        const std::size_t len = utf8_decode(in, &cp, &bad);
        if (len == 0) {
            if (strict) return false;
            out.push_back(u'\uFFFD');
            in.remove_prefix(bad);
            continue;
        }
        utf16_push(out, cp);
        in.remove_prefix(len);
    }
    return true;
}

std::string utf16_to_utf8(std::u16string_view in, char32_t lone) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const char32_t u = in[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
            in[i + 1] <= 0xDFFF) {
            utf8_push(out, 0x10000 + ((u - 0xD800) << 10) + (char32_t(in[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            utf8_push(out, lone);
        } else {
            utf8_push(out, u);
        }
    }
    return out;
}

}  // namespace vrx
