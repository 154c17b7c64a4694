// Cancelled attribute work: every change of one script level undone by
// the cancel, with the caches (attribute lookups, the permanent object
// cache, loaded method code, type chains) answering the old state and the
// queued events dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "db/dbi/dbat.h"
#include "db/dbi/dbs.h"
#include "fixtures/om_fixture.h"
#include "foundation/emi/emi.h"
#include "objmodel/am/am.h"
#include "objmodel/am/am_conv.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/mgrs/mgrs.h"

namespace {

// The single test here fills the caches with the old state, makes a batch of changes inside a
// level opened by Mgrs_start_tx, checks that they are visible, cancels the level and asks the same
// questions again. Reads go through value_of and run, which turn failures into marker strings. The
// clock is g_now, moved from 5000 to 6000 before the level starts, so that a time stamp left by
// cancelled work would stand out.
time_t g_now = 5000;
time_t fake_now() { return g_now; }

class AmRollbackTest : public om_fixture::OmTest {
  protected:
    void SetUp() override {
        OmTest::SetUp();
        m_ = build_root_model();
        dbi_set_clock_for_tests(fake_now);
        mtx_ = mtx_open(__FILE__, __LINE__);
    }
    void TearDown() override {
        emi_clear(0);
        dbi_set_clock_for_tests(nullptr);
        OmTest::TearDown();
    }
    std::string value_of(CVID cv, const char* name, int inherit = 0) {
        // The order of the checks matters: a failed call, a successful read of nothing and a value
        // that is no string each get their own marker. A name that does not exist reads as <void>,
        // not <failed>.
        dval v{};
        if (!Am_attr_value(cv, name, mtx_, inherit, 0, &v)) return "<failed>";
        if (dval_get_rawtype(&v) == BT_VOID) return "<void>";
        const char* s = am_cell_string(&v);
        return s ? s : "<not a string>";
    }
    std::string run(ATTRID at) {
        dval r{};
        // The function name is fixed, so this suits only methods whose handler is registered under
        // "m".
        if (!Am_run_method(at, "m", {}, mtx_, &r)) return "<failed>";
        const char* s = am_cell_string(&r);
        return s ? s : "<not a string>";
    }
    dval str(const char* s) {
        dval v{};
        am_set_string(mtx_, &v, s);
        return v;
    }
    om_fixture::RootModel m_;
    MTXID mtx_ = MTXID_BAD;
};

TEST_F(AmRollbackTest, CancelUndoesEveryChange) {
    const CVID cv = make_version("thing", m_.file_t);
    const CVID gadget = 25;  // a version type without a super type
    raw_cv(gadget, "cvtype", "gadget", m_.meta_cvtype, m_.model);
    raw_bind(m_.model, 0, m_.cvtypes, gadget);
    add_attr(m_.file_t, "inh", m_.attype_of("string"), "from file");
    add_attr(cv, "s", m_.attype_of("string"), "old");
    add_attr(cv, "d", m_.attype_of("string"), "kept");
    add_attr(cv, "r", m_.attype_of("string"), "renamed?");
    const ATTRID m = add_method(cv, "m", "fake:one");
    // Each handler answers with its own key, so the result of run tells which source was loaded.
    host().on("one", "m",
              [](const interp_call_info& c) { return interp_set_string_result(c, "one"); });
    host().on("two", "m",
              [](const interp_call_info& c) { return interp_set_string_result(c, "two"); });
    // The version and all its attributes in the permanent part.
    dbs_set_perm_cache_mode(true);
    // Dropping the entry first makes the lookup fetch it again while permanent mode is on.
    dbcv_cache_clear(cv);
    dbcv_cache_lookup(cv, 1);
    for (const char* n : {"s", "d", "r", "m"}) ASSERT_NE(dbat_identify(cv, n).id, 0) << n;
    dbs_set_perm_cache_mode(false);
    ASSERT_TRUE(dbcv_is_permanent(cv));
    // These two reads matter as preparation too: they put the old value and the old method code in
    // use before anything changes.
    ASSERT_EQ(value_of(cv, "s"), "old");
    ASSERT_EQ(run(m), "one");
    const int32_t touched = dbcv_modify_time(cv);

    g_now = 6000;
    const int32_t level = Mgrs_start_tx();
    ASSERT_NE(level, 0);
    ASSERT_EQ(Am_attr_create(cv, "c", mtx_, m_.attype_of("string")), 1) << top_text();
    dval v = str("new");
    ASSERT_EQ(Am_attr_set_value(cv, "s", mtx_, &v), 1) << top_text();
    ASSERT_EQ(Am_attr_delete(cv, "d", mtx_), 1) << top_text();
    ASSERT_EQ(Am_attr_set_name(cv, "r", "r2", mtx_), 1) << top_text();
    dval src = str("fake:two");
    ASSERT_EQ(Am_attr_set_value(cv, "m", mtx_, &src), 1) << top_text();
    ASSERT_EQ(run(m), "two");
    dval file = str("file");
    // Naming "file" as super type links gadget to file_t, which is the only way it can reach
    // "inh". The two checks below use the new chain, so the cancel has to break it again.
    ASSERT_EQ(Am_attr_create_setval(gadget, "super_type", mtx_, m_.attype_of("string"), &file), 1)
        << top_text();
    ASSERT_EQ(Cvm_super_type(gadget), m_.file_t);
    ASSERT_EQ(value_of(gadget, "inh", 1), "from file");
    // Forgets the names recorded so far, so the list checked after the cancel holds only what the
    // cancel itself fired. The handlers stay registered, as run still needs them.
    host().clear();
    ASSERT_EQ(Mgrs_cancel_tx(level), 1);
    EXPECT_EQ(host().names(), std::vector<std::string>{"repevent:Delete_events"});

    EXPECT_EQ(Am_attr_exists(cv, "c", 0), 0);
    EXPECT_EQ(value_of(cv, "s"), "old");
    EXPECT_EQ(value_of(cv, "d"), "kept");
    EXPECT_EQ(value_of(cv, "r"), "renamed?");
    EXPECT_EQ(value_of(cv, "r2"), "<void>");
    EXPECT_EQ(value_of(cv, "m"), "fake:one");
    EXPECT_EQ(run(m), "one");
    EXPECT_EQ(Cvm_super_type(gadget), 0);
    EXPECT_EQ(value_of(gadget, "inh", 1), "<void>");
    EXPECT_EQ(value_of(gadget, "super_type"), "<void>");
    EXPECT_EQ(dbcv_modify_time(cv), touched);
    // The list is checked as well as the single reads, since it could still show a created or
    // renamed attribute that a read by name no longer finds.
    char** names = Am_attributes(cv, mtx_, 0, 0);
    ASSERT_NE(names, nullptr);
    const auto all = strs(names);
    for (const char* n : {"s", "d", "r", "m"}) {
        EXPECT_NE(std::find(all.begin(), all.end(), n), all.end()) << n;
    }
    for (const char* n : {"c", "r2"}) {
        EXPECT_EQ(std::find(all.begin(), all.end(), n), all.end()) << n;
    }
    // Nothing on the way said a cached row was gone.
    for (int32_t msg : drain()) EXPECT_NE(msg, 14701);
}

}  // namespace
