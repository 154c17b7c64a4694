// String regular-expression operations: indexes, matching, extraction with
// removal, substitution with every replacement escape, empty matches, '^'
// on continued scans, NUL bytes inside strings, match lists and splits into
// arrays, and failing patterns.
#include "foundation/value/dstr_regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/util/regexp.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dval.h"

namespace {

class DstrRegexTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("FILELINE");
        mtx_reset_for_tests();
        emi_reset_for_tests();
        regexp_globals().reset_for_tests();
        dutl_state().reset_for_tests();
        m = mtx_open(__FILE__, __LINE__);
    }
    void TearDown() override {
        regexp_globals().reset_for_tests();
        emi_reset_for_tests();
        mtx_reset_for_tests();
    }
    dstr* rec(const std::string& t) {
        return t.empty() ? dstr_create(m, nullptr, 0)
                         : dstr_create(m, t.data(), static_cast<int32_t>(t.size()));
    }
    static std::string text(const dstr* s) {
        return std::string(dstr_text(s), static_cast<size_t>(dstr_len(s)));
    }
    static std::string str(const dval& c) {
        EXPECT_EQ(dval_get_basetype(&c), BT_STRING);
        EXPECT_TRUE(c.header & dval::INIT);
        EXPECT_TRUE(c.header & dval::ABSP);
        return text(static_cast<const dstr*>(c.ptrval.pval));
    }
    static int32_t integer(const dval& c) {
        EXPECT_EQ(dval_get_basetype(&c), BT_INTEGER);
        return c.ptrval.ival;
    }
    std::string sub(const std::string& t, const char* pat, const char* repl, int all) {
        dval out{};
        if (!dstr_regsub(m, rec(t), pat, repl, all, &out)) return "<fail>";
        EXPECT_EQ(out.utlval, m);
        return str(out);
    }

    // The texts of an array of strings owned by the test's context.
    std::vector<std::string> strings(dval& c) {
        EXPECT_EQ(dval_get_basetype(&c), BT_ARRAY);
        EXPECT_EQ(c.utlval, m);
        EXPECT_EQ(dary_elem_bt(&c), BT_STRING);
        std::vector<std::string> v;
        for (int32_t i = 0; i < dary_size(&c); ++i) v.push_back(str(*dary_elem(&c, i, 0)));
        return v;
    }
    using List = std::vector<std::string>;

    MTXID m = MTXID_BAD;
};

TEST_F(DstrRegexTest, Index) {
    struct Case {
        std::string text;
        const char* needle;
        int last;
        int32_t want;
    };
    const Case cases[] = {
        {"abcab", "ab", 0, 0},
        {"abcab", "ab", 1, 3},
        {"abcab", "x", 0, -1},
        {"abcab", "x", 1, -1},
        {"abcab", "", 0, -1},
        {"aaaa", "aa", 1, 2},
        {std::string("a\0b\0b", 5), "b", 0, 2},
        {std::string("a\0b\0b", 5), "b", 1, 4},
    };
    for (const auto& c : cases) {
        dval out{};
        ASSERT_TRUE(dstr_index(m, rec(c.text), c.needle, &out, c.last));
        EXPECT_EQ(integer(out), c.want) << c.needle << " last " << c.last;
    }
}

TEST_F(DstrRegexTest, RegIndex) {
    struct Case {
        std::string text;
        const char* pat;
        int last;
        int32_t want;
    };
    const Case cases[] = {
        {"abcab", "b", 0, 1},
        {"abcab", "b", 1, 4},
        {"abcab", "z", 1, -1},
        {"aaa", "^a", 1, 0},
        {"xay", "a|y", 1, 2},
        {"", "x*", 0, 0},
        {std::string("a\0zz", 4), "z+", 0, 2},
    };
    for (const auto& c : cases) {
        dval out{};
        ASSERT_TRUE(dstr_regindex(m, rec(c.text), c.pat, &out, c.last));
        EXPECT_EQ(integer(out), c.want) << c.pat << " last " << c.last;
    }
}

TEST_F(DstrRegexTest, RegMatch) {
    EXPECT_TRUE(dstr_regmatch(m, "hello world", "o w"));
    EXPECT_FALSE(dstr_regmatch(m, "hello", "^e"));
    vrx_test::StdCapture err(2);
    EXPECT_FALSE(dstr_regmatch(m, "hello", "(("));
    EXPECT_EQ(err.finish(), "regular expression compilation error: ((: unmatched ()\n");
}

TEST_F(DstrRegexTest, RegExtract) {
    struct Case {
        const char* text;
        const char* pat;
        const char* want;
        const char* left;  // the source after removal
    };
    const Case cases[] = {
        {"key=value", "=(.*)", "value", "key="},
        {"abc123def", "[0-9]+", "123", "abcdef"},
        {"a1b2", "([a-z])([0-9])", "1", "ab2"},  // the last sub-expression
        {"abc", "[0-9]+", "", "abc"},
        {"abc", "x*", "", "abc"},
    };
    for (const auto& c : cases) {
        dval out{};
        dstr* s = rec(c.text);
        ASSERT_TRUE(dstr_regextract(m, s, c.pat, 0, &out));
        EXPECT_EQ(str(out), c.want) << c.pat;
        EXPECT_EQ(text(s), c.text);
        ASSERT_TRUE(dstr_regextract(m, s, c.pat, 1, &out));
        EXPECT_EQ(str(out), c.want) << c.pat;
        EXPECT_EQ(text(s), c.left) << c.pat;
        EXPECT_EQ(dstr_text(s)[dstr_len(s)], '\0');
    }
}

TEST_F(DstrRegexTest, SubstituteFirstOrEvery) {
    EXPECT_EQ(sub("hello world", "o", "0", 0), "hell0 world");
    EXPECT_EQ(sub("hello world", "o", "0", 1), "hell0 w0rld");
    EXPECT_EQ(sub("hello", "z", "0", 1), "hello");
    EXPECT_EQ(sub("aaa", "^a", "b", 1), "baa");  // '^' is the string's start only
    EXPECT_EQ(sub("aaa", "a$", "b", 1), "aab");
    EXPECT_EQ(sub("", "x*", "-", 1), "-");  // the first attempt is always made
    EXPECT_EQ(sub("abc", "x*", "-", 1), "-a-b-c");
    EXPECT_EQ(sub("\xc3\xa9", "x*", "-", 1), "-\xc3\xa9");
    EXPECT_EQ(sub("a\xa9z", "x*", "-", 1), "-a-\xa9-z");  // a stray byte counts as one
    EXPECT_EQ(sub("abc", "c*", "-", 1), "-a-b-");
    EXPECT_EQ(sub("abc", "x*", "-", 0), "-abc");
    EXPECT_EQ(sub(std::string("a\0a", 3), "a", "b", 1), std::string("b\0b", 3));
    EXPECT_EQ(sub(std::string("x\0yx", 4), "x", "", 1), std::string("\0y", 2));
}

TEST_F(DstrRegexTest, ReplacementEscapes) {
    struct Case {
        const char* text;
        const char* pat;
        const char* repl;
        const char* want;
    };
    const Case cases[] = {
        {"hello world", "(w)(o)", "\\u\\1\\2", "hello World"},
        {"hello world", "(world)", "\\U\\1\\E!", "hello WORLD!"},
        {"hello world", "(world)", "\\Ubig \\1\\e!", "hello BIG WORLD!"},
        {"Hello World", "(W)orld", "\\L\\&", "Hello world"},
        {"Hello", "H", "\\l\\0", "hello"},
        {"ab", "a", "[\\&]", "[a]b"},
        {"ab", "a", "[\\0]", "[a]b"},
        {"ab", "a", "\\\\", "\\b"},
        {"ab", "a", "x\\", "x\\b"},
        {"ab", "a", "\\q", "\\qb"},
        {"ab", "(a)|(b)", "<\\2>", "<>b"},  // sub-expression 2 took no part
        {"ab", "(x*)a", "<\\1>", "<>b"},    // matched no byte
        {"ab", "(a)", "\\9", "b"},          // no such sub-expression
        {"ab", "(a)", "\\uxyz", "Xyzb"},    // applies to plain text too
        {"ab", "(a)", "\\u1\\1", "1ab"},    // lapses on a non-letter
        {"ab", "(a)", "\\U\\lAB", "aBb"},   // one-shot wins over the mode
        {"\xc3\xa9t\xc3\xa9", "(.*)", "\\U\\1", "\xc3\xa9T\xc3\xa9"},  // ASCII only
    };
    for (const auto& c : cases) EXPECT_EQ(sub(c.text, c.pat, c.repl, 0), c.want) << c.repl;
    // the case state does not carry from one match's replacement to the next
    EXPECT_EQ(sub("a-a", "a", "\\Ux", 1), "X-X");
    EXPECT_EQ(sub("ab ab", "(a)", "\\U", 1), "b b");
}

TEST_F(DstrRegexTest, RegMatches) {
    struct Case {
        std::string text;
        const char* pat;
        int all;
        List want;
    };
    const Case cases[] = {
        {"a1b22c333", "[0-9]+", 0, {"1"}},
        {"a1b22c333", "[0-9]+", 1, {"1", "22", "333"}},
        {"k1=v1;k2=v2", "([a-z0-9]+)=([a-z0-9]+)", 0, {"k1", "v1"}},
        {"k1=v1;k2=v2", "([a-z0-9]+)=([a-z0-9]+)", 1, {"k1", "v1", "k2", "v2"}},
        {"abc", "z", 1, {}},
        {"abcd", "a(b|c)*d", 0, {"c"}},  // the last repeat
        {"ab", "(x*)a", 0, {""}},        // recorded, though empty
        // sub-expressions count up to the first not recorded: the second
        // match took no part in 1, so it gives the whole match
        {"ab", "(a)|(b)", 1, {"a", "b"}},
        {"aaa", "^a", 1, {"a"}},  // '^' is the string's start only
        {"abc", "x*", 1, {"", "", ""}},
        {"abc", "x*", 0, {""}},
        {"", "x*", 1, {""}},           // the first attempt is always made
        {"\xc3\xa9", "x*", 1, {""}},   // one step over a whole character
        {"a\xa9", "x*", 1, {"", ""}},  // a stray byte counts as one
        {"abb", "b*", 1, {"", "bb"}},
        {std::string("a\0b\0c", 5), "[a-c]", 1, {"a", "b", "c"}},
        {std::string("x\0y", 3), "x.y", 0, {std::string("x\0y", 3)}},
    };
    for (const auto& c : cases) {
        dval out{};
        ASSERT_TRUE(dstr_regmatches(m, rec(c.text), c.pat, c.all, &out)) << c.pat;
        EXPECT_EQ(strings(out), c.want) << c.pat << " all " << c.all;
    }
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(DstrRegexTest, RegParse) {
    struct Case {
        std::string text;
        const char* pat;
        List want;
    };
    const Case cases[] = {
        {"a,b,,c", ",", {"a", "b", "", "c"}},
        {"abc", ",", {"abc"}},
        {"", ",", {""}},
        {"a,", ",", {"a", ""}},
        {",a", ",", {"", "a"}},
        {"a , b,c", " *, *", {"a", "b", "c"}},
        {"x,y", "(,)", {"x", "y"}},
        {"aaa", "^a", {"", "aa"}},  // '^' is the string's start only
        {"ab", "b|$", {"a", ""}},   // an empty match past the segment's start
        // an empty match where the segment starts ends the split
        {"abc", "x*", {"abc"}},
        {"a1b", "[0-9]*", {"a1b"}},
        {std::string("a\0b,c\0", 6), ",", {std::string("a\0b", 3), std::string("c\0", 2)}},
    };
    for (const auto& c : cases) {
        dval out{};
        ASSERT_TRUE(dstr_regparse(m, rec(c.text), c.pat, &out)) << c.pat;
        EXPECT_EQ(strings(out), c.want) << c.pat;
    }
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(DstrRegexTest, ArrayResultsFailWithoutTouchingTheOutput) {
    dval out{};
    out.header = 0x1234;
    {
        vrx_test::StdCapture err(2);
        EXPECT_FALSE(dstr_regmatches(m, rec("abc"), "(", 1, &out));
        EXPECT_FALSE(dstr_regparse(m, rec("abc"), "a**", &out));
        EXPECT_NE(err.finish().find("regular expression compilation error"), std::string::npos);
    }
    EXPECT_EQ(out.header, 0x1234u);
    // The first match is found and kept in the half-built array before a
    // later search exhausts the step budget.
    regexp_globals().max_steps = 1000;
    const std::string t = "xab;x" + std::string(40, 'a');
    vrx_test::StdCapture err(2);
    EXPECT_FALSE(dstr_regmatches(m, rec(t), "x(a|aa)*b", 1, &out));
    EXPECT_FALSE(dstr_regparse(m, rec(t), "x(a|aa)*b", &out));
    EXPECT_NE(err.finish().find("match too complex"), std::string::npos);
    EXPECT_EQ(out.header, 0x1234u);
    EXPECT_TRUE(emi_empty(0));
    // without the all flag the scan ends before the costly search
    ASSERT_TRUE(dstr_regmatches(m, rec(t), "x(a|aa)*b", 0, &out));
    EXPECT_EQ(strings(out), List{"a"});
}

TEST_F(DstrRegexTest, FailingPatternsGiveFalse) {
    dval out{};
    out.header = 0x1234;  // untouched on failure
    {
        vrx_test::StdCapture err(2);
        EXPECT_FALSE(dstr_regsub(m, rec("abc"), "a**", "x", 1, &out));
        EXPECT_FALSE(dstr_regindex(m, rec("abc"), "[", &out, 0));
        EXPECT_FALSE(dstr_regextract(m, rec("abc"), "(", 0, &out));
        err.finish();
    }
    EXPECT_EQ(out.header, 0x1234u);
    regexp_globals().max_steps = 1000;
    const std::string t = "x" + std::string(40, 'a');
    vrx_test::StdCapture err(2);
    EXPECT_FALSE(dstr_regsub(m, rec(t), "x(a|aa)*b", "y", 1, &out));
    EXPECT_FALSE(dstr_regindex(m, rec(t), "x(a|aa)*b", &out, 1));
    EXPECT_FALSE(dstr_regextract(m, rec(t), "x(a|aa)*b", 0, &out));
    const std::string printed = err.finish();
    EXPECT_NE(printed.find("match too complex"), std::string::npos);
    EXPECT_TRUE(emi_empty(0));
}

}  // namespace
