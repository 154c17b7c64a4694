// The table list helpers on a real database: names, the list, create with
// an existing table, and the repair of compver through its work table.
#include "db/dbutil/tablem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "fixtures/dbutil_fixture.h"
#include "stvclient/stv.h"

namespace {

// These tests connect through the stv client itself instead of dbu_open_db, so the fixture
// registers the client runtime on its own and disconnects on its own.
class TablemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = std::make_unique<dbutil_fixture::DbuEnv>();
        stv::register_runtime();
    }
    // The connection goes first, then the state kept by the two modules, and the environment they
    // worked in last.
    void TearDown() override {
        if (stv::is_connected()) stv::disconnect();
        tablem::reset_for_tests();
        dbu::reset_for_tests();
        env_.reset();
    }
    long one(const std::string& sql) {
        stv::Row r;
        EXPECT_TRUE(stv::select_one(sql, {}, r)) << sql;
        return r.integer(0);
    }
    std::unique_ptr<dbutil_fixture::DbuEnv> env_;
};

TEST_F(TablemTest, NamesAndTheList) {
    EXPECT_EQ(tablem_is_table("attrib"), 1);
    // The "new" prefix names a work table of the repair and is not itself a supported table.
    EXPECT_EQ(tablem_is_table("newattrib"), 0);
    EXPECT_EQ(tablem_is_table(""), 0);
    EXPECT_STREQ(tablem_table_name(""), "");
    testing::internal::CaptureStderr();
    EXPECT_STREQ(tablem_table_name("nosuch"), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nERROR: 'nosuch' is not a supported table name\n\n");
    char** list = tablem_show_all();
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    // The list ends with an empty string, not a null pointer, so the loop has to test the first
    // character of each entry.
    for (char** p = list; **p != '\0'; ++p) names.push_back(*p);
    EXPECT_EQ(names, (std::vector<std::string>{"attrib", "bind", "bsite", "compver", "control",
                                               "relate", "release", "acckeys"}));
    // Both calls give the same array, so a caller must not free or change it.
    EXPECT_EQ(tablem_show_all(), list);
}

// compver exists beforehand, so creating all tables returns 0, but the run does not stop there:
// acckeys, the last name in the list, is still created. The repair must then keep the 3 rows,
// leave 20 indexes on compver and remove its work table newcompver.
TEST_F(TablemTest, CreateAllWithOneTableThereAndRepairOfCompver) {
    ASSERT_TRUE(stv::execute_immediate("create database tm in vrx with log"));
    ASSERT_TRUE(dbtbl_create_std(DBTBL_COMPVER));
    testing::internal::CaptureStderr();
    EXPECT_EQ(tablem_create_all(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: unable to define table compver"),
              std::string::npos);
    EXPECT_EQ(one("select count(*) from systables where tabname = 'acckeys'"), 1);
    ASSERT_TRUE(indexm_create_table_indexes("compver"));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(stv::execute_immediate("insert into compver (status, name) values ('ok', 'cv" +
                                           std::to_string(i) + "')"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(tablem_repair("compver"), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(one("select count(*) from compver"), 3);
    EXPECT_EQ(one("select count(*) from sysindices where tabname = 'compver'"), 20);
    EXPECT_EQ(one("select count(*) from systables where tabname = 'newcompver'"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tablem_drop("newcompver"), 0);
    testing::internal::GetCapturedStderr();
}

}  // namespace
