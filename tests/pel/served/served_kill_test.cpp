// An engine killed in the middle of a transaction: session:hold writes in
// a level it leaves open and answers; after kill -9 every table holds what
// it held before (read by raw SQL), the database passes its integrity
// check, and a new engine opens it and commits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "fixtures/served_home.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dval.h"
#include "rfc/crfc/crfc.h"
#include "rfc/rfc/rfc.h"

namespace {

// Every row of every table, in a stable order, as text; a line of its own
// for a failure.
std::string snapshot(const std::string& file, const std::string& only_sql = "") {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open " + file;
    }
    std::string out;
    auto rows = [&](const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            out += "error: " + std::string(sqlite3_errmsg(db)) + "\n";
            return std::vector<std::string>{};
        }
        std::vector<std::string> lines;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string line;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const unsigned char* t = sqlite3_column_text(st, c);
                line += std::string(c ? "|" : "") + (t ? reinterpret_cast<const char*>(t) : "~");
            }
            lines.push_back(line);
        }
        sqlite3_finalize(st);
        return lines;
    };
    if (!only_sql.empty()) {
        for (const std::string& l : rows(only_sql)) out += l + "\n";
    } else {
        for (const std::string& table :
             rows("select name from sqlite_master where type = 'table' order by name")) {
            out += "[" + table + "]\n";
            for (const std::string& l : rows("select * from \"" + table + "\" order by rowid"))
                out += l + "\n";
        }
    }
    sqlite3_close(db);
    return out;
}

TEST(ServedKill, KillMidTransactionLeavesEveryTableAsBefore) {
    vrxtest::ServedHome served;
    ASSERT_TRUE(served.ready()) << served.why();
    ASSERT_TRUE(crfc_rfc_init());
    const std::string before = snapshot(served.db_file());
    ASSERT_NE(before.find("[control]"), std::string::npos) << before;

    vrxtest::EngineProc e = served.start();
    ASSERT_TRUE(e.ok) << e.failure << e.stderr_text();
    int32_t held = 0;
    ASSERT_TRUE(crfc_call(e.address.c_str(), crfc_result::integer(BT_INTEGER, &held), "session",
                          "hold", {}, 30))
        << emi_gettop(0) << e.stderr_text();
    EXPECT_NE(held, 0);
    ASSERT_EQ(kill(e.pid, SIGKILL), 0);
    EXPECT_EQ(e.wait(), -1);
    free_conn(e.address.c_str());

    EXPECT_EQ(snapshot(served.db_file()), before);
    EXPECT_EQ(snapshot(served.db_file(), "pragma integrity_check"), "ok\n");

    // A new engine opens the database and commits.
    vrxtest::EngineProc again = served.start();
    ASSERT_TRUE(again.ok) << again.failure << again.stderr_text();
    char* name = nullptr;
    const crfc_arg args[] = {crfc_arg::string("after"), crfc_arg::string("kill"),
                             crfc_arg::string("1")};
    ASSERT_TRUE(crfc_call(again.address.c_str(), crfc_result::string(&name), "demo",
                          "create_project", args, 30))
        << emi_gettop(0);
    EXPECT_STREQ(name, "after/asm/kill/1") << again.stderr_text();
    int32_t v = -1;
    ASSERT_TRUE(crfc_call(again.address.c_str(), crfc_result::integer(BT_INTEGER, &v), "session",
                          "stop", {}, 30));
    free_conn(again.address.c_str());
    EXPECT_EQ(again.wait(), 0) << again.stderr_text();
    EXPECT_EQ(snapshot(served.db_file(),
                       "select subsystem, cvtype, name, version from compver where "
                       "subsystem = 'after'"),
              "after|asm|kill|1\n");
    EXPECT_EQ(snapshot(served.db_file(), "pragma integrity_check"), "ok\n");
}

}  // namespace
