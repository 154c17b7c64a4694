// Create, derive, delete and copy parts: the rows and events each writes,
// the type's pre_/post_ methods and operation methods, the derive lists,
// the checks that refuse them, and the delete that follows a failed post
// method.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbbs.h"
#include "db/dbi/dbre.h"
#include "db/dbi/dbt.h"
#include "fixtures/om_site_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/os/env.h"
#include "foundation/value/dstr.h"
#include "objmodel/acs/acs.h"
#include "objmodel/am/am.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/bsm/bsm.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/cvm/cvm_life.h"
#include "objmodel/cvm/cvm_relate.h"
#include "objmodel/mgrs/mgrs.h"

namespace {

using om_site_fixture::WriteTest;

constexpr const char* kDesc = "sub/file/*/";

// On top of WriteTest this adds readers that go to the tables by SQL, and writers that put
// attributes and methods on a version or a type. A test sets the type up first, makes the call,
// then compares rows, events and messages.
class LifeTest : public WriteTest {
  protected:
    // The environment belongs to the process, not to the fixture, so a switch left set by one test
    // would reach the next. Clearing it here also covers a test that stops early at a failed
    // ASSERT.
    void TearDown() override {
        Env_Unset("VRX_LONGCVS");
        WriteTest::TearDown();
    }
    static std::string id(CVID cv) { return std::to_string(cv); }
    // The message numbers on the stack, top first; the stack is emptied.
    static std::vector<int32_t> messages() {
        // Since popping runs from the top, front() is the message pushed last and back() the one
        // pushed first. The tests look at back() for the cause a failure started with. Emptying
        // the stack also keeps old messages out of the next check.
        std::vector<int32_t> out;
        while (!emi_empty(0)) out.push_back(emi_pop(0));
        return out;
    }
    int rows() { return scalar("select count(*) from compver"); }
    std::string column(CVID cv, const char* col) {
        return text("select " + std::string(col) + " from compver where id = " + id(cv));
    }
    CVID create(const char* name, const char* cvtype = "file") {
        return Cvm_create("sub", cvtype, name, "1", m_.model);
    }
    ATTRID string_attr(CVID holder, const char* name, const char* value) {
        return add_attr(holder, name, m_.attype_of("string"), value);
    }
    // The string value of an own attribute, "<none>" when it is missing,
    // "<void>" without a value.
    std::string value_of(CVID cv, const char* name) {
        // Four outcomes stay apart: no own attribute, a failed read, a value that is not a string,
        // and the string itself, which may be empty. The text is copied into out before tmp is
        // closed, so nothing read through tmp is used afterwards.
        if (am_is_none(Am_find_attr(cv, name, 0))) return "<none>";
        const MTXID tmp = mtx_open(__FILE__, __LINE__);
        dval v{};
        std::string out = "<error>";
        if (Am_attr_value(cv, name, tmp, 0, 0, &v)) {
            out = dval_get_rawtype(&v) == BT_STRING ? dstr_getstr(&v) : "<void>";
        }
        mtx_close(tmp);
        return out;
    }
    // A method of the holder answering a version (or an integer).
    void cv_method(CVID holder, const char* name, uint32_t bt, CVID answer) {
        // For "derive" the key is "derivecv" and the method's text "fake:derivecv"; the host runs
        // the handler registered under that key. The lambda copies bt and answer because it runs
        // after this function has returned. A bt other than BT_CV makes a method that answers the
        // wrong kind.
        const std::string key = std::string(name) + "cv";
        add_method(holder, name, "fake:" + key);
        host().on(key, name, [bt, answer](const interp_call_info& c) {
            return interp_set_int_result(c, bt, answer);
        });
    }
    std::vector<std::string> tags(CVID cv) {
        std::vector<std::string> out;
        const MTXID tmp = mtx_open(__FILE__, __LINE__);
        // The list ends at a zero id and may be null altogether; both give no tags. The order of
        // the list is kept, so a test can check where copied sites end up.
        for (BSID* p = Cvm_ordered_bsites(tmp, cv); p && *p; ++p) out.push_back(Bsm_tag(*p));
        mtx_close(tmp);
        return out;
    }
    // The delete goes by name alone and so hits each holder of such an attribute, not one type. It
    // bypasses the object model, hence Dbi_uncache; the lookup cache is left to the caller to
    // clear.
    void drop_attr(const char* name) {
        ASSERT_TRUE(exec(std::string("delete from attrib where name = '") + name + "'"));
        Dbi_uncache();
    }
    void int_attr(CVID holder, const char* name, int32_t value) {
        const MTXID tmp = mtx_open(__FILE__, __LINE__);
        dval v{};
        dval_set(&v, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(value));
        dval_set_generic(&v, 1);
        // Checking is off just around this write. The EXPECT matters: it reports a failure and
        // goes on, so Acs_enable(1) and mtx_close still run, where an ASSERT would return and
        // leave checking off.
        Acs_enable(0);
        EXPECT_EQ(Am_attr_create_setval(holder, name, tmp, m_.attype_of("integer"), &v), 1)
            << emi_gettop(0);
        Acs_enable(1);
        mtx_close(tmp);
        Am_clear_lookup_cache();
    }
    void set_type_text(CVID type, const char* name, const std::string& value) {
        string_attr(type, name, value.c_str());
        Am_clear_lookup_cache();
    }
};

// ---- create ----

TEST_F(LifeTest, CreateWritesTheRowAndEvent5) {
    host().clear();
    CVID cv = 0;
    const std::string out = out_of([&] { cv = create("a"); });
    ASSERT_GT(cv, 0) << emi_gettop(0);
    EXPECT_EQ(column(cv, "owner"), "bob");
    EXPECT_EQ(column(cv, "status"), "225");
    EXPECT_EQ(column(cv, "create_time"), "5000");
    EXPECT_EQ(column(cv, "modify_time"), "5000");
    EXPECT_EQ(column(cv, "has_cvtype"), id(m_.file_t));
    EXPECT_EQ(column(cv, "has_model"), id(m_.model));
    EXPECT_EQ(events(), (std::vector<std::string>{"5:" + id(cv) + ":"}));
    EXPECT_EQ(out, "AUDIT:  cv_create succeeded by bob as dev.\n");
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(LifeTest, CreateAppliesTheDefaultStatusThroughTheStatusChange) {
    set_type_text(m_.file_t, "dflt_status", "working");
    host().clear();
    std::string out;
    CVID cv = 0;
    out = out_of([&] { cv = create("a"); });
    ASSERT_GT(cv, 0) << emi_gettop(0);
    EXPECT_EQ(std::string(Acs_cv_status_name(cv)), "working");
    // The default status is set by a status change of its own, whose events 9 and 3 come before
    // the create's 5. That is also why a rule on cv_set_status, as below, can refuse the whole
    // create.
    EXPECT_EQ(events(), (std::vector<std::string>{"9:" + id(cv) + ":", "3:" + id(cv) + ":status",
                                                  "5:" + id(cv) + ":"}));
    EXPECT_NE(out.find("cv_set_status succeeded"), std::string::npos) << out;
    // The status change's rule applies: refused, nothing stays.
    rules("1: */*: cv_set_status: : no: never: 'No.';\n2: */*: *: : yes;\n");
    const int before = rows();
    EXPECT_EQ(create("b"), 0);
    EXPECT_EQ(rows(), before);
    messages();
    // A default status that is no text: 7206.
    drop_attr("dflt_status");
    int_attr(m_.file_t, "dflt_status", 7);
    EXPECT_EQ(create("c"), 0);
    EXPECT_EQ(rows(), before);
}

TEST_F(LifeTest, CreateRefusals) {
    ASSERT_GT(create("n"), 0);
    const int before = rows();
    struct Case {
        const char* what;
        std::function<CVID()> call;
        // The message pushed first, found at got.back(); 0 stands for a refusal that leaves the
        // stack empty.
        int32_t msg;
    } cases[] = {
        {"taken", [&] { return create("n"); }, 7205},
        {"no type", [&] { return create("x", "nosuch"); }, 7208},
        {"bad part", [&] { return Cvm_create("sub", "file", "a/b", "1", m_.model); }, 14507},
        {"no model", [&] { return Cvm_create("sub", "file", "y", "1", 0); }, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), 0) << c.what;
        const auto got = messages();
        if (c.msg == 0) {
            EXPECT_TRUE(got.empty()) << c.what;
        } else {
            ASSERT_FALSE(got.empty()) << c.what;
            EXPECT_EQ(got.back(), c.msg) << c.what;
        }
        EXPECT_EQ(rows(), before) << c.what;
    }
    // The name and version first.
    create("n");
    EXPECT_STREQ(emi_gettop(0), "Object version already exists: n,1:file:sub");
}

TEST_F(LifeTest, EmptyUserNameCancelsBeforeTheInsert) {
    session().set("", "dev", 0);
    const int before = rows();
    host().clear();
    // The rule check refuses first; the default create itself refuses too.
    EXPECT_EQ(create("a"), 0);
    messages();
    EXPECT_EQ(Cvm_dflt_create("sub", "file", "a", "1", m_.model), 0);
    EXPECT_STREQ(emi_gettop(0), "Operation 'cv_create' not allowed:\nNo user name is set.");
    const CVID f = version("f", 0x2F);
    EXPECT_EQ(Cvm_dflt_derive(f, m_.model, "sub", "file", "f", "2", 0), 0);
    EXPECT_STREQ(emi_gettop(0), "Operation 'cv_create' not allowed:\nNo user name is set.");
    EXPECT_EQ(rows(), before + 1);
    EXPECT_EQ(host().count("repevent:Dequeue_events"), 0);
}

TEST_F(LifeTest, LongNamesReachTheTypesCreateMethodOnly) {
    const std::string longname(156, 'n');
    // Set to "0" the switch still counts as on: with this value the create method further down is
    // reached, and after Env_Unset it is not.
    Env_Set("VRX_LONGCVS", "0");
    // Without a method the default checks the parts whatever the switch.
    EXPECT_EQ(Cvm_create("sub", "file", longname.c_str(), "1", m_.model), 0);
    EXPECT_EQ(messages().back(), 14511);
    const CVID made = version("made");
    std::string seen;
    add_method(m_.file_t, "create", "fake:mk");
    host().on("mk", "create", [&](const interp_call_info& c) {
        // Argument 2 is the name as the caller gave it. The 156 characters arrive uncut, and since
        // the method answers a version that exists already, the default create with its check of
        // the parts takes no part.
        seen = dstr_getstr(&c.args[2]);
        return interp_set_int_result(c, BT_CV, made);
    });
    EXPECT_EQ(Cvm_create("sub", "file", longname.c_str(), "1", m_.model), made) << emi_gettop(0);
    EXPECT_EQ(seen, longname);
    // Switch off: refused before anything runs.
    Env_Unset("VRX_LONGCVS");
    seen.clear();
    EXPECT_EQ(Cvm_create("sub", "file", longname.c_str(), "1", m_.model), 0);
    EXPECT_EQ(seen, "");
    messages();
}

TEST_F(LifeTest, CreateMethodAnsweringAnIntegerGives7207) {
    cv_method(m_.file_t, "create", BT_INTEGER, 5);
    EXPECT_EQ(create("a"), 0);
    EXPECT_STREQ(emi_gettop(0), "Object version method 'create' returned value of the wrong type.");
}

TEST_F(LifeTest, PreAndPostCreate) {
    // A pre_create that answers FALSE stops the create before a row is written, so no event is
    // queued either. A post_create comes too late for that: the row and its event 5 are out, and
    // undoing them takes a real delete with an event 6 of its own.
    bool_method(m_.file_t, "pre_create", 0);
    const int before = rows();
    host().clear();
    EXPECT_EQ(create("a"), 0);
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(host().count("repevent:Queue_event"), 0);
    drop_attr("pre_create");
    Am_clear_lookup_cache();
    // post_create FALSE: committed, then deleted again.
    bool_method(m_.file_t, "post_create", 0);
    host().clear();
    EXPECT_EQ(create("a"), 0);
    EXPECT_EQ(rows(), before);
    const auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front().substr(0, 2), "5:");
    EXPECT_EQ(ev.back().substr(0, 2), "6:");
    EXPECT_NE(ev.back().find("sub/file/a/1"), std::string::npos);
    messages();
    // The same with the delete refused: the version stays, both messages.
    drop_attr("post_create");
    // The method answers the integer 1, not a boolean. Though the value is not zero, the wrong
    // type counts as a failed post method, and the delete that follows meets the rule below.
    add_method(m_.file_t, "post_create", "fake:notbool");
    host().on("notbool", "post_create",
              [](const interp_call_info& c) { return interp_set_int_result(c, BT_INTEGER, 1); });
    Am_clear_lookup_cache();
    rules("1: */*: cv_delete: : no: never: 'Kept.';\n2: */*: *: : yes;\n");
    EXPECT_EQ(create("b"), 0);
    EXPECT_NE(Cvm_identify("sub", "file", "b", "1"), 0);
    const auto got = messages();
    EXPECT_EQ(got, (std::vector<int32_t>{7118, 13505}));
}

TEST_F(LifeTest, FailingAuditCancelsTheCreate) {
    add_method(m_.admin, "audit", "fake:aud");
    host().on("aud", "audit",
              [](const interp_call_info& c) { return interp_set_int_result(c, BT_BOOLEAN, 0); });
    // The audit method hangs on the admin part and runs once the rules ask for an audit. Its FALSE
    // undoes the create: the row count and the lookup by name both show that nothing stayed.
    rules(om_site_fixture::kAuditAll);
    const int before = rows();
    EXPECT_EQ(create("a"), 0);
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(Cvm_identify("sub", "file", "a", "1"), 0);
}

// ---- derive ----

TEST_F(LifeTest, DeriveNeedsDeriveAccessOnFrom) {
    const CVID f = version("f", 0x11);  // read, static
    EXPECT_EQ(Cvm_derive(f, m_.model, "sub", "file", "f", "2", 0), 0);
    EXPECT_EQ(messages().back(), 7115);
    const CVID w = version("w", 0x2F);
    // w has the access f lacks, so this call gets past the access check. It then asks for version
    // 1 of w, which is w itself, and fails on the name.
    EXPECT_EQ(Cvm_derive(w, m_.model, "sub", "file", "w", "1", 0), 0);
    EXPECT_STREQ(emi_gettop(0), "Object version already exists: w,1:file:sub");
}

TEST_F(LifeTest, DeriveCopiesSitesAttributesAndLists) {
    const CVID f = version("f", 0x2F);
    for (const char* t : {"a", "b", "c"}) ASSERT_GT(Bsm_create(t, f, m_.site_t, kDesc, 0), 0);
    string_attr(f, "plain", "p");
    string_attr(f, "nocopy", "n");
    string_attr(f, "cleared", "c");
    string_attr(f, "source", "s");
    string_attr(m_.file_t, "inherited", "i");
    // Both lists are text on the type, one name per line. The blank line, and names like "absent"
    // and "notown" that f does not hold, are passed over without a message. "inherited" is held by
    // the type and not by f, so there is nothing to clear and f2 gets no attribute of that name.
    set_type_text(m_.file_t, "no_copy_on_derive", "nocopy\n\nabsent\n");
    set_type_text(m_.file_t, "clear_on_derive", "cleared\nnotown\ninherited");
    host().clear();
    const CVID f2 = Cvm_derive(f, m_.model, "sub", "file", "f", "2", 0);
    ASSERT_GT(f2, 0) << emi_gettop(0);
    EXPECT_TRUE(emi_empty(0)) << emi_gettop(0);
    EXPECT_EQ(tags(f2), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(value_of(f2, "plain"), "p");
    EXPECT_EQ(value_of(f2, "source"), "s");
    EXPECT_EQ(value_of(f2, "nocopy"), "<none>");
    EXPECT_EQ(value_of(f2, "cleared"), "");
    EXPECT_EQ(value_of(f2, "notown"), "<none>");
    EXPECT_EQ(value_of(f2, "inherited"), "<none>");
    EXPECT_EQ(column(f2, "owner"), "bob");
    // No successor flag: no relationship.
    EXPECT_EQ(dbre_relate_exists(f, "successor", f2), 0);
    const auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_NE(std::find(ev.begin(), ev.end(), "8:" + id(f) + ":" + id(f2)), ev.end());
}

TEST_F(LifeTest, DeriveListsOfFortyNamesAndOfTheWrongKind) {
    const CVID f = version("f", 0x2F);
    // The list holds n0 to n39 and f holds the last of them, so the check on n39 fails if reading
    // stops short of the fortieth name.
    std::string list;
    for (int i = 0; i < 40; ++i) list += "n" + std::to_string(i) + "\n";
    string_attr(f, "n39", "x");
    string_attr(f, "kept", "k");
    set_type_text(m_.file_t, "no_copy_on_derive", list);
    // A clear list that is an integer is reported with 7211 but does not stop the derive: f2 is
    // made and the other list still applies.
    int_attr(m_.file_t, "clear_on_derive", 3);
    const CVID f2 = Cvm_derive(f, m_.model, "sub", "file", "f", "2", 0);
    ASSERT_GT(f2, 0) << emi_gettop(0);
    EXPECT_EQ(value_of(f2, "n39"), "<none>");
    EXPECT_EQ(value_of(f2, "kept"), "k");
    const auto got = messages();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), 7211);
}

TEST_F(LifeTest, SuccessorFlagRelatesWithEvents4And36) {
    const CVID f = version("f", 0x2F);
    host().clear();
    const CVID f2 = Cvm_derive(f, m_.model, "sub", "file", "f", "2", 1);
    ASSERT_GT(f2, 0) << emi_gettop(0);
    EXPECT_EQ(dbre_relate_exists(f, "successor", f2), 1);
    std::vector<std::string> codes;
    for (const std::string& e : events()) codes.push_back(e.substr(0, e.find(':')));
    EXPECT_EQ(codes, (std::vector<std::string>{"4", "36", "8"}));
}

TEST_F(LifeTest, DerivedVersionTakesFromsTypesDefaultStatus) {
    const CVID f = version("f", 0x2F);
    set_type_text(m_.file_t, "dflt_status", "open");
    const CVID f2 = Cvm_derive(f, m_.model, "sub", "file", "f", "2", 0);
    ASSERT_GT(f2, 0) << emi_gettop(0);
    EXPECT_EQ(std::string(Acs_cv_status_name(f2)), "open");
}

TEST_F(LifeTest, DeriveOfAProjectCopiesItsBindingsToTheNewSite) {
    const CVID p = Cvm_create("sub", "project", "p", "1", m_.model);
    ASSERT_GT(p, 0) << emi_gettop(0);
    const CVID r = create("r");
    const CVID g = create("g");
    const BSID ps = Bsm_create("top", p, m_.site_t, kDesc, 0);
    const BSID rs = Bsm_create("in", r, m_.site_t, kDesc, 0);
    ASSERT_GT(ps, 0);
    ASSERT_GT(rs, 0);
    // Both bindings are made in the context of p, but ps is a site of p while rs is a site of r.
    // On derive, p's site is copied and its binding has to move to the copy; r is shared, so rs
    // keeps its number and gets a second binding under p2.
    ASSERT_EQ(Bsm_bind(ps, p, r), 1) << emi_gettop(0);
    ASSERT_EQ(Bsm_bind(rs, p, g), 1) << emi_gettop(0);
    const CVID p2 = Cvm_derive(p, m_.model, "sub", "project", "p", "2", 0);
    ASSERT_GT(p2, 0) << emi_gettop(0);
    const MTXID tmp = mtx_open(__FILE__, __LINE__);
    const BSID p2s = Cvm_ordered_bsites(tmp, p2)[0];
    mtx_close(tmp);
    EXPECT_NE(p2s, ps);
    EXPECT_EQ(Bsm_binding(p2s, p2), r);
    EXPECT_EQ(Bsm_binding(rs, p2), g);
    EXPECT_EQ(Bsm_binding(ps, p2), 0);
    EXPECT_EQ(scalar("select count(*) from bind where has_asm = " + id(p2) +
                     " and has_parent = " + id(p2)),
              1);
    // from's own bindings are untouched.
    EXPECT_EQ(Bsm_binding(ps, p), r);
}

TEST_F(LifeTest, PostDeriveFalseDeletesTheNewVersion) {
    const CVID f = version("f", 0x2F);
    bool_method(m_.file_t, "post_derive", 0);
    host().clear();
    // Successor flag 1 means that the delete after the FALSE answer has a relationship from f to
    // remove as well as the new version.
    EXPECT_EQ(Cvm_derive(f, m_.model, "sub", "file", "f", "2", 1), 0);
    EXPECT_EQ(Cvm_identify("sub", "file", "f", "2"), 0);
    const auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().substr(0, 2), "6:");
    EXPECT_EQ(dbre_relate_exists(f, "successor", 0), 0);
    messages();
}

TEST_F(LifeTest, DeriveMethodReplacesTheDefault) {
    const CVID f = version("f", 0x2F);
    const CVID other = version("other", 0x2F);
    cv_method(m_.file_t, "derive", BT_CV, other);
    EXPECT_EQ(Cvm_derive(f, m_.model, "sub", "file", "f", "2", 0), other) << emi_gettop(0);
    EXPECT_EQ(Cvm_identify("sub", "file", "f", "2"), 0);
    drop_attr("derive");
    cv_method(m_.file_t, "derive", BT_INTEGER, 3);
    Am_clear_lookup_cache();
    EXPECT_EQ(Cvm_derive(f, m_.model, "sub", "file", "f", "2", 0), 0);
    EXPECT_STREQ(emi_gettop(0), "Object version method 'derive' returned value of the wrong type.");
}

TEST_F(LifeTest, ClearedAttributesThatCannotBeMade) {
    set_type_text(m_.file_t, "clear_on_derive", "cleared");
    // No type to find for from's attribute: 7212, the new version deleted.
    const CVID f = version("f", 0x2F);
    // Type 0 gives an attribute whose type cannot be looked up. Clearing needs that type to make
    // the attribute anew on the derived version, so it fails after the version exists, and the
    // version has to go again.
    add_attr(f, "cleared", 0, "c");
    Dbi_uncache();
    EXPECT_EQ(Cvm_derive(f, m_.model, "sub", "file", "f", "2", 0), 0);
    auto got = messages();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), 7212);
    EXPECT_EQ(Cvm_identify("sub", "file", "f", "2"), 0);
    // The version a derive method answers holds it already: 7213.
    const CVID g = version("g", 0x2F), other = version("other", 0x2F);
    string_attr(g, "cleared", "c");
    string_attr(other, "cleared", "o");
    cv_method(m_.file_t, "derive", BT_CV, other);
    Am_clear_lookup_cache();
    host().clear();
    EXPECT_EQ(Cvm_derive(g, m_.model, "sub", "file", "g", "2", 0), 0);
    got = messages();
    ASSERT_FALSE(got.empty());
    EXPECT_NE(std::find(got.begin(), got.end(), 7213), got.end());
    // The delete after a failure takes the version the derive method answered, even though other
    // was there before the derive began. A derive method that hands back an existing version puts
    // that version at stake.
    EXPECT_FALSE(dbcv_exists(other));
}

// ---- delete ----

TEST_F(LifeTest, RootModelVersionsAreNotDeleted) {
    // 599 is refused and 600 below is deleted, so the root model ends at 599. Version 600 is
    // written by raw_cv and SQL because its id has to be chosen; Dbi_uncache makes the delete read
    // the new status.
    EXPECT_EQ(Cvm_delete(599), 0);
    EXPECT_STREQ(emi_gettop(0), "Can't delete an object version that is part of the root model!");
    messages();
    raw_cv(600, "file", "six", m_.file_t, m_.model);
    ASSERT_TRUE(exec("update compver set status = '47' where id = 600"));
    Dbi_uncache();
    EXPECT_EQ(Cvm_delete(600), 1) << emi_gettop(0);
    EXPECT_FALSE(dbcv_exists(600));
}

TEST_F(LifeTest, DeleteChecksWriteAccessAndStoreRules) {
    const CVID ro = version("ro", 0x11);
    EXPECT_EQ(Cvm_delete(ro), 0);
    EXPECT_EQ(messages().back(), 7115);
    EXPECT_TRUE(dbcv_exists(ro));
    // The store refuses a version with a successor.
    const CVID a = version("a", 0x2F), b = version("b", 0x2F);
    ASSERT_EQ(Cvm_relate(a, "successor", b), 1);
    EXPECT_EQ(Cvm_delete(a), 0);
    const auto got = messages();
    ASSERT_FALSE(got.empty());
    EXPECT_GE(got.back(), 14601);
    EXPECT_LE(got.back(), 14608);
    EXPECT_TRUE(dbcv_exists(a));
}

TEST_F(LifeTest, DeleteMethodReplacesTheDefault) {
    const CVID a = version("a", 0x2F);
    int answer = 1;
    add_method(m_.file_t, "delete", "fake:del");
    // answer is captured by reference, so changing it to 0 below alters the method without
    // registering it again. In both calls the version stays: the method's answer is the result and
    // the default delete is not run.
    host().on("del", "delete", [&answer](const interp_call_info& c) {
        return interp_set_int_result(c, BT_BOOLEAN, answer);
    });
    EXPECT_EQ(Cvm_delete(a), 1);
    EXPECT_TRUE(dbcv_exists(a));
    answer = 0;
    EXPECT_EQ(Cvm_delete(a), 0);
    EXPECT_TRUE(dbcv_exists(a));
}

TEST_F(LifeTest, DefaultDeleteRemovesAttributesSitesAndRelationships) {
    const CVID d = version("d", 0x2F);
    std::vector<CVID> others;
    for (const char* n : {"o1", "o2", "o3", "o4", "o5"}) others.push_back(version(n, 0x2F));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Cvm_relate(others[i], "uses", d), 1);
    for (int i = 3; i < 5; ++i) ASSERT_EQ(Cvm_relate(d, "uses", others[i]), 1);
    string_attr(d, "plain", "p");
    const BSID bs = Bsm_create("s", d, m_.site_t, kDesc, 0);
    ASSERT_GT(bs, 0);
    const std::string full = dbcv_full_name(d);
    host().clear();
    ASSERT_EQ(Cvm_delete(d), 1) << emi_gettop(0);
    EXPECT_FALSE(dbcv_exists(d));
    EXPECT_EQ(scalar("select count(*) from attrib where is_attr_of = " + id(d)), 0);
    EXPECT_EQ(scalar("select count(*) from bsite where is_bsite_of = " + id(d)), 0);
    EXPECT_EQ(
        scalar("select count(*) from relate where from_cv = " + id(d) + " or to_cv = " + id(d)), 0);
    // Target side first (33 on the source), then the source side.
    std::vector<std::string> unrelates;
    for (const std::string& e : events()) {
        if (e.rfind("33:", 0) == 0) unrelates.push_back(e);
    }
    ASSERT_EQ(unrelates.size(), 5u);
    std::vector<std::string> want;
    // o1 to o3 point at d, and d points at o4 and o5, so d is the second id in the first three
    // events and the first id in the other two. Within each side the events follow the order in
    // which the relationships were made.
    for (int i = 0; i < 3; ++i) want.push_back("33:" + id(others[i]) + ":" + id(d) + ":uses");
    for (int i = 3; i < 5; ++i) want.push_back("33:" + id(d) + ":" + id(others[i]) + ":uses");
    EXPECT_EQ(unrelates, want);
    EXPECT_EQ(events().back(), "6:" + id(d) + ":" + full);
}

// ---- copy parts ----

TEST_F(LifeTest, CopyPartsAttributesAndSites) {
    const CVID from = version("from", 0x2F), to = version("to", 0x2F);
    string_attr(from, "plain", "p");
    ASSERT_GT(Bsm_create("x", from, m_.site_t, kDesc, 0), 0);
    ASSERT_GT(Bsm_create("y", from, m_.site_t, kDesc, 0), 0);
    ASSERT_GT(Bsm_create("own", to, m_.site_t, kDesc, 0), 0);
    host().clear();
    // The target already has a site of its own; the copied ones are added after it. Bit 0x2 goes
    // beside the two named flags and does not make the call fail.
    ASSERT_EQ(Cvm_copy_parts(from, to, CVM_COPY_ATTRS | CVM_COPY_BSITES | 0x2), 1) << emi_gettop(0);
    EXPECT_EQ(value_of(to, "plain"), "p");
    EXPECT_EQ(tags(to), (std::vector<std::string>{"own", "x", "y"}));
    int site_events = 0;
    for (const std::string& e : events()) site_events += e.rfind("12:" + id(to), 0) == 0;
    EXPECT_EQ(site_events, 2);
    // Only attributes.
    const CVID t2 = version("t2", 0x2F);
    ASSERT_EQ(Cvm_copy_parts(from, t2, CVM_COPY_ATTRS), 1);
    EXPECT_TRUE(tags(t2).empty());
    // No write on to.
    const CVID ro = version("ro", 0x11);
    EXPECT_EQ(Cvm_copy_parts(from, ro, CVM_COPY_ATTRS), 0);
    EXPECT_EQ(messages().back(), 7115);
}

TEST_F(LifeTest, CopyPartsIntoAProjectThatHasASite) {
    const CVID from = version("from", 0x2F);
    ASSERT_GT(Bsm_create("x", from, m_.site_t, kDesc, 0), 0);
    const CVID p = Cvm_create("sub", "project", "p", "1", m_.model);
    ASSERT_GT(p, 0);
    ASSERT_GT(Bsm_create("top", p, m_.site_t, kDesc, 0), 0);
    string_attr(from, "plain", "p");
    // p has a site already, and 7805 refuses the copy as a whole. The attribute was asked for in
    // the same call, yet it is not copied either, so a refused call leaves nothing half done.
    EXPECT_EQ(Cvm_copy_parts(from, p, CVM_COPY_ATTRS | CVM_COPY_BSITES), 0);
    EXPECT_EQ(messages().front(), 7805);
    EXPECT_EQ(value_of(p, "plain"), "<none>");
    EXPECT_EQ(tags(p), (std::vector<std::string>{"top"}));
}

// ---- helpers ----

TEST_F(LifeTest, PruneNamesKeepsTheOrder) {
    char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
    char* list[] = {a, b, c, d, nullptr};
    const char* remove[] = {"b", "d", "x", nullptr};
    // The list is closed up in place by moving pointers: a b c d without b and d becomes a c and
    // then the nil. "x" is not in the list and changes nothing, and a nil remove list leaves the
    // names as they are.
    cvm_prune_names(list, remove);
    EXPECT_STREQ(list[0], "a");
    EXPECT_STREQ(list[1], "c");
    EXPECT_EQ(list[2], nullptr);
    cvm_prune_names(list, nullptr);
    EXPECT_STREQ(list[1], "c");
}

}  // namespace
