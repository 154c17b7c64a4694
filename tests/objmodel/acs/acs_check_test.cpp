// Rule checks, role words, the set-role check and audit: one table of
// sessions over one rule set, then the merge of results and audit flags,
// use chains, eval and audit methods, conditions and reentrant checks.
#include "objmodel/acs/acs_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbt.h"
#include "fixtures/om_fixture.h"
#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"
#include "objmodel/acs/acs.h"
#include "objmodel/acs/acs_load.h"
#include "objmodel/acs/acs_session.h"

namespace {

// Runs security checks for sessions of different users, roles and role words against small rule
// texts, and compares the verdict, the messages left behind and the audit line printed. A test
// loads its rules through rules(), which also turns the switch on, picks a session with as(), then
// calls Acs_chk_secur. The check fills a token that the caller hands to Acs_audit_operation once
// the operation is done. Rules can also call eval methods, which the fixture answers with C++
// functions. Messages pile up on one shared stack, so they are cleared between cases.
constexpr const char* kRoles =
    "developer = PRIVILEGE_CREATE_OBJECTS PRIVILEGE_TRADITIONAL_DEVELOPER\n"
    "tester = PRIVILEGE_TRADITIONAL_TESTER\n";
// A rule gives its number, user/role, operations, condition and verdict, then optionally when to
// audit and a text. The lowest matching number decides: an administrator's delete meets 10 before
// 20 and is allowed, a developer's create is allowed by 30, and a tester's skips 30 and is denied
// by 40.
constexpr const char* kRules =
    "10: */PRIVILEGE_TRADITIONAL_VRX_ADMIN: *: : yes: always;\n"
    "20: */*: cv_delete, set_role: : no: ifno: 'Only administrators may do this.';\n"
    "30: */PRIVILEGE_CREATE_OBJECTS: cv_create: : yes;\n"
    "40: */*: cv_create: : no;\n";

constexpr int32_t kRoleWord = -2;  // the role's word as the active word

class AcsCheckTest : public om_fixture::OmTest {
  protected:
    void SetUp() override {
        OmTest::SetUp();
        m_ = build_root_model();
    }
    // The text becomes the table security_root, where evaluation starts; the tables in more are
    // reached only when a rule names them with use. Messages are cleared last, so a test starts
    // counting from an empty stack.
    void rules(const std::string& text, const std::map<std::string, std::string>& more = {}) {
        auto tables = more;
        tables["security_root"] = text;
        ASSERT_EQ(load_rules(kRoles, tables), 1) << emi_gettop(0);
        Acs_enable(1);
        clear_msgs();
    }
    // kRoleWord is looked up at the time of this call, so rules loaded afterwards do not change
    // the word already handed to the session.
    void as(const char* user, const char* role, int32_t word) {
        session().set(user, role, word == kRoleWord ? Acs_get_privileges_by_role(role) : word);
    }
    // Returns the numbers newest first, so an expected list starts with the final verdict and ends
    // with its cause.
    static std::vector<int32_t> clear_msgs() {
        std::vector<int32_t> out;
        while (!emi_empty(0)) out.push_back(emi_pop(0));
        return out;
    }
    // Runs fn with standard output captured.
    static std::string out_of(const std::function<void()>& fn) {
        vrx_test::StdCapture cap(1);
        fn();
        return cap.finish();
    }
    CVID version(const char* name, const char* status = "225") {
        const CVID cv = make_version(name, m_.file_t);
        const int32_t level = dbt_start();
        EXPECT_TRUE(dbcv_set_status(cv, status));
        EXPECT_EQ(dbt_commit(level), 1);
        Acs_clear_status_cache();
        return cv;
    }
    // Adds a method to the admin model and registers the function that answers for it under the
    // same name, so that a rule saying eval with that name ends up in fn.
    void eval_answers(const char* name, std::function<int(const interp_call_info&)> fn) {
        add_method(m_.admin, name, std::string("fake:") + name);
        host().on(name, name, std::move(fn));
    }
    om_fixture::RootModel m_;
};

// The rows cover who may do what under one rule set. The user admin passes delete and set_role
// without an audit line, even as developer, while bob in the administrator role passes through
// rule 10 and is audited. A refusal is 7118 when an object is given and 7117 when there is none.
// The write check on a read-only version fails with 7115 unless the word is the administrator's.
TEST_F(AcsCheckTest, SessionsOverOneRuleSet) {
    rules(kRules);
    const CVID cv = version("a", "1");  // read only
    enum Op { DELETE, CREATE, ROLE, ACCESS };
    struct Case {
        const char* user;
        const char* role;
        int32_t word;
        Op op;
        int expected;
        int32_t msg;
        const char* line;
    } cases[] = {
        {"admin", "vrx_admin", 0x2000, DELETE, 1, 0, ""},
        {"bob", "vrx_admin", 0x2000, DELETE, 1, 0,
         "AUDIT:  cv_delete succeeded by bob as vrx_admin.\n"},
        {"bob", "developer", -1, DELETE, 0, 7118,
         "AUDIT:  cv_delete attempt failed by bob as developer.\n"},
        {"bob", "developer", -1, ACCESS, 0, 7115, ""},
        {"bob", "developer", kRoleWord, DELETE, 0, 7118,
         "AUDIT:  cv_delete attempt failed by bob as developer.\n"},
        {"bob", "developer", kRoleWord, CREATE, 1, 0, ""},
        {"bob", "tester", kRoleWord, CREATE, 0, 7117, ""},
        {"bob", "developer", kRoleWord, ROLE, 0, 7117,
         "AUDIT:  set_role attempt failed by bob as developer.\n"},
        {"admin", "developer", kRoleWord, ROLE, 1, 0, ""},
        {"bob", "developer", kRoleWord, ACCESS, 0, 7115, ""},
        {"bob", "vrx_admin", 0x2000, ACCESS, 1, 0, ""},
        {"", "", 0, DELETE, 0, 7118, ""},
    };
    int row = 0;
    for (const Case& c : cases) {
        ++row;
        as(c.user, c.role, c.word);
        int got = -1;
        const std::string line = out_of([&] {
            AcsAuditToken token;
            switch (c.op) {
                case DELETE:
                    // The caller reports only success. A denial by an ifno rule prints its audit
                    // line inside the check, so reporting it here too would be wrong for the
                    // expected output.
                    got = Acs_chk_secur("cv_delete", cv, nullptr, nullptr, &token);
                    if (got) Acs_audit_operation("cv_delete", cv, nullptr, nullptr, 1, &token);
                    break;
                case CREATE:
                    got = Acs_chk_secur("cv_create", 0, nullptr, nullptr, &token);
                    if (got) Acs_audit_operation("cv_create", 0, nullptr, nullptr, 1, &token);
                    break;
                case ROLE:
                    // The role check takes no token and prints its own line when it is refused.
                    got = Acs_chk_role("vrx_admin");
                    break;
                case ACCESS:
                    got = Acs_chk_access(cv, ACS_MODE_WRITE);
                    break;
            }
        });
        EXPECT_EQ(got, c.expected) << "row " << row;
        EXPECT_EQ(emi_top(0), c.msg) << "row " << row << ": " << emi_gettop(0);
        EXPECT_EQ(line, c.line) << "row " << row;
        clear_msgs();
    }
    as("bob", "developer", kRoleWord);
    out_of([&] { EXPECT_EQ(Acs_chk_secur("cv_delete", cv, nullptr, nullptr), 0); });
    // The second line of the message is the text of the rule that denied, and the first names the
    // object, which is why this check passes a version.
    EXPECT_STREQ(emi_gettop(0),
                 "Operation 'cv_delete' on 'sub/file/a/1' not allowed:\n"
                 "Only administrators may do this.");
    clear_msgs();
    // The word is the union of the role's privileges, 0x80000 and 0x1 here. An unknown role has
    // none.
    EXPECT_EQ(Acs_get_privileges_by_role("developer"), 0x80001);
    EXPECT_EQ(Acs_get_privileges_by_role("nobody"), 0);
}

// With the switch on, each doubtful situation ends in a denial with its own reason: no rules
// loaded, an operation that is not known, and a session without a user even though its role is
// valid. The order matters, since the first two checks need the state before any rules are loaded.
TEST_F(AcsCheckTest, DenialsInPlaceOfAssertions) {
    as("bob", "developer", 0);
    EXPECT_EQ(Acs_chk_secur("cv_delete", 0, nullptr, nullptr), 1);  // switch off
    Acs_enable(1);
    EXPECT_EQ(Acs_chk_secur("cv_delete", 0, nullptr, nullptr), 0);
    EXPECT_STREQ(emi_gettop(0), "Operation 'cv_delete' not allowed:\nSecurity rules not loaded.");
    clear_msgs();
    rules(kRules);
    EXPECT_EQ(Acs_chk_secur("cv_destroy", 0, nullptr, nullptr), 0);
    EXPECT_STREQ(emi_gettop(0), "Operation 'cv_destroy' not allowed:\nUnknown operation.");
    clear_msgs();
    as("", "developer", 0);
    EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), 0);
    EXPECT_STREQ(emi_gettop(0), "Operation 'cv_create' not allowed:\nNo session user or role.");
    clear_msgs();
    // Auditing has nothing to do for a token that no check has filled, or for a null one, and
    // reports success even for an unknown operation.
    AcsAuditToken none;
    EXPECT_EQ(Acs_audit_operation("cv_destroy", 0, nullptr, nullptr, 1, &none), 1);
    EXPECT_EQ(Acs_audit_operation("cv_delete", 0, nullptr, nullptr, 1, nullptr), 1);
}

TEST_F(AcsCheckTest, MergeByNumber) {
    // The lowest number wins wherever it stands in the text. At one number a no beats a yes. A
    // maybe decides nothing, so 10 maybe followed by 20 no is denied, while a maybe alone, or no
    // matching rule at all, leaves the operation allowed. In the last row both rules use table a,
    // whose no denies.
    struct Case {
        const char* text;
        int allowed;
        int32_t msg;
    } cases[] = {
        {"10: */*: cv_delete: : no: always: 'Told you.'; 10: */*: cv_delete: : yes;", 0, 7117},
        {"10: */*: cv_delete: : yes; 10: */*: cv_delete: : no;", 0, 7117},
        {"5: */*: cv_delete: : yes; 10: */*: cv_delete: : no;", 1, 0},
        {"10: */*: cv_delete: : no; 5: */*: cv_delete: : yes;", 1, 0},
        {"10: */*: cv_delete: : maybe; 20: */*: cv_delete: : no;", 0, 7117},
        {"10: */*: cv_delete: : maybe;", 1, 0},
        {"10: bob/*: cv_delete: : no;", 0, 7117},  // bob's agent
        {"10: carol/*: cv_delete: : no;", 1, 0},   // not bob's
        {"10: */PRIVILEGE_TRADITIONAL_TESTER: cv_delete: : no;", 1, 0},
        {"10: */NOPE: cv_delete: : no;", 1, 0},  // applies to nobody
        {"40000: */*: cv_delete: : no;", 1, 0},  // beyond any best number
        {"1: */*: cv_delete: : use a; 2: */*: cv_delete: : use a;", 0, 7117},
    };
    as("bob", "developer", kRoleWord);
    for (const Case& c : cases) {
        rules(c.text, {{"a", "1: */*: *: : no: never: 'From a.';"}});
        AcsAuditToken token;
        EXPECT_EQ(Acs_chk_secur("cv_delete", 0, nullptr, nullptr, &token), c.allowed) << c.text;
        EXPECT_EQ(emi_top(0), c.msg) << c.text;
        clear_msgs();
    }
    // Two rules at one number: the no supplies the verdict and the text, and its always flag
    // leaves the token pending for the caller, although the operation was denied.
    rules("10: */*: cv_delete: : no: always: 'Told you.'; 10: */*: cv_delete: : yes;");
    AcsAuditToken token;
    const std::string out =
        out_of([&] { EXPECT_EQ(Acs_chk_secur("cv_delete", 0, nullptr, nullptr, &token), 0); });
    EXPECT_EQ(out, "");  // the check itself prints nothing
    EXPECT_TRUE(token.pending());
    EXPECT_STREQ(emi_gettop(0), "Operation 'cv_delete' not allowed:\nTold you.");
    clear_msgs();
}

TEST_F(AcsCheckTest, UseChainsAndCycles) {
    as("bob", "developer", kRoleWord);
    // The tables lead from the root to a, to b and back to a. The loop is reported as 7101 and the
    // check then denies with 7117, which lies on top.
    rules("1: */*: *: : use a;", {{"a", "1: */*: *: : use b;"}, {"b", "1: */*: *: : use a;"}});
    EXPECT_EQ(Acs_chk_secur("cv_delete", 0, nullptr, nullptr), 0);
    const auto msgs = clear_msgs();
    EXPECT_EQ(msgs, (std::vector<int32_t>{7117, 7101}));

    // A long chain evaluates to its end.
    std::map<std::string, std::string> chain;
    // Builds t1 to t59, each pointing to the next, and t60 is added below with the only real
    // verdict.
    for (int i = 1; i < 60; ++i) {
        chain["t" + std::to_string(i)] = "1: */*: *: : use t" + std::to_string(i + 1) + ";";
    }
    chain["t60"] = "1: */*: cv_delete: : no: never: 'End of the chain.';";
    rules("1: */*: *: : use t1;", chain);
    EXPECT_EQ(Acs_chk_secur("cv_delete", 0, nullptr, nullptr), 0);
    EXPECT_STREQ(emi_gettop(0), "Operation 'cv_delete' not allowed:\nEnd of the chain.");
    clear_msgs();
    // The rule in t60 names cv_delete only, so this operation travels the same chain, finds no
    // verdict and is allowed.
    EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr), 1);
}

TEST_F(AcsCheckTest, EvalMethods) {
    as("bob", "developer", kRoleWord);
    // The type and value of the answer both count. Integer 6 denies without leaving any message,
    // boolean 1 allows, and integer 9 is not an accepted answer and ends in an ordinary denial.
    eval_answers("quiet",
                 [](const interp_call_info& c) { return interp_set_int_result(c, BT_INTEGER, 6); });
    eval_answers("nod",
                 [](const interp_call_info& c) { return interp_set_int_result(c, BT_BOOLEAN, 1); });
    eval_answers("odd",
                 [](const interp_call_info& c) { return interp_set_int_result(c, BT_INTEGER, 9); });
    // The source is the same as for nod, but the attribute is a plain string, so a rule that
    // evaluates it is refused with 7107 like a missing method.
    add_attr(m_.admin, "data", m_.attype_of("string"), "fake:nod");
    struct Case {
        const char* method;
        int allowed;
        std::vector<int32_t> msgs;
    } cases[] = {
        {"quiet", 0, {}},          {"nod", 1, {}}, {"odd", 0, {7117}}, {"missing", 0, {7117, 7107}},
        {"data", 0, {7117, 7107}},  // not a method: never compiled
    };
    for (const Case& c : cases) {
        rules(std::string("1: */*: cv_delete: : eval ") + c.method + ";");
        EXPECT_EQ(Acs_chk_secur("cv_delete", 0, nullptr, nullptr), c.allowed) << c.method;
        EXPECT_EQ(clear_msgs(), c.msgs) << c.method;
    }
    // One compile each for quiet, nod and odd; the missing name and the string attribute add none.
    EXPECT_EQ(loader().compiles, 3);
    // The method's arguments.
    host().clear();
    rules("1: */*: cv_delete: : eval nod;");
    const CVID cv = version("a");
    // Names and values are parallel arrays, and the list of names ends at the null pointer.
    const char* names[] = {"attribute", nullptr};
    const char* values[] = {"colour", nullptr};
    EXPECT_EQ(Acs_chk_secur("cv_delete", cv, names, values), 1);
    ASSERT_EQ(host().calls().size(), 1u);
    const auto& args = host().calls()[0].args;
    // A method sees the operation first and the object second, the object typed as a version and
    // written as its decimal id.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0].plain, "cv_delete");
    EXPECT_EQ(args[1].base_type, static_cast<uint32_t>(BT_CV));
    EXPECT_EQ(args[1].plain, std::to_string(cv));
}

TEST_F(AcsCheckTest, Conditions) {
    as("bob", "developer", kRoleWord);
    const CVID cv = version("a", "47");  // sub/file/a/1, owner alice, working
    // Each rule denies when its condition holds, so an expected 1 means the condition failed. All
    // share number 1 but name different operations, so they never compete. Conditions joined by a
    // comma must all hold.
    rules(
        "1: */*: cv_modify: cv_fullname=sub/*/a: no: never: 'name';"
        "1: */*: cv_build: status=working, owner=alice: no: never: 'status and owner';"
        "1: */*: attr_set_value: attribute=colour: no: never: 'attribute';"
        "1: */*: cv_relate: subsystem=other: no: never: 'subsystem';");
    struct Case {
        const char* op;
        CVID cv;
        const char* arg;
        const char* value;
        int allowed;
    } cases[] = {
        {"cv_modify", cv, nullptr, nullptr, 0},
        {"cv_modify", 0, "name", "a", 1},  // no subsystem given
        {"cv_build", cv, nullptr, nullptr, 0},
        {"cv_build", 0, "owner", "alice", 1},
        {"attr_set_value", cv, "attribute", "colour", 0},
        {"attr_set_value", cv, "attribute", "size", 1},
        {"attr_set_value", cv, nullptr, nullptr, 1},  // a missing value fails
        {"cv_relate", cv, "subsystem", "other", 1},   // the object's part counts
        {"cv_relate", 0, "subsystem", "other", 0},
    };
    // When an object is given its own data wins over the arguments: the version lies in sub, so
    // subsystem=other fails for it although the argument says other. Without an object the
    // argument is used and the rule denies. Owner alone does not satisfy the rule that also asks
    // for a status.
    for (const Case& c : cases) {
        const char* names[] = {c.arg, nullptr};
        const char* values[] = {c.value, nullptr};
        EXPECT_EQ(Acs_chk_secur(c.op, c.cv, c.arg ? names : nullptr, values), c.allowed)
            << c.op << " " << (c.arg ? c.arg : "-");
        clear_msgs();
    }
    // Here colour is the name of an argument and not its value. A name the check does not know
    // refuses the operation with a message of its own.
    const char* bad[] = {"colour", nullptr};
    const char* val[] = {"x", nullptr};
    EXPECT_EQ(Acs_chk_secur("cv_modify", 0, bad, val), 0);
    EXPECT_STREQ(emi_gettop(0), "Invalid argument in security check:  'colour'");
    clear_msgs();
}

TEST_F(AcsCheckTest, ReentrantChecksKeepTheOuterVerdict) {
    as("bob", "developer", kRoleWord);
    int inner = -1;
    // The method runs a second check while the first is still being evaluated. The inner one is
    // allowed by another rule, and its result and text must not replace those of the outer one,
    // which is denied by the answer 2 with the text Outer.
    eval_answers("nested", [&](const interp_call_info& c) {
        inner = Acs_chk_secur("cv_create", 0, nullptr, nullptr);  // allowed, by other rules
        return interp_set_int_result(c, BT_INTEGER, 2);
    });
    rules("1: */*: cv_delete: : eval nested: never: 'Outer.'; 1: */*: cv_create: : yes;");
    EXPECT_EQ(Acs_chk_secur("cv_delete", 0, nullptr, nullptr), 0);
    EXPECT_EQ(inner, 1);
    EXPECT_STREQ(emi_gettop(0), "Operation 'cv_delete' not allowed:\nOuter.");
    clear_msgs();

    // Checks that recurse without end are stopped.
    int depth = 0;
    // Each call starts another check of the operation whose rule calls this method again. At the
    // limit the next check is refused without calling the method, so the count equals the limit,
    // and the answer 2 carries the denial back out through every level.
    eval_answers("deeper", [&](const interp_call_info& c) {
        ++depth;
        const int r = Acs_chk_secur("cv_build", 0, nullptr, nullptr);
        return interp_set_int_result(c, BT_INTEGER, r ? 1 : 2);
    });
    rules("1: */*: cv_build: : eval deeper;");
    EXPECT_EQ(Acs_chk_secur("cv_build", 0, nullptr, nullptr), 0);
    EXPECT_EQ(depth, ACS_MAX_CHECK_DEPTH);
    // Every level must give its depth back on the way out, or later checks would start closer to
    // the limit.
    EXPECT_EQ(acs_state().check_depth, 0);
    bool nested_text = false;
    // The message about the depth comes from the innermost check and is covered by those of the
    // levels around it, so the whole stack is searched.
    while (!emi_empty(0)) {
        if (std::string(emi_gettop(0)).find("Security check nested too deeply.") !=
            std::string::npos) {
            nested_text = true;
        }
        emi_pop(0);
    }
    EXPECT_TRUE(nested_text);
}

TEST_F(AcsCheckTest, AuditFlagsAndTokens) {
    // The line break and the control byte are there to show that the audit line writes them as
    // \x0A and \x01, which keeps one record on one line.
    as("bob\nforged", "dev\x01", 0);
    // For cv_delete the yes asks for audit on success and the maybe on failure; at the same number
    // the two flags add up.
    rules(
        "1: */*: cv_delete: : yes: ifyes; 1: */*: cv_delete: : maybe: ifno;"
        "1: */*: cv_create: : no: ifno; 2: */*: cv_modify: : yes: ifyes;"
        "1: */*: cv_build: : yes: never;");
    AcsAuditToken token;
    EXPECT_EQ(Acs_chk_secur("cv_delete", 0, nullptr, nullptr, &token), 1);
    EXPECT_TRUE(token.pending());  // ifyes and ifno at one number: always
    // A nested check of the same operation that audits nothing leaves the
    // outer token alone.
    rules("1: */*: cv_delete: : yes: never;");
    // The inner check gets its own token, which stays empty under never. The outer token was
    // filled under the earlier rules and must survive both the reload and this check.
    AcsAuditToken inner;
    EXPECT_EQ(Acs_chk_secur("cv_delete", 0, nullptr, nullptr, &inner), 1);
    EXPECT_FALSE(inner.pending());
    EXPECT_EQ(Acs_audit_operation("cv_delete", 0, nullptr, nullptr, 1, &inner), 1);
    std::string out = out_of(
        [&] { EXPECT_EQ(Acs_audit_operation("cv_delete", 0, nullptr, nullptr, 1, &token), 1); });
    EXPECT_EQ(out, "AUDIT:  cv_delete succeeded by bob\\x0Aforged as dev\\x01.\n");
    EXPECT_FALSE(token.pending());
    // The first report emptied the token, so a second one succeeds but prints nothing, and an
    // operation is not recorded twice.
    out = out_of(
        [&] { EXPECT_EQ(Acs_audit_operation("cv_delete", 0, nullptr, nullptr, 1, &token), 1); });
    EXPECT_EQ(out, "");  // taken once

    rules("1: */*: cv_create: : no: ifno;");
    // For a denied operation the ifno line is printed by the check itself, and the token is left
    // with nothing to report.
    out = out_of([&] { EXPECT_EQ(Acs_chk_secur("cv_create", 0, nullptr, nullptr, &token), 0); });
    EXPECT_EQ(out, "AUDIT:  cv_create attempt failed by bob\\x0Aforged as dev\\x01.\n");
    EXPECT_FALSE(token.pending());
    clear_msgs();
}

// When the admin model has a method named audit, it takes the place of the printed line, and its
// answer becomes the result of the report. Only boolean 1 counts as success: boolean 0 fails, and
// so does integer 1, because of its type.
TEST_F(AcsCheckTest, AuditMethodDecides) {
    as("bob", "developer", 0);
    int answer = 1;
    bool boolean = true;
    std::string outcome;
    eval_answers("audit", [&](const interp_call_info& c) {
        // An audit method gets five arguments, the last being the outcome, here 1 for success. The
        // size is tested first so that a shorter list shows up as a question mark and is not read
        // past its end.
        outcome = c.args.size() == 5 ? std::to_string(c.args[4].ptrval.ival) : "?";
        return interp_set_int_result(c, boolean ? BT_BOOLEAN : BT_INTEGER, answer);
    });
    rules("1: */*: cv_delete: : yes: always;");
    struct Case {
        int answer;
        bool boolean;
        int expected;
    } cases[] = {{1, true, 1}, {0, true, 0}, {1, false, 0}};
    for (const Case& c : cases) {
        // The method reads these variables by reference, so they must be set before the report
        // that calls it.
        answer = c.answer;
        boolean = c.boolean;
        AcsAuditToken token;
        ASSERT_EQ(Acs_chk_secur("cv_delete", 0, nullptr, nullptr, &token), 1);
        std::string out;
        out = out_of([&] {
            EXPECT_EQ(Acs_audit_operation("cv_delete", 0, nullptr, nullptr, 1, &token), c.expected);
        });
        EXPECT_EQ(out, "");
        EXPECT_EQ(outcome, "1");
        clear_msgs();
    }
}

}  // namespace
