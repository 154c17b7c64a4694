// Relationships: create with its existence test (no insert for an existing
// row, whatever its time; a concurrent insert seen as a duplicate), the
// guards, delete with the lock retry, the closures and reachability over
// successor links, the name list, the query with conditions, and the
// delete of all rows of an object with its modify time touched through the
// object-model seam.
#include "db/dbi/dbre.h"

#include <algorithm>

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "db/dbi/dbbs.h"
#include "db/dbi/dbi_objmodel_seam.h"
#include "db/dbi/dbt.h"
#include "dbre_child.h"
#include "fixtures/bind_fixture.h"
#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"
#include "stvclient/stv.h"

namespace {

using stv::testing::Fault;
using stv::testing::Op;

// Runs the dbre_ calls against the relate table and compares their answers with rows counted in
// SQL and with statement lines in the client's log. The fixture fixes the dbi clock at 777000, so
// a creation or modify time written by the code is known in advance, while row() plants rows with
// a time of its own. Tests bracket their changes with begin() and commit() or cancel(), and ids()
// and strs() turn returned lists into vectors. Lock conflicts come either from injected faults or
// from a child process that wants the table this process has locked.
time_t fixed_now() { return 777000; }

class Relate : public bind_fixture::BindTest {
  protected:
    void SetUp() override {
        BindTest::SetUp();
        dbi_set_clock_for_tests(fixed_now);
    }
    // Takes the fixed clock away before the base tears down, so neither that nor a later test runs
    // on it.
    void TearDown() override {
        dbi_set_clock_for_tests(nullptr);
        BindTest::TearDown();
    }
    // Inserts directly, without the existence test of dbre_relate. The time is pasted in unquoted,
    // so "NULL" gives a row without a time; the name is put between quotes as it is and must not
    // contain a single quote. A failed ASSERT leaves this helper, not the calling test.
    void row(CVID from, CVID to, const char* name = "successor", const char* time = "1") {
        ASSERT_TRUE(exec("insert into relate (from_cv, to_cv, name, create_time) values (" +
                         std::to_string(from) + ", " + std::to_string(to) + ", '" + name + "', " +
                         time + ")"));
    }
    // A committed row 5 -uses-> 6, the child on the same database, and relate
    // held here under a share lock inside open work.
    void hold_relate(dbre_child::Child& child) {
        begin();
        row(5, 6, "uses");
        // Committed first, so the child can see the row and no lock of the insert remains.
        ASSERT_TRUE(commit());
        // The child opens the database before the lock is taken, so its set-up cannot be held up
        // by it.
        ASSERT_TRUE(child.open(database_dir()));
        begin();
        // The lock lasts until this work ends; the caller has to commit or cancel to let go.
        ASSERT_TRUE(exec("lock table relate in share mode"));
    }
    // With no condition, counts the whole table.
    int32_t rows(const std::string& where = "") {
        return scalar("select count(*) from relate" + (where.empty() ? "" : " where " + where));
    }
};

TEST_F(Relate, CreateTestAndDelete) {
    begin();
    ASSERT_TRUE(dbre_relate(5, "uses", 6));
    EXPECT_TRUE(dbre_relate_exists(5, "uses", 6));
    // Direction matters: 5 uses 6 says nothing about 6 uses 5.
    EXPECT_FALSE(dbre_relate_exists(6, "uses", 5));
    int32_t t = 0;
    ASSERT_TRUE(dbre_relation_create_time(5, "uses", 6, &t));
    EXPECT_EQ(t, 777000);
    ASSERT_TRUE(dbre_set_relation_create_time(5, "uses", 6, 42));
    ASSERT_TRUE(dbre_relation_create_time(5, "uses", 6, &t));
    EXPECT_EQ(t, 42);
    ASSERT_TRUE(dbre_unrelate(5, "uses", 6));
    EXPECT_FALSE(dbre_relate_exists(5, "uses", 6));
    EXPECT_TRUE(dbre_unrelate(5, "uses", 6));  // nothing to delete is no failure
    ASSERT_TRUE(commit());
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(Relate, AnExistingRelationshipIsNotInsertedAgain) {
    begin();
    row(5, 6, "uses");
    // Forgets the statements of the planted row, so the counts below belong to the call under
    // test.
    clear_log();
    EXPECT_TRUE(dbre_relate(5, "uses", 6));
    EXPECT_EQ(lines("EXECUTE dbre_relate_i_qid").size(), 0u);
    clear_log();
    EXPECT_TRUE(dbre_relate_create(5, "uses", 6));
    // One look finds the row and the insert is never tried.
    EXPECT_EQ(lines("EXECUTE INTO dbre_relate_s_qid").size(), 1u);
    EXPECT_EQ(lines("EXECUTE dbre_relate_i_qid").size(), 0u);
    EXPECT_EQ(rows(), 1);
    commit();
}

TEST_F(Relate, ARowWithoutATimeCountsAsPresent) {
    begin();
    row(5, 6, "uses", "NULL");
    // The row exists, but with no time to return the call answers false. The existence test counts
    // rows instead, so dbre_relate_create below still finds it.
    EXPECT_FALSE(dbre_relation_create_time(5, "uses", 6, nullptr));
    clear_log();
    EXPECT_TRUE(dbre_relate_create(5, "uses", 6));
    EXPECT_EQ(lines("EXECUTE dbre_relate_i_qid").size(), 0u);
    EXPECT_EQ(rows(), 1);
    EXPECT_TRUE(emi_empty(0));
    commit();
}

TEST_F(Relate, ADuplicateOnInsertLooksAgain) {
    begin();
    // Another session's insert: ours fails as a duplicate, the next look
    // finds nothing (the fault did nothing), the second insert goes in.
    stv::testing::inject(Fault{"dbre_relate_i_qid", Op::Execute, -239, -100, 0, 1});
    EXPECT_TRUE(dbre_relate_create(5, "uses", 6));
    EXPECT_EQ(rows(), 1);
    // The row is there but the first look misses it: the real duplicate
    // sends the loop back to a look that finds it.
    stv::testing::inject(Fault{"dbre_relate_s_qid", Op::ExecuteInto, 100, 0, 0, 1});
    clear_log();
    EXPECT_TRUE(dbre_relate_create(5, "uses", 6));
    // Look (told "no row"), insert (a real duplicate), look again (found): two looks and one
    // insert.
    EXPECT_EQ(lines("EXECUTE dbre_relate_i_qid").size(), 1u);
    EXPECT_EQ(lines("EXECUTE INTO dbre_relate_s_qid").size(), 2u);
    EXPECT_EQ(rows(), 1);
    EXPECT_TRUE(emi_empty(0));
    commit();
}

TEST_F(Relate, OtherInsertFailuresAreReported) {
    begin();
    // -271 is not a duplicate, so there is no second look: the call fails and leaves 14514.
    stv::testing::inject(Fault{"dbre_relate_i_qid", Op::Execute, -271, -131, 0, 1});
    EXPECT_FALSE(dbre_relate_create(5, "uses", 6));
    EXPECT_EQ(drain(), (std::vector<int32_t>{14514}));
    cancel();
}

TEST_F(Relate, GuardsIssueNoStatement) {
    begin();
    clear_log();
    struct Case {
        CVID from;
        const char* name;
        // Both ids must be above zero and the name neither null nor empty.
        CVID to;
    } cases[] = {{0, "x", 6}, {-1, "x", 6}, {5, "x", 0}, {5, "x", -1}, {5, "", 6}, {5, nullptr, 6}};
    for (const Case& c : cases) {
        EXPECT_FALSE(dbre_relate_exists(c.from, c.name, c.to));
        int32_t t = 0;
        EXPECT_FALSE(dbre_relation_create_time(c.from, c.name, c.to, &t));
        EXPECT_FALSE(dbre_relate_create(c.from, c.name, c.to));
        EXPECT_FALSE(dbre_relate(c.from, c.name, c.to));
    }
    // Each guard returns before any SQL, and without an error on the stack.
    EXPECT_TRUE(log().empty()) << log_text();
    EXPECT_TRUE(emi_empty(0));
    commit();
}

TEST_F(Relate, LockConflictsAreRetriedFiveTimes) {
    begin();
    row(5, 6, "uses");
    // Five conflicts use up the first try and four retries; the fifth retry gets through.
    stv::testing::inject(Fault{"dbre_relate_s_qid", Op::ExecuteInto, -243, -111, 0, 5});
    EXPECT_TRUE(dbre_relate_exists(5, "uses", 6));
    // A sixth conflict hits the fifth and last retry, so the delete gives up.
    stv::testing::inject(Fault{"dbre_unrelate_qid", Op::Execute, -243, -111, 0, 6});
    vrx_test::StdCapture err(2);
    EXPECT_FALSE(dbre_unrelate(5, "uses", 6));
    EXPECT_EQ(err.finish(), "dbre_unrelate() exceeded 5 retry count\n");
    EXPECT_EQ(drain(), (std::vector<int32_t>{14517}));
    // The row survives a delete that gave up.
    EXPECT_EQ(rows(), 1);
    commit();
}

// Two processes contend for relate: this one holds the table under a share
// lock inside open work, the child deletes a row of it. The child's first
// wait runs out (the answer the rule retries on); this process lets go when
// it sees the second wait begin, and the retry goes through.
TEST_F(Relate, ADeleteWaitingForAnotherProcessIsRetried) {
    dbre_child::Child child;
    // An ASSERT inside hold_relate returns from the helper alone; this wrapper stops the test too.
    ASSERT_NO_FATAL_FAILURE(hold_relate(child));
    // The callback runs in this process, while child.unrelate is reading the child's lines. It is
    // called at the second "WAIT", and its commit ends the share lock the child is waiting for.
    const dbre_child::Outcome o =
        child.unrelate(5, "uses", 6, true, [&] { ASSERT_TRUE(commit()); });
    // Without an answer the other fields hold their defaults, so nothing after this would mean
    // anything.
    ASSERT_TRUE(o.done);
    // One wait that ran out and one that ended with the lock.
    EXPECT_EQ(o.waits, 2);
    EXPECT_EQ(o.rc, 1) << o.text;
    EXPECT_EQ(o.msgno, 0) << o.text;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(rows(), 0);
}

// The holder never lets go: six waits run out, the limit line is printed
// and the failure is reported with the codes of the lock wait.
TEST_F(Relate, ADeleteWhoseHolderNeverLetsGoStopsAfterFiveRetries) {
    dbre_child::Child child;
    ASSERT_NO_FATAL_FAILURE(hold_relate(child));
    const dbre_child::Outcome o = child.unrelate(5, "uses", 6, false, nullptr);
    // Lets go before any check, so a failing ASSERT cannot leave the table locked.
    cancel();
    ASSERT_TRUE(o.done);
    // The first attempt and five retries, one wait each.
    EXPECT_EQ(o.waits, 6);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.err, "dbre_unrelate() exceeded 5 retry count\n");
    EXPECT_EQ(o.msgno, 14517);
    EXPECT_NE(o.text.find("(Function dbre_unrelate, Stolvar -243, ISAM -111)"), std::string::npos)
        << o.text;
    // The child cancels its work when the delete fails, so the row is still there.
    EXPECT_EQ(rows(), 1);
}

TEST_F(Relate, ClosuresOverSuccessorLinks) {
    begin();
    // A diamond and, apart, a cycle.
    row(10, 20);
    row(10, 30);
    row(20, 40);
    row(30, 40);
    row(10, 99, "other");
    row(50, 60);
    row(60, 50);
    commit();
    // The start comes first, then versions by distance. 40 is reached through both 20 and 30 but
    // listed once, and 99 is left out because its link is not a successor link.
    EXPECT_EQ(ids(dbre_all_successors(10, mtx_)), (std::vector<int32_t>{10, 20, 30, 40}));
    EXPECT_EQ(ids(dbre_all_predecessors(40, mtx_)), (std::vector<int32_t>{40, 20, 30, 10}));
    // 60 leads back to 50, which is already listed, so the walk ends.
    EXPECT_EQ(ids(dbre_all_successors(50, mtx_)), (std::vector<int32_t>{50, 60}));
    EXPECT_EQ(ids(dbre_all_successors(40, mtx_)), (std::vector<int32_t>{40}));
    std::vector<int32_t> direct = ids(dbre_successors(10, mtx_));
    // Sorted because the select need not return the direct successors in a fixed order. Unlike the
    // closure, this list leaves out 10 itself.
    std::sort(direct.begin(), direct.end());
    EXPECT_EQ(direct, (std::vector<int32_t>{20, 30}));
    EXPECT_EQ(ids(dbre_predecessors(20, mtx_)), (std::vector<int32_t>{10}));
    EXPECT_EQ(ids(dbre_related_cvs(10, "other", 1, mtx_)), (std::vector<int32_t>{99}));

    EXPECT_TRUE(dbre_is_successor(10, 40, mtx_));
    EXPECT_FALSE(dbre_is_successor(40, 10, mtx_));
    EXPECT_TRUE(dbre_is_successor(50, 50, mtx_));   // round the cycle
    EXPECT_FALSE(dbre_is_successor(10, 99, mtx_));  // not over "other"
    // A zero id is answered with false and, as the last check shows, no error.
    EXPECT_FALSE(dbre_is_successor(0, 40, mtx_));
    EXPECT_FALSE(dbre_is_successor(10, 0, mtx_));
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(Relate, LongChainsGrowTheClosure) {
    ASSERT_TRUE(stv::begin_work());
    // 1499 links from 1 to 1500, so the closure has 1500 members with the start included.
    for (int k = 1; k < 1500; ++k) row(k, k + 1);
    ASSERT_TRUE(stv::commit_work());
    const std::vector<int32_t> all = ids(dbre_all_successors(1, mtx_));
    ASSERT_EQ(all.size(), 1500u);
    // The farthest version comes last.
    EXPECT_EQ(all.back(), 1500);
    EXPECT_TRUE(dbre_is_successor(1, 1500, mtx_));
}

TEST_F(Relate, SuccessorHelpersPutTheLaterVersionFirst) {
    begin();
    // The later version is the first argument, but the row is stored from the earlier one: from_cv
    // 1, to_cv 2.
    ASSERT_TRUE(dbre_relate_successor(2, 1));  // 2 is a successor of 1
    EXPECT_TRUE(dbre_relate_exists(1, "successor", 2));
    ASSERT_TRUE(dbre_create_successor(3, 2));
    EXPECT_EQ(ids(dbre_all_successors(1, mtx_)), (std::vector<int32_t>{1, 2, 3}));
    // Removes the link from 2 to 3 and leaves the one from 1 to 2.
    ASSERT_TRUE(dbre_unrelate_successor(3, 2));
    EXPECT_EQ(ids(dbre_all_successors(1, mtx_)), (std::vector<int32_t>{1, 2}));
    commit();
}

TEST_F(Relate, QueryTextsAndRows) {
    struct Case {
        CVID from, to;
        const char* name;
        const char* text;
    } cases[] = {
        {0, 0, "", "select from_cv, to_cv, name from relate"},
        {0, 0, nullptr, "select from_cv, to_cv, name from relate"},
        {5, 0, "successor",
         "select from_cv, to_cv, name from relate where from_cv = ? and name = ?"},
        {5, 6, "", "select from_cv, to_cv, name from relate where from_cv = ? and to_cv = ?"},
        {0, 6, "", "select from_cv, to_cv, name from relate where to_cv = ?"},
        {5, 6, "n",
         "select from_cv, to_cv, name from relate where from_cv = ? and to_cv = ? and name = ?"},
    };
    // An id of 0 and an empty or null name add no condition; the rest are joined in the order
    // from, to, name.
    for (const Case& c : cases) EXPECT_EQ(dbre_query_text(c.from, c.to, c.name), c.text);

    begin();
    row(5, 6, "successor");
    row(5, 7, "uses");
    row(8, 6, "successor");
    commit();
    clear_log();
    // Each row becomes three strings in a flat list, ids included.
    EXPECT_EQ(strs(dbre_query_relationships(5, 0, "successor", mtx_)),
              (std::vector<std::string>{"5", "6", "successor"}));
    EXPECT_EQ(strs(dbre_query_relationships(5, 0, "successor", MTXID_BAD)),
              (std::vector<std::string>{"5", "6", "successor"}));
    EXPECT_EQ(lines("PREPARE relate_qid").size(), 1u);  // same text: prepared once
    // Three rows of three strings. The text differs from the previous one, so the statement is
    // prepared again.
    EXPECT_EQ(strs(dbre_query_relationships(0, 0, "", MTXID_BAD)).size(), 9u);
    EXPECT_EQ(lines("PREPARE relate_qid").size(), 2u);
    EXPECT_EQ(strs(dbre_query_relationships(0, 6, "", mtx_)),
              (std::vector<std::string>{"5", "6", "successor", "8", "6", "successor"}));
    // No match gives an empty list, not an error.
    EXPECT_EQ(strs(dbre_query_relationships(9, 9, "none", mtx_)).size(), 0u);

    std::vector<std::string> names = strs(dbre_relationships(5, mtx_));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"successor", "uses"}));
    // 6 is never a from_cv here, so names are collected from both ends of a link. Two rows, from 5
    // and from 8, carry "successor", and it is returned once.
    EXPECT_EQ(strs(dbre_relationships(6, mtx_)), (std::vector<std::string>{"successor"}));
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(Relate, ManyNamesGrowTheNameBlock) {
    ASSERT_TRUE(stv::begin_work());
    for (int k = 0; k < 40; ++k) row(5, 100 + k, ("name_number_" + std::to_string(k)).c_str());
    ASSERT_TRUE(stv::commit_work());
    std::vector<std::string> names = strs(dbre_relationships(5, mtx_));
    ASSERT_EQ(names.size(), 40u);
    // Sorted as text, so "name_number_9" comes after "name_number_39".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names.front(), "name_number_0");
    EXPECT_EQ(names.back(), "name_number_9");
}

TEST_F(Relate, UnrelateAllTouchesTheModifyTimeByDefault) {
    const CVID a = cv("a"), b = cv("b"), c = cv("c");
    begin();
    row(a, b);
    row(c, a, "uses");
    row(b, c);
    // Removes a->b and c->a, since a may stand at either end, and keeps b->c.
    ASSERT_TRUE(dbre_unrelate_all(a));
    EXPECT_EQ(rows("from_cv = " + std::to_string(a) + " or to_cv = " + std::to_string(a)), 0);
    EXPECT_EQ(rows(), 1);
    ASSERT_TRUE(commit());
    EXPECT_EQ(scalar("select modify_time from compver where id = " + std::to_string(a)), 777000);
    // The library's own reading must agree with the table, not return an older time.
    EXPECT_EQ(dbcv_modify_time(a), 777000);
    // b lost a relationship too, but only the object passed in is touched.
    EXPECT_EQ(scalar("select modify_time from compver where id = " + std::to_string(b)), 1000);
}

// File-level variables, because fake_touch is a plain function and cannot carry state of its own.
int g_touched = 0;
int g_answer = 1;
int fake_touch(int32_t cv) {
    g_touched = cv;
    return g_answer;
}

TEST_F(Relate, UnrelateAllTouchesThroughTheInstalledCall) {
    // Replaces the default touch, so 5 and 6 need no compver row.
    dbi_set_touch_modify_time_fn(fake_touch);
    begin();
    row(5, 6);
    g_touched = 0;
    g_answer = 1;
    EXPECT_EQ(dbre_unrelate_all(5), 1);
    EXPECT_EQ(g_touched, 5);
    EXPECT_EQ(rows(), 0);
    g_answer = 0;
    // The last row went with the call for 5, so this one deletes nothing, yet 6 is still touched.
    EXPECT_EQ(dbre_unrelate_all(6), 0);  // the touch's result is the answer
    EXPECT_EQ(g_touched, 6);
    commit();
    // The installed call outlives the test; left in place, it would catch the touches of later
    // tests.
    dbi_set_touch_modify_time_fn(nullptr);
}

}  // namespace

namespace {

class RelateTrace : public Relate {};

TEST_F(RelateTrace, TracedStatementsCarryTheirValues) {
    begin();
    // Turned on after begin(), so the captured text starts with the calls under test.
    dbi_state().trace = true;
    vrx_test::StdCapture out(1);
    ASSERT_TRUE(dbre_relate_create(5, "uses", 6));
    // No such row: the answer is 0, but the statement is traced all the same.
    EXPECT_EQ(dbbs_next(424242), 0);
    const std::string text = out.finish();
    // Turned off before the checks, so the closing commit prints nothing.
    dbi_state().trace = false;
    // The traced text shows values in place of the parameters. The existence test puts quotes
    // round the name; the insert below prints it bare.
    EXPECT_NE(text.find("dbre_relate_exists select count(*) from relate where from_cv = 5 and "
                        "to_cv = 6 and name = 'uses'\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("dbre_relate_create insert into relate (from_cv, to_cv, name, "
                        "create_time) values (5, 6, uses, 777000)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("dbbs_next select has_next_bs from bsite where id = 424242\n"),
              std::string::npos)
        << text;
    commit();
}

}  // namespace
