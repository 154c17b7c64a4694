// The regular-expression and substring operations of string values:
// indexes, matching, extraction and substitution with case conversion.
//
//     dval out{};
//     if (dstr_regsub(mtx, s, "(o)", "\\u\\1", 1, &out)) use(dstr_getstr(&out));
//
//     dval parts{};
//     if (dstr_regparse(mtx, s, ",", &parts)) use(dary_size(&parts));
//
// Patterns are compiled in the context and freed before the operation
// returns; one that does not compile (or cannot be run to its end) makes
// the operation return FALSE after message 4100 was printed. Texts are
// taken with the record's length, so a NUL byte is an ordinary byte.
// Continued scans go on from an offset, but '^' still means the start of
// the string. Results are written into the output cell as a string or
// integer value owned by the context; the array results are arrays of
// strings made in the context, and the output is left alone on failure.
#pragma once

#include <cstdint>

struct dstr;
struct dval;

// Byte index of the first (with last: the last) occurrence of the needle;
// -1 when absent or the needle is empty.
int dstr_index(int32_t mtx, const dstr* s, const char* needle, dval* out, int last);
// Byte index of the start of the first (with last: the last) match; -1 if none.
int dstr_regindex(int32_t mtx, const dstr* s, const char* pattern, dval* out, int last);
// TRUE when the pattern matches somewhere in the text.
int dstr_regmatch(int32_t mtx, const char* text, const char* pattern);
// The last sub-expression of the first match (the whole match when none
// took part), "" without a match; with remove those bytes leave s.
int dstr_regextract(int32_t mtx, dstr* s, const char* pattern, int remove, dval* out);
// The text with the first (with all: every) match replaced. In the
// replacement \& and \0 stand for the match, \1-\9 for sub-expressions,
// \u \l change the next character, \U \L the following ones up to \E or \e
// (ASCII letters only), \\ for a backslash. After an empty match the scan
// moves on one UTF-8 character, copied unchanged.
int dstr_regsub(int32_t mtx, const dstr* s, const char* pattern, const char* replacement, int all,
                dval* out);
// An array of the whole match, or of sub-expressions 1 to regexp_count_subexp
// when any were recorded, for the first (with all: every) match. A scan goes
// on from the match's end, one UTF-8 character further after an empty
// match, and stops at the end of the text (the first attempt is always
// made).
int dstr_regmatches(int32_t mtx, const dstr* s, const char* pattern, int all, dval* out);
// An array of the segments of the text between matches: a,b,,c split by ","
// gives a, b, "", c. A match that ends where the current segment starts (an
// empty match there) ends the split with the rest of the text as the last
// segment, so a text without matches gives one element, the whole text.
int dstr_regparse(int32_t mtx, const dstr* s, const char* pattern, dval* out);
