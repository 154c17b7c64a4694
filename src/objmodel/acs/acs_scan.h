// The security rule scanner: words, quoted strings and the separators of
// rule texts, one token at a time. The tokenizer works on any character
// source with one character of look-ahead; the rule parser feeds it a text,
// and the script functions (Acs_token_*) a source-input stack.
//
// Usage (scripts):
//     Acs_token_init("10: */*: cv_delete: : no;");
//     while (int code = Acs_token_get()) use(code, Acs_token_text());
//     Acs_token_cleanup();
#pragma once

#include <string>
#include <string_view>

enum AcsToken {
    ACS_TOK_END = 0,
    ACS_TOK_WORD = 1,
    ACS_TOK_STRING = 2,
    ACS_TOK_EQUALS = 3,
    ACS_TOK_COLON = 5,
    ACS_TOK_SEMICOLON = 6,
    ACS_TOK_COMMA = 7,
};

// Characters of a word after its first ("#" may follow the first).
inline bool acs_word_char(int c) {
    if (c >= 0x80) return true;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
        case '!':
        case '$':
        case '%':
        case '&':
        case '(':
        case ')':
        case '*':
        case '+':
        case '-':
        case '.':
        case '/':
        case '<':
        case '>':
        case '?':
        case '@':
        case '^':
        case '_':
        case '{':
        case '|':
        case '}':
        case '~':
        case '`':
            return true;
        default:
            return false;
    }
}

// One token from src (getc() gives 1..255, 0 at the end; ungetc(c) gives
// one back). The text is the token's own (strings keep their marks); the
// end, and a character that ends the scan, give ACS_TOK_END and "".
template <class Source>
int acs_scan(Source& src, std::string& text) {
    text.clear();
    for (;;) {
        int c = src.getc();
        if (c == ' ' || c == '\t' || c == '\f' || c == '\n') continue;
        if (c == '#') {
            while (c != 0 && c != '\n') c = src.getc();
            if (c == 0) return ACS_TOK_END;
            continue;
        }
        switch (c) {
            case '=':
                text = "=";
                return ACS_TOK_EQUALS;
            case ':':
                text = ":";
                return ACS_TOK_COLON;
            case ';':
                text = ";";
                return ACS_TOK_SEMICOLON;
            case ',':
                text = ",";
                return ACS_TOK_COMMA;
            default:
                break;
        }
        if (c == '\'' || c == '"') {
            const int mark = c;
            text.push_back(static_cast<char>(c));
            int backslashes = 0;
            for (;;) {
                c = src.getc();
                if (c == 0) return ACS_TOK_STRING;
                text.push_back(static_cast<char>(c));
                if (c == mark && backslashes % 2 == 0) return ACS_TOK_STRING;
                backslashes = c == '\\' ? backslashes + 1 : 0;
            }
        }
        if (!acs_word_char(c)) return ACS_TOK_END;  // end, \ [ ] controls, DEL
        text.push_back(static_cast<char>(c));
        for (;;) {
            c = src.getc();
            if (c == 0) return ACS_TOK_WORD;
            if (!acs_word_char(c) && c != '#') {
                src.ungetc(c);
                return ACS_TOK_WORD;
            }
            text.push_back(static_cast<char>(c));
        }
    }
}

// A text as a character source; a NUL ends it.
class AcsTextSource {
  public:
    explicit AcsTextSource(std::string_view text) : text_(text) {}
    int getc() {
        if (pos_ >= text_.size()) return 0;
        const int c = static_cast<unsigned char>(text_[pos_++]);
        if (c == 0) pos_ = text_.size();
        return c;
    }
    void ungetc(int) { --pos_; }

  private:
    std::string_view text_;
    size_t pos_ = 0;
};

// ---- the script functions ----
// 1, or 0 with 7106 when a scan is open already (it stays) or the input
// stack cannot be made.
int Acs_token_init(const char* text);
// The next token's code; 0 when no scan is open.
int Acs_token_get();
// The last token's text; "" when no scan is open.
const char* Acs_token_text();
void Acs_token_cleanup();

// Tests: forgets the open scan (its context went with the memory reset).
void acs_scan_reset_for_tests();
