// String utilities: each scanner and trimmer owns one 4096-byte result
// buffer; the modes are process-wide. Positions beyond the end of a text are
// treated as its end, so no scanner reads past the terminator.
#include "foundation/os/string.h"

#include <cerrno>
#include <cstring>

#include "foundation/wendal/wd_ident.h"

namespace {

// Scans, trims, copies, splits and compares NUL-terminated text. The enum gives each scanning or
// trimming operation its own slot in the shared g_str, and the public functions are mostly thin
// wrappers that pass their slot and a character set to a common helper. Scanners read from *pos
// and move it on success, while the trimmers first copy the whole text into their slot and edit it
// there. A result is overwritten by the next call of the same operation, and since g_str has no
// lock, callers on several threads must serialize their calls.
enum Buf {
    kUpToAny,
    kUpToDelim,
    kSpanAny,
    kSpanWhite,
    kRest,
    kNextWord,
    kTrimRightSet,
    kTrimRight,
    kTrimLeftSet,
    kTrimLeft,
    kUpToLastOf,
    kUpToLastWhite,
    kIfAnyOf,
    kIfAnyWhite,
    kBufCount
};

// Each buffer has one byte more than STRING_BUFSIZE, because span() accepts a run of exactly 4096
// characters and put() still adds a terminator.
struct StringState {
    char buf[kBufCount][STRING_BUFSIZE + 1] = {};
    int case_mode = 1;
    int compare_mode = 2;
    void reset_for_tests() {
        std::memset(buf, 0, sizeof buf);
        case_mode = 1;
        compare_mode = 2;
    }
};

StringState g_str;

// Narrower than is_space: '\r', '\v' and '\f' are not in this set, so String_TrimRight keeps a
// trailing '\r' that String_Trim removes.
constexpr char kWhite[] = " \t\n";

// strchr also finds the terminator of the set, so without the first test a NUL would count as a
// member and the skipping loops would run past the end of the text.
bool in_set(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The position clamped to the text's end.
size_t start(const char* text, const size_t* pos) {
    const size_t len = std::strlen(text);
    return *pos < len ? *pos : len;
}

// The defaults are non-null, so callers with one or two pointers can leave the rest out.
bool bad_args(const void* a, const void* b = "", const void* c = "") {
    if (a != nullptr && b != nullptr && c != nullptr) return false;
    errno = EINVAL;
    return true;
}

// n may be at most STRING_BUFSIZE. The copy is a memcpy, so the source must not overlap this slot:
// a result must not be passed back to the operation that returned it.
char* put(Buf b, const char* from, size_t n) {
    char* out = g_str.buf[b];
    std::memcpy(out, from, n);
    out[n] = '\0';
    return out;
}

// The run must end at a member of the set; reaching the end of the text is a failure that leaves
// *pos alone. For "ab,c" and "," it returns "ab" and sets *pos to 2, on the comma. A second call
// from there returns an empty string, so the caller has to step over the delimiter.
const char* up_to(Buf b, const char* text, size_t* pos, const char* set) {
    if (bad_args(text, pos, set)) return nullptr;
    const size_t p = start(text, pos);
    size_t q = p;
    while (text[q] != '\0' && !in_set(text[q], set) && q - p < STRING_BUFSIZE) ++q;
    if (text[q] == '\0' || q - p >= STRING_BUFSIZE) {
        errno = ENOENT;
        return nullptr;
    }
    *pos = q;
    return put(b, text + p, q - p);
}

// Unlike up_to, this may stop at the end of the text, and an empty run is a success that returns
// "". It fails only when a 4097th matching character follows, with *pos unchanged.
const char* span(Buf b, const char* text, size_t* pos, const char* set) {
    if (bad_args(text, pos, set)) return nullptr;
    const size_t p = start(text, pos);
    size_t q = p;
    while (in_set(text[q], set)) {
        if (q - p >= STRING_BUFSIZE) {
            errno = ENOENT;
            return nullptr;
        }
        ++q;
    }
    *pos = q;
    return put(b, text + p, q - p);
}

// Copies a whole text into its buffer; null with errno 7 when too long.
char* whole(Buf b, const char* text) {
    if (bad_args(text)) return nullptr;
    const size_t len = std::strlen(text);
    if (len >= STRING_BUFSIZE) {
        errno = E2BIG;
        return nullptr;
    }
    return put(b, text, len);
}

const char* trim_right(Buf b, const char* text, const char* set) {
    // Only the set is checked here; whole() checks the text.
    if (bad_args(set)) return nullptr;
    char* out = whole(b, text);
    if (out == nullptr) return nullptr;
    size_t n = std::strlen(out);
    while (n > 0 && in_set(out[n - 1], set)) --n;
    out[n] = '\0';
    return out;
}

const char* trim_left(Buf b, const char* text, const char* set) {
    if (bad_args(set)) return nullptr;
    char* out = whole(b, text);
    if (out == nullptr) return nullptr;
    size_t n = 0;
    while (in_set(out[n], set)) ++n;
    // The regions overlap, hence memmove; the extra byte carries the terminator along.
    std::memmove(out, out + n, std::strlen(out + n) + 1);
    return out;
}

// Keeps everything through the last member of the set, that member included: "a/b/c" with "/"
// gives "a/b/". A text without a member gives "".
const char* up_to_last(Buf b, const char* text, const char* set) {
    if (bad_args(set)) return nullptr;
    char* out = whole(b, text);
    if (out == nullptr) return nullptr;
    size_t n = std::strlen(out);
    while (n > 0 && !in_set(out[n - 1], set)) --n;
    out[n] = '\0';
    return out;
}

// Returns the unchanged text if it holds at least one member of the set, otherwise "". Null is
// left for errors.
const char* if_any(Buf b, const char* text, const char* set) {
    if (bad_args(set)) return nullptr;
    char* out = whole(b, text);
    if (out == nullptr) return nullptr;
    if (std::strpbrk(out, set) == nullptr) out[0] = '\0';
    return out;
}

// Start and length of field n (from 1); false when the text has fewer.
bool field(const char* text, const char* delims, int n, size_t* from, size_t* len) {
    if (n < 1) return false;
    size_t p = 0;
    for (int i = 1; i < n; ++i) {
        p += std::strcspn(text + p, delims);
        if (text[p] == '\0') return false;
        ++p;  // exactly one delimiter between fields
    }
    *from = p;
    *len = std::strcspn(text + p, delims);
    return true;
}

}  // namespace

int String_FindAny(const char* text, size_t* pos, const char* set) {
    if (bad_args(text, pos, set)) return 0;
    const size_t p = start(text, pos);
    const size_t q = p + std::strcspn(text + p, set);
    if (text[q] == '\0') {
        errno = ENOENT;
        return 0;
    }
    *pos = q;
    return 1;
}

int String_FindWhite(const char* text, size_t* pos) { return String_FindAny(text, pos, kWhite); }

// Finding nothing to skip is still a success, and *pos may end on the terminator.
int String_SkipAny(const char* text, size_t* pos, const char* set) {
    if (bad_args(text, pos, set)) return 0;
    size_t p = start(text, pos);
    while (in_set(text[p], set)) ++p;
    *pos = p;
    return 1;
}

int String_SkipWhite(const char* text, size_t* pos) { return String_SkipAny(text, pos, kWhite); }

const char* String_UpToAny(const char* text, size_t* pos, const char* set) {
    return up_to(kUpToAny, text, pos, set);
}

const char* String_UpToDelimiter(const char* text, size_t* pos) {
    return up_to(kUpToDelim, text, pos, kWhite);
}

const char* String_SpanAny(const char* text, size_t* pos, const char* set) {
    return span(kSpanAny, text, pos, set);
}

const char* String_SpanWhite(const char* text, size_t* pos) {
    return span(kSpanWhite, text, pos, kWhite);
}

// At the end of the text this succeeds with ""; a remainder that is too long leaves *pos where it
// was.
const char* String_Rest(const char* text, size_t* pos) {
    if (bad_args(text, pos)) return nullptr;
    const size_t p = start(text, pos);
    const size_t len = std::strlen(text + p);
    if (len >= STRING_BUFSIZE) {
        errno = E2BIG;
        return nullptr;
    }
    *pos = p + len;
    return put(kRest, text + p, len);
}

const char* String_NextWord(const char* text, size_t* pos) {
    if (bad_args(text, pos)) return nullptr;
    size_t p = start(text, pos);
    while (in_set(text[p], kWhite)) ++p;
    const size_t len = std::strcspn(text + p, kWhite);
    // White space has just been skipped, so a length of 0 can only mean the end of the text. *pos
    // moves there, whereas a word that is too long leaves *pos in front of the white space before
    // it.
    if (len == 0) {
        *pos = p;
        errno = ENOENT;
        return nullptr;
    }
    if (len >= STRING_BUFSIZE) {
        errno = E2BIG;
        return nullptr;
    }
    *pos = p + len;
    return put(kNextWord, text + p, len);
}

const char* String_TrimRightSet(const char* text, const char* set) {
    return trim_right(kTrimRightSet, text, set);
}
const char* String_TrimRight(const char* text) { return trim_right(kTrimRight, text, kWhite); }
const char* String_TrimLeftSet(const char* text, const char* set) {
    return trim_left(kTrimLeftSet, text, set);
}
const char* String_TrimLeft(const char* text) { return trim_left(kTrimLeft, text, kWhite); }
const char* String_UpToLastOf(const char* text, const char* set) {
    return up_to_last(kUpToLastOf, text, set);
}
const char* String_UpToLastWhite(const char* text) {
    return up_to_last(kUpToLastWhite, text, kWhite);
}
const char* String_IfAnyOf(const char* text, const char* set) {
    return if_any(kIfAnyOf, text, set);
}
const char* String_IfAnyWhite(const char* text) { return if_any(kIfAnyWhite, text, kWhite); }

// The right end is cut first, so on an all-blank text the second loop stops at once on the new
// terminator. For "  ab " n becomes 4 and lead 2, and 4 - 2 + 1 = 3 bytes move, terminator
// included.
int String_Trim(char* text) {
    if (text == nullptr || text[0] == '\0') return 1;
    size_t n = std::strlen(text);
    while (n > 0 && is_space(text[n - 1])) --n;
    text[n] = '\0';
    size_t lead = 0;
    while (is_space(text[lead])) ++lead;
    if (lead != 0) std::memmove(text, text + lead, n - lead + 1);
    return 1;
}

int String_ToUpper(char* text) {
    if (text == nullptr) return 0;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    }
    return 1;
}

int String_ToLower(char* text) {
    if (text == nullptr) return 0;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    }
    return 1;
}

char String_LastChar(const char* text) {
    if (text == nullptr || text[0] == '\0') return '\0';
    return text[std::strlen(text) - 1];
}

// A longer source is cut without any sign to the caller: "abcdef" with size 4 leaves "abc".
char* String_Copy(char* dest, const char* src, size_t size) {
    if (dest == nullptr || src == nullptr || size == 0) return dest;
    const size_t n = strnlen(src, size - 1);
    std::memmove(dest, src, n);
    std::memset(dest + n, 0, size - n);  // zero-filled to the end, as strncpy leaves it
    return dest;
}

char* String_Cat(char* dest, const char* src, size_t size) {
    if (dest == nullptr || src == nullptr || size == 0) return dest;
    const size_t have = strnlen(dest, size - 1);  // an unterminated dest is cut at size-1
    // The room left after the existing text and the terminator. With size 8 and 5 characters
    // present, 2 more fit; with 7 present the sum is 0 and nothing is added.
    const size_t n = strnlen(src, size - 1 - have);
    std::memmove(dest + have, src, n);
    dest[have + n] = '\0';
    dest[size - 1] = '\0';
    return dest;
}

size_t String_FieldLength(const char* text, const char* delims) {
    if (text == nullptr || delims == nullptr) return 0;
    return std::strcspn(text, delims);
}

int String_GetField(const char* text, const char* delims, int n, char* out, size_t size) {
    if (text == nullptr || delims == nullptr || out == nullptr) return 0;
    size_t from, len;
    // The + 1 is for the terminator, so size 0 fails as well. A field that does not fit is refused
    // whole, and out is not touched.
    if (!field(text, delims, n, &from, &len) || len + 1 > size) return 0;
    std::memcpy(out, text + from, len);
    out[len] = '\0';
    return 1;
}

int String_GetFields(const char* text, const char* delims, int first, int last, char* out,
                     size_t size) {
    if (text == nullptr || delims == nullptr || out == nullptr || first < 1 || last < first) {
        return 0;
    }
    size_t from, len, to_from, to_len;
    if (!field(text, delims, first, &from, &len) || !field(text, delims, last, &to_from, &to_len)) {
        return 0;
    }
    // The span runs from the start of the first field to the end of the last and keeps the
    // delimiters between them: fields 2 to 3 of "a,b,c,d" give 4 + 1 - 2 = 3 characters, "b,c".
    // The check last >= first keeps this unsigned subtraction from wrapping.
    const size_t total = to_from + to_len - from;
    if (total + 1 > size) return 0;
    std::memcpy(out, text + from, total);
    out[total] = '\0';
    return 1;
}

int String_SetCaseMode(int mode) {
    if (mode < 1 || mode > 3) return 0;
    g_str.case_mode = mode;
    return 1;
}

int String_GetCaseMode() { return g_str.case_mode; }

// Modes other than 2 and 3 leave the text alone and report success, even for a null text.
int String_ApplyCaseModeTo(char* text, int mode) {
    if (mode == 2) return String_ToLower(text);
    if (mode == 3) return String_ToUpper(text);
    return 1;
}

int String_ApplyCaseMode(char* text) { return String_ApplyCaseModeTo(text, g_str.case_mode); }

// Selector 0 means the process-wide mode and 1 to 3 override it for this call. An unknown selector
// is refused here, unlike in String_ApplyCaseModeTo.
int String_ApplyCaseModeSel(char* text, int selector) {
    switch (selector) {
        case 0:
            return String_ApplyCaseMode(text);
        case 1:
            return 1;
        case 2:
            return String_ToLower(text);
        case 3:
            return String_ToUpper(text);
        default:
            return 0;
    }
}

int String_SetCompareMode(int mode) {
    if (mode == 1 || mode == 2) g_str.compare_mode = mode;
    return 0;
}

int String_GetCompareMode() { return g_str.compare_mode; }

// Returns 1 for equal, the reverse of strcmp. Two null pointers are equal, and null never equals a
// text, not even an empty one. Mode 0 takes the process-wide mode, and an unknown mode answers 0.
int String_Compare(const char* a, const char* b, int mode) {
    if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
    if (mode == 0) mode = g_str.compare_mode;
    if (mode == 1) return wendal_strcasecmp(a, b) == 0 ? 1 : 0;
    if (mode == 2) return std::strcmp(a, b) == 0 ? 1 : 0;
    return 0;
}

int String_IsEqual(const char* a, const char* b) { return String_Compare(a, b, 0); }

namespace strutil {
void reset_for_tests() { g_str.reset_for_tests(); }
}  // namespace strutil

// --- the tools' names for the scanners ------------------------------------------

int String_FindAnyOf(const char* text, size_t* pos, const char* set) {
    return String_FindAny(text, pos, set);
}

int String_SkipSet(const char* text, size_t* pos, const char* set) {
    return String_SkipAny(text, pos, set);
}

const char* String_GetSpan(const char* text, size_t* pos, const char* set) {
    // String_SpanAny accepts a run of exactly 4096 and moves *pos past it, so the old position is
    // kept to undo that. A null pos makes it return null, so the write to *pos below is never
    // reached with one.
    const size_t from = pos != nullptr ? *pos : 0;
    const char* run = String_SpanAny(text, pos, set);
    if (run != nullptr && std::strlen(run) >= STRING_BUFSIZE) {
        *pos = from;
        errno = ENOENT;
        return nullptr;
    }
    return run;
}
