// Time and date: the default and environment formats, "GMT:", the "i" and
// "x" forms, an expansion past the buffer, the injected clock and the parser.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "fixtures/prod_fixture.h"
#include "pel/lib/pellib_time.h"
#include "pellib_fixture.h"

namespace {
using pltest::I;
using pltest::S;
using pltest::shim;

// Each test drives the pellib time rows through shim, which takes boxed arguments and returns a
// result to be read as text, number or errno. t2s shortens the formatting call to a plain string.
// The rows depend on process-wide state (VRX_DATETIME_FMT, TZ and the clock override), so the
// tests that change TZ or the clock put it back themselves.
std::string t2s(int32_t t, const char* f) {
    return shim("pellib:Pellib_time2string", {I(t), S(f)}).text();
}

TEST(TimeRows, Formats) {
    vrxtest::ProdScopedEnv unset("VRX_DATETIME_FMT", nullptr);
    // The last row is one day plus 3661 s, which is 1 h 1 min 1 s into January 2.
    const struct {
        int32_t t;
        const char* fmt;
        const char* out;
    } cases[] = {
        {0, "GMT:", "1970/01/01 00:00:00"},
        {255, "x", "000000ff"},
        {255, "i", "255"},
        {-1, "x", "ffffffff"},
        {-1, "i", "-1"},
        {86400 + 3661, "GMT:%Y-%m-%d %H:%M:%S", "1970-01-02 01:01:01"},
    };
    for (const auto& c : cases) EXPECT_EQ(t2s(c.t, c.fmt), c.out) << c.fmt;
}

TEST(TimeRows, EnvironmentFormatStandsInForAnEmptyOne) {
    vrxtest::ProdScopedEnv fmt("VRX_DATETIME_FMT", "%d.%m.%Y");
    EXPECT_EQ(t2s(0, "GMT:"), "01.01.1970");
    EXPECT_EQ(t2s(0, "GMT:%Y"), "1970");
}

TEST(TimeRows, GmtAgainstLocalHour) {
    const char* old = std::getenv("TZ");
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    // POSIX offsets count westward, so -05:30 lies east of Greenwich and second 0 is 05:30 local.
    setenv("TZ", "XST-05:30", 1);
    tzset();
    EXPECT_EQ(t2s(0, "GMT:%H:%M"), "00:00");
    EXPECT_EQ(t2s(0, "%H:%M"), "05:30");
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(TimeRows, AnExpansionPastTheBufferIsEmptyWithEinval) {
    const std::string fmt = "GMT:" + std::string(5000, 'a');
    const cctest::Shim r = shim("pellib:Pellib_time2string", {I(0), S(fmt.c_str())});
    EXPECT_EQ(r.text(), "");
    EXPECT_EQ(r.err, EINVAL);
}

TEST(TimeRows, InjectedClock) {
    // 20000 whole days plus 1500 ms: the millisecond row gives only the part within the day, the
    // seconds row drops the half second.
    pellib_set_clock_for_tests([]() -> int64_t { return 86400LL * 1000 * 20000 + 1500; });
    EXPECT_EQ(shim("pellib:Pellib_get_time_ms").num(), 1500);
    EXPECT_EQ(shim("pellib:Pellib_get_time").num(), 86400 * 20000 + 1);
    pellib_set_clock_for_tests(nullptr);
    EXPECT_GT(shim("pellib:Pellib_get_time").num(), 1700000000);
}

TEST(TimeRows, ParsesTexts) {
    EXPECT_EQ(shim("pellib:Pellib_string2time", {S("i12345")}).num(), 12345);
    EXPECT_EQ(shim("pellib:Pellib_string2time", {S("nonsense")}).num(), -1);
    const int32_t iso = shim("pellib:Pellib_string2time", {S("2020-01-02T03:04:05Z")}).num();
    EXPECT_EQ(t2s(iso, "GMT:%Y-%m-%d %H:%M:%S"), "2020-01-02 03:04:05");
}

}  // namespace
