// Small number formatters sharing one buffer, and a bounded sprintf. All are
// locale-independent.
#pragma once

#include <cstddef>
#include <cstdint>

// "%ld", "%d" and "%.16g" texts in one shared buffer, overwritten by the next
// call of any of the three.
const char* sdl_ltoa(long v);
const char* sdl_itoa(int v);
const char* sdl_gtoa(double v);

// Formats into the buffer of the given size and returns it. Literal formats
// only.
char* sdl_sprintf(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Writes a float as the text form and the casts spell it: "%.16g", with
// "1e+999"/"-1e+999" for the infinities and "1.#QNAN" for NaN. Returns the
// number of characters written (at most 32, no terminator).
int sdl_format_double(char* out, double v);

// The decimal float reader of the text form and of string casts. Accepts the
// general form and the spellings "1.#INF", "-1.#INF", "1.#QNAN", "-1.#QNAN",
// "1.#IND", "-1.#IND"; out-of-range decimals give +-infinity or 0 and are
// consumed whole. Sets *value and returns the characters consumed (0 when no
// number starts at p; *value is then 0).
size_t sdl_parse_double(const char* p, const char* end, double* value);

// Narrows to float, saturating to +-infinity.
float sdl_narrow_float(double v);

struct SdlState {
    char buf[64] = {};
    void reset_for_tests();
};
SdlState& sdl_state();
