// Statistics updates sample each index rather than reading it whole, and
// still leave the planner an estimate for every index they cover.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>

#include "stv_test.h"

namespace {

// The statistics rows of the database file: index name -> its stat text.
std::map<std::string, std::string> stat1(const std::string& file) {
    std::map<std::string, std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT idx, stat FROM sqlite_stat1", -1, &st, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                const auto* idx = sqlite3_column_text(st, 0);
                const auto* stat = sqlite3_column_text(st, 1);
                if (idx != nullptr && stat != nullptr)
                    out[reinterpret_cast<const char*>(idx)] = reinterpret_cast<const char*>(stat);
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

class StvStatistics : public StvSchemaTest {};

TEST_F(StvStatistics, EveryFormLeavesAnEstimateForEachIndex) {
    ASSERT_TRUE(stv::execute_immediate("create table big (a integer, b integer)"));
    ASSERT_TRUE(stv::execute_immediate("create index big_a on big (a)"));
    ASSERT_TRUE(stv::execute_immediate("create index big_ab on big (a, b)"));
    ASSERT_TRUE(stv::prepare("ins", "insert into big (a, b) values (?, ?)"));
    ASSERT_TRUE(stv::begin_work());
    for (int i = 0; i < 20000; ++i) {
        const stv::In in[] = {stv::In::integer(i % 500), stv::In::integer(i)};
        ASSERT_TRUE(stv::execute("ins", in));
    }
    ASSERT_TRUE(stv::commit_work());
    const std::string file = dir_->db_file("d");
    for (const char* sql : {"UPDATE STATISTICS;", "UPDATE STATISTICS HIGH for table big( a ) ;",
                            "UPDATE STATISTICS LOW for table big( a, b ) ;"}) {
        ASSERT_TRUE(stv::execute_immediate(sql)) << sql << " " << code();
        const auto stats = stat1(file);
        for (const char* idx : {"big_a", "big_ab"}) {
            ASSERT_EQ(stats.count(idx), 1u) << sql << " " << idx;
            // "rows per-key...": an estimate of the table's rows comes first.
            EXPECT_GT(std::stol(stats.at(idx)), 0) << sql << " " << stats.at(idx);
        }
    }
}

}  // namespace
