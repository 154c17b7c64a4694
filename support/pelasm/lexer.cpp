// The listing lexer (see lexer.h). Numbers are lexed whole so that "-1",
// "0x1F" and "2.5e-3" are single tokens; "2ASC" is a word because it runs
// into letters.
#include "pelasm/lexer.h"

#include <cctype>

namespace pelasm {

namespace {

// The cast matters because isalnum is undefined for negative values, which a signed char gives for
// bytes from 0x80 up.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Characters, not bytes, before position i.
int column(std::string_view line, size_t i) {
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so a multi-byte character counts once. With
    // a two-byte letter and a space before i, three bytes are passed but the result is 3, not 4.
    int col = 1;
    for (size_t k = 0; k < i && k < line.size(); ++k)
        if ((static_cast<unsigned char>(line[k]) & 0xC0) != 0x80) ++col;
    return col;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // The -1 lets the \x escape tell a non-digit from a zero digit.
    return -1;
}

// The length of a number at i: [-]digits[.digits][e[+-]digits], or 0x hex.
size_t number_length(std::string_view s, size_t i) {
    // The caller guarantees a digit at i, or a '-' with a digit after it, so s[j] is in range here
    // and after the sign.
    size_t j = i;
    if (s[j] == '-') ++j;
    if (j + 1 < s.size() && s[j] == '0' && (s[j + 1] == 'x' || s[j + 1] == 'X')) {
        j += 2;
        while (j < s.size() && is_word_char(s[j])) ++j;
        return j - i;
    }
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    // The dot joins the number only when a digit follows; in "1." the length is 1 and the dot
    // becomes its own Punct token.
    if (j + 1 < s.size() && s[j] == '.' && std::isdigit(static_cast<unsigned char>(s[j + 1]))) {
        ++j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    }
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        // k looks ahead and j moves only once an exponent digit is found. "2.5e-3" gives 6; in
        // "2e+" the 'e' is taken by the trailing loop below and the '+' is left for the next
        // token.
        size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
            j = k;
            while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        }
    }
    // Letters right after digits make a word ("2ASC").
    while (j < s.size() && is_word_char(s[j])) ++j;
    return j - i;
}

}  // namespace

// On failure out keeps the tokens read before the fault and has no End token; error and col are
// written only then.
bool lex_line(std::string_view line, std::vector<Token>* out, std::string* error, int* col) {
    out->clear();
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        // A ';' inside quotes never gets here, because the string branch consumes its whole
        // literal first.
        if (c == ';') break;
        Token t;
        t.col = column(line, i);
        if (c == '"') {
            t.kind = Tok::String;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (d != '\\') {
                    t.text.push_back(d);
                    ++i;
                    continue;
                }
                // A backslash as the last character leaves closed false, so it is reported as an
                // unclosed string at the opening quote.
                if (i + 1 >= line.size()) break;
                const char e = line[i + 1];
                // Stepping past both characters here is why the escape errors below use i - 2 to
                // point at the backslash.
                i += 2;
                switch (e) {
                    case 'n':
                        t.text.push_back('\n');
                        break;
                    case 't':
                        t.text.push_back('\t');
                        break;
                    case 'r':
                        t.text.push_back('\r');
                        break;
                    case '0':
                        t.text.push_back('\0');
                        break;
                    case '\\':
                        t.text.push_back('\\');
                        break;
                    case '"':
                        t.text.push_back('"');
                        break;
                    case 'x': {
                        // A line that ends too early gives -1, the same as a bad digit. For "\x4A"
                        // h is 4 and l is 10, giving byte 74.
                        const int h = i < line.size() ? hexval(line[i]) : -1;
                        const int l = i + 1 < line.size() ? hexval(line[i + 1]) : -1;
                        if (h < 0 || l < 0) {
                            *error = "bad \\x escape: two hexadecimal digits expected";
                            *col = column(line, i - 2);
                            return false;
                        }
                        t.text.push_back(static_cast<char>(h * 16 + l));
                        i += 2;
                        break;
                    }
                    default:
                        *error = std::string("unknown escape \\") + e;
                        *col = column(line, i - 2);
                        return false;
                }
            }
            if (!closed) {
                *error = "string not closed";
                *col = t.col;
                return false;
            }
            // Set for a NUL from any spelling, \0 or \x00; text keeps its full length, so bytes
            // after the NUL are still there.
            t.has_nul = t.text.find('\0') != std::string::npos;
        } else if (c == '.' && i + 1 < line.size() &&
                   std::isalpha(static_cast<unsigned char>(line[i + 1]))) {
            // A '.' with no letter after it falls through to the punctuation branch.
            t.kind = Tok::Directive;
            size_t j = i + 1;
            while (j < line.size() && is_word_char(line[j])) ++j;
            t.text = std::string(line.substr(i + 1, j - i - 1));
            i = j;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '-' && i + 1 < line.size() &&
                    std::isdigit(static_cast<unsigned char>(line[i + 1])))) {
            // This branch must precede the word branch, since digits are word characters too.
            const size_t n = number_length(line, i);
            t.text = std::string(line.substr(i, n));
            // "2ASC" and the like: a word that starts with a digit.
            bool word = false;
            // Hex digits, 'x' and 'e' don't count as word letters, which keeps "0x1F" and "2.5e-3"
            // numbers, while the 'S' in "2ASC" makes a word.
            for (char d : t.text)
                if (std::isalpha(static_cast<unsigned char>(d)) && d != 'x' && d != 'X' &&
                    d != 'e' && d != 'E' && !std::isxdigit(static_cast<unsigned char>(d)))
                    word = true;
            t.kind = word ? Tok::Word : Tok::Number;
            i += n;
        } else if (is_word_char(c)) {
            t.kind = Tok::Word;
            size_t j = i;
            while (j < line.size() && is_word_char(line[j])) ++j;
            t.text = std::string(line.substr(i, j - i));
            i = j;
        } else if (c == '-' && i + 1 < line.size() && line[i + 1] == '>') {
            // A '-' is accepted only here or before a digit; alone it is an unexpected character.
            t.kind = Tok::Punct;
            t.text = "->";
            i += 2;
        } else if (c == '(' || c == ')' || c == ':' || c == ',' || c == '=' || c == '+' ||
                   c == '.') {
            t.kind = Tok::Punct;
            t.text = std::string(1, c);
            ++i;
        } else {
            *error = "unexpected character";
            *col = t.col;
            return false;
        }
        out->push_back(std::move(t));
    }
    // Even a blank or comment-only line yields this End token, so a successful result is never
    // empty. Its column is one past the whole line, comment included.
    Token end;
    end.kind = Tok::End;
    end.col = column(line, line.size());
    out->push_back(end);
    return true;
}

// lex_line reads the result back to the same bytes. Its escapes have fixed lengths, so a digit
// following \0 or \xHH can't be mistaken for part of it.
std::string quote(std::string_view bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string q = "\"";
    for (char ch : bytes) {
        // Unsigned, so that high bytes compare above 0x7F and c >> 4 stays within kHex; 0xC3 is
        // written as \xC3.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            q.push_back('\\');
            q.push_back(ch);
        } else if (c == 0) {
            q += "\\0";
        } else if (c >= 0x20 && c < 0x7F) {
            q.push_back(ch);
        } else {
            q += "\\x";
            q.push_back(kHex[c >> 4]);
            q.push_back(kHex[c & 15]);
        }
    }
    q.push_back('"');
    return q;
}

}  // namespace pelasm
