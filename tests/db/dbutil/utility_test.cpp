// The utility layer on real database files: opening and probing, nested
// transactions counted in the client's statement log, control rows, the
// statistics plan, lock and isolation settings, the SQL failure report, and
// share locks held against a second process.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "dbu_child.h"
#include "fixtures/dbutil_fixture.h"
#include "fixtures/prod_fixture.h"
#include "foundation/os/msg.h"
#include "stvclient/stv.h"

namespace {

using dbutil_fixture::DbuEnv;
using vrxtest::ProdMsgCapture;

// Every test starts with the database "udb" open and with an empty statement log, so the counts
// taken from the log cover the test's own statements and not those of the set-up.
class UtilityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = std::make_unique<DbuEnv>();
        ASSERT_TRUE(env_->create_database("udb")) << stv::status().sqlcode;
        conn_ = env_->conn("udb");
        // A failed ASSERT in SetUp keeps the test body from running, so the bodies can rely on an
        // open database.
        ASSERT_EQ(dbu_open_db(conn_.c_str(), 0), 1);
        env_->clear_log();
    }
    void TearDown() override {
        if (dbu_is_open()) dbu_close();
        env_.reset();
    }
    std::unique_ptr<DbuEnv> env_;
    std::string conn_;
};

// dbu_start returns the new nesting level and dbu_commit takes the level to end. Levels 1 and 2
// are opened, yet the server sees one BEGIN WORK at level 1 and one COMMIT WORK when level 1 ends.
// Level 2 is pure counting on the client side.
TEST_F(UtilityTest, NestedCommitTalksToTheServerOnce) {
    EXPECT_EQ(dbu_start(), 1);
    EXPECT_EQ(dbu_start(), 2);
    EXPECT_EQ(dbu_in_transaction(), 1);
    EXPECT_EQ(dbu_commit(2), 1);
    EXPECT_EQ(dbu_commit(1), 1);
    EXPECT_EQ(dbu_in_transaction(), 0);
    EXPECT_EQ(env_->count("BEGIN WORK"), 1);
    EXPECT_EQ(env_->count("COMMIT WORK"), 1);
}

// Cancelling an inner level sends nothing to the server, but it dooms the whole transaction. From
// then on a new start and the outer commit both return 0 and the level stays at 1, until
// dbu_cancel(1) sends the one ROLLBACK WORK. After that a fresh transaction can begin, hence the
// second BEGIN WORK.
TEST_F(UtilityTest, InnerCancelBlocksUntilOutermostCancel) {
    ASSERT_EQ(dbu_start(), 1);
    ASSERT_EQ(dbu_start(), 2);
    EXPECT_EQ(dbu_cancel(2), 1);
    EXPECT_EQ(dbu_tx_level(), 1);
    EXPECT_EQ(dbu_start(), 0);  // refused while the cancel is pending
    EXPECT_EQ(dbu_commit(1), 0);
    EXPECT_EQ(dbu_tx_level(), 1);
    EXPECT_EQ(env_->count("COMMIT WORK"), 0);
    EXPECT_EQ(dbu_cancel(1), 1);
    EXPECT_EQ(env_->count("ROLLBACK WORK"), 1);
    EXPECT_EQ(dbu_start(), 1);
    EXPECT_EQ(env_->count("BEGIN WORK"), 2);
    EXPECT_EQ(dbu_commit(1), 1);
}

TEST_F(UtilityTest, OutermostCancelRollsEveryLevelBack) {
    ASSERT_EQ(dbu_start(), 1);
    ASSERT_EQ(dbu_exec("insert into release (name) values ('gone')"), 1);
    ASSERT_EQ(dbu_start(), 2);
    ASSERT_EQ(dbu_start(), 3);
    // Cancelling level 1 while level 3 is current drops all three levels at once with a single
    // ROLLBACK WORK. The inner levels need no cancel of their own.
    EXPECT_EQ(dbu_cancel(1), 1);
    EXPECT_EQ(dbu_tx_level(), 0);
    EXPECT_EQ(env_->count("ROLLBACK WORK"), 1);
    EXPECT_EQ(dbu_fetch_long_val("select count(*) from release"), 0);
}

// With no transaction open, ending a level is harmless: it returns 1 and sends nothing. With level
// 1 open, the levels 2, 0 and -1 match nothing, so they return 0 and leave the transaction as it
// was.
TEST_F(UtilityTest, LevelsOutsideTheRangeChangeNothing) {
    EXPECT_EQ(dbu_cancel(-1), 1);  // the unlock after a failed lock
    EXPECT_EQ(dbu_commit(-1), 1);
    EXPECT_EQ(dbu_cancel(1), 1);
    // The log is still empty, so the three successful calls above never reached the server.
    EXPECT_TRUE(env_->log().empty()) << env_->log_text();
    ASSERT_EQ(dbu_start(), 1);
    EXPECT_EQ(dbu_commit(2), 0);
    EXPECT_EQ(dbu_cancel(2), 0);
    EXPECT_EQ(dbu_commit(0), 0);
    EXPECT_EQ(dbu_cancel(-1), 0);
    EXPECT_EQ(dbu_tx_level(), 1);
    EXPECT_EQ(env_->count("ROLLBACK WORK") + env_->count("COMMIT WORK"), 0);
    EXPECT_EQ(dbu_commit(1), 1);
}

TEST_F(UtilityTest, CloseInsideWorkWarnsAndRollsBack) {
    ASSERT_EQ(dbu_start(), 1);
    ASSERT_EQ(dbu_exec("insert into release (name) values ('gone')"), 1);
    ProdMsgCapture msgs;
    EXPECT_EQ(dbu_close(), 1);
    EXPECT_EQ(msgs.text(MSG_WARNING), "Closing database while in a transaction.\n");
    EXPECT_EQ(env_->count("ROLLBACK WORK"), 1);
    EXPECT_EQ(dbu_is_open(), 0);
    EXPECT_EQ(dbu_tx_level(), 0);
    // The database is opened again to look at what was stored: the inserted row must be gone after
    // the rollback.
    ASSERT_EQ(dbu_open_db(conn_.c_str(), 0), 1);
    EXPECT_EQ(dbu_fetch_long_val("select count(*) from release"), 0);
    msgs.clear();
    EXPECT_EQ(dbu_close(), 1);
    EXPECT_EQ(dbu_close(), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR), "Database is not opened yet.\n");
}

// A COMMIT WORK that the server refuses leaves the layer marked as committing. The close then
// gives a different warning from the one for an ordinary open transaction, and it still rolls the
// work back.
TEST_F(UtilityTest, FailedCommitLeavesTheCommittingFlag) {
    ASSERT_EQ(dbu_start(), 1);
    stv::testing::inject({"", stv::testing::Op::Commit, -7099, 0, 0, 1});
    ProdMsgCapture msgs;
    EXPECT_EQ(dbu_commit(1), 0);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Function: dbu_commit"));
    EXPECT_EQ(dbu_close(), 1);
    EXPECT_EQ(msgs.text(MSG_WARNING), "Closing database while committing work.\n");
    EXPECT_EQ(env_->count("ROLLBACK WORK"), 1);
}

// The explanation is chosen by the second code, ISAM, since the first stays at -243 in every case.
// A code without an explanation, such as -111, leaves the first line of the report empty, and the
// function name and both codes still follow.
TEST_F(UtilityTest, SqlFailureReportExplainsTheSecondCode) {
    struct Case {
        int32_t isam;
        const char* explanation;
    };
    const Case cases[] = {
        {-143, "Database is busy. Please retry your operation."},
        {-131,
         "Dbspace is full. Please expand the dbspace on the database server, then retry your "
         "operation."},
        {-129,
         "Number of users exceed the maximum users allowed for the database server. Please "
         "retry your operation later."},
        {-100,
         "Cannot insert new record - Duplicate value for key. Use a different CV part name "
         "or attribute name that does not already exist."},
        {-111, ""},
    };
    for (const Case& c : cases) {
        stv::testing::inject({"", stv::testing::Op::Immediate, -243, c.isam, 0, 1});
        ProdMsgCapture msgs;
        EXPECT_EQ(dbu_exec("delete from release"), 0);
        EXPECT_EQ(msgs.text(MSG_ERROR), std::string(c.explanation) +
                                            "\nFunction: dbu_exec\nSTOLVAR: "
                                            "-243, ISAM: " +
                                            std::to_string(c.isam) + "\n\n");
    }
    int32_t code = 0, isam = 0;
    // dbu_exec_status hands both codes to the caller and reports nothing, so the caller has to
    // deal with the failure.
    stv::testing::inject({"", stv::testing::Op::Immediate, -239, -100, 0, 1});
    ProdMsgCapture msgs;
    EXPECT_EQ(dbu_exec_status("delete from release", &code, &isam), 0);
    EXPECT_EQ(code, -239);
    EXPECT_EQ(isam, -100);
    EXPECT_TRUE(msgs.messages().empty());
}

// On an empty table max(id) still yields one row, holding NULL, and gives -1, while a select
// without rows gives 0. A failed query gives -1 as well, so only the error message tells it from
// NULL.
TEST_F(UtilityTest, FetchLongValue) {
    ProdMsgCapture msgs;
    EXPECT_EQ(dbu_fetch_long_val("select count(*) from control"), 3);
    EXPECT_EQ(dbu_fetch_long_val("select max(id) from release"), -1);  // NULL
    EXPECT_EQ(dbu_fetch_long_val("select id from release"), 0);        // no row
    EXPECT_TRUE(msgs.messages().empty());
    EXPECT_EQ(dbu_fetch_long_val("select nosuch from release"), -1);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Function: dbu_fetch_long_val"));
    // All four queries are prepared. The one with the unknown column fails there and never gets a
    // cursor, which leaves 3 declarations.
    EXPECT_EQ(env_->count("PREPARE long_val_query"), 4);
    EXPECT_EQ(env_->count("DECLARE long_val_cursor"), 3);
}

TEST_F(UtilityTest, ControlRowsRoundTrip) {
    EXPECT_STREQ(dbu_get_dbversion(), "5.0.1");
    EXPECT_EQ(dbu_set_dbpath("/data/dbs/udb"), 1);
    EXPECT_STREQ(dbu_get_dbpath(), "/data/dbs/udb");
    EXPECT_EQ(dbu_set_schema_version("7.2.0"), 1);
    EXPECT_STREQ(dbu_get_schema_version(), "7.2.0");
    EXPECT_EQ(dbu_set_dbversion("6.0"), 1);
    EXPECT_STREQ(dbu_get_dbversion(), "6.0");
    EXPECT_STREQ(dbu_get_dbversion_d(), "6.0");
    // A missing row reads as empty; writing it inserts it.
    char buf[64] = "junk";
    // The buffer starts as "junk", so an empty result shows that the call cleared it and did not
    // just leave it alone.
    EXPECT_EQ(dbu_get_control(4, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(dbu_set_control(4, "four"), 1);
    EXPECT_EQ(dbu_get_control(4, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "four");
    // A 0 could also mean that no row was found, but the read just before proved that row 4
    // exists. A NULL in nextid would have given -1, so the insert stored a real 0.
    EXPECT_EQ(dbu_fetch_long_val("select nextid from control where id = 4"), 0);
}

// A row whose info is NULL reads as empty, just like a missing row, but the write has to tell the
// two apart. Treating it as missing would try to insert id 1 again, so the test checks that no
// error appears and that one such row remains.
TEST_F(UtilityTest, NullRowIsUpdatedNotInsertedAgain) {
    ASSERT_EQ(dbu_exec("update control set info = NULL where id = 1"), 1);
    char buf[16] = "junk";
    EXPECT_EQ(dbu_get_control(1, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
    ProdMsgCapture msgs;
    EXPECT_EQ(dbu_set_dbversion("5.1"), 1);
    EXPECT_TRUE(msgs.messages().empty()) << msgs.text(MSG_ERROR);
    EXPECT_STREQ(dbu_get_dbversion_d(), "5.1");
    EXPECT_EQ(dbu_fetch_long_val("select count(*) from control where id = 1"), 1);
}

TEST_F(UtilityTest, ControlBufferAndTextLimits) {
    ASSERT_EQ(dbu_set_control(4, "abcdef"), 1);
    char buf[8];
    ProdMsgCapture msgs;
    EXPECT_EQ(dbu_get_control(4, buf, 6), 0);  // no room for the terminator
    EXPECT_EQ(msgs.text(MSG_ERROR), "Insufficient buffer size for dbu_get_control function.\n");
    // "abcdef" needs 7 bytes with its terminator.
    EXPECT_EQ(dbu_get_control(4, buf, 7), 1);
    EXPECT_STREQ(buf, "abcdef");
    // Cut to 255 bytes, never inside a character.
    const std::string text = std::string(254, 'a') + "\xc3\xa9" + "tail";
    // The two-byte character fills bytes 255 and 256, so a plain cut at 255 would keep half of it.
    // The whole character is dropped and 254 bytes remain.
    EXPECT_EQ(dbu_set_control(4, text.c_str()), 1);
    char big[512];
    EXPECT_EQ(dbu_get_control(4, big, sizeof big), 1);
    EXPECT_EQ(std::string(big), std::string(254, 'a'));
    const std::string exact = std::string(253, 'b') + "\xc3\xa9" + "tail";
    // Here the character ends exactly at byte 255, so it is kept and just the tail is lost.
    EXPECT_EQ(dbu_set_control(4, exact.c_str()), 1);
    EXPECT_EQ(dbu_get_control(4, big, sizeof big), 1);
    EXPECT_EQ(std::string(big), std::string(253, 'b') + "\xc3\xa9");
}

TEST_F(UtilityTest, MissingVersionIsReported) {
    ASSERT_EQ(dbu_exec("delete from control where id = 1"), 1);
    ProdMsgCapture msgs;
    EXPECT_STREQ(dbu_get_dbversion(), "");
    EXPECT_STREQ(dbu_get_dbversion_d(), "");
    // The text appears once for each of the two calls, so both version functions report a missing
    // row. The path is treated differently: its missing row reads as empty without a message.
    EXPECT_EQ(msgs.text(MSG_ERROR),
              "Version not found in database.\nVersion not found in database.\n");
    msgs.clear();
    ASSERT_EQ(dbu_exec("delete from control where id = 2"), 1);
    EXPECT_STREQ(dbu_get_dbpath(), "");
    EXPECT_TRUE(msgs.messages().empty());
}

// The first read gives the version of "udb", and a value remembered from it must not survive the
// switch to another database.
TEST_F(UtilityTest, VersionIsReadAfreshAfterAnotherOpen) {
    EXPECT_STREQ(dbu_get_dbversion(), "5.0.1");
    ASSERT_EQ(dbu_close(), 1);
    ASSERT_TRUE(env_->create_database("other"));
    ASSERT_EQ(dbu_open_db(env_->conn("other").c_str(), 0), 1);
    // Row 1 holds the version. It is written here as a plain control row and not through
    // dbu_set_dbversion, and the database is then closed and opened again before the version is
    // read.
    ASSERT_EQ(dbu_set_control(1, "9.9"), 1);
    ASSERT_EQ(dbu_close(), 1);
    ASSERT_EQ(dbu_open_db(env_->conn("other").c_str(), 0), 1);
    EXPECT_STREQ(dbu_get_dbversion(), "9.9");
}

// Mode 1 runs the full plan: one general statement, then MEDIUM, LOW and HIGH statements for
// tables and columns, 37 in all. Mode 0 runs the general statement alone.
TEST_F(UtilityTest, StatisticsPlan) {
    ProdMsgCapture msgs;
    ASSERT_EQ(dbu_update_statistics(1), 1);
    std::vector<std::string> ran;
    for (const std::string& l : env_->log()) {
        // "IMMEDIATE " has 10 characters, so what remains is the bare statement as it was sent.
        if (l.rfind("IMMEDIATE ", 0) == 0) ran.push_back(l.substr(10));
    }
    ASSERT_EQ(ran.size(), 37u);
    EXPECT_EQ(ran[0], "UPDATE STATISTICS;");
    EXPECT_EQ(ran[1], "UPDATE STATISTICS MEDIUM for table attrib distributions only;");
    EXPECT_EQ(ran[27],
              "UPDATE STATISTICS LOW for table compver( is_asm, subsystem, cvtype, name, "
              "version, is_product, has_cvtype ) ;");
    EXPECT_EQ(ran[36], "UPDATE STATISTICS HIGH for table release( name ) ;");
    EXPECT_EQ(msgs.text(MSG_PLAIN), "Updating statistics ...\n");
    // Each statement is shown before it runs, after the three plan lines.
    std::vector<std::string> shown;
    for (const auto& m : msgs.messages()) {
        if (m.type == MSG_DEBUG) shown.push_back(m.text);
    }
    ASSERT_EQ(shown.size(), 40u);
    EXPECT_EQ(shown[0], "UPDATE STATISTICS MEDIUM in every tables.\n");
    // The 40 debug lines are 3 plan lines and 37 statements, so statement i is found at i + 3: the
    // first one at index 3 and the last, 36, at index 39.
    for (size_t i = 0; i < 37; ++i) EXPECT_EQ(shown[i + 3], ran[i] + "\n");

    env_->clear_log();
    msgs.clear();
    ASSERT_EQ(dbu_update_statistics(0), 1);
    EXPECT_EQ(env_->count("IMMEDIATE"), 1);
    EXPECT_EQ(env_->count("IMMEDIATE UPDATE STATISTICS;"), 1);
    EXPECT_EQ(msgs.text(MSG_PLAIN), "Updating statistics low ...\n");
}

TEST_F(UtilityTest, StatisticsStopAtTheFirstFailure) {
    // The 4 lets four matching statements pass, so the fifth one fails. A count of 5 then shows
    // that nothing ran after the failure.
    stv::testing::inject({"UPDATE STATISTICS", stv::testing::Op::Immediate, -7099, 0, 4, 1});
    ProdMsgCapture msgs;
    EXPECT_EQ(dbu_update_statistics(1), 0);
    EXPECT_EQ(env_->count("IMMEDIATE"), 5);
    EXPECT_EQ(msgs.text(MSG_ERROR),
              "Failed to update statistics on STOLVAR database " + conn_ + "\n");
    stv::testing::inject({"UPDATE STATISTICS", stv::testing::Op::Immediate, -7099, 0, 0, 1});
    msgs.clear();
    // Mode 2 fails with the "low" wording, the same kind of run as mode 0 in the test above and
    // not the full plan of mode 1.
    EXPECT_EQ(dbu_update_statistics(2), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR),
              "Failed to update statistics low on STOLVAR database " + conn_ + "\n");
}

// A freshly opened database reports lock mode 0, before any mode has been set, and isolation level
// 1, which is "committed read" in the table of names below.
TEST_F(UtilityTest, LockModesAndIsolationLevels) {
    EXPECT_EQ(dbu_get_lock_mode(), 0);
    EXPECT_EQ(dbu_get_iso_level(), 1);
    EXPECT_EQ(dbu_set_lock_mode(2), 1);
    EXPECT_EQ(dbu_get_lock_mode(), 2);
    EXPECT_EQ(dbu_set_lock_mode(1), 1);
    EXPECT_EQ(env_->count("IMMEDIATE set lock mode to not wait"), 1);
    EXPECT_EQ(env_->count("IMMEDIATE set lock mode to wait"), 1);
    const char* levels[] = {"dirty read", "committed read", "cursor stability", "repeatable read"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(dbu_set_iso_level(i), 1);
        EXPECT_EQ(dbu_get_iso_level(), i);
        EXPECT_EQ(env_->count(std::string("IMMEDIATE set isolation to ") + levels[i]), 1);
    }
    ProdMsgCapture msgs;
    env_->clear_log();
    EXPECT_EQ(dbu_set_lock_mode(3), 0);
    EXPECT_EQ(dbu_set_iso_level(-1), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR),
              "ERROR: unknown lock mode: 3 in function dbu_set_lock_mode\n"
              "ERROR: unknown isolation level: -1 in function dbu_set_iso_level\n");
    // Unknown values are refused before a statement is sent, so the lock mode reported afterwards
    // is still the 1 set earlier.
    EXPECT_TRUE(env_->log().empty());
    EXPECT_EQ(dbu_get_lock_mode(), 1);
}

// The answer depends on the object tables being present in the open database: dropping relate
// alone turns it from 1 to 0. With no database open it is 0 as well, but with an error message.
TEST_F(UtilityTest, ObjectTablesTest) {
    EXPECT_EQ(dbu_is_cm(), 1);
    ASSERT_EQ(dbtbl_drop("relate"), 1);
    EXPECT_EQ(dbu_is_cm(), 0);
    ASSERT_EQ(dbu_close(), 1);
    ProdMsgCapture msgs;
    EXPECT_EQ(dbu_is_cm(), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR), "Database is not opened yet.\n");
}

TEST_F(UtilityTest, OpenChecksItsArguments) {
    ASSERT_EQ(dbu_close(), 1);
    env_->clear_log();
    ProdMsgCapture msgs;
    EXPECT_EQ(dbu_open(conn_.c_str(), 3, 0), 0);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "unknown mode 3 in function dbu_open\n"));
    msgs.clear();
    // The third argument, when it is 1, keeps a failed open silent. The same bad mode that was
    // reported just above now gives 0 and no message, and so do a name that is not there and one
    // that is too long.
    EXPECT_EQ(dbu_open(conn_.c_str(), 3, 1), 0);
    EXPECT_EQ(dbu_open("nosuch", 0, 1), 0);
    EXPECT_EQ(dbu_open(std::string(1024, 'd').c_str(), 0, 1), 0);
    EXPECT_TRUE(msgs.messages().empty());
    // A null name fails without a message even though messages are wanted here: the text compared
    // below holds the error for the long name and nothing else.
    EXPECT_EQ(dbu_open(nullptr, 0, 0), 0);
    const std::string long_name = std::string(1024, 'd');
    EXPECT_EQ(dbu_open_db(long_name.c_str(), 0), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR),
              "Could not create connection initilization structures for "
              "database " +
                  long_name + ".\n");
    // Names that would leave the server's directory never reach the client.
    for (const char* bad : {"../udb@x", "udb@a\\b", "udb@..", "u/db", "udb@s\x01"}) {
        msgs.clear();
        env_->clear_log();
        EXPECT_EQ(dbu_open_db(bad, 0), 0) << bad;
        EXPECT_EQ(env_->count("CONNECT"), 0) << bad;
        EXPECT_EQ(env_->count("PUT ENV"), 0) << bad;
    }
    EXPECT_EQ(dbu_is_open(), 0);
    // A bare name is on the default server.
    ASSERT_EQ(dbu_open_db("udb", 1), 1);
    // The current name is the one given to the open, without the default server added to it.
    EXPECT_STREQ(dbu_current_name(), "udb");
    EXPECT_EQ(dbu_fetch_long_val("select count(*) from control"), 3);
}

// The version is checked after the database is opened but before any transaction or lock, so an
// empty version leaves nothing to undo except the open database. Since dbu_unlock accepts the -1,
// a caller may pass on the result of dbu_lock without testing it first.
TEST_F(UtilityTest, LockFailsBeforeLockingWithoutVersion) {
    ASSERT_EQ(dbu_set_control(1, ""), 1);
    ASSERT_EQ(dbu_close(), 1);
    env_->clear_log();
    ProdMsgCapture msgs;
    EXPECT_EQ(dbu_lock(conn_.c_str()), -1);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Failed to identify a version number for database " + conn_));
    // The two blanks are intended: one ends the log's own prefix and the other is the first
    // character of the lock statement.
    EXPECT_EQ(env_->count("IMMEDIATE  lock"), 0);
    EXPECT_EQ(env_->count("LOCK"), 0);
    EXPECT_EQ(env_->count("BEGIN WORK"), 0);
    EXPECT_EQ(dbu_is_open(), 1);   // the opened database stays open
    EXPECT_EQ(dbu_unlock(-1), 1);  // nothing to release: no failure
}

TEST_F(UtilityTest, LockFailureReleasesWhatWasTaken) {
    ASSERT_EQ(dbu_close(), 1);
    // Makes one of the table locks fail partway. The locks belong to the transaction that dbu_lock
    // opened, so the rollback releases those already taken and brings the level back to 0.
    stv::testing::inject({" lock table compver", stv::testing::Op::Immediate, -243, -107, 0, 1});
    ProdMsgCapture msgs;
    EXPECT_EQ(dbu_lock(conn_.c_str()), -1);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Function: lock compver\nSTOLVAR: -243, ISAM: -107"));
    EXPECT_EQ(env_->count("ROLLBACK WORK"), 1);
    EXPECT_EQ(dbu_tx_level(), 0);
}

// The second process has a connection of its own, so locks taken by the test can refuse its
// statements.
class TwoProcessTest : public UtilityTest {};

TEST_F(TwoProcessTest, ShareLocksLetReadersAndOtherTablesThrough) {
    ASSERT_EQ(dbu_close(), 1);
    ProdMsgCapture msgs;
    // The result is the transaction level that holds the locks, and it has to be given back to
    // dbu_unlock to release them.
    const int level = dbu_lock(conn_.c_str());
    ASSERT_EQ(level, 1) << msgs.text(MSG_ERROR);
    EXPECT_TRUE(msgs.has(MSG_PLAIN, "opening database " + conn_ + "...\n"));
    EXPECT_TRUE(msgs.has(MSG_PLAIN, "locked database " + conn_ + "\n"));
    // Six tables are locked. As the rest of the test shows, compver is among them and release is
    // not.
    EXPECT_EQ(env_->count("IMMEDIATE  lock table"), 6);

    dbu_child::Child b;
    ASSERT_TRUE(b.call("open " + conn_ + " 0").ok);
    ASSERT_TRUE(b.call("lockmode 2").ok);
    auto r = b.call("value select count(*) from compver");
    // A call that hangs on the lock must not pass for a refusal, so the time-out is ruled out
    // before the result is looked at.
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(r.value, 0);
    r = b.call("exec insert into compver (name) values ('x')");
    ASSERT_FALSE(r.timed_out);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.messages.find("Function: dbu_exec\nSTOLVAR: -243, ISAM: -107\n"), std::string::npos)
        << r.messages;
    // An update is refused as well, even one that would change no row.
    r = b.call("exec update compver set owner = 'y'");
    ASSERT_FALSE(r.timed_out);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.messages.find("Function: dbu_exec\nSTOLVAR: -243, ISAM: -107\n"), std::string::npos)
        << r.messages;
    // release carries no share lock, so inserting and updating there works while compver is still
    // held.
    r = b.call("exec insert into release (name) values ('r1')");
    EXPECT_TRUE(r.ok) << r.messages;
    r = b.call("exec update release set name = 'r2' where name = 'r1'");
    EXPECT_TRUE(r.ok) << r.messages;

    EXPECT_EQ(dbu_unlock(level), 1);
    EXPECT_TRUE(msgs.has(MSG_PLAIN, "unlocked database.\n"));
    r = b.call("exec insert into compver (name) values ('x')");
    EXPECT_TRUE(r.ok) << r.messages;
    r = b.call("exec update compver set owner = 'y'");
    EXPECT_TRUE(r.ok) << r.messages;
    // The first insert was refused and the second went in, so the update found exactly one row.
    EXPECT_EQ(dbu_fetch_long_val("select count(*) from compver where owner = 'y'"), 1);
    EXPECT_TRUE(b.call("close").ok);
}

// The answers are 1 for in use, 2 for free and 3 for a name that leads to no database. The
// question itself must not leave a database open in the asking process.
TEST_F(TwoProcessTest, ActiveAnswersInUseFreeAndUnknown) {
    ASSERT_EQ(dbu_close(), 1);
    EXPECT_EQ(dbu_active(conn_.c_str()), 2);
    EXPECT_EQ(dbu_is_open(), 0);
    {
        // The block limits the life of the second process, so that the database is free again when
        // it is asked about afterwards.
        dbu_child::Child b;
        auto opened = b.call("open " + conn_ + " 0");
        ASSERT_TRUE(opened.ok) << opened.messages;
        EXPECT_EQ(dbu_active(conn_.c_str()), 1);
        auto r = b.call("active " + conn_);
        EXPECT_EQ(r.value, 1);  // open in the asking process itself
        EXPECT_TRUE(b.call("close").ok);
    }
    EXPECT_EQ(dbu_active(conn_.c_str()), 2);
    ProdMsgCapture msgs;
    EXPECT_EQ(dbu_active(env_->conn("nosuch").c_str()), 3);
    EXPECT_EQ(dbu_active(""), 3);
    EXPECT_EQ(dbu_active(nullptr), 3);
    EXPECT_EQ(dbu_active("udb@a\\b"), 3);
    EXPECT_EQ(dbu_is_open(), 0);
    ASSERT_EQ(dbu_open_db(conn_.c_str(), 0), 1);
    // An open database in this process decides the answer before the name matters: the same name
    // gave 3 while nothing was open.
    EXPECT_EQ(dbu_active(env_->conn("nosuch").c_str()), 1);  // a database is open here
}

}  // namespace
