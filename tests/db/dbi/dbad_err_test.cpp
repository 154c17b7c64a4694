// SQL failures: the table from server codes to messages and severities,
// the lost connection and its script handler, the duplicate-key test and
// the lock-retry rule. The codes come from the client's fault injection,
// since SQLite never produces most of them.
#include <string>

#include "db/dbi/dbad.h"
#include "dbi_fixture.h"
#include "foundation/capture/std_capture.h"

namespace {

using stv::testing::Fault;
using stv::testing::Op;

// Each test sets a failure with fail_with, then calls the dbad function at once. Functions such as
// dbad_sqlerr get no codes as arguments and read the client's last status, so a statement run in
// between would replace the codes under test.
class DbadErr : public dbi_test::DbiTest {
  protected:
    // Makes the next immediate statement fail with the codes.
    void fail_with(int32_t sql, int32_t isam) {
        // The last two numbers are the calls let through first and the calls that then fail, so
        // only the next immediate statement fails. An ASSERT that fails in this helper ends the
        // helper alone, and the test goes on.
        stv::testing::inject(Fault{"", Op::Immediate, sql, isam, 0, 1});
        ASSERT_FALSE(stv::execute_immediate("update control set nextid = 0 where id = 9"));
        ASSERT_EQ(stv::status().sqlcode, sql);
        ASSERT_EQ(stv::status().second, isam);
    }
};

TEST_F(DbadErr, CodesMapToMessages) {
    struct Case {
        int32_t sql, isam;
        std::vector<int32_t> msgs;  // top first
        int sev;                    // of the top frame
        const char* text;           // of the top frame, "" to skip
    } cases[] = {
        {-100, -129, {14519}, 2, ""},
        {-239, -129, {14519}, 2, ""},  // -129 wins over the duplicate key
        {-408, -129, {14519}, 2, ""},  // and over a lost connection
        {-239, -100, {14506}, 2, ""},
        {-239, 0, {14506}, 2, ""},
        {-529, 0, {14516}, 2, "Stolvar is not on-line (Stolvar -529)."},
        {-908, 0, {14517}, 1, "Stolvar:  \n           (Function fn_x, Stolvar -908, ISAM 0)."},
        {-244, -143, {14505}, 2, "Database is busy. Please retry your operation (Function fn_x)."},
        {-271, -131, {14514}, 2, ""},
        {-244, -107, {14515}, 2, "Database record is locked."},
        {-268, -100, {14506}, 2, ""},
        {-243,
         -111,
         {14517},
         2,
         "Stolvar:  \n           (Function fn_x, Stolvar -243, ISAM -111)."},
        {-201, 0, {14517}, 2, ""},
        {-408, 0, {14510, 14517}, 2, ""},
        {-349, 0, {14510, 14517}, 2, ""},
        {-457, 0, {14510, 14517}, 2, ""},
        {-459, -107, {14510, 14517}, 2, ""},
        {-912, 0, {14510, 14517}, 2, ""},
    };
    // The same sqlcode can lead to different messages: -244 gives 14505 with -143 but 14515 with
    // -107. A lost connection is not turned into a lock message by its second code: -459 with -107
    // still gives 14510 over 14517.
    for (const Case& c : cases) {
        fail_with(c.sql, c.isam);
        dbad_sqlerr("fn_x");
        // Severity and text belong to the top frame, so they are read before drain() takes the
        // frames off. Draining also lets the next case start from an empty stack.
        EXPECT_EQ(emi_topsev(0), c.sev) << c.sql << "/" << c.isam;
        if (*c.text) {
            EXPECT_EQ(std::string(emi_gettop(0)), c.text) << c.sql << "/" << c.isam;
        }
        EXPECT_EQ(drain(), c.msgs) << c.sql << "/" << c.isam;
    }
}

TEST_F(DbadErr, LostConnectionCallsTheScriptOnlyWithADatabaseOpen) {
    int* fatal = count_calls("eiserr", "Eiserr_handler_fatal");
    for (int32_t code : {-408, -349, -457, -459, -912}) {
        for (bool open : {false, true}) {
            *fatal = 0;
            // The flag decides only whether the script handler runs. Both messages are expected
            // with the database open or closed.
            dbi_state().db_is_open = open;
            fail_with(code, 0);
            dbad_sqlerr("dbs_open");
            EXPECT_EQ(*fatal, open ? 1 : 0) << code;
            const std::vector<int32_t> want = {14510, 14517};
            EXPECT_EQ(drain(), want) << code;
        }
    }
    // The last pass leaves the flag true, so it is put back here.
    dbi_state().db_is_open = false;
}

// With the database open the handler is wanted, but this test registers none. The list is top
// first, so 3001 lies above the two messages of the lost connection.
TEST_F(DbadErr, LostConnectionWithoutTheScriptLeavesItsMessage) {
    dbi_state().db_is_open = true;
    fail_with(-459, 0);
    dbad_sqlerr("f");
    const std::vector<int32_t> want = {3001, 14510, 14517};
    EXPECT_EQ(drain(), want);
    dbi_state().db_is_open = false;
}

// The second code matters here as it does for the messages: -239 alone is a duplicate, -239 with
// -129 is not, and -268 counts when it comes with -100.
TEST_F(DbadErr, DuplicateKey) {
    struct Case {
        int32_t sql, isam;
        int dup;
    } cases[] = {{-239, 0, 1}, {-268, -100, 1}, {-239, -129, 0}, {-243, -107, 0}, {-1, 0, 0}};
    for (const Case& c : cases) {
        fail_with(c.sql, c.isam);
        EXPECT_EQ(dbad_dup_key(), c.dup) << c.sql << "/" << c.isam;
    }
    // A real duplicate on SQLite.
    const stv::In in[] = {stv::In::integer(1), stv::In::varchar("x")};
    // The insert must fail, which needs a control row with id 1 to be there already. No fault is
    // injected, so this checks the codes the client itself gives for SQLite's error.
    ASSERT_FALSE(
        stv::execute_static("insert into control (id, nextid, info) values (?, 0, ?)", in));
    EXPECT_EQ(dbad_dup_key(), 1);
}

TEST_F(DbadErr, LockConflictsAreRetriedFiveTimes) {
    ASSERT_TRUE(stv::prepare("cv_qid", "select id from compver where name = ?"));
    const stv::In in[] = {stv::In::varchar("x")};
    // Five retries follow the first call, so six attempts are the limit. With 5 conflicts the
    // sixth attempt gets through and nothing is printed; with 6 the last attempt fails too, and
    // the result is false with one line on stderr.
    for (int conflicts : {5, 6}) {
        stv::testing::clear_faults();
        stv::testing::inject(Fault{"cv_qid", Op::ExecuteInto, -243, -111, 0, conflicts});
        int attempts = 0;
        vrx_test::StdCapture err(2);
        const bool ok = dbad_retry_locked("Dbcv_identify()", [&] {
            ++attempts;
            stv::Row row;
            // No row is an answer, not a conflict.
            return stv::execute_into("cv_qid", in, row) || stv::status().sqlcode == 100;
        });
        const std::string printed = err.finish();
        EXPECT_EQ(attempts, 6);
        if (conflicts == 5) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(printed, "Dbcv_identify() exceeded 5 retry count\n");
            // The status of the sixth attempt is still in place after the retries give up, so the
            // caller can report it in the usual way.
            dbad_sqlerr("Dbcv_identify");
            EXPECT_EQ(std::string(emi_gettop(0)),
                      "Stolvar:  \n           (Function Dbcv_identify, Stolvar -243, ISAM -111).");
            EXPECT_EQ(drain(), std::vector<int32_t>{14517});
        }
    }
}

TEST_F(DbadErr, OtherFailuresAreNotRetried) {
    // Only the second code differs from the retried case, -107 in place of -111. The fault lasts
    // for three calls, so a retry would show up as a higher attempt count.
    stv::testing::inject(Fault{"", Op::Immediate, -243, -107, 0, 3});
    int attempts = 0;
    EXPECT_FALSE(dbad_retry_locked("f", [&] {
        ++attempts;
        return stv::execute_immediate("update control set nextid = 1 where id = 1");
    }));
    EXPECT_EQ(attempts, 1);
}

TEST_F(DbadErr, TraceAndDeadlockLines) {
    vrx_test::StdCapture out(1);
    // Tracing is still off for this call, so its text must be missing from the captured output.
    dbad_trace("dbcv_x", "select 1");
    dbi_state().trace = true;
    dbad_trace("dbcv_x", "select id from compver where name = 'a'");
    EXPECT_EQ(out.finish(), "dbcv_x select id from compver where name = 'a'\n");

    fail_with(-244, -143);
    EXPECT_EQ(dbad_is_deadlock(), 1);
    vrx_test::StdCapture err(2);
    // The type of the second argument picks the form of the line: a number is printed after cvid=,
    // a text is printed as it is.
    dbad_deadlock_line("Dbcv_fetch_cvinfo", 10042);
    dbad_deadlock_line("dbcv_query", "select id from compver");
    EXPECT_EQ(
        err.finish(),
        "DEADLOCK Dbcv_fetch_cvinfo: cvid=10042\nDEADLOCK dbcv_query: select id from compver\n");
    fail_with(-244, -107);
    EXPECT_EQ(dbad_is_deadlock(), 0);
}

}  // namespace
