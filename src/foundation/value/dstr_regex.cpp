// String regular-expression operations over the system's own matcher. The
// texts are scanned with explicit ends and offsets (regexp_exec_range), so
// bytes after a NUL are kept and '^' anchors at the string's start even on
// later passes. A scan after an empty match moves on one UTF-8 character,
// and global scans stop at the end of the text, so every scan ends. The
// splitting and match-list operations build their arrays through dary's
// public operations and hand them over only when the scan succeeded.
#define VRX_MODULE_PATH "src/pel/dstr"
#include "foundation/value/dstr_regex.h"

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/mtx/mtx.h"
#include "foundation/util/regexp.h"
#include "foundation/util/srch.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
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

// An array of strings built in a cell of its own and handed to the output
// only when complete, so a scan that fails leaves the output alone.
class StringArray {
  public:
    explicit StringArray(int32_t mtx) : mtx_(mtx) {}
    ~StringArray() {
        if (started_) dutl_free(&cell_);
        dutl_free(&item_);
    }
    StringArray(const StringArray&) = delete;
    StringArray& operator=(const StringArray&) = delete;

    bool start() {
        static const char* const none[] = {nullptr};
        started_ = dutl_array_from_strings(mtx_, none, &cell_) != 0;
        return started_ && set_string(mtx_, &item_, {});
    }
    // Appends a copy of the segment (NUL bytes included).
    bool add(std::string_view segment) {
        if (segment.size() > static_cast<size_t>(INT32_MAX - 1)) return false;
        dstr* s = dstr_set(mtx_, static_cast<dstr*>(item_.ptrval.pval),
                           segment.empty() ? nullptr : segment.data(),
                           static_cast<int32_t>(segment.size()));
        if (s == nullptr) return false;
        item_.ptrval.pval = s;
        return dary_insert(&cell_, dary_size(&cell_), &item_) != 0;
    }
    int hand_to(dval* out) {
        out->header = (cell_.header & ~dval::SLOT_MASK) | (out->header & dval::SLOT_MASK);
        out->utlval = cell_.utlval;
        out->ptrval = cell_.ptrval;
        started_ = false;
        return 1;
    }

  private:
    int32_t mtx_;
    bool started_ = false;
    dval cell_{};
    dval item_{};  // the segment being appended, reused
};

// One search of [text, text + len) from pos: 1 with the match's bounds, 0
// without a match, -1 when the matcher gave up (4100 was printed).
int find_from(regexp* re, const char* text, int64_t len, int64_t pos, int64_t* ms, int64_t* me) {
    if (!regexp_exec_range(re, text, text + len, pos)) return regexp_failed(re) ? -1 : 0;
    *ms = re->startp[0] - text;
    *me = re->endp[0] - text;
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

// Where a continued scan goes on after the match [ms, me): its end, or one
// character further after an empty match, so every scan moves.
int64_t step_past(const char* text, int64_t len, int64_t ms, int64_t me) {
    if (me > ms || me >= len) return me;
    return me + char_len(reinterpret_cast<const unsigned char*>(text + me), len - me);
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
    int64_t ms = 0;
    int64_t me = 0;
    for (int64_t from = 0; from <= end - text;) {
        const int r = find_from(re, text, end - text, from, &ms, &me);
        if (r < 0) return 0;
        if (r == 0) break;
        found = ms;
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
    const std::string segment(b, static_cast<size_t>(e - b));
    if (!set_string(mtx, out, segment)) return 0;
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
    int64_t ms = 0;
    int64_t me = 0;
    for (;;) {
        const int r = find_from(re, text, len, pos, &ms, &me);
        if (r < 0) return 0;
        if (r == 0) break;
        result.append(text + pos, static_cast<size_t>(ms - pos));
        if (escapes)
            expand(re, repl, &result);
        else
            result.append(repl);
        // the character stepped over after an empty match is copied unchanged
        pos = step_past(text, len, ms, me);
        result.append(text + me, static_cast<size_t>(pos - me));
        if (!all || pos >= len) break;
        if (result.size() > static_cast<size_t>(INT32_MAX)) return 0;
    }
    result.append(text + pos, static_cast<size_t>(len - pos));
    return set_string(mtx, out, result);
}

int dstr_regmatches(int32_t mtx, const dstr* s, const char* pattern, int all, dval* out) {
    if (s == nullptr || out == nullptr) return 0;
    Pattern p(mtx, pattern);
    regexp* re = p.get();
    if (re == nullptr) return 0;
    StringArray list(mtx);
    if (!list.start()) return 0;
    const char* text = dstr_text(s);
    const int64_t len = dstr_len(s);
    int64_t pos = 0;
    int64_t ms = 0;
    int64_t me = 0;
    for (;;) {
        const int r = find_from(re, text, len, pos, &ms, &me);
        if (r < 0) return 0;
        if (r == 0) break;
        const int subs = regexp_count_subexp(re);
        if (subs == 0 && !list.add(std::string_view(text + ms, static_cast<size_t>(me - ms))))
            return 0;
        for (int i = 0; i < subs; ++i) {
            const char* b = nullptr;
            const char* e = nullptr;
            regexp_get_subexp(re, i, &b, &e);
            if (!list.add(std::string_view(b, static_cast<size_t>(e - b)))) return 0;
        }
        pos = step_past(text, len, ms, me);
        if (!all || pos >= len) break;
    }
    return list.hand_to(out);
}

int dstr_regparse(int32_t mtx, const dstr* s, const char* pattern, dval* out) {
    if (s == nullptr || out == nullptr) return 0;
    Pattern p(mtx, pattern);
    regexp* re = p.get();
    if (re == nullptr) return 0;
    StringArray list(mtx);
    if (!list.start()) return 0;
    const char* text = dstr_text(s);
    const int64_t len = dstr_len(s);
    int64_t pos = 0;
    int64_t ms = 0;
    int64_t me = 0;
    for (;;) {
        const int r = find_from(re, text, len, pos, &ms, &me);
        if (r < 0) return 0;
        // A match ending where the segment starts would not move the scan:
        // the rest is the last segment. Any other match ends past pos.
        if (r == 0 || me == pos) {
            if (!list.add(std::string_view(text + pos, static_cast<size_t>(len - pos)))) return 0;
            break;
        }
        if (!list.add(std::string_view(text + pos, static_cast<size_t>(ms - pos)))) return 0;
        pos = me;
    }
    return list.hand_to(out);
}
