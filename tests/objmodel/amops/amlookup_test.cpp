// What an attribute write leaves in the lookup cache, against the client's
// statement log and the database: a write forgets the answers of its own
// name only, a built-in write none, a change of type or super type every
// one; a new version's id starts with no remembered answers and, while the
// work that inserted it is open, is known to have no attributes and its
// time; each case checks that the next answer is what the database holds.
#include <gtest/gtest.h>

#include <string>

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "fixtures/om_fixture.h"
#include "fixtures/root_model.h"
#include "foundation/emi/emi.h"
#include "objmodel/am/am.h"
#include "objmodel/am/am_builtin.h"
#include "objmodel/am/am_conv.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/cvm/cvm_life.h"
#include "objmodel/cvm/cvm_touch.h"
#include "objmodel/mgrs/mgrs.h"

namespace {

using om_fixture::OmTest;

time_t g_now = 5000;
time_t fake_now() { return g_now; }

class AmLookupTest : public OmTest {
  protected:
    void SetUp() override {
        OmTest::SetUp();
        m_ = build_root_model();
        mtx_ = mtx_open(__FILE__, __LINE__);
        cv_ = make_version("thing", m_.file_t);
        g_now = 5000;
        dbi_set_clock_for_tests(fake_now);
        session().set("alice", "dev", 0);
    }
    void TearDown() override {
        dbi_set_clock_for_tests(nullptr);
        emi_clear(0);
        OmTest::TearDown();
    }
    dval str(const char* s) {
        dval v{};
        am_set_string(mtx_, &v, s);
        return v;
    }
    int create(CVID on, const char* name, const char* value) {
        dval v = str(value);
        return Am_attr_create_setval(on, name, mtx_, m_.attype_of("string"), &v);
    }
    int attrib_reads() { return count_prefix("EXECUTE INTO atinfo2"); }
    int name_lists() { return count_prefix("DECLARE atnames"); }
    int touches() { return count_prefix("STATIC update compver set modify_time"); }
    int32_t stored_mtime(CVID cv) {
        return scalar("select modify_time from compver where id = " + std::to_string(cv));
    }

    om_fixture::RootModel m_;
    MTXID mtx_ = MTXID_BAD;
    CVID cv_ = 0;
};

TEST_F(AmLookupTest, AWriteForgetsOnlyItsOwnName) {
    // Two inherited misses remembered, each with the type's step.
    ASSERT_TRUE(am_is_none(Am_find_attr(cv_, "colour", 1)));
    ASSERT_TRUE(am_is_none(Am_find_attr(cv_, "shape", 1)));
    ASSERT_EQ(create(m_.file_t, "colour", "red"), 1) << top_text();
    clear_log();
    // The new attribute is seen through the chain at once.
    const ATTRID colour = Am_find_attr(cv_, "colour", 1);
    EXPECT_FALSE(am_is_none(colour));
    EXPECT_EQ(colour.id, scalar("select id from attrib where name = 'colour'"));
    EXPECT_EQ(attrib_reads(), 2) << "the version's step and the type's, read again";
    // The other name is still answered from the cache.
    clear_log();
    EXPECT_TRUE(am_is_none(Am_find_attr(cv_, "shape", 1)));
    EXPECT_EQ(attrib_reads(), 0);

    // A value set: its name's answers go, and come back the same.
    dval v = str("blue");
    ASSERT_EQ(Am_attr_set_value(m_.file_t, "colour", mtx_, &v), 1) << top_text();
    EXPECT_EQ(Am_find_attr(cv_, "colour", 1), colour);
    // A delete: the name is gone from every step.
    ASSERT_EQ(Am_attr_delete(m_.file_t, "colour", mtx_), 1) << top_text();
    EXPECT_TRUE(am_is_none(Am_find_attr(cv_, "colour", 1)));
    EXPECT_TRUE(am_is_none(Am_find_attr(m_.file_t, "colour", 0)));
}

TEST_F(AmLookupTest, BuiltinWriteKeepsTheCache) {
    ASSERT_TRUE(am_is_none(Am_find_attr(cv_, "colour", 1)));
    dval owner = str("bob");
    ASSERT_EQ(Am_attr_set_value(cv_, "owner", mtx_, &owner), 1) << top_text();
    clear_log();
    EXPECT_TRUE(am_is_none(Am_find_attr(cv_, "colour", 1)));
    EXPECT_EQ(attrib_reads(), 0);
}

TEST_F(AmLookupTest, NewTypeOrSuperTypeIsFollowed) {
    // A second type, in the model's cvtypes list, holding "colour".
    const CVID other = 450;
    raw_cv(other, "cvtype", "other", m_.meta_cvtype, m_.model);
    ASSERT_TRUE(exec(om_fixture::root_model_bind_sql(m_.model, 0, m_.cvtypes, other)));
    const ATTRID colour = add_attr(other, "colour", m_.attype_of("string"), "red");
    ASSERT_TRUE(am_is_none(Am_find_attr(cv_, "colour", 1)));

    // The version moves to the other type.
    ASSERT_EQ(Cvm_set_cvtype(cv_, "other"), 1) << top_text();
    EXPECT_EQ(Am_find_attr(cv_, "colour", 1), colour);
    ASSERT_EQ(Cvm_set_cvtype(cv_, "file"), 1) << top_text();
    EXPECT_TRUE(am_is_none(Am_find_attr(cv_, "colour", 1)));

    // The file type inherits from the other one.
    ASSERT_EQ(create(m_.file_t, "super_type", "other"), 1) << top_text();
    EXPECT_EQ(Am_find_attr(cv_, "colour", 1), colour);
    ASSERT_EQ(Am_attr_delete(m_.file_t, "super_type", mtx_), 1) << top_text();
    EXPECT_TRUE(am_is_none(Am_find_attr(cv_, "colour", 1)));
}

TEST_F(AmLookupTest, NewVersionOnAnIdMetBeforeStartsAfresh) {
    add_attr(m_.file_t, "colour", m_.attype_of("string"), "red");
    // A lookup on the id the next version will take, while no row has it.
    const CVID next = scalar("select max(id) from compver") + 1;
    ASSERT_TRUE(am_is_none(Am_find_attr(next, "colour", 1)));
    ASSERT_TRUE(am_is_none(Am_find_attr(next, "colour", 0)));
    const CVID made = Cvm_create("sub", "file", "fresh", "1", m_.model);
    ASSERT_EQ(made, next) << top_text();
    EXPECT_EQ(Am_find_attr(made, "colour", 1), Am_find_attr(m_.file_t, "colour", 0));
}

TEST_F(AmLookupTest, NewVersionHasNoAttributesWhileItsWorkIsOpen) {
    add_attr(m_.file_t, "colour", m_.attype_of("string"), "red");
    ASSERT_FALSE(am_is_none(Am_find_attr(m_.file_t, "colour", 0)));  // the type's step, cached
    int32_t level = Mgrs_start_tx();
    const CVID cv = Cvm_create("sub", "file", "new", "1", m_.model);
    ASSERT_GT(cv, 0) << top_text();
    clear_log();
    EXPECT_TRUE(am_is_none(Am_find_attr(cv, "shape", 0)));
    EXPECT_FALSE(am_is_none(Am_find_attr(cv, "colour", 1)));  // the type's, through the chain
    char** names = Am_attributes(cv, mtx_, 0, 0);
    ASSERT_NE(names, nullptr);
    for (char** p = names; *p; ++p) EXPECT_GE(am_builtin_by_name(cv, *p), 0) << *p;
    EXPECT_EQ(attrib_reads() + name_lists(), 0);
    // Its first attribute ends what is known: the store is asked again.
    ASSERT_EQ(create(cv, "shape", "round"), 1) << top_text();
    EXPECT_EQ(Am_find_attr(cv, "shape", 0).id,
              scalar("select id from attrib where name = 'shape' and is_attr_of = " +
                     std::to_string(cv)));
    EXPECT_EQ(Mgrs_commit_tx(level), 1);

    // Committed: another process may add attributes, which are then found.
    level = Mgrs_start_tx();
    const CVID other = Cvm_create("sub", "file", "other", "1", m_.model);
    ASSERT_GT(other, 0) << top_text();
    EXPECT_EQ(am_has_no_own_attrs(other), 1);
    EXPECT_EQ(Mgrs_commit_tx(level), 1);
    EXPECT_EQ(am_has_no_own_attrs(other), 0);
    const ATTRID beside = add_attr(other, "size", m_.attype_of("string"), "9");
    EXPECT_EQ(Am_find_attr(other, "size", 0), beside);

    // Cancelled: nothing is known of the id any more.
    level = Mgrs_start_tx();
    const CVID gone = Cvm_create("sub", "file", "gone", "1", m_.model);
    ASSERT_GT(gone, 0) << top_text();
    Mgrs_cancel_tx(level);
    EXPECT_EQ(am_has_no_own_attrs(gone), 0);
}

TEST_F(AmLookupTest, TouchOfANewVersionAtItsOwnTimeIsLeftOut) {
    const int32_t level = Mgrs_start_tx();
    clear_log();
    const CVID cv = Cvm_create("sub", "file", "new", "1", m_.model);
    ASSERT_GT(cv, 0) << top_text();
    EXPECT_EQ(touches(), 0) << "created at 5000, touched at 5000";
    // The clock moves on: the next touch is written, and the cache follows.
    g_now = 5007;
    ASSERT_EQ(create(cv, "shape", "round"), 1) << top_text();
    EXPECT_EQ(touches(), 1);
    EXPECT_EQ(dbcv_modify_time(cv), 5007);
    ASSERT_EQ(Cvm_touch_modify_time(cv), 1);
    EXPECT_EQ(touches(), 1);
    EXPECT_EQ(Mgrs_commit_tx(level), 1);
    EXPECT_EQ(stored_mtime(cv), 5007);
    // Outside that work a touch is always written.
    ASSERT_EQ(Cvm_touch_modify_time(cv), 1);
    EXPECT_EQ(touches(), 2);
    EXPECT_EQ(stored_mtime(cv), 5007);
}

}  // namespace
