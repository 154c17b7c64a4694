// The server parameter reader: the real program over fixture server
// directories, and the host-name fallback in-process through its hook.
#include "tools/srvinfo/srvinfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures/prod_fixture.h"
#include "foundation/os/msg.h"

using vrxtest::ProdRun;
using vrxtest::ProdScopedEnv;
using vrxtest::ProdTempDir;

namespace {

// The full path also serves in the expected usage text, since the program prints the name it was
// started by.
const std::string kProgram = vrxtest::prod_build_path("bin/serverinfo_stv");

struct Case {
    const char* label;
    std::string file;  // contents of etc/srv
    std::vector<std::string> args;
    int status;
    std::string out;
    // A part to look for in standard error. An empty string is found in any text, so it checks
    // nothing by itself; for status 0 the loop adds the stricter test that standard error is
    // empty.
    std::string err_part;
};

TEST(ServerinfoProgram, Cases) {
    const std::string long_value(300, 'v');
    // The tail of a long comment once became a line of its own.
    std::string long_comment = "# " + std::string(1021, 'c') + "ROOTPATH /bad ";
    // The comment's 2 + 1021 leading characters put ROOTPATH at offset 1023. A reader that takes
    // 1023 characters at a time would meet it at the start of its next piece and accept it as a
    // parameter. The padding to 2000 keeps the comment going well past that point.
    long_comment += std::string(2000 - long_comment.size(), 'c') + "\n";
    // Taken together the cases fix the line rules. A name counts only in the first column, so " A
    // 2" and "\tA 3" are passed over and "A 4" wins. The first match is used, the value ends at a
    // blank, a # or the line end, and a name without a value still succeeds and prints an empty
    // line.
    const Case cases[] = {
        {"value", "LOGFILES 6\n", {"LOGFILES"}, 0, "6\n", ""},
        {"comment after value", "LOGFILES 6 # six\n", {"LOGFILES"}, 0, "6\n", ""},
        {"comment for value", "LOGFILES #none\n", {"LOGFILES"}, 0, "\n", ""},
        {"name alone", "LOGFILES\n", {"LOGFILES"}, 0, "\n", ""},
        {"first of two", "A 1\nA 2\n", {"A"}, 0, "1\n", ""},
        {"case counts", "LOGFILES 6\n", {"logfiles"}, 1, "", "Incorrect parameter : logfiles\n"},
        {"skipped lines", "# A 1\n A 2\n\n\tA 3\nA 4\n", {"A"}, 0, "4\n", ""},
        {"last line unended", "X 1\nA 5", {"A"}, 0, "5\n", ""},
        {"crlf", "A 5\r\n", {"A"}, 0, "5\n", ""},
        {"long comment", long_comment + "A 1\n", {"ROOTPATH"}, 1, "", "Incorrect parameter"},
        {"long value", "A " + long_value + " x\n", {"A"}, 0, long_value + "\n", ""},
        {"config argument", "A 7\n", {"A", "srv"}, 0, "7\n", ""},
        {"no arguments", "", {}, 1, "", "Usage: " + kProgram + " <parameter> [<twconfig>]\n"},
        {"three arguments", "", {"A", "srv", "x"}, 1, "", "Usage: "},
        {"missing file", "A 1\n", {"A", "other"}, 1, "", "Error opening file "},
    };
    for (const Case& c : cases) {
        // Each case gets a new directory and its own settings, both undone at the end of the pass,
        // so no file from an earlier case can satisfy a later one.
        ProdTempDir tmp;
        vrxtest::prod_write_file(tmp / "stolvar/etc/srv", c.file);
        ProdScopedEnv dir("STOLVARDIR", (tmp / "stolvar").c_str());
        // Names the file under etc when the command line does not. The "missing file" case passes
        // "other" to show that the argument goes before this setting.
        ProdScopedEnv config("TWCONFIG", "srv");
        std::vector<std::string> argv{kProgram};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProdRun r = vrxtest::prod_run(argv);
        EXPECT_EQ(r.status, c.status) << c.label << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.label;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.label << ": " << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "") << c.label;
        }
    }
}

TEST(ServerinfoProgram, MissingFileGivesBothMessages) {
    ProdTempDir tmp;
    // The directory is named but never created, so the open fails; the text is compared as a whole
    // to fix the order of the two messages.
    ProdScopedEnv dir("STOLVARDIR", (tmp / "stolvar").c_str());
    ProdScopedEnv config("TWCONFIG", "srv");
    const ProdRun r = vrxtest::prod_run({kProgram, "LOGFILES"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR:  Error opening file " + (tmp / "stolvar/etc/srv") +
                         "\nERROR:  Did you specify a valid server name with -s or set your "
                         "TWCONFIG correctly?\n");
}

TEST(ServerinfoProgram, ServerDirectoryDefaultsUnderTheHome) {
    ProdTempDir tmp;
    vrxtest::prod_write_file(tmp / "home/stolvar/etc/srv", "LOGFILES 3\n");
    ProdScopedEnv home("VRX_HOME", (tmp / "home").c_str());
    // Unset on purpose: with no server directory given, the program has to derive it as stolvar
    // under VRX_HOME.
    ProdScopedEnv dir("STOLVARDIR", nullptr);
    ProdScopedEnv config("TWCONFIG", "srv");
    const ProdRun r = vrxtest::prod_run({kProgram, "LOGFILES"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3\n");
}

// Stands in for the system call and returns 0 for success. The copy gets its terminator only if
// size is more than the 11 characters of the name. The tests expect the file etc/db1, so the part
// from the first dot on must be dropped.
int db1_host(char* buf, size_t size) {
    std::strncpy(buf, "db1.example", size);
    return 0;
}

class ServerinfoHost : public ::testing::Test {
  protected:
    // The hook is set after the reset, so that the reset cannot undo it.
    void SetUp() override {
        srvinfo::reset_for_tests();
        srvinfo::set_hostname_hook(db1_host);
    }
    void TearDown() override { srvinfo::reset_for_tests(); }
    ProdTempDir tmp_;
    // Keeps a TWCONFIG from the caller's environment out of these tests; with it set, the host
    // name would not be consulted.
    ProdScopedEnv twconfig_{"TWCONFIG", nullptr};
};

TEST_F(ServerinfoHost, HostFileThenTwconfig) {
    vrxtest::prod_write_file(tmp_ / "etc/twconfig", "WHICH twconfig\n");
    // There is no etc/db1 yet, so the open falls back to etc/twconfig. Once db1 exists the second
    // half expects it to win, and an empty name must act like a null one.
    ASSERT_EQ(srvinfo_open_config(tmp_.path().c_str(), nullptr), 1);
    ASSERT_EQ(srvinfo_read_config(), 1);
    ASSERT_EQ(srvinfo_records().size(), 1u);
    EXPECT_EQ(srvinfo_records()[0].value, "twconfig");

    vrxtest::prod_write_file(tmp_ / "etc/db1", "WHICH db1\n");
    ASSERT_EQ(srvinfo_open_config(tmp_.path().c_str(), ""), 1);
    ASSERT_EQ(srvinfo_read_config(), 1);
    // Still one record after the second read: reading replaces the records of the first file and
    // does not add to them.
    ASSERT_EQ(srvinfo_records().size(), 1u);
    EXPECT_EQ(srvinfo_records()[0].value, "db1");
}

TEST_F(ServerinfoHost, NeitherFileNamesTheHostPath) {
    vrxtest::ProdMsgCapture msgs;
    EXPECT_EQ(srvinfo_open_config(tmp_.path().c_str(), nullptr), 0);
    // Both files were missing, but the message names the host's file, the one looked for first.
    EXPECT_EQ(msgs.text(MSG_ERROR), "Error opening file " + (tmp_ / "etc/db1") + "\n");
    EXPECT_NE(msgs.text(MSG_DEBUG).find("TWCONFIG not set, use hostname\n"), std::string::npos);
}

TEST_F(ServerinfoHost, NamedConfigHasNoFallback) {
    vrxtest::prod_write_file(tmp_ / "etc/twconfig", "WHICH twconfig\n");
    vrxtest::ProdMsgCapture msgs;
    // etc/twconfig exists and could be opened, so the failure shows that a name given by the
    // caller is taken strictly.
    EXPECT_EQ(srvinfo_open_config(tmp_.path().c_str(), "srv"), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR), "Error opening file " + (tmp_ / "etc/srv") + "\n");
}

}  // namespace
