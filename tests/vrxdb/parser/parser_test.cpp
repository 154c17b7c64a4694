// The administration command's option parser: words against option rows,
// with every refusal's message, and the alias matching the lookup shares.
#include "vrxdb/parser/parser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "foundation/os/msg.h"

namespace {

// Feeds short word lists to the option parser and compares the return code, option values,
// positional arguments and error text. Most cases go through parse(), which copies everything out
// of the ParserResult into a Parsed and frees the result before returning, so the checks hold no
// parser memory. The other tests call the functions directly where pointer identity, null
// arguments, a hand-filled ParserState or alias matching matters. kRows is the shared table: a row
// starts with its blank-separated aliases and a flag that is 1 when the option takes a value, and
// a null name ends the table.
const ParserOption kRows[] = {
    {"to t", 1, 0, 0}, {"outfile o", 1, 0, 0}, {"no_check", 0, 0, 0},
    {"z", 1, 0, 0},    {nullptr, 0, 0, 0},
};

struct Parsed {
    // Starts at a value no case expects, so a code that was never filled in cannot pass for a
    // result.
    int rc = -1;
    std::map<std::string, std::string> values;  // name -> value, given ones only
    std::vector<std::string> args;
    int options = 0;
    std::string errors;
};

Parsed parse(const std::vector<std::string>& words, const ParserOption* rows = kRows,
             const char* delimiters = "-/") {
    // The capture has to exist before the parser runs, since refusals are reported as messages
    // while parsing.
    vrxtest::ProdMsgCapture cap;
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    ParserResult* r = nullptr;
    Parsed p;
    p.rc = Parser_parse(rows, delimiters, static_cast<int>(argv.size()), argv.data(), &r);
    EXPECT_NE(r, nullptr);
    // Values are looked up by the first alias of a row, so "/t x" shows up as values["to"]. A row
    // added to kRows needs its name here too, or its value would go unnoticed.
    for (const char* name : {"to", "outfile", "no_check", "z"}) {
        // An option that was not given yields null and stays out of the map, so comparing whole
        // maps also proves that no other listed option was set.
        if (const char* v = Parser_option_value(name, r)) p.values[name] = v;
    }
    // Argument numbers run from 1 up to and including the count.
    for (int i = 1; i <= Parser_arg_count(r); ++i) p.args.push_back(Parser_get_arg(i, r));
    p.options = Parser_option_count(r);
    Parser_free(r);
    p.errors = cap.text(MSG_ERROR);
    return p;
}

using Values = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// Code 9 means all words were read, 2 an unknown or repeated option, 4 more than one delimiter, 7
// a value option with no word after it. What was read before a refusal stays in the result: "/t a
// -to b" ends with 2 but keeps to = a. An unmatched word starting with '-' is refused, while one
// starting with a single '/' becomes a positional argument.
TEST(Parser, WordsAgainstRows) {
    struct Case {
        std::vector<std::string> words;
        int rc;
        Values values;
        Args args;
        std::string errors;
    } cases[] = {
        {{}, 9, {}, {}, ""},
        {{"P", "/t", "x", "Q"}, 9, {{"to", "x"}}, {"P", "Q"}, ""},
        {{"/TO", "a"}, 9, {{"to", "a"}}, {}, ""},
        {{"/To", "a"}, 9, {{"to", "a"}}, {}, ""},
        {{"-t", "a", "-NO_CHECK"}, 9, {{"to", "a"}, {"no_check", "TRUE"}}, {}, ""},
        // The word after a value option is its value, whatever it looks like.
        {{"/z", "/to"}, 9, {{"z", "/to"}}, {}, ""},
        {{"b", "/o", "f", "a"}, 9, {{"outfile", "f"}}, {"b", "a"}, ""},
        {{"P", "/to"}, 7, {}, {"P"}, "Bad argument parsed:  to\n"},
        {{"--to", "x"}, 4, {}, {}, "Too many delimiters parsed:  --to\n"},
        {{"-/to", "x"}, 4, {}, {}, "Too many delimiters parsed:  -/to\n"},
        {{"-"}, 2, {}, {}, "Unknown option parsed:  -\n"},
        {{"-tox"}, 2, {}, {}, "Unknown option parsed:  -tox\n"},
        // A leading '/' that names no option: an absolute path.
        {{"/srv/db", "/t", "x", "/tox"}, 9, {{"to", "x"}}, {"/srv/db", "/tox"}, ""},
        {{"//srv/db"}, 4, {}, {}, "Too many delimiters parsed:  //srv/db\n"},
        {{"/"}, 9, {}, {"/"}, ""},
        {{"/t", "a", "-to", "b"}, 2, {{"to", "a"}}, {}, "Error:  to option is already defined\n"},
        // Prefixes of aliases are no aliases.
        {{"-outf", "x"}, 2, {}, {}, "Unknown option parsed:  -outf\n"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& w : c.words) label += w + " ";
        const Parsed p = parse(c.words);
        EXPECT_EQ(p.rc, c.rc) << label;
        EXPECT_EQ(p.values, c.values) << label;
        EXPECT_EQ(p.args, c.args) << label;
        EXPECT_EQ(p.errors, c.errors) << label;
        // The option count is compared only after a full parse; for refusals the table leaves it
        // open.
        if (c.rc == 9) {
            EXPECT_EQ(p.options, static_cast<int>(c.values.size())) << label;
        }
    }
}

// Null delimiters switch option recognition off altogether: "-t" stays positional although kRows
// has that alias. The second call shows that the row table may then be null as well.
TEST(Parser, WithoutDelimitersEveryWordIsPositional) {
    const Parsed p = parse({"/x", "-t", "a"}, kRows, nullptr);
    EXPECT_EQ(p.rc, 9);
    EXPECT_EQ(p.args, (Args{"/x", "-t", "a"}));
    EXPECT_TRUE(p.values.empty());
    const Parsed q = parse({"/x"}, nullptr, nullptr);
    EXPECT_EQ(q.rc, 9);
    EXPECT_EQ(q.args, (Args{"/x"}));
}

// With delimiters but no rows, "-x" is still taken for an option and so refused, instead of
// falling back to a positional argument.
TEST(Parser, NoRowsMakeEveryOptionUnknown) {
    const Parsed p = parse({"-x"}, nullptr, "-/");
    EXPECT_EQ(p.rc, 2);
    EXPECT_EQ(p.errors, "Unknown option parsed:  -x\n");
}

TEST(Parser, ValuesLiveInTheCopyAndArgumentsAreTheCallersWords) {
    std::string w0 = "P", w1 = "/t", w2 = "dest";
    const char* argv[] = {w0.c_str(), w1.c_str(), w2.c_str()};
    ParserResult* r = nullptr;
    ASSERT_EQ(Parser_parse(kRows, "-/", 3, argv, &r), 9);
    // The change happens inside the buffer argv[2] points to, so a value that merely pointed there
    // would now read "Xest".
    w2[0] = 'X';  // the caller's words may change: the value was copied
    EXPECT_STREQ(Parser_option_value("t", r), "dest");
    EXPECT_STREQ(Parser_option_value("TO", r), "dest");
    // Compares addresses, not text: positional arguments are the caller's own pointers, so the
    // words must outlive the result.
    EXPECT_EQ(Parser_get_arg(1, r), argv[0]);
    Parser_free(r);
}

// Numbers on both sides of the valid range 1 to 2 give null and one message each. A null result
// counts as empty for the counters and the lookup, and Parser_free accepts it.
TEST(Parser, ArgumentBeyondTheCountIsRefused) {
    const char* argv[] = {"a", "b"};
    ParserResult* r = nullptr;
    ASSERT_EQ(Parser_parse(nullptr, nullptr, 2, argv, &r), 9);
    vrxtest::ProdMsgCapture cap;
    EXPECT_STREQ(Parser_get_arg(2, r), "b");
    EXPECT_EQ(Parser_get_arg(3, r), nullptr);
    EXPECT_EQ(Parser_get_arg(0, r), nullptr);
    EXPECT_EQ(cap.text(MSG_ERROR),
              "Argument number 3 does not exist\nArgument number 0 does not exist\n");
    Parser_free(r);
    EXPECT_EQ(Parser_arg_count(nullptr), 0);
    EXPECT_EQ(Parser_option_count(nullptr), 0);
    EXPECT_EQ(Parser_option_value("to", nullptr), nullptr);
    Parser_free(nullptr);
}

TEST(Parser, GetOptionWithoutStateOrWords) {
    char name[PARSER_NAME_SIZE] = "junk";
    const char* value = "junk";
    int row = 5;
    // Without a state the call returns 5 and still clears name and value, so the caller never sees
    // the old "junk".
    EXPECT_EQ(Parser_get_option(nullptr, name, sizeof name, &value, &row), 5);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(value, nullptr);
    ParserState st;
    st.rows = kRows;
    st.delimiters = "-/";
    // A state with rows and delimiters but no words reports 3, the single-step counterpart of the
    // 9 that Parser_parse returns.
    EXPECT_EQ(Parser_get_option(&st, name, sizeof name, &value, &row), 3);
}

// The name buffer holds 64 characters and the terminator. With 65 the word is unknown even though
// the row has exactly that name; with 64 it matches, and an option without a value reports "TRUE".
TEST(Parser, NameThatDoesNotFitTheBufferIsUnknown) {
    const std::string longname(65, 'n');
    const ParserOption rows[] = {{longname.c_str(), 0, 0, 0}, {nullptr, 0, 0, 0}};
    ParserState st;
    st.rows = rows;
    st.delimiters = "-/";
    st.argc = 1;
    st.words = {"/" + longname};
    char name[PARSER_NAME_SIZE];
    const char* value = nullptr;
    int row = -1;
    EXPECT_EQ(Parser_get_option(&st, name, sizeof name, &value, &row), 2);
    const std::string fits(64, 'n');
    const ParserOption rows2[] = {{fits.c_str(), 0, 0, 0}, {nullptr, 0, 0, 0}};
    st.rows = rows2;
    st.words = {"/" + fits};
    EXPECT_EQ(Parser_get_option(&st, name, sizeof name, &value, &row), 0);
    EXPECT_EQ(name, fits);
    EXPECT_STREQ(value, "TRUE");
}

// A word has to equal one whole alias, ignoring case: "dele" does not match "delete", nor
// "backups" "backup". An empty or null word and a null list match nothing.
TEST(ParserAlias, Matching) {
    struct Case {
        const char* word;
        const char* list;
        int match;
    } cases[] = {
        {"ba", "backup backu back bac ba b", 1},
        {"BA", "backup backu back bac ba b", 1},
        {"bAcKuP", "backup backu back bac ba b", 1},
        {"backups", "backup backu back bac ba b", 0},
        {"dele", "delete", 0},
        {"up", "update  \t up", 1},  // runs of white space between aliases
        {"", "a b", 0},
        {nullptr, "a b", 0},
        {"a", nullptr, 0},
        {"clr_", "clr_binvals clr_", 1},
        {"CLR_", "clr_binvals clr_", 1},
        {"_", "-", 0},  // punctuation has no case
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parser_lookup_alias(c.word, c.list), c.match)
            << (c.word ? c.word : "(null)") << " in " << (c.list ? c.list : "(null)");
    EXPECT_TRUE(Parser_char_equal('a', 'A'));
    EXPECT_FALSE(Parser_char_equal('a', 'b'));
    EXPECT_FALSE(Parser_char_equal('A', 'B'));
}

// "u" is an alias in rows 0 and 1 and "url" in rows 1 and 2; the lowest index is returned, so row
// order decides between duplicates. No match and a null table both give -1.
TEST(ParserAlias, FirstRowWins) {
    const ParserOption rows[] = {
        {"user u", 1, 0, 0}, {"u url", 1, 0, 0}, {"url", 1, 0, 0}, {nullptr, 0, 0, 0}};
    EXPECT_EQ(Parser_find_option("u", rows), 0);
    EXPECT_EQ(Parser_find_option("URL", rows), 1);
    EXPECT_EQ(Parser_find_option("x", rows), -1);
    EXPECT_EQ(Parser_find_option("u", nullptr), -1);
}

}  // namespace
