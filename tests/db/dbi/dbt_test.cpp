// Nested transactions: sequences of starts, commits and cancels with the
// server's BEGIN, COMMIT and ROLLBACK counted in the client's log, wrong
// levels, the failed outermost COMMIT, the rollback hooks, the trace lines
// and the long-transaction warning on the fake clock.
#include "db/dbi/dbt.h"

#include <string>

#include "db/dbi/dbad.h"
#include "dbi_fixture.h"
#include "foundation/capture/std_capture.h"

namespace {

using stv::testing::Fault;
using stv::testing::Op;

// Drives dbt_start, dbt_commit and dbt_cancel through nested levels and compares their return
// values, the level kept in dbi_state() and the codes on the error stack. SetUp registers a hook
// whose rollback callback counts into rolled_back_, which shows whether a cancel or a failed
// commit reached the outermost level. Server failures come from injected faults that fire once,
// and time passes when a test adds to dbi_test::g_now. drain() hands over the pending error codes
// and empties the stack, so each check sees just the codes raised since the last one.
class Dbt : public dbi_test::DbiTest {
  protected:
    void SetUp() override {
        DbiTest::SetUp();
        // The callback keeps this fixture's address, so it may run only while the test object
        // lives.
        dbs_hooks_register(
            {"probe", DBS_HOOK_ORDER_FIRST, nullptr, nullptr, [this] { ++rolled_back_; }, nullptr});
        // Drops whatever set-up logged, so that counts start from zero.
        log_.clear();
    }
    int rolled_back_ = 0;
};

// One call and its expected result. A start ignores level.
struct Step {
    char op;  // 's' start, 'c' commit(level), 'x' cancel(level)
    int32_t level;
    // For a start, the new level, or 0 when it is refused; for a commit or cancel, 1 or 0.
    int want;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    int32_t level_after;
    int begins, commits, rollbacks;
    int mismatches;  // 14527 frames left
};

TEST_F(Dbt, Sequences) {
    // In the second case the starts give levels 1 and 2, and cancel(2) returns 1 without a
    // ROLLBACK. The work is now marked, so commit(1) returns 0 and leaves it open. cancel(1) sends
    // the one ROLLBACK, and the last start opens new work: level 1, two BEGINs, no COMMIT. A
    // commit must name exactly the open level, while a cancel may name a lower one and takes the
    // levels above with it.
    const Sequence cases[] = {
        {"nested commit", {{'s', 0, 1}, {'s', 0, 2}, {'c', 2, 1}, {'c', 1, 1}}, 0, 1, 1, 0, 0},
        {"inner cancel poisons the outer commit",
         {{'s', 0, 1}, {'s', 0, 2}, {'x', 2, 1}, {'c', 1, 0}, {'x', 1, 1}, {'s', 0, 1}},
         1,
         2,
         0,
         1,
         0},
        {"cancel ends every level above",
         {{'s', 0, 1},
          {'s', 0, 2},
          {'s', 0, 3},
          {'x', 2, 1},
          {'s', 0, 0},
          {'c', 1, 0},
          {'x', 1, 1}},
         0,
         1,
         0,
         1,
         0},
        {"level 0 is quiet", {{'c', 0, 0}, {'x', 0, 1}}, 0, 0, 0, 0, 0},
        {"level 0 is quiet inside work",
         {{'s', 0, 1},
          {'s', 0, 2},
          {'x', 2, 1},
          {'s', 0, 0},
          {'c', 0, 0},
          {'x', 0, 1},
          {'x', 1, 1}},
         0,
         1,
         0,
         1,
         0},
        {"wrong levels change nothing",
         {{'s', 0, 1},
          {'c', 2, 0},
          {'x', 2, 0},
          {'c', -1, 0},
          {'x', -1, 0},
          {'s', 0, 2},
          {'c', 1, 0},
          {'c', 2, 1},
          {'c', 1, 1}},
         0,
         1,
         1,
         0,
         5},
        {"wrong levels with nothing open", {{'c', 1, 0}, {'x', 1, 0}}, 0, 0, 0, 0, 2},
    };
    for (const Sequence& c : cases) {
        log_.clear();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            // A step is one call; a wrong result is reported with its index and the sequence goes
            // on, so the totals below are still checked.
            int got = st.op == 's'   ? dbt_start()
                      : st.op == 'c' ? dbt_commit(st.level)
                                     : dbt_cancel(st.level);
            EXPECT_EQ(got, st.want) << c.name << " step " << i;
        }
        EXPECT_EQ(dbi_state().tx_level, c.level_after) << c.name;
        EXPECT_EQ(dbt_intransac(), c.level_after > 0 ? 1 : 0) << c.name;
        EXPECT_EQ(count_log("BEGIN WORK"), c.begins) << c.name;
        EXPECT_EQ(count_log("COMMIT WORK"), c.commits) << c.name;
        EXPECT_EQ(count_log("ROLLBACK WORK"), c.rollbacks) << c.name;
        EXPECT_EQ(rolled_back_, c.rollbacks) << c.name;
        // Compares the whole list, so a code other than 14527 fails the case as well as a wrong
        // number of them.
        const std::vector<int32_t> want(static_cast<size_t>(c.mismatches), 14527);
        EXPECT_EQ(drain(), want) << c.name;
        // Leave nothing open for the next case.
        if (dbi_state().tx_level > 0) dbt_cancel(1);
        // Reset after the closing cancel, because that cancel runs the hook too: the second case
        // ends at level 1 and would otherwise pass a count of 1 to the next case.
        rolled_back_ = 0;
    }
}

TEST_F(Dbt, WrongLevelMessageNamesBothLevels) {
    ASSERT_EQ(dbt_start(), 1);
    EXPECT_EQ(dbt_commit(3), 0);
    // The level asked for comes first, the open one second.
    EXPECT_EQ(std::string(emi_gettop(0)), "Transaction level 3 does not match the open level 1.");
    emi_clear(0);
    // The refused commit left level 1 open, so it can still be cancelled.
    EXPECT_EQ(dbt_cancel(1), 1);
}

TEST_F(Dbt, FailedOutermostCommit) {
    ASSERT_EQ(dbt_start(), 1);
    const stv::In in[] = {stv::In::integer(77), stv::In::varchar("lost")};
    ASSERT_TRUE(stv::execute_static("insert into control (id, nextid, info) values (?, 0, ?)", in));
    // Makes the next COMMIT fail once with code -255 and ISAM code -143; the last field is the
    // number of times.
    stv::testing::inject(Fault{"", Op::Commit, -255, -143, 0, 1});
    EXPECT_EQ(dbt_commit(1), 0);
    // A failed outermost commit still ends the level; committing stays set to record how it ended.
    EXPECT_EQ(dbi_state().tx_level, 0);
    EXPECT_TRUE(dbi_state().committing);
    EXPECT_EQ(drain(), std::vector<int32_t>{14505});
    // Nothing of the failed work stays open in the client, and the hooks heard.
    EXPECT_FALSE(stv::in_work());
    EXPECT_EQ(rolled_back_, 1);
    stv::Row row;
    EXPECT_FALSE(stv::select_one("select info from control where id = 77", {}, row));
    // 100 is SQL's "no row found", so the select itself worked and the insert is really gone.
    EXPECT_EQ(stv::status().sqlcode, 100);
    // The managers' cancel of that level is accepted and does nothing.
    log_.clear();
    // With nothing open, cancel(1) normally returns 0 and leaves 14527, as the last case of
    // Sequences expects. After a failed commit it must return 1 quietly, so callers can cancel on
    // any failure.
    EXPECT_EQ(dbt_cancel(1), 1);
    EXPECT_TRUE(dbi_state().committing);
    EXPECT_EQ(count_log("ROLLBACK WORK"), 0);
    EXPECT_EQ(rolled_back_, 1);
    EXPECT_TRUE(emi_empty(0));
    // A later commit clears the flag.
    ASSERT_EQ(dbt_start(), 1);
    EXPECT_EQ(dbt_commit(1), 1);
    EXPECT_FALSE(dbi_state().committing);
}

TEST_F(Dbt, ServerFailuresOfBeginAndRollback) {
    stv::testing::inject(Fault{"", Op::Begin, -201, 0, 0, 1});
    EXPECT_EQ(dbt_start(), 0);
    // A failed BEGIN must not count as a level, or the next start would return 2 and send no
    // BEGIN.
    EXPECT_EQ(dbi_state().tx_level, 0);
    EXPECT_EQ(drain(), std::vector<int32_t>{14517});
    ASSERT_EQ(dbt_start(), 1);
    stv::testing::inject(Fault{"", Op::Rollback, -201, 0, 0, 1});
    EXPECT_EQ(dbt_cancel(1), 0);
    // The level falls to 0 and the hook runs even though the server refused the ROLLBACK.
    EXPECT_EQ(dbi_state().tx_level, 0);
    EXPECT_EQ(drain(), std::vector<int32_t>{14517});
    EXPECT_EQ(rolled_back_, 1);
    // dbt already counts nothing as open, so work the client may still hold is ended directly.
    stv::rollback_work();
}

TEST_F(Dbt, CancelledWorkIsRolledBackOnTheServer) {
    ASSERT_EQ(dbt_start(), 1);
    ASSERT_EQ(dbt_start(), 2);
    const stv::In in[] = {stv::In::integer(78), stv::In::varchar("gone")};
    ASSERT_TRUE(stv::execute_static("insert into control (id, nextid, info) values (?, 0, ?)", in));
    // Returns 1 but sends nothing: the row inserted at level 2 stays until level 1 is cancelled.
    EXPECT_EQ(dbt_cancel(2), 1);
    EXPECT_EQ(rolled_back_, 0);  // only the outermost cancel rolls back
    EXPECT_EQ(dbt_cancel(1), 1);
    EXPECT_EQ(rolled_back_, 1);
    stv::Row row;
    EXPECT_FALSE(stv::select_one("select info from control where id = 78", {}, row));
}

TEST_F(Dbt, TraceLines) {
    dbi_state().trace = true;
    vrx_test::StdCapture out(1);
    ASSERT_EQ(dbt_start(), 1);
    ASSERT_EQ(dbt_start(), 2);
    ASSERT_EQ(dbt_commit(2), 1);
    ASSERT_EQ(dbt_commit(1), 1);
    // Four calls are made, yet each function name and statement appears once: the nested pair
    // sends nothing and prints no statement.
    EXPECT_EQ(out.finish(), "dbt_start \n\n\nBEGIN WORK\ndbt_commit COMMIT WORK\n\n\n\n");
}

TEST_F(Dbt, LongTransactionWarning) {
    Env_Set("VRX_LONG_TRANSACTION_WARNING", "5");
    struct Case {
        int seconds;
        bool warned;
    } cases[] = {{6, true}, {5, false}, {0, false}, {100, true}};
    // The notice about the setting is printed by the first work alone, since the setting is read
    // once.
    bool first = true;
    for (const Case& c : cases) {
        vrx_test::StdCapture err(2);
        ASSERT_EQ(dbt_start(), 1);
        ASSERT_EQ(dbt_start(), 2);
        // The clock moves inside the inner level, but the time is measured over the whole outer
        // work.
        dbi_test::g_now += c.seconds;
        ASSERT_EQ(dbt_commit(2), 1);
        ASSERT_EQ(dbt_commit(1), 1);
        const std::string printed = err.finish();
        std::string want = first ? "Long transaction warning is set to 5 seconds\n" : "";
        first = false;
        if (c.warned) {
            want += " ==> You have ran a long transaction (" + std::to_string(c.seconds) +
                    " sec). Please submit a CR for this instance and the operation you just "
                    "did\n";
            // The commit has returned 1 all the same; the warning is just left on the stack.
            EXPECT_EQ(emi_top(0), 14525);
            EXPECT_EQ(std::string(emi_gettop(0)),
                      "You have ran a long transaction (" + std::to_string(c.seconds) +
                          " sec). Please submit a CR for this instance and the operation you just "
                          "did.");
            EXPECT_EQ(emi_topsev(0), 2);
        }
        EXPECT_EQ(printed, want) << c.seconds;
        // Also empties the stack, so the next case's emi_top cannot see this warning.
        EXPECT_EQ(drain().size(), c.warned ? 1u : 0u) << c.seconds;
    }
}

TEST_F(Dbt, WarningOnAFailedCommitToo) {
    Env_Set("VRX_LONG_TRANSACTION_WARNING", "2");
    vrx_test::StdCapture err(2);
    ASSERT_EQ(dbt_start(), 1);
    // 3 seconds is over the limit of 2, so the failing commit is late as well.
    dbi_test::g_now += 3;
    stv::testing::inject(Fault{"", Op::Commit, -201, 0, 0, 1});
    EXPECT_EQ(dbt_commit(1), 0);
    err.finish();
    // The commit's own failure is listed ahead of the warning.
    EXPECT_EQ(drain(), (std::vector<int32_t>{14517, 14525}));
}

// A value that is negative or has no leading number counts as 0, and 0 turns the warning off: the
// 3 seconds below raise nothing. "7 s" is read as 7.
TEST_F(Dbt, WarningSettingIsReadOnce) {
    struct Case {
        const char* value;  // nil: unset
        const char* notice;
    } cases[] = {{nullptr, ""},
                 {"0", "Long transaction warning is set to 0 seconds\n"},
                 {"-4", "Long transaction warning is set to 0 seconds\n"},
                 {"abc", "Long transaction warning is set to 0 seconds\n"},
                 {"7 s", "Long transaction warning is set to 7 seconds\n"}};
    for (const Case& c : cases) {
        // Forgets the setting read in the previous case; the fake clock is installed again after
        // the reset.
        dbi_state().reset_for_tests();
        dbi_set_clock_for_tests(dbi_test::fake_now);
        if (c.value) {
            Env_Set("VRX_LONG_TRANSACTION_WARNING", c.value);
        } else {
            Env_Unset("VRX_LONG_TRANSACTION_WARNING");
        }
        vrx_test::StdCapture err(2);
        ASSERT_EQ(dbt_start(), 1);
        ASSERT_EQ(dbt_commit(1), 1);
        // Set afterwards: not read again.
        Env_Set("VRX_LONG_TRANSACTION_WARNING", "1");
        ASSERT_EQ(dbt_start(), 1);
        // Would be over the new limit of 1 if the setting were read a second time.
        dbi_test::g_now += 3;
        ASSERT_EQ(dbt_commit(1), 1);
        EXPECT_EQ(err.finish(), c.notice) << (c.value ? c.value : "unset");
        EXPECT_TRUE(emi_empty(0)) << (c.value ? c.value : "unset");
    }
}

}  // namespace
