// The server's system databases, sysmaster's space tables and the full
// checkpoint: what is made and kept, what sysmaster shows after each
// connect, and when a checkpoint waits or refuses.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/stv_fixture.h"
#include "stv_test.h"
#include "stvclient/stv.h"

using stv_fixture::Child;

namespace {

// Adds to the base fixture a path into the server's spaces and a way to compare a whole select
// with one string. The tests use them to check where database files lie and what sysmaster lists;
// the checkpoint test works on a schema database with a second client as the writer.
class StvSpace : public StvTest {
  protected:
    std::string space(const std::string& name) const {
        return dir_->root() + "/data/srv/spaces/" + name;
    }
    // The rows of a two-column select as "a|b;" pairs, blanks trimmed.
    std::string rows(const std::string& sql) {
        std::string out;
        // These checks are EXPECT because ASSERT needs a function returning void. A failed fetch
        // ends the loop just as the last row does, so it shows up as a shorter string. Closing and
        // freeing the cursor lets the next call declare the same name.
        EXPECT_TRUE(stv::declare_static("rows_c", sql));
        EXPECT_TRUE(stv::open("rows_c"));
        stv::Row row;
        auto trim = [](std::string_view v) {
            while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
            return std::string(v);
        };
        while (stv::fetch("rows_c", row))
            out += trim(row.bytes(0)) + "|" + trim(row.bytes(1)) + ";";
        stv::close("rows_c");
        stv::free_cursor("rows_c");
        return out;
    }
};

TEST_F(StvSpace, SystemDatabasesAreMadeOnceInRootdbs) {
    ASSERT_TRUE(stv::server::create_system_databases("srv"));
    for (const char* db : {"sysmaster", "sysutils", "sysuser", "sysadmin"})
        EXPECT_EQ(stv::server::database_file("srv", db), space("rootdbs") + "/" + db + ".db");
    ASSERT_TRUE(stv::connect("sysutils@srv", stv::Open::Shared));
    ASSERT_TRUE(stv::execute_immediate("create table kept (id integer)"));
    ASSERT_TRUE(stv::disconnect());
    // The second call must succeed and leave the databases alone; the select from "kept" below
    // would fail if sysutils had been made anew.
    ASSERT_TRUE(stv::server::create_system_databases("srv"));
    ASSERT_TRUE(stv::connect("sysutils@srv", stv::Open::Shared));
    stv::Row row;
    EXPECT_TRUE(stv::select_one("select count(*) from kept", {}, row));
    // Refused both for a name with a slash and for a plain name that is not this fixture's server.
    EXPECT_FALSE(stv::server::create_system_databases("no/such"));
    EXPECT_FALSE(stv::server::create_system_databases("other"));
}

TEST_F(StvSpace, SysmasterShowsTheSpacesAsTheyAreAtConnect) {
    ASSERT_TRUE(stv::server::create_system_databases("srv"));
    ASSERT_TRUE(stv::server::create_dbspace("srv", "aaa"));
    ASSERT_TRUE(stv::connect("sysmaster@srv", stv::Open::Shared));
    // aaa takes number 1 although it was made after the system databases, which puts vrx at 3. The
    // filters on dbsnum below rely on these numbers.
    EXPECT_EQ(rows("select name , dbsnum from sysdbspaces"), "aaa|1;rootdbs|2;vrx|3;");
    EXPECT_EQ(rows("select dbsnum , fname from syschunks where dbsnum = 3"), "");
    const std::string master = space("rootdbs") + "/sysmaster.db";
    // The added bar makes the match cover the end of the file name; the size after it is left
    // open.
    EXPECT_NE(rows("select fname , chksize from syschunks where dbsnum = 2").find(master + "|"),
              std::string::npos);
    ASSERT_TRUE(stv::execute_immediate("create database late in vrx with log"));
    // A new connect is needed for sysmaster to list the file of the database just made.
    ASSERT_TRUE(stv::connect("sysmaster@srv", stv::Open::Shared));
    EXPECT_EQ(rows("select dbsnum , fname from syschunks where dbsnum = 3"),
              "3|" + space("vrx") + "/late.db;");
    // Other databases have no such tables.
    ASSERT_TRUE(stv::connect("late@srv", stv::Open::Shared));
    stv::Row row;
    EXPECT_FALSE(stv::select_one("select count(*) from sysdbspaces", {}, row));
}

// Takes the checkpoint through its refusals in turn: -7005 before a database is open, -243 while
// another client holds a write, and -7007 under a write of its own.
TEST_F(StvSpace, CheckpointWaitsForAWriterAsTheLockModeSays) {
    ASSERT_FALSE(stv::checkpoint());
    EXPECT_EQ(code(), -7005);
    ASSERT_TRUE(stv_fixture::create_schema_database("d"));
    // This second client works in the same server directory and leaves its insert uncommitted, so
    // its lock lasts until the commit further down.
    Child writer;
    for (const std::string& cmd :
         {"env STOLVARDIR=" + dir_->root(), std::string("env STOLVARSERVER=srv"),
          std::string("register"), std::string("connect d shared"), std::string("begin"),
          std::string("exec insert into release (id, name) values (0, 'r')")})
        ASSERT_TRUE(writer.call(cmd).ok) << cmd;
    ASSERT_TRUE(stv::execute_immediate("set lock mode to not wait"));
    EXPECT_FALSE(stv::checkpoint());
    EXPECT_EQ(code(), -243);
    ASSERT_TRUE(stv::execute_immediate("set lock mode to wait"));
    // In waiting mode the refusal comes only when the limit runs out; 100 milliseconds keeps the
    // test short.
    stv::testing::set_lock_wait_limit(std::chrono::milliseconds(100));
    EXPECT_FALSE(stv::checkpoint());
    EXPECT_EQ(code(), -243);
    ASSERT_TRUE(writer.call("commit").ok);
    // The lock mode is unchanged since the last refusal, so only the writer's commit can explain
    // the success.
    EXPECT_TRUE(stv::checkpoint()) << code();
    // Not under a write of our own.
    ASSERT_TRUE(stv::begin_work());
    ASSERT_TRUE(stv::execute_immediate("insert into release (id, name) values (0, 's')"));
    EXPECT_FALSE(stv::checkpoint());
    EXPECT_EQ(code(), -7007);
    ASSERT_TRUE(stv::rollback_work());
}

}  // namespace
