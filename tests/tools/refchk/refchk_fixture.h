// A checker test's world: a server with databases made from statements,
// the checker run in-process, a row count.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fixtures/dbutil_fixture.h"
#include "stvclient/stv.h"
#include "tools/dbchk/dbchk.h"
#include "tools/tool_router.h"

// Builds databases from SQL through short client connections, then calls the checker's main
// function in the test's own process and returns its exit status. make() creates and fills a
// database, exec() changes it later and count() reads one number back. exec() and count() each
// open and close their own connection, so run() can follow them directly.
class RefchkTest : public ::testing::Test {
  protected:
    // The checker and the client keep state in the process, so it is reset before and after each
    // test. Unsetting the variable keeps a value from the caller's shell from switching the mode.
    void SetUp() override {
        stv::register_runtime();
        dbchk::reset_for_tests();
        unsetenv("VRX_REFCHK_REPORT_ONLY");
    }
    void TearDown() override {
        stv::testing::clear_faults();
        dbchk::reset_for_tests();
        unsetenv("VRX_REFCHK_REPORT_ONLY");
    }
    void make(const std::string& db, const std::vector<std::string>& sql) {
        ASSERT_TRUE(env_.create_database(db, true));
        exec(db, sql);
    }
    // A failed ASSERT leaves only this helper; the calling test goes on.
    void exec(const std::string& db, const std::vector<std::string>& sql) {
        ASSERT_TRUE(stv::connect(env_.conn(db), stv::Open::Shared));
        for (const std::string& s : sql)
            ASSERT_TRUE(stv::execute_immediate(s)) << stv::status().sqlcode << " " << s;
        ASSERT_TRUE(stv::disconnect());
    }
    long count(const std::string& db, const std::string& select) {
        EXPECT_TRUE(stv::connect(env_.conn(db), stv::Open::Shared));
        stv::Row row;
        EXPECT_TRUE(stv::select_one(select, {}, row));
        const long n = row.integer(0);
        stv::disconnect();
        return n;
    }
    int run(const std::string& db) {
        const std::string c = env_.conn(db);
        char* argv[] = {const_cast<char*>("vrxdb_refchk_stv"), const_cast<char*>(c.c_str()),
                        nullptr};
        return dbchk_main(2, argv);
    }
    dbutil_fixture::DbuEnv env_;
    // Must stay declared after env_, because members are initialised in that order and this one
    // reads env_.home().
    tooltest::ToolRouter router_{env_.home()};  // the tool programs' administrator record
};
