// The private temporary directory and the trace file in it.
#include "foundation/wendal/wd_trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/other_user.h"
#include "fixtures/tempdir.h"
#include "foundation/wendal/wd_file.h"
#include "foundation/wendal/wd_tmpdir.h"

namespace {

class TmpDirTest : public testdir::TempDirTest {
  protected:
    void SetUp() override {
        testdir::TempDirTest::SetUp();
        for (const char* v : {"TMPDIR", "TMP", "TEMP", "VRX_DEBUG"}) {
            const char* old = std::getenv(v);
            // Copies the value, since the pointer from getenv may not outlive the unsetenv below.
            // An empty optional marks a variable that was not set, as opposed to one set to an
            // empty text.
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(v);
        }
        wendal::trace_reset_for_tests();
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        wendal::trace_reset_for_tests();
        testdir::TempDirTest::TearDown();
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TmpDirTest, SharedBaseGetsPrivateSubdirectory) {
    // Mode 01777 is that of a shared /tmp. Others can write here, so a subdirectory named after
    // the user must be made: user 1000 gets vrx-1000.
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
    setenv("TMP", dir_.c_str(), 1);
    setenv("TEMP", "/nonexistent", 1);  // TMP comes first
    const char* p = wendal_PrivateTempDir();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), dir_ + "/vrx-" + std::to_string(geteuid()));
    struct stat s;
    // lstat does not follow links, so a link to a directory would fail the next check.
    ASSERT_EQ(lstat(p, &s), 0);
    EXPECT_TRUE(S_ISDIR(s.st_mode));
    EXPECT_EQ(s.st_mode & 0777, 0700u);
    EXPECT_NE(wendal_PrivateTempDir(), nullptr);  // found again
}

TEST_F(TmpDirTest, PlantedSubdirectoryRefused) {
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
    setenv("TMPDIR", (dir_ + "/").c_str(), 1);
    const std::string sub = dir_ + "/vrx-" + std::to_string(geteuid());
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // The owner is right, but others may enter and read, and that alone has the existing directory
    // refused. A separate chmod gives exactly 0755 whatever the umask is.
    ASSERT_EQ(chmod(sub.c_str(), 0755), 0);
    errno = 0;
    EXPECT_EQ(wendal_PrivateTempDir(), nullptr);
    EXPECT_EQ(errno, EACCES);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0700), 0);
    // The target is itself a 0700 directory of the same user, so the link is the one thing left to
    // refuse.
    ASSERT_EQ(symlink(path("elsewhere").c_str(), sub.c_str()), 0);
    EXPECT_EQ(wendal_PrivateTempDir(), nullptr);  // a link is no directory of ours
}

TEST_F(TmpDirTest, PrivateBaseUsedAsIs) {
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    setenv("TEMP", dir_.c_str(), 1);
    const char* p = wendal_PrivateTempDir();
    ASSERT_NE(p, nullptr);
    // Nobody but the owner can write to a 0700 base, so no subdirectory is added.
    EXPECT_EQ(std::string(p), dir_);
    ASSERT_EQ(chmod(dir_.c_str(), 0770), 0);  // group may write: refused
    EXPECT_EQ(wendal_PrivateTempDir(), nullptr);
    setenv("TEMP", path("missing").c_str(), 1);
    EXPECT_EQ(wendal_PrivateTempDir(), nullptr);
}

// Root sees its own base through the eyes of another user in a child; an
// ordinary user is shown root's "/".
TEST_F(TmpDirTest, ForeignBaseRefused) {
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    std::string base = dir_;
    if (geteuid() != 0) {
        struct stat root {};
        ASSERT_EQ(stat("/", &root), 0);
        // A root directory that belongs to this user, or that group or others may write, cannot
        // stand for another user's closed directory.
        if (root.st_uid == geteuid() || (root.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            GTEST_SKIP() << "no directory of another user to try";
        base = "/";
    }
    setenv("TMPDIR", base.c_str(), 1);
    vrxtest::other_user();
    // Status 10 means that the change of user failed, 11 that the base was accepted or errno was
    // not EACCES.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && !vrxtest::other_user_become()) _exit(10);
            errno = 0;
            _exit(wendal_PrivateTempDir() == nullptr && errno == EACCES ? 0 : 11);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TmpDirTest, TraceWritesPrivateFileOnlyWhenDebugging) {
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    setenv("TMPDIR", dir_.c_str(), 1);
    wendal_Trace(0, "quiet %d\n", 1);
    EXPECT_EQ(read_file("WD.LOG"), "<missing>");
    EXPECT_EQ(wendal_IsDebug(), 0);

    // Debugging was found to be off above; after the reset VRX_DEBUG counts for the next call.
    wendal::trace_reset_for_tests();
    setenv("VRX_DEBUG", "", 1);
    // With no umask in the way, the 0600 checked below has to come from the trace code itself.
    const mode_t old = umask(0);
    wendal_Trace(1, "hello %s\n", "there");
    char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("-d"), nullptr};
    wendal_PrintArgv(argv);
    umask(old);
    struct stat s;
    ASSERT_EQ(stat(path("WD.LOG").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    const std::string log = read_file("WD.LOG");
    // Three lines, each "hh:mm:ss: " and the message.
    ASSERT_EQ(log.size(),
              3 * 10 + std::string("hello there\nargv[0] = prog\nargv[1] = -d\n").size());
    EXPECT_EQ(log.substr(2, 1), ":");
    // Position 8 follows the eight characters of the time; the 14 taken are colon, space, the 11
    // of the text and the newline.
    EXPECT_EQ(log.substr(8, 14), ": hello there\n");
    EXPECT_NE(log.find(": argv[1] = -d\n"), std::string::npos);
}

TEST_F(TmpDirTest, TraceDoesNotFollowPlantedLink) {
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    setenv("TMPDIR", dir_.c_str(), 1);
    write_file("victim", "keep", 0644);
    ASSERT_EQ(symlink(path("victim").c_str(), path("WD.LOG").c_str()), 0);
    wendal_SetDebug();
    EXPECT_EQ(wendal_IsDebug(), 1);
    errno = 1234;
    wendal_Trace(0, "planted\n");
    EXPECT_EQ(errno, 1234);  // the caller's reason survives tracing
    // Had the open followed the link, the traced text would have landed in this file.
    EXPECT_EQ(read_file("victim"), "keep");
}

TEST_F(TmpDirTest, TraceTightensLooseExistingFile) {
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    setenv("TMPDIR", dir_.c_str(), 1);
    // The mode given to an open has no effect on a file that exists, so 0600 can only come from a
    // change made to it.
    write_file("WD.LOG", "", 0644);
    wendal_SetDebug();
    wendal_Trace(0, "x\n");
    struct stat s;
    ASSERT_EQ(stat(path("WD.LOG").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
}

}  // namespace
