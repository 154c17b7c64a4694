// A rule whose pattern does not compile: comp_rules gives 0 and leaves the
// compiler's 4100 on the stack for the script, printed once, when the
// script's stack is flushed, and not at the compile as well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/emi/emi.h"
#include "pel/pellib/pellib_fixture.h"

namespace {
using cctest::shim;
using pltest::StrList;

class RulesReport : public ::testing::Test {
  protected:
    void SetUp() override { emi_clear(0); }
    void TearDown() override { emi_clear(0); }
};

TEST_F(RulesReport, ABadPatternLeaves4100OnTheStack) {
    emi_push(2, "test", __LINE__, 0, 3900, {"below"});
    const struct {
        std::vector<std::string> rules;
        const char* expr;
    } cases[] = {
        {{"(", "X"}, "^("},
        {{"[a-z]+", "WORD", "a**", "STARS"}, "^a**"},
    };
    for (const auto& c : cases) {
        StrList r(c.rules);
        testing::internal::CaptureStderr();
        EXPECT_EQ(shim("pellib:Pellib_comp_rules", {r.arg()}).num(), 0) << c.expr;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.expr;
        ASSERT_EQ(emi_top(0), 4100) << c.expr;
        const std::string text = emi_gettop(0);
        EXPECT_EQ(
            text.rfind(std::string("regular expression compilation error: ") + c.expr + ": ", 0),
            0u)
            << text;
        EXPECT_EQ(emi_pop(0), 4100);
        // What the script had on the stack stays under it.
        EXPECT_EQ(emi_top(0), 3900);
    }
    EXPECT_EQ(emi_pop(0), 3900);
}

TEST_F(RulesReport, AnOddCountAndGoodRulesPushNothing) {
    StrList three({"a", "A", "b"});
    EXPECT_EQ(shim("pellib:Pellib_comp_rules", {three.arg()}).num(), 0);
    EXPECT_TRUE(emi_empty(0));
    StrList good({"[a-z]+", "WORD"});
    const int lx = shim("pellib:Pellib_comp_rules", {good.arg()}).num();
    EXPECT_NE(lx, 0);
    EXPECT_TRUE(emi_empty(0));
    // The catching handler is gone again: a later report prints as before.
    testing::internal::CaptureStderr();
    emi_push(4, "test", __LINE__, 0, 4100, {"x: y"});
    emi_flush(0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("regular expression compilation error"),
              std::string::npos);
    shim("pellib:Pellib_del_rules", {cctest::I(lx)});
}

}  // namespace
