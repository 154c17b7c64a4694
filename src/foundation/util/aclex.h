// Rule lexer: splits a text into tokens by a table of rules, each a regular
// expression and an action word. At each position the longest match wins
// (the earlier rule among equals) and its action names the token; "ignore"
// skips the matched text and "skipto:X" skips it and everything up to X.
//
//     const char* rules[] = {"[0-9]+", "NUM", "[ \t]+", "ignore", nullptr};
//     aclex_rules* lx = aclex_comp_rules(rules);     // nil on a bad rule
//     aclex_scan* sc = aclex_start_scan(lx, text);
//     while (const char* tok = aclex_next_token(sc))
//         use(tok, aclex_token_text(sc));
//     aclex_del_rules(lx);                            // frees its scans too
//
// Everything of a lexer lives in a memory context of its own. A rule's
// expression must be shorter than 1022 characters. Single-threaded.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/mtx/mtx.h"

struct regexp;

struct aclex_rules {
    MTXID mtx;  // the lexer's own context
    int32_t nrules;
    regexp** progs;  // "^" and each expression, compiled
    char** actions;
};

struct aclex_scan {
    aclex_rules* lexer;
    char* text;  // copy, in the lexer's context
    int32_t len;
    int32_t pos;         // current position in the copy
    int32_t last_start;  // the last token returned
    int32_t last_len;
};

inline constexpr int32_t ACLEX_MAX_EXPR = 1022;

// Rules as a nil-terminated list read in pairs (expression, action); an odd
// count or a rule that does not compile gives nil.
aclex_rules* aclex_comp_rules(const char* const* rules);
void aclex_del_rules(aclex_rules* lexer);
aclex_scan* aclex_start_scan(aclex_rules* lexer, const char* text);
// The action of the next token (owned by the lexer); nil at the end of the
// text or once a rule could not be run to its end.
const char* aclex_next_token(aclex_scan* scan);
// Text of the last token returned, valid until the next call.
const char* aclex_token_text(aclex_scan* scan);
void aclex_end_scan(aclex_scan* scan);

struct aclex_state {
    std::string token;  // the token text buffer
    void reset_for_tests();
};
aclex_state& aclex_globals();
