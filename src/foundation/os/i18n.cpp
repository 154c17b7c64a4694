// UTF-8 counting and the active code page's text length. The wider locale
// mapping (named code pages, conversions) joins this module later.
#include "foundation/os/i18n.h"

#include <climits>
#include <cstring>

int I18N_Utf8LeadLength(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    if ((b & 0xFC) == 0xF8) return 5;
    return 6;
}

int32_t I18N_Utf8Length(const char* text, size_t len) {
    if (text == nullptr) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    int32_t n = 0;
    while (i < len) {
        const size_t step = static_cast<size_t>(I18N_Utf8LeadLength(p[i]));
        i = step < len - i ? i + step : len;
        if (n < INT32_MAX) ++n;
    }
    return n;
}

int32_t I18N_Utf8Length(const char* text) {
    return text == nullptr ? 0 : I18N_Utf8Length(text, std::strlen(text));
}

int32_t I18N_ToActiveLength(const char* text) {
    if (text == nullptr) return 0;
    const size_t n = std::strlen(text);
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}
