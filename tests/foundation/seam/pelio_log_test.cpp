// Time-stamped log lines: a stamp at the start of every line, none after a
// final line end, nothing for an empty text, UTC stamps where a route sends
// the output elsewhere.
#include "foundation/util/pelio_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// 2021-03-04 05:06:07 UTC
time_t fixed_clock() { return 1614834367; }

// The flush and rewind are needed to switch the stream from writing to reading. Reading leaves the
// position at the end of the file, so a caller that wants to reuse it has to rewind and truncate
// first.
std::string contents(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    int c;
    while ((c = std::fgetc(f)) != EOF) s += static_cast<char>(c);
    return s;
}

class PelioLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        // The value is copied because the setenv below may invalidate the pointer getenv returned.
        if (had_tz_) old_tz_ = tz;
        // Five hours behind UTC, no summer time: local and UTC stamps differ.
        setenv("TZ", "EST5", 1);
        tzset();
        pelio_reset_for_tests();
        pelio_set_clock(fixed_clock);
        f_ = std::tmpfile();
        ASSERT_NE(f_, nullptr);
    }
    void TearDown() override {
        std::fclose(f_);
        if (other_) std::fclose(other_);
        other_ = nullptr;
        pelio_reset_for_tests();
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    FILE* f_ = nullptr;
    // Static because the route is a lambda without captures and can reach the file only this way.
    static FILE* other_;
    bool had_tz_ = false;
    std::string old_tz_;
};
FILE* PelioLogTest::other_ = nullptr;

TEST_F(PelioLogTest, StampsEveryLine) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"Opened db.\n", "03/04/2021 00:06:07 Opened db.\n"},
        {"one\ntwo\n", "03/04/2021 00:06:07 one\n03/04/2021 00:06:07 two\n"},
        {"no end", "03/04/2021 00:06:07 no end"},
        {"a\n\nb", "03/04/2021 00:06:07 a\n03/04/2021 00:06:07 \n03/04/2021 00:06:07 b"},
        {"\n", "03/04/2021 00:06:07 \n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::rewind(f_);
        // Truncating alone would leave the write position behind the new end, and the next text
        // would follow a gap of zero bytes.
        ASSERT_EQ(ftruncate(fileno(f_), 0), 0);
        Pelio_log_message(f_, c.text);
        EXPECT_EQ(contents(f_), c.want) << c.text;
    }
    // The last case left the file empty, so empty contents here show that a null text writes
    // nothing.
    Pelio_log_message(f_, nullptr);
    EXPECT_EQ(contents(f_), "");
}

TEST_F(PelioLogTest, RoutedOutputGetsUtcStamps) {
    other_ = std::tmpfile();
    ASSERT_NE(other_, nullptr);
    pelio_set_route([](FILE*) { return other_; });
    Pelio_log_message(f_, "x\ny\n");
    EXPECT_EQ(contents(f_), "");
    EXPECT_EQ(contents(other_), "03/04/2021 05:06:07 GMT x\n03/04/2021 05:06:07 GMT y\n");
    // The route changes the stamps of logged lines, but a direct request still gives local time:
    // 05:06:07 UTC less five hours is 00:06:07.
    EXPECT_STREQ(pelio_timestamp(1), "03/04/2021 00:06:07 ");
}

}  // namespace
