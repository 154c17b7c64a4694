// Option parser of the administration command: the word walk, the alias
// matching that the subcommand lookup shares, and the result accessors.
// The state keeps its own copy of the words, so an option's value stays
// valid however the caller's vector changes after parsing.
#define VRX_MODULE_PATH "src/parser/parser"
#include "vrxdb/parser/parser.h"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "foundation/base/ascii_case.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/os/msg.h"

namespace {

// Turns a command's words into options and positional words. Parser_parse copies the words into
// the state, then asks Parser_get_option for one item at a time until the words run out or an
// answer is an error; option values land in one slot per table row, positional words in a list.
// Parser_get_option moves the index only from an option to its value, and the loop moves it past
// the last word used. The matching of words with alias lists serves both the parsing and the later
// lookup of values by name.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The first alias of a row: its name.
std::string_view first_alias(const char* list) {
    std::string_view s(list);
    std::size_t end = 0;
    while (end < s.size() && !is_blank(s[end])) ++end;
    return s.substr(0, end);
}

}  // namespace

int Parser_char_equal(char a, char b) {
    return vrx::ascii_lower(static_cast<unsigned char>(a)) ==
           vrx::ascii_lower(static_cast<unsigned char>(b));
}

// Cuts the list at blanks and tabs and compares the word with each whole piece. With the list "d
// database", the words "D" and "Database" match, but "data" does not.
int Parser_lookup_alias(const char* word, const char* list) {
    if (word == nullptr || *word == '\0' || list == nullptr) return 0;
    const std::string_view w(word);
    const std::string_view s(list);
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_blank(s[i])) ++i;
        std::size_t end = i;
        while (end < s.size() && !is_blank(s[end])) ++end;
        if (end > i && vrx::ascii_iequal(w, s.substr(i, end - i))) return 1;
        i = end;
    }
    return 0;
}

int Parser_find_option(const char* word, const ParserOption* rows) {
    if (rows == nullptr) return -1;
    for (int i = 0; rows[i].aliases != nullptr; ++i) {
        if (Parser_lookup_alias(word, rows[i].aliases)) return i;
    }
    return -1;
}

// The outputs are cleared before any test, so a caller sees an empty name, a null value and row -1
// beside the answers that set none. For PARSER_NO_VALUE the name and row are already filled.
int Parser_get_option(ParserState* state, char* name, std::size_t size, const char** value,
                      int* row) {
    if (name != nullptr && size > 0) name[0] = '\0';
    if (value != nullptr) *value = nullptr;
    if (row != nullptr) *row = -1;
    if (state == nullptr) return PARSER_NO_STATE;
    if (state->index >= state->argc) return PARSER_NO_MORE;
    if (state->delimiters == nullptr) return PARSER_POSITIONAL;

    const std::string& word = state->words[static_cast<std::size_t>(state->index)];
    const std::size_t lead = word.find_first_not_of(state->delimiters);
    // find_first_not_of gives npos for an empty word and for one made only of delimiters; the
    // word's length is then the count. So "" counts 0 and is positional, "--x" counts 2 and is
    // refused, and "-" counts 1 and goes on with an empty name, which matches no row.
    const std::size_t count = lead == std::string::npos ? word.size() : lead;
    if (count == 0) return PARSER_POSITIONAL;
    if (count > 1) return PARSER_DELIMITERS;

    const int found = Parser_find_option(word.c_str() + 1, state->rows);
    // An absolute path begins with '/': a word that does so and names no
    // option is a positional word, so databases can be named by their paths.
    if (found < 0) return word[0] == '/' ? PARSER_POSITIONAL : PARSER_UNKNOWN;
    const std::string_view option = first_alias(state->rows[found].aliases);
    // Whichever alias was typed, the name handed back is the row's first one. It must fit with its
    // end, or the option is answered as unknown.
    if (name == nullptr || option.size() >= size) return PARSER_UNKNOWN;
    std::memcpy(name, option.data(), option.size());
    name[option.size()] = '\0';
    if (row != nullptr) *row = found;

    if (state->rows[found].needs_value == 0) {
        if (value != nullptr) *value = "TRUE";
        return PARSER_OPTION;
    }
    if (state->index + 1 >= state->argc) return PARSER_NO_VALUE;
    // Leaves the index on the value word, not behind it: the caller's own step to the next word
    // then skips both.
    ++state->index;
    if (value != nullptr) *value = state->words[static_cast<std::size_t>(state->index)].c_str();
    return PARSER_OPTION;
}

int Parser_parse(const ParserOption* rows, const char* delimiters, int argc,
                 const char* const* argv, ParserResult** result) {
    VRX_ASSERT(result != nullptr);
    *result = nullptr;
    if (argc < 0) argc = 0;
    std::unique_ptr<ParserResult> r;
    try {
        r = std::make_unique<ParserResult>();
        r->args.reserve(static_cast<std::size_t>(argc));
        if (rows != nullptr) {
            std::size_t n = 0;
            while (rows[n].aliases != nullptr) ++n;
            r->values.assign(n, nullptr);
        }
    } catch (const std::bad_alloc&) {
        Msg_Print(MSG_ERROR, "Out of memory, cannot parse command\n");
        if (r) *result = r.release();
        return PARSER_ERR_MEMORY;
    }
    ParserState& st = r->state;
    st.rows = rows;
    st.delimiters = delimiters;
    st.argc = argc;
    st.index = 0;
    try {
        // Values are c_str() pointers into these strings, and a short string may keep its text
        // inside the string object. The list must therefore not grow or move its strings once the
        // first option is parsed; it is filled completely before the loop starts.
        st.words.reserve(static_cast<std::size_t>(argc));
        for (int i = 0; i < argc; ++i) st.words.emplace_back(argv[i] != nullptr ? argv[i] : "");
    } catch (const std::bad_alloc&) {
        st.words.clear();
        st.argc = 0;
        Msg_Print(MSG_ERROR, "There is not enough memory to parse the command.\n");
        *result = r.release();
        return PARSER_ERR_MEMORY;
    }

    int rc = PARSER_DONE;
    char name[PARSER_NAME_SIZE];
    while (st.index < st.argc) {
        const char* value = nullptr;
        int row = -1;
        // Kept because Parser_get_option may step the index on to a value, while the messages and
        // the positional list need the word the item began with.
        const int at = st.index;
        const int answer = Parser_get_option(&st, name, sizeof name, &value, &row);
        if (answer == PARSER_OPTION) {
            auto& slot = r->values[static_cast<std::size_t>(row)];
            // The slot belongs to the row, not to the alias, so giving one option under two of its
            // aliases is a duplicate too. A parsed value is never null (a flag gets "TRUE"), which
            // lets null stand for not given.
            if (slot != nullptr) {
                Msg_Print(MSG_ERROR, "Error:  %s option is already defined\n", name);
                rc = PARSER_ERR_OPTION;
                break;
            }
            slot = value;
            ++r->option_count;
        } else if (answer == PARSER_POSITIONAL) {
            r->args.push_back(argv[at]);
        } else if (answer == PARSER_UNKNOWN) {
            Msg_Print(MSG_ERROR, "Unknown option parsed:  %s\n", argv[at]);
            rc = PARSER_ERR_OPTION;
            break;
        } else if (answer == PARSER_NO_MORE) {
            // The loop only asks while words are left.
            Msg_Print(MSG_ERROR, "Reached end of arguments\n");
            VRX_ASSERT(answer != PARSER_NO_MORE);
        } else if (answer == PARSER_DELIMITERS) {
            Msg_Print(MSG_ERROR, "Too many delimiters parsed:  %s\n", argv[at]);
            rc = PARSER_ERR_DELIMITERS;
            break;
        } else if (answer == PARSER_NO_STATE) {
            Msg_Print(MSG_ERROR, "The %s option requires a value.\n", name);
            rc = PARSER_ERR_NEEDS_VALUE;
            break;
        } else if (answer == PARSER_NO_VALUE) {
            Msg_Print(MSG_ERROR, "Bad argument parsed:  %s\n", name);
            rc = PARSER_ERR_BAD_ARGUMENT;
            break;
        } else {
            Msg_Print(MSG_ERROR, "Unknown value %d returned from Parser_get_option()\n", answer);
            VRX_ASSERT(!"unknown answer of Parser_get_option");
        }
        ++st.index;
    }
    // Reached after an error too: the counts and lists then describe the words before the one that
    // was refused.
    r->arg_count = static_cast<int>(r->args.size());
    *result = r.release();
    return rc;
}

const char* Parser_option_value(const char* name, const ParserResult* result) {
    if (result == nullptr) return nullptr;
    const int row = Parser_find_option(name, result->state.rows);
    if (row < 0 || static_cast<std::size_t>(row) >= result->values.size()) return nullptr;
    return result->values[static_cast<std::size_t>(row)];
}

int Parser_arg_count(const ParserResult* result) {
    return result != nullptr ? result->arg_count : 0;
}

int Parser_option_count(const ParserResult* result) {
    return result != nullptr ? result->option_count : 0;
}

const char* Parser_get_arg(int n, const ParserResult* result) {
    if (result == nullptr || n < 1 || n > result->arg_count) {
        Msg_Print(MSG_ERROR, "Argument number %d does not exist\n", n);
        return nullptr;
    }
    return result->args[static_cast<std::size_t>(n - 1)];
}

// Ends the life of the word copy, so option values taken from it must not be used afterwards. A
// null result is allowed, as delete ignores it.
void Parser_free(ParserResult* result) { delete result; }
