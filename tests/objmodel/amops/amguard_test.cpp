// The guards of the attribute operations with access control switched on:
// protection of the attribute type deciding a write without write access,
// the status exception, built-in guards before any access check, the
// read-only privilege through the role's word, rule denials (nothing
// stored, no method run), audit lines and the checked noupdate_attrs read.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbt.h"
#include "fixtures/om_fixture.h"
#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"
#include "objmodel/acs/acs.h"
#include "objmodel/am/am_conv.h"
#include "objmodel/am/am_dflt.h"
#include "objmodel/am/am_ops.h"

namespace {

using Msgs = std::vector<int32_t>;

constexpr const char* kRoles = "developer = PRIVILEGE_TRADITIONAL_DEVELOPER\n";
constexpr const char* kAllowRest = "9: */*: *: : yes;";

class AmGuardTest : public om_fixture::OmTest {
  protected:
    void SetUp() override {
        OmTest::SetUp();
        m_ = build_root_model();
        mtx_ = mtx_open(__FILE__, __LINE__);
        cv_ = make_version("thing", m_.file_t);  // owner alice, status 225: no write
        host().clear();
    }
    void TearDown() override {
        emi_clear(0);
        OmTest::TearDown();
    }
    // Loads the rules before the permissive last one, switches checks on
    // and acts as bob, a developer.
    void rules(const std::string& text) {
        ASSERT_EQ(load_rules(kRoles, {{"security_root", text + kAllowRest}}), 1) << top_text();
        Acs_enable(1);
        session().set("bob", "developer", -1);
        drain();
    }
    void set_status(CVID cv, const char* code) {
        const int32_t level = dbt_start();
        EXPECT_TRUE(dbcv_set_status(cv, code));
        EXPECT_EQ(dbt_commit(level), 1);
        Acs_clear_status_cache();
    }
    dval str(const char* s) {
        dval v{};
        am_set_string(mtx_, &v, s);
        return v;
    }
    static dval boolean(int b) {
        dval v{};
        am_set_int(&v, BT_BOOLEAN, b);
        return v;
    }
    std::string value_of(CVID cv, const char* name) {
        dval v{};
        if (!Am_attr_value(cv, name, mtx_, 0, 0, &v)) return "<failed>";
        if (dval_get_rawtype(&v) == BT_VOID) return "<void>";
        const char* s = am_cell_string(&v);
        return s ? s : "<not a string>";
    }
    static std::string out_of(const std::function<void()>& fn) {
        vrx_test::StdCapture cap(1);
        fn();
        return cap.finish();
    }
    static int occurrences(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

    om_fixture::RootModel m_;
    MTXID mtx_ = MTXID_BAD;
    CVID cv_ = 0;
};

TEST_F(AmGuardTest, TypeProtectionDecidesAWriteWithoutAccess) {
    // Attribute types below string whose is_protected is FALSE, TRUE and a
    // string; one attribute of each on the version, and one of string.
    struct Case {
        CVID type;
        const char* attr;
        int flag;  // -1: the flag is a string
        int expected;
        Msgs msgs;
    } cases[] = {
        {21, "open", 0, 1, {}},
        {22, "closed", 1, 0, {7115}},
        {23, "odd", -1, 0, {13503, 7115}},
        {0, "plain", 0, 0, {7115}},
    };
    for (Case& c : cases) {
        if (c.type == 0) {
            c.type = m_.attype_of("string");
        } else {
            raw_cv(c.type, "attype", c.attr, m_.meta_attype, m_.model, 0, 0,
                   m_.attype_of("string"));
            dval f = c.flag < 0 ? str("yes") : boolean(c.flag);
            ASSERT_EQ(Am_attr_create_setval(c.type, "is_protected", mtx_,
                                            m_.attype_of(c.flag < 0 ? "string" : "boolean"), &f),
                      1)
                << top_text();
        }
        add_attr(cv_, c.attr, c.type, "before");
    }
    set_status(cv_, "1");  // read only
    rules("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attr);
        dval v = str("after");
        EXPECT_EQ(Am_attr_set_value(cv_, c.attr, mtx_, &v), c.expected);
        EXPECT_EQ(drain(), c.msgs);
        EXPECT_EQ(value_of(cv_, c.attr), c.expected ? "after" : "before");
    }
}

TEST_F(AmGuardTest, StatusWriteException) {
    rules("");
    struct Case {
        const char* code;
        const char* user;
        const char* owner;
        int expected;
        int owner_write;  // another built-in: the plain access check
    } cases[] = {
        {"17", "bob", "alice", 1, 0},    // static
        {"1", "bob", "alice", 1, 0},     // not private
        {"33", "alice", "alice", 1, 1},  // private and own
        {"33", "bob", "alice", 0, 0},    // private, another owner
        {"33", "", "", 0, 0},            // no user owns an empty owner
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + c.user);
        set_status(cv_, c.code);
        ASSERT_TRUE(exec("update compver set owner = '" + std::string(c.owner) +
                         "' where id = " + std::to_string(cv_)));
        dbcv_cache_clear(cv_);
        session().set(c.user, "developer", -1);
        EXPECT_EQ(Am_chk_attr_access(cv_, "status", ACS_MODE_WRITE), c.expected);
        EXPECT_EQ(drain(), c.expected ? Msgs{} : Msgs{7115});
        // Another built-in has no such exception.
        EXPECT_EQ(Am_chk_attr_access(cv_, "owner", ACS_MODE_WRITE), c.owner_write);
        EXPECT_EQ(drain(), c.owner_write ? Msgs{} : Msgs{7115});
    }
    // A built-in read makes no check at all.
    set_status(cv_, "0");
    dval v{};
    EXPECT_EQ(Am_attr_value(cv_, "status", mtx_, 1, 0, &v), 1);
    EXPECT_EQ(drain(), Msgs{});
}

TEST_F(AmGuardTest, RootModelBuiltinsRefusedBeforeAnyCheck) {
    rules("");
    dval t = boolean(1);
    dval o = str("bob");
    // 400 has no row: an access check would have said so first.
    EXPECT_EQ(Am_attr_set_value(400, "is_model", mtx_, &t), 0);
    EXPECT_EQ(drain(), Msgs{13511});
    EXPECT_EQ(Am_attr_set_value(400, "owner", mtx_, &o), 0);
    EXPECT_EQ(drain(), Msgs{13511});
    EXPECT_EQ(Am_attr_create(400, "release", mtx_, m_.attype_of("string")), 0);
    EXPECT_EQ(drain(), Msgs{13511});
    EXPECT_EQ(Am_attr_create_setval(400, "release", mtx_, m_.attype_of("string"), &o), 0);
    EXPECT_EQ(drain(), Msgs{13511});
    EXPECT_EQ(Am_attr_delete(400, "release", mtx_), 0);
    EXPECT_EQ(drain(), Msgs{13511});
}

TEST_F(AmGuardTest, ReadOnlyBuiltinThroughTheRoleWord) {
    // No privilege name carries 0x4000: the role words are set directly.
    ASSERT_EQ(load_rules(kRoles, {{"security_root", kAllowRest}}), 1);
    acs_state().roles["keeper"] = 0x4000;
    acs_state().roles["plain"] = 0x1;
    dval c = str("project");
    session().set("bob", "plain", -1);
    EXPECT_EQ(Am_attr_set_value(cv_, "cvtype", mtx_, &c), 0);
    EXPECT_EQ(drain(), Msgs{13707});
    session().set("bob", "keeper", -1);
    ASSERT_EQ(Am_attr_set_value(cv_, "cvtype", mtx_, &c), 1) << top_text();
    EXPECT_EQ(dbcv_type(cv_), m_.project_t);
}

TEST_F(AmGuardTest, RuleDenialStoresNothingAndRunsNoMethod) {
    add_attr(cv_, "colour", m_.note_t, "red");
    add_method(m_.note_t, "attr_pre_set_value", "fake:pre");
    int pre_runs = 0;
    host().on("pre", "attr_pre_set_value", [&](const interp_call_info& c) {
        ++pre_runs;
        return interp_set_int_result(c, BT_BOOLEAN, 1);
    });
    set_status(cv_, "47");  // working: write
    rules("1: */*: attr_set_value: attribute=colour: no;");
    dval v = str("blue");
    EXPECT_EQ(Am_attr_set_value(cv_, "colour", mtx_, &v), 0);
    EXPECT_EQ(top_msg(), 7118);
    drain();
    EXPECT_EQ(pre_runs, 0);
    EXPECT_EQ(value_of(cv_, "colour"), "red");

    // Create with value: the create is allowed, the set is not.
    const CVID other = make_version("other", m_.file_t);
    set_status(other, "47");
    EXPECT_EQ(Am_attr_create_setval(other, "colour", mtx_, m_.attype_of("string"), &v), 0);
    EXPECT_EQ(top_msg(), 7118);
    drain();
    EXPECT_EQ(Am_attr_exists(other, "colour", 0), 0);
    EXPECT_EQ(scalar("select count(*) from attrib where is_attr_of = " + std::to_string(other)), 0);
    // Other names pass.
    EXPECT_EQ(Am_attr_create_setval(other, "shade", mtx_, m_.attype_of("string"), &v), 1)
        << top_text();
}

TEST_F(AmGuardTest, AuditLineFollowsTheStore) {
    add_attr(cv_, "colour", m_.note_t, "red");
    add_method(m_.note_t, "attr_pre_set_value", "fake:pre");
    add_method(m_.note_t, "attr_set_value", "fake:set");
    bool allow = true;
    host().on("pre", "attr_pre_set_value", [&](const interp_call_info& c) {
        return interp_set_int_result(c, BT_BOOLEAN, allow ? 1 : 0);
    });
    host().on("set", "attr_set_value", [&](const interp_call_info& c) {
        std::fputs("STORE\n", stdout);
        std::fflush(stdout);
        const int ok = Am_dflt_attr_set_value(cv_, "colour", mtx_, &c.args[2]);
        return interp_set_int_result(c, BT_BOOLEAN, ok);
    });
    set_status(cv_, "47");
    rules("1: */*: attr_set_value: : yes: ifyes;");
    dval v = str("blue");
    std::string out = out_of([&] { EXPECT_EQ(Am_attr_set_value(cv_, "colour", mtx_, &v), 1); });
    EXPECT_EQ(out.rfind("STORE\n", 0), 0u) << out;
    EXPECT_EQ(occurrences(out, "AUDIT:"), 1) << out;
    EXPECT_EQ(occurrences(out, "attr_set_value succeeded by bob as developer"), 1) << out;
    EXPECT_EQ(value_of(cv_, "colour"), "blue");

    allow = false;
    out = out_of([&] { EXPECT_EQ(Am_attr_set_value(cv_, "colour", mtx_, &v), 0); });
    EXPECT_EQ(out, "");
    drain();
}

TEST_F(AmGuardTest, EditForReadingAuditsTheRead) {
    add_attr(cv_, "s", m_.attype_of("string"), "x");
    host().on("eisattr", "Eattr_start_edit",
              [](const interp_call_info& c) { return interp_set_int_result(c, BT_BOOLEAN, 1); });
    rules("1: */*: attr_value: : yes: ifyes;");
    std::string out = out_of([&] { EXPECT_EQ(Am_attr_edit(cv_, "s", 0, mtx_), 1) << top_text(); });
    // The edit's own check, and the default's checked read of the value.
    EXPECT_EQ(occurrences(out, "attr_value succeeded by bob as developer"), 2) << out;
    EXPECT_EQ(occurrences(out, "attr_set_value"), 0) << out;
}

TEST_F(AmGuardTest, DeniedListReadFailsTheChange) {
    add_attr(cv_, "size", m_.attype_of("string"), "1");
    set_model_list(m_.model, "noupdate_attrs", "size");
    with_permanent_cache();
    set_status(cv_, "47");
    rules("1: */*: attr_value: attribute=noupdate_attrs: no;");
    dval v = str("2");
    EXPECT_EQ(Am_attr_set_value(cv_, "size", mtx_, &v), 0);
    EXPECT_EQ(top_msg(), 7118);
    drain();
    EXPECT_EQ(value_of(cv_, "size"), "1");
}

}  // namespace
