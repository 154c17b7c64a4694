// The rule scanner, the rule grammar with its recovery and bounds, and the
// role definitions, on texts alone; then loading them from the
// administrator version's attributes.
#include "objmodel/acs/acs_rules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/om_fixture.h"
#include "foundation/emi/emi.h"
#include "objmodel/acs/acs.h"
#include "objmodel/acs/acs_check.h"
#include "objmodel/acs/acs_load.h"
#include "objmodel/acs/acs_scan.h"
#include "objmodel/am/am.h"
#include "objmodel/mgrs/mgrs.h"

namespace {

using Msgs = std::vector<std::pair<int32_t, std::string>>;

// Messages on the stack, top first, and the stack emptied.
Msgs take_msgs() {
    Msgs out;
    // The number and text must be read before the pop, which discards the frame. Draining also
    // keeps one case's messages out of the next when a test parses several texts in a loop.
    while (!emi_empty(0)) {
        out.emplace_back(emi_top(0), emi_gettop(0));
        emi_pop(0);
    }
    return out;
}

// Keeps the order of take_msgs, so an expected list such as {7111, 7112, 7114} reads from the top
// of the stack downward.
std::vector<int32_t> numbers(const Msgs& m) {
    std::vector<int32_t> out;
    for (const auto& [n, t] : m) out.push_back(n);
    return out;
}

class AcsTextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The message stack and the ACS state outlive a single test, so both are put back before
        // each one; otherwise messages or rules from an earlier test would show up here.
        emi_reset_for_tests();
        acs_state().reset_for_tests();
    }
    void TearDown() override {
        // Closes a script scan that a test left open, because Acs_token_init refuses to start
        // while one is open.
        Acs_token_cleanup();
        emi_reset_for_tests();
    }
    // Collects code and text pairs up to and including the end token. The end is appended after
    // the loop with the text the scanner left in t, so the expected lists also check that this
    // text is empty.
    static std::vector<std::pair<int, std::string>> scan(std::string_view text) {
        AcsTextSource src(text);
        std::vector<std::pair<int, std::string>> out;
        std::string t;
        for (int code; (code = acs_scan(src, t)) != ACS_TOK_END;) out.emplace_back(code, t);
        out.emplace_back(ACS_TOK_END, t);
        return out;
    }
    // Parses into table 0 of a new set and leaves the messages on the stack for the caller. The
    // whole() check runs on every text, so the set's consistency is also tested after each kind of
    // recovery.
    static AcsRuleSet parse(std::string_view text) {
        AcsRuleSet set;
        acs_parse_rules(set, 0, text);
        EXPECT_TRUE(set.whole());
        return set;
    }
};

using Toks = std::vector<std::pair<int, std::string>>;

// ---- scanner ----

TEST_F(AcsTextTest, ScannerTokens) {
    // The expected codes are 1 for a word, 2 for a quoted string with its quotes kept, 3 for "=",
    // 5 for ":", 6 for ";", 7 for "," and 0 for the end.
    struct Case {
        std::string text;
        Toks tokens;
    } cases[] = {
        {"10: a/*, b=c;",
         {{1, "10"},
          {5, ":"},
          {1, "a/*"},
          {7, ","},
          {1, "b"},
          {3, "="},
          {1, "c"},
          {6, ";"},
          {0, ""}}},
        {"# a comment ; : \n x#y # z", {{1, "x#y"}, {0, ""}}},
        {"a\tb\fc\nd", {{1, "a"}, {1, "b"}, {1, "c"}, {1, "d"}, {0, ""}}},
        {R"('a\'b' c)", {{2, R"('a\'b')"}, {1, "c"}, {0, ""}}},  // odd: escaped
        {R"('a\\' c)", {{2, R"('a\\')"}, {1, "c"}, {0, ""}}},    // even: ends
        {R"("it's" x)", {{2, R"("it's")"}, {1, "x"}, {0, ""}}},
        {"'open to the end", {{2, "'open to the end"}, {0, ""}}},
        {"caf\xc3\xa9 ok", {{1, "caf\xc3\xa9"}, {1, "ok"}, {0, ""}}},
        {"!$%&()*+-./<>?@^_{|}~`", {{1, "!$%&()*+-./<>?@^_{|}~`"}, {0, ""}}},
    };
    for (const Case& c : cases) EXPECT_EQ(scan(c.text), c.tokens) << c.text;
    // Characters that end the scan, as the end of the text does.
    for (const char* stop : {"\\", "[", "]", "\x01", "\x7f", "\r", "\v"}) {
        // The "b" after the stop must not appear: the scanner ends there and does not skip the
        // character and go on.
        EXPECT_EQ(scan(std::string("a ") + stop + " b"), (Toks{{1, "a"}, {0, ""}})) << stop;
    }
}

// The script functions share one scan between calls, so this test depends on call order: an init
// opens the scan, each get moves it on and sets the text, and a cleanup must come before the next
// init.
TEST_F(AcsTextTest, ScriptScanner) {
    EXPECT_EQ(Acs_token_get(), 0);  // before an init
    EXPECT_STREQ(Acs_token_text(), "");
    ASSERT_EQ(Acs_token_init("role = x"), 1);
    EXPECT_EQ(Acs_token_get(), ACS_TOK_WORD);
    EXPECT_STREQ(Acs_token_text(), "role");
    EXPECT_EQ(Acs_token_init("other"), 0);  // the open scan stays
    EXPECT_EQ(emi_top(0), 7106);
    // The refused init must not have moved or replaced the scan, so the next token is still the
    // "=" of "role = x".
    EXPECT_EQ(Acs_token_get(), ACS_TOK_EQUALS);
    EXPECT_EQ(Acs_token_get(), ACS_TOK_WORD);
    EXPECT_STREQ(Acs_token_text(), "x");
    EXPECT_EQ(Acs_token_get(), 0);
    EXPECT_STREQ(Acs_token_text(), "");
    Acs_token_cleanup();
    // The init succeeds even though the text starts with a character that ends the scan; the first
    // get then reports the end and "x" is never reached.
    ASSERT_EQ(Acs_token_init("[x"), 1);
    EXPECT_EQ(Acs_token_get(), 0);
    Acs_token_cleanup();
    Acs_token_cleanup();  // twice is harmless
}

// ---- grammar ----

TEST_F(AcsTextTest, EachErrorSkipsToTheNextRule) {
    // A null text means that only the message number is checked for that rule.
    struct Case {
        const char* rule;
        int32_t msg;
        const char* text;
    } cases[] = {
        {"10: */*: cv_delete: color=red: no;", 7108,
         "Unrecognized argument name in security rule: 'color'"},
        {"10: */*: cv_delete: : no: sometimes;", 7109,
         "Unrecognized audit flag in security rule: 'sometimes'"},
        {"10: */*: cv_destroy: : no;", 7110,
         "Unrecognized operation in security rule: 'cv_destroy'"},
        {"10: */*: cv_delete: : perhaps;", 7111, "Unrecognized result in security rule: 'perhaps'"},
        {"10 */*: cv_delete: : no;", 7112, "Unrecognized syntax in security rule: '*/*'"},
        {"10: */*: cv_delete: : eval;", 7112, "Unrecognized syntax in security rule: ';'"},
        {"10: */*: cv_delete: : use ;", 7112, nullptr},
        {"10: */*: cv_delete: name red: no;", 7112, nullptr},
        {"10: */*: cv_delete: : no : never : 'm' extra;", 7112, nullptr},
        {"10: bob: cv_delete: : no;", 7125,
         "Invalid user/privilege syntax in security rule: 'bob'"},
        {"; ", 7112, nullptr},
    };
    for (const Case& c : cases) {
        // A good rule 20 follows each bad rule, and it must survive. In the "eval;" case the
        // offending token is the ";" itself, so recovery has to count that one as the rule's end;
        // skipping on to the next ";" would swallow rule 20.
        const AcsRuleSet set = parse(std::string(c.rule) + " 20: */*: cv_create: : yes;");
        ASSERT_EQ(set.rules.size(), 1u) << c.rule;
        EXPECT_EQ(set.rules[0].number, 20);
        const Msgs m = take_msgs();
        // The specific error lies on top and the 7114 summary below it, which is why m[0] holds
        // the detail and m[1] names the attribute.
        ASSERT_EQ(numbers(m), (std::vector<int32_t>{c.msg, 7114})) << c.rule;
        if (c.text) {
            EXPECT_EQ(m[0].second, c.text);
        }
        EXPECT_EQ(m[1].second, "Syntax error(s) in admin/model attribute 'security_root'.");
    }
}

TEST_F(AcsTextTest, WholeRuleFields) {
    // The three rules cover the optional parts: the first has a number, audit flag and message,
    // the second leaves all three out, and the third gives its message as a bare word.
    const AcsRuleSet set = parse(
        "7: bob/PRIVILEGE_TRADITIONAL_TESTER, /*: cv_delete, set_role: owner=\"a b\", role=x,:"
        " use other : ifno : 'Not you.';"
        " */*: *: cv_fullname=S/*/N: eval decide;"
        " 3: */*: *: cv_fullname=a/b/c/d/e, to_cv_fullname=*: no: always: plain;");
    ASSERT_EQ(set.rules.size(), 3u);
    EXPECT_TRUE(take_msgs().empty());
    const AcsRule& r = set.rules[0];
    EXPECT_EQ(r.number, 7);
    // A rule holds half-open ranges into vectors shared by the whole set. The first rule's ranges
    // start at 0, so plain indexes work for it, while later rules continue where it ended.
    ASSERT_EQ(r.end_agent - r.first_agent, 2);
    EXPECT_EQ(set.agents[0].user, "bob");
    EXPECT_EQ(set.agents[0].mask, 0x10u);
    EXPECT_EQ(set.agents[1].user, "");
    EXPECT_EQ(set.agents[1].mask, ACS_PRIV_ALL);
    EXPECT_EQ(set.ops[0], acs_operation_row("cv_delete"));
    EXPECT_EQ(set.ops[1], acs_operation_row("set_role"));
    // The comma after "role=x" is followed directly by the colon and adds no condition, so owner
    // and role make two.
    ASSERT_EQ(r.end_cond - r.first_cond, 2);
    EXPECT_EQ(set.conds[0].arg, ACS_ARG_OWNER);
    EXPECT_EQ(set.conds[0].value, "a b");
    EXPECT_EQ(r.result, ACS_USE);
    // Table 0 is the one being parsed, so the first name met after "use" becomes table 1.
    EXPECT_EQ(r.used_table, 1);
    EXPECT_EQ(set.tables[1].name, "other");
    EXPECT_EQ(r.audit, ACS_AUDIT_IFNO);
    EXPECT_EQ(r.message, "Not you.");

    const AcsRule& e = set.rules[1];
    // A rule without a leading number gets number 0.
    EXPECT_EQ(e.number, 0);
    EXPECT_EQ(e.result, ACS_EVAL);
    EXPECT_EQ(e.result_arg, "decide");
    EXPECT_EQ(e.audit, ACS_AUDIT_MAYBE);
    EXPECT_FALSE(e.has_message);
    // The "*" in the middle of the name adds no condition. These two follow the first rule's two
    // in the shared vector, hence the indexes 2 and 3 below.
    ASSERT_EQ(e.end_cond - e.first_cond, 2);  // "S/*/N": two conditions
    EXPECT_EQ(set.conds[2].arg, ACS_ARG_SUBSYSTEM);
    EXPECT_EQ(set.conds[2].value, "S");
    EXPECT_EQ(set.conds[3].arg, ACS_ARG_NAME);
    EXPECT_EQ(set.conds[3].value, "N");

    const AcsRule& f = set.rules[2];
    // Only the first three slashes split the value: "a/b/c/d/e" gives a, b, c and "d/e". The
    // "to_cv_fullname=*" adds nothing, so the count stays at 4.
    ASSERT_EQ(f.end_cond - f.first_cond, 4);  // the version keeps the rest
    EXPECT_EQ(set.conds[static_cast<size_t>(f.end_cond - 1)].arg, ACS_ARG_VERSION);
    EXPECT_EQ(set.conds[static_cast<size_t>(f.end_cond - 1)].value, "d/e");
    EXPECT_EQ(f.message, "plain");
}

TEST_F(AcsTextTest, UnknownPrivilegeKeepsTheRuleAndTheOtherAgent) {
    const AcsRuleSet set = parse("10: bob/NOPE, */PRIVILEGE_TRADITIONAL_TESTER: cv_delete: : no;");
    ASSERT_EQ(set.rules.size(), 1u);
    ASSERT_EQ(set.agents.size(), 2u);
    // The agent stays in the list with the unknown mask, so the second agent keeps its place and
    // its own mask.
    EXPECT_EQ(set.agents[0].mask, ACS_PRIV_UNKNOWN);
    EXPECT_EQ(set.agents[1].mask, 0x10u);
    const Msgs m = take_msgs();
    // Unlike a grammar error, an unknown privilege is not followed by the 7114 summary.
    ASSERT_EQ(numbers(m), std::vector<int32_t>{7124});
    EXPECT_EQ(m[0].second,
              "Unrecognized privilege 'NOPE' in security rule: 'NOPE'. Rule skipped!!");
}

// The frame pushed before the parse must stay on top, so that a caller looking at the top message
// still sees its own; the parser's 7110 and 7114 are placed beneath it.
TEST_F(AcsTextTest, MessagesGoBelowEarlierFrames) {
    emi_push(2, "test", 1, 0, 7104, {"before"});
    parse("10: */*: nope: : no; 20: */*: cv_create: : yes;");
    EXPECT_EQ(numbers(take_msgs()), (std::vector<int32_t>{7104, 7110, 7114}));
}

// Rule 10 fails only at its result, after two agents, two operations and two conditions have been
// read. All of them must leave the shared vectors, or the ranges of rule 20 would not start at 0
// as the checks below expect.
TEST_F(AcsTextTest, ADroppedRuleTakesItsPartsBack) {
    const AcsRuleSet set = parse(
        "10: a/*, b/*: cv_delete, cv_create: subsystem=x, name=y: nope;"
        " 20: c/*: cv_modify: : yes;"
        " 30: d/*: cv_build: subsystem=z: no");  // no ";" at the end
    ASSERT_EQ(set.rules.size(), 1u);
    ASSERT_EQ(set.agents.size(), 1u);
    EXPECT_EQ(set.agents[0].user, "c");
    ASSERT_EQ(set.ops.size(), 1u);
    EXPECT_EQ(set.ops[0], acs_operation_row("cv_modify"));
    EXPECT_TRUE(set.conds.empty());
    // Two rules failed, but the summary comes once, below both. The 7112 belongs to rule 30, which
    // reaches the end of the text without its ";".
    EXPECT_EQ(numbers(take_msgs()), (std::vector<int32_t>{7111, 7112, 7114}));
}

// ---- hostile texts ----

TEST_F(AcsTextTest, HostileTextsStayWithinTheCaps) {
    // A one-megabyte word stands where an agent belongs. It is reported as a syntax error, not
    // with the 7125 that a short name such as "bob" gets, and the message quotes just its first 64
    // characters.
    const std::string big(1 << 20, 'a');
    AcsRuleSet set = parse("10: " + big + ": *: : no; 20: */*: *: : yes;");
    ASSERT_EQ(set.rules.size(), 1u);
    Msgs m = take_msgs();
    ASSERT_EQ(numbers(m), (std::vector<int32_t>{7112, 7114}));
    EXPECT_EQ(m[0].second,
              "Unrecognized syntax in security rule: '" + std::string(64, 'a') + "...'");

    std::string many;
    // Each line would give a message of its own. The cap leaves ACS_MAX_MESSAGES of them plus the
    // summary, yet the parser goes on reading and still finds rule 2 after ten thousand bad ones.
    for (int i = 0; i < 10000; ++i) many += "1: */*: bad: : no;\n";
    set = parse(many + "2: */*: *: : yes;");
    EXPECT_EQ(set.rules.size(), 1u);
    m = take_msgs();
    EXPECT_EQ(m.size(), static_cast<size_t>(ACS_MAX_MESSAGES + 1));
    EXPECT_EQ(m.back().first, 7114);

    // 1099511627776 is 2 to the 40th, too large for 32 bits; the number is held at
    // ACS_MAX_RULE_NUMBER instead of wrapping. The literal becomes a view that ends at its first
    // null character, so the garbage is not even passed in.
    set = parse("1099511627776: */*: *: : no; 5: */*: *: : yes;\0 garbage that is never read");
    ASSERT_EQ(set.rules.size(), 2u);
    EXPECT_EQ(set.rules[0].number, ACS_MAX_RULE_NUMBER);
    EXPECT_TRUE(take_msgs().empty());
    // Here the null character is inside the string, so the view covers the garbage as well and the
    // parser itself has to stop at the null.
    std::string with_nul("5: */*: *: : yes;");
    with_nul += '\0';
    with_nul += "garbage";
    EXPECT_EQ(parse(with_nul).rules.size(), 1u);
    EXPECT_TRUE(take_msgs().empty());
}

TEST_F(AcsTextTest, UseChainsStopAtTheTableCap) {
    AcsRuleSet set;
    // Table t names table t+1, so each pass adds one table and the loop goes on until the set
    // refuses to grow. The bound of 400 ends the test if the cap does not hold.
    for (size_t t = 0; t < set.tables.size() && t < 400; ++t) {
        acs_parse_rules(set, static_cast<int>(t),
                        "1: */*: *: : use t" + std::to_string(t + 1) + ";");
    }
    EXPECT_EQ(set.tables.size(), static_cast<size_t>(ACS_MAX_TABLES));
    // The rule of the last table asks for one table too many. It is dropped with 7112, so there is
    // one rule fewer than there are tables.
    EXPECT_EQ(set.rules.size(), static_cast<size_t>(ACS_MAX_TABLES - 1));
    EXPECT_TRUE(set.whole());
    EXPECT_EQ(numbers(take_msgs()), (std::vector<int32_t>{7112, 7114}));
}

TEST_F(AcsTextTest, IndexOrdersByNumberKeepingTextOrder) {
    AcsRuleSet set =
        parse("30: a/*: cv_delete: : no; 10: b/*: *: : yes; 10: c/*: cv_delete, cv_create: : no;");
    acs_build_index(set);
    // The values are positions in the text: 0 is rule 30, 1 and 2 are the two rules numbered 10.
    // Sorted by number this gives 1, 2, 0, with the tie between 1 and 2 kept in text order.
    EXPECT_EQ(set.rules_for(0, acs_operation_row("cv_delete")), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(set.rules_for(0, acs_operation_row("cv_create")), (std::vector<int>{1, 2}));
    // The rule for "*" is listed under every operation asked for here, even one that no rule
    // names.
    EXPECT_EQ(set.rules_for(0, acs_operation_row("set_role")), (std::vector<int>{1}));
    // A table that does not exist gives an empty list.
    EXPECT_TRUE(set.rules_for(5, 0).empty());
}

// ---- roles ----

TEST_F(AcsTextTest, RoleDefinitions) {
    std::unordered_map<std::string, uint32_t> roles;
    EXPECT_EQ(
        acs_parse_roles("# roles\n"
                        "\n"
                        "  developer = PRIVILEGE_CREATE_OBJECTS NOPE;PRIVILEGE_TRADITIONAL_TESTER\n"
                        "\tall = *\n"
                        "tester = PRIVILEGE_TRADITIONAL_DEVELOPER\n"
                        "tester = PRIVILEGE_TRADITIONAL_TESTER\n"
                        "vrx_admin = PRIVILEGE_TRADITIONAL_WRITER\n"
                        "nobody",
                        roles),
        1);
    // Blanks and ";" both separate privileges. The unknown one is left out and the rest combine:
    // 0x80000 with 0x10 gives 0x80010, and the parse still returns 1.
    EXPECT_EQ(roles["developer"], 0x80010u);
    EXPECT_EQ(roles["all"], 0x7FFF3FFFu);
    EXPECT_EQ(roles["tester"], 0x10u);  // redefined
    // The administrator role gets 0x2000 on top of what its line grants, here 0x8.
    EXPECT_EQ(roles["vrx_admin"], 0x2008u);
    EXPECT_EQ(roles["nobody"], 0u);
    const Msgs m = take_msgs();
    ASSERT_EQ(numbers(m), std::vector<int32_t>{7122});
    EXPECT_EQ(m[0].second,
              "Unrecognized privilege 'NOPE' for 'developer' role in role-to-privilege "
              "definition. Privilege skipped!!");

    roles.clear();
    // The line without a role name ends the parse with 0 and message 7121. Roles read before it
    // stay defined, and "b" after it is never reached.
    EXPECT_EQ(acs_parse_roles("a = PRIVILEGE_TRADITIONAL_TESTER\n"
                              "vrx_admin = PRIVILEGE_TRADITIONAL_WRITER\n"
                              " = PRIVILEGE_TRADITIONAL_WRITER\n"
                              "b = PRIVILEGE_TRADITIONAL_WRITER\n",
                              roles),
              0);
    EXPECT_EQ(roles["a"], 0x10u);
    // Uses count because operator[] would insert the role it asks about.
    EXPECT_EQ(roles.count("b"), 0u);
    EXPECT_EQ(roles["vrx_admin"], 0x2008u);  // the administrator word stays
    EXPECT_EQ(numbers(take_msgs()), std::vector<int32_t>{7121});
}

// ---- loading from the administrator version ----

class AcsLoadTest : public om_fixture::OmTest {
  protected:
    void SetUp() override {
        OmTest::SetUp();
        m_ = build_root_model();
    }
    om_fixture::RootModel m_;
};

// A missing security_root counts as having no rules: no message is given, and with checking
// enabled the operation is allowed because nothing forbids it.
TEST_F(AcsLoadTest, NoSecurityRootLoadsNothingQuietly) {
    EXPECT_EQ(load_rules("developer = PRIVILEGE_CREATE_OBJECTS\n", {}), 1);
    EXPECT_TRUE(emi_empty(0)) << emi_gettop(0);
    EXPECT_TRUE(acs_state().rules->rules.empty());
    Acs_enable(1);
    session().set("bob", "developer", 0);
    EXPECT_EQ(Acs_chk_secur("cv_delete", 0, nullptr, nullptr), 1);
    EXPECT_EQ(admin_record().reads, 1);
    EXPECT_EQ(acs_state().admin_user, "admin");
}

TEST_F(AcsLoadTest, RolesMissingOrBroken) {
    admin_record().present = false;
    EXPECT_EQ(load_rules(nullptr, {}), 1);
    // A missing administrator record and missing role definitions each give a message, but the
    // load still succeeds with the fallback user "vrx_root" and the built-in bits of vrx_admin.
    EXPECT_EQ(numbers(take_msgs()), (std::vector<int32_t>{7123, 7116}));
    EXPECT_EQ(acs_state().admin_user, "vrx_root");
    EXPECT_EQ(Acs_get_privileges_by_role("vrx_admin"), 0x2000);

    // The ";" line breaks the role text after "a", so "b" stays without privileges. The failed
    // role parse does not make the load fail.
    EXPECT_EQ(load_rules("a = PRIVILEGE_TRADITIONAL_TESTER\n;\nb = *\n", {}), 1);
    EXPECT_EQ(numbers(take_msgs()), (std::vector<int32_t>{7123, 7121}));
    EXPECT_EQ(Acs_get_privileges_by_role("a"), 0x10);
    EXPECT_EQ(Acs_get_privileges_by_role("b"), 0);
    EXPECT_EQ(admin_record().reads, 2);
}

TEST_F(AcsLoadTest, UsedTablesAreReadAndMissingOnesNamed) {
    EXPECT_EQ(load_rules("", {{"security_root",
                               "1: */*: cv_delete: : use extra; 2: */*: cv_create: : use absent;"
                               " 3: */*: cv_modify: : use bad/name;"},
                              {"extra", "1: */*: *: : no: never: 'From extra.';"}}),
              1);
    const Msgs m = take_msgs();
    EXPECT_EQ(numbers(m), (std::vector<int32_t>{7116, 7116}));
    EXPECT_EQ(m[0].second, "No 'bad/name' attribute defined for admin/model object version.");
    EXPECT_EQ(m[1].second, "No 'absent' attribute defined for admin/model object version.");
    // Missing tables keep their entry without rules: security_root, extra, absent and bad/name
    // make four. The four rules are three from security_root and one from extra.
    ASSERT_EQ(acs_state().rules->tables.size(), 4u);
    EXPECT_EQ(acs_state().rules->rules.size(), 4u);
}

TEST_F(AcsLoadTest, ReloadAndTheWindowBetween) {
    ASSERT_EQ(load_rules("", {{"security_root", "1: */*: cv_delete: : no;"}}), 1);
    Acs_enable(1);
    session().set("bob", "developer", 0);
    EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), 1);
    // Loading the status tables again puts the rules back to not loaded. Until Acs_init_secur
    // runs, an enabled check refuses even cv_create, which was allowed just before and which no
    // rule mentions.
    ASSERT_EQ(om_fixture::load_status_tables(om_fixture::StatusTables::standard()), 1);
    EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), 0);
    EXPECT_STREQ(emi_gettop(0), "Operation 'cv_create' not allowed:\nSecurity rules not loaded.");
    take_msgs();
    ASSERT_EQ(Acs_init_secur(m_.admin), 1);
    EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), 1);
    EXPECT_EQ(Acs_chk_secur("cv_delete", 0, nullptr, nullptr), 0);
    take_msgs();
}

TEST_F(AcsLoadTest, FailedLoadsKeepThePreviousSet) {
    ASSERT_EQ(load_rules("", {{"security_root", "1: */*: cv_delete: : no;"}}), 1);
    // Keeps the pointer, so the comparisons below ask for the very same set and not just for one
    // with equal contents.
    const auto before = acs_state().rules;
    for (CVID bad : {0, -1}) {
        EXPECT_EQ(Acs_init_secur(bad), 0);
        EXPECT_STREQ(emi_gettop(0), "Unable to initialize parsing of attribute: 'security_root'.");
        take_msgs();
        EXPECT_EQ(acs_state().rules, before);
    }
    // A read error of a rule table.
    ASSERT_TRUE(exec("drop table attrib"));
    // Without this the load could be answered from cached attribute data and never meet the
    // dropped table.
    Dbi_uncache();
    EXPECT_EQ(Acs_init_secur(m_.admin), 0);
    take_msgs();
    EXPECT_EQ(acs_state().rules, before);
    // The state must stay loaded as well; otherwise checks would be refused although the previous
    // rules are still there.
    EXPECT_EQ(acs_state().rules_state, AcsState::RULES_LOADED);
}

TEST_F(AcsLoadTest, SecurBeforeAccessLoads) {
    // Sets the attribute directly instead of through load_rules, so Acs_init_secur runs without
    // that earlier step and has to manage by itself.
    set_admin_text("security_root", "1: */*: cv_delete: : no;");
    EXPECT_EQ(Acs_init_secur(m_.admin), 1);
    EXPECT_EQ(acs_state().rules->rules.size(), 1u);
    take_msgs();
}

}  // namespace
