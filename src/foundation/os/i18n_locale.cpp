// I18NUtils: conversions, the locale mapping, the active locale, arguments
// and UTF-8 helpers. UTF-8 <-> UTF-16 is done here (strict or replacing);
// every other code page goes through iconv with "UTF-16LE" as the pivot, so
// one table below names all code pages the system knows. The mapping is an
// ordered list keyed by hash and text: the hash keeps the file's order of
// shadowing, the text keeps two keys of equal hash apart.
//
// Divisions, in order: the code-page table; UTF-8 <-> UTF-16; iconv; the
// locale mapping (its file and entries); process-wide state; conversions;
// mapping look-ups; the active locale and arguments; UTF-8 helpers.
#define VRX_MODULE_PATH "src/os/i18n"
#include "foundation/os/i18n_locale.h"

#include <iconv.h>
#include <limits.h>
#include <stdlib.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/os/env.h"
#include "foundation/os/msg.h"
#include "foundation/util/utf.h"

// Converts text between code pages, maps locale and encoding names, and builds argument lists. A
// conversion decodes its source to UTF-16 with to_utf16 and encodes that with from_utf16; the
// public calls differ in who owns the output, how lengths are given and whether bad input fails or
// is replaced. MB2MB_convert joins the parts: names go through the mapping, become numbers and
// select the two conversions. One I18nState, which nothing here locks, holds the mapping, the last
// status, the active locale and the published arguments. Heap results come from calloc and belong
// to the caller.
static_assert(std::endian::native == std::endian::little, "UTF-16 pivot is UTF-16LE");

namespace {

constexpr char16_t kReplacement = 0xFFFD;

struct CodePageRow {
    unsigned int number;
    const char* name;
};

// Two numbers may share one iconv name, as 20932 and 51932 do with EUC-JP. UTF-8 has no row
// because it bypasses iconv, which is why known_code_page tests it separately.
constexpr CodePageRow kCodePages[] = {
    {1200, "UTF-16LE"},     {1201, "UTF-16BE"},    {20127, "ASCII"},      {437, "CP437"},
    {850, "CP850"},         {852, "CP852"},        {866, "CP866"},        {874, "CP874"},
    {932, "CP932"},         {936, "CP936"},        {949, "CP949"},        {950, "CP950"},
    {1250, "CP1250"},       {1251, "CP1251"},      {1252, "CP1252"},      {1253, "CP1253"},
    {1254, "CP1254"},       {1255, "CP1255"},      {1256, "CP1256"},      {1257, "CP1257"},
    {1258, "CP1258"},       {20866, "KOI8-R"},     {20932, "EUC-JP"},     {51932, "EUC-JP"},
    {51949, "EUC-KR"},      {54936, "GB18030"},    {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"}, {28599, "ISO-8859-9"}, {28605, "ISO-8859-15"},
    {50220, "ISO-2022-JP"},
};

bool known_code_page(unsigned int cp) {
    return cp == I18N_CP_UTF8 || vrx::i18n_detail::iconv_name(cp) != nullptr;
}

// ---- UTF-8 <-> UTF-16 ----------------------------------------------------

// Strict: false on the first invalid or cut sequence (errno EILSEQ).
bool utf8_to_utf16(std::string_view in, bool strict, std::u16string& out) {
    if (vrx::utf8_to_utf16(in, strict, out)) return true;
    errno = EILSEQ;
    return false;
}

void push_utf8(std::string& out, char32_t cp) { vrx::utf8_push(out, cp); }

// A lone surrogate cannot be held by UTF-8: it becomes '?'.
void utf16_to_utf8(std::u16string_view in, std::string& out) {
    out += vrx::utf16_to_utf8(in, U'?');
}

// ---- iconv ---------------------------------------------------------------

struct Iconv {
    iconv_t cd;
    Iconv(const char* to, const char* from) : cd(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    // iconv_open reports failure as -1, not null; that value must not be closed, so the destructor
    // asks ok() first.
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// Runs iconv over the whole input into out. On an invalid (EILSEQ) or cut
// (EINVAL) input unit, on_bad decides: it returns the input bytes to skip
// (after appending a stand-in to out), or 0 to fail.
template <typename OnBad>
bool run_iconv(Iconv& cv, const char* in, std::size_t n, std::string& out, OnBad on_bad) {
    char* src = const_cast<char*>(in);
    std::size_t left = n;
    char buf[4096];
    while (true) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        // Once the input is used up, a null input asks iconv to write whatever returns a stateful
        // encoding to its initial state, as ISO-2022-JP needs.
        std::size_t r = left > 0 ? iconv(cv.cd, &src, &left, &dst, &room)
                                 : iconv(cv.cd, nullptr, nullptr, &dst, &room);
        out.append(buf, static_cast<std::size_t>(dst - buf));
        if (r != static_cast<std::size_t>(-1)) {
            if (left == 0 && dst == buf) return true;  // flushed and nothing left
            continue;
        }
        // A full buffer is no failure: src and left have moved on, and the next round starts with
        // buf empty.
        if (errno == E2BIG) continue;
        if (errno == EILSEQ || errno == EINVAL) {
            std::size_t skip = on_bad(src, left, errno == EINVAL);
            if (skip == 0 || skip > left) return false;
            src += skip;
            left -= skip;
            continue;
        }
        return false;
    }
}

bool to_utf16(std::string_view in, unsigned int cp, bool strict, std::u16string& out) {
    if (cp == I18N_CP_UTF8) return utf8_to_utf16(in, strict, out);
    const char* name = vrx::i18n_detail::iconv_name(cp);
    if (name == nullptr) {
        errno = EINVAL;
        return false;
    }
    Iconv cv("UTF-16LE", name);
    if (!cv.ok()) return false;
    std::string bytes;
    bool ok = run_iconv(cv, in.data(), in.size(), bytes,
                        [&](const char*, std::size_t left, bool cut) -> std::size_t {
                            // Strict mode stops at the first bad byte. Otherwise a cut character
                            // swallows the rest of the input, and an invalid one costs a single
                            // byte, after which decoding resumes at the next.
                            if (strict) return 0;
                            bytes.append("\xFD\xFF", 2);  // U+FFFD, little-endian
                            return cut ? left : 1;
                        });
    if (!ok) {
        // This leaves EINVAL to mean an unknown page, which mb2wc2 relies on to stop retrying.
        if (errno == EINVAL) errno = EILSEQ;  // a cut character is invalid input too
        return false;
    }
    out.resize(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return true;
}

bool from_utf16(std::u16string_view in, unsigned int cp, std::string& out, bool strict = false) {
    if (cp == I18N_CP_UTF8) {
        // Checks pairs by hand because the replacing converter below would turn a lone surrogate
        // into '?' without failing. D83D DE00 passes as one pair; D83D followed by 0041 fails.
        if (strict) {
            for (std::size_t k = 0; k < in.size(); ++k) {
                const char16_t u = in[k];
                if (u >= 0xD800 && u <= 0xDBFF && k + 1 < in.size() && in[k + 1] >= 0xDC00 &&
                    in[k + 1] <= 0xDFFF) {
                    ++k;
                } else if (u >= 0xD800 && u <= 0xDFFF) {
                    errno = EILSEQ;
                    return false;
                }
            }
        }
        utf16_to_utf8(in, out);
        return true;
    }
    const char* name = vrx::i18n_detail::iconv_name(cp);
    if (name == nullptr) {
        errno = EINVAL;
        return false;
    }
    Iconv cv(name, "UTF-16LE");
    if (!cv.ok()) return false;
    const char* base = reinterpret_cast<const char*>(in.data());
    return run_iconv(cv, base, in.size() * 2, out,
                     [&](const char* at, std::size_t left, bool cut) -> std::size_t {
                         if (strict) {
                             // Also covers a cut unit, where iconv itself would have left EINVAL,
                             // the value used for an unknown page.
                             errno = EILSEQ;
                             return 0;
                         }
                         // The stand-in goes through the same converter, so a
                         // stateful target stays consistent.
                         char16_t q = u'?';
                         char* qs = reinterpret_cast<char*>(&q);
                         std::size_t ql = 2;
                         char qb[16];
                         char* qd = qb;
                         std::size_t qr = sizeof qb;
                         if (iconv(cv.cd, &qs, &ql, &qd, &qr) == static_cast<std::size_t>(-1)) {
                             return 0;
                         }
                         out.append(qb, static_cast<std::size_t>(qd - qb));
                         if (cut || left < 2) return left;
                         char16_t u;
                         std::memcpy(&u, at, 2);
                         // A surrogate pair is one character, so it is skipped whole: D83D DE00
                         // sent to CP1252 gives one '?', not two.
                         if (u >= 0xD800 && u <= 0xDBFF && left >= 4) {
                             char16_t v;
                             std::memcpy(&v, at + 2, 2);
                             if (v >= 0xDC00 && v <= 0xDFFF) return 4;
                         }
                         return 2;
                     });
}

bool equal_ignore_case(const char* a, const char* b) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
    for (; *a && *b; ++a, ++b) {
        if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

bool is_utf16_page(unsigned int cp) { return cp == 1200 || cp == 1201; }

// Copies n elements to a calloc block that the caller releases with free. The extra zeroed
// elements serve as terminator, and since callers ask for at least one, the size is not zero for
// empty text.
template <typename T>
T* heap_copy(const T* data, std::size_t n, std::size_t zeros) {
    auto* p = static_cast<T*>(std::calloc(n + zeros, sizeof(T)));
    if (p == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (n > 0) std::memcpy(p, data, n * sizeof(T));
    return p;
}

std::size_t u16_length(const char16_t* s) {
    std::size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// Accepts a whole decimal number above 0: "1252" passes, while "", "0", "1252x" and a number too
// big for unsigned int are refused. It does not ask whether the page is known.
bool parse_code_page(const char* text, unsigned int* cp) {
    if (text == nullptr) return false;
    const char* end = text + std::strlen(text);
    unsigned int v = 0;
    auto [p, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || p != end || v == 0) return false;
    *cp = v;
    return true;
}

// ---- the locale mapping --------------------------------------------------

struct MapEntry {
    double hash;
    std::string key;
    std::string value;
};

// Ascending hash; a new entry goes in front of the first entry of equal or
// greater hash, so the newest of equal keys is found first. A list keeps
// every returned value at its address.
struct MapList {
    std::list<MapEntry> entries;

    void insert(std::string key, std::string value) {
        double h = I18N_Hash(key.c_str());
        auto it = entries.begin();
        while (it != entries.end() && it->hash < h) ++it;
        entries.insert(it, MapEntry{h, std::move(key), std::move(value)});
    }
    const std::string* lookup(std::string_view key) const {
        double h = I18N_Hash(std::string(key).c_str());
        for (const auto& e : entries) {
            if (e.hash == h && e.key == key) return &e.value;
        }
        return nullptr;
    }
};

constexpr const char* kSections[] = {
    "[Windows Locales]",
    "[Solaris Locales]",
    "[HPUX Locales]",
    "[Linux Locales]",
    "[AIX Locales]",
    "[Unix Locales]",
    "[Solaris Encoding Aliases]",
    "[HPUX Encoding Aliases]",
    "[Linux Encoding Aliases]",
    "[AIX Encoding Aliases]",
    "[Windows Encoding Aliases]",
};
// Keys are section, ':' and name, so these two must equal a header in kSections character for
// character, or entries from a file could not be found.
constexpr const char* kLocales = "[Windows Locales]";
constexpr const char* kAliases = "[Windows Encoding Aliases]";
constexpr std::size_t kMaxMappingLine = 1023;

// "ja_JP.eucJP" becomes "eucJP"; a name without a dot stays whole, and "a.b.c" keeps "b.c".
std::string after_first_dot(std::string_view s) {
    std::size_t dot = s.find('.');
    return std::string(dot == std::string_view::npos ? s : s.substr(dot + 1));
}

std::string trimmed(std::string_view s) {
    // I18N_TrimBlanks edits in place, so it needs a private copy; the return value is a new string
    // made before that copy goes.
    std::string copy(s);
    return I18N_TrimBlanks(copy.data());
}

// Returns false just when the file cannot be opened. A file that opens but holds no usable line
// still counts as loaded, so the built-in pairs are then not used.
bool load_mapping_file(MapList& list, const char* path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    const char* section = nullptr;
    while (std::getline(in, line)) {
        // Drops the whole line, not just its tail; 1023 characters still pass.
        if (line.size() > kMaxMappingLine) continue;  // not a line of this format
        if (!line.empty() && line[0] == '[') {
            section = nullptr;  // an unknown header ends the current section
            for (const char* h : kSections) {
                if (line.compare(0, std::strlen(h), h) == 0) section = h;
            }
            continue;
        }
        if (section == nullptr) continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string name = trimmed(std::string_view(line).substr(0, eq));
        std::string value = after_first_dot(trimmed(std::string_view(line).substr(eq + 1)));
        // For the same key a later line shadows an earlier one, since insert places it in front. A
        // value such as ja_JP.PCK is stored as PCK.
        list.insert(std::string(section) + ":" + name, std::move(value));
    }
    return true;
}

// Fills the locale section alone. With these pairs an alias look-up misses and falls back to the
// shortened name, so "1252" maps to itself.
void load_builtin_mapping(MapList& list) {
    static constexpr std::pair<const char*, const char*> kPairs[] = {
        {"ja", "eucJP"},
        {"ja_JP.eucJP", "eucJP"},
        {"ko", "EUC-KR"},
        {"ko_KR.EUC", "EUC-KR"},
        {"zh", "gb18030"},
        {"zh_CN.GB18030", "gb18030"},
        {"zh_TW.BIG5", "zh_TW-big5"},
        {"ISO8859-1", "8859-1"},
        {"ISO8859-2", "8859-2"},
        {"ISO8859-3", "8859-3"},
        {"ISO8859-4", "8859-4"},
        {"ISO8859-5", "8859-5"},
        {"ISO8859-6", "8859-6"},
        {"ISO8859-7", "8859-7"},
        {"C", "8859-1"},
    };
    for (const auto& [name, value] : kPairs) list.insert(std::string(kLocales) + ":" + name, value);
}

// ---- process-wide state --------------------------------------------------

struct I18nState {
    // 0 after success, -1 for a failed conversion and -2 when the encodings cannot be used; read
    // through I18N_GetConvertedLength.
    int status = 0;
    bool mapping_loaded = false;
    MapList mapping;
    bool locale_set = false;
    std::string active_locale;
    std::vector<std::string> args;
    // Points into args, so both must be replaced together, as publish_args does.
    std::vector<char*> argv;

    void reset_for_tests() { *this = I18nState(); }
};

I18nState& state() {
    static I18nState s;
    return s;
}

// The strings are moved to their final place before their addresses are taken, because short
// strings can keep their characters inside the object. The null at the end follows the argv
// convention and is not counted. Arrays published earlier become invalid.
int publish_args(I18nState& s, std::vector<std::string> args, int* count, char*** vector) {
    s.args = std::move(args);
    s.argv.clear();
    for (auto& a : s.args) s.argv.push_back(a.data());
    s.argv.push_back(nullptr);
    if (count) *count = static_cast<int>(s.args.size());
    if (vector) *vector = s.argv.data();
    return 1;
}

std::string module_path() {
    char buf[PATH_MAX];
    if (realpath("/proc/self/exe", buf) == nullptr) return "./UNKNOWN";
    return buf;
}

std::vector<std::string> system_arguments() {
    std::vector<std::string> args;
    // The kernel ends each argument with a NUL, so empty arguments survive and the last NUL adds
    // no extra one.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

// Byte length of the UTF-8 character at s by its lead byte, stopping at a
// terminator inside it; sets *cut when the character is cut short.
std::size_t lead_length(const unsigned char* s, bool* cut) {
    // s must not be at its terminator: a zero byte counts as a one-byte character and the caller
    // would step past the end. E3 81 00 gives 2 with *cut set. Following bytes are tested for zero
    // but not for being continuation bytes, and a stray one in lead position falls to 6.
    unsigned char b = s[0];
    std::size_t n = b < 0x80             ? 1
                    : (b & 0xE0) == 0xC0 ? 2
                    : (b & 0xF0) == 0xE0 ? 3
                    : (b & 0xF8) == 0xF0 ? 4
                    : (b & 0xFC) == 0xF8 ? 5
                                         : 6;
    *cut = false;
    for (std::size_t i = 1; i < n; ++i) {
        if (s[i] == 0) {
            *cut = true;
            return i;
        }
    }
    return n;
}

std::size_t utf8_char_count(const char* text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t count = 0;
    bool cut;
    while (*s != 0) {
        s += lead_length(s, &cut);
        ++count;
    }
    return count;
}

void warn_wide_range() {
    std::fputs("Warning: Character outside the wide char (unsigned short) range.\n", stderr);
}

}  // namespace

// ---- conversions -----------------------------------------------------------

char16_t* MB2WC(const char* text, int length, unsigned int code_page) {
    if (text == nullptr) return nullptr;
    // A negative length means the text ends at its NUL; otherwise the count is taken as is and may
    // span embedded NULs.
    std::string_view in(text, length < 0 ? std::strlen(text) : static_cast<std::size_t>(length));
    std::u16string out;
    if (!to_utf16(in, code_page, false, out)) return nullptr;
    return heap_copy(out.data(), out.size(), 1);
}

char* WC2MB(const char16_t* text, int length, unsigned int code_page) {
    if (text == nullptr) return nullptr;
    std::u16string_view in(text, length < 0 ? u16_length(text) : static_cast<std::size_t>(length));
    std::string out;
    if (!from_utf16(in, code_page, out)) return nullptr;
    // Four zero bytes also end the text for a target with wider units, such as UTF-16.
    return heap_copy(out.data(), out.size(), 4);
}

int WC2MB2(const char16_t* text, int length, unsigned int code_page, char* out,
           std::size_t out_size) {
    if (text == nullptr) {
        Msg_Print(MSG_ERROR, "WC2MB2: string is NULL.\n");
        return -1;
    }
    std::u16string_view in(text, length < 0 ? u16_length(text) : static_cast<std::size_t>(length));
    std::string bytes;
    std::size_t terminator = is_utf16_page(code_page) ? 2 : 1;
    bool ok = from_utf16(in, code_page, bytes);
    // With a negative length the terminator has to fit too: "abc" to a one-byte page needs 4 bytes
    // then, but 3 when the length is given as 3.
    if (ok && (bytes.size() > out_size || (length < 0 && bytes.size() + terminator > out_size) ||
               bytes.size() > static_cast<std::size_t>(INT_MAX))) {
        errno = ERANGE;
        ok = false;
    }
    if (!ok) {
        int err = errno;
        Msg_Print(MSG_ERROR, "WideCharToMultiByte failed (%d).\n", err);
        state().status = -1;
        errno = err;
        return 0;
    }
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    for (std::size_t i = 0; i < terminator && bytes.size() + i < out_size; ++i) {
        out[bytes.size() + i] = '\0';
    }
    return static_cast<int>(bytes.size());
}

namespace {

// MB2WC2's work on a known byte count; keeps embedded NULs for binary data.
bool mb2wc2(const char* text, std::size_t length, unsigned int code_page, std::u16string& out,
            int* left_over) {
    // Drops up to 9 bytes from the end until the strict conversion succeeds, so a chunk cut inside
    // a character still converts. In UTF-8, 'a' E3 81 fails at 3 and 2 bytes and succeeds at 1,
    // with left_over 2. A bad byte that lies before the last 9 fails each try.
    int dropped = 0;
    int err = 0;
    for (; dropped <= 9 && static_cast<std::size_t>(dropped) <= length; ++dropped) {
        std::size_t n = length - static_cast<std::size_t>(dropped);
        out.clear();
        if (n == 0) {
            err = EINVAL;  // nothing left to convert is no conversion
            continue;
        }
        if (to_utf16(std::string_view(text, n), code_page, true, out)) {
            if (left_over) *left_over = dropped;
            return true;
        }
        err = errno;
        // Dropping bytes cannot help when the page itself is unknown.
        if (err == EINVAL && !known_code_page(code_page)) break;
    }
    if (dropped > 9) dropped = 9;
    Msg_Print(MSG_ERROR, "iLeft %d MultiByteToWideChar failed (%d).\n", dropped, err);
    errno = err;
    return false;
}

}  // namespace

char16_t* MB2WC2(const char* text, int length, unsigned int code_page, int* left_over) {
    if (text == nullptr) {
        Msg_Print(MSG_ERROR, "MB2WC2: string is NULL.\n");
        return nullptr;
    }
    std::size_t n = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
    std::u16string out;
    if (!mb2wc2(text, n, code_page, out, left_over)) return nullptr;
    return heap_copy(out.data(), out.size(), 1);
}

char* I18N_ConvertText(const char* text, const char* from, const char* to) {
    unsigned int cf = 0, ct = 0;
    if (text == nullptr || !parse_code_page(from, &cf) || !parse_code_page(to, &ct)) {
        errno = EINVAL;
        return nullptr;
    }
    std::u16string wide;
    // A UTF-16 text contains zero bytes, so strlen would stop early; it is measured in 16-bit
    // units up to a zero unit.
    if (std::strcmp(from, "1200") == 0) {
        // The caller's text is char16_t data; it need not be aligned.
        std::size_t n = 0;
        char16_t u;
        while (std::memcpy(&u, text + 2 * n, 2), u != 0) ++n;
        wide.resize(n);
        std::memcpy(wide.data(), text, n * 2);
    } else if (!to_utf16(text, cf, false, wide)) {
        return nullptr;
    }
    std::string out;
    if (!from_utf16(wide, ct, out)) return nullptr;
    return heap_copy(out.data(), out.size(), 4);
}

// Runs both steps strictly and discards the result. UTF-16 as source is refused because text is
// taken up to its first zero byte.
int I18N_ConvertsExactly(const char* text, const char* from, const char* to) {
    unsigned int cf = 0, ct = 0;
    if (text == nullptr || !parse_code_page(from, &cf) || !parse_code_page(to, &ct) ||
        is_utf16_page(cf)) {
        errno = EINVAL;
        return 0;
    }
    std::u16string wide;
    if (!to_utf16(text, cf, true, wide)) return 0;
    // The decoded text is already UTF-16, so nothing can be lost on the way to it.
    if (is_utf16_page(ct)) return 1;
    std::string out;
    if (!from_utf16(wide, ct, out, true)) {
        if (errno != EINVAL) errno = EILSEQ;
        return 0;
    }
    return 1;
}

// Takes a byte count and reports one, so data with embedded zero bytes passes through whole.
// *out_len is set to 0 first, so a refused argument or failed conversion leaves 0 there.
char* I18N_ConvertBytes(const char* data, int len, const char* from, const char* to, int* out_len) {
    unsigned int cf = 0, ct = 0;
    if (out_len != nullptr) *out_len = 0;
    if (data == nullptr || len < 0 || out_len == nullptr || !parse_code_page(from, &cf) ||
        !parse_code_page(to, &ct) || cf == 1201 || ct == 1201) {
        errno = EINVAL;
        return nullptr;
    }
    std::u16string wide;
    if (cf == I18N_CP_UTF16) {
        wide.resize(static_cast<std::size_t>(len) / 2);
        if (!wide.empty()) std::memcpy(wide.data(), data, wide.size() * 2);
    } else if (!to_utf16(std::string_view(data, static_cast<std::size_t>(len)), cf, false, wide)) {
        return nullptr;
    }
    std::string out;
    if (ct == I18N_CP_UTF16) {
        out.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    } else if (!from_utf16(wide, ct, out)) {
        return nullptr;
    }
    *out_len = static_cast<int>(out.size());
    return heap_copy(out.data(), out.size(), 4);
}

// Keeps no state; the 1 it returns merely means that the two names are present and differ,
// ignoring case.
int MB2MB_init(const char* from, const char* to) {
    if (from == nullptr || to == nullptr || *from == '\0' || *to == '\0') {
        Msg_Print(MSG_ERROR, "MB2MB_init() failed - no codesets specified.\n");
        return -1;
    }
    if (equal_ignore_case(from, to)) {
        Msg_Print(MSG_ERROR, "MB2MB_init() failed - same codesets '%s' specified.\n", from);
        return -1;
    }
    return 1;
}

void MB2MB_end(int /*handle*/) {}

int MB2MB_convert(const char* from, const char* to, const char* data, int* length, char* out,
                  std::size_t out_size) {
    I18nState& s = state();
    s.status = 0;
    // uf stays valid while the second call may add an entry, since the mapping is a list.
    const char* uf = from ? I18N_MapEncoding(from, 1) : nullptr;
    const char* ut = to ? I18N_MapEncoding(to, 1) : nullptr;
    // Null names reach MB2MB_init and end here with status -2, so from and the mapped names are
    // non-null below.
    int handle = MB2MB_init(uf, ut);
    if (handle < 0) {
        s.status = -2;
        return 0;
    }
    unsigned int cf = 0, ct = 0;
    for (auto [name, cp] : {std::pair{uf, &cf}, std::pair{ut, &ct}}) {
        if (!parse_code_page(name, cp) || !known_code_page(*cp)) {
            Msg_Print(MSG_ERROR, "unknown encoding %s\n", name);
            s.status = -2;
            return 0;
        }
    }
    if (data == nullptr || length == nullptr || *length < 0 || out == nullptr) {
        errno = EINVAL;
        s.status = -1;
        return 0;
    }
    int written = 0;
    std::u16string wide;
    if (std::strcmp(from, "1200") == 0) {
        // A cut last unit is left for the next chunk like a cut character.
        std::size_t units = static_cast<std::size_t>(*length) / 2;
        wide.resize(units);
        std::memcpy(wide.data(), data, units * 2);
        *length = *length % 2;
    } else {
        // *length changes meaning on return: in, the bytes offered; out, the bytes at the end not
        // consumed, to be offered again with the next chunk.
        int left = 0;
        if (!mb2wc2(data, static_cast<std::size_t>(*length), cf, wide, &left)) {
            s.status = -1;
            MB2MB_end(handle);
            return 0;
        }
        *length = left;
    }
    written = WC2MB2(wide.data(), static_cast<int>(wide.size()), ct, out, out_size);
    MB2MB_end(handle);
    // An empty result without an error also counts as a failure here.
    if (written == 0 && s.status == 0) s.status = -1;
    return written;
}

// Returns the status code of the last MB2MB_convert or failed WC2MB2, not a length. MB2MB_convert
// resets it to 0; WC2MB2 on its own does not.
int I18N_GetConvertedLength() { return state().status; }

// ---- mapping ---------------------------------------------------------------

const char* I18N_MapEncoding(const char* name, int alias) {
    if (name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    I18nState& s = state();
    if (!s.mapping_loaded) {
        // Set before loading, so the file is tried once and not again after a failure.
        s.mapping_loaded = true;
        const char* file = Env_Get("VRX_LOCALE_MAPPING_FILE");
        if (file == nullptr || !load_mapping_file(s.mapping, file)) load_builtin_mapping(s.mapping);
    }
    std::string key = std::string(alias ? kAliases : kLocales) + ":" + name;
    if (const std::string* hit = s.mapping.lookup(key)) return hit->c_str();
    // A miss is remembered in its shortened form.
    s.mapping.insert(key, after_first_dot(name));
    // Cannot miss, since the entry was just added under the same key; the entry stays, so repeated
    // calls return the same address.
    return s.mapping.lookup(key)->c_str();
}

const char* I18N_UnaliasEncoding(const char* name) { return I18N_MapEncoding(name, 1); }

double I18N_Hash(const char* text) {
    // The integer sum times pi: equal sums give exactly equal hashes.
    unsigned long long sum = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    // Weights each byte by its place: "ab" is 1*97 + 2*98 = 293, and "ca" is 1*99 + 2*97 = 293 as
    // well, which is why look-ups compare the key too.
    for (unsigned long long pos = 1; *s != 0; ++s, ++pos) sum += pos * *s;
    return static_cast<double>(sum) * 3.141592653589793;
}

// Moves the text to the front of its own buffer and returns the pointer it was given, so a heap
// text can still be freed through it. Line ends are trimmed at the tail alone: two blanks, "ab", a
// blank and CR LF become "ab".
char* I18N_TrimBlanks(char* text) {
    if (text == nullptr) return nullptr;
    char* start = text;
    while (*start == ' ' || *start == '\t') ++start;
    std::size_t n = std::strlen(start);
    while (n > 0 && (start[n - 1] == ' ' || start[n - 1] == '\t' || start[n - 1] == '\n' ||
                     start[n - 1] == '\r')) {
        --n;
    }
    std::memmove(text, start, n);
    text[n] = '\0';
    return text;
}

char* I18N_StrDup(const char* text) {
    if (text == nullptr) return nullptr;
    return heap_copy(text, std::strlen(text), 1);
}

// ---- active locale and arguments --------------------------------------------

const char* I18N_GetActiveLocale() {
    I18nState& s = state();
    if (!s.locale_set) {
        s.locale_set = true;
        // Overwrites a value inherited from the parent process. Env_Set asserts the main thread,
        // so the first call belongs there; later calls use the stored copy and ignore changes to
        // the variable.
        Env_Set("VRX_LOCALE", "65001");
        const char* v = Env_Get("VRX_LOCALE");
        s.active_locale = v ? v : "65001";
    }
    return s.active_locale.c_str();
}

int I18N_GetArgvUtf8(int argc, char** argv, int* count, char*** vector, int module_name) {
    std::vector<std::string> args;
    // A null argv means the process's own command line as the system reports it.
    if (argv != nullptr) {
        for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
    } else {
        args = system_arguments();
    }
    if (module_name) {
        if (args.empty()) args.emplace_back();
        args[0] = module_path();
    }
    return publish_args(state(), std::move(args), count, vector);
}

int I18N_GetArgvUtf8Split(int* count, char*** vector) {
    return I18N_GetArgvUtf8(0, nullptr, count, vector, 1);
}

int I18N_SplitCommandLine(const char* command_line, int* count, char*** vector) {
    // The module path is put first, so the first word of the command line becomes argument 1.
    std::vector<std::string> args{module_path()};
    std::string cur;
    bool in_arg = false, quoted = false;
    for (const char* p = command_line ? command_line : ""; *p != '\0' && *p != '\n'; ++p) {
        // Quotes switch blank-splitting off and on and are dropped. The line a "b c"d "" gives a,
        // b cd and an empty argument; in_arg is what lets the empty one count. A line end stops
        // the scan even inside quotes.
        if (*p == '"') {
            quoted = !quoted;
            in_arg = true;
        } else if ((*p == ' ' || *p == '\t') && !quoted) {
            if (in_arg) args.push_back(std::move(cur));
            // A moved-from string has no guaranteed contents, so it is emptied explicitly.
            cur.clear();
            in_arg = false;
        } else {
            cur.push_back(*p);
            in_arg = true;
        }
    }
    if (in_arg) args.push_back(std::move(cur));
    return publish_args(state(), std::move(args), count, vector);
}

// ---- UTF-8 helpers -----------------------------------------------------------

int I18N_CodePointUtf8Length(uint16_t code_point) {
    return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : 3;
}

int I18N_CodePointToUtf8(char* out, uint16_t code_point) {
    std::string bytes;
    if (code_point < 0x800) {
        push_utf8(bytes, code_point);
    } else {
        // Three bytes for every other value, surrogates included.
        bytes.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        // For 0x20AC the three bytes are E2 82 AC.
        bytes.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        bytes.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
    // No terminator is written; with a null out the call just measures.
    if (out != nullptr) std::memcpy(out, bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
}

int I18N_Utf8ToCodePoint(uint16_t* out, const char* text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    // Tested first, as lead_length would count the terminator as a character.
    if (s[0] == 0) {
        if (out) *out = 0;
        return 0;
    }
    bool cut;
    std::size_t n = lead_length(s, &cut);
    if (cut) {
        if (out) *out = kReplacement;
        return static_cast<int>(n);
    }
    uint16_t v;
    switch (n) {
        case 1:
            v = s[0];
            break;
        case 2:
            // C3 A9: 03 shifted left by 6 is C0, and adding 29 gives E9.
            v = static_cast<uint16_t>(((s[0] & 0x1F) << 6) | (s[1] & 0x3F));
            break;
        case 3:
            v = static_cast<uint16_t>(((s[0] & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
            break;
        default:
            // Returns 0 and leaves *out alone, so a loop advancing by the result would stand
            // still; I18N_Utf8ToCodePoints handles such characters itself.
            warn_wide_range();
            return 0;
    }
    if (out) *out = v;
    return static_cast<int>(n);
}

int I18N_Utf8ToCodePoints(uint16_t* out, const char* text) {
    if (text == nullptr) return 0;
    std::size_t count = utf8_char_count(text);
    // The measuring call counts the terminating 0, the writing call does not: for "ab" they return
    // 3 and 2.
    if (out == nullptr) return static_cast<int>(count + 1);
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    bool warned = false;
    for (std::size_t i = 0; i < count; ++i) {
        bool cut;
        std::size_t n = lead_length(s, &cut);
        // A cut character goes the other way, where I18N_Utf8ToCodePoint writes the replacement.
        if (n >= 4 && !cut) {
            // Outside 16 bits: one replacement for the whole character.
            if (!warned) warn_wide_range();
            warned = true;
            out[i] = kReplacement;
        } else {
            I18N_Utf8ToCodePoint(&out[i], reinterpret_cast<const char*>(s));
        }
        s += n;
    }
    out[count] = 0;
    return static_cast<int>(count);
}

namespace vrx::i18n_detail {

const char* iconv_name(unsigned int code_page) {
    for (const auto& row : kCodePages) {
        if (row.number == code_page) return row.name;
    }
    return nullptr;
}

void reset_for_tests() { state().reset_for_tests(); }

}  // namespace vrx::i18n_detail

// --- used by the tools' builds --------------------------------------------------

int I18N_WideToUtf8(char* out, const char16_t* text) {
    if (text == nullptr) return 0;
    const std::string utf8 = vrx::utf16_to_utf8(text);
    // Measuring includes the terminator in the result; writing stores it but leaves it out of the
    // count.
    if (out == nullptr) return static_cast<int>(utf8.size()) + 1;
    std::memcpy(out, utf8.c_str(), utf8.size() + 1);
    return static_cast<int>(utf8.size());
}
