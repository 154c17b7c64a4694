// The chunk file maker: the real program refuses any user but the server's;
// the function, given the current user's name, creates, keeps, follows
// links and refuses files of other owners.
#include "tools/mkdbs/mkdbs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fixtures/prod_fixture.h"
#include "foundation/os/msg.h"

using vrxtest::ProdTempDir;

namespace {

// Checks chunk file preparation at two levels: the built program runs as a process of its own for
// its user check and usage text, while the fixture calls mkdbs_prepare in-process, with the
// current user's name where file handling is to be reached. After a call the tests read mode,
// group, size or bytes back from the file and compare captured messages word for word. The files
// live in a temporary directory. The tests that need a foreign owner or group skip themselves
// unless run as root.
std::string me() {
    const passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

// This is the primary group from the user's password entry, which can differ from the process's
// current group.
gid_t my_gid() { return getpwuid(getuid())->pw_gid; }

// stat() follows links, so a link's path gives its target's data. A failure is recorded but does
// not stop the test, which then sees a zeroed struct.
struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(MkdbsProgram, RefusesAnyOtherUser) {
    // The refusal cannot be provoked from the account the program accepts.
    if (me() == MKDBS_USER) GTEST_SKIP() << "running as the server's user";
    ProdTempDir tmp;
    const std::string program = vrxtest::prod_build_path("bin/mkdbs_stv");
    const vrxtest::ProdRun r = vrxtest::prod_run({program, tmp / "c1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "WARNING: you must login as 'stolvar' to run " + program + ".\n");
    EXPECT_EQ(access((tmp / "c1").c_str(), F_OK), -1);

    // The user is still the wrong one here, yet the usage line comes out: the argument count is
    // tested before the user.
    const vrxtest::ProdRun usage = vrxtest::prod_run({program});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, "Usage: " + program + " <chunk_path>\n");
}

class Mkdbs : public ::testing::Test {
  protected:
    // Naming the current user as the required one lets the user check pass, so that the tests
    // reach the file handling.
    int prepare(const std::string& path) {
        return mkdbs_prepare(path.c_str(), me().c_str(), "mkdbs_stv");
    }
    ProdTempDir tmp_;
    vrxtest::ProdMsgCapture msgs_;
};

TEST_F(Mkdbs, NewFileIsGroupReadableAndWritableOnly) {
    // With an empty umask no creation bits are masked away, so 0660 has to come from the function.
    // The mask belongs to the whole process and is put back afterwards.
    const mode_t old = umask(0);
    EXPECT_EQ(prepare(tmp_ / "c1"), 0) << msgs_.text(MSG_STDERR);
    umask(old);
    const struct stat st = stat_of(tmp_ / "c1");
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, my_gid());
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(Mkdbs, ExistingFileKeepsItsBytes) {
    // 0604 differs from 0660 both ways: group read and write must be added and read for others
    // taken away.
    vrxtest::prod_write_file(tmp_ / "c1", "chunk data", 0604);
    EXPECT_EQ(prepare(tmp_ / "c1"), 0);
    EXPECT_EQ(vrxtest::prod_read_file(tmp_ / "c1"), "chunk data");
    EXPECT_EQ(stat_of(tmp_ / "c1").st_mode & 07777, 0660u);
}

TEST_F(Mkdbs, SymlinkHasItsTargetChanged) {
    vrxtest::prod_write_file(tmp_ / "target", "x", 0600);
    ASSERT_EQ(symlink((tmp_ / "target").c_str(), (tmp_ / "link").c_str()), 0);
    EXPECT_EQ(prepare(tmp_ / "link"), 0);
    EXPECT_EQ(stat_of(tmp_ / "target").st_mode & 07777, 0660u);
    // lstat() looks at the link itself and shows that it was not replaced by a regular file.
    struct stat lst {};
    ASSERT_EQ(lstat((tmp_ / "link").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
}

TEST_F(Mkdbs, WrongUserCreatesNothing) {
    EXPECT_EQ(mkdbs_prepare((tmp_ / "c1").c_str(), "someone-else", "mkdbs_stv"), 1);
    EXPECT_EQ(msgs_.text(MSG_STDERR),
              "WARNING: you must login as 'someone-else' to run mkdbs_stv.\n");
    EXPECT_EQ(access((tmp_ / "c1").c_str(), F_OK), -1);
}

TEST_F(Mkdbs, UnopenablePathIsReported) {
    // The parent directories do not exist, so creating the file fails with ENOENT, which is the 2
    // in the message.
    EXPECT_EQ(prepare(tmp_ / "no/such/dir/c1"), 1);
    EXPECT_NE(msgs_.text(MSG_STDERR)
                  .find("WARNING: unable to open file '" + (tmp_ / "no/such/dir/c1") +
                        "' (errno = 2).\n"),
              std::string::npos);
}

TEST_F(Mkdbs, OtherOwnersFileIsReportedAndLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
    vrxtest::prod_write_file(tmp_ / "c1", "theirs", 0644);
    ASSERT_EQ(chown((tmp_ / "c1").c_str(), 65534, 65534), 0);
    EXPECT_EQ(prepare(tmp_ / "c1"), 1);
    EXPECT_EQ(msgs_.text(MSG_STDERR),
              "WARNING: file '" + (tmp_ / "c1") + "' not owned by user '" + me() + "'.\n");
    // A refusal must come before any change: mode 0644, the foreign group and the bytes all have
    // to survive.
    const struct stat st = stat_of(tmp_ / "c1");
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(vrxtest::prod_read_file(tmp_ / "c1"), "theirs");
}

TEST_F(Mkdbs, GroupIsChangedToTheUsersGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file a foreign group";
    vrxtest::prod_write_file(tmp_ / "c1", "", 0644);
    // The owner stays the current user, so the ownership check passes and only the group is left
    // to correct.
    ASSERT_EQ(chown((tmp_ / "c1").c_str(), getuid(), 65534), 0);
    EXPECT_EQ(prepare(tmp_ / "c1"), 0);
    EXPECT_EQ(stat_of(tmp_ / "c1").st_gid, my_gid());
}

}  // namespace
