// The configuration file's parameters: reading the first value, rewriting
// every matching line in place, NETTYPE, and a rewrite that fails leaving
// the file byte for byte.
#include "vrxdb/server/stlvinfo.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fixtures/prod_fixture.h"
#include "foundation/os/msg.h"

namespace {

using vrxtest::prod_read_file;
using vrxtest::prod_write_file;
using vrxtest::ProdMsgCapture;

// Writes small configuration files into a temporary folder and checks what the parameter functions
// read from them, what they write back, which messages they give and which files remain. The
// fixture works on a single path: write() replaces its text, get() reads one parameter back, and
// files() counts the folder's entries, so a work file left behind shows up as a count above 1.
// Failures are brought about with missing paths, a replaced rename function and a folder without
// write permission.
class Config : public ::testing::Test {
  protected:
    std::string write(const std::string& text, int mode = 0644) {
        prod_write_file(path_, text, mode);
        return path_;
    }
    std::string get(const char* name) {
        // One byte more than the longest value leaves room for the terminator. A failed read
        // becomes "<fail>", so a test can compare a single string for both outcomes.
        char buf[SRVINFO_VALUE_MAX + 1] = "unset";
        return SrvInfo_GetParam(path_.c_str(), name, buf) ? std::string(buf) : "<fail>";
    }
    int files() const {
        int n = 0;
        DIR* d = opendir(tmp_.path().c_str());
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") ++n;
        }
        closedir(d);
        return n;
    }
    // Must stay declared before path_, which is built from it: members are initialised in the
    // order of their declaration.
    vrxtest::ProdTempDir tmp_;
    std::string path_ = tmp_ / "twconfig.srv";
};

TEST_F(Config, ReadsTheFirstValue) {
    // Over 600 characters with a parameter name in the middle: a reader that took the line in
    // short pieces could mistake a later piece for a line of its own.
    const std::string long_comment =
        "# " + std::string(300, 'x') + " ROOTSIZE 1 " + std::string(300, 'y');
    write("# header\n\n#ROOTSIZE 1\n" + long_comment + "\n  ROOTSIZE   200000   # root size\r\n" +
          "ROOTSIZE 5\nROOTNAME\trootdbs\nMSGPATH " + long_comment + "\nEMPTY\n");
    // Leading blanks are skipped and the value ends at the next white space, so neither the
    // trailing comment nor the carriage return belongs to it. The later "ROOTSIZE 5" is ignored.
    EXPECT_EQ(get("ROOTSIZE"), "200000");
    EXPECT_EQ(get("ROOTNAME"), "rootdbs");
    EXPECT_EQ(get("rootsize"), "<fail>");  // names are case-sensitive
    EXPECT_EQ(get("NOSUCH"), "<fail>");
    // A '#' marks a comment only at the start of a line; after a name it is simply the first word
    // and so the value.
    EXPECT_EQ(get("MSGPATH"), "#");

    ProdMsgCapture cap;
    EXPECT_EQ(get("EMPTY"), "<fail>");
    EXPECT_TRUE(cap.has(MSG_WARNING, "No value was set to parameter: EMPTY\n"));
}

TEST_F(Config, LongValueFailsAndIsNeverCut) {
    // BIG has exactly the longest value allowed and HUGE one character more.
    write("BIG " + std::string(SRVINFO_VALUE_MAX, 'v') + "\nHUGE " +
          std::string(SRVINFO_VALUE_MAX + 1, 'w') + "\n");
    EXPECT_EQ(get("BIG"), std::string(SRVINFO_VALUE_MAX, 'v'));
    ProdMsgCapture cap;
    EXPECT_EQ(get("HUGE"), "<fail>");
    EXPECT_TRUE(cap.has(MSG_ERROR, "HUGE"));
}

// An empty and a null path both count as no configuration file being set. The test never calls
// write(), so path_ does not exist, and SrvInfo_SetParam refuses it at the read step instead of
// creating it.
TEST_F(Config, OpenFailures) {
    ProdMsgCapture cap;
    char buf[SRVINFO_VALUE_MAX + 1];
    EXPECT_EQ(SrvInfo_GetParam("", "X", buf), 0);
    EXPECT_EQ(SrvInfo_SetParam(nullptr, "X", "1"), 0);
    EXPECT_EQ(cap.text(MSG_ERROR), "No TWCONFIG was set.\nNo TWCONFIG was set.\n");
    cap.clear();
    EXPECT_EQ(SrvInfo_GetParam(path_.c_str(), "X", buf), 0);
    EXPECT_EQ(SrvInfo_SetParam(path_.c_str(), "X", "1"), 0);
    EXPECT_EQ(cap.text(MSG_ERROR),
              "Unable to open " + path_ + " for read.\nUnable to open " + path_ + " for read.\n");
}

TEST_F(Config, RewritesEveryMatchingLine) {
    write("# c\n#ROOTSIZE 1\nROOTSIZE   200000   # root size\nOTHER 1\nROOTSIZE 7\nROOTSIZE\n",
          0640);
    ProdMsgCapture cap;
    ASSERT_EQ(SrvInfo_SetParam(path_.c_str(), "ROOTSIZE", "300000"), 1);
    // A matching line is rebuilt as the name, three blanks, the new value, one blank and whatever
    // followed the old value. That is why the comment now has four blanks before it and "ROOTSIZE
    // 7" ends in one. The line without a value gets no trailing blank, and the commented-out line
    // is left alone.
    EXPECT_EQ(prod_read_file(path_),
              "# c\n#ROOTSIZE 1\nROOTSIZE   300000    # root size\nOTHER 1\n"
              "ROOTSIZE   300000 \nROOTSIZE   300000\n");
    EXPECT_TRUE(cap.has(MSG_DEBUG, "Value of parameter ROOTSIZE: 200000 set to 300000.\n"));
    // The new text is put in place by a rename, so the old file's mode has to be carried over to
    // it.
    EXPECT_EQ(vrxtest::prod_mode_of(path_), 0640u);
    EXPECT_EQ(files(), 1);  // no work file left
}

TEST_F(Config, AppendsAMissingParameter) {
    // A last line without a newline must be ended first, or the new parameter would be joined to
    // "A 1". Both forms give the same file.
    for (const std::string& last : {std::string("A 1\n"), std::string("A 1")}) {
        write("# keep  \t\n" + last);
        ProdMsgCapture cap;
        ASSERT_EQ(SrvInfo_SetParam(path_.c_str(), "NEW", "v 2"), 1);
        EXPECT_EQ(prod_read_file(path_), "# keep  \t\nA 1\nNEW   v 2\n");
        EXPECT_TRUE(cap.has(MSG_DEBUG,
                            "Parameter \"NEW v 2\" was not found, just added to " + path_ + ".\n"));
    }
}

// Fails the way rename does across file systems, with -1 and errno set, and touches no file.
int failing_rename(const char*, const char*) {
    errno = EXDEV;
    return -1;
}

TEST_F(Config, FailedRenameKeepsTheFile) {
    const std::string text = "ROOTSIZE 1\r\nX\t2\n";
    write(text);
    stlvinfo_set_rename_for_tests(failing_rename);
    ProdMsgCapture cap;
    EXPECT_EQ(SrvInfo_SetParam(path_.c_str(), "ROOTSIZE", "2"), 0);
    // The replacement is global to the library, so it is taken out again right after the call,
    // before later tests can meet it.
    stlvinfo_set_rename_for_tests(nullptr);
    EXPECT_EQ(cap.text(MSG_ERROR), "Failed to modify " + path_ + ".\n");
    EXPECT_EQ(prod_read_file(path_), text);
    // The count shows that the work file is removed when the rename fails.
    EXPECT_EQ(files(), 1);
}

TEST_F(Config, UnwritableFolder) {
    // Permission bits do not stop root, so the write would succeed and the test would prove
    // nothing.
    if (geteuid() == 0) GTEST_SKIP() << "root writes any folder";
    write("A 1\n");
    // Mode 0500 still lets the file be opened and read but allows no new entry in the folder, so
    // the failure comes at the work file. The mode is put back afterwards so that the folder can
    // be emptied.
    chmod(tmp_.path().c_str(), 0500);
    ProdMsgCapture cap;
    EXPECT_EQ(SrvInfo_SetParam(path_.c_str(), "A", "2"), 0);
    chmod(tmp_.path().c_str(), 0700);
    EXPECT_TRUE(cap.has(MSG_ERROR, " for write.\n"));
    EXPECT_EQ(prod_read_file(path_), "A 1\n");
}

// The user count is the third field less 4: 104 gives 100 and 4 gives 0. The fourth field may be
// absent, but a third field that is missing, empty or not a number is refused with the whole value
// in the message.
TEST_F(Config, Nettype) {
    struct Case {
        const char* line;
        int ok;
        int users;
        const char* error;
    };
    const Case cases[] = {
        {"NETTYPE soctcp,1,104,NET\n", 1, 100, ""},
        {"NETTYPE soctcp,1,4\n", 1, 0, ""},
        {"NETTYPE soctcp,1\n", 0, 0, "Bad NETTYPE value: soctcp,1\n"},
        {"NETTYPE soctcp,1,x,NET\n", 0, 0, "Bad NETTYPE value: soctcp,1,x,NET\n"},
        {"NETTYPE soctcp,1,,NET\n", 0, 0, "Bad NETTYPE value: soctcp,1,,NET\n"},
        {"OTHER 1\n", 0, 0, "No NETTYPE was found.\n"},
    };
    for (const auto& c : cases) {
        write(c.line);
        ProdMsgCapture cap;
        int users = -99;
        EXPECT_EQ(SrvInfo_GetNettype(path_.c_str(), &users), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(users, c.users) << c.line;
        }
        EXPECT_EQ(cap.text(MSG_ERROR), c.error) << c.line;
    }
}

TEST_F(Config, ConfigFileExists) {
    write("A 1\n");
    EXPECT_EQ(SrvCreate_ConfigFileExists(path_.c_str()), 1);
    ProdMsgCapture cap;
    // A folder exists under this path but is no configuration file, so the answer is 0, with the
    // path in the debug text and a plain notice for the user.
    EXPECT_EQ(SrvCreate_ConfigFileExists(tmp_.path().c_str()), 0);
    EXPECT_EQ(cap.text(MSG_DEBUG), "Twconfig file: " + tmp_.path() +
                                       " was not found.\nDatabase server does not exist.\n");
    EXPECT_EQ(cap.text(MSG_PLAIN), "*** No Database Server ***\n");
}

}  // namespace
