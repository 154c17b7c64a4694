// Access control by status: the mode check (switch, modes, administrator
// word, private owner), status names and codes, reachable statuses, the
// loads that are refused, and status changes with the static rules and the
// cache across cancelled work.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbt.h"
#include "fixtures/om_fixture.h"
#include "foundation/emi/emi.h"
#include "objmodel/acs/acs.h"
#include "objmodel/acs/acs_check.h"
#include "objmodel/acs/acs_load.h"
#include "objmodel/mgrs/mgrs.h"

namespace {

using om_fixture::OmTest;

// Exercises the access check, the status lookups and the transition rules against a small model
// whose versions get their status written straight into the database as decimal text. The fixture
// builds the root model and loads the standard status tables, and leaves the switch off, so a test
// that wants refusals calls Acs_enable(1) first. Failed calls leave messages on the shared emi
// stack, which the tests pop or drain before the next check reads its top. Status codes are cached
// as well, so a direct write has to be followed by a cache clear.
class AcsAccessTest : public OmTest {
  protected:
    void SetUp() override {
        OmTest::SetUp();
        m_ = build_root_model();
        ASSERT_EQ(om_fixture::load_status_tables(om_fixture::StatusTables::standard()), 1);
    }
    // A version whose stored status is the text.
    CVID with_status(const char* name, const std::string& status, int is_asm = 0) {
        const CVID cv = make_version(name, is_asm ? m_.project_t : m_.file_t, m_.model, is_asm);
        set_status_text(cv, status);
        return cv;
    }
    // Writes the status without going through Acs_set_status, so no transition rule can refuse it
    // and codes outside the tables can be stored. Because that path is bypassed, the cache is
    // cleared by hand after the commit; otherwise a later check could answer from the code read
    // earlier.
    void set_status_text(CVID cv, const std::string& status) {
        const int32_t level = dbt_start();
        EXPECT_TRUE(dbcv_set_status(cv, status));
        EXPECT_EQ(dbt_commit(level), 1);
        Acs_clear_status_cache();
    }
    // Message numbers on the stack, top first, and the stack emptied.
    static std::vector<int32_t> drain() {
        // Popping from the top gives the newest message first. Tests call this between cases,
        // because a leftover message would be taken for the result of the next one.
        std::vector<int32_t> out;
        while (!emi_empty(0)) out.push_back(emi_pop(0));
        return out;
    }
    om_fixture::RootModel m_;
};

// Status 0 grants no mode, so the same write request passes while the switch is off and fails once
// it is on. Version id 0 stands for no object and passes even then, unlike -1, which is refused.
TEST_F(AcsAccessTest, SwitchOffPassesEvenCodeZero) {
    const CVID cv = with_status("a", "0");
    EXPECT_EQ(Acs_chk_access(cv, ACS_MODE_WRITE), 1);
    Acs_enable(1);
    EXPECT_EQ(Acs_chk_access(cv, ACS_MODE_WRITE), 0);
    EXPECT_EQ(Acs_chk_access(0, ACS_MODE_WRITE), 1);  // no object
    drain();
}

TEST_F(AcsAccessTest, EachMissingModeIsOneMessageInBitOrder) {
    Acs_enable(1);
    session().set("bob", "developer", 0);
    // Status 2 grants write alone: read and eval are both missing below, while write passes at the
    // end. The read message is pushed first and eval second, so eval is the one popped first.
    const CVID cv = with_status("a", "2");
    EXPECT_EQ(Acs_chk_access(cv, ACS_MODE_READ | ACS_MODE_EVAL), 0);
    EXPECT_EQ(std::string(emi_gettop(0)),
              "Don't have 'eval' access to object version: sub/file/a/1.")
        << emi_gettop(0);
    emi_pop(0);
    EXPECT_EQ(std::string(emi_gettop(0)),
              "Don't have 'read' access to object version: sub/file/a/1.");
    emi_pop(0);
    EXPECT_TRUE(emi_empty(0));
    EXPECT_EQ(Acs_chk_access(cv, ACS_MODE_WRITE), 1);
}

TEST_F(AcsAccessTest, AdministratorWordAndPrivateOwner) {
    Acs_enable(1);
    // The write mode is not in 33, so the owner's success in the first row comes from the private
    // rule and not from a granted mode.
    const CVID cv = with_status("a", "33");  // read, private; owner alice
    struct Case {
        const char* user;
        int32_t word;
        const char* owner;
        int expected;
    } cases[] = {
        {"alice", 0, "alice", 1},     // the owner of a private version
        {"bob", 0, "alice", 0},       // someone else
        {"bob", 0x2000, "alice", 1},  // the administrator word, any user
        {"", 0, "", 0},               // no user owns the ownerless
        {"Alice", 0, "alice", 0},     // exact comparison
    };
    // Both the session and the stored owner are set anew for each row, since the fourth row needs
    // an empty owner to show that an empty user does not match it.
    for (const Case& c : cases) {
        session().set(c.user, "developer", c.word);
        const int32_t level = dbt_start();
        ASSERT_TRUE(dbcv_set_owner(cv, c.owner));
        ASSERT_EQ(dbt_commit(level), 1);
        EXPECT_EQ(Acs_chk_access(cv, ACS_MODE_WRITE), c.expected) << c.user << "/" << c.owner;
        drain();
    }
}

TEST_F(AcsAccessTest, NoObjectAndMinusOneFailQuietly) {
    Acs_enable(1);
    EXPECT_EQ(Acs_chk_access(-1, ACS_MODE_READ), 0);
    EXPECT_EQ(acs_cv_status_code(-1), -1);
    EXPECT_EQ(acs_cv_status_code(0), -1);
    EXPECT_EQ(Acs_set_status(-1, "working"), 0);
    EXPECT_EQ(Acs_set_status(0, "working"), 0);
    EXPECT_EQ(Acs_chk_access(99999, ACS_MODE_READ), 0);  // no such version
    drain();
}

// A code without a name is shown in hex with at least four digits, so 300 becomes 0x012C, and a
// negative code shows its 32-bit pattern. The way back is an exact, case-sensitive lookup that
// gives -1 for an unknown or null name.
TEST_F(AcsAccessTest, NamesAndCodes) {
    EXPECT_STREQ(Acs_int_to_status(0), "");
    EXPECT_STREQ(Acs_int_to_status(300), "0x012C");
    EXPECT_STREQ(Acs_int_to_status(0x2F), "working");
    EXPECT_STREQ(Acs_int_to_status(-2), "0xFFFFFFFE");
    EXPECT_EQ(Acs_status_to_int("released"), 0x1D);
    EXPECT_EQ(Acs_status_to_int("Released"), -1);
    EXPECT_EQ(Acs_status_to_int(nullptr), -1);
    // Stored text is read as a leading decimal number: trailing letters are dropped, text without
    // digits gives 0, and values outside 32 bits are clamped to the nearest limit. The smallest
    // value is written as a subtraction because 2147483648 does not fit an int literal.
    struct Case {
        const char* text;
        int32_t code;
    } cases[] = {{"12abc", 12},
                 {"abc", 0},
                 {"  -7", -7},
                 {"99999999999", 2147483647},
                 {"-99999999999", -2147483647 - 1},
                 {"", 0}};
    int n = 0;
    for (const Case& c : cases) {
        const CVID cv = with_status(("v" + std::to_string(n++)).c_str(), c.text);
        EXPECT_EQ(acs_cv_status_code(cv), c.code) << c.text;
    }
}

TEST_F(AcsAccessTest, LegalStatesKeepDuplicatesAndSkipUnknownCodes) {
    std::vector<const char*> names = {"working", "released"};
    std::vector<int32_t> codes = {0x2F, 0x1D};
    std::vector<const char*> tn = {"a", "b", "c", "d"};
    // Three rows leave 0x2F: to 0x1D, to 0x55 and to 0x1D again. 0x55 has no name in these tables
    // and is left out, while the repeated row is kept, so the answer is released twice.
    std::vector<int32_t> from = {0x2F, 0x2F, 0x2F, 0x1D}, to = {0x1D, 0x55, 0x1D, 0x2F};
    ASSERT_EQ(Acs_init_access(names, codes, 2, tn, from, to, 4), 1);
    const CVID cv = with_status("a", "47");
    const MTXID m = mtx_open(__FILE__, __LINE__);
    // The list ends with a null pointer and is read before the context m is closed.
    const char** out = Acs_legal_states(cv, m);
    ASSERT_NE(out, nullptr);
    std::vector<std::string> got;
    for (const char** p = out; *p; ++p) got.push_back(*p);
    EXPECT_EQ(got, (std::vector<std::string>{"released", "released"}));
    const CVID none = with_status("b", "3");
    // A status with no outgoing row gives an empty list, which is an array holding only the null
    // end mark. Only the invalid version below gives a null pointer, so callers must tell the two
    // apart.
    const char** empty = Acs_legal_states(none, m);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], nullptr);
    EXPECT_EQ(Acs_legal_states(-1, m), nullptr);
    mtx_close(m);
}

TEST_F(AcsAccessTest, RefusedLoadChangesNothing) {
    // Rules are loaded first so that the test can see whether a refused table load leaves them
    // alone as well.
    ASSERT_EQ(load_rules("developer = PRIVILEGE_CREATE_OBJECTS\n",
                         {{"security_root", "10: */*: cv_delete: : no;"}}),
              1);
    std::vector<const char*> names = {"only"};
    std::vector<int32_t> codes = {1};
    std::vector<const char*> tn;
    std::vector<int32_t> none;
    // A count beyond its array, and a nil name.
    EXPECT_EQ(Acs_init_access(names, codes, 2, tn, none, none, 0), 0);
    EXPECT_EQ(Acs_init_access(names, codes, 1, tn, none, none, 1), 0);
    std::vector<const char*> nil = {nullptr};
    EXPECT_EQ(Acs_init_access(nil, codes, 1, tn, none, none, 0), 0);
    // After three refused loads the standard tables, the rules and the role's privilege word must
    // all still be in place.
    EXPECT_EQ(Acs_status_to_int("working"), 0x2F);
    EXPECT_EQ(Acs_status_to_int("only"), -1);
    EXPECT_EQ(acs_state().rules_state, AcsState::RULES_LOADED);
    EXPECT_EQ(Acs_get_privileges_by_role("developer"), 0x80000);
    // Negative counts load empty tables; the rules go with them.
    EXPECT_EQ(Acs_init_access(names, codes, -3, tn, none, none, -1), 1);
    EXPECT_EQ(Acs_status_to_int("working"), -1);
    EXPECT_EQ(acs_state().rules_state, AcsState::RULES_NONE);
    EXPECT_EQ(Acs_get_privileges_by_role("developer"), 0);
}

TEST_F(AcsAccessTest, SetStatusWithoutTablesIs7104) {
    // Drops the tables loaded in SetUp. The version can still be made, because its status is
    // written to the database directly.
    acs_state().reset_for_tests();
    const CVID cv = with_status("a", "225");
    EXPECT_EQ(Acs_set_status(cv, "working"), 0);
    EXPECT_EQ(emi_top(0), 7104);
    drain();
}

// ---- transitions ----

TEST_F(AcsAccessTest, TransitionsByTable) {
    // The codes are decimal in the database and hex in the tables: 47 is 0x2F, working.
    const CVID fresh = with_status("a", "225");
    const CVID working = with_status("b", "47");
    struct Case {
        CVID cv;
        const char* to;
        int expected;
        int32_t msg;
        const char* text;
    } cases[] = {
        {fresh, "open", 1, 0, ""},  // 225 goes anywhere known, with no row
        {fresh, "working", 1, 0, ""},
        {fresh, "nowhere", 0, 7104, "Unrecognized status name:  'nowhere'"},
        {working, "open", 0, 7105, "Invalid state transition:  'working' -> 'open'."},
        {working, "released", 0, 7120, nullptr},  // the model is not static
    };
    // On success the stack stays empty, which reads as message 0 and empty text. A null text in a
    // row means that only the number is compared.
    for (const Case& c : cases) {
        EXPECT_EQ(Acs_chk_tran(c.cv, c.to), c.expected) << c.to;
        EXPECT_EQ(emi_top(0), c.msg) << c.to;
        if (c.text) {
            EXPECT_STREQ(emi_gettop(0), c.text);
        }
        drain();
    }
}

TEST_F(AcsAccessTest, StaticModelAllowsStaticStatus) {
    // The model is written directly to 29, which is 0x1D. The same move from working to released
    // is refused with 7120 when the model is not static.
    set_status_text(m_.model, "29");  // released: static
    const CVID working = with_status("b", "47");
    EXPECT_EQ(Acs_chk_tran(working, "released"), 1);
}

// The administrator word lifts the check on the model, but a project still cannot become static
// while a member is not.
TEST_F(AcsAccessTest, AdministratorSkipsTheModelNotTheMembers) {
    session().set("bob", "vrx_admin", 0x2000);
    const CVID file = with_status("a", "47");
    EXPECT_EQ(Acs_chk_tran(file, "released"), 1);  // model not looked at

    const CVID project = with_status("p", "47", 1);
    const CVID member = with_status("m", "47");
    raw_bind(project, 0, project, member);
    EXPECT_EQ(Acs_chk_tran(project, "released"), 0);
    EXPECT_EQ(emi_top(0), 7119);
    drain();
    set_status_text(member, "17");          // frozen: static
    // The project itself is still working at this point, so the check passes only because a
    // project found among its own members is not counted against itself.
    raw_bind(project, 0, member, project);  // the project among its own members
    EXPECT_EQ(Acs_chk_tran(project, "released"), 1) << emi_gettop(0);
}

TEST_F(AcsAccessTest, SetStatusStoresAndCancelledWorkReadsOld) {
    const CVID cv = with_status("a", "225");
    EXPECT_EQ(Acs_set_status(cv, "working"), 1);
    EXPECT_EQ(acs_cv_status_code(cv), 0x2F);
    // The name is stored as the decimal text of its code, 0x2F, and not as the word.
    EXPECT_STREQ(dbcv_status(cv), "47");
    EXPECT_STREQ(Acs_cv_status_name(cv), "working");

    EXPECT_EQ(Acs_set_status(cv, "released"), 0);  // model not static
    EXPECT_EQ(emi_top(0), 7120);
    drain();
    EXPECT_EQ(acs_cv_status_code(cv), 0x2F);
    set_status_text(m_.model, "29");

    // The status is changed inside an outer piece of work that is then cancelled. Within it the
    // new code is visible; after the cancel both the database and the cached code must be back at
    // working, or the cache would go on answering with a status that was never kept.
    const int32_t outer = Mgrs_start_tx();
    ASSERT_NE(outer, 0);
    EXPECT_EQ(Acs_set_status(cv, "released"), 1) << emi_gettop(0);
    EXPECT_EQ(acs_cv_status_code(cv), 0x1D);
    Mgrs_cancel_tx(outer);
    // The released status went with the work: it grants nothing now.
    EXPECT_EQ(acs_cv_status_code(cv), 0x2F);
}

}  // namespace
