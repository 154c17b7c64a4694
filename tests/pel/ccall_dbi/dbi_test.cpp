// The dbi rows through the C-call bridge on a fresh object database: open
// and close, nested transactions with the managers' events, script SQL that
// can only read, the join and split of the permanent caches, the binding
// site snapshot and the member information.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbat.h"
#include "db/dbi/dbre.h"
#include "db/dbi/dbs.h"
#include "db/dbi/dbt.h"
#include "fixtures/om_fixture.h"
#include "fixtures/stv_fixture.h"
#include "foundation/emi/emi.h"
#include "objmodel/cvm/cvm.h"
#include "pel/ccall/CCG_dbi.h"
#include "pel/ccall/ccall_registry.h"
#include "script_call.h"

namespace {
using dbitest::I;
using dbitest::IA;
using dbitest::S;
using dbitest::SA;
using Strs = std::vector<std::string>;
using Ids = std::vector<int32_t>;

// Calls the dbi rows from a script on a new object database and compares them with what the C
// interfaces and direct queries see. Script levels and C code share one transaction, so a test can
// open a level through a row, write with make_version and look at the outcome with named or
// scalar. The host records the event calls that a commit or cancel causes. Caches, permanent
// records and the binding site lists outlive a single call, which is why the module is reset on
// both sides of a test.
class DbiRows : public om_fixture::OmTest {
  protected:
    void SetUp() override {
        OmTest::SetUp();
        ccall_reset_for_tests();
        ccg_dbi_reset_for_tests();
        script_ = std::make_unique<dbitest::Script>();
    }
    void TearDown() override {
        // The script goes first, then the module's state, and the database they work on last.
        script_.reset();
        ccg_dbi_reset_for_tests();
        OmTest::TearDown();
    }
    // Row counts of every object table.
    std::map<std::string, int32_t> table_counts() {
        std::map<std::string, int32_t> out;
        // Keyed by table, so two snapshots are equal when no table gained or lost rows; a row
        // changed in place would not show.
        for (const std::string& t : stv_fixture::table_names())
            out[t] = scalar("select count(*) from " + t);
        return out;
    }
    // The name is placed in the statement as it stands, so it must not contain a quote.
    int32_t named(const std::string& name) {
        return scalar("select count(*) from compver where name = '" + name + "'");
    }
    std::unique_ptr<dbitest::Script> script_;
    dbitest::Script& sc() { return *script_; }
};

TEST_F(DbiRows, OpenCloseAndSessionFacts) {
    // The fixture has already opened the database, and the rows below must do that themselves.
    close();
    emi_clear(0);
    // The directory belongs to the administrator: this user here.
    const struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    admin_record().user = pw->pw_name;
    // The path may end in /db or name the directory alone, as the later Dbi_open does.
    EXPECT_EQ(sc().num("dbi:Dbi_init", {S(database_dir() + "/db")}), 1);
    EXPECT_EQ(sc().num("dbi:Dbi_open", {S(database_dir() + "/db")}), 1) << emi_gettop(0);
    EXPECT_EQ(sc().str("dbi:Dbi_version"), "9.1");
    EXPECT_EQ(sc().str("dbi:Dbi_platform"), "stolvar");

    // A second open while one is active is refused with 14500 and leaves the first usable.
    EXPECT_EQ(sc().num("dbi:Dbi_open", {S(database_dir())}), 0);
    EXPECT_EQ(dbitest::drain_messages().front(), 14500);

    // Closing with a level open rolls the work back.
    const auto m = build_root_model();
    // This level is left open on purpose. Dbi_close still succeeds but reports 14509, and the
    // reopened database has no left_open object.
    ASSERT_EQ(sc().num("dbi:Dbi_start_tx"), 1);
    make_version("left_open", m.file_t);
    EXPECT_EQ(sc().num("dbi:Dbi_close"), 1);
    EXPECT_EQ(dbitest::drain_messages(), (Ids{14509}));
    EXPECT_FALSE(dbt_intransac());
    EXPECT_EQ(sc().num("dbi:Dbi_open", {S(database_dir())}), 1);
    EXPECT_EQ(named("left_open"), 0);

    EXPECT_EQ(sc().num("dbi:Dbi_get_release_id", {S("no such release")}), -1);
    EXPECT_EQ(sc().str("dbi:Dbi_get_acc_key_name", {I(9)}), "");
    // Both forms of the check answer 0 for a name with a slash; they differ in whether a message
    // is left, so the stack is looked at after each.
    EXPECT_EQ(sc().num("dbi:Dbi_valid_cv_partname_quiet", {S("name"), S("a/b")}), 0);
    EXPECT_TRUE(emi_empty(0));
    EXPECT_EQ(sc().num("dbi:Dbi_valid_cv_partname", {S("name"), S("a/b")}), 0);
    EXPECT_FALSE(emi_empty(0));
    EXPECT_EQ(sc().num("dbi:Dbi_valid_attr_name", {S("ok_name")}), 1);
}

// Rows whose arguments are easily swapped.
TEST_F(DbiRows, ForwardsKeepTheArgumentOrder) {
    const auto m = build_root_model();
    const CVID a = make_version("fa", m.file_t);
    // Creating an object and relating it need a transaction, and dbt_commit wants the level that
    // dbt_start returned.
    const int32_t level = dbt_start();
    const CVID b = dbcv_create("inst7", "file", "fa", "2", "bob", "47", 1000, 0, 0, 0, m.file_t,
                               m.model, nullptr);
    ASSERT_NE(b, 0);
    ASSERT_EQ(dbre_relate_create(a, "uses", b), 1);
    ASSERT_EQ(dbt_commit(level), 1);

    // A relationship comes back as three strings in a flat list, starting with its from and to
    // ids. Asking with the ids exchanged finds nothing, so a swap in the row would show.
    const Strs rel = sc().strs("dbi:Dbi_query_relationships", {I(a), I(b), S("uses")});
    ASSERT_EQ(rel.size(), 3u);
    EXPECT_EQ(rel[0], std::to_string(a));
    EXPECT_EQ(rel[1], std::to_string(b));
    EXPECT_TRUE(sc().strs("dbi:Dbi_query_relationships", {I(b), I(a), S("uses")}).empty());
    // The two objects share type and name but b alone belongs to bob, so its version 2 is the
    // single answer.
    EXPECT_EQ(sc().strs("dbi:Dbi_get_uniq_versions", {S(""), S("file"), S("fa"), S("bob"), S("")}),
              (Strs{"2"}));
    // The prefix inst is cut from inst7 and the rest is read as a number, giving 7.
    EXPECT_EQ(sc().num("dbi:Dbi_get_max_instance", {S("file"), S("fa"), S("inst")}), 7);
}

// The bridge never hands a shim nil; C code that does stops the engine.
TEST_F(DbiRows, NilPointerStopsWithTheModuleName) {
    const CCALL_ENTRY* e = ccall_find("dbi:Dbi_query_cvs");
    ASSERT_NE(e, nullptr);
    // The code says string while the zeroed value holds a null pointer, so the argument passes as
    // the right type and the row itself meets the nil. The death test runs the call in a child
    // process, and the pattern leaves the line number open so that edits to the module do not
    // break it.
    const uint8_t codes[] = {CCT_STRING};
    CCallValue vals[1]{};
    CCallResult r{};
    EXPECT_DEATH(e->wrapper(&r, 1, codes, vals), "Illegal nil pointer: file CCG_dbi, line [0-9]+");
}

TEST_F(DbiRows, ArgumentMismatchesNameTheRow) {
    // An argument of the wrong type gives 3901 and a wrong number of arguments 3900. In both cases
    // the call fails as a whole instead of returning a result from the row.
    const dbitest::Result r = sc().call("dbi:Dbi_open", {I(1)}, dbitest::kInt);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(emi_top(0), 3901);
    EXPECT_NE(std::string(emi_gettop(0)).find("Dbi_open"), std::string::npos);
    emi_clear(0);
    EXPECT_FALSE(sc().call("dbi:Dbi_open", {S("a"), S("b")}, dbitest::kInt).ok);
    EXPECT_EQ(emi_top(0), 3900);
}

TEST_F(DbiRows, NestedLevelsCommitInReverse) {
    const auto m = build_root_model();
    // Forgets events caused while the model was built, so the counts below belong to these levels.
    host().clear();
    for (int32_t want = 1; want <= 3; ++want) {
        // The result is the depth of the new level, 1 to 3, and is the number that Dbi_commit_tx
        // expects back; 0 would mean that no level was started.
        EXPECT_EQ(sc().num("dbi:Dbi_start_tx"), want);
        make_version("n" + std::to_string(want), m.file_t);
    }
    for (int32_t level = 3; level >= 1; --level)
        EXPECT_EQ(sc().num("dbi:Dbi_commit_tx", {I(level)}), 1) << level;
    EXPECT_FALSE(dbt_intransac());
    EXPECT_EQ(named("n1") + named("n2") + named("n3"), 3);
    // Three commits lead to one dequeue: the inner ones leave the queued events to the outermost
    // level.
    EXPECT_EQ(host().count("repevent:Dequeue_events"), 1);
    EXPECT_EQ(host().count("repevent:Delete_events"), 0);
}

// A cancel inside poisons the whole transaction: nothing new starts and
// nothing commits until the outermost level is cancelled.
TEST_F(DbiRows, CancelInsideRefusesUntilTheOutermostCancel) {
    const auto m = build_root_model();
    host().clear();
    ASSERT_EQ(sc().num("dbi:Dbi_start_tx"), 1);
    make_version("c1", m.file_t);
    ASSERT_EQ(sc().num("dbi:Dbi_start_tx"), 2);
    make_version("c2", m.file_t);
    // The inner cancel is accepted, but the work of level 1 is still pending and its events stay
    // queued. Dbi_start_tx then answers 0, so a script cannot add work that is bound to be lost.
    EXPECT_EQ(sc().num("dbi:Dbi_cancel_tx", {I(2)}), 1);
    EXPECT_EQ(sc().num("dbi:Dbi_start_tx"), 0);
    EXPECT_EQ(host().count("repevent:Delete_events"), 0);
    // The outermost cancel ends the transaction, removes both objects and deletes the queued
    // events once.
    EXPECT_EQ(sc().num("dbi:Dbi_cancel_tx", {I(1)}), 1);
    EXPECT_FALSE(dbt_intransac());
    EXPECT_EQ(named("c1") + named("c2"), 0);
    EXPECT_EQ(host().count("repevent:Delete_events"), 1);
    EXPECT_EQ(host().count("repevent:Dequeue_events"), 0);
}

// The managers' commit of a refused level cancels it.
TEST_F(DbiRows, CommitWhileACancelIsPendingRollsBack) {
    const auto m = build_root_model();
    host().clear();
    ASSERT_EQ(sc().num("dbi:Dbi_start_tx"), 1);
    make_version("p1", m.file_t);
    ASSERT_EQ(sc().num("dbi:Dbi_start_tx"), 2);
    EXPECT_EQ(sc().num("dbi:Dbi_cancel_tx", {I(2)}), 1);
    // Level 1 is the right level, but the cancelled level 2 makes the commit impossible. It
    // answers 0 and has already ended the transaction and deleted the events when it returns.
    EXPECT_EQ(sc().num("dbi:Dbi_commit_tx", {I(1)}), 0);
    EXPECT_FALSE(dbt_intransac());
    EXPECT_EQ(named("p1"), 0);
    EXPECT_EQ(host().count("repevent:Delete_events"), 1);
    // The script's own cancel that usually follows finds no level.
    emi_clear(0);
    EXPECT_EQ(sc().num("dbi:Dbi_cancel_tx", {I(1)}), 0);
    // 14527 is the same message that a wrong level number gives; here no level is left that could
    // match.
    EXPECT_EQ(emi_top(0), 14527);
    EXPECT_FALSE(dbt_intransac());
    EXPECT_EQ(named("p1"), 0);
    EXPECT_EQ(host().count("repevent:Dequeue_events"), 0);
}

TEST_F(DbiRows, WrongLevelChangesNothing) {
    const auto m = build_root_model();
    ASSERT_EQ(sc().num("dbi:Dbi_start_tx"), 1);
    make_version("w1", m.file_t);
    emi_clear(0);
    // Depth is 1, so level 5 does not exist. The commit may add messages of its own, hence the
    // search for 14527, while the cancel below leaves exactly that one.
    EXPECT_EQ(sc().num("dbi:Dbi_commit_tx", {I(5)}), 0);
    const Ids msgs = dbitest::drain_messages();
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), 14527), msgs.end());
    EXPECT_EQ(sc().num("dbi:Dbi_cancel_tx", {I(3)}), 0);
    EXPECT_EQ(dbitest::drain_messages(), (Ids{14527}));
    EXPECT_TRUE(dbt_intransac());
    // A wrong number does not count as a cancel: a new level still starts, and both levels commit
    // with w1 kept.
    EXPECT_EQ(sc().num("dbi:Dbi_start_tx"), 2);
    EXPECT_EQ(sc().num("dbi:Dbi_commit_tx", {I(2)}), 1);
    EXPECT_EQ(sc().num("dbi:Dbi_commit_tx", {I(1)}), 1);
    EXPECT_EQ(named("w1"), 1);
}

TEST_F(DbiRows, ObjectModelWriteRollsBackWithTheScriptsLevel) {
    const auto m = build_root_model();
    const CVID cv = make_version("om", m.file_t);
    ASSERT_EQ(sc().num("dbi:Dbi_start_tx"), 1);
    // The object model's write joins the level the script opened. Its new type is visible at once,
    // but the script's cancel still takes it back; had the write committed by itself, project_t
    // would remain.
    ASSERT_EQ(Cvm_set_cvtype(cv, "project"), 1) << emi_gettop(0);
    const std::string type_of = "select has_cvtype from compver where id = " + std::to_string(cv);
    EXPECT_EQ(scalar(type_of), m.project_t);
    EXPECT_EQ(sc().num("dbi:Dbi_cancel_tx", {I(1)}), 1);
    EXPECT_EQ(scalar(type_of), m.file_t);
}

TEST_F(DbiRows, ScriptSqlCanOnlyRead) {
    const auto m = build_root_model();
    const CVID a = make_version("sq", m.file_t);
    add_attr(a, "label", m.attype_of("string"), "x");
    // The text starts at "from" because the row supplies the selected column itself.
    EXPECT_EQ(sc().ints("dbi:Dbi_query_cvs", {S("from compver where name = 'sq'")}), (Ids{a}));
    // The answer is flat: for each object its id, its name and then the value of each attribute
    // asked for, here label.
    EXPECT_EQ(sc().strs("dbi:Dbi_pts_browse_query",
                        {S("select id from compver where name = 'sq'"), S(""), S("label")}),
              (Strs{std::to_string(a), "sq", string_text_form("x")}));

    // Taken before the refused texts, so that a statement which ran in spite of the error would
    // show as a changed row count.
    const auto before = table_counts();
    struct Case {
        const char* row;
        std::string text;
    } cases[] = {
        {"dbi:Dbi_query_cvs", "from compver; delete from compver"},
        {"dbi:Dbi_query_cvs", "from compver; attach database 'other.db' as other"},
        {"dbi:Dbi_pts_browse_query", "select id from compver); delete from attrib where (1 = 1"},
    };
    for (const Case& c : cases) {
        emi_clear(0);
        // The two rows differ in arguments and in result type, so each needs its own call; an
        // empty list is the refusal in both.
        const bool pts = std::string(c.row) == "dbi:Dbi_pts_browse_query";
        if (pts) {
            EXPECT_TRUE(sc().strs(c.row, {S(c.text), S("file"), S("label")}).empty()) << c.text;
        } else {
            EXPECT_TRUE(sc().ints(c.row, {S(c.text)}).empty()) << c.text;
        }
        EXPECT_EQ(emi_top(0), 14517) << c.text;
        // The message carries the database's own error -7011, which shows that the statement was
        // refused and did not merely find nothing.
        EXPECT_NE(std::string(emi_gettop(0)).find("-7011"), std::string::npos) << emi_gettop(0);
        EXPECT_EQ(table_counts(), before) << c.text;
    }
}

TEST_F(DbiRows, EmptyPermanentCacheIsTheMarkerAlone) {
    EXPECT_EQ(sc().strs("dbi:Dbi_get_perm_cache"), (Strs{DBI_PERM_CACHE_MARKER}));
}

// Records made permanent survive a reopen only through the joined list.
TEST_F(DbiRows, JoinAndSplitRestoreBothCaches) {
    const auto m = build_root_model();
    const CVID a = make_version("pc", m.file_t);
    add_attr(a, "label", m.attype_of("string"), "x");
    // Empties the caches first, so that the object is read again while permanent mode is on. The
    // mode is on just around the two caching calls, and what they read becomes permanent.
    sc().run("dbi:Dbi_uncache");
    sc().run("dbi:Dbi_set_perm_cache_mode", {I(1)});
    EXPECT_EQ(sc().num("dbi:Dbi_cache_cvs", {IA({a})}), 1);
    const char* names[] = {"label", nullptr};
    // The attribute part is cached through the C function; its list of names ends with a null
    // pointer.
    ASSERT_EQ(dbat_cache_attrvals(mtx_, a, names), 1);
    sc().run("dbi:Dbi_set_perm_cache_mode", {I(0)});
    const Strs joined = sc().strs("dbi:Dbi_get_perm_cache");
    // The joined list holds attribute records, then the marker, then object version records. Both
    // sides must have content, and the distance to the end has to exceed 1 because it includes the
    // marker itself.
    const auto marker = std::find(joined.begin(), joined.end(), DBI_PERM_CACHE_MARKER);
    ASSERT_NE(marker, joined.end());
    EXPECT_GT(marker - joined.begin(), 0);
    EXPECT_GT(joined.end() - marker, 1);
    // A second join leaves the script's first copy as it was.
    EXPECT_EQ(sc().strs("dbi:Dbi_get_perm_cache"), joined);

    reopen();
    ccg_dbi_reset_for_tests();
    // Makes sure that nothing permanent is left from reopening, so what is found afterwards came
    // from the joined list.
    sc().run("dbi:Dbi_uncache");
    EXPECT_FALSE(dbcv_has_perm_cache());
    EXPECT_EQ(sc().num("dbi:Dbi_set_perm_cache", {SA(joined)}), 1) << emi_gettop(0);
    EXPECT_TRUE(dbcv_is_permanent(a));
    // With the log cleared, reading the name must cause no statement at all, which proves that it
    // came from the restored cache and not from the database.
    clear_log();
    EXPECT_STREQ(dbcv_name(a), "pc");
    EXPECT_TRUE(log().empty()) << log_text();
    EXPECT_EQ(sc().strs("dbi:Dbi_get_perm_cache"), joined);
}

TEST_F(DbiRows, SplitWithoutOrAtTheMarker) {
    const auto m = build_root_model();
    const CVID a = make_version("pm", m.file_t);
    add_attr(a, "label", m.attype_of("string"), "x");
    sc().run("dbi:Dbi_set_perm_cache_mode", {I(1)});
    EXPECT_EQ(sc().num("dbi:Dbi_cache_cvs", {IA({a})}), 1);
    const char* names[] = {"label", nullptr};
    ASSERT_EQ(dbat_cache_attrvals(mtx_, a, names), 1);
    sc().run("dbi:Dbi_set_perm_cache_mode", {I(0)});
    const Strs joined = sc().strs("dbi:Dbi_get_perm_cache");
    const auto marker = std::find(joined.begin(), joined.end(), DBI_PERM_CACHE_MARKER);
    ASSERT_NE(marker, joined.end());
    // Splits the list round the marker, which belongs to neither half.
    const Strs at(joined.begin(), marker), cv(marker + 1, joined.end());

    // The marker first: no attribute records, the object versions.
    Strs first{DBI_PERM_CACHE_MARKER};
    first.insert(first.end(), cv.begin(), cv.end());
    EXPECT_EQ(sc().num("dbi:Dbi_set_perm_cache", {SA(first)}), 1) << emi_gettop(0);
    // Getting back exactly this list shows that the attribute records from before were dropped,
    // not kept beside the new ones.
    EXPECT_EQ(sc().strs("dbi:Dbi_get_perm_cache"), first);

    // No marker: the whole list is the attribute part, the versions stay.
    EXPECT_EQ(sc().num("dbi:Dbi_set_perm_cache", {SA(at)}), 0);
    EXPECT_EQ(sc().strs("dbi:Dbi_get_perm_cache"), joined);

    // A record cut short: refused, and permanent mode is off.
    Strs cut = joined;
    // Removes the last string of the last version record, so that record has too few fields.
    cut.pop_back();
    EXPECT_EQ(sc().num("dbi:Dbi_set_perm_cache", {SA(cut)}), 0);
    // Loading works with permanent mode on, so the failing path has to turn it off as well;
    // otherwise everything cached afterwards would become permanent.
    EXPECT_FALSE(dbs_perm_cache_mode());
}

TEST_F(DbiRows, PermanentCacheStateOutsideAndInsideWork) {
    EXPECT_EQ(sc().num("dbi:Dbi_db_perm_cache_state"), 2);  // the first read makes the row
    // Outside a transaction the row brings its own and finishes it, as the next check shows.
    EXPECT_EQ(sc().num("dbi:Dbi_set_db_perm_cache_state", {I(3)}), 1) << emi_gettop(0);
    EXPECT_FALSE(dbt_intransac());
    EXPECT_EQ(sc().num("dbi:Dbi_db_perm_cache_state"), 3);
    ASSERT_EQ(sc().num("dbi:Dbi_start_tx"), 1);
    // Inside the script's level the change belongs to that level. After the cancel the state is 3
    // again and not 1, so no changed copy may outlive the rollback.
    EXPECT_EQ(sc().num("dbi:Dbi_set_db_perm_cache_state", {I(1)}), 1);
    EXPECT_EQ(sc().num("dbi:Dbi_cancel_tx", {I(1)}), 1);
    EXPECT_EQ(sc().num("dbi:Dbi_db_perm_cache_state"), 3);
}

TEST_F(DbiRows, BindingSiteSnapshotAndItsFailures) {
    const bind_fixture::Scenario p = scenario();
    // The query takes a snapshot that the three get rows then read. With 0 as second argument it
    // covers the top site alone, bound to R.
    EXPECT_EQ(sc().num("dbi:Dbi_bsites_bindings_attrs_query", {I(p.P), I(0), SA({"name"})}), 1)
        << emi_gettop(0);
    EXPECT_EQ(sc().ints("dbi:Dbi_bsites_bindings_attrs_getcvs"), (Ids{p.R}));
    EXPECT_EQ(sc().ints("dbi:Dbi_bsites_bindings_attrs_getbsites"), (Ids{p.top}));
    const Strs names = sc().strs("dbi:Dbi_bsites_bindings_attrs_getattrs");
    ASSERT_EQ(names.size(), 1u);

    EXPECT_EQ(sc().num("dbi:Dbi_bsites_bindings_attrs_query", {I(p.P), I(p.R), SA({"name"})}), 1);
    // Five sites lead to three object versions, so the two lists do not pair up by position.
    EXPECT_EQ(sc().ints("dbi:Dbi_bsites_bindings_attrs_getcvs"), (Ids{p.A, p.B, p.C}));
    EXPECT_EQ(sc().ints("dbi:Dbi_bsites_bindings_attrs_getbsites"),
              (Ids{p.u1, p.u2, p.s1, p.s2, p.s3}));

    // A failed query: its predecessor's lists went with their context.
    EXPECT_EQ(sc().num("dbi:Dbi_bsites_bindings_attrs_query", {I(p.P), I(0), SA({"no_such"})}), 0);
    EXPECT_TRUE(sc().ints("dbi:Dbi_bsites_bindings_attrs_getcvs").empty());
    EXPECT_TRUE(sc().ints("dbi:Dbi_bsites_bindings_attrs_getbsites").empty());
    EXPECT_TRUE(sc().strs("dbi:Dbi_bsites_bindings_attrs_getattrs").empty());

    // Fills the lists again, so that the failure below has something to drop.
    EXPECT_EQ(sc().num("dbi:Dbi_bsites_bindings_attrs_query", {I(p.P), I(0), SA({"name"})}), 1);
    // The wrapper called as the bridge would, so the first heap request
    // is the query's context.
    const CCALL_ENTRY* e = ccall_find("dbi:Dbi_bsites_bindings_attrs_query");
    ASSERT_NE(e, nullptr);
    char col[] = "name";
    char* cols[] = {col, nullptr};
    const uint8_t codes[] = {CCT_INT, CCT_INT, CCT_STRINGARRAY};
    // The second value stays zero, which is the same 0 that the script call above passes.
    CCallValue vals[3]{};
    vals[0].v.i = p.P;
    vals[2].v.p = cols;
    // Counts the names without the null pointer that ends the array.
    vals[2].len = 1;
    CCallResult r{};
    mtx_test_fail_heap(1);
    // The wrapper answers 1 because the arguments were right and the row ran; the row's own
    // failure is the 0 in r.
    EXPECT_EQ(e->wrapper(&r, 3, codes, vals), 1);
    // Switched off before the script is used again, since that needs memory too. The lists must be
    // empty and not still point into the context of the previous query.
    mtx_test_fail_heap(0);
    EXPECT_EQ(r.v.i, 0);
    EXPECT_TRUE(sc().ints("dbi:Dbi_bsites_bindings_attrs_getcvs").empty());
}

}  // namespace
