// The database list on a real server: the golden listings with no option,
// -l and -c; each system database missing in turn; a database held
// exclusively elsewhere; a server with more databases than the old fixed
// buffer held; the argument rule; the sorted-list helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/dbutil_fixture.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/stv_fixture.h"
#include "foundation/os/msg.h"
#include "stvclient/stv.h"
#include "tools/common/tool_start.h"
#include "tools/names/names.h"
#include "tools/tool_router.h"

namespace {

using dbutil_fixture::DbuEnv;

// Sets up a server whose user databases are a (complete), b (older version and path) and c (no
// tables). Tests call the installed program through tool_ when the streams matter, or names_main
// through run() when the message levels matter.
class DbListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stv::register_runtime();
        ASSERT_TRUE(stv::server::create_system_databases(env_.server()));
        // A further database whose name begins with sysmaster. The listings expect neither it nor
        // the four system databases.
        ASSERT_TRUE(stv::execute_immediate("create database sysmaster_copy in rootdbs with log"));
        ASSERT_TRUE(env_.create_database("a"));
        ASSERT_TRUE(env_.create_database("b"));
        ASSERT_TRUE(stv::connect(env_.conn("b"), stv::Open::Shared));
        // b gets its own version in control row 1 and its path in row 10001, which is where the
        // 3.1 and /old/b/ of the long listing come from.
        ASSERT_TRUE(stv::execute_immediate("update control set info = '3.1' where id = 1"));
        ASSERT_TRUE(stv::execute_immediate(
            "insert into control (id, nextid, info) values (10001, 0, '/old/b/')"));
        // c stays without tables, so the tool finds no version or path in it and has to fall back
        // to its placeholder texts.
        ASSERT_TRUE(stv::execute_immediate("create database c in vrx with log"));
        // Creating a database makes it current, so this ends the connection to c before the tool
        // runs.
        ASSERT_TRUE(stv::disconnect());
        tool_ = env_.prod().install_program(vrxtest::prod_build_path("bin/vrxdb_names_stv"),
                                            "bin/vrxdb_names_stv");
    }
    int run(std::vector<std::string> args) {
        // Added before the pointers are collected, because an insert may move the strings they
        // point to.
        args.insert(args.begin(), "vrxdb_names_stv");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return names_main(static_cast<int>(args.size()), argv.data());
    }
    // Path of the file that holds a database of the rootdbs space. Renaming that file makes the
    // database disappear from the server's list without dropping it.
    std::string rootdbs(const std::string& db) const {
        return env_.home() + "/stolvar/data/" + env_.server() + "/spaces/rootdbs/" + db + ".db";
    }
    // Declared before router_, which needs its home directory during construction.
    DbuEnv env_;
    tooltest::ToolRouter router_{env_.home()};  // the tool programs' administrator record
    std::string tool_;
};

// The exact -l output: names are padded to 20 columns and versions to 10, and the total counts the
// three user databases only.
const char* kLong =
    "Stolvar Dbname      Version    Database Path\n"
    "==================== ========== =======================\n"
    "a                    5.0.1      /dbs/\n"
    "b                    3.1        /old/b/\n"
    "c                    Unknown    dbpath not available\n"
    "\nThere is a total of 3 databases.\n\n";

TEST_F(DbListTest, GoldenListings) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // On a complete server -c prints the same list as no option; its verdict on the system
    // databases is a debug message, checked further down.
    for (const Case& c : {Case{{}, "a\nb\nc\n"}, Case{{"-l"}, kLong}, Case{{"-c"}, "a\nb\nc\n"}}) {
        std::vector<std::string> argv = {tool_};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const vrxtest::ProdRun r = vrxtest::prod_run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "" : c.args[0]);
        // With all system databases in place the error stream must not report a missing one.
        EXPECT_EQ(r.err.find("database does not exist"), std::string::npos) << r.err;
    }
    // Run in-process this time, so that the debug message can be captured by level.
    vrxtest::ProdMsgCapture msgs;
    EXPECT_EQ(run({"-c"}), 0);
    EXPECT_TRUE(
        msgs.has(MSG_DEBUG, "sysmaster, sysutils, sysuser, and sysadmin databases exist.\n"));
}

TEST_F(DbListTest, EachMissingSystemDatabase) {
    struct Case {
        const char* db;
        const char* error;
    };
    // The text for sysmaster has no ERROR prefix while the other three have one. The comparison
    // below is exact, so this difference is part of the expected behaviour.
    for (const Case& c : {Case{"sysmaster", "'sysmaster' database does not exist.\n"},
                          Case{"sysutils", "ERROR: 'sysutils' database does not exist.\n"},
                          Case{"sysuser", "ERROR: 'sysuser' database does not exist.\n"},
                          Case{"sysadmin", "ERROR: 'sysadmin' database does not exist.\n"}}) {
        const std::string file = rootdbs(c.db);
        // sysmaster_copy still counts as sysmaster, so that one goes too.
        const bool master = std::string(c.db) == "sysmaster";
        // The new name no longer ends in .db, and the file stays in the same directory, so the way
        // back is a plain rename.
        std::filesystem::rename(file, file + ".away");
        if (master) std::filesystem::rename(rootdbs("sysmaster_copy"), file + "_copy.away");
        {
            vrxtest::ProdMsgCapture msgs;
            // Without an option a missing system database is reported, but the list is still
            // printed and the status stays 0.
            EXPECT_EQ(run({}), 0) << c.db;
            EXPECT_EQ(msgs.text(MSG_ERROR), c.error);
            EXPECT_EQ(msgs.text(MSG_PLAIN),
                      "a\nb\nc\n      This may represent database server was not installed "
                      "properly.\n");
        }
        {
            vrxtest::ProdMsgCapture msgs;
            // With -c the same gap decides the status: 1, with the reason at debug level and only
            // the plain list as normal output.
            EXPECT_EQ(run({"-c"}), 1) << c.db;
            EXPECT_TRUE(
                msgs.has(MSG_DEBUG, "'" + std::string(c.db) + "' database does not exist.\n"));
            EXPECT_FALSE(msgs.has(MSG_DEBUG, "databases exist"));
            EXPECT_EQ(msgs.text(MSG_PLAIN), "a\nb\nc\n");
        }
        // Restored before the next turn, so that each case lacks just the database it names.
        std::filesystem::rename(file + ".away", file);
        if (master) std::filesystem::rename(file + "_copy.away", rootdbs("sysmaster_copy"));
    }
}

TEST_F(DbListTest, AHeldDatabaseIsUnknownAtOnce) {
    // The exclusive hold comes from another process, and child has to live until the listing is
    // done. The commands run in order: environment first, then register, then connect.
    stv_fixture::Child child;
    for (const std::string& cmd :
         {"env STOLVARDIR=" + env_.home() + "/stolvar", "env STOLVARSERVER=" + env_.server(),
          std::string("register"), "connect " + env_.conn("a") + " exclusive"})
        ASSERT_TRUE(child.call(cmd).ok) << cmd;
    vrxtest::ProdMsgCapture msgs;
    // A database that cannot be opened does not fail the run; a gets the same placeholders as c,
    // although its version and path exist.
    EXPECT_EQ(run({"-l"}), 0);
    EXPECT_NE(msgs.text(MSG_PLAIN).find("a                    Unknown    dbpath not available\n"),
              std::string::npos)
        << msgs.text(MSG_PLAIN);
}

TEST_F(DbListTest, EveryDatabaseOfALargeServerIsListed) {
    // Copies of one empty database: creating each would take long.
    const std::string empty = vrxtest::prod_read_file(env_.db_file("c"));
    ASSERT_FALSE(empty.empty());
    std::string expected = "a\nb\nc\n";
    // 1025 copies plus a, b and c make 1028 databases.
    for (int k = 0; k < 1025; ++k) {
        char name[16];
        // Zero padding makes the numeric order equal the sorted order (n0002 before n0010), and n
        // sorts after c, so the expected text can be built in this loop.
        std::snprintf(name, sizeof name, "n%04d", k);
        vrxtest::prod_write_file(env_.db_file(name), empty, 0600);
        expected += std::string(name) + "\n";
    }
    vrxtest::ProdMsgCapture msgs;
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(msgs.text(MSG_PLAIN), expected);
}

TEST_F(DbListTest, AnyOtherArgumentIsAUsageError) {
    // -l and -c are each accepted alone but refused together, and an option without its dash is
    // refused too.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-x"}, std::vector<std::string>{"-l", "-c"},
          std::vector<std::string>{"l"}}) {
        vrxtest::ProdMsgCapture msgs;
        EXPECT_EQ(run(args), 1);
        EXPECT_EQ(msgs.text(MSG_ERROR), "Usage: " + std::string(tool_program_name()) + " [-l]\n");
        // The arguments are refused before anything is listed.
        EXPECT_EQ(msgs.text(MSG_PLAIN), "");
    }
}

TEST(DbListHelpers, UniqueAndCompare) {
    std::vector<std::string> texts = {"b", "a", "b", "c", "a", "ab"};
    std::vector<char*> list;
    for (std::string& t : texts) list.push_back(t.data());
    // Sorting puts equal names side by side: a, a, ab, b, b, c. The comparison function receives
    // pointers to the list's elements, as qsort passes them.
    std::qsort(list.data(), list.size(), sizeof(char*), names_compare);
    // Moves the distinct names to the front and returns their number, here 4 of 6; entries after
    // that are not looked at.
    const int n = names_unique(list.data(), static_cast<int>(list.size()));
    ASSERT_EQ(n, 4);
    EXPECT_STREQ(list[0], "a");
    EXPECT_STREQ(list[1], "ab");
    EXPECT_STREQ(list[2], "b");
    EXPECT_STREQ(list[3], "c");
    // An empty list is allowed and stays empty.
    EXPECT_EQ(names_unique(list.data(), 0), 0);
    EXPECT_EQ(names_print_db("", 1), 0);
}

}  // namespace
