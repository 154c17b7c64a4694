// The one UTF-8 decoder: each bad sequence's longest valid prefix becomes
// one U+FFFD, and the locale module and message output give the same
// characters for the same bytes.
#include "foundation/util/utf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/os/i18n_locale.h"
#include "foundation/os/msg.h"

namespace {

// Feeds byte strings to the decoder twice, non-strict and strict, and compares the results with
// one expected text. Non-strict decoding succeeds even on bad bytes and writes U+FFFD for them;
// strict decoding must fail exactly where that text holds a U+FFFD. A separate case pins what a
// strict failure leaves in the output. The last test sends one cut text through MB2WC and through
// a %hs in Msg_PrintW, whose output reaches the test through a sink that writes the shared g_wide.
struct DecodeCase {
    const char* label;
    std::string in;
    std::u16string want;  // non-strict result
};

constexpr char16_t R = u'\uFFFD';

TEST(Utf8ToUtf16, LongestValidPrefixBecomesOneReplacement) {
    const DecodeCase cases[] = {
        {"ascii", "abc", u"abc"},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         u"\u00e9\u20ac\U0001F600"},
        {"cut at the end", "a\xe2\x82", {u'a', R}},
        {"cut before an ascii byte",
         "\xe2\x82"
         "b",
         {R, u'b'}},
        {"cut four-byte lead",
         "\xf0\x9f\x98"
         "x",
         {R, u'x'}},
        {"stray continuation bytes", "\x80\xbf", {R, R}},
        {"lead byte never valid", "\xc0\xaf\xff", {R, R, R}},
        {"overlong three bytes", "\xe0\x80\xaf", {R, R, R}},
        {"surrogate", "\xed\xa0\x80", {R, R, R}},
        {"above U+10FFFF", "\xf4\x90\x80\x80", {R, R, R, R}},
        {"largest code point", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
        {"valid after a cut", "\xe2\x82\xe2\x82\xac", {R, u'\u20ac'}},
        {"empty", "", u""},
    };
    for (const DecodeCase& c : cases) {
        std::u16string out;
        EXPECT_TRUE(vrx::utf8_to_utf16(c.in, false, out)) << c.label;
        EXPECT_EQ(out, c.want) << c.label;
        std::u16string strict;
        // The expected text doubles as the strict verdict, so a row whose input spells a genuine
        // U+FFFD would wrongly count as malformed here.
        const bool well_formed = c.want.find(R) == std::u16string::npos;
        EXPECT_EQ(vrx::utf8_to_utf16(c.in, true, strict), well_formed) << c.label;
        if (well_formed) {
            EXPECT_EQ(strict, c.want) << c.label;
        }
    }
}

TEST(Utf8ToUtf16, StrictStopsAtTheFirstBadSequenceKeepingWhatCameBefore) {
    std::u16string out;
    EXPECT_FALSE(
        vrx::utf8_to_utf16("ab\xe2\x82"
                           "cd",
                           true, out));
    // The cut sequence after "ab" adds no replacement, and the valid "cd" behind it is not
    // decoded.
    EXPECT_EQ(out, u"ab");
}

std::u16string g_wide;
void wide_sink(const void* text, unsigned int type) {
    // The type is MSG_WIDE plus a smaller kind, so this range picks out the wide messages, whose
    // text may be read as char16_t.
    if (type >= MSG_WIDE && type < 2 * MSG_WIDE) g_wide = static_cast<const char16_t*>(text);
}

// A text cut inside a character at its end: one U+FFFD through either.
TEST(Utf8ToUtf16, LocaleAndMessageOutputAgree) {
    const std::string cut = "a\xe2\x82";
    char16_t* w = MB2WC(cut.c_str(), -1, 65001);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::u16string(w), std::u16string({u'a', R}));
    // The caller owns the converted buffer and releases it with free.
    std::free(w);

    g_wide.clear();
    Msg_SetOutput(wide_sink);
    Msg_PrintW(MSG_WIDE + MSG_PLAIN, u"%hs", cut.c_str());
    // The sink is taken out again so that later messages do not land in g_wide.
    Msg_SetOutput(nullptr);
    EXPECT_EQ(g_wide, std::u16string({u'a', R}));
}

}  // namespace
