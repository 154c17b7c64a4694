// Wendal identity, time and system information against the native calls.
#include "foundation/wendal/wd_ident.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/wendal/wd_clock.h"
#include "foundation/wendal/wd_signal.h"

namespace {

// Compares the answers of the wendal calls with what the C library reports for the same process,
// and with fixed values where the layer has its own rule. Walk positions and the option index last
// from one call to the next, so the tests rely on the reset in both hooks to start afresh. Checks
// that need a user without a passwd entry go through as_unknown_user, which runs them in a child
// because a dropped user id cannot be regained.
class WendalIdentTest : public ::testing::Test {
  protected:
    void SetUp() override { wendal::ident_reset_for_tests(); }
    void TearDown() override { wendal::ident_reset_for_tests(); }
};

// Runs `body` in a child that has become an ordinary user without a passwd
// entry (or stays one, when not root); the child's exit code is the result.
template <class F>
void as_unknown_user(F body) {
    // The group is changed first, since after setuid the process no longer has the right to do it.
    // Code 100 means the change of user failed; other non-zero codes are the body's own step
    // numbers. An ordinary user with an entry exits with 0 before the body runs.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(54321) != 0 || setuid(54321) != 0)) _exit(100);
            if (getpwuid(geteuid()) != nullptr) _exit(0);  // an ordinary user with an entry
            _exit(body());
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(WendalIdentTest, OwnPasswdRecordIsSharedStorage) {
    WendalPasswd* a = wendal_getpwuid(wendal_getuid());
    ASSERT_NE(a, nullptr);
    char* name = a->pw_name;
    WendalPasswd* b = wendal_getpwuid(wendal_getuid());
    // Pointers are compared, not text: a second lookup reuses the record and its name, so a caller
    // must copy whatever it wants to keep past the next lookup.
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->pw_name, name);
    const struct passwd* native = getpwuid(getuid());
    ASSERT_NE(native, nullptr);
    EXPECT_STREQ(a->pw_name, native->pw_name);
    EXPECT_STREQ(a->pw_passwd, "*");
    EXPECT_EQ(a->pw_uid, static_cast<int32_t>(native->pw_uid));
    // An empty directory or shell field is replaced by a default, so callers do not get an empty
    // string.
    EXPECT_STREQ(a->pw_dir, native->pw_dir[0] ? native->pw_dir : "/");
    EXPECT_STREQ(a->pw_shell, native->pw_shell[0] ? native->pw_shell : "/bin/sh");
}

TEST_F(WendalIdentTest, LoginIsEffectiveUsersName) {
    const struct passwd* native = getpwuid(geteuid());
    ASSERT_NE(native, nullptr);
    EXPECT_STREQ(wendal_getlogin(), native->pw_name);
    // This compares addresses: both calls hand out the same stored name.
    EXPECT_EQ(wendal_getosuser(), wendal_getlogin());
    EXPECT_EQ(wendal_geteuid(), static_cast<int32_t>(geteuid()));
    EXPECT_EQ(wendal_getegid(), static_cast<int32_t>(getegid()));
}

TEST_F(WendalIdentTest, LookupsOfOtherUsersAndGroups) {
    WendalPasswd* root = wendal_getpwnam("root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->pw_uid, 0);
    EXPECT_EQ(wendal_getpwnam("no-such-user-vrx"), nullptr);
    EXPECT_EQ(wendal_getpwuid(3999999), nullptr);
    int32_t uid = -1;
    ASSERT_EQ(wendal_lookup_uid("root", &uid), 1);
    EXPECT_EQ(uid, 0);
    errno = 0;
    EXPECT_EQ(wendal_lookup_uid("no-such-user-vrx", &uid), 0);
    EXPECT_EQ(errno, ENOENT);
    // errno still holds ENOENT from the lookup before, so reading EINVAL afterwards proves that
    // this call set it.
    EXPECT_EQ(wendal_lookup_uid(nullptr, &uid), 0);
    EXPECT_EQ(errno, EINVAL);
    WendalGroup* g = wendal_getgrnam("root");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->gr_gid, 0);
    EXPECT_STREQ(g->gr_passwd, "*");
    EXPECT_EQ(wendal_getgrgid(3999999), nullptr);
    WendalGroup* own = wendal_getgrgid(wendal_getegid());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->gr_gid, wendal_getegid());
    ASSERT_NE(own->gr_mem, nullptr);
}

// Each walk holds one record, that of the effective user or group, and then gives null until it is
// rewound. Every rewind below follows a read that used the record up, so a non-null result can
// only come from the rewind.
TEST_F(WendalIdentTest, WalksGiveOwnRecordOnce) {
    WendalPasswd* p = wendal_getpwent();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pw_uid, wendal_geteuid());
    EXPECT_EQ(wendal_getpwent(), nullptr);
    wendal_setpwent();
    EXPECT_NE(wendal_getpwent(), nullptr);
    wendal_getpwuid(0);  // a lookup rewinds too
    EXPECT_NE(wendal_getpwent(), nullptr);
    wendal_endpwent();
    EXPECT_NE(wendal_getpwent(), nullptr);

    WendalGroup* g = wendal_getgrent();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->gr_gid, wendal_getegid());
    EXPECT_EQ(wendal_getgrent(), nullptr);
    wendal_setgrent();
    EXPECT_NE(wendal_getgrent(), nullptr);
}

TEST_F(WendalIdentTest, UserWithoutEntry) {
    // The returned numbers become the child's exit code and tell which check failed.
    as_unknown_user([] {
        if (std::strcmp(wendal_getlogin(), "user") != 0) return 1;
        WendalPasswd* p = wendal_getpwuid(wendal_geteuid());
        if (p == nullptr || std::strcmp(p->pw_name, "user") != 0) return 2;
        if (std::strcmp(p->pw_gecos, "User") != 0) return 3;
        if (std::strcmp(p->pw_dir, "/") != 0 || std::strcmp(p->pw_shell, "/bin/sh") != 0) return 4;
        WendalGroup* g = wendal_getgrent();
        if (g == nullptr || g->gr_mem[0] == nullptr || std::strcmp(g->gr_mem[0], "user") != 0) {
            return 5;
        }
        int32_t uid = -1;  // the "user" stand-in is no passwd entry
        // A machine may have a real account called "user", so finding one is accepted unless it
        // carries this process's own id.
        if (wendal_lookup_uid("user", &uid) != 0 && uid == wendal_geteuid()) return 6;
        return 0;
    });
}

TEST_F(WendalIdentTest, SetCallsAreNative) {
    // The child has given up root for good, so setuid(0) must be refused. It also matters for the
    // clock: with root's rights the call below would set the system time to one second after the
    // epoch.
    as_unknown_user([] {
        errno = 0;
        if (wendal_setuid(0) != -1 || errno != EPERM) return 1;
        if (wendal_setuid(wendal_getuid()) != 0) return 2;
        WendalTimeval tv = {1, 0};
        errno = 0;
        if (wendal_settimeofday(&tv, nullptr) != -1 || errno != EPERM) return 3;
        return 0;
    });
}

TEST_F(WendalIdentTest, Groups) {
    // A size of 0 asks for the number of groups only.
    const int n = wendal_getgroups(0, nullptr);
    ASSERT_GE(n, 0);
    // The extra slot keeps the size above 0 for a process without groups; a size of 0 would be the
    // counting call again.
    std::vector<int32_t> list(static_cast<size_t>(n) + 1);
    EXPECT_EQ(wendal_getgroups(n + 1, list.data()), n);
}

// The hook takes no arguments, so its count has to live in a global, which the test clears before
// use.
int g_passes = 0;
void count_pass() { ++g_passes; }

TEST_F(WendalIdentTest, SleepZeroRunsNoPass) {
    wendal::signal_reset_for_tests();
    g_passes = 0;
    wendal_SetChildCheck(count_pass);
    EXPECT_EQ(wendal_sleep(0), 0u);
    EXPECT_EQ(g_passes, 0);
    // This pass proves that the hook was installed, without which the zero count after the sleep
    // would mean nothing.
    wendal_DeliverSignals();
    EXPECT_EQ(g_passes, 1);
    wendal::signal_reset_for_tests();
}

TEST_F(WendalIdentTest, Uname) {
    WendalUtsname u;
    ASSERT_EQ(wendal_uname(&u), 0);
    EXPECT_STREQ(u.sysname, "Linux");
    for (const char* p = u.nodename; *p; ++p) EXPECT_FALSE(*p >= 'A' && *p <= 'Z');
    EXPECT_GT(std::strlen(u.nodename), 0u);
    EXPECT_GT(std::strlen(u.machine), 0u);
    char want[32];
    // gethostid returns a long that may be sign-extended. Narrowing to 32 bits first prints an id
    // such as 0x80000001 as "80000001" and not with eight leading f digits.
    std::snprintf(want, sizeof want, "%lx",
                  static_cast<unsigned long>(static_cast<uint32_t>(gethostid())));
    EXPECT_STREQ(u.hostid, want);
    EXPECT_EQ(wendal_IsWin32s(), 0);
}

TEST_F(WendalIdentTest, TimeOfDayAndZoneBias) {
    const char* old = std::getenv("TZ");
    // The value is copied because the setenv below may invalidate the pointer from getenv;
    // afterwards the pointer only tells whether TZ was set.
    const std::string saved = old ? old : "";
    setenv("TZ", "EST5", 1);
    tzset();
    const time_t before = std::time(nullptr);
    WendalTimeval tv;
    WendalTimezone tz;
    ASSERT_EQ(wendal_gettimeofday(&tv, &tz), 0);
    // The native clock is read before and after the call, so the result is bounded on both sides
    // without assuming that no second passes.
    EXPECT_GE(tv.tv_sec, before);
    EXPECT_LE(tv.tv_sec, std::time(nullptr));
    EXPECT_EQ(tv.tv_usec, 0);
    EXPECT_EQ(tz.tz_minuteswest, 300);  // west of Greenwich is positive
    // A POSIX zone string counts hours west of Greenwich: EST5 gives 5 * 60 = 300, and CET-1 gives
    // -60. tzset must follow each change for the C library to take it up.
    setenv("TZ", "CET-1", 1);
    tzset();
    ASSERT_EQ(wendal_gettimeofday(nullptr, &tz), 0);
    EXPECT_EQ(tz.tz_minuteswest, -60);
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST_F(WendalIdentTest, GetoptWithBothPrefixes) {
    char prog[] = "prog", a[] = "/a", b[] = "-bvalue", c[] = "-b", v[] = "next", rest[] = "x";
    char* argv[] = {prog, a, b, c, v, rest, nullptr};
    EXPECT_EQ(wendal_getopt(6, argv, "ab:"), 'a');
    // The value is attached to the option in "-bvalue", while the next "-b" takes the following
    // word and so uses two. The scan stops at "x", the first operand, leaving the index at 5.
    EXPECT_EQ(wendal_getopt(6, argv, "ab:"), 'b');
    EXPECT_STREQ(wendal_optarg, "value");
    EXPECT_EQ(wendal_getopt(6, argv, "ab:"), 'b');
    EXPECT_STREQ(wendal_optarg, "next");
    EXPECT_EQ(wendal_getopt(6, argv, "ab:"), -1);
    EXPECT_EQ(wendal_optind, 5);
}

TEST_F(WendalIdentTest, GetoptErrors) {
    char prog[] = "prog", ab[] = "-xa", dd[] = "--", b[] = "-b";
    char* argv[] = {prog, ab, dd, b, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(wendal_getopt(4, argv, "ab:"), '?');
    EXPECT_EQ(wendal_optopt, 'x');
    // An unknown letter does not end its word: after x the scan goes on to the a in "-xa".
    EXPECT_EQ(wendal_getopt(4, argv, "ab:"), 'a');
    EXPECT_EQ(wendal_optarg, nullptr);
    EXPECT_EQ(wendal_getopt(4, argv, "ab:"), -1);  // "--" ends and is skipped
    EXPECT_EQ(wendal_optind, 3);
    // The scan resumes at index 3, past the "--", and finds -b as the last word with nothing left
    // to serve as its value.
    EXPECT_EQ(wendal_getopt(4, argv, "ab:"), '?');  // -b without its value
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "prog: illegal option -- x\nprog: option requires an argument -- b\n");
}

TEST_F(WendalIdentTest, StringHelpers) {
    EXPECT_EQ(wendal_strcasecmp("ABC", "abc"), 0);
    // Case is folded before ordering: c sorts before d, whereas the raw bytes 'c' (99) and 'D'
    // (68) would give the opposite sign.
    EXPECT_LT(wendal_strcasecmp("abc", "ABD"), 0);
    EXPECT_GT(wendal_strcasecmp("abcd", "ABC"), 0);
    // Only ASCII letters are folded, so the UTF-8 forms of é and É stay different.
    EXPECT_NE(wendal_strcasecmp("\xc3\xa9", "\xc3\x89"), 0);
    EXPECT_EQ(wendal_strncasecmp("HELLOx", "helloy", 5), 0);
    EXPECT_EQ(wendal_LastChar("abc"), 'c');
    EXPECT_EQ(wendal_LastChar(""), '\0');
    EXPECT_EQ(wendal_ffs(0), 0);
    EXPECT_EQ(wendal_ffs(1), 1);
    // Bits are numbered from 1 at the low end: 0x50 is 101 0000 in binary, whose lowest set bit is
    // the fifth. 0 means that no bit is set.
    EXPECT_EQ(wendal_ffs(0x50), 5);
    EXPECT_EQ(wendal_ffs(INT32_MIN), 32);
    const char* t = "a/b/c";
    EXPECT_EQ(wendal_index(t, '/'), t + 1);
    EXPECT_EQ(wendal_rindex(t, '/'), t + 3);
    EXPECT_EQ(wendal_index(t, 'z'), nullptr);
}

}  // namespace
