// The client's remaining contracts: cursors at disconnect, own codes that
// real files give, serial limits, the process environment as fallback, the
// private environment's life, names unique across dbspaces.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fixtures/stv_fixture.h"
#include "stv_test.h"
#include "stvclient/stv.h"
#include "stvclient/stv_env.h"

using stv::In;
using stv::Row;

namespace {

using StvContract = StvTest;

TEST_F(StvContract, CursorsCloseAtDisconnectAndReopenOnTheNextConnection) {
    ASSERT_TRUE(stv_fixture::create_schema_database("c"));
    ASSERT_TRUE(stv::prepare("q", "select id from control order by id"));
    ASSERT_TRUE(stv::declare("qc", "q"));
    ASSERT_TRUE(stv::open("qc"));
    Row row;
    ASSERT_TRUE(stv::fetch("qc", row));
    ASSERT_TRUE(stv::disconnect());
    EXPECT_FALSE(stv::fetch("qc", row));
    EXPECT_EQ(code(), -7009);
    EXPECT_FALSE(stv::open("qc"));
    EXPECT_EQ(code(), -7005);
    ASSERT_TRUE(stv::connect("c", stv::Open::Shared));
    EXPECT_FALSE(stv::fetch("qc", row));  // closed, not resumed
    EXPECT_EQ(code(), -7009);
    ASSERT_TRUE(stv::open("qc"));  // re-prepared on the new connection
    ASSERT_TRUE(stv::fetch("qc", row));
    EXPECT_EQ(row.integer(0), 1);
    // Re-declaring replaces: the cursor now runs the other statement, closed.
    ASSERT_TRUE(stv::prepare("q2", "select info from control where id = 3"));
    ASSERT_TRUE(stv::declare("qc", "q2"));
    EXPECT_FALSE(stv::fetch("qc", row));
    EXPECT_EQ(code(), -7009);
    ASSERT_TRUE(stv::open("qc"));
    ASSERT_TRUE(stv::fetch("qc", row));
    EXPECT_EQ(row.bytes(0), "7.1.0");
}

TEST_F(StvContract, OwnCodesFromRealFiles) {
    ASSERT_TRUE(stv::execute_immediate("create database k in vrx with log"));
    ASSERT_TRUE(stv::execute_immediate("create table t (a integer not null, b varchar(4,0))"));
    struct Case {
        const char* sql;
        int code;
    } cases[] = {
        {"insert into t values (null, 'x')", -7010},   // constraint
        {"insert into t values (1, 'xxxxx')", -7003},  // too long
        {"select nosuch from t", -7002},               // unknown column
        {"insert into nosuch values (1)", -7002},      // unknown table
        {"create table t (a integer)", -7015},         // exists
        {"create database k with log", -7014},         // exists, other dbspace too
        {"select a from t where a = ?", -7004},        // host values missing
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(stv::execute_immediate(c.sql)) << c.sql;
        EXPECT_EQ(code(), c.code) << c.sql;
    }
    Row row;
    ASSERT_TRUE(stv::select_one("select count(*) from t", {}, row));
    EXPECT_EQ(row.integer(0), 0);
}

TEST_F(StvContract, UniqueIndexesKeepNullsDistinctAndCompareBytes) {
    ASSERT_TRUE(stv_fixture::create_schema_database("u"));
    ASSERT_TRUE(
        stv::prepare("ak", "insert into acckeys ( attr_name , attr_value ) values ( ? , ? )"));
    struct Case {
        In value;
        int code;
    } cases[] = {
        {In::null_of(stv::Type::Varchar), 0},
        {In::null_of(stv::Type::Varchar), 0},
        {In::varchar("Linux"), 0},
        {In::varchar("linux"), 0},
        {In::varchar("linux"), -239},
        {In::varchar(""), 0},
    };
    for (const Case& c : cases) {
        In in[] = {In::varchar("platform"), c.value};
        EXPECT_EQ(stv::execute("ak", in), c.code == 0) << c.value.bytes;
        EXPECT_EQ(code(), c.code) << c.value.bytes;
    }
    Row row;
    ASSERT_TRUE(stv::select_one("select count(*) from acckeys where attr_value is null", {}, row));
    EXPECT_EQ(row.integer(0), 2);
}

// Writes of a work that went to a file unlinked meanwhile can never be read:
// its commit must fail, not report success.
TEST_F(StvContract, WorkOnAVanishedFileDoesNotCommit) {
    ASSERT_TRUE(stv_fixture::create_schema_database("g"));
    ASSERT_TRUE(stv::begin_work());
    ASSERT_TRUE(stv::execute_immediate("insert into relate values ('r', 1, 2, 3)"));
    ASSERT_EQ(::unlink(dir_->db_file("g").c_str()), 0);
    EXPECT_FALSE(stv::commit_work());
    EXPECT_EQ(code(), -459);
    EXPECT_FALSE(stv::in_work());
}

TEST_F(StvContract, SerialsStayWithin32Bits) {
    ASSERT_TRUE(stv_fixture::create_schema_database("s"));
    ASSERT_TRUE(stv::execute_immediate("ALTER TABLE release MODIFY (id serial (2147483647))"));
    ASSERT_TRUE(stv::execute_immediate("insert into release (id, name) values (0, 'last')"));
    EXPECT_EQ(stv::status().second, 2147483647);
    // The next would be beyond 32 bits: refused, not wrapped.
    EXPECT_FALSE(stv::execute_immediate("insert into release (id, name) values (0, 'over')"));
    EXPECT_EQ(code(), -7003);
    EXPECT_EQ(stv::status().second, 0);
    Row row;
    ASSERT_TRUE(stv::select_one("select count(*) from release", {}, row));
    EXPECT_EQ(row.integer(0), 1);
    ASSERT_TRUE(stv::select_one("select max(id) from release", {}, row));
    EXPECT_EQ(row.integer(0), 2147483647);
}

TEST_F(StvContract, ProcessEnvironmentIsTheFallback) {
    std::string root = dir_->root();
    ASSERT_TRUE(stv::execute_immediate("create database p in vrx with log"));
    stv::testing::reset_for_tests();  // the private environment is gone
    stv::register_runtime();
    ASSERT_EQ(::setenv("STOLVARDIR", root.c_str(), 1), 0);
    ASSERT_EQ(::setenv("STOLVARSERVER", "srv", 1), 0);
    EXPECT_TRUE(stv::connect("p", stv::Open::Shared)) << code();
    ASSERT_TRUE(stv::put_env("STOLVARSERVER=nosrv"));  // the library's own wins
    EXPECT_FALSE(stv::connect("p", stv::Open::Shared));
    EXPECT_EQ(code(), -908);
    ::unsetenv("STOLVARDIR");
    ::unsetenv("STOLVARSERVER");
}

TEST_F(StvContract, PrivateValuesAreReplacedAndGoneAfterReset) {
    ASSERT_TRUE(stv::put_env("WIN32PASS=first-secret"));
    ASSERT_TRUE(stv::put_env("WIN32PASS=second"));
    EXPECT_EQ(stv::env::get("WIN32PASS"), "second");
    stv::testing::reset_for_tests();
    EXPECT_EQ(stv::env::get("WIN32PASS"), "");
    EXPECT_EQ(::getenv("WIN32PASS"), nullptr);
}

}  // namespace

namespace {

using stv_fixture::Child;

class StvBusy : public StvContract {
  protected:
    void SetUp() override {
        StvContract::SetUp();
        ASSERT_TRUE(stv_fixture::create_schema_database("d"));
    }
    std::unique_ptr<Child> child() {
        auto c = std::make_unique<Child>();
        for (std::string cmd :
             {"env STOLVARDIR=" + dir_->root(), std::string("env STOLVARSERVER=srv"),
              std::string("register"), std::string("log"), std::string("connect d shared")}) {
            auto r = c->call(cmd);
            EXPECT_TRUE(r.ok) << cmd << " " << r.sqlcode << (r.timed_out ? " (timed out)" : "");
        }
        return c;
    }
    static void expect(Child& c, const std::string& cmd, int sqlcode, int second) {
        auto r = c.call(cmd);
        EXPECT_EQ(r.ok, sqlcode == 0) << cmd << (r.timed_out ? " (timed out)" : "");
        EXPECT_EQ(r.sqlcode, sqlcode) << cmd;
        EXPECT_EQ(r.second, second) << cmd;
    }
};

// Another connection's write lock on the database file: "not wait" fails at
// once (final), a wait past the limit fails with the retry answer, "wait"
// announces itself and goes on at commit.
TEST_F(StvBusy, TheBackendWriteLockFollowsTheLockMode) {
    ASSERT_TRUE(stv::begin_work());
    ASSERT_TRUE(stv::execute_immediate("insert into acckeys values (0, 'platform', 'linux')"));
    auto c = child();
    expect(*c, "one select count(*) from acckeys", 0, 0);  // reads pass
    expect(*c, "exec set lock mode to not wait", 0, 0);
    expect(*c, "exec insert into bind values (1, 2, 3, 4, 0, 0, 0)", -243, -107);
    expect(*c, "exec set lock mode to wait", 0, 0);
    ASSERT_TRUE(c->call("limit 0").ok);
    expect(*c, "exec insert into bind values (1, 2, 3, 4, 0, 0, 0)", -243, -111);  // may retry
    ASSERT_TRUE(c->call("limit -1").ok);
    c->send("exec insert into bind values (1, 2, 3, 4, 0, 0, 0)");
    ASSERT_TRUE(c->wait_log("WAIT WRITE"));
    ASSERT_TRUE(stv::commit_work());
    auto r = c->reply();
    EXPECT_TRUE(r.ok) << r.sqlcode << "/" << r.second;
    Row row;
    ASSERT_TRUE(stv::select_one("select count(*) from bind", {}, row));
    EXPECT_EQ(row.integer(0), 1);
}

// The test limit on a table lock held by another connection.
TEST_F(StvBusy, TheTestLimitEndsATableLockWait) {
    ASSERT_TRUE(stv::begin_work());
    ASSERT_TRUE(stv::execute_immediate(" lock table attrib in share mode"));
    auto c = child();
    ASSERT_TRUE(c->call("limit 0").ok);
    expect(*c, "exec insert into attrib (id, name, is_attr_of) values (0, 'a', 1)", -243, -111);
    expect(*c, "begin", 0, 0);
    expect(*c, "exec lock table attrib in share mode", 0, 0);  // share locks share
    expect(*c, "rollback", 0, 0);
    ASSERT_TRUE(stv::rollback_work());
    expect(*c, "exec insert into attrib (id, name, is_attr_of) values (0, 'a', 1)", 0, 10001);
}

}  // namespace

namespace {

// After a disk-full or I/O error the backend may roll the whole transaction
// back by itself. The work's writes are then gone: nothing more may run in
// it (each statement would commit alone) and its commit must not report
// success; only the rollback goes on.
TEST_F(StvContract, WorkRolledBackByTheBackendIsRefusedUntilRollback) {
    ASSERT_TRUE(stv_fixture::create_schema_database("w"));
    const int32_t before = [] {
        Row r;
        return stv::select_one("select count(*) from release", {}, r) ? r.integer(0) : -1;
    }();
    ASSERT_TRUE(stv::begin_work());
    ASSERT_TRUE(stv::execute_immediate("insert into release (id, name) values (0, 'lost')"));
    stv::testing::backend_rolls_back();
    EXPECT_FALSE(stv::execute_immediate("insert into release (id, name) values (0, 'alone')"));
    EXPECT_EQ(code(), -7016);
    Row row;
    EXPECT_FALSE(stv::select_one("select count(*) from release", {}, row));
    EXPECT_EQ(code(), -7016);
    EXPECT_FALSE(stv::commit_work());
    EXPECT_EQ(code(), -7016);
    EXPECT_TRUE(stv::in_work());
    ASSERT_TRUE(stv::rollback_work());
    // Nothing of the work reached the file, and the next work runs normally.
    ASSERT_TRUE(stv::select_one("select count(*) from release", {}, row));
    EXPECT_EQ(row.integer(0), before);
    ASSERT_TRUE(stv::begin_work());
    ASSERT_TRUE(stv::execute_immediate("insert into release (id, name) values (0, 'kept')"));
    ASSERT_TRUE(stv::commit_work());
    ASSERT_TRUE(stv::select_one("select count(*) from release", {}, row));
    EXPECT_EQ(row.integer(0), before + 1);
}

}  // namespace
