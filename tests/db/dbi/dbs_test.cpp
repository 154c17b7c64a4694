// Open and close of the object store's connection on databases made the
// way the administration command makes them: the connection-name file, the
// "/db" suffix, the open line, the version, a second open, closing inside
// work and after a failed COMMIT, another database and its cache hooks,
// and the isolation levels.
#include "db/dbi/dbs.h"

#include <cstdlib>
#include <string>

#include "db/dbi/dbad.h"
#include "db/dbi/dbt.h"
#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "dbi_fixture.h"
#include "fixtures/dbutil_fixture.h"
#include "fixtures/prod_fixture.h"
#include "foundation/capture/std_capture.h"

namespace {

using stv::testing::Fault;
using stv::testing::Op;

// 2021-03-04 05:06:07 UTC
time_t open_clock() { return 1614834367; }

// Provides a server through DbuEnv, a fixed clock and zone, and a probe hook that counts what the
// object store announces. Tests build their databases with make_db, then open and close them
// through the two quiet helpers, which check the result and return the printed text.
class Dbs : public dbi_test::DbiTest {
  protected:
    // Tells the base fixture not to build its own server and db1; the databases here come from
    // env_.
    Dbs() { with_database_ = false; }
    void SetUp() override {
        DbiTest::SetUp();
        // The open line prints local time, so the zone is fixed to make the clock value read
        // 05:06:07. The C library takes up the change with tzset.
        tz_ = std::make_unique<vrxtest::ProdScopedEnv>("TZ", "UTC0");
        tzset();
        env_ = std::make_unique<dbutil_fixture::DbuEnv>();
        // Clock and hook are set after the base SetUp, whose reset would otherwise wipe them out.
        pelio_set_clock(open_clock);
        // The first callback counts the open and then returns open_ok_, so a test can make the
        // probe refuse. The others count a change of database and a rollback.
        dbs_hooks_register({"probe", DBS_HOOK_ORDER_FIRST, [this] { return ++opened_, open_ok_; },
                            [this] { ++another_; }, [this] { ++rolled_back_; }, nullptr});
    }
    void TearDown() override {
        env_.reset();
        tz_.reset();
        // Called once the old TZ value is back, so that later tests do not keep UTC. The base
        // TearDown follows and clears the hooks, which capture this fixture.
        tzset();
        DbiTest::TearDown();
    }
    // A database directory naming db@<server> in db/stolvardb, the database
    // made with control row 1 set to version (nil: no row 1).
    std::string make_db(const std::string& db, const char* version) {
        // EXPECT is used because the fatal ASSERT forms cannot be used in a function that returns
        // a value.
        EXPECT_TRUE(env_->create_database(db));
        EXPECT_TRUE(stv::connect(env_->conn(db), stv::Open::Shared));
        if (version) {
            const stv::In in[] = {stv::In::varchar(version)};
            EXPECT_TRUE(stv::execute_static("update control set info = ? where id = 1", in));
        } else {
            EXPECT_TRUE(stv::execute_immediate("delete from control where id = 1"));
        }
        // Gives up the set-up connection so that dbs_open makes its own.
        stv::disconnect();
        const std::string dir = tmp_ / db;
        // The blanks and tab after the name make each open through this file depend on trailing
        // space being trimmed.
        vrxtest::prod_write_file(dir + "/db/stolvardb", env_->conn(db) + "  \t \n");
        // Drops the set-up statements, so later counts cover what the test itself causes.
        env_->clear_log();
        return dir;
    }
    // Opens with standard output captured; the output.
    std::string open_quiet(const std::string& path, int want = 1) {
        vrx_test::StdCapture out(1);
        EXPECT_EQ(dbs_open(path.c_str()), want) << path;
        return out.finish();
    }
    std::string close_quiet(int want = 1) {
        vrx_test::StdCapture out(1);
        EXPECT_EQ(dbs_close(), want);
        return out.finish();
    }

    std::unique_ptr<vrxtest::ProdScopedEnv> tz_;
    std::unique_ptr<dbutil_fixture::DbuEnv> env_;
    vrxtest::ProdTempDir tmp_;
    int opened_ = 0, another_ = 0, rolled_back_ = 0;
    // Result of the probe's open callback; 0 makes dbs_open fail.
    int open_ok_ = 1;
};

TEST_F(Dbs, OpenWritesTheOpenLineAndCloseTheClosedLine) {
    const std::string dir = make_db("db1", "9.1");
    // The path ends in /db, but the printed line and the stored path name the directory above it.
    const std::string out = open_quiet(dir + "/db");
    EXPECT_EQ(out, "03/04/2021 05:06:07 Opened Brenlow Ostrale Korvane Release 9.1 db " + dir +
                       " dbname db1@" + env_->server() + ".\n");
    EXPECT_TRUE(dbi_state().db_is_open);
    EXPECT_EQ(dbi_state().conn_name, "db1@" + env_->server());
    EXPECT_EQ(opened_, 1);
    EXPECT_EQ(another_, 0);
    EXPECT_STREQ(dbad_get_dbversion(), "9.1");
    EXPECT_EQ(dbs_get_iso_level(), 1);
    // Each open sends the lock mode and the isolation level once, and committed read is the level
    // reported as 1.
    EXPECT_EQ(env_->count("IMMEDIATE set lock mode to wait"), 1);
    EXPECT_EQ(env_->count("IMMEDIATE set isolation to committed read"), 1);
    EXPECT_TRUE(emi_empty(0));
    // The base SetUp removed VRX_ENG_DEBUG, so tracing is off here.
    EXPECT_FALSE(dbi_state().trace);

    EXPECT_EQ(close_quiet(), "Closed db " + dir + ".\n");
    EXPECT_FALSE(dbi_state().db_is_open);
    EXPECT_FALSE(stv::is_connected());
    // Closing again does nothing.
    EXPECT_EQ(close_quiet(), "");
}

// A database made the way the administration command makes one: through
// the utility layer's connection, the table and index catalogues and the
// version row; the object store then opens it on the same client.
TEST_F(Dbs, OpensADatabaseMadeThroughTheUtilityLayer) {
    ASSERT_TRUE(stv::register_runtime());
    ASSERT_TRUE(stv::execute_immediate("create database made in vrx with log"));
    // The utility layer opens a connection of its own next, so this one is ended first.
    ASSERT_TRUE(stv::disconnect());
    ASSERT_EQ(dbu_open_db(env_->conn("made").c_str(), 1), 1);
    // Table numbers run from 1 to DBTBL_NUM_TABLES inclusive. The tables come before the indexes,
    // which are built on them.
    for (int t = 1; t <= DBTBL_NUM_TABLES; ++t) ASSERT_EQ(dbtbl_create_std(t), 1) << t;
    ASSERT_EQ(indexm_create_all_indexes(), 1);
    ASSERT_EQ(dbu_set_dbversion("9.1"), 1);
    ASSERT_EQ(dbu_is_cm(), 1);
    // Ends the utility layer's use of the shared client before the object store connects through
    // it.
    ASSERT_EQ(dbu_close(), 1);
    const std::string dir = tmp_ / "made";
    vrxtest::prod_write_file(dir + "/db/stolvardb", env_->conn("made") + "\n");

    EXPECT_EQ(open_quiet(dir + "/db"),
              "03/04/2021 05:06:07 Opened Brenlow Ostrale Korvane Release "
              "9.1 db " +
                  dir + " dbname made@" + env_->server() + ".\n");
    EXPECT_TRUE(emi_empty(0));
    // The insert runs inside a transaction of the object store, which shows that the tables can be
    // written through the new connection and not merely opened.
    ASSERT_EQ(dbt_start(), 1);
    const stv::In in[] = {stv::In::varchar("r1")};
    EXPECT_TRUE(stv::execute_static("insert into release (name) values (?)", in));
    EXPECT_GE(stv::status().second, 10001);  // the catalogue's serial start
    EXPECT_EQ(dbt_commit(1), 1);
    EXPECT_EQ(close_quiet(), "Closed db " + dir + ".\n");
}

TEST_F(Dbs, DbSuffixIsStrippedOnlyFromLongerPaths) {
    const std::string dir = make_db("db1", "9.1");
    // Both spellings of the path must lead to the same stored directory.
    for (const std::string& path : {dir, dir + "/db"}) {
        open_quiet(path);
        EXPECT_EQ(dbi_state().db_path, dir) << path;
        close_quiet();
    }
    // Under four characters the path stays as it is.
    for (const char* path : {"/db", "db"}) {
        open_quiet(path, 0);
        // The path is recorded even though the open fails.
        EXPECT_EQ(dbi_state().db_path, path);
        EXPECT_EQ(
            std::string(emi_gettop(0)),
            std::string("Problem opening database specification file ") + path + "/db/stolvardb.");
        EXPECT_EQ(drain(), std::vector<int32_t>{14503});
    }
}

TEST_F(Dbs, ConnectionNameFile) {
    struct Case {
        const char* content;  // nil: no file
        // An empty or blank first line gives 14502, a file with no content 14504 and a missing
        // file 14503.
        int32_t msgno;        // 0: read
        // Just the first line counts, cut after its last character that is not a blank, tab or
        // line end. A missing newline is accepted.
        const char* name;
    } cases[] = {
        {"db1@srv1   \n", 0, "db1@srv1"},
        {"db1@srv1\t \r\nsecond line\n", 0, "db1@srv1"},
        {"db1@srv1", 0, "db1@srv1"},
        {"\nother\n", 14502, ""},
        {"   \n", 14502, ""},
        {"", 14504, ""},
        {nullptr, 14503, ""},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so the case without a file cannot pick up one from an
        // earlier round.
        vrxtest::ProdTempDir d;
        if (c.content) vrxtest::prod_write_file(d / "db/stolvardb", c.content);
        // Marker text: a failed read has to leave the caller's string as it was.
        std::string name = "unchanged";
        const int ok = dbs_read_database_name(d.path().c_str(), name);
        EXPECT_EQ(ok, c.msgno == 0 ? 1 : 0) << (c.content ? c.content : "none");
        if (c.msgno == 0) {
            EXPECT_EQ(name, c.name);
            EXPECT_TRUE(emi_empty(0));
        } else {
            EXPECT_EQ(name, "unchanged");
            EXPECT_EQ(drain(), std::vector<int32_t>{c.msgno});
        }
    }
    // 79 bytes fit; 80 are refused, never cut.
    for (size_t len : {79u, 80u}) {
        vrxtest::ProdTempDir d;
        // "@srv1" takes five characters, so 74 or 75 letters in front of it give totals of 79 and
        // 80. The longer one fails with the same number as an empty file.
        std::string long_name(len - 5, 'd');
        long_name += "@srv1";
        vrxtest::prod_write_file(d / "db/stolvardb", long_name + "\n");
        std::string name;
        EXPECT_EQ(dbs_read_database_name(d.path().c_str(), name), len == 79 ? 1 : 0) << len;
        if (len == 79) {
            EXPECT_EQ(name, long_name);
        } else {
            EXPECT_EQ(drain(), std::vector<int32_t>{14504});
        }
    }
}

TEST_F(Dbs, NoControlRowGivesVersion31) {
    const std::string dir = make_db("db1", nullptr);
    // Row 1 of control was deleted, so there is no version to read. The open still succeeds, and
    // the fallback 3.1 is both printed and stored.
    const std::string out = open_quiet(dir);
    EXPECT_NE(out.find(" Release 3.1 db "), std::string::npos) << out;
    EXPECT_STREQ(dbad_get_dbversion(), "3.1");
    close_quiet();
}

TEST_F(Dbs, SecondOpenIsRefused) {
    const std::string dir = make_db("db1", "9.1");
    open_quiet(dir);
    // The refusal must leave the first open untouched: nothing printed, still connected, and the
    // probe's open callback not run again.
    EXPECT_EQ(open_quiet(dir, 0), "");
    // Looks at the top message without removing it, so it has to come before drain.
    EXPECT_EQ(std::string(emi_gettop(0)), "A database is already open (" + dir + ").");
    EXPECT_EQ(drain(), std::vector<int32_t>{14500});
    EXPECT_TRUE(dbi_state().db_is_open);
    EXPECT_TRUE(stv::is_connected());
    EXPECT_EQ(opened_, 1);
    close_quiet();
}

TEST_F(Dbs, CloseInsideWorkRollsBack) {
    const std::string dir = make_db("db1", "9.1");
    open_quiet(dir);
    ASSERT_EQ(dbt_start(), 1);
    // The second start returns level 2. Closing must undo both levels with a single ROLLBACK WORK
    // and one rollback callback.
    ASSERT_EQ(dbt_start(), 2);
    const stv::In in[] = {stv::In::integer(90), stv::In::varchar("x")};
    ASSERT_TRUE(stv::execute_static("insert into control (id, nextid, info) values (?, 0, ?)", in));
    env_->clear_log();
    EXPECT_EQ(close_quiet(), "Closed db " + dir + ".\n");
    // Closing succeeds, yet a message records that work was still in progress.
    EXPECT_EQ(drain(), std::vector<int32_t>{14509});
    EXPECT_EQ(env_->count("ROLLBACK WORK"), 1);
    EXPECT_EQ(rolled_back_, 1);
    EXPECT_EQ(dbi_state().tx_level, 0);
    EXPECT_FALSE(dbi_state().cancel_pending);
    // The row is gone.
    open_quiet(dir);
    stv::Row row;
    EXPECT_FALSE(stv::select_one("select info from control where id = 90", {}, row));
    EXPECT_EQ(stv::status().sqlcode, 100);
    close_quiet();
}

TEST_F(Dbs, CloseAfterAFailedCommit) {
    const std::string dir = make_db("db1", "9.1");
    open_quiet(dir);
    ASSERT_EQ(dbt_start(), 1);
    // Makes the COMMIT itself fail. The cancel afterwards succeeds, but the close still reports
    // 14508 for the failed commit.
    stv::testing::inject(Fault{"", Op::Commit, -201, 0, 0, 1});
    EXPECT_EQ(dbt_commit(1), 0);
    EXPECT_EQ(dbt_cancel(1), 1);
    // Discards the messages of the failed commit so that the later check sees the close's own.
    drain();
    EXPECT_EQ(close_quiet(), "Closed db " + dir + ".\n");
    EXPECT_EQ(drain(), std::vector<int32_t>{14508});
    EXPECT_FALSE(dbi_state().committing);
}

TEST_F(Dbs, FailedDisconnectStillClears) {
    const std::string dir = make_db("db1", "9.1");
    open_quiet(dir);
    stv::testing::inject(Fault{"", Op::Disconnect, -201, 0, 0, 1});
    // The close returns 0 and prints no closed line, but the state must still say that nothing is
    // open.
    EXPECT_EQ(close_quiet(0), "");
    EXPECT_FALSE(dbi_state().db_is_open);
    EXPECT_EQ(drain(), std::vector<int32_t>{14517});
    // Goes straight to the client, because the object store now counts as closed and another
    // dbs_close would do nothing.
    stv::disconnect();
}

TEST_F(Dbs, AnotherDatabaseDropsTheVersionAndTellsTheCaches) {
    const std::string one = make_db("db1", "9.1");
    const std::string two = make_db("db2", "9.2");
    open_quiet(one);
    close_quiet();
    // The first open has no earlier database to differ from, so it is not announced as a change.
    EXPECT_EQ(another_, 0);
    // The same database again: neither re-read nor told.
    env_->clear_log();
    EXPECT_NE(open_quiet(one).find(" Release 9.1 "), std::string::npos);
    // No query means that the version was kept over the close. Opening db2 further down costs one
    // query and brings one change callback.
    EXPECT_EQ(env_->count("SELECT ONE"), 0);
    EXPECT_EQ(another_, 0);
    close_quiet();
    // Another one: both.
    env_->clear_log();
    EXPECT_NE(open_quiet(two).find(" Release 9.2 "), std::string::npos);
    EXPECT_EQ(env_->count("SELECT ONE"), 1);
    EXPECT_EQ(another_, 1);
    close_quiet();
    EXPECT_EQ(opened_, 3);
}

TEST_F(Dbs, FailuresLeaveNothingOpen) {
    const std::string dir = make_db("db1", "9.1");
    struct Case {
        // The faults strike successive steps of the open: connecting, lock mode, isolation and the
        // version query. The last one brings 14510 on top of 14517.
        Fault fault;
        std::vector<int32_t> msgs;
    } cases[] = {
        {Fault{"", Op::Connect, -329, 0, 0, 1}, {14517}},
        {Fault{"set lock mode", Op::Immediate, -201, 0, 0, 1}, {14517}},
        {Fault{"set isolation", Op::Immediate, -908, 0, 0, 1}, {14517}},
        {Fault{"", Op::SelectOne, -459, 0, 0, 1}, {14510, 14517}},
    };
    // Counts calls of the fatal script handler, which must stay at zero here.
    // LostConnectionWhileOpenCallsTheScriptOnce shows the opposite case.
    int* fatal = count_calls("eiserr", "Eiserr_handler_fatal");
    for (const Case& c : cases) {
        stv::testing::clear_faults();
        stv::testing::inject(c.fault);
        EXPECT_EQ(open_quiet(dir, 0), "") << c.fault.target;
        EXPECT_EQ(drain(), c.msgs) << c.fault.target;
        EXPECT_FALSE(dbi_state().db_is_open);
        // Three of the faults come after the connection is made, so the failed open has to
        // disconnect again.
        EXPECT_FALSE(stv::is_connected()) << c.fault.target;
    }
    // No database was open when the connection went.
    EXPECT_EQ(*fatal, 0);
    stv::testing::clear_faults();
    // A cache that cannot be prepared stops the open before anything else.
    open_ok_ = 0;
    env_->clear_log();
    EXPECT_EQ(open_quiet(dir, 0), "");
    EXPECT_EQ(env_->count("CONNECT"), 0);
    open_ok_ = 1;
    // An ordinary open has to work after all these failures, which shows that none left state
    // behind.
    open_quiet(dir);
    close_quiet();
}

TEST_F(Dbs, ExplainAndTraceSwitches) {
    const std::string dir = make_db("db1", "9.1");
    // Being set is enough, even to an empty value. The extra output line then follows the open
    // line.
    Env_Set("VRXDB_EXPLAIN", "");
    Env_Set("VRX_ENG_DEBUG", "1");
    const std::string out = open_quiet(dir);
    EXPECT_NE(out.find(".\nSET EXPLAIN ON\n"), std::string::npos) << out;
    EXPECT_EQ(env_->count("IMMEDIATE set explain on"), 1);
    EXPECT_TRUE(dbi_state().trace);
    close_quiet();
    // The trace switch stays on for the process.
    Env_Unset("VRX_ENG_DEBUG");
    open_quiet(dir);
    EXPECT_TRUE(dbi_state().trace);
    close_quiet();
}

TEST_F(Dbs, IsolationLevels) {
    const std::string dir = make_db("db1", "9.1");
    open_quiet(dir);
    // Indexed by level: 0 is dirty read, 1 committed read, 2 cursor stability and 3 repeatable
    // read.
    const char* stmts[] = {"set isolation to dirty read", "set isolation to committed read",
                           "set isolation to cursor stability", "set isolation to repeatable read"};
    // The open left level 1, so in this order each call is a real change, and the loop ends on 1
    // for the failure check below.
    for (int level : {0, 2, 3, 1}) {
        env_->clear_log();
        EXPECT_EQ(dbs_set_iso_level(level), 1);
        EXPECT_EQ(dbs_get_iso_level(), level);
        EXPECT_EQ(env_->count(std::string("IMMEDIATE ") + stmts[level]), 1);
    }
    stv::testing::inject(Fault{"set isolation", Op::Immediate, -201, 0, 0, 1});
    // The statement fails, so level 3 must not be recorded and the reported level stays at 1.
    EXPECT_EQ(dbs_set_iso_level(3), 0);
    EXPECT_EQ(dbs_get_iso_level(), 1);
    EXPECT_EQ(drain(), std::vector<int32_t>{14517});
    close_quiet();
    // The level survives a close.
    EXPECT_EQ(dbs_get_iso_level(), 1);
    EXPECT_STREQ(Dbi_platform(), "stolvar");
}

TEST_F(Dbs, LostConnectionWhileOpenCallsTheScriptOnce) {
    const std::string dir = make_db("db1", "9.1");
    open_quiet(dir);
    // The handler has to run exactly once for the lost connection, because a database is open at
    // that moment.
    int* fatal = count_calls("eiserr", "Eiserr_handler_fatal");
    ASSERT_EQ(dbt_start(), 1);
    stv::testing::inject(Fault{"", Op::Commit, -408, 0, 0, 1});
    EXPECT_EQ(dbt_commit(1), 0);
    EXPECT_EQ(*fatal, 1);
    // Top first, 14510 lies above 14517, the same pair as for the version query failure during an
    // open.
    EXPECT_EQ(drain(), (std::vector<int32_t>{14510, 14517}));
    // Closing must still succeed although the connection has been lost.
    close_quiet();
}

}  // namespace
