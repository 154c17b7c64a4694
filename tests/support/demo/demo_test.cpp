// What "./vrx.sh run" shows: the demonstration program, run for real. It
// walks the whole object-store path on a fresh installation, explains its
// command line, refuses a folder that holds an installation already, gives
// the reason of every failure, and removes its throw-away installation.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/prod_fixture.h"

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

TEST(Demo, WalksTheObjectStoreOnAFreshInstallation) {
    vrxtest::ProdTempDir tmp;
    const vrxtest::ProdRun r = vrxtest::prod_run({demo(), tmp / "inst"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& line : std::vector<std::string>{
             "created database objects@demo: 8 tables with their indexes",
             "the store's own line follows:\n",
             "Opened Brenlow Ostrale Korvane Release 9.1 db",
             "attribute \"comment\" of demo/file/main.c/1: \"first cut\"",
             "status of demo/file/main.c/1 changed inside a nested transaction: 225 -> 226; "
             "still 226 when the nested level ends, 226 after the outer commit",
             "bound into calculator at its binding site \"src\": demo/file/main.c/1",
             "related to main.c/1 as its successor: demo/file/main.c/2",
             "versions found by the name pattern demo/file/main.c/*: 2",
             "in a transaction that was then cancelled: gone afterwards",
             "closing the object store; the store's own line follows:\nClosed db ",
             "the installation stays in " + (tmp / "inst") + "\n",
             "done\n",
         })
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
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
    EXPECT_TRUE(std::filesystem::exists(dir + "/objects/db/stolvardb"));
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
