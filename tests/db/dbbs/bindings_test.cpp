// Bindings: bind, unbind and rebind, the three times with their messages,
// the project list and its growth, per-parent and subtree lists (with the
// inconsistency and cycle cases), the insert cursor, the descriptor query
// that stops at a bad row, and the search by type.
#include <algorithm>
#include <set>

#include "db/dbi/db_admin.h"
#include "db/dbi/dbbs.h"
#include "db/dbi/dbt.h"
#include "fixtures/bind_fixture.h"
#include "foundation/emi/emi.h"
#include "stvclient/stv.h"

namespace {

// Stands in for the clock, so a bind time taken from it can be compared with an exact number.
time_t fixed_now() { return 1234567; }

// Supplies a project, a parent, a child and a binding site type to each test. The tests that need
// a particular tree of bindings add their own objects to these.
class Bindings : public bind_fixture::BindTest {
  protected:
    void SetUp() override {
        BindTest::SetUp();
        dbi_set_clock_for_tests(fixed_now);
        project_ = cv("proj", "project", 1);
        parent_ = cv("parent");
        child_ = cv("child");
        type_ = cv("bstype", "bstype");
    }
    void TearDown() override {
        // The clock is set for the whole process, so it must not stay fixed for the tests that
        // follow.
        dbi_set_clock_for_tests(nullptr);
        BindTest::TearDown();
    }
    // A record with parent 0 ends a list. A null list also comes out empty, so a test that expects
    // a failure compares the pointer instead.
    std::vector<BINDREC> recs(const BINDREC* list) {
        std::vector<BINDREC> out;
        while (list && list->parent != 0) out.push_back(*list++);
        return out;
    }
    static bool same(const BINDREC& a, const BINDREC& b) {
        return a.parent == b.parent && a.child == b.child && a.bsite == b.bsite &&
               a.create_time == b.create_time;
    }
    CVID project_ = 0, parent_ = 0, child_ = 0, type_ = 0;
};

TEST_F(Bindings, BindUnbindAndTheTimes) {
    begin();
    const BSID s = dbbs_create(parent_, type_, "s", 0);
    ASSERT_TRUE(commit());

    // No binding yet: sync and wa time say so, the bind time is just 0.
    EXPECT_EQ(dbbs_get_sync_time(s, project_), -1);
    // drain() also empties the message stack, so each check sees only what its own call pushed.
    EXPECT_EQ(drain(), (std::vector<int32_t>{14803}));
    EXPECT_EQ(dbbs_get_wa_time(s, project_), -1);
    EXPECT_EQ(drain(), (std::vector<int32_t>{14803}));
    EXPECT_EQ(dbbs_get_bind_time(s, project_), 0);
    EXPECT_TRUE(emi_empty(0));
    EXPECT_FALSE(dbbs_is_bound(s, project_));

    begin();
    ASSERT_TRUE(dbbs_bind(s, project_, parent_, child_));
    ASSERT_TRUE(commit());
    EXPECT_TRUE(dbbs_is_bound(s, project_));
    EXPECT_EQ(dbbs_bound_child(s, project_), child_);
    EXPECT_EQ(dbbs_get_bind_time(s, project_), 1234567);
    // A new binding starts with 0 in both columns, not NULL, so these reads give no -1 and no
    // message.
    EXPECT_EQ(dbbs_get_sync_time(s, project_), 0);
    EXPECT_EQ(dbbs_get_wa_time(s, project_), 0);
    EXPECT_EQ(ids(dbbs_bound_asms(s, mtx_)), (std::vector<int32_t>{project_}));

    // The three setters need no work: outside it each commits alone.
    ASSERT_FALSE(dbt_intransac());
    // Three different values show that each setter writes its own column and leaves the other two
    // alone.
    ASSERT_TRUE(dbbs_set_sync_time(s, project_, 11));
    ASSERT_TRUE(dbbs_set_wa_time(s, project_, 22));
    ASSERT_TRUE(dbbs_set_bind_time(s, project_, 33));
    EXPECT_EQ(dbbs_get_sync_time(s, project_), 11);
    EXPECT_EQ(dbbs_get_wa_time(s, project_), 22);
    EXPECT_EQ(dbbs_get_bind_time(s, project_), 33);

    // A NULL time has a message of its own.
    ASSERT_TRUE(exec("update bind set sync_time = NULL, wa_time = NULL, create_time = NULL"));
    // The result -1 is the same as for a missing binding; only the message tells the cases apart,
    // 14803 for no row and 14805 or 14804 for a NULL. The bind time gives 0 in both cases.
    EXPECT_EQ(dbbs_get_sync_time(s, project_), -1);
    EXPECT_EQ(drain(), (std::vector<int32_t>{14805}));
    EXPECT_EQ(dbbs_get_wa_time(s, project_), -1);
    EXPECT_EQ(drain(), (std::vector<int32_t>{14804}));
    EXPECT_EQ(dbbs_get_bind_time(s, project_), 0);

    // Rebind: child, then parent and site.
    begin();
    const CVID other = cv("other");
    const BSID s2 = dbbs_create(other, type_, "s2", 0);
    ASSERT_TRUE(dbbs_update_binding_child(project_, s, other));
    EXPECT_EQ(dbbs_bound_child(s, project_), other);
    // The time was NULL just before, so this value shows that changing the child also sets the
    // bind time from the clock.
    EXPECT_EQ(dbbs_get_bind_time(s, project_), 1234567);
    // Finds the binding by project, old site and child, and moves it to s2. The time is the
    // caller's 77 here, not the clock's.
    ASSERT_TRUE(dbbs_update_binding_parent(project_, s, other, s2, 77));
    EXPECT_EQ(dbbs_bound_child(s, project_), 0);
    EXPECT_EQ(dbbs_bound_child(s2, project_), other);
    EXPECT_EQ(dbbs_get_bind_time(s2, project_), 77);
    ASSERT_TRUE(dbbs_unbind(s2, project_));
    EXPECT_FALSE(dbbs_is_bound(s2, project_));
    ASSERT_TRUE(commit());
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(Bindings, ProjectListGrowsByHalfAndSorts) {
    // The list needs one place more than its bindings for the closing record: 99 + 1 fit in 100,
    // 100 + 1 force growth to 150, and 150 + 1 force growth to 225.
    struct Step {
        int bindings;
        int capacity;
    } steps[] = {{99, 100}, {100, 150}, {150, 225}};
    // Carries over from step to step, so each step adds only the bindings still lacking.
    int made = 0;
    ASSERT_TRUE(stv::begin_work());
    for (const Step& st : steps) {
        // The parents run from 500 down to 351. None may be 0, as that would end the list early.
        for (; made < st.bindings; ++made) {
            // Parents descend so that sorting has work to do.
            raw_bind(project_, 20000 + made, 500 - made, 30000 + made, made);
        }
        ASSERT_TRUE(stv::commit_work());
        BINDREC* list = dbbs_bindings(project_, 1);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(dbbs_bindings_capacity(), st.capacity) << st.bindings;
        const std::vector<BINDREC> got = recs(list);
        ASSERT_EQ(static_cast<int>(got.size()), st.bindings);
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const BINDREC& a, const BINDREC& b) {
            return a.parent < b.parent;
        }));
        EXPECT_EQ(list[st.bindings].parent, 0);
        // Each record keeps its fields together.
        for (const BINDREC& r : got) {
            // The site gives back the number the record was made with: site 20007 means k = 7, so
            // parent 493, child 30007 and time 7. Sorting must move whole records, not just the
            // parents.
            const int k = r.bsite - 20000;
            EXPECT_TRUE(same(r, BINDREC{500 - k, 30000 + k, 20000 + k, k})) << k;
        }
        ASSERT_TRUE(stv::begin_work());
    }
    // Closes the transaction that the last pass opened for a step that does not follow.
    ASSERT_TRUE(stv::commit_work());
    EXPECT_EQ(recs(dbbs_bindings(cv("empty", "project", 1), 0)).size(), 0u);
}

TEST_F(Bindings, ParentListAndSubtree) {
    // project: top -> r; r -> a (s1), r -> b (s2); a -> x (s3)
    const CVID r = cv("r"), a = cv("a"), b = cv("b"), x = cv("x");
    ASSERT_TRUE(stv::begin_work());
    raw_bind(project_, 1, project_, r, 1);
    raw_bind(project_, 11, r, a, 2);
    raw_bind(project_, 12, r, b, 3);
    raw_bind(project_, 13, a, x, 4);
    ASSERT_TRUE(stv::commit_work());

    std::vector<BINDREC> level = recs(dbbs_cv_bindings(mtx_, project_, r));
    // Only the direct bindings of r count here: neither a -> x below it nor the project's binding
    // to r is listed.
    ASSERT_EQ(level.size(), 2u);
    EXPECT_EQ(level[0].parent, r);

    // Below a, then a's own binding to its parent.
    std::vector<BINDREC> sub = recs(dbbs_subtree_bindings(mtx_, project_, a));
    ASSERT_EQ(sub.size(), 2u);
    EXPECT_TRUE(same(sub[0], BINDREC{a, x, 13, 4}));
    EXPECT_TRUE(same(sub[1], BINDREC{r, a, 11, 2}));

    // Below the root: the whole project.
    EXPECT_EQ(recs(dbbs_subtree_bindings(mtx_, project_, r)).size(), 4u);
    // The list for r had its three bindings below and, at the end, its own binding to the project,
    // which makes the 4.
    EXPECT_TRUE(emi_empty(0));
}

// Site 11 stands for a -> b and for c -> a in the same project. A site can have one child in a
// project, so the call fails as a whole and returns null instead of the part already collected.
TEST_F(Bindings, SubtreeWithOneSiteBoundTwicePushes14800) {
    const CVID r = cv("r"), a = cv("a"), b = cv("b"), c = cv("c");
    ASSERT_TRUE(stv::begin_work());
    raw_bind(project_, 1, project_, r);
    raw_bind(project_, 11, a, b);
    raw_bind(project_, 12, b, c);
    raw_bind(project_, 11, c, a);  // site 11 again, another child
    ASSERT_TRUE(stv::commit_work());
    EXPECT_EQ(dbbs_subtree_bindings(mtx_, project_, a), nullptr);
    EXPECT_EQ(drain(), (std::vector<int32_t>{14800}));
}

// The bindings form a loop but do not contradict each other, as each site has one child. The walk
// must end by itself and without a message.
TEST_F(Bindings, CyclicBindingEnds) {
    const CVID r = cv("r"), a = cv("a"), b = cv("b");
    ASSERT_TRUE(stv::begin_work());
    raw_bind(project_, 1, project_, r);
    raw_bind(project_, 11, a, b);
    raw_bind(project_, 12, b, a);
    ASSERT_TRUE(stv::commit_work());
    std::vector<BINDREC> sub = recs(dbbs_subtree_bindings(mtx_, project_, a));
    // a -> b, b -> a, then a's binding to its parent b.
    ASSERT_EQ(sub.size(), 3u);
    // The 5 is the time raw_bind gives when its last argument is left out.
    EXPECT_TRUE(same(sub[0], BINDREC{a, b, 11, 5}));
    EXPECT_TRUE(same(sub[1], BINDREC{b, a, 12, 5}));
    // b -> a appears twice for two reasons: once as a binding below a, and once as the binding of
    // a to its own parent, which closes the list.
    EXPECT_TRUE(same(sub[2], BINDREC{b, a, 12, 5}));
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(Bindings, PutBindingsInsertsEveryRecord) {
    std::vector<BINDREC> in;
    // The fields keep fixed distances: child minus parent is 1000 and site minus time is 3000 for
    // each k. One query can then check the columns of all 120 rows.
    for (int k = 1; k <= 120; ++k) in.push_back(BINDREC{1000 + k, 2000 + k, 3000 + k, k});
    in.push_back(BINDREC{0, 0, 0, 0});
    begin();
    clear_log();
    ASSERT_TRUE(dbbs_put_bindings(project_, in.data()));
    // Each record is put by itself, and the closing record with parent 0 is not put.
    EXPECT_EQ(lines("PUT put_bindings_c").size(), 120u);
    ASSERT_TRUE(commit());
    EXPECT_EQ(scalar("select count(*) from bind where has_asm = " + std::to_string(project_)), 120);
    EXPECT_EQ(scalar("select count(*) from bind where sync_time = 0 and wa_time = 0 and "
                     "has_child - has_parent = 1000 and has_bound_bs - create_time = 3000"),
              120);
    std::vector<BINDREC> back = recs(dbbs_bindings(project_, 1));
    ASSERT_EQ(back.size(), 120u);
    // The parents went in ascending, so the sorted list must match the input position by position.
    for (size_t k = 0; k < back.size(); ++k) EXPECT_TRUE(same(back[k], in[k])) << k;
}

TEST_F(Bindings, PutBindingsStopsAtAFailedPut) {
    std::vector<BINDREC> in(5, BINDREC{1, 2, 3, 4});
    in.push_back(BINDREC{0, 0, 0, 0});
    // Makes a put on the insert cursor fail, to show that the error reaches the caller as a 0
    // result with a message.
    stv::testing::inject({"put_bindings_c", stv::testing::Op::Put, -271, -100, 2, 1});
    begin();
    EXPECT_EQ(dbbs_put_bindings(project_, in.data()), 0);
    EXPECT_FALSE(emi_empty(0));
    // The transaction is still the caller's to end after the failure; cancelling it drops whatever
    // was put before.
    cancel();
    drain();
}

TEST_F(Bindings, DescriptorQueryEndsBeforeABadRow) {
    ASSERT_TRUE(stv::begin_work());
    const BSID s1 = raw_bsite(parent_, type_, "t1", -1, "QV/file/one");
    const BSID s2 = raw_bsite(parent_, type_, "t2", -1, "QV/file/two");
    const BSID bad = raw_bsite(parent_, type_, "t3", -1, "QV/file/three");
    const BSID s4 = raw_bsite(parent_, type_, "t4", -1, "QV/file/four");
    const BSID other = raw_bsite(parent_, type_, "t5", -1, "QV/dir/five");
    // The damaged row lies between good ones. s4 after it also matches the pattern, yet it is not
    // listed, because the query ends at the bad row and returns what it has so far.
    ASSERT_TRUE(exec("update bsite set has_bstype = NULL where id = " + std::to_string(bad)));
    ASSERT_TRUE(stv::commit_work());
    (void)s4;
    (void)other;

    EXPECT_EQ(ids(dbbs_query_bsites(mtx_, "*/file/*")), (std::vector<BSID>{s1, s2}));
    // The text is read before drain(), which takes the message off the stack.
    EXPECT_EQ(emi_gettop(0), "Binding site id '" + std::to_string(bad) + "' contains bad data.");
    EXPECT_EQ(drain(), (std::vector<int32_t>{14801}));
    // The rows read fill the cache.
    ASSERT_NE(dbbs_cache_find(s1), nullptr);
    EXPECT_STREQ(dbbs_cache_find(s2)->descriptor, "QV/file/two");

    // By type: "*/<type>/*"; a NULL descriptor never matches.
    ASSERT_TRUE(exec("update bsite set has_bstype = 1 where id = " + std::to_string(bad)));
    ASSERT_TRUE(exec("update bsite set info = NULL where id = " + std::to_string(s2)));
    // Both updates went straight to the table, and the search goes by the table: the repaired row
    // is found again, and s2 is not, although its descriptor had been cached.
    std::vector<BSID> by_type = ids(dbbs_bsites_by_cvtype("file"));
    EXPECT_EQ(std::set<BSID>(by_type.begin(), by_type.end()), (std::set<BSID>{s1, bad, s4}));
    EXPECT_EQ(ids(dbbs_bsites_by_cvtype("dir")), (std::vector<BSID>{other}));
    // A type without sites gives an empty list and no message.
    EXPECT_EQ(ids(dbbs_bsites_by_cvtype("none")).size(), 0u);
    EXPECT_TRUE(emi_empty(0));
}

// Each column the list needs ends it at its row when NULL; a NULL
// descriptor never matches, so that row is simply not listed.
TEST_F(Bindings, DescriptorQueryStopsAtEachKindOfBadRow) {
    for (const char* column : {"is_bsite_of", "has_bstype", "has_next_bs", "info"}) {
        ASSERT_TRUE(exec("delete from bsite"));
        // The rows were deleted by plain SQL, so their cached records have to be dropped
        // separately before the next column is tried.
        dbbs_cache_clear();
        ASSERT_TRUE(stv::begin_work());
        const BSID first = raw_bsite(parent_, type_, "t1", -1, "QV/file/one");
        const BSID bad = raw_bsite(parent_, type_, "t2", -1, "QV/file/two");
        raw_bsite(parent_, type_, "t3", -1, "QV/file/three");
        ASSERT_TRUE(stv::commit_work());
        ASSERT_TRUE(exec(std::string("update bsite set ") + column +
                         " = NULL where id = " + std::to_string(bad)));
        // Ensures that a message found below belongs to this column and not to the setup or an
        // earlier pass.
        emi_reset_for_tests();
        const std::vector<BSID> got = ids(dbbs_query_bsites(mtx_, "QV/file/*"));
        // With a NULL descriptor the row is passed over and the third one is still reached, hence
        // 2. With the other columns the list ends after the first row.
        if (std::string(column) == "info") {
            EXPECT_EQ(got.size(), 2u);
            EXPECT_TRUE(emi_empty(0));
        } else {
            EXPECT_EQ(got, (std::vector<BSID>{first})) << column;
            EXPECT_EQ(drain(), (std::vector<int32_t>{14801})) << column;
        }
    }
}

}  // namespace
