// Tokens of one listing line: words (names, opcodes, numbers), quoted
// strings with their escapes, directives and punctuation, each with its
// column in characters from 1. A ';' outside a string ends the line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelasm {

enum class Tok { Word, Number, String, Directive, Punct, End };

struct Token {
    Tok kind = Tok::End;
    std::string text;  // a string's bytes after escapes; a directive without its '.'
    int col = 0;       // characters from 1
    bool has_nul = false;
};

// Splits the line; false with *error and *col on a bad string or a stray
// character.
bool lex_line(std::string_view line, std::vector<Token>* out, std::string* error, int* col);

// A quoted string as a listing writes it: printable ASCII as it is, '"'
// and '\' escaped, every other byte as \xHH (\0 for NUL).
std::string quote(std::string_view bytes);

}  // namespace pelasm
