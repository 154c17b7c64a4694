// Keyword replacement and rule scanning: the template forms, long results
// and keywords, unknown and non-string values, non-tables, and lexer and
// scan handles that die with their lexer.
#include <string>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/tabl.h"
#include "pel/lib/pellib_kwd.h"
#include "pellib_fixture.h"

namespace {
using pltest::I;
using pltest::S;
using pltest::shim;
using pltest::StrList;
using pltest::V;

// Empties queue 0 while reading it, so one comparison checks the codes, their order and that no
// further code was raised.
std::vector<int32_t> drain() {
    std::vector<int32_t> out;
    while (!emi_empty(0)) out.push_back(emi_pop(0));
    return out;
}

class KwdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_ = mtx_open(__FILE__, __LINE__);
        emi_clear(0);
        dval kp{}, vp{};
        dval_set(&kp, BT_STRING, 0, m_, 0);
        dval_set(&vp, BT_GENERIC, 0, m_, 0);
        dval_set_generic(&vp, 1);
        // Keys are strings and values are generic, so a single table can hold both the string and
        // the integer values the tests need. t_ starts without INIT, carrying only the prototype
        // pointer, and gets its entries through slot.
        dval_set(&t_, BT_TABLE, dval::ABSP >> 16, m_, 0);
        t_.ptrval.pval = const_cast<dval*>(dutl_intern_proto(&kp, &vp));
    }
    void TearDown() override {
        pellib_rules_reset_for_tests();
        mtx_close(m_);
        emi_clear(0);
    }
    dval str(const std::string& text) {
        dval s{};
        // A length of 0 leaves dstr_create to measure the text. The string is created in m_, so
        // the cell is good only until TearDown closes that context.
        dval_set(&s, BT_STRING, (dval::INIT | dval::ABSP) >> 16, m_,
                 reinterpret_cast<uintptr_t>(dstr_create(m_, text.c_str(), 0)));
        return s;
    }
    dval* slot(const std::string& key) {
        dval k = str(key);
        // The last argument has to make a missing entry, because put and the tests write straight
        // into the returned cell for keys that are new.
        return tabl_lookup(&t_, &k, 1);
    }
    void put(const std::string& key, const std::string& value) {
        dval v = str(value);
        // A failed ASSERT here returns from put only, and the calling test runs on.
        ASSERT_TRUE(dutl_copy(m_, &v, slot(key)));
    }
    std::string fill(const std::string& templ) {
        return shim("pellib:Pellib_keyword_replace", {S(templ.c_str()), V(&t_)}).text();
    }
    MTXID m_ = MTXID_BAD;
    dval t_{};
};

TEST_F(KwdTest, TemplateForms) {
    put("name", "x");
    // A keyword ends at the first character that can't belong to it, so "a%unknown.b" loses
    // "%unknown" and keeps ".b". An unclosed brace ends the same way, at the space in "%{name s".
    // A percent sign with no keyword behind it disappears, while a doubled one gives a single
    // percent.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"100%%", "100%"},
        {"%name.", "x."},
        {"%{name}s", "xs"},
        {"%{name s", "x s"},
        {"a%unknown.b", "a.b"},
        {"% b", " b"},
        {"%é", "é"},
        {"%", ""},
        {"no keyword", "no keyword"},
        {"%name%name", "xx"},
    };
    for (const auto& c : cases) EXPECT_EQ(fill(c.in), c.out) << c.in;
    // The unknown keyword in the cases raises no message.
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(KwdTest, LongResultsAndKeywordsComeWhole) {
    put("big", std::string(3000, 'b'));
    // Three values of 3000 characters make 9000, so the result has to grow well past the
    // 12-character template.
    EXPECT_EQ(fill("%big%big%big"), std::string(9000, 'b'));
    const std::string kw(200, 'k');
    put(kw, "long");
    EXPECT_EQ(fill("<%" + kw + ">"), "<long>");
}

TEST_F(KwdTest, UnknownKeysSkipTheDefaultAndOtherKindsGiveNothing) {
    dval d = str("default");
    // With a default set, a plain table read of a missing key could answer "default". The expected
    // "[]" shows that replacement tells a real entry from the default.
    ASSERT_TRUE(tabl_set_default(&t_, &d));
    dval n{};
    // The integer 5 must come out as nothing, not as the text "5".
    dval_set(&n, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, 5);
    ASSERT_TRUE(dutl_copy(m_, &n, slot("num")));
    EXPECT_EQ(fill("[%missing][%num]"), "[][]");
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(KwdTest, ANonTableIs3901) {
    dval s = str("not a table");
    shim("pellib:Pellib_keyword_replace", {S("%x"), V(&s)});
    EXPECT_EQ(drain(), (std::vector<int32_t>{3901}));
}

TEST_F(KwdTest, RulesGiveActionsAndTokenTexts) {
    // Rules come in pairs of pattern and action. A match under "ignore" gives no token, and other
    // action texts such as "WORD" are what Pellib_next_token returns.
    StrList rules({"[ ]+", "ignore", "[a-z]+", "WORD"});
    const int lx = shim("pellib:Pellib_comp_rules", {rules.arg()}).num();
    ASSERT_NE(lx, 0);
    const int sc = shim("pellib:Pellib_start_scan", {I(lx), S("  alpha   beta ")}).num();
    ASSERT_NE(sc, 0);
    EXPECT_EQ(shim("pellib:Pellib_next_token", {I(sc)}).text(), "WORD");
    EXPECT_EQ(shim("pellib:Pellib_next_token", {I(sc)}).text(), "WORD");
    // The token text follows the latest token, so after two calls it is "beta" and "alpha" is
    // gone.
    EXPECT_EQ(shim("pellib:Pellib_token_text", {I(sc)}).text(), "beta");
    // Only the trailing space is left and it is ignored, so the end of input answers with empty
    // text, just as an ended scan does below.
    EXPECT_EQ(shim("pellib:Pellib_next_token", {I(sc)}).text(), "");
    shim("pellib:Pellib_end_scan", {I(sc)});
    EXPECT_EQ(shim("pellib:Pellib_next_token", {I(sc)}).text(), "");

    // The opening mark matches the first rule, and the scan then jumps past the closing one. The
    // letters x and y therefore give no WORD, and the first token is z.
    StrList skip({"/\\*", "skipto:*/", "[a-z]+", "WORD"});
    const int lx2 = shim("pellib:Pellib_comp_rules", {skip.arg()}).num();
    const int sc2 = shim("pellib:Pellib_start_scan", {I(lx2), S("/* x y */z")}).num();
    EXPECT_EQ(shim("pellib:Pellib_next_token", {I(sc2)}).text(), "WORD");
    EXPECT_EQ(shim("pellib:Pellib_token_text", {I(sc2)}).text(), "z");
}

TEST_F(KwdTest, BadRulesAndDeadHandles) {
    // Three texts can't form pairs, so no lexer is made and the handle is 0.
    StrList three({"a", "A", "b"});
    EXPECT_EQ(shim("pellib:Pellib_comp_rules", {three.arg()}).num(), 0);
    StrList bad({"(", "X"});
    // The open parenthesis is a broken pattern. Capturing stderr and clearing the queue keep
    // whatever it reports out of the test log and the later steps.
    testing::internal::CaptureStderr();
    EXPECT_EQ(shim("pellib:Pellib_comp_rules", {bad.arg()}).num(), 0);
    testing::internal::GetCapturedStderr();
    emi_clear(0);

    StrList rules({"[a-z]+", "WORD"});
    const int lx = shim("pellib:Pellib_comp_rules", {rules.arg()}).num();
    const int sc = shim("pellib:Pellib_start_scan", {I(lx), S("abc def")}).num();
    ASSERT_NE(sc, 0);
    // The scan has both words unread at this point, so the empty answers below come from the
    // deleted lexer and not from the end of input.
    shim("pellib:Pellib_del_rules", {I(lx)});
    EXPECT_EQ(shim("pellib:Pellib_next_token", {I(sc)}).text(), "");
    EXPECT_EQ(shim("pellib:Pellib_token_text", {I(sc)}).text(), "");
    EXPECT_EQ(shim("pellib:Pellib_start_scan", {I(lx), S("x")}).num(), 0);
    // 0 is what a failed call returns, and 12345 is a number no call here handed out. Ending and
    // deleting such handles must simply return.
    for (int h : {0, 12345}) {
        EXPECT_EQ(shim("pellib:Pellib_next_token", {I(h)}).text(), "");
        EXPECT_EQ(shim("pellib:Pellib_start_scan", {I(h), S("x")}).num(), 0);
        shim("pellib:Pellib_end_scan", {I(h)});
        shim("pellib:Pellib_del_rules", {I(h)});
    }
}

}  // namespace
