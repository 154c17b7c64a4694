// The Path, Env, FileSys, emi and clib rows through their wrappers.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fixtures/prod_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/os/path.h"
#include "shim_fixture.h"

namespace {
using cctest::I;
using cctest::S;
using cctest::shim;

// Runs path, environment, file security, message and C library rows through shim, which finds the
// row, clears errno, calls the wrapper and returns the result with the errno it left. Tests on
// real files build them in a temporary directory with touch and look at the outcome with exists or
// stat, not just at the row's answer. The message rows share one process-wide stack, so EmiRows
// empties it on both sides of a test. Rows that end the process are run in a forked child.
void touch(const std::string& p, const char* text = "x") { std::ofstream(p) << text; }
bool exists(const std::string& p) {
    // lstat looks at the link itself, so a symbolic link counts as existing even when its target
    // is gone.
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

TEST(PathRows, NamesAndSubpaths) {
    EXPECT_EQ(shim("Path:Path_Ccall_AddName", {S("/a/b"), S("c/d")}).text(), "/a/b/c/d");
    testing::internal::CaptureStderr();
    // The refusal to join an absolute second part is reported as text on stderr, which is why the
    // stream is captured around this call.
    shim("Path:Path_Ccall_AddName", {S("/a"), S("/etc")});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot add absolute path"),
              std::string::npos);
    // The directory comes first, as in the foundation.
    EXPECT_EQ(shim("Path:Path_Ccall_IsSubpath", {S("/a"), S("/a/b/c")}).num(), 1);
    EXPECT_EQ(shim("Path:Path_Ccall_IsSubpath", {S("/a/b/c"), S("/a")}).num(), 0);
    EXPECT_EQ(shim("Path:Path_Ccall_GetNull").text(), "/dev/null");
    // Read first because the refused value 4 must leave whatever mode was in force, not some fixed
    // default.
    const int mode = shim("Path:Path_Ccall_GetCaseMode").num();
    EXPECT_EQ(shim("Path:Path_Ccall_SetCaseMode", {I(4)}).num(), 0);
    EXPECT_EQ(shim("Path:Path_Ccall_GetCaseMode").num(), mode);
}

// The tree holds a subdirectory, a file and a link to a file beside the tree. Deleting has to
// remove the link as an entry; following it would take the outside file too.
TEST(PathRows, DeleteDoesNotFollowALinkOut) {
    vrxtest::ProdTempDir d;
    touch(d / "outside");
    ASSERT_EQ(mkdir((d / "tree").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((d / "tree/sub").c_str(), 0700), 0);
    touch(d / "tree/sub/f");
    ASSERT_EQ(symlink((d / "outside").c_str(), (d / "tree/sub/link").c_str()), 0);
    EXPECT_EQ(shim("Path:Path_Ccall_Delete", {S((d / "tree").c_str()), I(1)}).num(), 1);
    EXPECT_FALSE(exists(d / "tree"));
    EXPECT_TRUE(exists(d / "outside"));
}

TEST(EnvRows, OperatingSystemAndFileSecurity) {
    EXPECT_EQ(shim("Env:Env_Ccall_GetOs").num(), 200);
    EXPECT_EQ(shim("Env:Env_Ccall_GetOsSpecific").num(), 209);
    vrxtest::ProdTempDir d;
    const std::string f = d / "f";
    touch(f);
    // Sets the mode explicitly so the umask cannot affect the result: 0644 lets group and others
    // read and counts as not secure, and making it secure leaves 0600.
    chmod(f.c_str(), 0644);
    EXPECT_EQ(shim("FileSys:Fs_IsFileSecure", {S(f.c_str()), I(0)}).num(), 0);
    EXPECT_EQ(shim("FileSys:Fs_MakeFileSecure", {S(f.c_str()), I(0)}).num(), 1);
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(shim("FileSys:Fs_IsFileSecure", {S(f.c_str()), I(0)}).num(), 1);
}

class EmiRows : public ::testing::Test {
  protected:
    void SetUp() override { emi_reset_for_tests(); }
    void TearDown() override { emi_reset_for_tests(); }
};

TEST_F(EmiRows, PushInspectPop) {
    // An empty stack answers 5, one above 4, the highest severity a pushed message ends up with
    // further down.
    EXPECT_EQ(shim("emi:Emi_topsev", {I(0)}).num(), 5);
    // The first argument comes back from Emi_topsev as 2 and the fifth from Emi_pop as 3900; the
    // text inserts follow, and x ends up in the message.
    shim("emi:Emi_push", {I(2), S("s.pel"), I(7), I(0), I(3900), S("x"), S(""), S("")});
    EXPECT_NE(shim("emi:Emi_gettop", {I(0)}).text().find("argument count mismatch in CCALL: x"),
              std::string::npos);
    EXPECT_EQ(shim("emi:Emi_topsev", {I(0)}).num(), 2);
    EXPECT_EQ(shim("emi:Emi_pop", {I(0)}).num(), 3900);
    EXPECT_EQ(shim("emi:Emi_empty", {I(0)}).num(), 1);
    EXPECT_EQ(shim("emi:Emi_gettop", {I(0)}).text(), "");

    shim("emi:Emi_push", {I(2), S("s.pel"), I(1), I(0), I(3901), S("a"), S(""), S("")});
    // Emi_append takes one more leading argument than Emi_push, so the severity stands second
    // here.
    shim("emi:Emi_append", {I(0), I(2), S("s.pel"), I(2), I(0), I(3902), S("b"), S(""), S("")});
    EXPECT_EQ(shim("emi:Emi_top", {I(0)}).num(), 3901);  // the appended frame lies below
    EXPECT_EQ(shim("emi:Emi_pop", {I(0)}).num(), 3901);
    EXPECT_EQ(shim("emi:Emi_pop", {I(0)}).num(), 3902);

    // Severities beyond the handlers' range are brought into it, so a flush
    // cannot reach a missing handler.
    shim("emi:Emi_push", {I(9), S("s.pel"), I(3), I(0), I(3900), S("a"), S(""), S("")});
    EXPECT_EQ(shim("emi:Emi_topsev", {I(0)}).num(), 4);
    shim("emi:Emi_append", {I(0), I(-2), S("s.pel"), I(4), I(0), I(3900), S("b"), S(""), S("")});
    // Flushing may write to either stream, so both are captured and dropped; what counts is the
    // result 0 and the empty stack.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(shim("emi:Emi_flush", {I(0)}).num(), 0);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(shim("emi:Emi_empty", {I(0)}).num(), 1);

    EXPECT_EQ(shim("emi:Emi_get", {I(3902), S("m:f"), S(""), S("")}).text(),
              "unknown function in CCALL: m:f");
    EXPECT_EQ(shim("emi:Emi_get", {I(987654), S("a"), S(""), S("")}).text(), "");
}

TEST(ClibRows, EnvironmentAndUsers) {
    // Clib_getenv answers "" for an unset variable, so Clib_inenv is what tells a script whether a
    // variable is unset or merely empty.
    setenv("VRX_CCT_EMPTY", "", 1);
    unsetenv("VRX_CCT_NONE");
    EXPECT_EQ(shim("clib:Clib_inenv", {S("VRX_CCT_EMPTY")}).num(), 1);
    EXPECT_EQ(shim("clib:Clib_inenv", {S("VRX_CCT_NONE")}).num(), 0);
    EXPECT_EQ(shim("clib:Clib_getenv", {S("VRX_CCT_NONE")}).text(), "");
    unsetenv("VRX_CCT_EMPTY");

    const std::string pw = shim("clib:Clib_getpw", {I(static_cast<int32_t>(geteuid()))}).text();
    // The answer has the form of a password file line: seven fields make six colons, the user id
    // stands between two of them, and a newline ends it.
    const std::string ids = ":" + std::to_string(geteuid()) + ":";
    EXPECT_NE(pw.find(ids), std::string::npos) << pw;
    EXPECT_EQ(pw.back(), '\n');
    EXPECT_EQ(std::count(pw.begin(), pw.end(), ':'), 6) << pw;
    // Relies on no account having the effective user id plus 4242.
    EXPECT_EQ(shim("clib:Clib_getpw", {I(static_cast<int32_t>(geteuid()) + 4242)}).text(), "");
}

TEST(ClibRows, MktempMakesAPrivateFile) {
    vrxtest::ProdTempDir d;
    // The six X characters are replaced one for one, so the name keeps the template's length. The
    // file must already exist, empty and with mode 0600, when the row returns.
    const std::string tmpl = d / "ccXXXXXX";
    const std::string name = shim("clib:Clib_mktemp", {S(tmpl.c_str())}).text();
    ASSERT_EQ(name.size(), tmpl.size());
    EXPECT_NE(name, tmpl);
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    const std::string longer = std::string(98, 'a') + "XXXXXX";  // 104 characters
    cctest::Shim r = shim("clib:Clib_mktemp", {S(longer.c_str())});
    EXPECT_EQ(r.text(), "");
    EXPECT_EQ(r.err, ENAMETOOLONG);
    // Without the X characters there is nothing to replace, which is EINVAL, not the length error
    // above.
    r = shim("clib:Clib_mktemp", {S("abc")});
    EXPECT_EQ(r.text(), "");
    EXPECT_EQ(r.err, EINVAL);
}

TEST(ClibRows, SleepSystemAndExit) {
    shim("clib:Clib_sleep", {I(-1)});  // returns at once (not 136 years)
    shim("clib:Clib_sleep", {I(0)});
    // The row gives the plain exit code, not the raw wait status, where exit 3 would be 768. A
    // command ended by a signal has no exit code and gives 255.
    EXPECT_EQ(shim("clib:Clib_system", {S("exit 3")}).num(), 3);
    EXPECT_EQ(shim("clib:Clib_system", {S("echo a | wc -c >/dev/null")}).num(), 0);
    EXPECT_EQ(shim("clib:Clib_system", {S("kill -9 $$")}).num(), 255);

    // Clib_exit ends the process, so each status gets its own child. Values outside the exit code
    // range become 255: 300 passed on unchanged would arrive as 300 & 0xFF = 44.
    for (auto [status, want] : {std::pair{3, 3}, {-1, 255}, {300, 255}}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            shim("clib:Clib_exit", {I(status)});
            // Reached if the row returns; 99 is none of the wanted codes, so the parent's check
            // then fails.
            _exit(99);
        }
        int ws = 0;
        ASSERT_EQ(waitpid(pid, &ws, 0), pid);
        ASSERT_TRUE(WIFEXITED(ws));
        EXPECT_EQ(WEXITSTATUS(ws), want) << status;
    }
}

}  // namespace
