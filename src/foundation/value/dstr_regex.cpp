// String regular-expression operations over the system's own matcher. The
// texts are scanned with explicit ends and offsets (regexp_exec_range), so
// bytes after a NUL are kept and '^' anchors at the string's start even on
// later passes. A scan after an empty match moves on one UTF-8 character,
// and global scans stop at the end of the text, so every scan ends.
#define VRX_MODULE_PATH "src/pel/dstr"
#include "foundation/value/dstr_regex.h"

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/mtx/mtx.h"
#include "foundation/util/regexp.h"
#include "foundation/util/srch.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dval.h"

namespace {

// A compiled pattern freed when the operation returns.
class Pattern {
  public:
    Pattern(int32_t mtx, const char* expr) : mtx_(mtx), re_(regexp_compile(mtx, expr)) {}
    ~Pattern() {
        if (re_ != nullptr) mtx_free(mtx_, re_);
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    regexp* get() const { return re_; }

  private:
    int32_t mtx_;
    regexp* re_;
};

void write_header(dval* out, uint32_t bt, uint32_t flags) {
    out->header = (bt << dval::BT_SHIFT) | flags | (out->header & dval::SLOT_MASK);
}

int set_integer(int32_t mtx, dval* out, int64_t v) {
    write_header(out, BT_INTEGER, dval::INIT);
    out->utlval = mtx;
    out->ptrval.word = 0;
    out->ptrval.ival = static_cast<int32_t>(v);
    return 1;
}

int set_string(int32_t mtx, dval* out, std::string_view text) {
    if (text.size() > static_cast<size_t>(INT32_MAX - 1)) return 0;
    dstr* s = text.empty() ? dstr_create(mtx, nullptr, 0)
                           : dstr_create(mtx, text.data(), static_cast<int32_t>(text.size()));
    if (s == nullptr) return 0;
    write_header(out, BT_STRING, dval::INIT | dval::ABSP);
    out->utlval = mtx;
    out->ptrval.word = 0;
    out->ptrval.pval = s;
    return 1;
}

// Bytes of the UTF-8 character at p, by its lead byte; a byte that cannot
// start a character counts as one. Never past the end.
int64_t char_len(const unsigned char* p, int64_t left) {
    const unsigned char c = *p;
    int64_t n = 1;
    if (c >= 0xC0 && c < 0xE0)
        n = 2;
    else if (c >= 0xE0 && c < 0xF0)
        n = 3;
    else if (c >= 0xF0 && c < 0xF8)
        n = 4;
    else if (c >= 0xF8 && c < 0xFC)
        n = 5;
    else if (c >= 0xFC && c < 0xFE)
        n = 6;
    return n < left ? n : left;
}

// Appends text to the result, applying the pending case conversions.
class CaseWriter {
  public:
    explicit CaseWriter(std::string* out) : out_(out) {}
    void append(std::string_view text) {
        for (char ch : text) {
            auto c = static_cast<unsigned char>(ch);
            if (once_ != 0) {
                if (once_ == 'u' && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
                if (once_ == 'l' && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
                once_ = 0;
            } else if (mode_ == 'U' && c >= 'a' && c <= 'z') {
                c = static_cast<unsigned char>(c - 32);
            } else if (mode_ == 'L' && c >= 'A' && c <= 'Z') {
                c = static_cast<unsigned char>(c + 32);
            }
            out_->push_back(static_cast<char>(c));
        }
    }
    void once(char k) { once_ = k; }
    void mode(char k) { mode_ = k; }
    void end() { once_ = mode_ = 0; }

  private:
    std::string* out_;
    char once_ = 0;
    char mode_ = 0;
};

// The replacement for the current match of re.
void expand(const regexp* re, std::string_view repl, std::string* out) {
    CaseWriter w(out);
    const char* ms = nullptr;
    const char* me = nullptr;
    regexp_get_match(re, &ms, &me);
    for (size_t i = 0; i < repl.size(); ++i) {
        const char c = repl[i];
        if (c != '\\') {
            w.append(std::string_view(&repl[i], 1));
            continue;
        }
        if (i + 1 == repl.size()) {
            w.append("\\");
            break;
        }
        const char k = repl[++i];
        if (k == '&' || k == '0') {
            w.append(std::string_view(ms, static_cast<size_t>(me - ms)));
        } else if (k >= '1' && k <= '9') {
            const char* s = nullptr;
            const char* e = nullptr;
            if (regexp_get_subexp(re, k - '1', &s, &e) > 0)
                w.append(std::string_view(s, static_cast<size_t>(e - s)));
        } else if (k == 'u' || k == 'l') {
            w.once(k);
        } else if (k == 'U' || k == 'L') {
            w.mode(k);
        } else if (k == 'E' || k == 'e') {
            w.end();
        } else if (k == '\\') {
            w.append("\\");
        } else {
            const char both[2] = {'\\', k};
            w.append(std::string_view(both, 2));
        }
    }
}

}  // namespace

int dstr_index(int32_t mtx, const dstr* s, const char* needle, dval* out, int last) {
    if (s == nullptr || needle == nullptr || out == nullptr) return 0;
    const std::string_view text(dstr_text(s), static_cast<size_t>(dstr_len(s)));
    const auto n = static_cast<int64_t>(std::strlen(needle));
    int64_t at = srch_find(text.data(), static_cast<int64_t>(text.size()), needle, n);
    if (at >= 0 && last) {
        // the start of the last occurrence, overlaps included
        at = static_cast<int64_t>(text.rfind(std::string_view(needle, static_cast<size_t>(n))));
    }
    return set_integer(mtx, out, at);
}

int dstr_regindex(int32_t mtx, const dstr* s, const char* pattern, dval* out, int last) {
    if (s == nullptr || out == nullptr) return 0;
    Pattern p(mtx, pattern);
    regexp* re = p.get();
    if (re == nullptr) return 0;
    const char* text = dstr_text(s);
    const char* end = text + dstr_len(s);
    int64_t found = -1;
    for (int64_t from = 0; from <= end - text;) {
        if (!regexp_exec_range(re, text, end, from)) {
            if (regexp_failed(re)) return 0;
            break;
        }
        found = re->startp[0] - text;
        if (!last) break;
        from = found + 1;
    }
    return set_integer(mtx, out, found);
}

int dstr_regmatch(int32_t mtx, const char* text, const char* pattern) {
    if (text == nullptr) return 0;
    return regexp_match_text(mtx, pattern, text);
}

int dstr_regextract(int32_t mtx, dstr* s, const char* pattern, int remove, dval* out) {
    if (s == nullptr || out == nullptr) return 0;
    Pattern p(mtx, pattern);
    regexp* re = p.get();
    if (re == nullptr) return 0;
    char* text = dstr_text(s);
    const int32_t len = dstr_len(s);
    if (!regexp_exec_range(re, text, text + len, 0)) {
        if (regexp_failed(re)) return 0;
        return set_string(mtx, out, {});
    }
    const char* b = nullptr;
    const char* e = nullptr;
    const int subs = regexp_count_subexp(re);
    if (subs > 0)
        regexp_get_subexp(re, subs - 1, &b, &e);
    else
        regexp_get_match(re, &b, &e);
    const std::string piece(b, static_cast<size_t>(e - b));
    if (!set_string(mtx, out, piece)) return 0;
    if (remove && e > b) {
        const int64_t from = e - text;
        const int64_t cut = e - b;
        std::memmove(text + (b - text), text + from, static_cast<size_t>(len - from + 1));
        s->used -= static_cast<int32_t>(cut);
    }
    return 1;
}

int dstr_regsub(int32_t mtx, const dstr* s, const char* pattern, const char* replacement, int all,
                dval* out) {
    if (s == nullptr || out == nullptr || replacement == nullptr) return 0;
    Pattern p(mtx, pattern);
    regexp* re = p.get();
    if (re == nullptr) return 0;
    const char* text = dstr_text(s);
    const int64_t len = dstr_len(s);
    const std::string_view repl(replacement);
    const bool escapes = repl.find('\\') != std::string_view::npos;
    std::string result;
    int64_t pos = 0;
    for (;;) {
        if (!regexp_exec_range(re, text, text + len, pos)) {
            if (regexp_failed(re)) return 0;
            break;
        }
        const int64_t ms = re->startp[0] - text;
        const int64_t me = re->endp[0] - text;
        result.append(text + pos, static_cast<size_t>(ms - pos));
        if (escapes)
            expand(re, repl, &result);
        else
            result.append(repl);
        pos = me;
        if (me == ms && pos < len) {
            // an empty match: step over one character, copied unchanged
            const int64_t n =
                char_len(reinterpret_cast<const unsigned char*>(text + pos), len - pos);
            result.append(text + pos, static_cast<size_t>(n));
            pos += n;
        }
        if (!all || pos >= len) break;
        if (result.size() > static_cast<size_t>(INT32_MAX)) return 0;
    }
    result.append(text + pos, static_cast<size_t>(len - pos));
    return set_string(mtx, out, result);
}
