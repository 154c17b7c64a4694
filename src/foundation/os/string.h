// String utilities of the platform code: scanners that move a position
// through a text, whole-text trimmers, bounded copies, ASCII case conversion
// under a process-wide case mode, and equality under a compare mode.
//
// Scanners and trimmers return a process-wide buffer of their own (4096
// bytes), valid until the next call of the same operation. Case conversion
// and case-blind comparison touch ASCII letters only: bytes 0x80 and above
// never change, so UTF-8 text survives whatever the locale.
#pragma once

#include <cstddef>

constexpr size_t STRING_BUFSIZE = 4096;

// Scanning from *pos.
int String_FindAny(const char* text, size_t* pos, const char* set);
int String_FindWhite(const char* text, size_t* pos);
int String_SkipAny(const char* text, size_t* pos, const char* set);
int String_SkipWhite(const char* text, size_t* pos);
const char* String_UpToAny(const char* text, size_t* pos, const char* set);
const char* String_UpToDelimiter(const char* text, size_t* pos);
const char* String_SpanAny(const char* text, size_t* pos, const char* set);
const char* String_SpanWhite(const char* text, size_t* pos);
const char* String_Rest(const char* text, size_t* pos);
const char* String_NextWord(const char* text, size_t* pos);

// Whole-text helpers (null with errno 7 for texts of 4096 bytes or more).
const char* String_TrimRightSet(const char* text, const char* set);
const char* String_TrimRight(const char* text);
const char* String_TrimLeftSet(const char* text, const char* set);
const char* String_TrimLeft(const char* text);
const char* String_UpToLastOf(const char* text, const char* set);
const char* String_UpToLastWhite(const char* text);
const char* String_IfAnyOf(const char* text, const char* set);
const char* String_IfAnyWhite(const char* text);

// In place and bounded.
int String_Trim(char* text);
int String_ToUpper(char* text);
int String_ToLower(char* text);
char String_LastChar(const char* text);
// Copy and Cat never write at or past index size; with size 0 they write
// nothing. The result is always terminated when size > 0.
char* String_Copy(char* dest, const char* src, size_t size);
char* String_Cat(char* dest, const char* src, size_t size);
size_t String_FieldLength(const char* text, const char* delims);
int String_GetField(const char* text, const char* delims, int n, char* out, size_t size);
int String_GetFields(const char* text, const char* delims, int first, int last, char* out,
                     size_t size);

// Case mode: 1 keep (initial), 2 lower, 3 upper. Compare mode: 1 without
// regard to case, 2 exact (initial).
int String_SetCaseMode(int mode);
int String_GetCaseMode();
int String_ApplyCaseModeTo(char* text, int mode);
int String_ApplyCaseMode(char* text);
int String_ApplyCaseModeSel(char* text, int selector);
int String_SetCompareMode(int mode);
int String_GetCompareMode();
int String_Compare(const char* a, const char* b, int mode);
int String_IsEqual(const char* a, const char* b);

namespace strutil {
void reset_for_tests();
}

// --- the tools' names for the scanners ------------------------------------------
int String_FindAnyOf(const char* text, size_t* pos, const char* set);
int String_SkipSet(const char* text, size_t* pos, const char* set);
// As String_SpanAny, but a run must fit the buffer with its terminator: a
// run of 4096 or more gives null with errno 2, the position unchanged.
const char* String_GetSpan(const char* text, size_t* pos, const char* set);
