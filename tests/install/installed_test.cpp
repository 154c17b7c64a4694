// The installation as the installer lays it out, used the way a user would:
// `vrx_install` into a fresh folder (its programs linked from the build),
// the router started from its bin/, then every subcommand of vrxdb that
// this system carries out end to end, each to its success text and exit 0;
// a new database's dump loads back into a second database whose dump is the
// same; and the engine run directly on the database answers.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/child_proc.h"
#include "fixtures/prod_fixture.h"
#include "install/install.h"

namespace {

using vrxtest::ProdRun;

std::string me() {
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

class Installed : public ::testing::Test {
  protected:
    void SetUp() override {
        vrxtest::prod_make_dirs(tmp_ / "user");
        const std::string reg = tmp_ / "reg", user = tmp_ / "user", h = home();
        const std::pair<const char*, const char*> env[] = {
            {"VRX_REGISTRY_DIR", reg.c_str()},
            {"HOME", user.c_str()},
            {"VRX_IP_ALT", "127.0.0.1"},
            {"VRX_HOME", h.c_str()},
            // The server's place comes from the registry the installer wrote.
            {"STOLVARDIR", nullptr},
            {"STOLVARSERVER", nullptr}};
        for (const auto& [name, value] : env)
            env_.push_back(std::make_unique<vrxtest::ProdScopedEnv>(name, value));
        const ProdRun r =
            vrxtest::prod_run({vrxtest::prod_build_path("bin/vrx_install"), "--link", home()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_NE(
            vrxtest::start_router_at(home() + "/bin/router", home(), &router_, {"--admin", me()}),
            "");
    }
    void TearDown() override {
        if (router_) router_->stop(SIGTERM);
    }

    std::string home() const { return tmp_ / "home"; }
    std::string db(const std::string& name) const { return tmp_ / ("dbs/" + name); }
    std::string file(const std::string& name) const { return tmp_ / name; }
    ProdRun vrxdb(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {home() + "/bin/vrxdb"};
        argv.insert(argv.end(), args.begin(), args.end());
        return vrxtest::prod_run(argv);
    }

    vrxtest::ProdTempDir tmp_;
    std::vector<std::unique_ptr<vrxtest::ProdScopedEnv>> env_;
    std::unique_ptr<vrxtest::ChildProc> router_;
};

// Every subcommand in an order that leaves each the database it needs; the
// rows run one after the other on one installation.
TEST_F(Installed, EverySubcommandRunsToItsSuccessText) {
    vrxtest::prod_make_dirs(tmp_ / "dbs");
    const std::string a = db("a"), b = db("b"), c = db("c"), d = db("d"), g = db("g");
    struct Step {
        std::vector<std::string> args;
        std::string says;
    };
    const Step steps[] = {
        {{"create", a}, "Database create succeeded."},
        {{"info", a, "/k", "case", "/v", "PRESERVE"}, ""},
        {{"info", a}, "DBPATH"},
        {{"protect", a}, "successfully protected"},
        {{"unprotect", a}, "successfully unprotected"},
        {{"refresh", a}, "successfully refreshed"},
        {{"dump", a, "/to", file("a.dump")}, "is dumped"},
        {{"load", file("a.dump"), "/to", b}, "Database loaded successfully."},
        {{"dump", b, "/to", file("b.dump")}, "is dumped"},
        {{"pack", a, "/to", file("a.vpk")}, "is packed"},
        {{"unpack", file("a.vpk"), "/to", c}, "Database unpacked successfully."},
        {{"copy", a, d}, "is copied to " + d},
        {{"backup", a, "/to", file("backup.vpk")}, "is packed"},
        {{"check", a}, "checked out OK"},
        {{"check", b}, "checked out OK"},
        {{"repair", a, "/t", "compver", "/y"}, "repaired successfully"},
        {{"repair", a, "/i", "compver", "/y"}, "repaired successfully"},
        {{"update", a}, "Database schema update completed successfully."},
        // The runner stand-in says nothing (see the README's limits).
        {{"upgrade", a}, ""},
        {{"clr_binvals", a}, "Successfully cleared the values"},
        {{"update_statistics", a}, "update statistics successfully"},
        {{"shutdown", a}, "is now inactive."},
        {{"unprotect", a}, "successfully unprotected"},
        {{"delete", b, "/y"}, "Successfully deleted database files in " + b},
        {{"delete", c, "/y"}, "Successfully deleted database files in " + c},
        {{"delete", d, "/y"}, "Successfully deleted database files in " + d},
        {{"create", g}, "Database create succeeded."},
        {{"drop", "g", "/y"}, "Successfully deleted STOLVAR database g@"},
    };
    for (const Step& s : steps) {
        std::string line = "vrxdb";
        for (const std::string& w : s.args) line += " " + w;
        const ProdRun r = vrxdb(s.args);
        EXPECT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(s.says), std::string::npos)
            << line << " did not say " << s.says << "\n"
            << r.out << r.err;
    }
    // A new database's dump loads back: the loaded one dumps the same text.
    EXPECT_EQ(vrxtest::prod_read_file(file("a.dump")), vrxtest::prod_read_file(file("b.dump")));
}

// The engine run directly on a new database, as the README shows it.
TEST_F(Installed, EngineAnswersOnTheNewDatabase) {
    vrxtest::prod_make_dirs(tmp_ / "dbs");
    ASSERT_EQ(vrxdb({"create", db("e")}).status, 0);
    const ProdRun r =
        vrxtest::prod_run({home() + "/bin/vrx_eng", "-l", home() + "/lib/vrx_session.a", "-d",
                           db("e") + "/db", "session", "db_version"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(install::release()), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("Stolvar -"), std::string::npos) << r.out << r.err;
}

// Without etc/dbschema.ver the schema version falls back to the release,
// which has no schema number: the loader would then expect an old layout
// and the new database's dump would not load back, so create refuses.
TEST_F(Installed, CreateRefusesASchemaVersionWithoutANumber) {
    vrxtest::prod_make_dirs(tmp_ / "dbs");
    ASSERT_EQ(std::remove((home() + "/etc/dbschema.ver").c_str()), 0);
    const ProdRun r = vrxdb({"create", db("f")});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Installed schema version '5.0.1' is not a schema number"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(access(db("f").c_str(), F_OK), 0);
}

// Installing again over an installation replaces its files and keeps the
// database server with its databases.
TEST_F(Installed, ASecondInstallKeepsTheServerAndItsDatabases) {
    vrxtest::prod_make_dirs(tmp_ / "dbs");
    ASSERT_EQ(vrxdb({"create", db("h")}).status, 0);
    vrxtest::prod_write_file(home() + "/etc/dbschema.ver", "0099\n");
    const ProdRun again =
        vrxtest::prod_run({vrxtest::prod_build_path("bin/vrx_install"), "--link", home()});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("is there already"), std::string::npos) << again.out;
    EXPECT_EQ(vrxtest::prod_read_file(home() + "/etc/dbschema.ver"), "0110\n");
    const ProdRun info = vrxdb({"info", db("h")});
    EXPECT_EQ(info.status, 0) << info.out << info.err;
}

// The installer's command line.
TEST(Installer, CommandLine) {
    const std::string program = vrxtest::prod_build_path("bin/vrx_install");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: vrx_install"},
        {{}, 2, "PREFIX is missing"},
        {{"--bogus", "x"}, 2, "unknown option --bogus"},
        {{"a", "b"}, 2, "one PREFIX only"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProdRun r = vrxtest::prod_run(argv);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
}

}  // namespace
