// The client's remaining contracts: cursors at disconnect, own codes that
// real files give, serial limits, the process environment as fallback, the
// private environment's life, names unique across dbspaces.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "fixtures/stv_fixture.h"
#include "stvclient/stv.h"
#include "stvclient/stv_env.h"

using stv::In;
using stv::Row;

namespace {

class StvContract : public ::testing::Test {
 protected:
  void SetUp() override {
    stv::testing::reset_for_tests();
    dir_ = std::make_unique<stv_fixture::ServerDir>();
    stv::register_runtime();
  }
  void TearDown() override {
    stv::testing::reset_for_tests();
    dir_.reset();
  }
  int code() const { return stv::status().sqlcode; }
  std::unique_ptr<stv_fixture::ServerDir> dir_;
};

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
      {"insert into t values (null, 'x')", -7010},     // constraint
      {"insert into t values (1, 'xxxxx')", -7003},    // too long
      {"select nosuch from t", -7002},                 // unknown column
      {"insert into nosuch values (1)", -7002},        // unknown table
      {"create table t (a integer)", -7015},           // exists
      {"create database k with log", -7014},           // exists, other dbspace too
      {"select a from t where a = ?", -7004},          // host values missing
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(stv::execute_immediate(c.sql)) << c.sql;
    EXPECT_EQ(code(), c.code) << c.sql;
  }
  Row row;
  ASSERT_TRUE(stv::select_one("select count(*) from t", {}, row));
  EXPECT_EQ(row.integer(0), 0);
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
