// Option parser of the administration command: splits a subcommand's words
// into options and positional arguments against a table of option rows.
//
// An option is written with exactly one leading delimiter character (vrxdb
// passes "-/"), under any alias of its row, in any letter case; it is a flag
// (value "TRUE") or takes the next word as its value, whatever that word
// looks like. A word with one leading '/' that names no option is an
// absolute path, so a positional word; after '-' it is an unknown option.
// Every refusal prints one type 3 message and answers its code.
// The result holds a copy of the words: values point into that copy,
// positional arguments at the caller's words, so those must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One option row: blank-separated aliases, the option's name first. A table
// ends with a row whose alias list is NULL.
struct ParserOption {
    const char* aliases;
    int32_t needs_value;
    int32_t reserved1;  // never read
    int32_t reserved2;  // never read
};

// Answers of Parser_get_option.
enum : int {
    PARSER_OPTION = 0,
    PARSER_POSITIONAL = 1,
    PARSER_UNKNOWN = 2,
    PARSER_NO_MORE = 3,
    PARSER_DELIMITERS = 4,
    PARSER_NO_STATE = 5,
    PARSER_NO_VALUE = 7,
};

// Results of Parser_parse.
enum : int {
    PARSER_ERR_OPTION = 2,      // duplicate or unknown option
    PARSER_ERR_DELIMITERS = 4,  // too many delimiters
    PARSER_ERR_NEEDS_VALUE = 5,
    PARSER_ERR_BAD_ARGUMENT = 7,  // value missing
    PARSER_ERR_MEMORY = 8,
    PARSER_DONE = 9,
    PARSER_ERR_END = 10,
};

// Room for an option's name handed back by Parser_get_option (64 and the end).
inline constexpr std::size_t PARSER_NAME_SIZE = 65;

struct ParserState {
    const ParserOption* rows = nullptr;
    const char* delimiters = nullptr;  // NULL: every word is positional
    int argc = 0;
    int index = 0;
    std::vector<std::string> words;  // the copy of the caller's words
};

struct ParserResult {
    ParserState state;
    std::vector<const char*> values;  // one slot per row; NULL when not given
    std::vector<const char*> args;    // positional words, the caller's own
    int arg_count = 0;
    int option_count = 0;
};

// Always allocates *result when it can, also on failure; free it with
// Parser_free on every path.
int Parser_parse(const ParserOption* rows, const char* delimiters, int argc,
                 const char* const* argv, ParserResult** result);

// The next item of the state's words: its answer (see above), with the
// option's name in `name`, its value in *value and its row in *row.
int Parser_get_option(ParserState* state, char* name, std::size_t size, const char** value,
                      int* row);

// The value of the option named by any of its aliases; NULL when absent.
const char* Parser_option_value(const char* name, const ParserResult* result);
int Parser_arg_count(const ParserResult* result);
int Parser_option_count(const ParserResult* result);
// The n-th positional argument, from 1; NULL with a message beyond the count.
const char* Parser_get_arg(int n, const ParserResult* result);
void Parser_free(ParserResult* result);

// The first row whose alias list holds the word, or -1.
int Parser_find_option(const char* word, const ParserOption* rows);
// 1 when the word equals one alias of the list ignoring letter case, else 0.
// A NULL or empty word and a NULL list match nothing; prefixes never match.
int Parser_lookup_alias(const char* word, const char* list);
// Equal, or the upper- and lower-case forms of one letter.
int Parser_char_equal(char a, char b);
