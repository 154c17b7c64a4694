// More attribute operation cases: noupdate_attrs on the type, the order
// and filter of the attribute list, a failed store read of a built-in,
// compiling methods, edit without an edit type or function, a read method
// answering the wrong type, a third object written during a copy, and a
// denied read in the bulk read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "fixtures/om_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dary.h"
#include "objmodel/acs/acs.h"
#include "objmodel/am/am.h"
#include "objmodel/am/am_conv.h"
#include "objmodel/am/am_dflt.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/cvm/cvm_attrvals.h"

namespace {

using Names = std::vector<std::string>;

// Each test puts a few attributes on a fresh version of type file_t and drives one edge of the
// attribute operations. Calls answer 1 for success and 0 for failure, so a refused call is also
// checked by the message number on top of the error stack. Tests about time stamps move g_now and
// compare the stored modify time. Script methods are played by handlers registered with host(),
// which may call back into the attribute operations.
time_t g_now = 5000;
time_t fake_now() { return g_now; }

class AmRowsTest : public om_fixture::OmTest {
  protected:
    void SetUp() override {
        OmTest::SetUp();
        m_ = build_root_model();
        // Tests move this file-level clock, up to 9000 in the copy test, so it is set back before
        // make_version can use it.
        g_now = 5000;
        dbi_set_clock_for_tests(fake_now);
        mtx_ = mtx_open(__FILE__, __LINE__);
        cv_ = make_version("thing", m_.file_t);
        host().clear();
    }
    void TearDown() override {
        emi_clear(0);
        dbi_set_clock_for_tests(nullptr);
        OmTest::TearDown();
    }
    dval str(const char* s) {
        dval v{};
        am_set_string(mtx_, &v, s);
        return v;
    }
    int32_t mod_time(CVID cv) {
        // Reads the row by SQL, so the answer is what was written to the store and not a cached
        // copy.
        return scalar("select modify_time from compver where id = " + std::to_string(cv));
    }
    om_fixture::RootModel m_;
    MTXID mtx_ = MTXID_BAD;
    CVID cv_ = 0;
};

TEST_F(AmRowsTest, NoUpdateListOnTheType) {
    // One name is the start of the other, so the "size" entry must match whole names: "sizes"
    // still has to touch the version.
    for (const char* n : {"size", "sizes"}) add_attr(cv_, n, m_.attype_of("string"), "0");
    set_model_list(m_.file_t, "noupdate_attrs", "size");
    with_permanent_cache();
    for (const auto& [name, touched] : {std::pair{"size", false}, std::pair{"sizes", true}}) {
        // The clock must move before each write, or a touch would store the same second and look
        // like none. Here "size" is written at 5100 and leaves the time alone, while "sizes" is
        // written at 5200 and changes it.
        g_now += 100;
        const int32_t before = mod_time(cv_);
        dval v = str("1");
        ASSERT_EQ(Am_attr_set_value(cv_, name, mtx_, &v), 1) << top_text();
        EXPECT_EQ(mod_time(cv_) != before, touched) << name;
    }
}

TEST_F(AmRowsTest, AttributeListOrderAndFilter) {
    add_attr(m_.file_t, "inh", m_.attype_of("string"), "i");
    add_attr(m_.file_t, "own", m_.attype_of("string"), "shadowed");
    add_attr(cv_, "own", m_.attype_of("string"), "o");
    // Added after "own" but expected before it, so the list does not follow the order of adding.
    ATTRID n = add_attr(cv_, "num", m_.attype_of("integer"), nullptr);
    ASSERT_NE(n.id, 0);
    char** all = Am_attributes(cv_, mtx_, 0, 1);
    ASSERT_NE(all, nullptr);
    const Names got = strs(all);
    const Names builtins = strs(Am_attributes(cv_, mtx_, 0, 0));
    // Guards the end() - 3 below, which would be out of range on a shorter list.
    ASSERT_GE(got.size(), 3u);
    // Built-ins first, then the version's own, then the inherited one.
    EXPECT_EQ(Names(got.end() - 3, got.end()), (Names{"num", "own", "inh"}));
    EXPECT_EQ(std::count(got.begin(), got.end(), "own"), 1);
    EXPECT_EQ(got.front(), "create_time");
    EXPECT_EQ(Names(builtins.end() - 2, builtins.end()), (Names{"num", "own"}));

    // A type of 0 lets all types through; a real one filters built-ins as well, so "is_asm" drops
    // out with "num" while "owner" stays.
    const Names strings = strs(Am_attributes(cv_, mtx_, m_.attype_of("string"), 1));
    EXPECT_EQ(std::count(strings.begin(), strings.end(), "num"), 0);
    EXPECT_EQ(std::count(strings.begin(), strings.end(), "is_asm"), 0);
    EXPECT_EQ(std::count(strings.begin(), strings.end(), "owner"), 1);
    EXPECT_EQ(Names(strings.end() - 2, strings.end()), (Names{"own", "inh"}));
}

TEST_F(AmRowsTest, FailedStoreReadIsNotFalse) {
    ASSERT_TRUE(exec("drop table compver"));
    // Without this a cached row could answer, and the dropped table would never be noticed.
    dbcv_cache_clear(cv_);
    dval v{};
    EXPECT_EQ(Am_attr_value(cv_, "is_product", mtx_, 1, 0, &v), 0);
    EXPECT_EQ(dval_get_rawtype(&v), BT_VOID);
    EXPECT_EQ(Am_attr_value(cv_, "is_asm", mtx_, 1, 0, &v), 0);
    EXPECT_FALSE(emi_empty(0));
    emi_clear(0);
}

TEST_F(AmRowsTest, CompileWithAndWithoutForce) {
    add_method(cv_, "m", "fake:k");
    ASSERT_EQ(Am_attr_compile(cv_, "m", 0), 1) << top_text();
    // The first compile may count more than once, so the later checks are relative to this number.
    const int first = loader().compiles;
    EXPECT_GE(first, 1);
    ASSERT_EQ(Am_attr_compile(cv_, "m", 0), 1);
    EXPECT_EQ(loader().compiles, first);  // current: nothing to do
    ASSERT_EQ(Am_attr_compile(cv_, "m", 1), 1);
    EXPECT_EQ(loader().compiles, first + 1);
    EXPECT_EQ(Am_attr_compile(cv_, "nosuch", 1), 0);
    EXPECT_EQ(top_msg(), 13506);
}

TEST_F(AmRowsTest, EditWithoutEditTypeOrFunction) {
    ASSERT_EQ(Am_attr_create(cv_, "d", mtx_, m_.attype_of("pel_data")), 1);
    dval five{};
    am_set_int(&five, BT_INTEGER, 5);
    ASSERT_EQ(Am_attr_set_value(cv_, "d", mtx_, &five), 1) << top_text();
    EXPECT_EQ(Am_attr_edit(cv_, "d", 1, mtx_), 0);
    EXPECT_EQ(top_msg(), 13601);
    add_attr(cv_, "s", m_.attype_of("string"), "x");
    // The only function offered is "Other", so the edit finds nothing to call and fails with a
    // different message from the one above.
    host().on("eisattr", "Other", [](const interp_call_info&) { return 1; });
    EXPECT_EQ(Am_attr_edit(cv_, "s", 1, mtx_), 0);
    EXPECT_EQ(top_msg(), 4305);
}

TEST_F(AmRowsTest, ReadMethodAnsweringAnIntegerIsRefused) {
    add_attr(cv_, "n", m_.note_t, "x");
    add_method(m_.note_t, "attr_value", "fake:av");
    // The handler itself succeeds; only the type of its answer is wrong, so the refusal must come
    // from the caller's check.
    host().on("av", "attr_value",
              [](const interp_call_info& c) { return interp_set_int_result(c, BT_INTEGER, 5); });
    // The method was added to the type after the attribute, so an earlier lookup must not hide it.
    Am_clear_lookup_cache();
    dval v{};
    EXPECT_EQ(Am_attr_value(cv_, "n", mtx_, 1, 0, &v), 0);
    EXPECT_EQ(top_msg(), 13505);
}

TEST_F(AmRowsTest, CopyTouchesAThirdObjectAMethodWrote) {
    const CVID src = make_version("src", m_.file_t);
    const CVID third = make_version("third", m_.file_t);
    add_attr(src, "one", m_.note_t, "1");
    add_attr(cv_, "one", m_.note_t, "old");
    add_attr(third, "log", m_.attype_of("string"), "");
    add_method(m_.note_t, "attr_set_value", "fake:set");
    // The handler writes the third object first, then stores the value on the target through the
    // default setter. A plain Am_attr_set_value on "one" would come back to this handler, whereas
    // "log" is a string and has no such method.
    host().on("set", "attr_set_value", [&](const interp_call_info& c) {
        const CVID obj = c.args[0].ptrval.ival;
        dval note = str("copied");
        int ok = Am_attr_set_value(third, "log", mtx_, &note);
        ok = ok && Am_dflt_attr_set_value(obj, "one", mtx_, &c.args[2]);
        return interp_set_int_result(c, BT_BOOLEAN, ok);
    });
    Am_clear_lookup_cache();
    // Set after all preparation, so a stamp of 9000 can only come from the copy. The third object
    // is not named in that call, yet must be stamped too.
    g_now = 9000;
    const char* names[] = {"one", nullptr};
    ASSERT_EQ(Am_attr_copy(src, names, mtx_, cv_), 1) << top_text();
    EXPECT_EQ(mod_time(third), 9000);
    EXPECT_EQ(mod_time(cv_), 9000);
}

TEST_F(AmRowsTest, BulkReadKeepsADeniedReadsMessage) {
    add_attr(cv_, "secret", m_.attype_of("string"), "s");
    add_attr(cv_, "comment", m_.attype_of("string"), "c");
    ASSERT_EQ(load_rules("developer = PRIVILEGE_TRADITIONAL_DEVELOPER\n",
                         {{"security_root",
                           "1: */*: attr_value: attribute=secret: no; 9: */*: *: : yes;"}}),
              1);
    // Switched on only after the attributes and rules are in place, so the preparation is not
    // itself subject to the rules.
    Acs_enable(1);
    session().set("bob", "developer", -1);
    emi_clear(0);
    // The denied name comes first on purpose: the successful read of "comment" after it must not
    // wipe the message. The call as a whole still answers 1, with a void cell for "secret".
    const char* names[] = {"secret", "comment", nullptr};
    dval r{};
    ASSERT_EQ(Cvm_attribute_values(mtx_, cv_, 0, names, &r), 1);
    ASSERT_EQ(dary_size(&r), 2);
    EXPECT_EQ(dval_get_rawtype(dary_elem(&r, 0, 0)), BT_VOID);
    const char* c = am_cell_string(dary_elem(&r, 1, 0));
    EXPECT_STREQ(c, "c");
    EXPECT_EQ(top_msg(), 7118);
}

}  // namespace
