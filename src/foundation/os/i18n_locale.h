// I18NUtils: text conversion between UTF-8, UTF-16 and numbered code pages,
// the locale mapping file, the active locale and the process's arguments,
// and small UTF-8 helpers.
//
// Text is UTF-8 inside the system and the active ("ANSI") code page is 65001,
// so UTF-8 steps are our own code; other code pages go through iconv by one
// table of numbers. UTF-16 text is char16_t in host order. New results are
// zero-filled C heap blocks the caller frees with free(). Failures leave the
// reason in errno; the conversion status reports the last MB2MB_convert.
//
// Characters a target cannot hold become '?'. MB2WC turns invalid input into
// U+FFFD; MB2WC2 treats it as an error, which is how it finds a character cut
// at the end of a chunk.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned int I18N_CP_UTF8 = 65001;
inline constexpr unsigned int I18N_CP_UTF16 = 1200;

// Conversions. Lengths are in bytes (multibyte) or char16_t units, -1 for a
// terminated text.
char16_t* MB2WC(const char* text, int length, unsigned int code_page);
char* WC2MB(const char16_t* text, int length, unsigned int code_page);
// Converts into the caller's buffer of out_size bytes and returns the bytes
// written without the terminator. With length -1 the terminator must fit too;
// otherwise one is written when room is left. A result that does not fit is a
// conversion failure (errno 34).
int WC2MB2(const char16_t* text, int length, unsigned int code_page, char* out,
           std::size_t out_size);
// Strict conversion; drops up to nine trailing bytes until the rest converts
// and reports how many it dropped.
char16_t* MB2WC2(const char* text, int length, unsigned int code_page, int* left_over);

// from/to are code pages as decimal texts; "1200" as source means the text is
// a terminated char16_t text.
char* I18N_ConvertText(const char* text, const char* from, const char* to);

// 1 when every character of the text converts between the two code pages
// with none replaced; 0 otherwise (errno EILSEQ for a missing character).
int I18N_ConvertsExactly(const char* text, const char* from, const char* to);
// Converts len bytes between two code pages ("1200": UTF-16 in host order,
// an odd last byte ignored) into a new block and stores the byte length of
// the result in *out_len; null on failure.
char* I18N_ConvertBytes(const char* data, int len, const char* from, const char* to, int* out_len);

int MB2MB_init(const char* from, const char* to);
void MB2MB_end(int handle);
// Converts length bytes of data between two named encodings (aliases
// resolved) into out (out_size bytes); on return length holds the trailing
// bytes left for the next chunk. Returns the bytes written, 0 on failure.
int MB2MB_convert(const char* from, const char* to, const char* data, int* length, char* out,
                  std::size_t out_size);
int I18N_GetConvertedLength();

// Locale mapping. The mapping owns every text returned; callers never free.
const char* I18N_MapEncoding(const char* name, int alias);
const char* I18N_UnaliasEncoding(const char* name);
double I18N_Hash(const char* text);
char* I18N_TrimBlanks(char* text);
char* I18N_StrDup(const char* text);

// The active locale: always the decimal number of the active code page.
const char* I18N_GetActiveLocale();

// The process's arguments as UTF-8, in a process-wide vector (null-ended)
// valid until the next call. With module_name set, argument 0 is the
// program's real path. A null argv reads the arguments from the system.
int I18N_GetArgvUtf8(int argc, char** argv, int* count, char*** vector, int module_name);
int I18N_GetArgvUtf8Split(int* count, char*** vector);
int I18N_SplitCommandLine(const char* command_line, int* count, char*** vector);

// UTF-8 helpers over 16-bit code points.
int I18N_CodePointUtf8Length(uint16_t code_point);
int I18N_CodePointToUtf8(char* out, uint16_t code_point);
int I18N_Utf8ToCodePoint(uint16_t* out, const char* text);
int I18N_Utf8ToCodePoints(uint16_t* out, const char* text);

namespace vrx::i18n_detail {
// The iconv name of a code page, null when it has no row.
const char* iconv_name(unsigned int code_page);
void reset_for_tests();
}  // namespace vrx::i18n_detail

// --- used by the tools' builds --------------------------------------------------
// UTF-16 to UTF-8: with a buffer, writes the bytes and a NUL and returns the
// bytes written; without one, returns the bytes needed plus one. A surrogate
// pair is one 4-byte character, a lone half U+FFFD. A null text gives 0.
int I18N_WideToUtf8(char* out, const char16_t* text);
