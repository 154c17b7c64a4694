// The acs rows through the bridge: loading the status tables with counts
// checked against the arrays, status names and codes, the enable switch,
// the security check with a short values list, the role words and the
// rule scanner.
#include "objmodel/acs/acs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/om_site_fixture.h"
#include "foundation/emi/emi.h"
#include "objmodel/acs/acs_scan.h"
#include "script_call.h"

namespace {
using dbitest::Arg;
using dbitest::I;
using dbitest::IA;
using dbitest::S;
using dbitest::SA;
using Strs = std::vector<std::string>;
using Ids = std::vector<int32_t>;

// Calls the acs rows from a script over a writable test database, where version creates objects in
// a given status and rules and set_admin_text change what the checks read. Status tables, roles
// and the enable switch are set by one row and used by later ones, so a test loads the tables
// before it asks about names or transitions. A refusal shows as a 0 result plus a message on stack
// 0, which tests clear first so that the top message belongs to the call just made.
class AcsRows : public om_site_fixture::WriteTest {
  protected:
    void SetUp() override {
        WriteTest::SetUp();
        ccall_reset_for_tests();
        script_ = std::make_unique<dbitest::Script>();
    }
    void TearDown() override {
        script_.reset();
        // The scanner holds its text between calls and refuses a second one, so a text left by a
        // test would make the next Acs_token_init fail.
        Acs_token_cleanup();
        WriteTest::TearDown();
    }
    dbitest::Script& sc() { return *script_; }
    // The standard tables with the counts given.
    int32_t init_access(Ids codes, int32_t ns, int32_t nt) {
        // The first two arrays pair names with codes. The last three describe transitions by name,
        // from and to: entry 0 is start, from 225 (new) to 0x2F (working), and entry 3 is reopen,
        // from 0x1D (released) to 0x2F.
        return sc().num("acs:Acs_init_access",
                        {SA({"new", "working", "released", "frozen", "open"}), IA(std::move(codes)),
                         I(ns), SA({"start", "release", "freeze", "reopen"}),
                         IA({225, 0x2F, 0x2F, 0x1D}), IA({0x2F, 0x1D, 0x11, 0x2F}), I(nt)});
    }
    std::unique_ptr<dbitest::Script> script_;
};

TEST_F(AcsRows, InitAccessChecksTheCountsAgainstTheArrays) {
    const Ids codes{225, 0x2F, 0x1D, 0x11, 0x03};
    EXPECT_EQ(init_access(codes, 5, 4), 1);
    EXPECT_EQ(sc().num("acs:Acs_status_to_int", {S("frozen")}), 0x11);
    EXPECT_EQ(sc().str("acs:Acs_int_to_status", {I(0x1D)}), "released");

    struct Case {
        const char* what;
        Ids codes;
        int32_t ns, nt;
    } refused[] = {
        {"status count past the arrays", codes, 6, 4},
        {"transition count past the arrays", codes, 5, 5},
        {"a code 0 ends the codes", {225, 0x2F, 0, 0x11, 0x03}, 5, 4},
    };
    // The arrays hold five statuses and four transitions, so counts of 6 and 5 reach past them. In
    // the third case the 0 ends the codes after two, which is fewer than the 5 claimed. A refused
    // load must be complete: none of it may replace the old tables.
    for (const Case& c : refused) {
        EXPECT_EQ(init_access(c.codes, c.ns, c.nt), 0) << c.what;
        // The tables loaded before stay.
        EXPECT_EQ(sc().num("acs:Acs_status_to_int", {S("frozen")}), 0x11) << c.what;
    }
    // Fewer than the arrays hold: the first ones.
    EXPECT_EQ(init_access(codes, 2, 1), 1);
    // Loading replaces the tables instead of adding to them; otherwise frozen would still give
    // 0x11 from the first load.
    EXPECT_EQ(sc().num("acs:Acs_status_to_int", {S("frozen")}), -1);
    EXPECT_EQ(sc().num("acs:Acs_status_to_int", {S("working")}), 0x2F);
}

TEST_F(AcsRows, StatusNamesAndCodes) {
    EXPECT_EQ(sc().num("acs:Acs_status_to_int", {S("no such status")}), -1);
    // A code without a name is shown as four hexadecimal digits: 300 is 0x12C, hence 0x012C.
    EXPECT_EQ(sc().str("acs:Acs_int_to_status", {I(300)}), "0x012C");
    // The object is released (0x1D). The table has a transition from there to working (reopen) but
    // none to frozen, so the second check fails and leaves a message.
    const CVID cv = version("t", 0x1D);
    EXPECT_EQ(sc().num("acs:Acs_chk_tran", {I(cv), S("working")}), 1) << emi_gettop(0);
    EXPECT_EQ(sc().num("acs:Acs_chk_tran", {I(cv), S("frozen")}), 0);
    EXPECT_FALSE(emi_empty(0));
}

TEST_F(AcsRows, DisabledChecksPass) {
    const CVID frozen = version("fz", 0x11);
    emi_clear(0);
    // With checks enabled a frozen version refuses writing; this is the result that the switch
    // below turns round.
    EXPECT_EQ(sc().num("acs:Acs_chk_access", {I(frozen), I(ACS_MODE_WRITE)}), 0);
    EXPECT_EQ(emi_top(0), 7115);
    rules("1: */*: *: : no;\n");
    EXPECT_EQ(sc().num("acs:Acs_chk_secur", {S("cv_delete"), I(0), SA({}), SA({})}), 0);
    emi_clear(0);

    // From here the same calls answer 1 and leave no message. Even the values list that is shorter
    // than the names passes, so the switch is honoured before the lists are compared.
    sc().run("acs:Acs_enable", {I(0)});
    EXPECT_EQ(sc().num("acs:Acs_chk_access", {I(frozen), I(ACS_MODE_WRITE)}), 1);
    EXPECT_EQ(sc().num("acs:Acs_chk_secur", {S("cv_delete"), I(0), SA({}), SA({})}), 1);
    EXPECT_EQ(
        sc().num("acs:Acs_chk_secur", {S("cv_delete"), I(0), SA({"name", "cvtype"}), SA({"x"})}),
        1);
    EXPECT_TRUE(emi_empty(0));
}

// The rules allow everything, so a denial here is the short list's.
TEST_F(AcsRows, FewerValuesThanNamesIsDenied) {
    // The control case: the same operation with as many values as names is allowed.
    EXPECT_EQ(sc().num("acs:Acs_chk_secur",
                       {S("cv_delete"), I(0), SA({"name", "cvtype"}), SA({"x", "file"})}),
              1)
        << emi_gettop(0);
    emi_clear(0);
    EXPECT_EQ(
        sc().num("acs:Acs_chk_secur", {S("cv_delete"), I(0), SA({"name", "cvtype"}), SA({"x"})}),
        0);
    EXPECT_EQ(emi_top(0), 7117);
    EXPECT_EQ(std::string(emi_gettop(0)),
              "Operation 'cv_delete' not allowed:\nArgument names and values differ in number.");
    emi_clear(0);
    const CVID cv = version("obj");
    // An object version is given this time. The short list is still a denial, but the message is
    // 7118 instead of 7117.
    EXPECT_EQ(sc().num("acs:Acs_chk_secur", {S("cv_delete"), I(cv), SA({"name"}), SA({})}), 0);
    EXPECT_EQ(emi_top(0), 7118);
}

TEST_F(AcsRows, RolesAndTheirWords) {
    // Written before Acs_init_secur, which takes the role definitions from the administration
    // object it is given.
    set_admin_text("role_definitions", "developer = PRIVILEGE_CREATE_OBJECTS\n");
    EXPECT_EQ(init_access({225, 0x2F, 0x1D, 0x11, 0x03}, 5, 4), 1);
    EXPECT_EQ(sc().num("acs:Acs_init_secur", {I(m_.admin)}), 1) << emi_gettop(0);
    EXPECT_EQ(sc().num("acs:Acs_get_privileges_by_role", {S("developer")}), 0x80000);
    // An unknown role has no privileges and gives 0, with no separate error value.
    EXPECT_EQ(sc().num("acs:Acs_get_privileges_by_role", {S("nobody")}), 0);
    // Object 0 is refused, and the roles read before stay in force, as the next line shows.
    EXPECT_EQ(sc().num("acs:Acs_init_secur", {I(0)}), 0);
    EXPECT_EQ(sc().num("acs:Acs_get_privileges_by_role", {S("developer")}), 0x80000);
}

// One text is scanned at a time. The second text is refused with 7106 although the first still has
// tokens left, and is taken after the cleanup; in between, Acs_token_get answers 0 because there
// is no text.
TEST_F(AcsRows, ScannerCleanupLetsAnotherTextIn) {
    EXPECT_EQ(sc().num("acs:Acs_token_init", {S("role = \"q\"")}), 1);
    EXPECT_EQ(sc().num("acs:Acs_token_get"), ACS_TOK_WORD);
    EXPECT_EQ(sc().str("acs:Acs_token_text"), "role");
    emi_clear(0);
    EXPECT_EQ(sc().num("acs:Acs_token_init", {S("other")}), 0);
    EXPECT_EQ(emi_top(0), 7106);
    emi_clear(0);
    sc().run("acs:Acs_token_cleanup");
    EXPECT_EQ(sc().num("acs:Acs_token_get"), 0);
    EXPECT_EQ(sc().num("acs:Acs_token_init", {S("other")}), 1);
    EXPECT_EQ(sc().num("acs:Acs_token_get"), ACS_TOK_WORD);
    EXPECT_EQ(sc().str("acs:Acs_token_text"), "other");
}

}  // namespace
