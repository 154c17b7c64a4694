// A bare engine serving one database through the dbi and rfc modules: the
// demo listing opens the database, starts remote calls and serves; a caller
// program counts component versions with a script query, and a query that
// tries a second statement selects nothing and changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "fixtures/child_proc.h"
#include "fixtures/pel_asm.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/served_home.h"

namespace {

using vrxtest::ProdRun;

std::string count_rows(const std::string& file, const char* table) {
    sqlite3* db = nullptr;
    std::string out = "?";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        const std::string sql = std::string("select count(*) from ") + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// The file's text once the engine has written it (bounded: the engine
// writes it right after its start-up).
std::string wait_for_file(const std::string& path) {
    for (int i = 0; i < 2000; ++i) {
        struct stat sb {};
        if (stat(path.c_str(), &sb) == 0 && sb.st_size > 0) return vrxtest::prod_read_file(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

TEST(DbiDemo, ServedCountAndReadOnlyScriptSql) {
    vrxtest::ServedHome served;
    ASSERT_TRUE(served.ready()) << served.why();
    const std::string lib = served.home().home() + "/lib/demo.a";
    const std::string stubs = vrxtest::pel_support_dir() + "/stubs/";
    ProdRun r = vrxtest::prod_run({vrxtest::prod_build_path("bin/vrx_pel"), "--archive", "-o", lib,
                                   std::string(VRX_SOURCE_DIR) + "/tests/pel/dbi_demo/demo.pasm",
                                   stubs + "repevent.pasm", stubs + "eisacs.pasm",
                                   stubs + "eisattr.pasm", stubs + "eiserr.pasm",
                                   stubs + "engine_startup.pasm", stubs + "security_manager.pasm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string addr_file = served.home().home() + "/demo.adr";
    vrxtest::ChildProc engine({vrxtest::prod_build_path("bin/vrx_eng"), "-l", lib, "demo", "serve",
                               served.db(), addr_file});
    ASSERT_TRUE(engine.started());
    const std::string addr = wait_for_file(addr_file);
    ASSERT_FALSE(addr.empty()) << "the engine wrote no address";

    const std::string versions = count_rows(served.db_file(), "compver");
    ASSERT_NE(versions, "0");
    auto count = [&](const std::string& query) {
        return vrxtest::prod_run({vrxtest::prod_build_path("bin/vrx_rfccall"), addr, "demo",
                                  "count", "s:" + query, "-t", "int"});
    };
    r = count("from compver");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, versions + "\n");
    r = count("from compver; delete from compver");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(count_rows(served.db_file(), "compver"), versions);
    engine.stop(SIGTERM);
}

}  // namespace
