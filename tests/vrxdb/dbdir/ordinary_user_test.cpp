// Under root, the rows that need an ordinary user (a folder without write
// permission, another user's record) run again in a child switched to uid
// and gid 65534; the child lays out its own installation, router included,
// through the same fixture.
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "fixtures/prod_fixture.h"

namespace {

constexpr int kCannotRun = 77;

TEST(DbDirOrdinaryUser, RowsRunAsAnOrdinaryUser) {
    if (geteuid() != 0) GTEST_SKIP() << "as an ordinary user these rows run directly";
    char self[PATH_MAX + 1] = {};
    const ssize_t n = readlink("/proc/self/exe", self, PATH_MAX);
    ASSERT_GT(n, 0);
    std::string tmp = "/tmp/vrxdb-ordinary-XXXXXX";
    ASSERT_NE(mkdtemp(tmp.data()), nullptr);
    ASSERT_EQ(chown(tmp.c_str(), 65534, 65534), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(kCannotRun);
        if (access(self, X_OK) != 0) _exit(kCannotRun);
        setenv("TMPDIR", tmp.c_str(), 1);
        setenv("HOME", tmp.c_str(), 1);
        if (chdir(tmp.c_str()) != 0) _exit(kCannotRun);
        execl(
            self, self,
            "--gtest_filter=DbDir.CreateParentWithoutWritePermission:"
            "DbDir.CreateRefusesBadInputAndLeavesNothing:DbDir.InfoForAnotherUserAndAServerOffLine",
            static_cast<char*>(nullptr));
        _exit(kCannotRun);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    vrxtest::prod_run({"/bin/rm", "-rf", tmp}, "");
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotRun) GTEST_SKIP() << "uid 65534 cannot run this program";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
