// The checker against the plant table: each plant alone gives its findings
// and its revert makes the database clean again; all plants at once give
// the golden report through the real program with the planted count as
// exit status, the repairs are committed, and after every revert a second
// run is clean. Failures mid-run keep every binding; running out of memory
// gives the count so far plus one; the exit status saturates at 125. The
// chain rules run on records too, for the case no database here can hold.
#include "tools/refchk/refchk_plants.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "foundation/os/msg.h"
#include "stvclient/stv.h"
#include "tools/dbchk/dbchk.h"
#include "tools/refchk/refchk_fixture.h"

namespace {

using refchk_plants::Plant;
using refchk_plants::Stage;

std::string golden(const char* name) {
    std::ifstream in(std::string(VRX_SOURCE_DIR) + "/tests/tools/refchk/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class RefchkPlantsTest : public RefchkTest {
  protected:
    void make_broken(const std::string& db) {
        std::vector<std::string> sql = refchk_plants::sound();
        for (const Plant& p : refchk_plants::plants())
            sql.insert(sql.end(), p.plant.begin(), p.plant.end());
        make(db, sql);
    }
    static int planted(bool (*in)(Stage) = nullptr) {
        int n = 0;
        for (const Plant& p : refchk_plants::plants())
            if (in == nullptr || in(p.stage)) n += p.findings;
        return n;
    }
    vrxtest::ProdRun program(const std::string& db) {
        return vrxtest::prod_run({vrxtest::prod_build_path("bin/vrxdb_refchk_stv"), env_.conn(db)});
    }
};

TEST_F(RefchkPlantsTest, EachPlantGivesItsFindingsAndItsRevertCleans) {
    make("one", refchk_plants::sound());
    {
        vrxtest::ProdMsgCapture msgs;
        ASSERT_EQ(run("one"), 0) << msgs.text(MSG_PLAIN);
    }
    for (const Plant& p : refchk_plants::plants()) {
        exec("one", p.plant);
        {
            vrxtest::ProdMsgCapture msgs;
            EXPECT_EQ(run("one"), p.findings) << p.what << "\n" << msgs.text(MSG_PLAIN);
            const bool warned =
                msgs.text(MSG_PLAIN).find("\nWarning: Parent CV ") != std::string::npos;
            const bool orphans =
                (p.stage == Stage::Repair && p.what.find("keys") == std::string::npos) ||
                p.what == "two roots and an orphan";
            EXPECT_EQ(warned, orphans) << p.what;
        }
        exec("one", p.revert);
        vrxtest::ProdMsgCapture msgs;
        EXPECT_EQ(run("one"), 0) << p.what << " reverted\n" << msgs.text(MSG_PLAIN);
        const std::string out = msgs.text(MSG_PLAIN);
        EXPECT_EQ(out.find("Warning"), std::string::npos) << p.what;
        EXPECT_NE(out.find("No unreferenced acceleration keys.\n"), std::string::npos) << p.what;
    }
}

TEST_F(RefchkPlantsTest, GoldenReportThenCleanAfterReverts) {
    make_broken("broken");
    const long binds = count("broken", "select count(*) from bind");
    const vrxtest::ProdRun r1 = program("broken");
    EXPECT_LT(planted(), 125);
    EXPECT_EQ(r1.status, planted()) << r1.err;
    EXPECT_EQ(r1.out, golden("broken_report.txt"));
    EXPECT_EQ(r1.err, "");
    // Committed: six orphan bindings and the two unused keys are gone.
    EXPECT_EQ(count("broken", "select count(*) from bind"), binds - 6);
    EXPECT_EQ(count("broken", "select count(*) from bind where has_asm in (10013, 10014, 10015)"),
              2);
    EXPECT_EQ(count("broken", "select count(*) from bind where has_asm = 10016"), 2);
    EXPECT_EQ(count("broken", "select count(*) from acckeys where acc_key = 40000"), 1);
    EXPECT_EQ(count("broken", "select count(*) from acckeys"), 1);

    for (const Plant& p : refchk_plants::plants()) exec("broken", p.revert);
    const vrxtest::ProdRun r2 = program("broken");
    EXPECT_EQ(r2.status, 0) << r2.out << r2.err;
    EXPECT_NE(r2.out.find("\n0 inconsistency errors\n"), std::string::npos) << r2.out;
    EXPECT_EQ(r2.out.find("Warning"), std::string::npos) << r2.out;
    EXPECT_NE(r2.out.find("No unreferenced acceleration keys.\n"), std::string::npos);
}

TEST_F(RefchkPlantsTest, ReportOnlyGivesTheSameReportAndDeletesNothing) {
    make_broken("ro");
    const long binds = count("ro", "select count(*) from bind");
    setenv("VRX_REFCHK_REPORT_ONLY", "1", 1);
    const vrxtest::ProdRun r = program("ro");
    unsetenv("VRX_REFCHK_REPORT_ONLY");
    std::string expect = golden("broken_report.txt");
    const std::string removed = "Total of 2 unreferenced acceleration key(s) removed.\n";
    const std::size_t at = expect.find(removed);
    ASSERT_NE(at, std::string::npos);
    expect.replace(at, removed.size(),
                   "Total of 2 unreferenced acceleration key(s) found, none removed.\n");
    EXPECT_EQ(r.status, planted());
    EXPECT_EQ(r.out, expect);
    EXPECT_EQ(count("ro", "select count(*) from bind"), binds);
    EXPECT_EQ(count("ro", "select count(*) from acckeys"), 3);
}

TEST_F(RefchkPlantsTest, FailureAfterOrphanDeletesRollsThemBack) {
    make_broken("fail");
    const long binds = count("fail", "select count(*) from bind");
    stv::testing::inject({"unuse_acckey_c", stv::testing::Op::Fetch, -400, -100});
    vrxtest::ProdMsgCapture msgs;
    EXPECT_EQ(run("fail"), 1);
    // The orphans were deleted (and reported) before the failing fetch.
    EXPECT_NE(msgs.text(MSG_PLAIN).find("Remove sub/T/q4/1 from the project.\n"),
              std::string::npos);
    EXPECT_EQ(msgs.text(MSG_ERROR), "fetch unuse_acckey_c failed (-400)\nISAM (-100)\n");
    EXPECT_EQ(msgs.text(MSG_PLAIN).find("inconsistency errors"), std::string::npos);
    stv::testing::clear_faults();
    EXPECT_EQ(count("fail", "select count(*) from bind"), binds);
    EXPECT_EQ(count("fail", "select count(*) from acckeys"), 3);
}

TEST_F(RefchkPlantsTest, OutOfMemoryGivesTheCountSoFarPlusOne) {
    make_broken("mem");
    // Three identifier arrays, the site records and the assembly list come
    // first; the sixth allocation is the first assembly's bindings, when
    // only the table checks before it have counted.
    dbchk::reset_for_tests();
    dbchk::fail_allocation_at(6);
    vrxtest::ProdMsgCapture msgs;
    const int before = planted(
        [](Stage s) { return s == Stage::Attrib || s == Stage::Bsite || s == Stage::Compver; });
    EXPECT_EQ(run("mem"), before + 1);
    EXPECT_EQ(msgs.text(MSG_ERROR), "Cannot allocate more memory!\n");
    EXPECT_NE(msgs.text(MSG_PLAIN).find("checking all assemblies...\n"), std::string::npos);
    EXPECT_EQ(msgs.text(MSG_PLAIN).find("inconsistency errors"), std::string::npos);
}

TEST_F(RefchkPlantsTest, OpenFailureExitsOne) {
    const vrxtest::ProdRun r = program("nosuch");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to select database nosuch@"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("checking"), std::string::npos);
}

// The chain rules on records, including what a database with unique site
// ids cannot hold: one head with two tails needs two sites of one id.
TEST(RefchkChains, OneHeadAndOneTail) {
    const struct {
        const char* what;
        std::vector<DbchkBsite> recs;  // id, has_next_bs, next_null, owner, owner_null
        const char* why;               // the headline; nullptr: sound
    } cases[] = {
        {"one record", {{1, 0, 1, 9, 0}}, nullptr},
        {"three in a row", {{1, 2, 0, 9, 0}, {2, 3, 0, 9, 0}, {3, 0, 1, 9, 0}}, nullptr},
        {"negative tail", {{1, 2, 0, 9, 0}, {2, -1, 0, 9, 0}}, nullptr},
        {"self-pointing",
         {{1, 1, 0, 9, 0}},
         "\nFailed to find a head for the bsite linked list:\n"},
        {"two heads",
         {{1, 0, 1, 9, 0}, {2, 0, 1, 9, 0}},
         "\nMultiple heads found in the bsite linked list:\n"},
        {"loop below a head",
         {{1, 2, 0, 9, 0}, {2, 3, 0, 9, 0}, {3, 2, 0, 9, 0}},
         "\nFailed to find a tail for the bsite linked list:\n"},
        {"two tails, one id",
         {{1, 2, 0, 9, 0}, {2, 0, 1, 9, 0}, {2, 0, 1, 9, 0}},
         "\nMultiple tails found in the bsite linked list:\n"},
        // A NULL next is a tail; a 0 that is not NULL names no site.
        {"zero is no tail",
         {{1, 0, 0, 9, 0}},
         "\nFailed to find a tail for the bsite linked list:\n"},
    };
    for (const auto& c : cases) {
        vrxtest::ProdMsgCapture msgs;
        const int sound = dbchk_bsite_list(c.recs.data(), static_cast<int>(c.recs.size()));
        EXPECT_EQ(sound, c.why == nullptr ? 1 : 0) << c.what;
        EXPECT_EQ(msgs.text(MSG_PLAIN), c.why == nullptr ? "" : c.why) << c.what;
    }
}

// Findings are bad to_cv references in relate; the count line keeps the
// true count while the status stops at 125.
TEST_F(RefchkPlantsTest, ExitStatusSaturatesAt125) {
    make("many", refchk_plants::sound());
    const struct {
        int findings, status;
    } cases[] = {{0, 0}, {1, 1}, {125, 125}, {126, 125}, {256, 125}, {300, 125}};
    int have = 0;
    for (const auto& c : cases) {
        std::vector<std::string> sql;
        for (; have < c.findings; ++have)
            sql.push_back("insert into relate values ('r', 10003, " + std::to_string(50000 + have) +
                          ", 1)");
        exec("many", sql);
        const vrxtest::ProdRun r = program("many");
        EXPECT_EQ(r.status, c.status) << c.findings;
        EXPECT_NE(r.out.find("\n" + std::to_string(c.findings) + " inconsistency errors\n"),
                  std::string::npos)
            << c.findings;
    }
}

}  // namespace
