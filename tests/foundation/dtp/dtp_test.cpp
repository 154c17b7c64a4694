// Date parser, run in two zones given as POSIX rule strings (no zone files
// needed): UTC and US eastern with daylight saving. "Today" is pinned by
// the injectable clock.
#include "foundation/util/dtp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/capture/std_capture.h"

namespace {

constexpr time_t kDec25Noon = 1261742400;  // 2009-12-25 12:00 UTC
constexpr time_t kJul04Noon = 1246708800;  // 2009-07-04 12:00 UTC
constexpr int32_t kDec25Utc = 1261699200;  // 2009-12-25 00:00 UTC

// Tests can move "today" by assigning this. SetUp puts December back, so a change does not reach
// the next test.
time_t g_now = kDec25Noon;
time_t fake_clock() { return g_now; }

// Offsets count seconds west of UTC as positive, the opposite sign of tm_gmtoff: eastern is 18000
// here and -18000 there.
struct ZoneCase {
    const char* label;
    const char* tz;
    int32_t winter_west;  // seconds west in December
    int32_t summer_west;
};

// Names the case in test listings (the default printer shows its bytes).
void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.label << " (TZ=" << c.tz << ")"; }

class DtpTest : public ::testing::TestWithParam<ZoneCase> {
  protected:
    // Order matters: the old TZ is saved before it is overwritten, and tzset follows setenv
    // because localtime_r need not reread TZ by itself. The debug variable is cleared so that an
    // outer setting cannot add trace output to what the tests compare.
    void SetUp() override {
        // Copied into a string because a later setenv may invalidate the pointer getenv returned.
        // had_tz_ keeps an unset TZ apart from an empty one, so that TearDown can restore either.
        saved_ = std::getenv("TZ") != nullptr ? std::getenv("TZ") : "";
        had_tz_ = std::getenv("TZ") != nullptr;
        setenv("TZ", GetParam().tz, 1);
        tzset();
        unsetenv("VRX_DTP_DEBUG");
        dtp_globals().reset_for_tests();
        dtp_globals().clock = fake_clock;
        g_now = kDec25Noon;
        // the zone really is in force
        ASSERT_EQ(gmtoff(1231977600), -GetParam().winter_west);  // 2009-01-15
        ASSERT_EQ(gmtoff(1247616000), -GetParam().summer_west);  // 2009-07-15
    }
    void TearDown() override {
        dtp_globals().reset_for_tests();
        if (had_tz_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static long gmtoff(time_t t) {
        struct tm tm {};
        localtime_r(&t, &tm);
        return tm.tm_gmtoff;
    }
    // Winter offset only, so it suits dates in standard time; summer expectations need their own
    // numbers.
    int32_t west() const { return GetParam().winter_west; }
    bool eastern() const { return GetParam().winter_west != 0; }

    std::string saved_;
    bool had_tz_ = false;
};

// The eastern rule runs daylight time from the second Sunday in March to the first Sunday in
// November, which puts the 2009 gap on March 8.
INSTANTIATE_TEST_SUITE_P(Zones, DtpTest,
                         ::testing::Values(ZoneCase{"utc", "UTC0", 0, 0},
                                           ZoneCase{"eastern", "EST5EDT,M3.2.0,M11.1.0", 18000,
                                                    14400}),
                         [](const auto& info) { return std::string(info.param.label); });

// The wanted value is 64 bits wide so that sums of seconds are not cut to 32 bits before the
// comparison.
struct Case {
    std::string text;
    int64_t want;  // -1: fails
    int err;       // errno expected
};

// errno is preset to a value no case expects, so a success row with err 0 passes only if the
// parser itself sets errno to 0.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        errno = 12345;
        EXPECT_EQ(dtp_string2time(c.text.c_str()), c.want) << c.text;
        EXPECT_EQ(errno, c.err) << c.text;
    }
}

TEST_P(DtpTest, RawNumbers) {
    // The prefix i reads decimal and x reads hex in either letter case. 2147483647 is the largest
    // accepted value; one more fails with EINVAL, where an ISO stamp past the same limit gives
    // ERANGE.
    check({
        {"i1000000000", 1000000000, 0},
        {"x3b9aca00", 1000000000, 0},
        {"x3B9ACA00", 1000000000, 0},
        {"i2147483647", 2147483647, 0},
        {"i2147483648", -1, EINVAL},
        {"x80000000", -1, EINVAL},
        {"i99999999999999999999999", -1, EINVAL},
        {"i0", 0, 0},
        {"i", -1, EINVAL},
        {"i12a", -1, EINVAL},
    });
}

TEST_P(DtpTest, IsoStamps) {
    // The range applies after the zone offset is taken off: 05:14:07+02:00 is 03:14:07Z, the last
    // valid second, while 01:00:00+02:00 on 1970-01-01 is an hour before zero and fails.
    check({
        {"2001-09-09T01:46:40Z", 1000000000, 0},
        {"2001-09-09T03:46:40+02:00", 1000000000, 0},
        {"2001-09-09T00:46:40-0100", 1000000000, 0},
        {"  2001-09-09 T 01:46:40 Z  ", 1000000000, 0},
        {"1970-01-01T00:00:00Z", 0, 0},
        {"2038-01-19T03:14:07Z", 2147483647, 0},
        {"2038-01-19T03:14:08Z", -1, ERANGE},
        {"2038-01-19T05:14:07+02:00", 2147483647, 0},
        {"1970-01-01T01:00:00+02:00", -1, ERANGE},
        {"1969-12-31T23:59:59Z", -1, ERANGE},
        {"2009-02-30T00:00:00Z", -1, ERANGE},
        {"2008-02-29T00:00:00Z", 1204243200, 0},
        {"2009-13-01T00:00:00Z", -1, ERANGE},
        {"2009-12-25T24:00:00Z", -1, ERANGE},
        // no zone designator: local time
        {"2009-12-25T10:30:00", 1261737000 + west(), 0},
        {"2009-03-08T02:30:00", eastern() ? -1 : 1236479400, eastern() ? ERANGE : 0},
    });
}

TEST_P(DtpTest, PeopleWrittenDates) {
    // The pinned clock, noon UTC, is 07:00 eastern, so "today" is December 25 in both zones and
    // entries without a date or year also build on this base.
    const int64_t day = kDec25Utc + west();  // local midnight of 2009-12-25
    // Signed entries are offsets from today's local midnight, with fields filled from the right:
    // "+1:02:03:04" is one day, 2 h, 3 min and 4 s, or 93784 seconds. Impossible or out-of-range
    // dates give EINVAL here, not ERANGE.
    check({
        {"12/25/2009 10:30pm", day + 22 * 3600 + 1800, 0},
        {"2009-12-25", day, 0},
        {"12/25-2009", -1, EINVAL},
        {"25 Dec 2009", day, 0},
        {"Dec 25, 2009", day, 0},
        {"Friday, 25 Dec 2009", day, 0},
        {"25-dec-2009", day, 0},
        {"december 25 2009", day, 0},
        {"12/25/09", day, 0},
        {"12/25", day, 0},
        {"Fri Dec 25 22:30:00 2009\n", day + 22 * 3600 + 1800, 0},
        {"10:30:15", day + 10 * 3600 + 1815, 0},
        {"13pm", -1, EINVAL},
        {"12am", day, 0},
        {"12pm", day + 12 * 3600, 0},
        {"0:30 am", day + 1800, 0},
        {"-1:00:00", day - 3600, 0},
        {"+1:02:03:04", day + 86400 + 2 * 3600 + 3 * 60 + 4, 0},
        {"+30", day + 30, 0},
        {"02/30/2009", -1, EINVAL},
        {"1/1/2040", -1, EINVAL},
        {"12/25/1899", -1, EINVAL},
        {"12/25/150", -1, EINVAL},
        {"1/1/70", eastern() ? 18000 : 0, 0},
        {"99999999999999999999999:00", -1, EINVAL},
        {"+99999999999999999999999", -1, EINVAL},
        {"-99999999:00:00:00", -1, EINVAL},
        {"nonsense", -1, EINVAL},
        {"", -1, EINVAL},
        {"12/25/2009" + std::string(89, ' '), day, 0},
        {"12/25/2009" + std::string(90, ' '), -1, EINVAL},  // 100 characters
    });
}

TEST_P(DtpTest, EnteredZones) {
    // A named zone replaces the local one, so both parameter runs expect the same numbers: 10:00
    // est is 15:00 UTC, kDec25Utc + 54000 = 1261753200.
    check({
        {"10:00 est", 1261753200, 0},
        {"10:00 EST 12/25/2009", 1261753200, 0},  // the zone survives the date group
        {"12/25/2009 10:00 est", 1261753200, 0},
        {"10:00 pm gmt", kDec25Utc + 22 * 3600, 0},
        {"Dec 25 10:00 pst 2009", 1261764000, 0},
    });
    // In July est still means five hours west, even though eastern is then on daylight time; edt
    // gives an instant one hour earlier.
    g_now = kJul04Noon;
    check({
        {"10:00 est", 1246719600, 0},
        {"10:00 edt", 1246719600 - 3600, 0},
    });
}

TEST_P(DtpTest, DaylightGap) {
    // 2:30 does not exist that morning in eastern. This spelling reports EINVAL, while the ISO
    // form of the same time reports ERANGE.
    check({{"03/08/2009 2:30", eastern() ? -1 : 1236479400, eastern() ? EINVAL : 0}});
}

TEST_P(DtpTest, InternalSteps) {
    struct tm tm {};
    tm.tm_year = 109;
    tm.tm_mon = 1;
    tm.tm_mday = 30;
    errno = 0;
    // The C library's mktime would turn February 30 into March 2; this one must refuse it.
    EXPECT_EQ(dtp_mktime(&tm), -1);
    EXPECT_EQ(errno, ERANGE);
    // Only the day is set again, so the next result also depends on the failed call having left
    // year and month at February 2009.
    tm.tm_mday = 28;
    EXPECT_EQ(dtp_mktime(&tm), 1235779200 + west());

    // No west() term in these expectations: the conversion ignores the local zone. 2000 checks the
    // leap day of a century year divisible by 400.
    struct tm g {};
    g.tm_year = 100;
    g.tm_mon = 1;
    g.tm_mday = 29;
    EXPECT_EQ(dtp_mkgmtime(&g), 951782400);
    g.tm_year = 101;
    g.tm_mon = 8;
    g.tm_mday = 9;
    g.tm_hour = 1;
    g.tm_min = 46;
    g.tm_sec = 40;
    EXPECT_EQ(dtp_mkgmtime(&g), 1000000000);
    // The second argument caps the characters read, and a non-digit stops the scan earlier.
    EXPECT_EQ(dtp_atoin("12345", 3), 123);
    EXPECT_EQ(dtp_atoin("12x45", 5), 12);
}

// Returns dtp_test's status message and hands back what it printed on descriptor 1, so tests can
// check the two separately.
const char* run(std::vector<const char*> args, std::string* out = nullptr) {
    vrx_test::StdCapture cap(1);
    const char* r = dtp_test(static_cast<int>(args.size()), args.data());
    const std::string printed = cap.finish();
    if (out != nullptr) *out = printed;
    return r;
}

TEST_P(DtpTest, LoopTests) {
    if (eastern()) {
        // January 2009, local midnight to local midnight
        EXPECT_STREQ(run({"dtp", "-l", "1230786000", "1233464400", "3599"}), "Passed looptest");
    } else {
        // Strides across the non-negative 32-bit range in about 2147 steps.
        EXPECT_STREQ(run({"dtp", "-l", "0", "2147483647", "999983"}), "Passed looptest");
    }
    std::string out;
    // A zero step could never reach the end, so it is answered with the usage text, as is a
    // missing step.
    EXPECT_STREQ(run({"dtp", "-l", "0", "100", "0"}, &out), "Failed looptest");
    EXPECT_EQ(out, "Usage: dtp [-l start end incr]|[file]\n");
    EXPECT_STREQ(run({"dtp", "-l", "0", "100"}, &out), "Failed looptest");
    EXPECT_EQ(out, "Usage: dtp [-l start end incr]|[file]\n");
    // a negative step prints each time
    EXPECT_STREQ(run({"dtp", "-l", "1000000000", "1000000002", "-1"}, &out), "Passed looptest");
    EXPECT_EQ(out.substr(0, 10), "3b9aca00  ");
    // Two lines for 1000000000 and 1000000001: the end value itself is not visited.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
    EXPECT_STREQ(run({"dtp", "-l", "-5", "100", "1"}), "Passed looptest");
}

TEST_P(DtpTest, OneTextAndOtherModes) {
    // The returned text is local time; in September eastern is four hours behind UTC, hence the
    // evening before.
    if (!eastern()) {
        EXPECT_STREQ(run({"dtp", "-t", "i1000000000"}), "Sun Sep 09 01:46:40 2001\n");
    } else {
        EXPECT_STREQ(run({"dtp", "-t", "i1000000000"}), "Sat Sep 08 21:46:40 2001\n");
    }
    EXPECT_STREQ(run({"dtp", "-t", "bogus"}), "*** input error");
    EXPECT_STREQ(run({"dtp", "-t", "2038-01-19T03:14:08Z"}), "*** date out of range");
    EXPECT_STREQ(run({"dtp"}), "No interactive test support in this build");
    EXPECT_STREQ(run({"dtp", "-"}), "No interactive test support in this build");
    EXPECT_STREQ(run({"dtp", "/nonexistent/dir/file"}), "Cannot open file");

    std::string out;
    // Each -d flips the debug flag, which persists between calls; that is why the trace shows up
    // in the -t run below and a second -d turns it off.
    EXPECT_STREQ(run({"dtp", "-d"}), "");
    EXPECT_TRUE(dtp_globals().debug);
    EXPECT_STREQ(run({"dtp", "-t", "12/25/2009"}, &out), "Fri Dec 25 00:00:00 2009\n");
    EXPECT_NE(out.find("format: 0\n"), std::string::npos);
    EXPECT_NE(out.find("    matched: datey\n"), std::string::npos);
    EXPECT_NE(out.find("Before mktime, 2009/12/25 00:00:00"), std::string::npos);
    EXPECT_STREQ(run({"dtp", "-d"}), "");
    EXPECT_FALSE(dtp_globals().debug);
    // The flag is off at this point, so finding it on after the run shows that the variable alone
    // enables it.
    setenv("VRX_DTP_DEBUG", "1", 1);
    run({"dtp", "-t", "i5"});
    EXPECT_TRUE(dtp_globals().debug);
    unsetenv("VRX_DTP_DEBUG");
}

TEST_P(DtpTest, TestFile) {
    // Must be a writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/vrx_dtp_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/dates.txt";
    {
        std::ofstream f(path, std::ios::binary);
        // Covers a skipped comment line, CRLF and LF endings, both kinds of failure, and a last
        // line without a newline.
        f << "# a comment\r\n12/25/2009\r\nbogus\n2038-01-19T03:14:08Z\ni1261699200";
    }
    std::string out;
    EXPECT_STREQ(run({"dtp", path.c_str()}, &out), "");
    const std::string day = eastern() ? "Fri Dec 25 00:00:00 2009\n" : "Fri Dec 25 00:00:00 2009\n";
    // An absolute number prints differently per zone, whereas "12/25/2009" means local midnight
    // and prints alike in both.
    const std::string last =
        eastern() ? "Thu Dec 24 19:00:00 2009\n" : "Fri Dec 25 00:00:00 2009\n";
    char line[64];
    std::string want;
    std::snprintf(line, sizeof line, "%31s:\t", "12/25/2009");
    want += line + day;
    std::snprintf(line, sizeof line, "%31s:\t", "bogus");
    // Error messages carry no newline of their own, so one is expected after them; the date texts
    // already end in one.
    want += std::string(line) + "*** input error\n";
    std::snprintf(line, sizeof line, "%31s:\t", "2038-01-19T03:14:08Z");
    want += std::string(line) + "*** date out of range\n";
    std::snprintf(line, sizeof line, "%31s:\t", "i1261699200");  // no newline: kept whole
    want += line + last;
    EXPECT_EQ(out, want);

    {
        std::ofstream f(path, std::ios::binary);
        f << "debug\nq\n12/25/2009\n";
    }
    EXPECT_STREQ(run({"dtp", path.c_str()}, &out), "");
    EXPECT_EQ(out, "");  // "q" ends before any line is read
    EXPECT_TRUE(dtp_globals().debug);
    // The file goes first because rmdir removes only an empty directory.
    std::remove(path.c_str());
    rmdir(dir);
}

}  // namespace
