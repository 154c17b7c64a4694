// The check's parts with fake utilities: word counting, the twcheck steps'
// statuses and counts, the extents thresholds and folder, the checker's
// report-only mode, and the verdicts and interrupts of the whole check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "db/dbutil/dbutil.h"
#include "db/dbutil/stvdbut.h"
#include "fixtures/prod_fixture.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/registry.h"
#include "foundation/prod/prod.h"
#include "stvclient/stv.h"
#include "vrxdb/check/check_fixture.h"
#include "vrxdb/dbside/stvdb_check.h"
#include "vrxdb/vrxdbch.h"

namespace {

using check_fixture::Capture;
using check_fixture::CheckEnv;
using Rule = CheckEnv::Rule;

// Uses lstat, so a symbolic link counts as present even when its target is gone. A failed call of
// any kind reads as absent.
bool exists(const std::string& p) {
    struct stat sb {};
    return lstat(p.c_str(), &sb) == 0;
}

TEST(CheckWords, CountsAtWordStartsOnly) {
    vrxtest::ProdTempDir tmp;
    // Each row gives a text and the counts expected from it. A word counts when it begins the text
    // or follows a blank, tab or newline, in upper or lower case, and what follows it does not
    // matter. So "error-free" is one error, and "warnings WARNING:" makes two warnings. "0 errors
    // found" is still one error, because the number before the word is not read.
    const struct {
        const char* text;
        int32_t errors, warnings;
    } cases[] = {
        {"errors", 1, 0},
        {"xerror", 0, 0},
        {"ERROR at the start", 1, 0},
        {"Error at the start", 1, 0},
        {"a\terror", 1, 0},
        {"a\nerror", 1, 0},
        {"no error-free warnings WARNING: x", 1, 2},
        {"0 errors found", 1, 0},
        {"erro", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        // The same path is used in each round, so every text must replace the one before it;
        // otherwise "xerror" would inherit the count of "errors".
        const std::string f = tmp / "out";
        vrxtest::prod_write_file(f, c.text);
        int32_t e = 0, w = 0;
        EXPECT_EQ(Stvdbch_count_words(f.c_str(), &e, &w), 1);
        EXPECT_EQ(e, c.errors) << c.text;
        EXPECT_EQ(w, c.warnings) << c.text;
        // The single-word counter must agree with the errors half of the pair counter.
        EXPECT_EQ(Stvdbch_count_word(f.c_str(), "error"), c.errors) << c.text;
    }
    // The counters are added to.
    const std::string f = tmp / "out";
    vrxtest::prod_write_file(f, "error warning\n");
    // Starting from 5 and 7, one word of each kind must give 6 and 8. A function that assigned
    // instead of adding would leave 1 and 1.
    int32_t e = 5, w = 7;
    ASSERT_EQ(Stvdbch_count_words(f.c_str(), &e, &w), 1);
    EXPECT_EQ(e, 6);
    EXPECT_EQ(w, 8);
    Capture cap;
    const std::string missing = tmp / "missing";
    // The two functions report a missing file differently: the single-word one returns -1, since 0
    // is a valid count there, while the pair version returns 0 as its failure status.
    EXPECT_EQ(Stvdbch_count_word(missing.c_str(), "error"), -1);
    EXPECT_EQ(Stvdbch_count_words(missing.c_str(), &e, &w), 0);
    EXPECT_TRUE(cap.has("Could not open file " + missing));
}

TEST(CheckWords, CopyShowsTheLinesHoldingTheWord) {
    vrxtest::ProdTempDir tmp;
    const std::string f = tmp / "out";
    vrxtest::prod_write_file(f, "first line\nan ERROR here\nthird\nxerrors inside\n");
    Capture cap;
    // Copying is looser than counting: "xerrors inside" is shown because the line holds the word
    // anywhere, although the counter would give 0 for it. Whole lines come out in file order, with
    // their case unchanged.
    ASSERT_EQ(Stvdbch_copy_from_pos(f.c_str(), "error", 1), 1);
    EXPECT_EQ(cap.all(), "an ERROR here\nxerrors inside\n");
}

// Gives each test a new environment and the path of the twcheck that the steps are told to run.
class CheckSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = std::make_unique<CheckEnv>();
        // A fatal failure here makes gtest skip the test body, so the tests can use env_ without
        // checking it again.
        ASSERT_TRUE(env_->ready()) << env_->why();
        tw_ = env_->stvdir() + "/bin/twcheck";
    }
    void TearDown() override { env_.reset(); }
    // Installs a fake twcheck in the server's bin folder. Arguments that no rule matches print
    // "checked" and exit with fallback_status. That text holds neither "error" nor "warning", so
    // unmatched runs add nothing to the counts.
    void fake_tw(const std::vector<Rule>& rules, int fallback_status = 0) {
        env_->fake(env_->stvdir() + "/bin", "twcheck", rules, "checked\n", fallback_status);
    }
    std::unique_ptr<CheckEnv> env_;
    std::string tw_;
};

TEST_F(CheckSteps, TableFailureLeavesTheLaterTablesUnchecked) {
    // Only bind has a rule; attrib, which comes before it, gets the fallback and passes.
    fake_tw({{"-cD a:bind", "", 1, "cannot read\n"}});
    Capture cap;
    int32_t e = 0, w = 0;
    EXPECT_EQ(Stvdbch_check_tables("a", tw_.c_str(), &e, &w), 0);
    const auto runs = env_->runs("twcheck");
    // Two records show the loop stopped at bind, as a full pass makes six runs.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"-cD", "a:attrib"}));
    EXPECT_EQ(runs[1], (std::vector<std::string>{"-cD", "a:bind"}));
    EXPECT_TRUE(
        cap.has("An error occurred while running \"twcheck -cD\"on a:bind.  The table bind "
                "was not checked.\n"));
    EXPECT_TRUE(cap.has("\" failed: ***\n"));
    EXPECT_TRUE(cap.has("cannot read"));
    // A utility that could not run is reported by the return value and the messages, not as an
    // error found in the database.
    EXPECT_EQ(e, 0);
}

TEST_F(CheckSteps, EachTableCountsItsOwnWarnings) {
    // Both runs exit with 0, so only the output text tells a damaged table from a sound one.
    fake_tw({{"-cD a:attrib", "WARNING: one\nWARNING: two\n", 0, ""},
             {"-cD a:bsite", "ERROR: broken\nWARNING: three\n", 0, ""}});
    Capture cap;
    int32_t e = 0, w = 0;
    EXPECT_EQ(Stvdbch_check_tables("a", tw_.c_str(), &e, &w), 0);
    EXPECT_EQ(e, 1);
    // The result is 1, not 3: the two warnings of attrib, which had no error, are neither in the
    // total nor shown. Only the warning that came with the error of bsite remains.
    EXPECT_EQ(w, 1);
    EXPECT_TRUE(cap.has("*\n* Corruption found in table space bsite of Stolvar database a\n*\n\n"));
    EXPECT_TRUE(cap.has("ERROR: broken\n"));
    EXPECT_FALSE(cap.has("WARNING: one"));
    // Corruption in bsite does not end the loop, unlike a failing exit status; all six tables are
    // still run.
    EXPECT_EQ(env_->runs("twcheck").size(), 6u);
}

TEST_F(CheckSteps, CatalogAndIndexStatuses) {
    // The two steps read the exit status differently: the catalog step accepts 1 and fails at 2,
    // while the index step already fails at 1.
    const struct {
        int status;
        bool catalog;
        int want;
    } cases[] = {{0, true, 1}, {1, true, 1}, {2, true, 0}, {0, false, 1}, {1, false, 0}};
    for (const auto& c : cases) {
        fake_tw({}, c.status);
        Capture cap;
        int32_t e = 0, w = 0;
        const int rc = c.catalog ? Stvdbch_check_catalog("a", tw_.c_str(), &e, &w)
                                 : Stvdbch_check_indexes("a", tw_.c_str(), &e, &w);
        EXPECT_EQ(rc, c.want) << c.status << c.catalog;
        if (c.want == 0) {
            EXPECT_TRUE(cap.has(c.catalog
                                    ? "An error occurred while running \"twcheck -cc\" on a."
                                    : "An error occurred while running \"twcheck -cI\" on a."));
        }
    }
    // Errors in the output: counted, shown, and the warnings with them.
    fake_tw({{"-cI a", "ERROR: x\nERROR: y\nWARNING: z\n", 0, ""}});
    Capture cap;
    int32_t e = 0, w = 0;
    // The exit status is 0 here, so the failure comes from the ERROR lines alone.
    EXPECT_EQ(Stvdbch_check_indexes("a", tw_.c_str(), &e, &w), 0);
    EXPECT_EQ(e, 2);
    EXPECT_EQ(w, 1);
    EXPECT_TRUE(cap.has("Corruption found in the index key values of Stolvar database a"));
}

TEST_F(CheckSteps, ExtentThresholdsAndTheAdministratorsName) {
    const std::string user = dbdir_fixture::me();
    std::string pe;
    // Adds n lines for one table, each standing for one extent, since the step finds a table's
    // extents by counting its lines.
    const auto lines = [&](const char* table, int n) {
        for (int i = 0; i < n; ++i) pe += "a:" + user + "." + table + "\n";
    };
    // The counts sit around the limits: 32 lines give no warning and 33 give the plain one, so the
    // limit is "more than 32". 201 lines give the serious one.
    lines("attrib", 33);
    lines("bind", 201);
    lines("bsite", 32);
    pe += "a:someoneelse.compver\n";
    fake_tw({{"-pe", pe, 0, ""}});
    const std::string folder = env_->scratch() + "/extents";
    // The folder does not exist yet, so the step has to make it itself.
    stvdbch_testing::set_tmp_dir(folder);
    Capture cap;
    int32_t e = 0, w = 0, checked = 0;
    EXPECT_EQ(Stvdbch_check_extents("a", tw_.c_str(), &e, &w, &checked), 1);
    // One warning for each table over a limit, not one for each extent: attrib and bind make 2.
    // Warnings do not fail the step, which still returns 1.
    EXPECT_EQ(w, 2);
    EXPECT_EQ(checked, 1);
    EXPECT_TRUE(cap.has("\nWARNING:  TBLSpace a:" + user + ".attrib has more than .....\n"));
    EXPECT_TRUE(cap.has("\nWARNING(SERIOUS):  TBLSpace a:" + user + ".bind has more than"));
    EXPECT_FALSE(cap.has(".bsite has more"));
    // The folder it made is gone again.
    EXPECT_FALSE(exists(folder));
}

TEST_F(CheckSteps, ExtentsFolderMadeStickyOrNotAtAll) {
    fake_tw({{"-pe", "", 0, ""}});
    // Made with 01777 while twcheck runs: a fake that reports the mode.
    const std::string folder = env_->scratch() + "/made";
    env_->fake(env_->stvdir() + "/bin", "twcheck", {}, "", 0);
    // Replaces the fake with a script that records the folder's mode during the run, because the
    // step removes the folder before it returns.
    vrxtest::prod_write_file(
        env_->stvdir() + "/bin/twcheck",
        "#!/bin/sh\nstat -c %a '" + folder + "' > '" + env_->scratch() + "/mode'\n", 0755);
    stvdbch_testing::set_tmp_dir(folder);
    int32_t e = 0, w = 0, checked = 0;
    {
        Capture cap;
        EXPECT_EQ(Stvdbch_check_extents("a", tw_.c_str(), &e, &w, &checked), 1);
    }
    // The full 1777 must be there whatever the umask is; a plain mkdir under umask 022 would show
    // 1755.
    EXPECT_EQ(vrxtest::prod_read_file(env_->scratch() + "/mode"), "1777\n");
    EXPECT_FALSE(exists(folder));
    // A folder that cannot be made: the extents are not checked.
    stvdbch_testing::set_tmp_dir(env_->scratch() + "/no/such/parent");
    Capture cap;
    // Set to 1 first, so that the 0 below proves the step cleared it rather than left it alone.
    checked = 1;
    EXPECT_EQ(Stvdbch_check_extents("a", tw_.c_str(), &e, &w, &checked), 0);
    EXPECT_EQ(checked, 0);
    EXPECT_TRUE(cap.has("Did not check the extents of the database because the temporary"));
}

TEST_F(CheckSteps, CheckerStatusAndReportOnly) {
    // The fake prints to both streams and exits with 3, so the test can see that both reach the
    // messages.
    env_->fake(env_->dbutil(), "vrxdb_refchk_stv",
               {{"a", "Multiple bindings found\n", 3, "err\n"}});
    {
        Capture cap;
        int32_t e = 0;
        // Returns 1 although the checker exited with 3: the return value says that the checker was
        // run, and its bad status goes into the error count instead.
        EXPECT_EQ(Stvdbch_check_references("a", &e, 1), 1);
        EXPECT_EQ(e, 1);
        EXPECT_TRUE(cap.has("Multiple bindings found"));
        EXPECT_TRUE(cap.has("err\n"));
        EXPECT_TRUE(cap.has("An error occurred while running \"" + env_->dbutil() +
                            "/vrxdb_refchk_stv\" on a.\n"));
        // The variable must be gone from this process after the call, or later children would
        // inherit report-only mode.
        EXPECT_EQ(std::getenv("VRX_REFCHK_REPORT_ONLY"), nullptr);
    }
    {
        int32_t e = 0;
        Capture cap;
        EXPECT_EQ(Stvdbch_check_references("a", &e, 0), 1);
    }
    // One line for each run: the first call passed 1 and the checker saw the variable set, the
    // second passed 0 and it saw it empty.
    EXPECT_EQ(vrxtest::prod_read_file(env_->scratch() + "/vrxdb_refchk_stv.rec.env"),
              "REPORT_ONLY=1\nREPORT_ONLY=\n");
    // With the program removed the step cannot run at all, and this is the case that returns 0.
    unlink((env_->dbutil() + "/vrxdb_refchk_stv").c_str());
    Capture cap;
    int32_t e = 0;
    EXPECT_EQ(Stvdbch_check_references("a", &e, 0), 0);
    EXPECT_TRUE(
        cap.has("/vrxdb_refchk_stv does not exist.  Cannot continue with the check of "
                "database a.\n"));
}

// --- the whole check on a real database, with fakes where a case needs one -------------------

class CheckWhole : public CheckSteps {
  protected:
    void SetUp() override {
        CheckSteps::SetUp();
        // An ASSERT in the base SetUp only leaves that function, so without this test the code
        // below would go on with an environment that is not ready.
        if (HasFatalFailure()) return;
        path_ = env_->create("a");
        ASSERT_FALSE(path_.empty());
        stvdbch_testing::set_tmp_dir(env_->scratch() + "/tmp");
    }
    // The file whose presence marks the database as protected.
    std::string dblock() const { return path_ + "/db/DBLOCK"; }
    std::string path_;
};

TEST_F(CheckWhole, CleanDatabaseChecksOut) {
    // Called for its effect: it forgets files made earlier, so that the list taken below holds
    // this check's files only.
    env_->temp_files_left();
    Capture cap;
    EXPECT_EQ(vrxdbch_check(path_.c_str(), 1), 1) << cap.all();
    EXPECT_TRUE(cap.has("Brenlow Ostrale Korvane database checked out OK.\n"));
    EXPECT_TRUE(cap.has("Checking Stolvar Database \"a\" on server " + env_->server()));
    EXPECT_FALSE(exists(dblock()));
    const auto made = stvdbch_testing::take_made_files();
    EXPECT_EQ(made.size(), 10u);  // two for each of the five runs' steps
    for (const std::string& f : made) EXPECT_FALSE(exists(f)) << f;
}

TEST_F(CheckWhole, Verdicts) {
    // One error, then two, from the checker's status.
    for (int n : {1, 2}) {
        // The checker's exit status 3 counts as one error, whatever its number. The second round
        // adds one ERROR line from the index step, which makes two and brings the plural wording.
        env_->fake(env_->dbutil(), "vrxdb_refchk_stv", {}, "", 3);
        if (n == 2) fake_tw({{"-cI a", "ERROR: bad key\n", 0, ""}});
        Capture cap;
        EXPECT_EQ(vrxdbch_check(path_.c_str(), 1), 0);
        EXPECT_TRUE(cap.has(n == 1 ? "database corrupted with 1 error.\n"
                                   : "database corrupted with 2 errors.\n"))
            << cap.all();
        EXPECT_TRUE(cap.has(
            n == 1
                ? "WARNING:  Error detected! The database " + path_ + " was left protected.\n"
                : "WARNING:  Errors detected! The database " + path_ + " was left protected.\n"));
        EXPECT_TRUE(exists(dblock()));
        // Without this the second round would start on a database that is already protected, and
        // the check would treat it as protected by someone else.
        unlink(dblock().c_str());
    }
}

TEST_F(CheckWhole, ExtentsNotCheckedGivesNoSuccess) {
    stvdbch_testing::set_tmp_dir(env_->scratch() + "/no/such/tmp");
    Capture cap;
    // No error was found, yet the result is 0, because a check that left out the extents may not
    // report success. The protection is still taken off, as it stays only when errors are found.
    EXPECT_EQ(vrxdbch_check(path_.c_str(), 1), 0);
    EXPECT_TRUE(cap.has("The extents of the database were not checked!\n\n"));
    EXPECT_FALSE(exists(dblock()));
}

TEST_F(CheckWhole, ServerNotUsable) {
    {
        // A server that is not on-line.
        ASSERT_TRUE(stv::server::set_state(env_->server(), stv::server::State::Quiescent));
        Capture cap;
        EXPECT_EQ(vrxdbch_check(path_.c_str(), 1), 0);
        EXPECT_TRUE(cap.has("Database Server " + env_->server() + " is not On-Line.\n\n"));
        EXPECT_TRUE(cap.has("database check did not complete successfully.\n"));
        EXPECT_FALSE(exists(dblock()));
        // The second half needs the server on-line again, so that only the host test can fail
        // there.
        ASSERT_TRUE(stv::server::set_state(env_->server(), stv::server::State::OnLine));
    }
    // Not the server's host.
    stvdbut::Hooks hooks;
    int calls = 0;
    // The first lookup gives one address and every later one another, so the two hosts compared
    // come out different.
    hooks.resolve = [&](const std::string&, std::string& dotted) {
        dotted = ++calls == 1 ? "192.0.2.1" : "127.0.0.1";
        return true;
    };
    stvdbut::set_hooks(hooks);
    Capture cap;
    EXPECT_EQ(vrxdbch_check(path_.c_str(), 1), 0);
    // The hook refers to the local variable calls, so it must be taken out before the test
    // returns.
    stvdbut::set_hooks(stvdbut::Hooks{});
    EXPECT_TRUE(cap.has("Must run vrxdb check on the database server.\n"));
    EXPECT_TRUE(cap.has("database check did not complete successfully.\n"));
    EXPECT_FALSE(exists(dblock()));
}

TEST_F(CheckWhole, OutsideTheDbsaGroupSkipsTheServerChecks) {
    const std::string key = std::string("SOFTWARE\\STOLVAR\\Tidewell\\") +
                            prod_GetNormComputerName() + "\\Security\\SLDBSA Group";
    const char* group = "vrx-no-such-group";
    // Names a group that does not exist as the administrators' group, so the user running the test
    // cannot be a member. The size passed includes the string's closing zero.
    ASSERT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), "Name", REG_SZ, group,
                             static_cast<uint32_t>(std::strlen(group) + 1)),
              1);
    fake_tw({}, 1);  // would fail every step if it ran
    Capture cap;
    // Steps skipped for lack of membership do not spoil the verdict, unlike extents that could not
    // be checked.
    EXPECT_EQ(vrxdbch_check(path_.c_str(), 1), 1) << cap.all();
    for (const char* opt : {"-cD", "-cc", "-cI", "-pe"})
        EXPECT_TRUE(cap.has(std::string("Skipping \"twcheck ") + opt + " a\"\n"));
    EXPECT_TRUE(cap.has("Please run twcheck as user stolvar.\n"));
    EXPECT_TRUE(env_->runs("twcheck").empty());
}

TEST_F(CheckWhole, ProtectedBeforeStaysProtected) {
    // The lock file is there before the check starts. A successful check takes away only
    // protection that it set itself.
    vrxtest::prod_write_file(dblock(), "", 0600);
    Capture cap;
    EXPECT_EQ(vrxdbch_check(path_.c_str(), 1), 1);
    EXPECT_TRUE(cap.has("was originally protected and has been left protected.\n"));
    EXPECT_TRUE(exists(dblock()));
}

TEST_F(CheckWhole, InterruptAtEveryCheckpoint) {
    // Texts from the successive stages of the check. The interrupt flag is set as each one is
    // shown, so the check has to notice it at the next place where it looks.
    const char* cues[] = {"Checking database ",
                          "\nChecking Stolvar Database",
                          "\n\nChecking Table Spaces ...\n",
                          "\nChecking System Catalog Tables ...\n",
                          "\nChecking Index Key Values ...\n",
                          "\nChecking Number of Extents ...\n",
                          "\nChecking Default Index Existence ...\n",
                          "\nChecking Database Consistency ...\n\n",
                          "About to execute command:"};
    env_->temp_files_left();
    for (const char* cue : cues) {
        // The round before left the flag set, which could cancel this check before it reaches its
        // own cue.
        interrupt_ClearFlag();
        Capture cap;
        cap.interrupt_at(cue);
        EXPECT_EQ(vrxdbch_check(path_.c_str(), 1), 0) << cue;
        EXPECT_TRUE(cap.has("Database check canceled.\n")) << cue << cap.all();
        EXPECT_FALSE(exists(dblock())) << cue;
        // Each call looks only at files made since the last one, so a file left behind is reported
        // against the cue that caused it.
        EXPECT_TRUE(env_->temp_files_left().empty()) << cue;
        EXPECT_FALSE(exists(env_->scratch() + "/tmp")) << cue;
    }
    // The flag outlives this test, and a later one in the same process must not start interrupted.
    interrupt_ClearFlag();
}

}  // namespace

namespace {

// Backup's case: this connection holds the share locks while the real
// checker runs; it reports the orphan binding, deletes nothing, and so
// never waits for the locks.
TEST_F(CheckWhole, CheckerUnderTheCallersLocksReportsOnly) {
    const std::string file = env_->dir().dbu().db_file("a");
    // Copies one binding but gives it a parent 1000 above the highest compver id: if that were 40,
    // the parent would be 1040, which no row has. The row goes in before the locks are taken, so
    // the insert does not meet them.
    ASSERT_TRUE(check_fixture::sql_on_file(
        file,
        "INSERT INTO bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, "
        "wa_time) SELECT has_asm, has_bound_bs, has_child, (SELECT max(id) + 1000 FROM "
        "compver), create_time, sync_time, wa_time FROM bind WHERE has_parent <> has_asm LIMIT "
        "1"));
    std::string before;
    // Counted after the insert, so the orphan is included and its deletion would show as one row
    // fewer.
    ASSERT_TRUE(check_fixture::sql_on_file(file, "SELECT count(*) FROM bind", &before));
    const std::string conn = "a@" + env_->server();
    Capture cap;
    // The positive result is the lock level, which has to be handed back to dbu_unlock.
    const int level = dbu_lock(conn.c_str());
    ASSERT_GT(level, 0) << cap.all();
    int32_t e = 0;
    // The last argument asks for report-only mode; a checker that tried to delete the orphan would
    // wait for locks that this same process holds until the call returns.
    EXPECT_EQ(Stvdbch_check_references("a", &e, 1), 1);
    EXPECT_TRUE(cap.has("not bound in assembly")) << cap.all();
    EXPECT_EQ(dbu_unlock(level), 1);
    dbu_close();
    std::string after;
    ASSERT_TRUE(check_fixture::sql_on_file(file, "SELECT count(*) FROM bind", &after));
    EXPECT_EQ(after, before);
}

}  // namespace
