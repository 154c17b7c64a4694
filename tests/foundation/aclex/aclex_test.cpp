// Rule lexer: longest match and rule order, ignore and skipto actions,
// unmatched bytes, refused rule lists, and the token text after the end.
#include "foundation/util/aclex.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/util/regexp.h"

namespace {

// Drives the rule lexer through its whole cycle: a null-terminated list of pattern and action
// pairs is compiled, a scan is started on a text, and tokens are pulled until a null comes back.
// An action is either a token name for the caller, or ignore or skipto, which consume text without
// returning anything. Compile errors are checked by their exact text on descriptor 2, and closed
// contexts by the id the next mtx_open returns. SetUp and TearDown reset the shared globals, so a
// limit set in one test doesn't reach the next.
class AclexTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("FILELINE");
        mtx_reset_for_tests();
        emi_reset_for_tests();
        regexp_globals().reset_for_tests();
        aclex_globals().reset_for_tests();
    }
    void TearDown() override {
        regexp_globals().reset_for_tests();
        aclex_globals().reset_for_tests();
        emi_reset_for_tests();
        mtx_reset_for_tests();
    }

    using Tokens = std::vector<std::pair<std::string, std::string>>;

    // Adds the terminating null itself, so callers list bare pairs. The text is copied right after
    // each token, before the next call can change it.
    static Tokens scan_all(std::vector<const char*> rules, const char* text) {
        rules.push_back(nullptr);
        aclex_rules* lx = aclex_comp_rules(rules.data());
        EXPECT_NE(lx, nullptr);
        if (lx == nullptr) return {};
        aclex_scan* sc = aclex_start_scan(lx, text);
        Tokens out;
        while (const char* tok = aclex_next_token(sc)) out.emplace_back(tok, aclex_token_text(sc));
        aclex_end_scan(sc);
        aclex_del_rules(lx);
        return out;
    }
};

TEST_F(AclexTest, TokensByLongestMatchAndRuleOrder) {
    EXPECT_EQ(scan_all({"[0-9]+", "NUM", "[a-z]+", "WORD", "[ \t]+", "ignore"}, "ab 12x"),
              (Tokens{{"WORD", "ab"}, {"NUM", "12"}, {"WORD", "x"}}));
    // Length is weighed before order: ab wins over the earlier a because it covers two bytes. With
    // equal lengths, as in the next check, the earlier rule wins.
    EXPECT_EQ(scan_all({"a", "WORD1", "ab", "WORD2"}, "ab"), (Tokens{{"WORD2", "ab"}}));
    EXPECT_EQ(scan_all({"ab", "WORD1", "ab", "WORD2"}, "ab"), (Tokens{{"WORD1", "ab"}}));
    // bytes no rule matches are skipped silently; empty matches count as none
    EXPECT_EQ(scan_all({"[a-z]+", "W", "x*", "EMPTY"}, "1a2#b"), (Tokens{{"W", "a"}, {"W", "b"}}));
    // a top-level '|' still matches only at the position
    EXPECT_EQ(scan_all({"a|b", "AB", "[a-z]+", "W"}, "zb b"), (Tokens{{"W", "zb"}, {"AB", "b"}}));
    EXPECT_EQ(scan_all({}, "abc"), Tokens{});
    EXPECT_EQ(scan_all({"a", "A"}, ""), Tokens{});
}

TEST_F(AclexTest, SkipTo) {
    EXPECT_EQ(
        scan_all({"/\\*", "skipto:*/", "\\*/", "END", "[a-z]+", "W", " ", "ignore"}, "x /* c */y"),
        (Tokens{{"W", "x"}, {"END", "*/"}, {"W", "y"}}));
    // a missing target skips to the end of the text
    EXPECT_EQ(scan_all({"#", "skipto:\n", "[a-z]+", "W"}, "a#bc"), (Tokens{{"W", "a"}}));
}

TEST_F(AclexTest, TokenTextAfterTheFinalNil) {
    const char* rules[] = {"[a-z]+", "W", " +", "ignore", "#", "skipto:!", nullptr};
    aclex_rules* lx = aclex_comp_rules(rules);
    ASSERT_NE(lx, nullptr);
    aclex_scan* sc = aclex_start_scan(lx, "abc   # skipped");
    EXPECT_STREQ(aclex_token_text(sc), "");  // nothing returned yet
    EXPECT_STREQ(aclex_next_token(sc), "W");
    EXPECT_EQ(aclex_next_token(sc), nullptr);
    // The blanks and the skipped tail were matched after abc but left the token text alone.
    EXPECT_STREQ(aclex_token_text(sc), "abc");
    EXPECT_EQ(aclex_next_token(sc), nullptr);
    aclex_del_rules(lx);
}

TEST_F(AclexTest, LongTokensGrowTheBuffer) {
    const std::string word(5000, 'q');
    EXPECT_EQ(scan_all({"q+", "Q"}, word.c_str()), (Tokens{{"Q", word}}));
}

TEST_F(AclexTest, RefusedRuleLists) {
    // Three entries before the null leave pattern b without an action.
    const char* odd[] = {"a", "A", "b", nullptr};
    EXPECT_EQ(aclex_comp_rules(odd), nullptr);

    const std::string longest(ACLEX_MAX_EXPR - 1, 'a');
    const char* ok[] = {longest.c_str(), "A", nullptr};
    aclex_rules* lx = aclex_comp_rules(ok);
    EXPECT_NE(lx, nullptr);
    aclex_del_rules(lx);

    const std::string too_long(ACLEX_MAX_EXPR, 'a');
    const char* bad[] = {"b", "B", too_long.c_str(), "A", nullptr};
    {
        vrx_test::StdCapture err(2);
        EXPECT_EQ(aclex_comp_rules(bad), nullptr);
        EXPECT_EQ(err.finish(), "regular expression compilation error: " + std::string(100, 'a') +
                                    ": expression too long\n");
    }
    // The first rule is valid, so the list is refused with one pattern already accepted. The
    // message shows the second with the ^ anchor put before it.
    const char* broken[] = {"[a-z]+", "W", "(x", "X", nullptr};
    {
        vrx_test::StdCapture err(2);
        EXPECT_EQ(aclex_comp_rules(broken), nullptr);
        EXPECT_EQ(err.finish(), "regular expression compilation error: ^(x: unmatched ()\n");
    }
    // each refused list closed its context: the next one reuses the id
    const MTXID probe = mtx_open(__FILE__, __LINE__);
    EXPECT_EQ(probe, 0);
    mtx_close(probe);
}

TEST_F(AclexTest, RuleThatCannotBeDecidedEndsTheScan) {
    // With no b in the text, (a|aa)* can split the 40 letters into ones and twos in 165580141
    // ways, so a backtracking match runs into the limit of 1000 steps.
    regexp_globals().max_steps = 1000;
    const char* rules[] = {"x(a|aa)*b", "X", "[a-z]", "L", nullptr};
    aclex_rules* lx = aclex_comp_rules(rules);
    ASSERT_NE(lx, nullptr);
    const std::string text = "x" + std::string(40, 'a');
    aclex_scan* sc = aclex_start_scan(lx, text.c_str());
    vrx_test::StdCapture err(2);
    // The undecided rule ends the scan although the second rule could match the x. The next call
    // stays at null and adds no second message.
    EXPECT_EQ(aclex_next_token(sc), nullptr);
    EXPECT_EQ(aclex_next_token(sc), nullptr);
    EXPECT_EQ(err.finish(),
              "regular expression compilation error: ^x(a|aa)*b: match too complex\n");
    aclex_del_rules(lx);
}

TEST_F(AclexTest, DeletingTheLexerFreesItsScans) {
    const char* rules[] = {"a", "A", nullptr};
    aclex_rules* lx = aclex_comp_rules(rules);
    ASSERT_NE(lx, nullptr);
    aclex_start_scan(lx, "aaa");
    aclex_start_scan(lx, "bbb");
    aclex_del_rules(lx);  // the sanitizer build sees any leak
    EXPECT_EQ(mtx_open(__FILE__, __LINE__), 0);
}

}  // namespace
