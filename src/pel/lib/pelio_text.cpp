// The script I/O library's text conversions. Code pages go through the
// locale module (the active code page is 65001, so the active-locale forms
// copy bytes unchanged); references and escapes above U+FFFF are written as
// a full code point (references) or a surrogate pair (escapes) and joined
// again on reading. A decoder that fails leaves the script's text as it was.
#include "pel/lib/pelio_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/os/i18n_locale.h"
#include "foundation/util/utf.h"
#include "foundation/value/bnry.h"
#include "foundation/value/dstr.h"

namespace pelio_text {

// Converts script text between code pages, XML references and prefixed hex escapes, and offers a
// few byte and delimiter checks. The pelio_text functions do the work on C++ strings and report
// failure by a flag; the pelio functions wrap them, turn failure into an empty text and park the
// result in one shared state record. A returned text pointer therefore holds only until the next
// call that stores a text. Binary conversion keeps its own reusable buffer, allocated in the
// context opened here, and leaves its count of unread input for a separate query.
MTXID module_mtx() {
    static MTXID m = mtx_open(__FILE__, __LINE__);
    return m;
}

namespace {
bool is_wide(const char* cp) {
    // These two numbers are the UTF-16 code pages, whose text contains NUL bytes and so can't
    // travel as a C string.
    return cp != nullptr && (std::strcmp(cp, "1200") == 0 || std::strcmp(cp, "1201") == 0);
}
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(a[k])) !=
            std::tolower(static_cast<unsigned char>(b[k])))
            return false;
    return true;
}
// Joins a high and a low surrogate; 0 when they are not a pair.
char32_t join_pair(char32_t hi, char32_t lo) {
    // The range check also turns away a high half followed by an ordinary character, which callers
    // treat as malformed input.
    if (hi < 0xD800 || hi > 0xDBFF || lo < 0xDC00 || lo > 0xDFFF) return 0;
    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
}
bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Decodes the whole text into code points; false at invalid UTF-8.
template <typename Fn>
bool each_char(std::string_view in, Fn fn) {
    while (!in.empty()) {
        char32_t cp = 0;
        size_t bad = 0;
        const size_t n = vrx::utf8_decode(in, &cp, &bad);
        if (n == 0) {
            // Characters before the bad byte have already been passed to fn, so a caller must
            // discard what it built when this returns false.
            errno = EILSEQ;
            return false;
        }
        fn(cp, in.substr(0, n));
        in.remove_prefix(n);
    }
    return true;
}
}  // namespace

bool convert(const char* data, int len, const char* from, const char* to, bool wide,
             std::string* out) {
    out->clear();
    if (data == nullptr || from == nullptr || to == nullptr) {
        errno = EINVAL;
        return false;
    }
    // Without this test a UTF-16 result would be cut at its first NUL when handed on as text.
    if (!wide && (is_wide(from) || is_wide(to))) {
        errno = EINVAL;
        return false;
    }
    // A negative length means the data ends at its NUL; wide data needs an explicit length.
    if (len < 0) len = static_cast<int>(std::strlen(data));
    int n = 0;
    char* r = I18N_ConvertBytes(data, len, from, to, &n);
    if (r == nullptr) return false;
    // The converter's result is copied by its reported length, so embedded NUL bytes survive, and
    // is then freed here.
    out->assign(r, static_cast<size_t>(n));
    std::free(r);
    return true;
}

std::string latin1_xml(const char* text, bool* ok) {
    std::string out;
    *ok = each_char(text != nullptr ? text : "", [&](char32_t cp, std::string_view) {
        // Latin-1 equals the first 256 code points, so U+00E9 becomes the single byte E9, while
        // U+20AC becomes the reference &#x20ac;.
        if (cp < 256) {
            out += static_cast<char>(cp);
        } else {
            char ref[16];
            std::snprintf(ref, sizeof ref, "&#x%04x;", static_cast<unsigned>(cp));
            out += ref;
        }
    });
    // Half a result is never returned: one invalid sequence empties the whole text.
    if (!*ok) out.clear();
    return out;
}

// Copies bytes until it meets "&#x", then decodes hex digits up to the semicolon. Decimal and
// named references are not recognised and pass through as they are. The caller must pass a
// non-null text and a length of zero or more.
bool translate_references(const char* text, int len, std::string* out) {
    out->clear();
    const std::string_view in(text, static_cast<size_t>(len));
    char32_t pending = 0;  // a high surrogate waiting for its low half
    size_t k = 0;
    while (k < in.size()) {
        // A bare "&#x" at the very end has no room for a digit and is copied as plain text rather
        // than refused.
        if (in.compare(k, 3, "&#x") != 0 || in.size() - k < 4) {
            // A high surrogate must be followed directly by the reference to its low half; any
            // byte between them makes the text malformed.
            if (pending != 0) return false;
            *out += in[k++];
            continue;
        }
        size_t j = k + 3;
        char32_t cp = 0;
        int digits = 0;
        for (; j < in.size() && in[j] != ';'; ++j) {
            const int v = hexval(in[j]);
            // Six digits are enough for 10FFFF and keep cp far from overflowing; leading zeros
            // count towards the six.
            if (v < 0 || ++digits > 6) return false;
            cp = cp * 16 + static_cast<char32_t>(v);
        }
        // Refuses a missing semicolon, an empty reference and a code point past Unicode. Zero is
        // refused too, since a NUL would end the script's text early.
        if (j >= in.size() || digits == 0 || cp == 0 || cp > 0x10FFFF) return false;
        k = j + 1;
        if (pending != 0) {
            const char32_t full = join_pair(pending, cp);
            if (full == 0) return false;
            vrx::utf8_push(*out, full);
            pending = 0;
        } else if (cp >= 0xD800 && cp <= 0xDBFF) {
            pending = cp;
        } else if (is_surrogate(cp)) {
            return false;
        } else {
            vrx::utf8_push(*out, cp);
        }
    }
    // A high half left over at the end of the text is also an error.
    return pending == 0;
}

// Looks only inside the first "<?" ... "?>" pair and falls back to "UTF8" whenever a piece is
// missing or the quoted value is empty. The name is returned as written, without checking that it
// is known.
std::string xml_encoding(const char* xml) {
    const std::string_view in(xml != nullptr ? xml : "");
    const size_t open = in.find("<?");
    if (open == std::string_view::npos) return "UTF8";
    const size_t close = in.find("?>", open + 2);
    if (close == std::string_view::npos) return "UTF8";
    const std::string_view decl = in.substr(open + 2, close - open - 2);
    const size_t at = decl.find("encoding=");
    if (at == std::string_view::npos) return "UTF8";
    // The 9 skips "encoding=". The quote found here decides which quote must close the value, so
    // single and double quotes both work.
    const size_t q = decl.find_first_of("\"'", at + 9);
    if (q == std::string_view::npos) return "UTF8";
    const size_t e = decl.find(decl[q], q + 1);
    if (e == std::string_view::npos || e == q + 1) return "UTF8";
    return std::string(decl.substr(q + 1, e - q - 1));
}

// Only these two names are known, compared without regard to case; an empty result means there is
// no equivalent.
std::string sys_encoding(const char* name) {
    if (name == nullptr) return "";
    if (equal_nocase(name, "UTF8")) return "65001";
    if (equal_nocase(name, "ISO-8859-1")) return "1252";
    return "";
}

}  // namespace pelio_text

namespace pelio {
namespace {
using namespace pelio_text;

// Shared by the functions below: the last text answered, the reusable output of Pelio_mb2mb2, and
// the input bytes that its last conversion left unread.
struct TextState {
    std::string text;
    bnry* conv = nullptr;
    int ileft = 0;
};
TextState& st() {
    static TextState s;
    return s;
}
const char* answer(std::string v) {
    st().text = std::move(v);
    return st().text.c_str();
}
const char* convert_text(const char* text, const char* from, const char* to) {
    std::string out;
    // On failure the stored text is not replaced; a constant empty string is returned instead.
    if (!convert(text, -1, from, to, false, &out)) return "";
    return answer(std::move(out));
}
// Sets the script's string to the decoded text (through the value library,
// so the record's length is right) and answers it.
const char* set_cell(CCallStringCell c, std::string v) {
    dval* cell = c.cell;
    // The cell is written only when its type bits say string; otherwise the decoded text is just
    // returned.
    if (cell != nullptr && (cell->header >> dval::BT_SHIFT) == BT_STRING) {
        // A string cell keeps the handle of its memory context in utlval, and the new record must
        // be allocated there.
        const int32_t mtx = cell->utlval;
        const auto n = static_cast<int32_t>(v.size());
        if ((cell->header & dval::ABSP) && cell->ptrval.pval != nullptr) {
            // The returned record replaces the old pointer, as setting the text may give back a
            // different record.
            dstr* s = dstr_set(mtx, static_cast<dstr*>(cell->ptrval.pval), v.c_str(), n);
            // A cell without a record yet gets one only for a non-empty text; an empty text leaves
            // it as it is.
            if (s != nullptr) cell->ptrval.pval = s;
        } else if (mtx != MTXID_BAD && !v.empty()) {
            dstr* s = dstr_create(mtx, v.c_str(), n);
            if (s != nullptr) {
                cell->header |= dval::ABSP;
                cell->ptrval.pval = s;
            }
        }
    }
    // The move comes last because the calls above still read v.
    return answer(std::move(v));
}
}  // namespace

const char* Pelio_getActiveLocale() { return I18N_GetActiveLocale(); }

int Pelio_is_valid_in_encoding(const char* text, const char* code_page) {
    if (text == nullptr || code_page == nullptr || is_wide(code_page)) return 0;
    return I18N_ConvertsExactly(text, "65001", code_page);
}

const char* Pelio_mb2mb(const char* text, const char* from, const char* to) {
    return convert_text(text, from, to);
}

const bnry* Pelio_mb2mb2(const char* from, const char* to, bnry* data) {
    TextState& s = st();
    const MTXID m = module_mtx();
    const int32_t n = data != nullptr ? bnry_len(data) : 0;
    // Allows three output bytes for each input byte, with a floor of 8000. Above 0x20000000 input
    // bytes the tripling is dropped, which keeps the product within 32 bits.
    const int32_t want = std::max<int32_t>(8000, n > 0x20000000 ? n : 3 * n);
    // Gives back a buffer that one large conversion left behind. For 1000 input bytes want is
    // 8000, so a buffer is dropped once its capacity exceeds 120000.
    if (s.conv != nullptr && s.conv->capacity > 50000 && s.conv->capacity > 15 * want) {
        bnry_free(m, s.conv);
        s.conv = nullptr;
    }
    if (s.conv == nullptr) s.conv = bnry_create(m, nullptr, 0);
    if (s.conv == nullptr) return nullptr;
    bnry_clear(s.conv);
    if (n == 0) {
        s.ileft = 0;
        return s.conv;
    }
    bnry* r = bnry_reserve(m, s.conv, want);
    if (r == nullptr) return nullptr;
    s.conv = r;
    s.ileft = -1;
    int left = n;
    const int w = MB2MB_convert(from, to, reinterpret_cast<const char*>(bnry_data(data)), &left,
                                reinterpret_cast<char*>(bnry_data(s.conv)),
                                static_cast<size_t>(s.conv->capacity));
    // The converter lowers left by what it consumed. When it wrote nothing, the whole input counts
    // as unread.
    s.ileft = w > 0 ? left : n;
    bnry_set_len(s.conv, w > 0 ? w : 0);
    return s.conv;
}

int Pelio_mb2mb_ileft() { return st().ileft; }

const char* Pelio_toUTF8(const char* text, const char* code_page) {
    // When both sides are UTF-8 the bytes are copied without being checked.
    if (code_page != nullptr && std::strcmp(code_page, "65001") == 0)
        return answer(text != nullptr ? text : "");
    return convert_text(text, code_page, "65001");
}
const char* Pelio_UTF8to(const char* text, const char* code_page) {
    if (code_page != nullptr && std::strcmp(code_page, "65001") == 0)
        return answer(text != nullptr ? text : "");
    return convert_text(text, "65001", code_page);
}
// The active code page is UTF-8: nothing to convert.
const char* Pelio_al2utf(const char* text) { return answer(text != nullptr ? text : ""); }
const char* Pelio_utf2al(const char* text) { return answer(text != nullptr ? text : ""); }

// Returns the character code, not a text: 10 gives 97, the code of 'a'. Only the low four bits
// count, so 26 gives the same.
int toHex(int n) { return "0123456789abcdef"[n & 0xF]; }

const char* get_sys_equivalent_encoding_string(const char* name) {
    return answer(sys_encoding(name));
}
const char* getXMLEncoding(const char* xml) { return answer(xml_encoding(xml)); }

const char* UTF8ToISOLatin1XML(const char* text) {
    bool ok = false;
    // The flag can be ignored because latin1_xml has already emptied its result on failure.
    return answer(latin1_xml(text, &ok));
}

const char* Pelio_translate_character_references(CCallStringCell text) {
    const char* t = text.text != nullptr ? text.text : "";
    std::string out;
    if (!translate_references(t, static_cast<int>(std::strlen(t)), &out)) return answer("");
    return set_cell(text, std::move(out));
}

// Writes each character outside the range below 127 as the prefix and four lower-case hex digits.
// With the prefix "%", U+00E9 becomes "%00e9". A prefix already present in the input is not marked
// in any way, so decoding will take it for an escape.
const char* Pelio_hex_encode_non_ascii(const char* text, const char* prefix) {
    const std::string pre = prefix != nullptr ? prefix : "";
    std::string out;
    auto escape = [&](unsigned u) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x", u);
        out += pre;
        out += hex;
    };
    const bool ok = each_char(text != nullptr ? text : "", [&](char32_t cp, std::string_view) {
        // DEL, code 127, is escaped along with the non-ASCII characters.
        if (cp < 127) {
            out += static_cast<char>(cp);
        } else if (cp > 0xFFFF) {
            // For U+1F600 the offset is 0xF600: its upper bits give d83d, its low ten bits de00.
            escape(0xD800 + ((cp - 0x10000) >> 10));
            escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            escape(cp);
        }
    });
    return answer(ok ? out : "");
}

const char* Pelio_hex_decode_non_ascii(CCallStringCell text, const char* prefix) {
    const std::string_view in(text.text != nullptr ? text.text : "");
    const std::string_view pre(prefix != nullptr ? prefix : "");
    // An empty prefix would match at every position, so the text is returned undecoded and the
    // script's string is not touched.
    if (pre.empty()) return answer(std::string(in));
    std::string out;
    char32_t pending = 0;
    size_t k = 0;
    while (k < in.size()) {
        if (in.compare(k, pre.size(), pre) != 0) {
            if (pending != 0) return answer("");
            out += in[k++];
            continue;
        }
        k += pre.size();
        char32_t cp = 0;
        // Exactly four digits belong to an escape; a fifth hex digit is ordinary text. Fewer than
        // four fail the whole call.
        for (int d = 0; d < 4; ++d, ++k) {
            const int v = k < in.size() ? hexval(in[k]) : -1;
            if (v < 0) return answer("");
            cp = cp * 16 + static_cast<char32_t>(v);
        }
        if (pending != 0) {
            const char32_t full = join_pair(pending, cp);
            if (full == 0) return answer("");
            vrx::utf8_push(out, full);
            pending = 0;
        } else if (cp >= 0xD800 && cp <= 0xDBFF) {
            pending = cp;
        } else if (cp == 0 || is_surrogate(cp)) {
            return answer("");
        } else {
            vrx::utf8_push(out, cp);
        }
    }
    // The script's string is replaced only after the entire text has decoded.
    if (pending != 0) return answer("");
    return set_cell(text, std::move(out));
}

// A shift-and-fold hash that keeps 28 bits, so the result is never negative. "ab" gives 97 * 16 +
// 98 = 1650.
int Pelio_fileName_hash(const char* text) {
    uint32_t h = 0;
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        // Bytes above 127 are added as negative numbers; reading them as unsigned would change the
        // hash of non-ASCII names.
        h = h * 16 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
        const uint32_t g = h & 0xF0000000u;
        if (g != 0) {
            // The top four bits are folded into bits 4 to 7 before they are cleared, so early
            // characters still affect the result.
            h ^= g >> 24;
            h &= ~0xF0000000u;
        }
    }
    return static_cast<int>(h);
}

// Accepts an empty text or one character that is not an ASCII letter or digit: "," gives 1, "a"
// and "ab" give 0.
int Pelio_isValidDelimiter(const char* text) {
    const std::string_view in(text != nullptr ? text : "");
    if (in.empty()) return 1;
    char32_t cp = 0;
    size_t bad = 0;
    const size_t n = vrx::utf8_decode(in, &cp, &bad);
    // The decoder did not take the whole text: either there are several characters, or the bytes
    // are not UTF-8. A lone byte may still pass.
    if (n != in.size()) return in.size() == 1 && !std::isalnum(static_cast<unsigned char>(in[0]));
    return cp < 128 && std::isalnum(static_cast<int>(cp)) ? 0 : 1;
}

// Compares every data byte with every set byte. When counting, a byte repeated in the set counts
// again: data "aab" with set "aa" gives 4. Otherwise the first match answers 1.
int Pelio_scan_bnry(bnry* data, bnry* set, int counting) {
    if (data == nullptr || set == nullptr) return 0;
    const unsigned char* d = bnry_data(data);
    const unsigned char* s = bnry_data(set);
    const int32_t nd = bnry_len(data), ns = bnry_len(set);
    int count = 0;
    for (int32_t a = 0; a < nd; ++a)
        for (int32_t b = 0; b < ns; ++b)
            if (d[a] == s[b]) {
                if (!counting) return 1;
                ++count;
            }
    return count;
}

}  // namespace pelio

#define PROW(name) CCROW("pelio", name, &pelio::name)
// Scripts reach these functions through this table, so a new function needs a row here, and the
// end marker must stay last.
const CCALL_ENTRY pelio_text_rows[] = {
    PROW(Pelio_getActiveLocale),
    PROW(Pelio_is_valid_in_encoding),
    PROW(Pelio_mb2mb),
    PROW(Pelio_mb2mb2),
    PROW(Pelio_mb2mb_ileft),
    PROW(Pelio_toUTF8),
    PROW(Pelio_UTF8to),
    PROW(Pelio_al2utf),
    PROW(Pelio_utf2al),
    PROW(toHex),
    PROW(get_sys_equivalent_encoding_string),
    PROW(getXMLEncoding),
    PROW(UTF8ToISOLatin1XML),
    PROW(Pelio_translate_character_references),
    PROW(Pelio_hex_encode_non_ascii),
    PROW(Pelio_hex_decode_non_ascii),
    PROW(Pelio_fileName_hash),
    PROW(Pelio_isValidDelimiter),
    PROW(Pelio_scan_bnry),
    CCROW_END,
};
