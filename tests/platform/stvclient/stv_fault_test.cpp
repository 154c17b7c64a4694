// Test hooks: injected faults by op and target, and the statement log; the
// codes that real SQLite failures map to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "fixtures/stv_fixture.h"
#include "stvclient/stv.h"

using stv::In;
using stv::Row;
using stv::testing::Fault;
using stv::testing::Op;

namespace {

// Exercises the client's test hooks and its error codes. Each test starts on a fresh server
// directory with schema database "f" and a log callback that collects lines in log_. A test
// injects a Fault or damages real files, makes ordinary client calls, and compares status() or the
// collected lines with what a caller should see. An injected fault first lets a number of matching
// calls through, then fails a number of them, then is spent, and the tests count calls on both
// sides of those limits.
class StvFault : public ::testing::Test {
  protected:
    void SetUp() override {
        stv::testing::reset_for_tests();
        dir_ = std::make_unique<stv_fixture::ServerDir>();
        ASSERT_TRUE(stv_fixture::create_schema_database("f"));
        // Set only after the schema exists, so its creation is not in log_. The line arrives as a
        // view and is copied into a string, because the tests read it after the callback has
        // returned.
        stv::testing::set_log([this](std::string_view l) { log_.emplace_back(l); });
    }
    void TearDown() override {
        // The library is reset before the directory is released, since a test may end while still
        // connected to a database in it.
        stv::testing::reset_for_tests();
        dir_.reset();
    }
    // Counts whole lines that are equal to the argument. A line that merely begins with it is not
    // counted.
    int count_log(std::string_view line) const {
        return static_cast<int>(std::count(log_.begin(), log_.end(), std::string(line)));
    }
    // Counted through an op that no case injects.
    int relate_rows() {
        Row row;
        EXPECT_TRUE(stv::prepare("cnt", "select count(*) from relate") &&
                    stv::execute_into("cnt", {}, row));
        return row.integer(0);
    }
    std::unique_ptr<stv_fixture::ServerDir> dir_;
    std::vector<std::string> log_;
};

TEST_F(StvFault, EachOpFailsByNameWithSkipAndTimesAndChangesNothing) {
    ASSERT_TRUE(stv::prepare("ins", "insert into relate values ('r', ?, 1, 0)"));
    ASSERT_TRUE(stv::prepare("sel", "select name from relate"));
    ASSERT_TRUE(stv::declare("cur", "sel"));
    ASSERT_TRUE(stv::prepare("icur_s", "insert into relate values ('p', ?, 2, 0)"));
    ASSERT_TRUE(stv::declare("icur", "icur_s"));
    // Gives each insert its own from_cv. Failed calls use up numbers too: the first case inserts
    // 1, fails with 2 and 3, and inserts 4. The test therefore compares row counts and not values.
    int next = 0;
    // call performs the operation and reports success; unchanged states what must still hold after
    // a failed call. Where a call chains several operations with &&, it stops at the one that
    // failed, so status() still carries the injected codes.
    struct Case {
        Op op;
        const char* target;
        std::function<bool()> call;
        std::function<bool()> unchanged;
    };
    Row row;
    // The order matters: the insert cases come first and leave rows in relate, which the Close
    // case needs so that a fetch can prove the cursor is still open.
    std::vector<Case> cases = {
        {Op::Execute, "ins",
         [&] {
             In in[] = {In::integer(++next)};
             return stv::execute("ins", in);
         },
         [] { return true; }},
        {Op::Immediate, "insert into relate",
         [&] {
             // Statements without a name are addressed by the leading words of their text, here
             // "insert into relate", while prepared statements and cursors are addressed by name.
             return stv::execute_immediate("insert into relate values ('i', " +
                                           std::to_string(++next) + ", 0, 0)");
         },
         [] { return true; }},
        {Op::Static, "insert",
         [&] {
             In in[] = {In::integer(++next)};
             return stv::execute_static("insert into relate values ('s', ?, 3, 0)", in);
         },
         [] { return true; }},
        {Op::SelectOne, "select count",
         [&] { return stv::select_one("select count(*) from release", {}, row); },
         [] { return true; }},
        {Op::Prepare, "sel2", [&] { return stv::prepare("sel2", "select name from relate"); },
         [] { return true; }},
        {Op::Declare, "cur2", [&] { return stv::declare("cur2", "sel"); }, [] { return true; }},
        {Op::Open, "cur", [&] { return stv::open("cur"); }, [] { return true; }},
        {Op::Put, "icur",
         [&] {
             In in[] = {In::integer(++next)};
             return stv::open("icur") && stv::put("icur", in);
         },
         [] { return true; }},
        {Op::Close, "cur", [&] { return stv::open("cur") && stv::close("cur"); },
         [&] { return stv::fetch("cur", row); }},  // still open after the failed close
        {Op::Begin, "", [&] { return stv::begin_work() && stv::rollback_work(); },
         [] { return !stv::in_work(); }},
        {Op::Commit, "",
         [&] { return (stv::in_work() || stv::begin_work()) && stv::commit_work(); },
         [] { return stv::in_work(); }},  // the work stays open for the rollback
        {Op::Rollback, "",
         [&] { return (stv::in_work() || stv::begin_work()) && stv::rollback_work(); },
         [] { return stv::in_work(); }},
        {Op::Disconnect, "",
         [&] { return stv::disconnect() && stv::connect("f", stv::Open::Shared); },
         [] { return stv::is_connected(); }},
        {Op::Connect, "f", [&] { return stv::connect("f", stv::Open::Shared); },
         [] { return stv::is_connected(); }},
        {Op::ListDatabases, "",
         [&] {
             std::vector<std::string> n;
             return stv::list_databases(n);
         },
         [] { return true; }},
        {Op::Free, "gone",
         [&] {
             // Prepared again on every call, because a successful free has taken the statement
             // away. Afterwards either a row or code 100 (no row found) proves that the statement
             // still exists.
             return stv::prepare("gone", "select id from release") && stv::free_statement("gone");
         },
         [&] { return stv::execute_into("gone", {}, row) || stv::status().sqlcode == 100; }},
    };
    ASSERT_TRUE(stv::open("cur"));  // rows for the "still open" checks
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        stv::testing::clear_faults();
        // The last two numbers are skip 1 and times 2: call one passes, calls two and three fail
        // with -408/-111, and call four passes.
        stv::testing::inject(Fault{c.target, c.op, -408, -111, 1, 2});
        EXPECT_TRUE(c.call()) << stv::status().sqlcode;  // skipped
        // The baseline is taken after the skipped call, since in the insert cases that call really
        // does add a row.
        int after_first = relate_rows();
        for (int k = 0; k < 2; ++k) {
            // For Commit, the first failure leaves its work open and the second call finds it open
            // and does not begin another. That is why the call tests in_work() before
            // begin_work().
            EXPECT_FALSE(c.call());
            EXPECT_EQ(stv::status().sqlcode, -408);
            EXPECT_EQ(stv::status().second, -111);
            EXPECT_TRUE(c.unchanged());
        }
        EXPECT_EQ(relate_rows(), after_first);           // the failed calls did nothing
        EXPECT_TRUE(c.call()) << stv::status().sqlcode;  // times used up
        // Faults go first so that an unspent one cannot hit the rollback. The rollback ends a work
        // that a failing case left open, which would otherwise upset the next case.
        stv::testing::clear_faults();
        if (stv::in_work()) stv::rollback_work();
    }
}

TEST_F(StvFault, FetchFailsOnThe501stRow) {
    // One work around all the inserts, so they are committed once instead of 600 times.
    ASSERT_TRUE(stv::begin_work());
    ASSERT_TRUE(stv::prepare("ins", "insert into relate values ('r', ?, 1, 0)"));
    for (int k = 1; k <= 600; ++k) {
        In in[] = {In::integer(k)};
        ASSERT_TRUE(stv::execute("ins", in));
    }
    ASSERT_TRUE(stv::commit_work());
    // The order makes row k carry the value k, so a lost or repeated row shows at once.
    ASSERT_TRUE(stv::declare_static("c", "select from_cv from relate order by from_cv"));
    ASSERT_TRUE(stv::open("c"));
    // Skip 500, times 1: fetches 1 to 500 pass, the next one fails, and the one after it must
    // return row 501. The 600 rows leave enough for that.
    stv::testing::inject(Fault{"c", Op::Fetch, -604, -164, 500, 1});
    Row row;
    for (int k = 1; k <= 500; ++k) {
        ASSERT_TRUE(stv::fetch("c", row));
        ASSERT_EQ(row.integer(0), k);
    }
    EXPECT_FALSE(stv::fetch("c", row));
    EXPECT_EQ(stv::status().sqlcode, -604);
    EXPECT_EQ(stv::status().second, -164);
    ASSERT_TRUE(stv::fetch("c", row));
    EXPECT_EQ(row.integer(0), 501);  // the failure consumed no row
}

TEST_F(StvFault, LockConflictFiveTimesThenSuccess) {
    ASSERT_TRUE(stv::prepare("cv_qid", "select id from compver where name = ?"));
    // Skip 0, times 5, so the very first call already fails.
    stv::testing::inject(Fault{"cv_qid", Op::ExecuteInto, -243, -111, 0, 5});
    In in[] = {In::varchar("x")};
    Row row;
    int tries = 0;
    bool ok = false;
    // The retry loop a caller would write. Five calls give -243/-111 and raise tries to 5; the
    // sixth gives another code and ends the loop. The limit of 10 keeps a fault that never runs
    // out from looping forever.
    while (!(ok = stv::execute_into("cv_qid", in, row)) && stv::status().sqlcode == -243 &&
           stv::status().second == -111 && tries < 10)
        ++tries;
    EXPECT_EQ(tries, 5);
    EXPECT_FALSE(ok);
    EXPECT_EQ(stv::status().sqlcode, 100);  // the sixth reached the database
}

TEST_F(StvFault, LogCountsServerBeginsAndHidesValues) {
    // The log is not cleared again in this test, so the later counts cover both works.
    log_.clear();
    ASSERT_TRUE(stv::begin_work());
    Row row;
    ASSERT_TRUE(stv::select_one("select count(*) from compver", {}, row));
    ASSERT_TRUE(stv::commit_work());
    EXPECT_EQ(count_log("BEGIN WORK"), 1);
    EXPECT_EQ(count_log("BEGIN IMMEDIATE"), 0);  // a read-only work takes no write lock
    ASSERT_TRUE(stv::begin_work());
    const std::string secret = "value-that-must-not-be-logged";
    In a[] = {In::varchar(secret), In::integer(1)};
    // The second value contains the first, so one search for the shorter text finds either of them
    // in a line.
    const std::string secret2 = secret + "2";
    In b[] = {In::varchar(secret2), In::integer(2)};
    ASSERT_TRUE(stv::execute_static("insert into relate values (?, ?, 0, 0)", a));
    ASSERT_TRUE(stv::execute_static("insert into relate values (?, ?, 0, 0)", b));
    ASSERT_TRUE(stv::commit_work());
    // Two inserts, but one write lock and one table lock: they are taken at the first write and
    // kept until the commit.
    EXPECT_EQ(count_log("BEGIN IMMEDIATE"), 1);
    // Two works were committed, yet one line is logged: the read-only work ended without a COMMIT.
    EXPECT_EQ(count_log("COMMIT"), 1);
    EXPECT_EQ(count_log("LOCK W relate"), 1);
    EXPECT_EQ(count_log("PREPARE cv_qid"), 0);
    ASSERT_TRUE(stv::prepare("cv_qid", "select id from compver"));
    EXPECT_EQ(count_log("PREPARE cv_qid"), 1);
    for (const std::string& l : log_) EXPECT_EQ(l.find(secret), std::string::npos) << l;
    // Plans go to the log under "set explain on".
    ASSERT_TRUE(stv::execute_immediate("set explain on"));
    // Code 100 is accepted because the plan has to be logged whether or not the row exists.
    ASSERT_TRUE(stv::select_one("select id from compver where id = 10001", {}, row) ||
                stv::status().sqlcode == 100);
    EXPECT_TRUE(std::any_of(log_.begin(), log_.end(),
                            [](const std::string& l) { return l.rfind("PLAN ", 0) == 0; }));
}

TEST_F(StvFault, RealFailuresMapToTheirCodes) {
    // The database file gone while connected.
    ASSERT_EQ(::unlink(dir_->db_file("f").c_str()), 0);
    EXPECT_FALSE(stv::execute_immediate("insert into relate values ('r', 1, 2, 3)"));
    EXPECT_EQ(stv::status().sqlcode, -459);
    EXPECT_EQ(stv::status().second, 0);
    ASSERT_TRUE(stv::disconnect());
    EXPECT_FALSE(stv::connect("f", stv::Open::Shared));
    EXPECT_EQ(stv::status().sqlcode, -329);
    // A damaged file.
    std::string bad = dir_->db_file("bad");
    // O_EXCL makes the open fail if the name is already taken, so an existing file is never
    // overwritten.
    int fd = ::open(bad.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Without the header that begins every SQLite file, these bytes cannot be taken for a
    // database.
    std::string junk(4096, 'x');
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::close(fd);
    EXPECT_FALSE(stv::connect("bad", stv::Open::Shared));
    EXPECT_EQ(stv::status().sqlcode, -7013);
    // Unreadable server directory.
    stv::put_env("STOLVARDIR=" + dir_->root() + "/nowhere");
    // The code is -908 and not the -329 of a missing database, so the two causes stay
    // distinguishable.
    EXPECT_FALSE(stv::connect("x", stv::Open::Shared));
    EXPECT_EQ(stv::status().sqlcode, -908);
}

}  // namespace

namespace {

TEST_F(StvFault, InjectionOnlyCodesReachTheStatusRecord) {
    const std::pair<int, int> codes[] = {{-408, 0},    {-349, 0},    {-457, 0},     {-912, 0},
                                         {-243, -111}, {-604, -164}, {-7012, -131}, {-1, -129}};
    for (auto [sqlcode, second] : codes) {
        stv::testing::clear_faults();
        // Skip 0, times 1: the first update fails with the pair, and the same text then succeeds,
        // which shows that the fault left nothing behind.
        stv::testing::inject(Fault{"update", Op::Immediate, sqlcode, second, 0, 1});
        EXPECT_FALSE(stv::execute_immediate("update compver set status = '1'"));
        EXPECT_EQ(stv::status().sqlcode, sqlcode);
        EXPECT_EQ(stv::status().second, second);
        EXPECT_TRUE(stv::execute_immediate("update compver set status = '1'"));
    }
}

}  // namespace
