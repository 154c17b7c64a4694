// The administration command as its users meet it: the built vrxdb run as a
// child on a test installation, one table of command lines with the kind,
// the exact standard output and error, and the exit status.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/child_proc.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/prod_home.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/services/prodadm.h"
#include "vrxdb/expected_texts.h"

namespace {

using namespace vrxdb_expected;

// Runs the built vrxdb as a child process and compares its standard output, standard error and
// exit status with exact texts. Before each test the fixture sets up an installation, starts a
// router on it and saves the current user as administrator there; only then does the test call
// run(), which sets DEFAULT_DBMS for that one child. Expected output is put together from the
// constants in vrxdb_expected and the small helpers here. The general help has a middle part,
// kGeneral2, that is expected only for the stolvar kind.
std::string general_stolvar() { return std::string(kGeneral1) + kGeneral2 + kGeneral3; }
// The help without its middle part is expected for oracle, but also for a kind that is not
// recognised and for an empty DEFAULT_DBMS file.
std::string general_other() { return std::string(kGeneral1) + kGeneral3; }
// The refused word is repeated as typed and followed by an empty line. This goes to standard
// error, while the general help that comes with it goes to standard output.
std::string unknown(const char* word) {
    return std::string("ERROR:  vrxdb:  unknown command:  ") + word + "\n\n";
}

class VrxdbProgram : public ::testing::Test {
  protected:
    // The router holds a record naming this user: the administrator checks
    // pass, and under root a backup stays in the same process.
    void SetUp() override {
        setenv("VRX_IP_ALT", "127.0.0.1", 1);
        vrxtest::prod_make_dirs(home_.home() + "/etc");
        // The router is handed this path on its command line, so the empty file is created first,
        // readable and writable by its owner only.
        const std::string posts = home_.root() + "/posts";
        vrxtest::prod_write_file(posts, "", 0600);
        // An empty return means the router did not start. The assertion ends the setup there,
        // because the administrator record below has to be saved in a running router.
        ASSERT_FALSE(
            vrxtest::start_router(home_.home(), &router_, {"--posts", posts, "--persist"}).empty());
        // The client side is reset here and again in TearDown, so no test works with RFC state
        // left by another.
        pelrfc_reset_for_tests();
        // The effective user is the one looked up, so the saved record names the account the tests
        // run under.
        const passwd* pw = getpwuid(geteuid());
        ASSERT_NE(pw, nullptr);
        ASSERT_EQ(prodadm_SaveAdminInfo("", pw->pw_name, "pw"), 1);
        prodadm_FreeAdminInfo();
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp has failed, and then there may be no
        // router to stop.
        if (router_) router_->stop(SIGTERM);
        router_.reset();
        pelrfc_reset_for_tests();
    }
    vrxtest::ProdHome home_;
    std::unique_ptr<vrxtest::ChildProc> router_;

    // Runs vrxdb with the given words and standard input. A null kind removes DEFAULT_DBMS from
    // the environment, so the installation decides. The scoped variable lives until the function
    // returns, which covers the whole run of the child, and is then put back.
    vrxtest::ProdRun run(const std::vector<std::string>& words, const char* kind,
                         const std::string& input = "") {
        std::unique_ptr<vrxtest::ProdScopedEnv> env;
        env = std::make_unique<vrxtest::ProdScopedEnv>("DEFAULT_DBMS", kind);
        std::vector<std::string> argv{vrxtest::prod_build_path("bin/vrxdb")};
        // The program path is already the first element, so the words follow it as the child's
        // arguments.
        argv.insert(argv.end(), words.begin(), words.end());
        return vrxtest::prod_run(argv, input);
    }
};

TEST_F(VrxdbProgram, CommandLines) {
    // The folder is never created, so opening this path for output has to fail.
    const std::string missing = home_.root() + "/no such folder/f";
    // Refusals that print a usage text put it on standard output and the error on standard error,
    // so both columns are filled in. Asking for help by giving no arguments ends with status 1 as
    // well; status 0 appears only for the backup that is told to do nothing. For pack, the levels
    // 0, 10 and 99999999999 are out of range, whereas "9x" passes as 9 and the run goes on until
    // the database is not found.
    struct Case {
        std::vector<std::string> words;
        const char* kind;  // DEFAULT_DBMS; NULL leaves it unset (no lib file: stolvar)
        std::string out;
        // Parser refusals appear here behind an "ERROR:  " prefix and name an option by its first
        // alias: "/i" without a value is reported as repair_index.
        std::string err;
        int status;
    } cases[] = {
        {{}, nullptr, general_stolvar(), "", 1},
        {{}, "oracle", general_other(), "", 1},
        {{"BACKUP"}, nullptr, kUsage_backup, "", 1},
        {{"Ba"}, nullptr, kUsage_backup, "", 1},
        {{"a"}, "stolvar", general_stolvar(), unknown("a"), 1},
        {{"dele", "x"}, nullptr, general_stolvar(), unknown("dele"), 1},
        {{"upds", "P"}, "oracle", general_other(), unknown("upds"), 1},
        {{"protect"}, nullptr, kUsage_protect, "", 1},
        {{"protect", "a", "b"},
         nullptr,
         kUsage_protect,
         "ERROR:  vrxdb protect takes one argument. 2 arguments parsed.\n",
         1},
        // protect has no options: /x is its database path.
        {{"protect", "/x"}, nullptr, "", "ERROR:  Database path /x/db does not exist\n", 1},
        {{"backup", "P", "/no_check", "/no_pack"},
         nullptr,
         "",
         "WARNING:  The backup command will perform no actions since\nboth /no_pack and "
         "/no_check were specified.\n",
         0},
        {{"pack", "P", "/z", "0"},
         nullptr,
         kUsage_pack,
         "ERROR:  compress level should be in the range of 1 to 9.\n",
         1},
        {{"pack", "P", "/z", "10"},
         nullptr,
         kUsage_pack,
         "ERROR:  compress level should be in the range of 1 to 9.\n",
         1},
        {{"pack", "P", "/z", "99999999999"},
         nullptr,
         kUsage_pack,
         "ERROR:  compress level should be in the range of 1 to 9.\n",
         1},
        {{"pack", "P", "/z", "9x"},
         nullptr,
         "",
         "ERROR:  Database path P does not exist\nERROR:  The pack of database P has failed.\n",
         1},
        {{"check", "P", "/d", "/c"}, nullptr, kUsage_check, "", 1},
        {{"repair", "P", "/i"},
         nullptr,
         kUsage_repair,
         "ERROR:  Bad argument parsed:  repair_index\n",
         1},
        {{"repair", "P", "/i", "a", "/t", "b"},
         nullptr,
         kUsage_repair,
         "ERROR:  vrxdb repair cannot have both the repair_index and repair_table options "
         "specified.\nOnly one of these options is allowed.\n",
         1},
        {{"repair", "P"},
         nullptr,
         "",
         "ERROR:  vrxdb repair command must have repair_index [i] or repair_table [t] "
         "specified.\n",
         1},
        {{"dump", "P", "--to", "x"},
         nullptr,
         kUsage_dump,
         "ERROR:  Too many delimiters parsed:  --to\n",
         1},
        {{"dump", "P", "-"}, nullptr, kUsage_dump, "ERROR:  Unknown option parsed:  -\n", 1},
        {{"dump", "P", "/t", "a", "-to", "b"},
         nullptr,
         kUsage_dump,
         "ERROR:  Error:  to option is already defined\n",
         1},
        {{"create", "P", "-x"}, nullptr, kUsage_create, "ERROR:  Unknown option parsed:  -x\n", 1},
        // /x names no option of create: a second database path.
        {{"create", "P", "/x"},
         nullptr,
         kUsage_create,
         "ERROR:  vrxdb create takes one argument. 2 arguments parsed.\n",
         1},
        {{"backup", "/x", "/no_check", "/no_pack"},
         nullptr,
         "",
         "WARNING:  The backup command will perform no actions since\nboth /no_pack and "
         "/no_check were specified.\n",
         0},
        {{"load", "f.dmp"},
         nullptr,
         kUsage_load,
         "ERROR:  vrxdb load must have a database path specified.\n",
         1},
        // From standard input every message goes to standard error.
        {{"load", "-", "/t", "P"},
         nullptr,
         "",
         "ERROR:  Path specified for database is not a UNC path: P\n",
         1},
        {{"auth"}, "stolvar", general_stolvar(), unknown("auth"), 1},
        {{"auth", "-d", "-e"}, "oracle", kUsage_auth, "", 1},
        {{"auth", "x"},
         "oracle",
         kUsage_auth,
         "ERROR:  vrxdb auth takes no argument. 1 arguments parsed.\n",
         1},
        {{"upgrade"}, nullptr, kUsage_upgrade, "", 1},
        {{"update"}, nullptr, kUsage_update, "", 1},
        {{"update", "a", "b"},
         nullptr,
         kUsage_update,
         "ERROR:  vrxdb update takes one argument. 2 arguments parsed.\n",
         1},
        {{"unpack"}, nullptr, kUsage_unpack, "", 1},
        {{"prepare_admin_user_change", "/u", "x", "/d", "y", "P"},
         nullptr,
         "",
         "ERROR:  Database P does not exist.\n",
         1},
        // The file cannot be opened: standard error stays the caller's.
        {{"backup", "P", "/o", missing},
         nullptr,
         "",
         "ERROR:  Cannot redirect output to " + missing + "\n",
         1},
        // An unknown kind: upds is refused, the other subcommands still run.
        {{"upds", "P"}, "Oracle", general_other(), unknown("upds"), 1},
        {{"protect", "P"}, "Oracle", "", "ERROR:  Database path P/db does not exist\n", 1},
    };
    for (const auto& c : cases) {
        // A failing row is named by its kind and words, for example "[-] vrxdb pack P /z 0", with
        // "-" for an unset kind.
        std::string label = std::string("[") + (c.kind ? c.kind : "-") + "] vrxdb";
        for (const auto& w : c.words) label += " " + w;
        const vrxtest::ProdRun r = run(c.words, c.kind);
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.status, c.status) << label;
    }
}

// With /o both streams of the run end up in the file, in the order written: first the error about
// level 0, then the usage text that would otherwise go to standard output. The caller's own
// streams stay empty.
TEST_F(VrxdbProgram, OutfileTakesEveryMessageOfTheRun) {
    const std::string file = home_.root() + "/backup.log";
    // Old contents are put there first to show that the file is replaced and not appended to.
    vrxtest::prod_write_file(file, "old text that must go\n");
    const vrxtest::ProdRun r = run({"backup", "P", "/o", file, "/z", "0"}, nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(
        vrxtest::prod_read_file(file),
        std::string("ERROR:  compress level should be in the range of 1 to 9.\n") + kUsage_backup);
}

// With DEFAULT_DBMS unset, the kind is read from lib/DEFAULT_DBMS. Only the first line counts and
// its carriage return is dropped, so "oracle\r\nstolvar\n" means oracle.
TEST_F(VrxdbProgram, KindFromTheInstallation) {
    home_.write("lib/DEFAULT_DBMS", "oracle\r\nstolvar\n");
    vrxtest::ProdRun r = run({"upds", "P"}, nullptr);
    EXPECT_EQ(r.err, unknown("upds"));
    EXPECT_EQ(r.out, general_other());
    // An empty file differs from a missing one: a missing file means stolvar, whereas an empty one
    // gives the help without the stolvar part.
    home_.write("lib/DEFAULT_DBMS", "");
    r = run({}, nullptr);
    EXPECT_EQ(r.out, general_other());
    EXPECT_EQ(r.status, 1);
}

TEST_F(VrxdbProgram, WithoutPathTheInstallationCannotStart) {
    // PATH is removed only after SetUp has started the router, so just the vrxdb run does without
    // it. The object needs a name: a temporary would put PATH back at the end of the statement.
    vrxtest::ProdScopedEnv no_path("PATH", nullptr);
    const vrxtest::ProdRun r = run({"protect", "P"}, nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "ERROR:  Env_Get(PATH) failed.\nFATAL ERROR:  prod_Init() failed.  Check your "
              "path.\n");
}

// The debug lines are searched for, since standard error also carries the message about the
// missing database. CommandLines covers the quiet side, because its exact comparison of standard
// error leaves no room for debug lines.
TEST_F(VrxdbProgram, DebugLinesOnlyWithVrxDebug) {
    vrxtest::ProdScopedEnv debug("VRX_DEBUG", "1");
    const vrxtest::ProdRun r = run({"protect", "P"}, nullptr);
    EXPECT_NE(r.err.find("Setting signal handler for SIGINT to 'Interrupt_dflt_handler'.\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Path is "), std::string::npos) << r.err;
}

}  // namespace
