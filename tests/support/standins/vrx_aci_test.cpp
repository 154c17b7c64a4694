// The client and script-runner stand-ins run as real programs from an
// installation: the lock notice's log line as received, both exit knobs,
// the runner's record of awkward arguments and its library check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "fixtures/prod_home.h"

using vrxtest::prod_read_file;
using vrxtest::prod_write_file;
using vrxtest::ProdHome;
using vrxtest::ProdRun;
using vrxtest::ProdScopedEnv;

namespace {

// Two lower-case digits per byte, high half first, so "a" (0x61) gives "61" and an empty string
// stays empty. The loop variable is unsigned, as a negative char would index outside the digits.
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Each test gets a fresh installation with the outside programs put into its bin folder. Programs
// are started by their path there, and the knobs are environment variables set for a limited
// scope, so neither logs nor settings pass from one test to the next.
class Standins : public ::testing::Test {
  protected:
    ProdHome home;
    void SetUp() override { home.install_outside_programs(); }
    std::string bin(const char* name) const { return home.home() + "/bin/" + name; }
    std::string log() const { return home.home() + "/log/vrx_messages.log"; }
};

TEST_F(Standins, VrxLogsTheNoticeAsReceived) {
    // The quote marks are part of the text. No shell stands between the test and the program, so
    // they must turn up in the log as well.
    const std::string text = "\"The db1 database is being locked for the dump command.\"";
    ProdRun r = vrxtest::prod_run({bin("vrx"), "message", "-d", "?db1", text});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string line = prod_read_file(log());
    // "YYYY-MM-DD HH:MM:SS ?db1 <text>\n"
    ASSERT_GT(line.size(), 20u);
    // Date, space and time take 10 + 1 + 8 = 19 characters. They vary from run to run, so the
    // comparison starts behind them.
    EXPECT_EQ(line.substr(19), " ?db1 " + text + "\n");
    vrxtest::prod_run({bin("vrx"), "message", "-d", "?db2", "second"});
    // Searched for inside the file, since the first notice's line may stand before it.
    EXPECT_NE(prod_read_file(log()).find(" ?db2 second\n"), std::string::npos);
}

TEST_F(Standins, VrxRefusesOtherCommandLines) {
    // The accepted form is message -d ?name text. These lines break it one way each: no arguments,
    // no question mark, another option, another command, no text.
    const std::vector<std::vector<std::string>> lines = {
        {bin("vrx")},
        {bin("vrx"), "message", "-d", "db1", "text"},
        {bin("vrx"), "message", "-x", "?db1", "text"},
        {bin("vrx"), "send", "-d", "?db1", "text"},
        {bin("vrx"), "message", "-d", "?db1"},
    };
    for (const auto& argv : lines) {
        ProdRun r = vrxtest::prod_run(argv);
        EXPECT_EQ(r.status, 1) << argv.size();
        EXPECT_NE(r.err.find("usage: vrx message"), std::string::npos);
    }
    struct stat st {};
    // The file must not even exist: a refused command line ends before the log is opened for
    // writing.
    EXPECT_NE(stat(log().c_str(), &st), 0) << "nothing logged";
}

TEST_F(Standins, VrxExitKnobWritesNothing) {
    ProdScopedEnv knob("VRX_STANDIN_VRX_EXIT", "4");
    // The command line itself is valid, so the status 4 can come from the knob alone.
    ProdRun r = vrxtest::prod_run({bin("vrx"), "message", "-d", "?db1", "text"});
    EXPECT_EQ(r.status, 4);
    struct stat st {};
    EXPECT_NE(stat(log().c_str(), &st), 0);
}

TEST_F(Standins, AciRecordsArgumentsUnparsed) {
    // Empty files are enough here: a library has to be present, while its content plays no part in
    // the expected result.
    home.write("lib/cilib.a", "");
    home.write("lib/upgrade.a", "");
    const std::string record = home.root() + "/aci.rec";
    ProdScopedEnv rec("VRX_STANDIN_ACI_RECORD", record.c_str());
    ProdScopedEnv dir("STOLVARDIR", "/srv/stv");
    const std::string lib = home.home() + "/lib/";
    const std::vector<std::string> argv = {bin("vrx_aci"),
                                           "-l",
                                           lib + "cilib.a",
                                           "-l",
                                           lib + "upgrade.a",
                                           "upgrade",
                                           "start_upgrade",
                                           "two words",
                                           "a \"quoted\" word",
                                           "$(touch x)",
                                           ""};
    ProdRun r = vrxtest::prod_run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    // The record starts with the program's own path, because the loop covers argv[0] too. "two
    // words" becomes "arg 74776f20776f726473", and the empty last argument leaves "arg " with
    // nothing behind it. Hex keeps spaces and quotes from blurring where an argument ends.
    for (const auto& a : argv) want += "arg " + hex(a) + "\n";
    want += "env STOLVARDIR=/srv/stv\n";
    EXPECT_EQ(prod_read_file(record), want);
    struct stat st {};
    // Had a shell expanded "$(touch x)", a file x would have appeared, so both the current folder
    // and the installation's root are checked.
    EXPECT_NE(stat("x", &st), 0);
    EXPECT_NE(stat((home.root() + "/x").c_str(), &st), 0);
}

TEST_F(Standins, AciExitKnobAndMissingLibrary) {
    home.write("lib/cilib.a", "");
    const std::string lib = home.home() + "/lib/";
    {
        // The inner block ends the knob's life. Left set, it would hide the statuses expected from
        // the runs below.
        ProdScopedEnv knob("VRX_STANDIN_ACI_EXIT", "3");
        EXPECT_EQ(vrxtest::prod_run({bin("vrx_aci"), "-l", lib + "cilib.a", "m", "f"}).status, 3);
    }
    ProdRun r = vrxtest::prod_run({bin("vrx_aci"), "-l", lib + "missing.a", "m", "f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.a"), std::string::npos);
    // The library is there this time; what is lacking is the function name after the module. The
    // last line gives -l without a value. Both end in the same status 1 as a missing library.
    EXPECT_EQ(vrxtest::prod_run({bin("vrx_aci"), "-l", lib + "cilib.a", "m"}).status, 1);
    EXPECT_EQ(vrxtest::prod_run({bin("vrx_aci"), "-l"}).status, 1);
}

TEST_F(Standins, InstallationLinksBsdtar) {
    struct stat st {};
    const std::string tar = home.home() + "/bin/util/bsdtar";
    // lstat looks at the link itself. stat would follow it and report the target's type, so the
    // S_ISLNK test would fail.
    ASSERT_EQ(lstat(tar.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A link can exist and lead nowhere, so it is run as well.
    ProdRun r = vrxtest::prod_run({tar, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("bsdtar"), std::string::npos);
}

}  // namespace
