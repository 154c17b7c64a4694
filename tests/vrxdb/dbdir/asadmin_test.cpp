// The second run as the administrator: the command-line limit, the switch
// to an ordinary user's account with the argument vector kept whole, a
// failing second run, a record naming root (no second run) and an unknown
// user. The switch needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "foundation/os/msg.h"
#include "vrxdb/cmd/vrxdb_workers.h"
#include "vrxdb/dbdir/dbdir_fixture.h"
#include "vrxdb/vrxdb_asadmin.h"

namespace {

using vrxtest::ProdMsgCapture;

// Standard output into a file for the life of the object.
class StdoutToFile {
  public:
    explicit StdoutToFile(const std::string& file) {
        // Earlier buffered output goes to the real standard output before the switch.
        std::fflush(stdout);
        saved_ = dup(1);
        // The file's own descriptor is close-on-exec, but the copy dup2 makes on 1 is not, so a
        // program started by the code under test inherits the redirection.
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutToFile() {
        // Flushed while 1 still points to the file; after the restore the rest would land on the
        // real output.
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

  private:
    int saved_ = -1;
};

// Counts the calls to fake_backup, which reports success with 1, so a test can tell that the
// backup ran in this process.
int g_backups = 0;
int fake_backup(const char*, const char*, int, int, int) {
    ++g_backups;
    return 1;
}

class AsAdmin : public ::testing::Test {
  protected:
    void SetUp() override {
        // TearDown runs after a skip too, with env_ still null and dir_ empty, so it has to cope
        // with both.
        if (geteuid() != 0) GTEST_SKIP() << "switching to the administrator's account needs root";
        env_ = std::make_unique<dbdir_fixture::DbDirEnv>();
        ASSERT_TRUE(env_->ready()) << env_->why();
        // A folder every account can read, for the stand-in of the second run.
        std::string dir = "/tmp/vrxdb-asadmin-XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        // Set once mkdtemp has succeeded, so TearDown removes a folder this fixture made and
        // nothing otherwise.
        dir_ = dir;
        // mkdtemp makes the folder 0700, which would keep the ordinary account from reaching the
        // script.
        chmod(dir_.c_str(), 0755);
        script_ = dir_ + "/second";
        // Prints the user id, then each argument in brackets, so blanks and empty arguments stay
        // visible. EXIT_CODE, taken from the environment, picks the exit status.
        vrxtest::prod_write_file(script_,
                                 "#!/bin/sh\nid -u\nfor a in \"$@\"; do echo \"[$a]\"; done\n"
                                 "exit ${EXIT_CODE:-0}\n",
                                 0755);
        vrxdb_asadmin_testing::set_program(script_);
    }
    void TearDown() override {
        vrxdb_asadmin_testing::set_program("");
        // Undoes the table set by the root test, which is a local variable of that test's body.
        vrxdb_set_workers(nullptr);
        unsetenv("EXIT_CODE");
        if (!dir_.empty()) vrxtest::prod_run({"/bin/rm", "-rf", dir_}, "");
        env_.reset();
    }
    std::unique_ptr<dbdir_fixture::DbDirEnv> env_;
    std::string dir_, script_;
};

TEST(AsAdminLine, TooLongIsRefusedBeforeAnyLogon) {
    // This argument alone has 4097 characters. The refusal comes before any switch of account, so
    // the test does without the AsAdmin fixture and runs without root.
    const std::string big(4097, 'x');
    const char* argv[] = {"vrxdb", "backup", big.c_str()};
    ProdMsgCapture msgs;
    EXPECT_EQ(vrxdb_exec_as_admin(3, argv), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR), "Command (vrxdb backup " + big + ") is too long.\n");
}

TEST_F(AsAdmin, SecondRunIsTheAdministratorWithTheWholeVector) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
    ASSERT_TRUE(env_->set_admin("nobody"));
    const std::string out = env_->dbs() + "/out";
    // The second run gets everything after the program name: five words here, four bracketed lines
    // in the output.
    const char* argv[] = {"vrxdb", "backup", "a b", "/to", "c"};
    {
        // The inner block puts standard output back before the file is read. The file is opened
        // here as root, and the other account writes through the inherited descriptor.
        StdoutToFile redirect(out);
        EXPECT_EQ(vrxdb_exec_as_admin(5, argv), 1);
    }
    EXPECT_EQ(vrxtest::prod_read_file(out),
              std::to_string(nobody->pw_uid) + "\n[backup]\n[a b]\n[/to]\n[c]\n");

    // A second run that fails makes the backup fail, without a message.
    setenv("EXIT_CODE", "3", 1);
    ProdMsgCapture msgs;
    {
        StdoutToFile redirect(out);
        EXPECT_EQ(vrxdb_exec_as_admin(5, argv), 0);
    }
    EXPECT_EQ(msgs.text(MSG_ERROR), "");
}

TEST_F(AsAdmin, SecondRunTakesTheAccountsIdentityAndAwkwardArguments) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
    ASSERT_TRUE(env_->set_admin("nobody"));
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const std::string home = nobody->pw_dir;
    // This script also reports group, supplementary groups and the login variables, to show that
    // the whole identity changes and not just the user id.
    vrxtest::prod_write_file(script_,
                             "#!/bin/sh\nid -u; id -g; id -G; echo \"$USER $LOGNAME $HOME\"\n"
                             "for a in \"$@\"; do echo \"[$a]\"; done\n",
                             0755);
    const std::string out = dir_ + "/out";
    vrxtest::prod_write_file(out, "", 0666);
    // Quotes, an empty argument and $(touch x) must arrive as typed, which holds only if no shell
    // reads the arguments on the way.
    const char* argv[] = {"vrxdb", "backup", "a \"q\" b", "", "$(touch x)"};
    {
        StdoutToFile redirect(out);
        EXPECT_EQ(vrxdb_exec_as_admin(5, argv), 1);
    }
    // The gid appears twice: once from id -g and once from id -G, whose single entry shows that
    // root's other groups are gone.
    EXPECT_EQ(vrxtest::prod_read_file(out),
              std::to_string(uid) + "\n" + std::to_string(gid) + "\n" + std::to_string(gid) +
                  "\nnobody nobody " + home + "\n[backup]\n[a \"q\" b]\n[]\n[$(touch x)]\n");

    // A program the account cannot run: the exec error comes back.
    chmod(script_.c_str(), 0700);
    ProdMsgCapture msgs;
    EXPECT_EQ(vrxdb_exec_as_admin(3, argv), 0);
    // 13 is EACCES on Linux: with mode 0700 the script belongs to root alone.
    EXPECT_EQ(msgs.text(MSG_ERROR), "Cannot execute as admin user (nobody), error is 13.\n");
}

TEST_F(AsAdmin, RootRecordBacksUpInThisProcess) {
    ASSERT_TRUE(env_->set_admin("root"));
    // Starts from the program's own table and replaces just the backup entry, so the other workers
    // stay real.
    VrxdbWorkers table = vrxdb_program_workers();
    table.vrxdbba_backup = fake_backup;
    vrxdb_set_workers(&table);
    g_backups = 0;
    const std::string out = env_->dbs() + "/out";
    const char* argv[] = {"vrxdb", "backup", "/d/P"};
    {
        StdoutToFile redirect(out);
        EXPECT_EQ(vrxdb_exec_as_admin(3, argv), 1);
    }
    EXPECT_EQ(g_backups, 1);
    // The script would have printed "[backup]"; its absence, with a count of 1, shows that no
    // second run took place.
    EXPECT_EQ(vrxtest::prod_read_file(out).find("[backup]"), std::string::npos);
    EXPECT_EQ(vrxdb_is_system_account(), 1);
}

TEST_F(AsAdmin, UnknownUser) {
    ASSERT_TRUE(env_->set_admin("no_such_user_q7"));
    const char* argv[] = {"vrxdb", "backup", "/d/P"};
    ProdMsgCapture msgs;
    EXPECT_EQ(vrxdb_exec_as_admin(3, argv), 0);
    const std::string want =
        "LogonUser failed. Domain: USER:no_such_user_q7.\nCannot check password for admin user "
        "(no_such_user_q7).\ncouldn't log on as vrx_root ";
    // Only the beginning is compared, as the message goes on after "vrx_root " with text this test
    // does not fix.
    EXPECT_EQ(msgs.text(MSG_ERROR).substr(0, want.size()), want);
}

}  // namespace
