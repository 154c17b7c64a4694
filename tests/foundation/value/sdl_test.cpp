// Number texts: the shared-buffer formatters, the bounded sprintf, and the
// float reader's edges.
#include <cmath>
#include <limits>

#include "foundation/value/value_fixture.h"

namespace {

TEST(Sdl, SharedBufferFormatters) {
    EXPECT_STREQ(sdl_ltoa(-1234567890L), "-1234567890");
    EXPECT_STREQ(sdl_itoa(0), "0");
    EXPECT_STREQ(sdl_gtoa(0.5), "0.5");
    EXPECT_STREQ(sdl_gtoa(1e20), "1e+20");
    // Sixteen significant digits are kept, so the eighteen of this number round to
    // 1.234567890123457; the next check spells infinity as an exponent no double can hold.
    EXPECT_STREQ(sdl_gtoa(123456789012345678.0), "1.234567890123457e+17");
    EXPECT_STREQ(sdl_gtoa(-std::numeric_limits<double>::infinity()), "-1e+999");
    const char* a = sdl_itoa(1);
    const char* b = sdl_itoa(2);
    EXPECT_EQ(a, b);  // one buffer, overwritten
    EXPECT_STREQ(a, "2");
}

TEST(Sdl, SprintfIsBounded) {
    // The whole text, abcdef-42, has nine characters; the buffer takes seven and the terminator,
    // and the result is still the buffer itself.
    char buf[8];
    EXPECT_EQ(sdl_sprintf(buf, sizeof buf, "%s-%d", "abcdef", 42), buf);
    EXPECT_STREQ(buf, "abcdef-");
}

TEST(Sdl, ParseDoubleEdges) {
    struct Case {
        const char* text;
        size_t consumed;
        double want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"12.5x", 4, 12.5},        {"-0.25", 5, -0.25},   {"1e999999999999", 14, inf},
        {"-1e400", 6, -inf},       {"0.000e999", 9, 0.0}, {"123e-400", 8, 0.0},
        {"0.00001e-330", 12, 0.0}, {"+5", 0, 0.0},        {"", 0, 0.0},
        {"1.#INF00", 6, inf},      {"inf", 3, inf},
    };
    for (const auto& c : cases) {
        // Starting from -1 shows that the reader stores a zero even when it consumes nothing, as
        // for "+5" and the empty text.
        double v = -1;
        const char* end = c.text + std::strlen(c.text);
        EXPECT_EQ(sdl_parse_double(c.text, end, &v), c.consumed) << c.text;
        EXPECT_EQ(v, c.want) << c.text;
    }
    EXPECT_EQ(sdl_narrow_float(1e300), std::numeric_limits<float>::infinity());
    EXPECT_EQ(sdl_narrow_float(-1e39), -std::numeric_limits<float>::infinity());
    // As a double this lies slightly above the largest float, so narrowing must round to the
    // nearest float, not turn everything beyond the maximum into infinity.
    EXPECT_EQ(sdl_narrow_float(3.4028235e38), std::numeric_limits<float>::max());
    EXPECT_TRUE(std::isnan(sdl_narrow_float(std::nan(""))));
}

}  // namespace
