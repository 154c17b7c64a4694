// The attribute manager's core: the lookup cache (FIFO slots, misses and
// chain steps cached, errors not, emptied by rollbacks and uncache), type
// methods (compiled once and stored, reloaded, data attributes that do not
// override) and the resolution of attribute types to value types.
#include "objmodel/am/am.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "db/dbi/dbt.h"
#include "fixtures/om_fixture.h"
#include "foundation/base/byteorder.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "objmodel/am/am_builtin.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/mgrs/mgrs.h"
#include "stvclient/stv.h"

namespace {

using om_fixture::OmTest;

// The time that the store's clock reports during a test. The value 5000 lies between the change
// times 4000 and 6000 that the reload test sets, so the one counts as older than the load and the
// other as newer.
time_t g_now = 5000;
time_t fake_now() { return g_now; }

class AmTest : public OmTest {
  protected:
    void SetUp() override {
        OmTest::SetUp();
        m_ = build_root_model();
        g_now = 5000;
        dbi_set_clock_for_tests(fake_now);
    }
    void TearDown() override {
        // The real clock goes back before the base class tears down, so the fake one does not
        // reach later tests.
        dbi_set_clock_for_tests(nullptr);
        OmTest::TearDown();
    }
    // Counts the attribute lookups that reached the store since the last clear_log, which makes it
    // the measure of cache hits: an answer from the cache adds nothing.
    int attrib_reads() { return count_prefix("EXECUTE INTO atinfo2"); }
    // Runs the method with the version as its argument into a string result.
    std::string run(ATTRID at, const char* name, CVID cv) {
        AmFrame f(mtx_);
        f.push_int(BT_CV, cv);
        dval res{};
        if (!Am_run_method(at, name, f.args(), mtx_, &res)) return "<failed>";
        return dval_get_rawtype(&res) == BT_STRING ? dstr_getstr(&res) : "<not a string>";
    }
    // The key is what follows "fake:" in the method's text, and fn is the method's name. The
    // handler keeps the text pointer and not a copy, so pass string literals or text that outlives
    // the calls.
    void answer(const char* key, const char* fn, const char* text) {
        host().on(key, fn,
                  [text](const interp_call_info& c) { return interp_set_string_result(c, text); });
    }
    om_fixture::RootModel m_;
};

// ---- lookups ----

TEST_F(AmTest, CacheIsFifoOver512Slots) {
    const CVID cv = make_version("a", m_.file_t);
    // Asks for n0 to n513 with 512 slots. The last two names wrap around: n512 replaces n0 in slot
    // 0, n513 replaces n1 in slot 1, and slot 2 is next to go.
    for (int i = 0; i < AM_LOOKUP_SLOTS + 2; ++i) {
        EXPECT_TRUE(am_is_none(Am_find_attr(cv, ("n" + std::to_string(i)).c_str(), 0)));
    }
    const AmState& st = am_state();
    EXPECT_EQ(st.fill, AM_LOOKUP_SLOTS);
    EXPECT_EQ(st.slots[0].name, "n512");
    EXPECT_EQ(st.slots[1].name, "n513");
    EXPECT_EQ(st.slots[2].name, "n2");
    EXPECT_EQ(st.next_victim, 2);
}

TEST_F(AmTest, EvictedEntriesAreAskedAgainKeptOnesAreNot) {
    const CVID cv = make_version("a", m_.file_t);
    for (int i = 0; i < AM_LOOKUP_SLOTS + 2; ++i) {
        ASSERT_TRUE(am_is_none(Am_find_attr(cv, ("n" + std::to_string(i)).c_str(), 0)));
    }
    clear_log();
    // These hits must not change the order of eviction. n2 is used here and is still the next to
    // be replaced, as the lookup of n0 below shows.
    for (const char* kept : {"n513", "n2", "n511"}) {
        EXPECT_TRUE(am_is_none(Am_find_attr(cv, kept, 0)));
    }
    EXPECT_EQ(attrib_reads(), 0) << log_text();
    EXPECT_TRUE(am_is_none(Am_find_attr(cv, "n0", 0)));  // its slot went to n512
    EXPECT_EQ(attrib_reads(), 1);
    // n0 took n2's slot; n2 is asked again, n0 is not.
    EXPECT_TRUE(am_is_none(Am_find_attr(cv, "n0", 0)));
    EXPECT_TRUE(am_is_none(Am_find_attr(cv, "n2", 0)));
    // One read for n0 and one for n2; the repeated lookup of n0 was a hit.
    EXPECT_EQ(attrib_reads(), 2) << log_text();
}

TEST_F(AmTest, MissWithoutInheritIsAnsweredFromTheCache) {
    const CVID cv = make_version("a", m_.file_t);
    // Setting up the version may itself have read attributes, so the log is cleared before
    // counting.
    clear_log();
    EXPECT_TRUE(am_is_none(Am_find_attr(cv, "nothing", 0)));
    EXPECT_EQ(attrib_reads(), 1);
    EXPECT_TRUE(am_is_none(Am_find_attr(cv, "nothing", 0)));
    EXPECT_EQ(attrib_reads(), 1) << log_text();
}

TEST_F(AmTest, ChainStepsAreCached) {
    const CVID cv = make_version("a", m_.file_t);
    const ATTRID at = add_attr(m_.file_t, "colour", m_.attype_of("string"), "red");
    clear_log();
    EXPECT_EQ(Am_find_attr(cv, "colour", 1), at);
    // The walk asks the version first, which has no such attribute, and then its type: two reads.
    EXPECT_EQ(attrib_reads(), 2);
    // The type's own entry came with the walk.
    EXPECT_EQ(Am_find_attr(m_.file_t, "colour", 1), at);
    // The walk also stored the version's own miss, so the lookup without inheritance is answered
    // from the cache. It stays separate from the inherited answer, which must still be found on
    // the next line.
    EXPECT_TRUE(am_is_none(Am_find_attr(cv, "colour", 0)));
    EXPECT_EQ(Am_find_attr(cv, "colour", 1), at);
    EXPECT_EQ(attrib_reads(), 2) << log_text();
}

TEST_F(AmTest, InjectedErrorIsNotCached) {
    const CVID cv = make_version("a", m_.file_t);
    // Makes the next attribute read fail in the store. The lookup has to report an error and not
    // "none", since a "none" would be cached and hide the attribute later.
    stv::testing::inject({"atinfo2", stv::testing::Op::ExecuteInto, -908, 0});
    EXPECT_TRUE(am_is_err(Am_find_attr(cv, "colour", 0)));
    EXPECT_FALSE(emi_empty(0));
    emi_clear(0);
    // Nothing was stored for the failed lookup, so the same question reaches the store again below
    // and gets its real answer.
    EXPECT_EQ(am_state().fill, 0);
    clear_log();
    EXPECT_TRUE(am_is_none(Am_find_attr(cv, "colour", 0)));
    EXPECT_EQ(attrib_reads(), 1);
}

TEST_F(AmTest, LongestNameFitsItsSlot) {
    const CVID cv = make_version("a", m_.file_t);
    // A name of 32 characters must be stored whole. The lookup with 31 would match it by mistake
    // if names were cut or compared by prefix.
    const std::string name(32, 'x');
    const ATTRID at = add_attr(cv, name, m_.attype_of("string"), "v");
    EXPECT_EQ(Am_find_attr(cv, name.c_str(), 0), at);
    EXPECT_EQ(am_state().slots[0].name, name);
    EXPECT_TRUE(am_is_none(Am_find_attr(cv, std::string(31, 'x').c_str(), 0)));
}

TEST_F(AmTest, RollbackAndUncacheMakeTheStoreBeAskedAgain) {
    const CVID cv = make_version("a", m_.file_t);
    // Puts a "none" for this method in the cache, which the creation below has to get past.
    EXPECT_TRUE(am_is_none(Am_find_method(m_.file_t, "objectname")));
    // A method created in work that is then cancelled.
    const int32_t level = Mgrs_start_tx();
    const ATTRID at = dbat_create(m_.file_t, "objectname", m_.attype_of("pel_method"), DBAT_STRING,
                                  string_text_form("fake:k"), "", 0, 0);
    ASSERT_NE(at.id, 0);
    // dbat_create is called directly here, so the cached "none" is cleared by hand before the new
    // method is looked up.
    Am_clear_lookup_cache();
    EXPECT_EQ(Am_find_method(m_.file_t, "objectname"), at);
    // The cancel must also empty the cache; otherwise the next lookup would return the id of an
    // attribute that no longer exists.
    Mgrs_cancel_tx(level);
    clear_log();
    EXPECT_TRUE(am_is_none(Am_find_attr(m_.file_t, "objectname", 0)));
    EXPECT_EQ(attrib_reads(), 1);
    // A restored attribute is found again after Dbi_uncache.
    const ATTRID kept = add_attr(cv, "kept", m_.attype_of("string"), "v");
    EXPECT_EQ(Am_find_attr(cv, "kept", 0), kept);
    Dbi_uncache();
    clear_log();
    EXPECT_EQ(Am_find_attr(cv, "kept", 0), kept);
    EXPECT_EQ(attrib_reads(), 1);
}

TEST_F(AmTest, RollbackForgetsCachedNoneForRestoredAttribute) {
    const ATTRID at = add_method(m_.file_t, "objectname", "fake:k");
    const int32_t level = Mgrs_start_tx();
    ASSERT_TRUE(dbat_delete(at));
    // The opposite case to the test above: a "none" learned inside the transaction is wrong once
    // the cancel brings the attribute back.
    EXPECT_TRUE(am_is_none(Am_find_method(m_.file_t, "objectname")));
    Mgrs_cancel_tx(level);
    EXPECT_EQ(Am_find_method(m_.file_t, "objectname"), at);
}

// ---- methods ----

TEST_F(AmTest, DataAttributeDoesNotOverride) {
    // The name is that of a method, but the attribute's type is string, so it is plain data and
    // its text must not be run.
    add_attr(m_.file_t, "attr_value", m_.attype_of("string"), "fake:x");
    EXPECT_TRUE(am_is_none(Am_find_method(m_.file_t, "attr_value")));
    // A type whose super type is a method type does make a method.
    raw_cv(21, "attype", "script", m_.meta_attype, m_.model, 0, 0, m_.attype_of("pel_method"));
    const ATTRID at = add_attr(m_.file_t, "attr_string", 21, "fake:y");
    EXPECT_EQ(Am_find_method(m_.file_t, "attr_string"), at);
}

TEST_F(AmTest, SuperTypeMethodOverridesForDerivedType) {
    raw_cv(50, "attype", "base", m_.meta_attype, m_.model);
    raw_cv(51, "attype", "derived", m_.meta_attype, m_.model, 0, 0, 50);
    // The method is set only on type 50; type 51 finds it through its super type.
    const ATTRID at = add_method(50, "attr_value", "fake:base");
    EXPECT_EQ(Am_find_method(51, "attr_value"), at);
}

TEST_F(AmTest, FirstRunCompilesAndStoresLaterRunsReuseOrReload) {
    const CVID cv = make_version("a", m_.file_t);
    const ATTRID at = add_method(m_.file_t, "objectname", "fake:k");
    begin();
    // The change time of 4000 is before the fake clock's 5000, so the module loaded below counts
    // as current and the second run can reuse it.
    ASSERT_TRUE(dbat_set_modtime(at, 4000));  // before the loader's clock
    ASSERT_TRUE(commit());
    answer("k", "objectname", "shown");
    clear_log();
    EXPECT_EQ(run(at, "objectname", cv), "shown");
    EXPECT_EQ(loader().compiles, 1);
    // Outside a transaction, the first run opens one of its own to store the compiled code and
    // commits it.
    EXPECT_EQ(count("BEGIN WORK"), 1) << log_text();
    EXPECT_EQ(count("COMMIT WORK"), 1);
    const auto want = om_fixture::FakeMethodLoader::code_for("k");
    const unsigned char* stored = dbat_binval(at);
    EXPECT_EQ(std::vector<unsigned char>(stored, stored + want.size()), want);
    // Loaded: reused.
    EXPECT_EQ(run(at, "objectname", cv), "shown");
    EXPECT_EQ(loader().compiles, 1);
    EXPECT_EQ(loader().loads, 0);
    // Another engine: loads the stored code.
    fresh_loader();
    EXPECT_EQ(run(at, "objectname", cv), "shown");
    EXPECT_EQ(loader().compiles, 0);
    EXPECT_EQ(loader().loads, 1);
    // The attribute changed after the load: reloaded.
    begin();
    // The change time of 6000 is later than the load at 5000, so the module is out of date: it is
    // dropped and the stored code loaded once more, making one drop and two loads.
    ASSERT_TRUE(dbat_set_modtime(at, 6000));
    ASSERT_TRUE(commit());
    EXPECT_EQ(run(at, "objectname", cv), "shown");
    EXPECT_EQ(loader().drops, 1);
    EXPECT_EQ(loader().loads, 2);
    EXPECT_EQ(host().calls().back().module, "attr:" + std::to_string(at.id));
}

TEST_F(AmTest, ZeroLengthCodeIsCompiled) {
    const CVID cv = make_version("a", m_.file_t);
    const ATTRID at = add_method(m_.file_t, "objectname", "fake:k");
    // Stored code begins with a four-byte length, so four zero bytes mean that a value is present
    // but holds no code. It has to be compiled, not loaded.
    const unsigned char empty[4] = {0, 0, 0, 0};
    begin();
    ASSERT_TRUE(dbat_set_binval(at, empty));
    ASSERT_TRUE(commit());
    answer("k", "objectname", "shown");
    EXPECT_EQ(run(at, "objectname", cv), "shown");
    EXPECT_EQ(loader().compiles, 1);
}

TEST_F(AmTest, FailedCompileStoresNothing) {
    const CVID cv = make_version("a", m_.file_t);
    // The text lacks the "fake:" prefix used by the methods that compile in these tests.
    const ATTRID at = add_method(m_.file_t, "objectname", "not fake");
    EXPECT_EQ(run(at, "objectname", cv), "<failed>");
    EXPECT_EQ(top_msg(), 13703);
    EXPECT_STREQ(emi_gettop(0), "Error in compilation of method 'objectname'.");
    EXPECT_FALSE(dbat_has_binval(at));
    // A failed compile must not leave a transaction open behind it.
    EXPECT_FALSE(dbt_intransac());
}

TEST_F(AmTest, CodeWithWrongLengthPrefixIsNotStored) {
    const CVID cv = make_version("a", m_.file_t);
    const ATTRID at = add_method(m_.file_t, "objectname", "fake:k");
    // A loader whose module code claims more bytes than it has.
    struct Lying final : am_method_loader {
        // The prefix, high byte first, claims 9 bytes while a single one follows. Compile and call
        // both report success, so the length check is the only thing that can make the run fail.
        std::vector<unsigned char> code{0, 0, 0, 9, 'F'};
        int32_t find_module(ATTRID, int32_t) override { return -1; }
        int32_t load_code(MTXID, std::span<const unsigned char>, ATTRID) override { return -1; }
        int32_t compile(MTXID, const char*, ATTRID) override { return 7; }
        int call(MTXID, int32_t, const char*, std::span<const dval>, dval*) override { return 1; }
        std::span<const unsigned char> module_code(int32_t) override { return code; }
        void drop(int32_t) override {}
    };
    am_set_method_loader(std::make_shared<Lying>());
    EXPECT_EQ(run(at, "objectname", cv), "<failed>");
    EXPECT_EQ(top_msg(), 13703);
    EXPECT_FALSE(dbat_has_binval(at));
}

TEST_F(AmTest, MethodValueThatIsNotAStringGives13704) {
    const CVID cv = make_version("a", m_.file_t);
    const ATTRID at = add_method(m_.file_t, "objectname", "x");
    begin();
    // Replaces the method's text with the integer 5, leaving nothing that could be compiled.
    ASSERT_TRUE(dbat_put_val_str(at, "i5", 1000, "5"));
    ASSERT_TRUE(commit());
    EXPECT_EQ(run(at, "objectname", cv), "<failed>");
    std::vector<int32_t> msgs = drain();
    // The specific 13704 lies below the general 13703, which is pushed last.
    EXPECT_EQ(msgs, (std::vector<int32_t>{13703, 13704}));
}

TEST_F(AmTest, BoolMethodReturningIntegerGives13505) {
    const ATTRID at = add_method(m_.file_t, "pre_x", "fake:b");
    host().on("b", "pre_x",
              [](const interp_call_info& c) { return interp_set_int_result(c, BT_INTEGER, 1); });
    AmFrame f(mtx_);
    // An integer 1 is not taken as true: the type must be boolean, and the wrong type gives 0 with
    // a message.
    EXPECT_EQ(Am_run_bool_method(at, "pre_x", f.args(), mtx_), 0);
    EXPECT_EQ(top_msg(), 13505);
    EXPECT_STREQ(emi_gettop(0), "Attribute method 'pre_x' returned value of the wrong type.");
    host().on("b", "pre_x",
              [](const interp_call_info& c) { return interp_set_int_result(c, BT_BOOLEAN, 1); });
    EXPECT_EQ(Am_run_bool_method(at, "pre_x", f.args(), mtx_), 1);
    EXPECT_EQ(am_run_pre_method(m_.file_t, "pre_x", f.args(), mtx_), 1);
    // A type without the method lets the operation go ahead, so a missing pre-method gives 1 just
    // as a successful one does.
    EXPECT_EQ(am_run_pre_method(m_.file_t, "pre_none", f.args(), mtx_), 1);
}

TEST_F(AmTest, DefaultLoaderRunsNothing) {
    const CVID cv = make_version("a", m_.file_t);
    const ATTRID at = add_method(m_.file_t, "objectname", "fake:k");
    // A null loader selects the default one, with which the run fails in the same way as a failed
    // compile.
    am_set_method_loader(nullptr);
    EXPECT_EQ(run(at, "objectname", cv), "<failed>");
    EXPECT_EQ(top_msg(), 13703);
}

TEST_F(AmTest, RolledBackCompileDropsItsModule) {
    const CVID cv = make_version("a", m_.file_t);
    const ATTRID at = add_method(m_.file_t, "objectname", "fake:k");
    answer("k", "objectname", "shown");
    // With a transaction already open, the code is stored as part of it, so the cancel takes the
    // stored code away. The loaded module has to go too, or later runs would use code that the
    // store no longer has.
    const int32_t level = Mgrs_start_tx();
    EXPECT_EQ(run(at, "objectname", cv), "shown");
    EXPECT_TRUE(loader().loaded(at.id));
    Mgrs_cancel_tx(level);
    EXPECT_FALSE(loader().loaded(at.id));
    EXPECT_FALSE(dbat_has_binval(at));
}

// ---- value types ----

TEST_F(AmTest, TheEightValueTypesResolve) {
    const auto types = am_value_types();
    for (size_t i = 0; i < types.size(); ++i) {
        // Compares addresses: each base type must resolve to its own row of the table, not to an
        // equal copy.
        EXPECT_EQ(am_value_type(m_.attype[i]), &types[i]) << types[i].name;
    }
    // A type that is not one of the eight takes its value type from the base type it derives from,
    // here string.
    EXPECT_EQ(am_value_type(m_.note_t)->name, std::string("string"));
    EXPECT_EQ(am_builtin_type_id(1), m_.attype_of("string"));  // cvtype
    EXPECT_EQ(am_builtin_type_id(0), m_.attype_of("time"));
}

TEST_F(AmTest, MissingBaseTypeGives13702AndIsRetried) {
    ASSERT_TRUE(exec("update compver set name = 'gone' where id = 15"));
    // The version cache would still hold the old name after the direct update, so it is cleared.
    dbcv_cache_clear(0);
    // The type asked for rests on string, yet the missing time type makes it fail: the base types
    // are resolved together, and one missing type fails them all.
    EXPECT_EQ(am_value_type(m_.note_t), nullptr);
    EXPECT_EQ(top_msg(), 13702);
    EXPECT_EQ(emi_topsev(0), 1);
    ASSERT_TRUE(exec("update compver set name = 'time' where id = 15"));
    // The failure was not remembered, so the lookup succeeds as soon as the name is back.
    EXPECT_NE(am_value_type(m_.note_t), nullptr);
}

TEST_F(AmTest, BrokenChainsGive13700) {
    raw_cv(60, "attype", "orphan", m_.meta_attype, m_.model);  // no super type
    // Types 61 and 62 are each other's super type, so a walk without a limit would never end.
    raw_cv(61, "attype", "A", m_.meta_attype, m_.model, 0, 0, 62);
    raw_cv(62, "attype", "B", m_.meta_attype, m_.model, 0, 0, 61);
    for (CVID t : {60, 61}) {
        emi_clear(0);
        EXPECT_EQ(am_value_type(t), nullptr) << t;
        EXPECT_EQ(top_msg(), 13700) << t;
    }
    // Lookups walking the cycle end too, and the error is not cached.
    const ATTRID err = Am_find_attr(61, "nothing", 1);
    EXPECT_TRUE(am_is_err(err));
    EXPECT_EQ(top_msg(), 13700);
    // The walk may leave entries for single steps, which are true by themselves, but no slot may
    // hold an inherited answer from a walk that failed.
    for (int i = 0; i < am_state().fill; ++i) {
        EXPECT_FALSE(am_state().slots[static_cast<size_t>(i)].inherit);
    }
}

TEST_F(AmTest, AttributeWithoutTypeGives13706) {
    const ATTRID at = add_attr(m_.file_t, "objectname", 0, "fake:k");
    // An attribute with type 0 is an error and not "none"; otherwise the broken override would be
    // passed over silently.
    EXPECT_TRUE(am_is_err(Am_find_method(m_.file_t, "objectname")));
    EXPECT_EQ(top_msg(), 13706);
    EXPECT_STREQ(emi_gettop(0), "Attribute type for attribute not found.");
    (void)at;
}

}  // namespace

namespace {

// Every built-in name, in the built-in table's order, null-ended: the same
// list the name listing gives with no object and no filter, each name found
// again at its own row, and the one array on every call.
TEST_F(AmTest, AllBuiltinNamesAreTheTableInOrder) {
    const char* const* all = Am_attr_all_builtin_names();
    ASSERT_NE(all, nullptr);
    int n = 0;
    // The two zeros stand for no object and no filter, so the listing should hold the whole table.
    // The count is checked before the loop because the loop indexes both arrays up to
    // AM_NUM_BUILTINS.
    char** listed = am_builtin_names(0, mtx_, 0, &n);
    ASSERT_NE(listed, nullptr);
    ASSERT_EQ(n, AM_NUM_BUILTINS);
    for (int r = 0; r < AM_NUM_BUILTINS; ++r) {
        ASSERT_NE(all[r], nullptr) << r;
        EXPECT_STREQ(all[r], listed[r]) << r;
        EXPECT_EQ(am_builtin_by_name(0, all[r]), r) << all[r];
    }
    EXPECT_EQ(all[AM_NUM_BUILTINS], nullptr);
    // Compares the pointers: a second call must return the same array, not a new one with the same
    // names.
    EXPECT_EQ(Am_attr_all_builtin_names(), all);
    for (const char* name : {"create_time", "status", "version", "owner"})
        EXPECT_TRUE(std::any_of(all, all + AM_NUM_BUILTINS, [name](const char* s) {
            // The names are C strings, so their contents must be compared; equal names need not
            // share an address.
            return std::strcmp(s, name) == 0;
        })) << name;
}

}  // namespace
