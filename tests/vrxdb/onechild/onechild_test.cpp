// update, upgrade, sa_mdlinst and auth through the built vrxdb on a test
// installation: the exact argument vector each child gets, which children
// see the server environment, how their statuses are judged, and the
// refusals that run nothing. The schema and list tools are recording fakes
// in bin/dbutil; the runner is the vrx_aci stand-in.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/child_proc.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/prod_home.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/services/prodadm.h"

namespace {

using vrxtest::ProdRun;
using vrxtest::ProdScopedEnv;

// Gives two lower-case digits per byte, the form that od -tx1 prints in the fake tool, so -l
// becomes 2d6c. The loop variable is unsigned because a byte above 127 held in a signed char would
// give a negative index.
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The record a fake or the runner writes for argv and the server variables.
std::string record_of(const std::vector<std::string>& argv, const std::string& env) {
    // Each word gets its own line, the program's path included. An empty word still counts and
    // leaves a line with arg and a space, which is how the bare sa_mdlinst case is recognized.
    std::string r;
    for (const auto& a : argv) r += "arg " + hex(a) + "\n";
    return r + env;
}

// A tool that records like vrx_aci and exits $FAKE_EXIT.
const char* kFakeTool =
    "#!/bin/sh\n"
    "{ for a in \"$0\" \"$@\"; do printf 'arg '; printf '%s' \"$a\" | od -An -tx1 | tr -d ' \\n';"
    " echo; done\n"
    "  for v in STOLVARDIR STOLVARSERVER TWCONFIG STOLVARSQLHOSTS REGMACHINE; do\n"
    "    eval \"x=\\${$v+set}\"; [ -n \"$x\" ] && eval \"echo env $v=\\$$v\"; done\n"
    "} >\"$VRX_STANDIN_ACI_RECORD\"\n"
    "exit ${FAKE_EXIT:-0}\n";

// SetUp makes an installation in which the current user is the administrator and the tools only
// record how they were called. Tests go through run() and then read recorded(), which tells of the
// latest run only.
class OneChild : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("VRX_IP_ALT", "127.0.0.1", 1);
        home_.install_outside_programs();
        for (const char* lib : {"cilib.a", "libAPIqv.a", "uislib.a", "upgrade.a", "sa_mdlinst.a",
                                "vrxlib.a", "rfclib.a"})
            home_.write(std::string("lib/") + lib, "");
        for (const char* tool : {"vrxdb_update", "vrxdb_names_stv"})
            vrxtest::prod_write_file(dbutil() + "/" + tool, kFakeTool, 0755);
        const std::string posts = home_.root() + "/posts";
        vrxtest::prod_write_file(posts, "", 0600);
        // The router has to be up before the client state is reset and the administrator saved. An
        // empty answer from start_router means that it did not start, and SetUp ends there.
        ASSERT_FALSE(
            vrxtest::start_router(home_.home(), &router_, {"--posts", posts, "--persist"}).empty());
        pelrfc_reset_for_tests();
        const passwd* pw = getpwuid(geteuid());
        ASSERT_NE(pw, nullptr);
        // With the current user as administrator, the user check lets commands through until a
        // test saves another name.
        admin(pw->pw_name);
    }
    void TearDown() override {
        // TearDown also runs after a SetUp that failed early, when router_ is still null.
        if (router_) router_->stop(SIGTERM);
        router_.reset();
        pelrfc_reset_for_tests();
    }
    // Saving again replaces the name from SetUp. An ASSERT that fails in here leaves only this
    // helper, not the test that called it.
    void admin(const char* name) {
        ASSERT_EQ(prodadm_SaveAdminInfo("", name, "pw"), 1);
        prodadm_FreeAdminInfo();
    }
    std::string dbutil() const { return home_.home() + "/bin/dbutil"; }
    std::string bin(const char* name) const { return home_.home() + "/bin/" + name; }
    std::string lib(const char* name) const { return home_.home() + "/lib/" + name; }
    std::string rec() const { return home_.root() + "/record"; }
    // The text (none) cannot be confused with a real record, whose lines begin with arg or env.
    std::string recorded() const {
        struct stat st {};
        return stat(rec().c_str(), &st) == 0 ? vrxtest::prod_read_file(rec()) : "(none)";
    }
    ProdRun run(std::vector<std::string> words, const char* kind = "stolvar") {
        ProdScopedEnv dbms("DEFAULT_DBMS", kind);
        ProdScopedEnv record("VRX_STANDIN_ACI_RECORD", rec().c_str());
        // The children's server variables come from vrxdb, not from us.
        ProdScopedEnv a("STOLVARDIR", nullptr), b("STOLVARSERVER", nullptr), c("TWCONFIG", nullptr),
            d("STOLVARSQLHOSTS", nullptr), e("REGMACHINE", nullptr);
        words.insert(words.begin(), vrxtest::prod_build_path("bin/vrxdb"));
        // Removing the old record first means that a command which starts no child leaves (none),
        // not the record of the run before.
        unlink(rec().c_str());
        return vrxtest::prod_run(words);
    }

    vrxtest::ProdHome home_;
    std::unique_ptr<vrxtest::ChildProc> router_;
};

TEST_F(OneChild, EachSubcommandsVector) {
    // The space in the name shows that the path reaches the child as one argument.
    const std::string path = home_.root() + "/db dir";
    // Upgrade and sa_mdlinst join the user's words with single spaces into one last argument:
    // /srv/a and /srv/b arrive as "/srv/a /srv/b", and no words at all arrive as an empty string.
    // The kind selects the database type for the run.
    struct Case {
        std::vector<std::string> words;
        const char* kind;
        std::vector<std::string> argv;
        bool server_env;
    } cases[] = {
        {{"update", path}, "stolvar", {dbutil() + "/vrxdb_update", path}, true},
        {{"upgrade", "/srv/a", "/srv/b"},
         "stolvar",
         {bin("vrx_aci"), "-l", lib("cilib.a"), "-l", lib("libAPIqv.a"), "-l", lib("uislib.a"),
          "-l", lib("upgrade.a"), "upgrade", "start_upgrade", "/srv/a /srv/b"},
         true},
        {{"upgrade", "a \"b\"", "$(touch x)"},
         "stolvar",
         {bin("vrx_aci"), "-l", lib("cilib.a"), "-l", lib("libAPIqv.a"), "-l", lib("uislib.a"),
          "-l", lib("upgrade.a"), "upgrade", "start_upgrade", "a \"b\" $(touch x)"},
         true},
        {{"sa_mdlinst", "/f", "m 1"},
         "stolvar",
         {bin("vrx_aci"), "-l", lib("sa_mdlinst.a"), "-l", lib("vrxlib.a"), "-l", lib("rfclib.a"),
          "-l", lib("libAPIqv.a"), "sa_mdlinst", "sa_mdl_install", "/f m 1"},
         false},
        {{"sa_mdlinst"},
         "stolvar",
         {bin("vrx_aci"), "-l", lib("sa_mdlinst.a"), "-l", lib("vrxlib.a"), "-l", lib("rfclib.a"),
          "-l", lib("libAPIqv.a"), "sa_mdlinst", "sa_mdl_install", ""},
         false},
        {{"auth"}, "oracle", {dbutil() + "/vrxdb_names_stv", "-s"}, true},
        {{"auth", "/database"}, "oracle", {dbutil() + "/vrxdb_names_stv", "-d"}, true},
        {{"auth", "-e"}, "oracle", {dbutil() + "/vrxdb_names_stv", "-e"}, true},
    };
    for (const auto& c : cases) {
        ProdRun r = run(c.words, c.kind);
        EXPECT_EQ(r.status, 0) << c.words[0] << ": " << r.err;
        std::string rec = recorded();
        // Arguments are in hexadecimal, so the first "env " can only start the variables. With no
        // variables find gives npos and substr keeps the whole record.
        std::string args = rec.substr(0, rec.find("env "));
        EXPECT_EQ(args, record_of(c.argv, "")) << c.words[0];
        // Comparing two truth values checks both directions: the variable must be there when
        // server_env is true and absent when it is false.
        EXPECT_EQ(rec.find("env STOLVARDIR=" + home_.stvdir() + "\n") != std::string::npos,
                  c.server_env)
            << c.words[0] << ": " << rec;
        EXPECT_EQ(rec.find("env TWCONFIG=twconfig." + home_.server() + "\n") != std::string::npos,
                  c.server_env)
            << c.words[0];
    }
    // If a shell had ever read the word $(touch x), a file x would now exist in the working
    // directory.
    struct stat st {};
    EXPECT_NE(stat("x", &st), 0);
}

TEST_F(OneChild, ExitStatuses) {
    const std::string path = home_.root() + "/db";
    {
        // The same child status is judged in two ways: upgrade hands the 3 on as its own, while
        // sa_mdlinst turns any failure into 1.
        ProdScopedEnv code("VRX_STANDIN_ACI_EXIT", "3");
        EXPECT_EQ(run({"upgrade", "/srv/a", "/srv/b"}).status, 3);
        EXPECT_EQ(run({"sa_mdlinst"}).status, 1);
    }
    {
        ProdScopedEnv code("FAKE_EXIT", "3");
        EXPECT_EQ(run({"update", path}).status, 1);
        EXPECT_EQ(run({"auth"}, "oracle").status, 1);
    }
    // A runner killed by a signal.
    vrxtest::prod_write_file(bin("vrx_aci"), "#!/bin/sh\nkill -9 $$\n", 0755);
    // A child ended by a signal has no exit status of its own; upgrade reports 255 for it, and
    // sa_mdlinst again 1.
    EXPECT_EQ(run({"upgrade", "P"}).status, 255);
    EXPECT_EQ(run({"sa_mdlinst"}).status, 1);
    // A runner that is not there.
    unlink(bin("vrx_aci").c_str());
    // A runner that could not be started gives 1 and a message, which keeps it apart from the
    // killed one.
    ProdRun r = run({"upgrade", "P"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR:  Could not start " + bin("vrx_aci") + ".\n");
    // A missing tool is named before anything runs.
    unlink((dbutil() + "/vrxdb_update").c_str());
    r = run({"update", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR:  The file " + dbutil() +
                         "/vrxdb_update does not exist.  Cannot continue with the update of "
                         "database " +
                         path + ".\n");
    unlink((dbutil() + "/vrxdb_names_stv").c_str());
    r = run({"auth"}, "oracle");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR:  The file " + dbutil() + "/vrxdb_names_stv does not exist.\n");
}

TEST_F(OneChild, RefusalsRunNothing) {
    // Over the limit with a single word. In the second command below, the long word comes after a
    // short one, so the joined length is what counts.
    const std::string long_word(4098, 'w');
    ProdRun r = run({"upgrade", long_word});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR:  Command ( " + long_word + ") is too long.\n");
    EXPECT_EQ(recorded(), "(none)");
    r = run({"sa_mdlinst", "a", long_word});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(recorded(), "(none)");

    // A command line past 4096 bytes cannot be shown, and nothing runs.
    const std::string long_path(4100, 'p');
    r = run({"update", long_path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR:  Could not build command to call " + dbutil() + "/vrxdb_update\n");
    EXPECT_EQ(recorded(), "(none)");

    // From here on the stored administrator is not the user running the test. It comes last
    // because the earlier cases must get past the user check.
    admin("someone_else");
    const struct {
        std::vector<std::string> words;
        const char* kind;
        std::string err;
    } cases[] = {
        {{"update", "P"}, "stolvar", "ERROR:  Must be CM Administrator to update a database.\n"},
        {{"upgrade", "P"},
         "stolvar",
         "ERROR:  Must be user someone_else to upgrade a database. \n"},
        {{"sa_mdlinst"}, "stolvar", "ERROR:  Must be user someone_else to install model. \n"},
        {{"auth"}, "oracle", "ERROR:  Must be user someone_else to run this command. \n"},
    };
    for (const auto& c : cases) {
        r = run(c.words, c.kind);
        EXPECT_EQ(r.status, 1) << c.words[0];
        // The whole error output is compared: the shared line about the user first, then the
        // command's own line, which for three of the four ends in a space before the newline.
        EXPECT_EQ(r.err, "ERROR:  User is not admin user (someone_else).\n" + c.err) << c.words[0];
        EXPECT_EQ(recorded(), "(none)") << c.words[0];
    }
}

// As root with the administrator nobody, backup runs again as nobody with
// its arguments whole; that run reaches the parse step and says there is
// nothing to do.
TEST_F(OneChild, BackupAsRootRunsAgainAsTheAdministrator) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to the administrator's account needs root";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
    admin("nobody");
    // The second run reads the installation and the registry store as nobody.
    ASSERT_EQ(vrxtest::prod_run({"/bin/chmod", "-R", "a+rX", home_.root()}).status, 0);
    // The space in the path would split it in two if the second run were started from an unquoted
    // command line.
    const std::string path = home_.root() + "/my dbs/db";
    // Turns on the debug output in which the line about the second run is looked for.
    ProdScopedEnv debug("VRX_DEBUG", "1");
    ProdRun r = run({"backup", path, "/no_check", "/no_pack"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Execute as vrx_root: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    // The message may come on either stream, so both are searched together.
    EXPECT_NE((r.out + r.err)
                  .find("The backup command will perform no actions since\nboth "
                        "/no_pack and /no_check were specified.\n"),
              std::string::npos)
        << r.out << r.err;
}

}  // namespace
