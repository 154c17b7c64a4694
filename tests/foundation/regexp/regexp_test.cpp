// Regular expressions: matches and sub-expression bounds, every error text
// that input reaches, the hints, the bounded form, the budgets that stop
// runaway backtracking, and the substring search.
#include "foundation/util/regexp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/profile.h"
#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/util/srch.h"

namespace {

// The budgets, the message stack and the memory contexts are shared by the whole process, and
// tests here change them, so each test starts from and returns to the defaults. The context m is
// opened after the resets; tests compile from it without freeing, and the memory module is reset
// last.
class RegexpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("FILELINE");
        mtx_reset_for_tests();
        emi_reset_for_tests();
        vrx_profile_reset_for_tests();
        regexp_globals().reset_for_tests();
        m = mtx_open(__FILE__, __LINE__);
        ASSERT_NE(m, MTXID_BAD);
    }
    void TearDown() override {
        regexp_globals().reset_for_tests();
        emi_reset_for_tests();
        mtx_reset_for_tests();
    }

    // Compiles, capturing what is printed.
    regexp* compile(const char* expr, std::string* printed = nullptr) {
        // Descriptor 2 is captured only around the compile, and finish comes before any check, so
        // that GoogleTest's own output does not end up in the captured text.
        vrx_test::StdCapture err(2);
        regexp* r = regexp_compile(m, expr);
        std::string out = err.finish();
        if (printed != nullptr) *printed = out;
        return r;
    }

    static std::string whole(const regexp* r) {
        const char* s;
        const char* e;
        if (regexp_get_match(r, &s, &e) < 0) return "<none>";
        return std::string(s, static_cast<size_t>(e - s));
    }
    // Numbers start at 0 for the first pair of parentheses, one less than the index in startp and
    // endp, where 0 is the whole match.
    static std::string sub(const regexp* r, int n) {
        const char* s;
        const char* e;
        if (regexp_get_subexp(r, n, &s, &e) < 0) return "<none>";
        return std::string(s, static_cast<size_t>(e - s));
    }
    static std::string error_line(const std::string& expr, const std::string& msg) {
        return "regular expression compilation error: " + expr + ": " + msg + "\n";
    }

    MTXID m = MTXID_BAD;
};

struct MatchCase {
    const char* expr;
    const char* text;
    const char* match;  // nullptr: no match
    std::vector<const char*> subs;
};

TEST_F(RegexpTest, MatchesAndSubexpressions) {
    // Several cases pin a rule. The first alternative that works wins: "(a|ab)(c|bcd)(d*)" takes
    // "a", then "bcd", and leaves "" for the last. "((a)|b)+" on "ab" keeps "a" for the inner
    // group from the first round, though the second took "b". A "]" placed first in a set is a
    // plain character, and "^" is an anchor even in the middle, so "a^b" does not match itself.
    const MatchCase cases[] = {
        {"a(b|c)*d", "xabcbd", "abcbd", {"b"}},
        {"a(b|c)*d", "abcd", "abcd", {"c"}},  // the last repeat
        {"^abc", "xabc", nullptr, {}},
        {"^abc", "abcx", "abc", {}},
        {"[^0-9]+", "12ab3", "ab", {}},
        {"(a|ab)(c|bcd)(d*)", "abcd", "abcd", {"a", "bcd", ""}},
        {"x*", "", "", {}},
        {"x*", "abc", "", {}},
        {"ab*c", "xabbbcx", "abbbc", {}},
        {"ab+c", "xacabc", "abc", {}},
        {"colou?r", "color colour", "color", {}},
        {"a|b|c", "zzc", "c", {}},
        {"$", "abc", "", {}},
        {"a.c", "a\nc", "a\nc", {}},
        {"[]a]+", "x]a]y", "]a]", {}},
        {"[a-]+", "x-a-", "-a-", {}},
        {"[^]x]", "]]xy", "y", {}},
        {"[a-c-e]+", "zabcdez", "abcde", {}},
        {"\\.\\*", "a.*b", ".*", {}},
        {"\\(a\\)", "(a)", "(a)", {}},
        {"a^b", "a^b", nullptr, {}},
        {"(a+)+b", "aaab", "aaab", {"aaa"}},
        {"(a*)b", "b", "b", {""}},
        {"(x)?y", "y", "y", {}},
        {"((a)|b)+", "ab", "ab", {"b", "a"}},
        {"[\x80-\xff]+", "a\xc3\xa9z", "\xc3\xa9", {}},
        {"\xc3\xa9", "caf\xc3\xa9", "\xc3\xa9", {}},
        {"", "abc", "", {}},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)",
         "abcdefghi",
         "abcdefghi",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
        {"a[bc]*c", "abcbcx", "abcbc", {}},
        {"(.*)b", "abab", "abab", {"aba"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        regexp* r = compile(c.expr);
        ASSERT_NE(r, nullptr);
        const int got = regexp_exec(r, c.text);
        EXPECT_EQ(got, c.match != nullptr ? 1 : 0);
        // Finding nothing is not a failure; regexp_failed is for matches that could not be carried
        // out.
        EXPECT_EQ(regexp_failed(r), 0);
        if (c.match == nullptr) {
            EXPECT_EQ(regexp_get_match(r, nullptr, nullptr), -1);
            continue;
        }
        EXPECT_EQ(whole(r), c.match);
        // Counting ends at the first group that is unset, so "(x)?y" on "y" has no entries, while
        // "(a*)b" on "b" has one that is empty.
        EXPECT_EQ(regexp_count_subexp(r), static_cast<int>(c.subs.size()));
        for (size_t i = 0; i < c.subs.size(); ++i)
            EXPECT_EQ(sub(r, static_cast<int>(i)), c.subs[i]);
    }
}

TEST_F(RegexpTest, SubexpressionThatTookNoPart) {
    regexp* r = compile("(a)|(b)");
    ASSERT_EQ(regexp_exec(r, "b"), 1);
    EXPECT_EQ(regexp_count_subexp(r), 0);  // 1 is unset, so counting stops there
    EXPECT_EQ(sub(r, 0), "<none>");
    EXPECT_EQ(sub(r, 1), "b");
}

TEST_F(RegexpTest, SubexpOutOfRangeIsRefusedQuietly) {
    regexp* r = compile("(a)");
    ASSERT_EQ(regexp_exec(r, "a"), 1);
    for (int n : {-1, 9, 100}) {
        // The pointers start with other values, so the checks below show that a refused call sets
        // them to null. Groups 0 to 8 exist, which makes 9 the first number out of range.
        const char* s = "x";
        const char* e = "y";
        EXPECT_EQ(regexp_get_subexp(r, n, &s, &e), -1);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(e, nullptr);
    }
    EXPECT_TRUE(emi_empty(0));
}

struct ErrorCase {
    std::string expr;
    const char* msg;
};

TEST_F(RegexpTest, CompileErrorsPrintMessage4100) {
    // Nine groups are the limit, as the long case in the match table shows, so the tenth pair
    // fails here. A repeat whose operand can be empty, as in "(a*)*", is refused because such a
    // loop could go round without moving on in the text. In "[]" the bracket counts as a member of
    // the set, which then has no end.
    const ErrorCase cases[] = {
        {"a**", "nested *?+"},
        {"a*?", "nested *?+"},
        {"(a", "unmatched ()"},
        {"a)", "unmatched ()"},
        {"(a))", "unmatched ()"},
        {"[z-a]", "invalid [] range"},
        {"((((((((((a))))))))))", "too many ()"},
        {"[abc", "unmatched []"},
        {"[]", "unmatched []"},
        {"*a", "?+* follows nothing"},
        {"a|+b", "?+* follows nothing"},
        {"(?)", "?+* follows nothing"},
        {"a\\", "trailing \\"},
        {"(a*)*", "*+ operand could be empty"},
        {"()+", "*+ operand could be empty"},
        {"^*", "*+ operand could be empty"},
        {std::string(40000, 'a'), "regexp too big"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr.substr(0, 30));
        std::string printed;
        EXPECT_EQ(compile(c.expr.c_str(), &printed), nullptr);
        // The message quotes at most the first 100 characters, which matters for the case with
        // 40000.
        EXPECT_EQ(printed, error_line(c.expr.substr(0, 100), c.msg));
        EXPECT_TRUE(emi_empty(0));  // printed and popped at once
    }
}

TEST_F(RegexpTest, CompileSizeLimitIsExact) {
    // magic + BRANCH + EXACTLY node + n bytes + NUL + END = n + 11 bytes
    std::string fits(32767 - 11 - 1, 'a');
    // With 32755 letters the program takes 32766 bytes, the largest size accepted. One letter more
    // makes it 32767, and that is refused.
    EXPECT_NE(compile(fits.c_str()), nullptr);
    std::string big(32767 - 11, 'a');
    std::string printed;
    EXPECT_EQ(compile(big.c_str(), &printed), nullptr);
    EXPECT_NE(printed.find("regexp too big"), std::string::npos);
}

TEST_F(RegexpTest, NullAndOutOfSpace) {
    std::string printed;
    EXPECT_EQ(compile(nullptr, &printed), nullptr);
    EXPECT_EQ(printed, error_line("", "NULL argument"));

    // The retry function answers 0, so the forced failure of the heap stands and is not tried
    // again. The failure is switched off before the checks, which need memory themselves.
    mtx_set_retry_func([] { return 0; });
    mtx_test_fail_heap(1);
    EXPECT_EQ(compile("abc", &printed), nullptr);
    mtx_test_fail_heap(0);
    EXPECT_EQ(printed, error_line("abc", "out of space"));

    // An expression that does not compile gives 0, the same as one that finds nothing; this short
    // form does not tell the two apart.
    EXPECT_EQ(regexp_match_text(m, "(", "x"), 0);
    EXPECT_EQ(regexp_match_text(m, "b", "abc"), 1);
    EXPECT_EQ(regexp_match_text(m, "d", "abc"), 0);
}

TEST_F(RegexpTest, LongExpressionIsCutInTheMessage) {
    const std::string expr = std::string(150, 'b') + "(";
    std::string printed;
    EXPECT_EQ(compile(expr.c_str(), &printed), nullptr);
    // The cut falls after 100 of the 151 characters, so the parenthesis that caused the error is
    // not in the message.
    EXPECT_EQ(printed, error_line(std::string(100, 'b'), "unmatched ()"));
}

TEST_F(RegexpTest, FrameOfTheCallerSurvivesTheError) {
    // A frame from the caller is already on the message stack. The compiler may remove only what
    // it pushed itself: afterwards 101 is on top, and taking it off leaves the stack empty.
    emi_push(2, "src/test/caller", 1, 0, 101);
    std::string printed;
    EXPECT_EQ(compile("a**", &printed), nullptr);
    EXPECT_EQ(printed, error_line("a**", "nested *?+"));
    EXPECT_EQ(emi_top(0), 101);
    EXPECT_EQ(emi_pop(0), 101);
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(RegexpTest, ExecErrorsNameTheirOwnProgram) {
    regexp* r = compile("abc");
    ASSERT_NE(r, nullptr);
    compile("zzz");  // the most recently compiled is another one
    {
        vrx_test::StdCapture err(2);
        EXPECT_EQ(regexp_exec(r, nullptr), 0);
        EXPECT_EQ(err.finish(), error_line("abc", "NULL parameter"));
    }
    // The mark belongs to the last run of this program, and the successful run further down clears
    // it.
    EXPECT_EQ(regexp_failed(r), 1);
    {
        vrx_test::StdCapture err(2);
        EXPECT_EQ(regexp_exec(nullptr, "abc"), 0);
        EXPECT_EQ(err.finish(), error_line("", "NULL parameter"));
    }
    EXPECT_EQ(regexp_exec(r, "xabc"), 1);
    EXPECT_EQ(regexp_failed(r), 0);

    // The first byte is a magic number that is checked before any node is looked at, so changing
    // it stops the match at once.
    r->program[0] = 0;
    vrx_test::StdCapture err(2);
    EXPECT_EQ(regexp_exec(r, "abc"), 0);
    EXPECT_EQ(err.finish(), error_line("abc", "corrupted program"));
    EXPECT_EQ(regexp_failed(r), 1);
}

TEST_F(RegexpTest, CorruptedNodesAreReported) {
    // "a*b": magic, BRANCH at 1, STAR at 4, EXACTLY a at 7, EXACTLY b at 12, END at 17
    regexp* probe = compile("a*b");
    ASSERT_NE(probe, nullptr);
    // The patches below use fixed positions, so the layout is checked first; a change in the
    // compiler then fails here and not in a puzzling way later.
    ASSERT_EQ(probe->program[4], REGEXP_STAR);
    ASSERT_EQ(probe->program[12], REGEXP_EXACTLY);
    ASSERT_EQ(probe->program[17], REGEXP_END);
    struct Case {
        std::vector<std::pair<int, unsigned char>> patch;
        const char* msg;
    };
    // Each patch reaches another check: 99 is no opcode, a branch cannot be the operand of a
    // simple repeat, and a link of zero at 13 and 14 ends the chain before REGEXP_END is reached.
    const Case cases[] = {
        {{{4, 99}}, "memory corruption"},
        {{{7, REGEXP_BRANCH}}, "internal foulup"},
        {{{13, 0}, {14, 0}}, "corrupted pointers"},  // b's node links nowhere
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        // A new program is compiled for each case, so that the patches do not add up.
        regexp* r = compile("a*b");
        for (auto [at, val] : c.patch) r->program[at] = val;
        vrx_test::StdCapture err(2);
        EXPECT_EQ(regexp_exec(r, "aab"), 0);
        EXPECT_EQ(err.finish(), error_line("a*b", c.msg));
        EXPECT_EQ(regexp_failed(r), 1);
    }
}

TEST_F(RegexpTest, Hints) {
    // reganch says that only the start of the text can match, and regstart gives the first
    // character of a match, with 0 for unknown.
    regexp* a = compile("^abc");
    EXPECT_EQ(a->reganch, 1);
    EXPECT_EQ(a->regstart, 0);
    regexp* s = compile("abc|abd");
    EXPECT_EQ(s->regstart, 0);  // two top-level alternatives: no hints
    regexp* h = compile("abc");
    EXPECT_EQ(h->regstart, 'a');
    EXPECT_EQ(h->regmust, nullptr);
    regexp* r = compile("x*ab+cdef");
    // regmust is a literal that has to occur in a match, here "cdef", the longest one. A text
    // without it, like "xxabbcde", cannot match. It comes with a length, and for plain "abc" it is
    // null.
    ASSERT_NE(r->regmust, nullptr);
    EXPECT_EQ(std::string(r->regmust, static_cast<size_t>(r->regmlen)), "cdef");
    EXPECT_EQ(regexp_exec(r, "xxabbcde"), 0);
    EXPECT_EQ(regexp_exec(r, "xxabbcdef"), 1);
    EXPECT_EQ(whole(r), "xxabbcdef");
    regexp* b = compile("^a|b");  // the anchor binds only the first alternative
    // Were the anchor taken for the whole pattern, only position 0 of "xb" would be tried and the
    // "b" at 1 missed.
    EXPECT_EQ(b->reganch, 0);
    EXPECT_EQ(regexp_exec(b, "xb"), 1);
}

TEST_F(RegexpTest, BoundedRangeAndOffsets) {
    const char text[] = "ab\0ab";
    // Five bytes take in the NUL in the middle but not the one that ends the literal. In this form
    // "." matches the inner NUL, so "b.a" covers positions 1 to 3.
    const char* end = text + 5;
    regexp* r = compile("b.a");
    EXPECT_EQ(regexp_exec(r, text), 0);  // the NUL ends a plain text
    ASSERT_EQ(regexp_exec_range(r, text, end, 0), 1);
    EXPECT_EQ(r->startp[0], text + 1);
    EXPECT_EQ(regexp_get_match(r, nullptr, nullptr), 3);

    regexp* d = compile("b$");
    ASSERT_EQ(regexp_exec_range(d, text, end, 2), 1);
    EXPECT_EQ(d->startp[0], text + 4);

    regexp* a = compile("^a");
    {
        vrx_test::StdCapture err(2);
        EXPECT_EQ(regexp_exec_range(a, "aaa", nullptr, 0), 0);
        EXPECT_EQ(err.finish(), error_line("^a", "NULL parameter"));
    }
    const char aaa[] = "aaa";
    EXPECT_EQ(regexp_exec_range(a, aaa, aaa + 3, 0), 1);
    // The offset says where the search begins, but "^" still means the start of the text, so
    // nothing matches from 1 even though an "a" stands there.
    EXPECT_EQ(regexp_exec_range(a, aaa, aaa + 3, 1), 0);  // '^' is the start of the text

    regexp* w = compile("[a-z]+");
    const char t2[] = "12 abc";
    // With REGEXP_HERE_ONLY only the given offset is tried: at 0 there is a digit, and the search
    // does not move on to the letters at 3.
    EXPECT_EQ(regexp_exec_range(w, t2, t2 + 6, 0, REGEXP_HERE_ONLY), 0);
    ASSERT_EQ(regexp_exec_range(w, t2, t2 + 6, 3, REGEXP_HERE_ONLY), 1);
    EXPECT_EQ(whole(w), "abc");
    regexp* e = compile("x*");
    ASSERT_EQ(regexp_exec_range(e, t2, t2 + 6, 6), 1);  // the end itself is a position
    EXPECT_EQ(e->startp[0], t2 + 6);
}

TEST_F(RegexpTest, ExponentialBacktrackingStopsOnTheStepBudget) {
    EXPECT_EQ(regexp_globals().max_states, 1'000'000);
    EXPECT_EQ(regexp_globals().max_steps, 10'000'000);
    regexp_globals().max_steps = 1'000'000;  // the same stop, sooner
    // Forty letters can be split into ones and twos in more than 165 million ways, and as the text
    // has no "b", each of them fails only at the end. The step budget is what ends the search.
    regexp* r = compile("x(a|aa)*b");
    const std::string text = "x" + std::string(40, 'a');
    std::string printed;
    {
        vrx_test::StdCapture err(2);
        EXPECT_EQ(regexp_exec(r, text.c_str()), 0);
        printed = err.finish();
    }
    EXPECT_EQ(printed, error_line("x(a|aa)*b", "match too complex"));
    EXPECT_EQ(regexp_failed(r), 1);
    EXPECT_TRUE(emi_empty(0));
    // a small text still matches
    EXPECT_EQ(regexp_exec(r, "xaaab"), 1);
    EXPECT_EQ(regexp_failed(r), 0);
}

TEST_F(RegexpTest, StateBudgetIsChecked) {
    // each 'a' leaves the "ab" alternative and the loop's exit saved
    const std::string text = std::string(200, 'a') + "bc";
    regexp* q = compile("(a|ab)*c");
    EXPECT_EQ(regexp_exec(q, text.c_str()), 1);
    EXPECT_EQ(sub(q, 0), "ab");
    // Two saved states for each of the 200 letters make about 400, far below the default limit and
    // well above 50, so the same match now stops.
    regexp_globals().max_states = 50;
    vrx_test::StdCapture err(2);
    EXPECT_EQ(regexp_exec(q, text.c_str()), 0);
    EXPECT_EQ(err.finish(), error_line("(a|ab)*c", "match too complex"));
    EXPECT_EQ(regexp_failed(q), 1);
}

TEST_F(RegexpTest, LongSubjectDoesNotOverflowTheStack) {
    std::string text = "x";
    text.reserve(1 << 20 | 4);
    while (text.size() < (1u << 20)) text += "ab";
    text += "c";
    regexp* r = compile("x(a|b)*c");
    vrx_test::StdCapture err(2);
    const int got = regexp_exec(r, text.c_str());
    const std::string printed = err.finish();
    // Both outcomes are allowed for this text of over a million characters: a full match, or a
    // reported stop on a budget. The loop over a group saves states for each character, so which
    // one it is depends on the limits; overflowing the call stack is what must not happen.
    if (got == 1) {
        EXPECT_EQ(regexp_get_match(r, nullptr, nullptr), static_cast<int32_t>(text.size()));
        EXPECT_EQ(sub(r, 0), "b");
    } else {
        EXPECT_EQ(regexp_failed(r), 1);
        EXPECT_EQ(printed, error_line("x(a|b)*c", "match too complex"));
    }
    // A repeat of a single character is only counted, without saved states for each one, so this
    // pattern has to match at any length within the step budget.
    regexp* s = compile("x.*c");
    EXPECT_EQ(regexp_exec(s, text.c_str()), 1);
    EXPECT_EQ(regexp_get_match(s, nullptr, nullptr), static_cast<int32_t>(text.size()));
}

TEST_F(RegexpTest, ToolsProfileStillFailsCleanly) {
    vrx_set_profile(VRX_PROFILE_TOOLS);
    std::string printed;
    EXPECT_EQ(compile("(", &printed), nullptr);
    // In this profile nothing is printed, so the null result is the sign of failure that a caller
    // can rely on.
    EXPECT_EQ(printed, "");
}

// ---- substring search ----

TEST(SrchTest, Cases) {
    struct Case {
        std::string buf, text;
        int64_t want;
    };
    // The first place counts, so "aa" in "aaaa" is at 0. An empty text is not found, and zero
    // bytes are ordinary data because the lengths are passed in.
    const Case cases[] = {
        {"ababcabc", "abc", 2},  {"ababcabc", "", -1},
        {"ab", "abc", -1},       {"abc", "abc", 0},
        {"xxabc", "abc", 2},     {"aaaa", "aa", 0},
        {"abcd", "e", -1},       {std::string("a\0b", 3), std::string("\0b", 2), 1},
        {"\xff\xfe", "\xfe", 1}, {"hello world", "o w", 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(srch_find(c.buf.data(), static_cast<int64_t>(c.buf.size()), c.text.data(),
                            static_cast<int64_t>(c.text.size())),
                  c.want)
            << c.buf << " / " << c.text;
    }
    // A negative length on either side gives -1, the same answer as for a text that is not there.
    EXPECT_EQ(srch_find("abc", -1, "a", 1), -1);
    EXPECT_EQ(srch_find("abc", 3, "a", -1), -1);
}

TEST(SrchTest, AgreesWithFindOnRandomBuffers) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        const size_t blen = rng() % 40;
        // The text has at least one character, because for an empty one the two searches differ by
        // design: srch_find gives -1 and find gives 0. Two letters only make near matches
        // frequent, and the buffer may be shorter than the text.
        const size_t tlen = 1 + rng() % 6;
        std::string buf, text;
        for (size_t i = 0; i < blen; ++i) buf += static_cast<char>('a' + rng() % 2);
        for (size_t i = 0; i < tlen; ++i) text += static_cast<char>('a' + rng() % 2);
        const size_t pos = std::string_view(buf).find(text);
        const int64_t want = pos == std::string_view::npos ? -1 : static_cast<int64_t>(pos);
        ASSERT_EQ(srch_find(buf.data(), static_cast<int64_t>(blen), text.data(),
                            static_cast<int64_t>(tlen)),
                  want)
            << buf << " / " << text;
    }
}

}  // namespace
