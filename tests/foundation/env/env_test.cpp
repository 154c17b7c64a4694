// The environment cache, names, limits, lists, expansion and OS identity,
// checked against the real process environment and real child processes.
#include "foundation/os/env.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Checks the module's cached view of the environment against three outside witnesses: getenv, the
// raw environ array and child processes that inherit it. Lookups fill a cache, while setting and
// unsetting must change both the cache and the real environment. Walks over variables and over
// path lists keep their position inside the module, so a First call has to come before its Next
// calls. Failures are reported through a null or 0 result plus errno, which the tests usually
// clear beforehand so that an old value cannot pass for a new one.
extern char** environ;

namespace {

// The module keeps state between calls, such as cached entries, so it is reset on both sides of
// each test. Tests that set variables also remove them again themselves.
class EnvTest : public ::testing::Test {
  protected:
    void SetUp() override { vrx::env_detail::reset_for_tests(); }
    void TearDown() override { vrx::env_detail::reset_for_tests(); }
};

// Runs argv with stdout on a pipe and returns what it printed and its status.
std::string run_child(std::vector<std::string> args, int* status = nullptr) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    // These pointers refer into args, which was taken by value and stays alive until the child has
    // been started.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its write end before reading, otherwise read would never see the
    // end of the data and the loop would hang.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = -1;
    // Waiting comes after the pipe is drained, since a child with much output would block on a
    // full pipe and never exit. If the start failed there is no child to wait for.
    if (rc == 0) waitpid(pid, &st, 0);
    if (status) *status = rc == 0 ? st : -1;
    return out;
}

std::vector<std::string> walk_environment() {
    std::vector<std::string> all;
    // Env_GetNext continues from a position held by the module, so each entry is copied out as the
    // walk goes on.
    for (const char* e = Env_GetFirst(); e != nullptr; e = Env_GetNext()) all.emplace_back(e);
    return all;
}

TEST_F(EnvTest, VariableOnlyInEnvironmentIsCachedAndWalked) {
    ASSERT_EQ(setenv("VRX_T_ONLY", "outside", 1), 0);
    const char* v = Env_Get("VRX_T_ONLY");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "outside");
    // Cached from now on: the same storage, even once the environment changes
    // behind the module's back.
    ASSERT_EQ(unsetenv("VRX_T_ONLY"), 0);
    // Compares the pointers, not the characters: the cached storage itself must be returned.
    EXPECT_EQ(Env_Get("VRX_T_ONLY"), v);
    EXPECT_STREQ(Env_GetEntry("VRX_T_ONLY"), "VRX_T_ONLY=outside");

    ASSERT_EQ(Env_Set("VRX_T_WALK", "seen"), 1);
    ASSERT_EQ(setenv("VRX_T_RAW", "never read", 1), 0);  // only in environ
    auto all = walk_environment();
    EXPECT_NE(std::find(all.begin(), all.end(), "VRX_T_WALK=seen"), all.end());
    // The walk has to include variables that were put into environ directly and never asked for
    // through Env_Get.
    EXPECT_NE(std::find(all.begin(), all.end(), "VRX_T_RAW=never read"), all.end());
    ASSERT_EQ(unsetenv("VRX_T_RAW"), 0);
    errno = 0;
    // Asking again after the end keeps giving null with ENOENT and does not start over.
    EXPECT_EQ(Env_GetNext(), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Env_Unset("VRX_T_WALK"), 1);
}

TEST_F(EnvTest, MissingVariableGivesNullWithErrno2) {
    errno = 0;
    EXPECT_EQ(Env_Get("VRX_T_SURELY_NOT_SET"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// Env_Get falls back to ignoring case only when no exact name exists. Asking for "path" first
// finds PATH; once Env_Set has created a separate "path", each spelling finds its own value.
TEST_F(EnvTest, NamesMatchExactlyFirstThenIgnoringCase) {
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    // Copied because the storage behind getenv may change when the environment is modified.
    std::string original = path;
    const char* found = Env_Get("path");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found), original);

    // Setting acts on the exact name: PATH stays as it was.
    ASSERT_EQ(Env_Set("path", "/nowhere"), 1);
    EXPECT_STREQ(std::getenv("PATH"), original.c_str());
    EXPECT_STREQ(std::getenv("path"), "/nowhere");
    EXPECT_STREQ(Env_Get("path"), "/nowhere");
    EXPECT_EQ(std::string(Env_Get("PATH")), original);
    EXPECT_EQ(Env_Unset("path"), 1);
    EXPECT_EQ(std::getenv("path"), nullptr);
    EXPECT_STREQ(std::getenv("PATH"), original.c_str());
}

TEST_F(EnvTest, BadNamesChangeNothing) {
    for (const char* bad : {"", "A=B", "=X"}) {
        SCOPED_TRACE(bad);
        errno = 0;
        EXPECT_EQ(Env_Set(bad, "v"), 0);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(Env_Get(bad), nullptr);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(Env_Unset(bad), 0);
        EXPECT_EQ(errno, EINVAL);
    }
    // Setting "A=B" to "v" must not be taken as variable A with the value "B=v"; the loop below
    // also looks for such an entry in the raw array.
    EXPECT_EQ(std::getenv("A"), nullptr);
    for (char** e = environ; *e; ++e) EXPECT_NE(std::strncmp(*e, "A=B", 3), 0) << *e;
}

TEST_F(EnvTest, LimitCountsEqualsSignAndTerminator) {
    const std::string name = "VRX_T_BIG0";  // 10 bytes
    ASSERT_EQ(name.size(), 10u);
    // Name, equals sign, value and terminator together make exactly ENV_MAX_TEXT: the 10 bytes of
    // the name and 2 more are taken off.
    std::string value(ENV_MAX_TEXT - name.size() - 2, 'v');
    ASSERT_EQ(Env_Set(name.c_str(), value.c_str()), 1);
    EXPECT_EQ(std::strlen(Env_Get(name.c_str())), value.size());
    // A child still starts with the longest value: the limit is execve's.
    int status = -1;
    run_child({"true"}, &status);
    // If the child cannot be started, run_child leaves -1 in status, and that does not count as a
    // normal exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::string longer = value + "v";
    errno = 0;
    EXPECT_EQ(Env_Set(name.c_str(), longer.c_str()), 0);
    EXPECT_EQ(errno, E2BIG);
    // A refused set leaves the previous value in place.
    EXPECT_EQ(std::strlen(Env_Get(name.c_str())), value.size());

    std::string traditional = name + "=" + longer;
    errno = 0;
    EXPECT_EQ(Env_SetTraditional(traditional.c_str()), 0);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(Env_Unset(name.c_str()), 1);
}

// Only the first equals sign separates, so the value here is "a=b". Text without any equals sign
// is refused with E2BIG, the same errno as for text that is too long.
TEST_F(EnvTest, SetTraditionalSplitsAtFirstEquals) {
    ASSERT_EQ(Env_SetTraditional("VRX_T_TRAD=a=b"), 1);
    EXPECT_STREQ(std::getenv("VRX_T_TRAD"), "a=b");
    for (const char* bad : {"", "NOEQUALS"}) {
        errno = 0;
        EXPECT_EQ(Env_SetTraditional(bad), 0);
        EXPECT_EQ(errno, E2BIG);
    }
    EXPECT_EQ(Env_Unset("VRX_T_TRAD"), 1);
}

// The shell prints "unset" only when the variable does not exist, which tells a real removal from
// an empty value. Unsetting it a second time fails with ENOENT.
TEST_F(EnvTest, UnsetVariableIsGoneFromChild) {
    ASSERT_EQ(Env_Set("VRX_T_CHILD", "here"), 1);
    EXPECT_EQ(run_child({"sh", "-c", "echo ${VRX_T_CHILD-unset}"}), "here\n");
    ASSERT_EQ(Env_Unset("VRX_T_CHILD"), 1);
    EXPECT_EQ(run_child({"sh", "-c", "echo ${VRX_T_CHILD-unset}"}), "unset\n");
    errno = 0;
    EXPECT_EQ(Env_Get("VRX_T_CHILD"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(Env_Unset("VRX_T_CHILD"), 0);
    EXPECT_EQ(errno, ENOENT);
}

std::vector<std::string> walk_list(const char* list, int* end_errno) {
    std::vector<std::string> out;
    for (const char* e = Env_GetPathFirst(list); e != nullptr; e = Env_GetPathNext())
        out.emplace_back(e);
    *end_errno = errno;
    return out;
}

// Colon and semicolon both separate, even mixed in one list. An empty element counts at the start
// or in the middle, but a separator at the very end adds none: "a:" gives just "a", and an empty
// list gives nothing.
TEST_F(EnvTest, ListWalkKeepsEmptyInnerElements) {
    struct Case {
        const char* list;
        std::vector<std::string> want;
    } cases[] = {
        {"a::b", {"a", "", "b"}},   {"a;;b", {"a", "", "b"}},
        {"a:b;c", {"a", "b", "c"}}, {"a:", {"a"}},
        {":a", {"", "a"}},          {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        int err = 0;
        EXPECT_EQ(walk_list(c.list, &err), c.want);
        EXPECT_EQ(err, ENOENT);
    }
    // A later walk over a shorter list ends after its own last element.
    int err = 0;
    walk_list("long:list:here", &err);
    EXPECT_EQ(walk_list("x", &err), std::vector<std::string>{"x"});
}

TEST_F(EnvTest, PrependAndPostpendWriteSeparatorOnlyBetweenParts) {
    EXPECT_STREQ(Env_PrependPath("", "x"), "x");
    EXPECT_STREQ(Env_PrependPath("a:b", "x"), "x:a:b");
    EXPECT_STREQ(Env_PostpendPath("a:b", "x"), "a:b:x");
    EXPECT_STREQ(Env_PostpendPath("a", ""), "a");
    // With "a", a separator and the terminator this reaches ENV_MAX_TEXT exactly; "ab" is one byte
    // too many.
    std::string big(ENV_MAX_TEXT - 3, 'd');
    EXPECT_NE(Env_PrependPath("a", big.c_str()), nullptr);
    errno = 0;
    EXPECT_EQ(Env_PrependPath("ab", big.c_str()), nullptr);
    EXPECT_EQ(errno, E2BIG);
}

// An unknown name stays as written in the percent form but vanishes in the dollar form. A percent
// sign that opens no known name is kept, so "%%HOME%" becomes "%/h", while a dollar sign with no
// name after it is dropped.
TEST_F(EnvTest, ExpansionForms) {
    const char* home = std::getenv("HOME");
    // HOME is put back at the end, because this process and its later children go on using it.
    std::string saved = home ? home : "";
    ASSERT_EQ(Env_Set("HOME", "/h"), 1);
    Env_Unset("X");
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"%HOME%\\a", "/h\\a"},   {"%X%y", "%X%y"}, {"$HOME/b", "/h/b"},
        {"${HOME}/b", "/h/b"},    {"$X/b", "/b"},   {"100%", "100%"},
        {"%%HOME%", "%/h"},       {"a$ b", "a b"},  {"%HOME%$HOME", "/h/h"},
        {"no forms", "no forms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const char* got = Env_Expand(c.in);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.out);
    }
    errno = 0;
    // A brace that is never closed makes the whole expansion fail, and no partial text is
    // returned.
    EXPECT_EQ(Env_Expand("${HOME"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    // One half fits as a value, but two of them fill ENV_MAX_TEXT and leave no room for the
    // terminator.
    std::string big(ENV_MAX_TEXT / 2, 'b');
    ASSERT_EQ(Env_Set("VRX_T_HALF", big.c_str()), 1);
    errno = 0;
    EXPECT_EQ(Env_Expand("$VRX_T_HALF$VRX_T_HALF"), nullptr);
    EXPECT_EQ(errno, E2BIG);
    Env_Unset("VRX_T_HALF");

    if (home) {
        Env_Set("HOME", saved.c_str());
    } else {
        Env_Unset("HOME");
    }
}

TEST_F(EnvTest, IsAscii) {
    EXPECT_EQ(Env_IsAscii(""), 1);
    EXPECT_EQ(Env_IsAscii("plain text 123"), 1);
    EXPECT_EQ(Env_IsAscii("caf\xc3\xa9"), 0);
    EXPECT_EQ(Env_IsAscii(nullptr), 0);
}

// Names must match exactly, including case, and an unknown one gives 0. Expecting 209 from the
// running system ties this test to Linux.
TEST_F(EnvTest, OperatingSystemCodesAndVersions) {
    using vrx::env_detail::os_code_of;
    EXPECT_EQ(os_code_of("WindowsNT"), 102);
    EXPECT_EQ(os_code_of("Linux"), 209);
    EXPECT_EQ(os_code_of("AIX"), 203);
    EXPECT_EQ(os_code_of("linux"), 0);
    EXPECT_EQ(os_code_of("Linux2"), 0);
    EXPECT_EQ(Env_GetOsSpecific(), 209);
    EXPECT_EQ(Env_GetOs(), 200);

    // Letters before the first number are skipped, so "B.11.31" gives 11 and 31, and a missing
    // minor part counts as 0. Code 203 takes its major number from version and its minor from
    // release, so "2" and "7" mean 7.2. Code 0 gives 0 and 0 whatever the text says.
    struct Case {
        int code;
        const char* release;
        const char* version;
        int major, minor;
    } cases[] = {
        {209, "6.1.0-18-amd64", "#1 SMP", 6, 1},
        {209, "5", "", 5, 0},
        {202, "B.11.31", "", 11, 31},
        {202, "abc", "", 0, 0},
        {203, "2", "7", 7, 2},
        {0, "6.1", "", 0, 0},
    };
    for (const auto& c : cases) {
        // Starting at -1 shows that the zeros expected in some cases were really written.
        int major = -1, minor = -1;
        vrx::env_detail::os_version_of(c.code, c.release, c.version, &major, &minor);
        EXPECT_EQ(major, c.major) << c.release;
        EXPECT_EQ(minor, c.minor) << c.release;
    }
    EXPECT_GE(Env_GetOsVersionMajor(), 1);
}

TEST_F(EnvTest, LoginNameIsThePasswdNameOfTheRealUser) {
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(Env_GetLoginName(), pw->pw_name);
}

TEST_F(EnvTest, Utf8GetenvReadsTheCache) {
    ASSERT_EQ(Env_Set("VRX_T_U8", "\xc3\xa9t\xc3\xa9"), 1);
    // Compares addresses: both calls must return the same cached storage, with no converted copy
    // in between.
    EXPECT_EQ(utf8_getenv("VRX_T_U8"), Env_Get("VRX_T_U8"));
    EXPECT_STREQ(utf8_getenv("VRX_T_U8"), "\xc3\xa9t\xc3\xa9");
    Env_Unset("VRX_T_U8");
}

}  // namespace
