// The space report on a real server: dbspaces rootdbs (the system
// databases), spare (empty) and vrx (a database, and one with free pages
// after a delete) give the golden report with the figures the database
// files have; the padded names of sysmaster's tables print trimmed; the
// figures agree with the pages that SQLite's dbstat counts; a server
// without sysmaster stops at the open; a failed statement exits 1.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/dbutil_fixture.h"
#include "fixtures/prod_fixture.h"
#include "foundation/os/msg.h"
#include "stvclient/stv.h"
#include "tools/dbsinfo/dbsinfo.h"
#include "tools/tool_router.h"

namespace {

using dbutil_fixture::DbuEnv;

// PRAGMA figures of a database file, read apart from the client.
struct Pages {
    // A file that cannot be opened leaves all four at zero; a query that fails gives -1. Either
    // way the assertions that a count is above zero catch it.
    long long count = 0, size = 0, free = 0, dbstat_bytes = 0;
};
// Opens the file read-only with SQLite itself, so the expected figures do not depend on the client
// library that the report uses. The sum over dbstat needs an SQLite built with that virtual table;
// otherwise the query does not prepare and the figure is -1.
Pages pages_of(const std::string& path) {
    Pages p;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return p;
    auto one = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        long long v = -1;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        // Finalizing a null statement does nothing, so the path where the prepare failed needs no
        // case of its own.
        sqlite3_finalize(st);
        return v;
    };
    p.count = one("PRAGMA page_count");
    p.size = one("PRAGMA page_size");
    p.free = one("PRAGMA freelist_count");
    // Page 1 belongs to sqlite_schema in dbstat, so every used page is counted.
    p.dbstat_bytes = one("SELECT coalesce(sum(pgsize), 0) FROM dbstat");
    sqlite3_close_v2(db);
    return p;
}

class SpaceTest : public ::testing::Test {
  protected:
    // Sets up three different dbspaces: the system databases, one with no database, and vrx with a
    // and b. Database b is filled with 200 rows of 2000 characters, about 400,000 bytes, and
    // emptied again, so that it has pages on its free list. The disconnect comes before any test
    // starts the tool.
    void SetUp() override {
        stv::register_runtime();
        ASSERT_TRUE(stv::server::create_system_databases(env_.server()));
        ASSERT_TRUE(stv::server::create_dbspace(env_.server(), "spare"));
        ASSERT_TRUE(env_.create_database("a"));
        ASSERT_TRUE(env_.create_database("b"));
        ASSERT_TRUE(stv::connect(env_.conn("b"), stv::Open::Shared));
        const std::string text(2000, 'x');
        for (int k = 0; k < 200; ++k) {
            const stv::In in[] = {stv::In::integer(10001 + k), stv::In::text(text)};
            ASSERT_TRUE(stv::execute_static(
                "insert into attrib (id, name, modify_time, textval, is_attr_of, has_attype) "
                "values (?, 'n', 1, ?, 10001, 10001)",
                in));
        }
        ASSERT_TRUE(stv::execute_immediate("delete from attrib"));
        ASSERT_TRUE(stv::disconnect());
        tool_ = env_.prod().install_program(vrxtest::prod_build_path("bin/vrxdb_dbsinfo_stv"),
                                            "bin/vrxdb_dbsinfo_stv");
    }
    std::string space_dir(const std::string& space) const {
        return env_.home() + "/stolvar/data/" + env_.server() + "/spaces/" + space;
    }
    // The section of one dbspace as the report must print it.
    std::string section(const std::string& space, const std::vector<std::string>& dbs) const {
        // Rebuilds the expected text from the files themselves, so the golden report follows any
        // change in how large a fresh database is. The order of dbs is the order of the printed
        // lines.
        std::string s = "\n\n--- dbspace " + space + " ---\n\nchunk files:\n";
        long long free_kb = 0;
        for (const std::string& db : dbs) {
            const std::string path = space_dir(space) + "/" + db + ".db";
            const Pages p = pages_of(path);
            // The division comes before the last factor, so sizes are cut down to whole units of 4
            // Kbytes. Ten pages of 1024 bytes are 10240 bytes, which gives 2 units and 8 Kbytes;
            // ten pages of 4096 bytes give 40.
            const long long total = p.count * p.size / 4096 * 4, nfree = p.free * p.size / 4096 * 4;
            free_kb += nfree;
            s += path + "  " + std::to_string(total) + " Kbytes total,  " + std::to_string(nfree) +
                 " Kbytes free.\n";
        }
        return s + "total free space:\t" + std::to_string(free_kb) + " Kbytes\n";
    }
    // Must stay above router_, whose initializer calls env_.home(); members are built in the order
    // of their declaration.
    DbuEnv env_;
    tooltest::ToolRouter router_{env_.home()};  // the tool programs' administrator record
    std::string tool_;
};

TEST_F(SpaceTest, GoldenReport) {
    // Without free pages in b, every free figure would be 0 and the comparison below would prove
    // little.
    ASSERT_GT(pages_of(env_.db_file("b")).free, 0);
    const std::string golden =
        section("rootdbs", {"sysadmin", "sysmaster", "sysuser", "sysutils"}) +
        section("spare", {}) + section("vrx", {"a", "b"});
    // The two extra words must change nothing. The whole report is expected on standard error,
    // with standard output empty.
    const vrxtest::ProdRun r = vrxtest::prod_run({tool_, "ignored", "arguments"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, golden);
    EXPECT_EQ(r.out, "");
    // Checks the expected text itself against a literal, so that a slip in section() cannot
    // quietly agree with the same slip in the tool.
    EXPECT_NE(golden.find("--- dbspace spare ---\n\nchunk files:\ntotal free space:\t0 Kbytes\n"),
              std::string::npos);
}

TEST_F(SpaceTest, SystemTableNamesArePadded) {
    ASSERT_TRUE(stv::connect("sysmaster@" + env_.server(), stv::Open::Shared));
    stv::Row row;
    ASSERT_TRUE(stv::select_one("select name from sysdbspaces where dbsnum = 3", {}, row));
    // The name column is 128 wide: 3 letters and 125 blanks. The file name column is 256 wide, so
    // the path under test must be shorter than that for the padding sum to hold.
    EXPECT_EQ(row.bytes(0), "vrx" + std::string(125, ' '));
    const stv::In in[] = {stv::In::integer(3)};
    ASSERT_TRUE(stv::select_one("select fname from syschunks where dbsnum = ?", in, row));
    const std::string a = space_dir("vrx") + "/a.db";
    EXPECT_EQ(row.bytes(0), a + std::string(256 - a.size(), ' '));
    ASSERT_TRUE(stv::select_one("select count(*) from syschunks", {}, row));
    // Four system databases plus a and b; the empty dbspace spare adds no row.
    EXPECT_EQ(row.integer(0), 6);
    stv::disconnect();
}

TEST_F(SpaceTest, FiguresAgreeWithTheUsedPages) {
    for (const char* db : {"a", "b"}) {
        const Pages p = pages_of(env_.db_file(db));
        ASSERT_GT(p.count, 0);
        // Each page is either in use, and counted by dbstat, or on the free list, so the two must
        // add up to the file size. Database b brings in the case where the free part is not zero.
        EXPECT_EQ(p.dbstat_bytes + p.free * p.size, p.count * p.size) << db;
    }
}

TEST_F(SpaceTest, NoSysmasterStopsAtTheOpen) {
    const std::string file = space_dir("rootdbs") + "/sysmaster.db";
    // Moving the one file away leaves the rest of the server whole, so the error must come from
    // opening sysmaster, before any section is printed. The file is put back at the end.
    std::filesystem::rename(file, file + ".away");
    const vrxtest::ProdRun r = vrxtest::prod_run({tool_});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not open database sysmaster."), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("--- dbspace"), std::string::npos);
    std::filesystem::rename(file + ".away", file);
}

TEST_F(SpaceTest, AFailedStatementExitsOne) {
    struct Case {
        stv::testing::Fault fault;
        const char* error;
    };
    // One fault each at opening, declaring and fetching, spread over the two cursors. The run is
    // in-process because an injected fault lives in the client of this process and would not reach
    // the installed program.
    for (const Case& c :
         {Case{{"dbscursor", stv::testing::Op::Open, -206, -111}, "open cursor failed (-206)\n"},
          Case{{"syscursor", stv::testing::Op::Declare, -201, 0}, "declare cursor failed (-201)\n"},
          Case{{"dbscursor", stv::testing::Op::Fetch, -244, -107, 1}, "fetch failed (-244)\n"}}) {
        stv::testing::inject(c.fault);
        vrxtest::ProdMsgCapture msgs;
        char prog[] = "vrxdb_dbsinfo_stv";
        char* argv[] = {prog, nullptr};
        EXPECT_EQ(dbsinfo_main(1, argv), 1) << c.error;
        stv::testing::clear_faults();
        EXPECT_TRUE(msgs.has(MSG_ERROR, c.error)) << c.error;
        // The ISAM line is expected even in the declare case, whose second code is 0.
        EXPECT_TRUE(msgs.has(MSG_ERROR, "ISAM ("));
        // The failure path must also disconnect; a connection left open would carry over into the
        // next case.
        EXPECT_FALSE(stv::is_connected());
    }
}

}  // namespace
