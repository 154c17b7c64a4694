// Table and index maintenance on real database files: the 40 indexes
// created, checked, dropped and repaired by name, table and all; the tables
// created from the catalogue, dropped, renamed and copied in windows of
// rowids; the serial reset; names refused before any statement.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "db/dbutil/db_index.h"
#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "fixtures/dbutil_fixture.h"
#include "fixtures/prod_fixture.h"
#include "foundation/os/capture.h"
#include "foundation/os/msg.h"
#include "stvclient/stv.h"

namespace {

using dbutil_fixture::DbuEnv;

// Gives each test a new environment with its own database, holding the catalogue tables but none
// of their indexes, opened through the utility layer. The tests judge the work mainly by counting
// entries in the client's statement log.
class MaintenanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = std::make_unique<DbuEnv>();
        ASSERT_TRUE(env_->create_database("mdb")) << stv::status().sqlcode;
        ASSERT_EQ(dbu_open_db(env_->conn("mdb").c_str(), 0), 1);
        // Creating and opening the database leave entries in the log; dropping them lets a test
        // count its own statements from zero.
        env_->clear_log();
    }
    void TearDown() override {
        // SetUp may have stopped before the open, and a test may have closed the database. The
        // connection has to go before the environment it depends on.
        if (dbu_is_open()) dbu_close();
        env_.reset();
    }

    // Statements that reached the client as SQL text.
    int statements() const { return env_->count("IMMEDIATE") + env_->count("STATIC"); }

    // A failed query gives -1, which can never equal an expected row count.
    long count_of(const std::string& table) {
        return dbu_fetch_long_val(("select count(*) from " + table).c_str());
    }

    // Inserts the given ids in one transaction. Row 1004 gets the name n1004 and the owner o,
    // values that the copy tests look for afterwards.
    bool insert_ids(const std::string& table, const std::vector<int>& ids) {
        if (!stv::begin_work()) return false;
        for (int id : ids) {
            const std::string name = "n" + std::to_string(id);
            const stv::In in[] = {stv::In::integer(id), stv::In::varchar(name),
                                  stv::In::varchar("o")};
            if (!stv::execute_static("insert into " + table + " (id, name, owner) values (?, ?, ?)",
                                     in))
                return false;
        }
        return stv::commit_work();
    }

    std::unique_ptr<DbuEnv> env_;
};

TEST_F(MaintenanceTest, FreshDatabaseGetsAllIndexesAndChecksClean) {
    ASSERT_EQ(indexm_create_all_indexes(), 1);
    // The log is counted as well as the result, which shows that one statement was sent per index.
    EXPECT_EQ(env_->count("IMMEDIATE create"), 40);
    int bad = 0, missing = 0;
    EXPECT_EQ(indexm_check_all_indexes(&bad, &missing), 1);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(missing, 0);
    // Counters only grow.
    bad = 5;
    // The check adds to the caller's counters and does not set them, so 5 and 7 must survive a
    // check that finds nothing. Callers have to start them at 0 themselves.
    missing = 7;
    EXPECT_EQ(indexm_check_table_indexes("compver", &bad, &missing), 1);
    EXPECT_EQ(bad, 5);
    EXPECT_EQ(missing, 7);
}

TEST_F(MaintenanceTest, MissingIndexIsWarnedCountedAndRepaired) {
    ASSERT_EQ(indexm_create_index(""), 1);  // empty name: every index
    ASSERT_EQ(indexm_drop_index("cv_owner"), 1);
    vrxtest::ProdMsgCapture msgs;
    int bad = 0, missing = 0;
    // The result says that the check could be carried out; a missing index shows up in the counter
    // and as a warning, not as a failure.
    EXPECT_EQ(indexm_check_all_indexes(&bad, &missing), 1);
    EXPECT_EQ(missing, 1);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(msgs.text(MSG_WARNING), "Index cv_owner does NOT exist!\n");

    msgs.clear();
    // Dropping a missing index fails and is reported; the repair goes on.
    EXPECT_EQ(indexm_drop_index("cv_owner"), 0);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Function: dbu_exec"));
    // Repair means drop, then create. The drop fails here because the index is gone, and the
    // repair still succeeds since the create works.
    EXPECT_EQ(indexm_repair_index("cv_owner"), 1);
    // Set back by hand, because the count of 1 from the earlier check would otherwise remain.
    missing = 0;
    EXPECT_EQ(indexm_check_index("cv_owner", &bad, &missing), 1);
    EXPECT_EQ(missing, 0);
}

TEST_F(MaintenanceTest, UnknownNamesTouchNothing) {
    testcap::Capture cap;
    int bad = 0, missing = 0;
    EXPECT_EQ(indexm_create_index("cv_nam"), 0);
    EXPECT_EQ(indexm_drop_index("cv_nam"), 0);
    EXPECT_EQ(indexm_repair_index("cv_nam"), 0);
    EXPECT_EQ(indexm_check_index("cv_nam", &bad, &missing), 0);
    // The name is looked up before any work starts, so a near miss must not fall through to the
    // meaning of an empty name, which is every index.
    EXPECT_EQ(indexm_create_table_indexes("compvers"), 0);
    EXPECT_EQ(indexm_repair_table_indexes("compvers"), 0);
    EXPECT_EQ(dbtbl_drop("x; drop table compver"), 0);
    EXPECT_EQ(dbtbl_create(DBTBL_COMPVER, "cv tmp"), 0);
    EXPECT_EQ(dbtbl_rename("compver", "a;b"), 0);
    EXPECT_EQ(dbtbl_copy_all("compver", "x'y"), 0);
    // The whole argument has to be a table name, so a condition added to it is refused. The
    // failure value is -1 because 0 is a valid row count.
    EXPECT_EQ(dbtbl_row_count("compver where 1=1"), -1);
    EXPECT_EQ(dbtbl_max_rowid(""), -1);
    const std::string err = cap.err();
    EXPECT_NE(err.find("\nERROR: 'cv_nam' is not a supported index name\n\n"), std::string::npos);
    EXPECT_NE(err.find("\nERROR: 'compvers' is not a supported table name\n\n"),
              std::string::npos);
    EXPECT_NE(err.find("\nERROR: 'x; drop table compver' is not a supported table name\n\n"),
              std::string::npos);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(missing, 0);
    // These two counts must be taken before the row count below, which runs a statement itself.
    EXPECT_EQ(statements(), 0) << env_->log_text();
    EXPECT_EQ(env_->count("PREPARE"), 0);
    EXPECT_EQ(count_of("compver"), 0);  // still there
}

TEST_F(MaintenanceTest, IdIndexesApart) {
    // With true, just the id indexes of attrib, bsite and compver are made; with false, the other
    // 37. Together the two calls give all 40, with none made twice.
    ASSERT_EQ(indexm_create_id_indexes(true), 1);
    EXPECT_EQ(env_->count("IMMEDIATE create"), 3);
    EXPECT_EQ(env_->count("IMMEDIATE create unique index attrib_id on attrib (id)"), 1);
    EXPECT_EQ(env_->count("IMMEDIATE create unique index bsite_id on bsite (id)"), 1);
    EXPECT_EQ(env_->count("IMMEDIATE create unique index cv_id on compver (id)"), 1);
    int bad = 0, missing = 0;
    // Takes up the warnings for the 37 indexes that do not exist yet.
    vrxtest::ProdMsgCapture msgs;
    EXPECT_EQ(indexm_check_all_indexes(&bad, &missing), 1);
    EXPECT_EQ(missing, 37);
    // Without this, the three creates of the first call would be counted again and give 40 in
    // place of 37.
    env_->clear_log();
    ASSERT_EQ(indexm_create_id_indexes(false), 1);
    EXPECT_EQ(env_->count("IMMEDIATE create"), 37);
    missing = 0;
    EXPECT_EQ(indexm_check_all_indexes(&bad, &missing), 1);
    EXPECT_EQ(missing, 0);
}

TEST_F(MaintenanceTest, TableIndexesAndVerboseLines) {
    dbu_set_verbose(1);
    vrxtest::ProdMsgCapture msgs;
    testcap::Capture cap;
    EXPECT_EQ(indexm_create_table_indexes("bind"), 1);
    EXPECT_EQ(indexm_repair_table_indexes("bind"), 1);
    EXPECT_EQ(indexm_drop_table_indexes("bind"), 1);
    // The twelve lines are three creates, the repair's three drops and three creates, and three
    // final drops. The order shows that a table repair drops the table's whole set before it
    // creates the first index again.
    EXPECT_EQ(msgs.text(MSG_PLAIN),
              "Creating index bind_bsasm ...\nCreating index bind_childasm ...\n"
              "Creating index bind_asmpar ...\n"
              "Dropping index bind_bsasm ...\nDropping index bind_childasm ...\n"
              "Dropping index bind_asmpar ...\n"
              "Creating index bind_bsasm ...\nCreating index bind_childasm ...\n"
              "Creating index bind_asmpar ...\n"
              "Dropping index bind_bsasm ...\nDropping index bind_childasm ...\n"
              "Dropping index bind_asmpar ...\n");
    // The repair heading goes straight to standard output, while the lines for single indexes go
    // through the message system. The two are therefore captured apart.
    EXPECT_EQ(cap.out(), "\nRepairing indexes for the bind table ...\n");
    // The verbose switch is process-wide and the fixture does not reset it, so the test has to
    // turn it off for the tests that follow.
    dbu_set_verbose(0);
}

TEST_F(MaintenanceTest, SecondIndexOfSameNameFailsWithStatement) {
    ASSERT_EQ(indexm_create_index("cv_status"), 1);
    vrxtest::ProdMsgCapture msgs;
    // The catalogue call takes an id, not a name. Its error message repeats the full statement,
    // including the double space of an index that is not unique.
    EXPECT_EQ(dbinx_create(dbinx_identify("cv_status")), 0);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Failed to create index - cv_status: create  index cv_status "
                                    "on compver (status)\n"))
        << msgs.text(MSG_ERROR);
    // Several indexes: every step runs, the result tells of the failure.
    env_->clear_log();
    EXPECT_EQ(indexm_create_table_indexes("compver"), 0);
    // The log counts attempts, so the create of cv_status that fails is among the 20, and the
    // indexes after it are still tried.
    EXPECT_EQ(env_->count("IMMEDIATE create"), 20);
}

// Works without the fixture because it needs a database in which the catalogue tables do not exist
// yet.
TEST(MaintenanceSchema, CatalogueTablesHaveTheirColumnsInOrder) {
    DbuEnv env;
    stv::register_runtime();
    ASSERT_TRUE(stv::execute_immediate("create database tdb in vrx with log"));
    // The database is created over a direct client connection, which is given up before the
    // utility layer opens its own.
    ASSERT_TRUE(stv::disconnect());
    ASSERT_EQ(dbu_open_db(env.conn("tdb").c_str(), 0), 1);
    for (int t = 1; t <= DBTBL_NUM_TABLES; ++t) ASSERT_EQ(dbtbl_create_std(t), 1) << t;
    ASSERT_EQ(dbu_close(), 1);

    // The file is read with SQLite itself, after the utility layer has closed it. The column order
    // is thus checked in what was stored and not in what the client reports.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(env.db_file("tdb").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    for (int t = 1; t <= DBTBL_NUM_TABLES; ++t) {
        const dbtbl_entry* e = dbtbl_identify_from_id(t);
        std::vector<std::string> want, got;
        for (const dbtbl_column* c = e->columns; c->column_name; ++c) want.emplace_back(c->column_name);
        sqlite3_stmt* st = nullptr;
        const std::string sql = std::string("pragma table_info(") + e->table_name + ")";
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        while (sqlite3_step(st) == SQLITE_ROW)
            got.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
        sqlite3_finalize(st);
        EXPECT_EQ(got, want) << e->table_name;
    }
    sqlite3_close(db);
}

TEST_F(MaintenanceTest, CopyRunsWindowsOfThousandRowids) {
    ASSERT_EQ(dbtbl_create(DBTBL_COMPVER, "cv_src"), 1);
    ASSERT_EQ(dbtbl_create(DBTBL_COMPVER, "cv_dst"), 1);
    std::vector<int> ids;
    // Ids 5 to 2005 are 2001 rows, one more than two full windows, so a third window is needed for
    // the last row.
    for (int id = 5; id <= 2005; ++id) ids.push_back(id);
    ASSERT_TRUE(insert_ids("cv_src", ids));
    // The rowid follows the serial id, which is why the windows below can be predicted from the
    // inserted ids.
    EXPECT_EQ(dbtbl_min_rowid("cv_src"), 5);
    EXPECT_EQ(dbtbl_max_rowid("cv_src"), 2005);
    env_->clear_log();
    dbu_set_verbose(1);
    testcap::Capture cap;
    EXPECT_EQ(dbtbl_copy_all("cv_src", "cv_dst"), 1);
    // Three of the six dots belong to the heading, and one more is printed for each of the three
    // windows.
    EXPECT_EQ(cap.out(), "Copying table cv_src to cv_dst ......\n2001 row(s) copied\n");
    dbu_set_verbose(0);
    EXPECT_EQ(env_->count("IMMEDIATE insert into cv_dst select * from cv_src where rowid between 5 "
                          "and 1004"),
              1);
    EXPECT_EQ(env_->count("IMMEDIATE insert into cv_dst select * from cv_src where rowid between "
                          "1005 and 2004"),
              1);
    // The upper end is always the start plus 999 and is not cut down to the highest rowid, 2005.
    EXPECT_EQ(env_->count("IMMEDIATE insert into cv_dst select * from cv_src where rowid between "
                          "2005 and 3004"),
              1);
    EXPECT_EQ(env_->count("IMMEDIATE insert"), 3);
    // Every window is a transaction of its own, so a large copy is not held in a single one.
    EXPECT_EQ(env_->count("BEGIN WORK"), 3);
    EXPECT_EQ(env_->count("COMMIT WORK"), 3);
    EXPECT_EQ(count_of("cv_dst"), 2001);
    // Row 1004 is the last of the first window; finding it exactly once shows that neighbouring
    // windows neither overlap nor leave a gap.
    EXPECT_EQ(dbu_fetch_long_val("select count(*) from cv_dst where id = 1004 and name = 'n1004'"),
              1);
}

TEST_F(MaintenanceTest, CopySparseAndSingleRowAndEmpty) {
    ASSERT_EQ(dbtbl_create(DBTBL_COMPVER, "cv_src"), 1);
    ASSERT_EQ(dbtbl_create(DBTBL_COMPVER, "cv_dst"), 1);
    ASSERT_EQ(dbtbl_create(DBTBL_COMPVER, "cv_empty"), 1);
    // The two ids lie almost two thousand million apart. Each window starts at the next rowid that
    // exists, so two statements are enough; stepping on by 1000 would take about two million.
    ASSERT_TRUE(insert_ids("cv_src", {10001, 2000000000}));
    env_->clear_log();
    testcap::Capture cap;
    EXPECT_EQ(dbtbl_copy_all("cv_src", "cv_dst"), 1);
    EXPECT_EQ(env_->count("IMMEDIATE insert"), 2);
    EXPECT_EQ(env_->count("IMMEDIATE insert into cv_dst select * from cv_src where rowid between "
                          "2000000000 and 2000000999"),
              1);
    EXPECT_EQ(count_of("cv_dst"), 2);
    // The dot for each window is printed even when verbose is off; just the heading and the row
    // count depend on that switch.
    EXPECT_EQ(cap.out(), "..");

    // An empty source copies nothing and is no failure.
    env_->clear_log();
    dbu_set_verbose(1);
    testcap::Capture cap2;
    EXPECT_EQ(dbtbl_copy_all("cv_empty", "cv_dst"), 1);
    dbu_set_verbose(0);
    // No window ran, so the heading keeps its three dots. The 2 equals the rows that cv_dst
    // already held from the first copy.
    EXPECT_EQ(cap2.out(), "Copying table cv_empty to cv_dst ...\n2 row(s) copied\n");
    EXPECT_EQ(cap2.err(), "");
    EXPECT_EQ(env_->count("IMMEDIATE insert"), 0);
}

TEST_F(MaintenanceTest, CopyWithColumnList) {
    ASSERT_EQ(dbtbl_create(DBTBL_COMPVER, "cv_src"), 1);
    ASSERT_EQ(dbtbl_create(DBTBL_COMPVER, "cv_dst"), 1);
    ASSERT_TRUE(insert_ids("cv_src", {10001}));
    env_->clear_log();
    // Three forms in one list: a column under its own name, a column filled from another one, and
    // a column filled from an expression.
    const char* cols[] = {"id", "name=owner", "version='v' || name", nullptr};
    testcap::Capture cap;
    EXPECT_EQ(dbtbl_copy("cv_src", "cv_dst", cols), 1);
    EXPECT_EQ(env_->count("IMMEDIATE insert into cv_dst (id,name,version) select id,owner,'v' || "
                          "name from cv_src where rowid between 10001 and 11000"),
              1)
        << env_->log_text();
    // The source row has the name n10001 and the owner o. The copy therefore has the name o and,
    // from 'v' || name, the version vn10001.
    EXPECT_EQ(dbu_fetch_long_val("select count(*) from cv_dst where id = 10001 and name = 'o' and "
                                 "version = 'vn10001'"),
              1);
}

TEST_F(MaintenanceTest, FailedWindowIsRolledBackAndFails) {
    ASSERT_EQ(dbtbl_create(DBTBL_COMPVER, "cv_src"), 1);
    ASSERT_TRUE(insert_ids("cv_src", {10001}));
    ASSERT_EQ(dbtbl_create(DBTBL_RELEASE, "rel_dst"), 1);  // other columns: the insert fails
    env_->clear_log();
    testcap::Capture cap;
    vrxtest::ProdMsgCapture msgs;
    EXPECT_EQ(dbtbl_copy_all("cv_src", "rel_dst"), 0);
    EXPECT_EQ(env_->count("ROLLBACK WORK"), 1);
    // A transaction left open would hinder the next begin, so the failed copy must end its own
    // before it returns.
    EXPECT_EQ(dbu_in_transaction(), 0);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Function: dbu_exec"));
}

TEST_F(MaintenanceTest, CopyDropRenameKeepsSerialsAbove) {
    // The id 500000 lies far above the other two, so a serial counter that simply counted the
    // copied rows would be noticed.
    ASSERT_TRUE(insert_ids("compver", {10001, 10002, 500000}));
    ASSERT_EQ(dbtbl_create(DBTBL_COMPVER, "compver_new"), 1);
    {
        testcap::Capture cap;
        ASSERT_EQ(dbtbl_copy_all("compver", "compver_new"), 1);
    }
    // The old table has to be dropped first, because the rename needs the name compver to be free.
    ASSERT_EQ(dbtbl_drop_std(DBTBL_COMPVER), 1);
    ASSERT_EQ(dbtbl_rename("compver_new", "compver"), 1);
    const stv::In in[] = {stv::In::varchar("fresh")};
    ASSERT_TRUE(stv::execute_static("insert into compver (name) values (?)", in));
    // The new serial value is read from the status right after the insert, before a later
    // statement can replace it.
    const int32_t id = stv::status().second;
    EXPECT_GT(id, 500000);
    EXPECT_EQ(dbtbl_max_rowid("compver"), id);
    // Three copied rows and the fresh one make 4.
    EXPECT_EQ(dbtbl_row_count("compver"), 4);
}

TEST_F(MaintenanceTest, SerialReset) {
    env_->clear_log();
    EXPECT_EQ(dbtbl_set_serials(), 1);
    EXPECT_EQ(statements(), 0);
    // With the tables still empty, the log must hold no entry of any kind, not just no SQL text.
    EXPECT_TRUE(env_->log().empty()) << env_->log_text();
    EXPECT_EQ(dbtbl_set_serial(DBTBL_BIND, 5000), 1);  // no serial column: nothing to do
    EXPECT_EQ(statements(), 0);
    EXPECT_EQ(dbtbl_set_serial(DBTBL_RELEASE, 70000), 1);
    EXPECT_EQ(env_->count("IMMEDIATE ALTER TABLE release MODIFY (id serial (70000))"), 1);
    const stv::In in[] = {stv::In::varchar("r1")};
    ASSERT_TRUE(stv::execute_static("insert into release (name) values (?)", in));
    // The number given is the next value to be used, so the first new row may get 70000 itself.
    EXPECT_GE(stv::status().second, 70000);
}

}  // namespace
