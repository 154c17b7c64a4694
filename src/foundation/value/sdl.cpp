// Locale-independent number texts: the shared-buffer formatters, the float
// spelling of the text form, and its float reader. std::to_chars and
// std::from_chars never consult the locale, so a server started under any
// LC_NUMERIC writes and reads the same texts.
#define VRX_MODULE_PATH "src/pel/sdl"
#include "foundation/value/sdl.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

void SdlState::reset_for_tests() { buf[0] = '\0'; }

SdlState& sdl_state() {
    static SdlState st;
    return st;
}

const char* sdl_ltoa(long v) {
    char* b = sdl_state().buf;
    auto r = std::to_chars(b, b + sizeof sdl_state().buf - 1, v);
    *r.ptr = '\0';
    return b;
}

const char* sdl_itoa(int v) { return sdl_ltoa(v); }

const char* sdl_gtoa(double v) {
    char* b = sdl_state().buf;
    b[sdl_format_double(b, v)] = '\0';
    return b;
}

char* sdl_sprintf(char* buf, size_t size, const char* fmt, ...) {
    if (buf == nullptr || size == 0) return buf;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return buf;
}

int sdl_format_double(char* out, double v) {
    if (std::isnan(v)) {
        std::memcpy(out, "1.#QNAN", 7);
        return 7;
    }
    if (std::isinf(v)) {
        if (v < 0) {
            std::memcpy(out, "-1e+999", 7);
            return 7;
        }
        std::memcpy(out, "1e+999", 6);
        return 6;
    }
    // General format with 16 significant digits is exactly "%.16g".
    auto r = std::to_chars(out, out + 32, v, std::chars_format::general, 16);
    return static_cast<int>(r.ptr - out);
}

namespace {

struct OldSpelling {
    const char* text;
    size_t len;
    bool negative;
    bool nan;
};

// Longest first, so that "-1.#..." is not taken as "1.#..." after a sign.
constexpr OldSpelling kOldSpellings[] = {
    {"-1.#QNAN", 8, true, true}, {"1.#QNAN", 7, false, true}, {"-1.#INF", 7, true, false},
    {"1.#INF", 6, false, false}, {"-1.#IND", 7, true, true},  {"1.#IND", 6, false, true},
};

// For a decimal that std::from_chars found out of range: does it overflow
// (true) or underflow? Looks at the order of magnitude of its first
// significant digit plus its exponent.
bool decimal_overflows(const char* p, const char* end) {
    if (p < end && (*p == '-' || *p == '+')) ++p;
    long long order = 0;
    bool seen_nonzero = false;
    long long int_digits = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        if (*p != '0' || seen_nonzero) {
            seen_nonzero = true;
            ++int_digits;
        }
        ++p;
    }
    if (seen_nonzero) {
        order = int_digits - 1;
    }
    if (p < end && *p == '.') {
        ++p;
        long long pos = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            ++pos;
            if (!seen_nonzero && *p != '0') {
                seen_nonzero = true;
                order = -pos;
            }
            ++p;
        }
    }
    long long exp = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool neg = false;
        if (p < end && (*p == '-' || *p == '+')) {
            neg = *p == '-';
            ++p;
        }
        while (p < end && *p >= '0' && *p <= '9') {
            if (exp < 1000000000LL) exp = exp * 10 + (*p - '0');
            ++p;
        }
        if (neg) exp = -exp;
    }
    return order + exp > 0;
}

}  // namespace

size_t sdl_parse_double(const char* p, const char* end, double* value) {
    *value = 0.0;
    if (p == nullptr || p >= end) return 0;
    const size_t avail = static_cast<size_t>(end - p);
    for (const auto& s : kOldSpellings) {
        if (avail >= s.len && std::memcmp(p, s.text, s.len) == 0) {
            double v = s.nan ? std::numeric_limits<double>::quiet_NaN()
                             : std::numeric_limits<double>::infinity();
            *value = s.negative ? -v : v;
            return s.len;
        }
    }
    double v = 0.0;
    auto r = std::from_chars(p, end, v, std::chars_format::general);
    if (r.ec == std::errc::invalid_argument) return 0;
    if (r.ec == std::errc::result_out_of_range) {
        const bool neg = *p == '-';
        v = decimal_overflows(p, r.ptr) ? std::numeric_limits<double>::infinity() : 0.0;
        if (neg) v = -v;
    }
    *value = v;
    return static_cast<size_t>(r.ptr - p);
}

float sdl_narrow_float(double v) {
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    // Above FLT_MAX plus half a unit in the last place IEEE rounding gives
    // infinity; between the two it gives FLT_MAX.
    constexpr double kRoundsToInf = 0x1.ffffffp127;
    if (v >= kRoundsToInf) return std::numeric_limits<float>::infinity();
    if (v <= -kRoundsToInf) return -std::numeric_limits<float>::infinity();
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(v);
}
