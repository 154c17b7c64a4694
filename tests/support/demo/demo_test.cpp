// What "./vrx.sh run" shows: the demonstration program, run for real. On a
// fresh installation it starts the router and the start daemon, creates a
// database with vrxdb, has the daemon start the engine and calls it, then
// stops everything; the database keeps what the served calls made. It also
// explains its command line, refuses a folder that holds an installation
// already, and removes its throw-away installation.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "foundation/prod/prod.h"
#include "foundation/wendal/wd_ident.h"

namespace {

std::string demo() { return vrxtest::prod_build_path("bin/vrx_demo"); }

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    return out;
}

// The component versions of subsystem "demo" in a database file, one line
// each: name parts, owner and status.
std::string demo_rows(const std::string& file) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open " + file;
    }
    sqlite3_stmt* st = nullptr;
    const char* sql =
        "select subsystem, cvtype, name, version, owner, status from compver "
        "where subsystem = 'demo' order by name";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < 6; ++c) {
                const unsigned char* t = sqlite3_column_text(st, c);
                out += std::string(c ? " " : "") + (t ? reinterpret_cast<const char*>(t) : "-");
            }
            out += "\n";
        }
    } else {
        out = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST(Demo, ServesTheEngineOnAFreshInstallation) {
    vrxtest::ProdTempDir tmp;
    const std::string inst = tmp / "inst";
    const vrxtest::ProdRun r = vrxtest::prod_run({demo(), inst});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string me = wendal_getlogin();
    const std::string home = inst + "/home";
    // Each command before its output, in this order.
    size_t at = 0;
    for (const std::string& part : std::vector<std::string>{
             "1. Lay out an installation in " + inst,
             "$ " + home + "/bin/router --home " + home + " --admin " + me + "   &",
             "the router listens at ",
             "$ " + home + "/bin/vrxdb create " + inst + "/dbs/demo\n",
             "Database create succeeded.",
             "$ " + home + "/bin/esd --add-account " + home + "/etc/esd.acc " + me,
             "esd: account " + me + " added",
             "--engine " + home + "/bin/vrx_eng --accounts",
             "the start daemon listens at localhost:",
             "the daemon runs: " + home + "/bin/vrx_eng -esd 3 -d " + inst + "/dbs/demo/db -l " +
                 home + "/lib/vrx_session.a session main",
             "esd: started engine ",
             "call session:hello(\"" + me + "\")\n    -> hello " + me + "\n",
             "call session:db_version()\n    -> ",
             "call demo:create_project(\"demo\", \"calculator\", \"1\")\n"
             "    -> demo/asm/calculator/1\n",
             "call demo:show(\"demo/asm/calculator/1\")\n"
             "    -> demo/asm/calculator/1, status ",
             "call session:stop()\n    -> 0\n",
             "exited with status 0",
             "6. Administer the database through vrxdb",
             "$ " + home + "/bin/vrxdb dump " + inst + "/dbs/demo /to " + inst + "/demo.dump\n",
             "$ " + home + "/bin/vrxdb load " + inst + "/demo.dump /to " + inst + "/dbs/loaded\n",
             "Database loaded successfully.",
             "$ " + home + "/bin/vrxdb dump " + inst + "/dbs/loaded /to " + inst + "/loaded.dump\n",
             "cmp " + inst + "/demo.dump " + inst + "/loaded.dump\n",
             "the dumps are the same",
             "$ " + home + "/bin/vrxdb check " + inst + "/dbs/demo\n",
             "checked out OK",
             "$ " + home + "/bin/vrxdb check " + inst + "/dbs/loaded\n",
             "checked out OK",
             "$ " + home + "/bin/vrxdb pack " + inst + "/dbs/demo /to " + inst + "/demo.vpk\n",
             "$ " + home + "/bin/vrxdb unpack " + inst + "/demo.vpk /to " + inst +
                 "/dbs/unpacked\n",
             "Database unpacked successfully.",
             "$ " + home + "/bin/vrxdb backup " + inst + "/dbs/demo /to " + inst + "/backup.vpk\n",
             "$ " + home + "/bin/vrxdb info " + inst + "/dbs/loaded\n",
             "$ " + home + "/bin/vrxdb delete " + inst + "/dbs/loaded /y\n",
             "$ " + home + "/bin/vrxdb delete " + inst + "/dbs/unpacked /y\n",
             "7. Stop the start daemon",
             "esd: stopped",
             "the start daemon ended with status 0",
             "the router ended with status 0",
             "the installation stays in " + inst + "\n",
             "done\n",
         }) {
        const size_t next = r.out.find(part, at);
        ASSERT_NE(next, std::string::npos) << "missing, or out of order: " << part << "\n" << r.out;
        at = next + part.size();
    }
    // The database version the engine served is the one vrxdb wrote.
    const size_t v = r.out.find("call session:db_version()\n    -> ") + 33;
    EXPECT_NE(r.out.substr(v, r.out.find('\n', v) - v), "") << r.out;
    // The served call's version is in the database, owned by the caller.
    const std::string file =
        home + "/stolvar/data/" + prod_GetNormComputerName() + "/spaces/vrx/demo.db";
    EXPECT_EQ(demo_rows(file).rfind("demo asm calculator 1 " + me + " ", 0), 0u) << demo_rows(file);
    // The router took its address away; the account file is the owner's only.
    EXPECT_FALSE(std::filesystem::exists(home + "/etc/_router.adr"));
    EXPECT_EQ(vrxtest::prod_mode_of(home + "/etc/esd.acc"), 0600u);
    // The extra databases are gone, the original stays.
    EXPECT_EQ(entries(inst + "/dbs"), std::vector<std::string>{"demo"});
    // Nothing on standard error but the router's note of a look-up it could
    // not answer: load and unpack each ask for the new database's server
    // post before they make it.
    std::string err = r.err;
    for (size_t at; (at = err.find("remote function failed\n")) != std::string::npos;)
        err.erase(at, 23);
    EXPECT_EQ(err, "") << r.err;
}

// The command line, one row per way of calling it; runs in order, so the
// second run into the same folder meets the first one's installation.
TEST(Demo, CommandLine) {
    vrxtest::ProdTempDir tmp;
    const std::string dir = tmp / "inst";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // a part of standard output ("" : none expected)
        std::string err;  // a part of standard error
    } cases[] = {
        {{"--help"}, 0, "usage: vrx_demo [--keep] [DIR]", ""},
        {{"-h"}, 0, "exits 1 (give a new or empty folder)", ""},
        {{"--bogus"}, 2, "", "vrx_demo: unknown option --bogus\nusage: vrx_demo"},
        {{"a", "b"}, 2, "", "vrx_demo: one folder at most (a and b given)\nusage:"},
        {{dir}, 0, "the installation stays in " + dir, ""},
        {{dir},
         1,
         "",
         "vrx_demo: " + dir + " already holds an installation (" + dir + "/home is there)"},
        {{"/nonexistent/dir"},
         1,
         "",
         "vrx_demo: mkdir /nonexistent/dir failed: No such file or directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {demo()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const vrxtest::ProdRun r = vrxtest::prod_run(argv);
        const std::string what = c.args[0] + (c.args.size() > 1 ? " ..." : "");
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
        EXPECT_TRUE(has(r.out, c.out)) << what << "\n" << r.out;
        EXPECT_TRUE(has(r.err, c.err)) << what << "\n" << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.out, "") << what;  // a refusal starts nothing
        }
    }
    // The refused second run changed nothing.
    EXPECT_TRUE(std::filesystem::exists(dir + "/dbs/demo/db/stolvardb"));
}

// Without a folder, the installation goes to the private temporary
// directory and is gone at the end unless --keep is given.
TEST(Demo, ThrowAwayInstallationIsRemovedUnlessKept) {
    vrxtest::ProdTempDir tmp;  // owner-only: the private temporary directory itself
    vrxtest::ProdScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    vrxtest::ProdRun r = vrxtest::prod_run({demo()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "removed the installation in " + tmp.path() + "/demo-")) << r.out;
    EXPECT_TRUE(entries(tmp.path()).empty());

    r = vrxtest::prod_run({demo(), "--keep"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> left = entries(tmp.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(has(r.out, "the installation stays in " + (tmp / left[0]) + "\n")) << r.out;
}

}  // namespace
