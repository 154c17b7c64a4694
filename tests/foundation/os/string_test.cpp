// String utilities: scanners and their buffers, fields, trimming, bounded
// copies and the case and compare modes.
#include "foundation/os/string.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The case and compare modes are kept between calls, so resetting on both sides stops a mode set
// in one test from changing the results of another.
class StringTest : public ::testing::Test {
  protected:
    void SetUp() override { strutil::reset_for_tests(); }
    void TearDown() override { strutil::reset_for_tests(); }
};

TEST_F(StringTest, UpToAnyStopsAtSetCharacter) {
    size_t pos = 0;
    const char* r = String_UpToAny("a%b", &pos, "%");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "a");
    // The position is left on the stop character, not past it. A caller that wants to go on must
    // step over it.
    EXPECT_EQ(pos, 1u);
    pos = 2;
    // Cleared first, so that a 2 left over from an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(String_UpToAny("a%b", &pos, "%"), nullptr);
    EXPECT_EQ(errno, 2);
    // When no stop character follows, the call fails and the position stays where it was, rather
    // than moving to the end.
    EXPECT_EQ(pos, 2u);
    pos = 99;  // beyond the end is the end
    EXPECT_EQ(String_UpToAny("a%b", &pos, "%"), nullptr);
    // The position is not pulled back to the text's length either.
    EXPECT_EQ(pos, 99u);
}

TEST_F(StringTest, SpanAnyTerminatesEachResult) {
    const char* alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    size_t pos = 0;
    EXPECT_STREQ(String_SpanAny("HOME/x", &pos, alnum), "HOME");
    EXPECT_EQ(pos, 4u);
    pos = 0;
    // Shorter than the result before it: without its own terminator this one could still show the
    // tail of "HOME".
    EXPECT_STREQ(String_SpanAny("ab", &pos, alnum), "ab");
    pos = 0;
    // A first character outside the set gives an empty string, not null. Null is kept for failure,
    // such as the 5000-character run below that does not fit.
    EXPECT_STREQ(String_SpanAny("/x", &pos, alnum), "");
    EXPECT_EQ(pos, 0u);
    std::string long_run(5000, 'a');
    pos = 0;
    errno = 0;
    EXPECT_EQ(String_SpanAny(long_run.c_str(), &pos, alnum), nullptr);
    EXPECT_EQ(errno, 2);
}

TEST_F(StringTest, FindSkipAndRest) {
    size_t pos = 0;
    EXPECT_EQ(String_FindWhite("ab cd", &pos), 1);
    EXPECT_EQ(pos, 2u);
    // The position carries on from the call above: index 2 is the space, and blank, tab and
    // newline are passed to reach 'c' at 5.
    EXPECT_EQ(String_SkipWhite("ab \t\ncd", &pos), 1);
    EXPECT_EQ(pos, 5u);
    errno = 0;
    // Position 5 is already beyond the three characters of "abc", so nothing is found and it does
    // not move.
    EXPECT_EQ(String_FindAny("abc", &pos, "%"), 0);
    EXPECT_EQ(errno, 2);
    EXPECT_EQ(pos, 5u);
    pos = 3;
    EXPECT_STREQ(String_Rest("abcdef", &pos), "def");
    EXPECT_EQ(pos, 6u);
    // At the end of the text the rest is empty but valid, so a loop over String_Rest cannot use
    // null as its end signal.
    EXPECT_STREQ(String_Rest("abcdef", &pos), "");
    const std::string big(4096, 'x');
    pos = 0;
    errno = 0;
    EXPECT_EQ(String_Rest(big.c_str(), &pos), nullptr);
    EXPECT_EQ(errno, 7);
    pos = 1;
    // Starting at 1 leaves 4095 characters, the most that fit beside the terminator. From 0 there
    // were 4096, which failed with errno 7.
    EXPECT_STREQ(String_Rest(big.c_str(), &pos), big.c_str() + 1);
}

TEST_F(StringTest, NextWord) {
    const char* text = "  ab cd";
    size_t pos = 0;
    EXPECT_STREQ(String_NextWord(text, &pos), "ab");
    // The position was left just after "ab", and the blank before "cd" is skipped by this call.
    // Null comes only when no word remains.
    EXPECT_STREQ(String_NextWord(text, &pos), "cd");
    errno = 0;
    EXPECT_EQ(String_NextWord(text, &pos), nullptr);
    EXPECT_EQ(errno, 2);
}

TEST_F(StringTest, WholeTextHelpers) {
    // Each result is checked before the next call reuses its buffer.
    EXPECT_STREQ(String_TrimRight("ab \t\n"), "ab");
    EXPECT_STREQ(String_TrimRight("   "), "");
    EXPECT_STREQ(String_TrimLeft(" \tab "), "ab ");
    EXPECT_STREQ(String_TrimRightSet("a//", "/"), "a");
    EXPECT_STREQ(String_TrimLeftSet("//a/", "/"), "a/");
    // The separator itself is kept, and a text without one gives an empty string, not the whole
    // text.
    EXPECT_STREQ(String_UpToLastOf("/usr/lib/x", "/"), "/usr/lib/");
    EXPECT_STREQ(String_UpToLastOf("x", "/"), "");
    EXPECT_STREQ(String_UpToLastWhite("a b c"), "a b ");
    // Returns the whole text if it holds a character of the set, and an empty string otherwise.
    EXPECT_STREQ(String_IfAnyOf("a:b", ":"), "a:b");
    EXPECT_STREQ(String_IfAnyOf("ab", ":"), "");
    EXPECT_STREQ(String_IfAnyWhite("a b"), "a b");
    const char* kept = String_TrimRight("kept ");
    String_TrimLeft(" other");
    EXPECT_STREQ(kept, "kept");  // each operation has its own buffer
    const std::string big(4096, 'x');
    errno = 0;
    // There is nothing to trim here, yet the call fails, because the text must fit the operation's
    // buffer. One character less succeeds.
    EXPECT_EQ(String_TrimLeft(big.c_str()), nullptr);
    EXPECT_EQ(errno, 7);
    EXPECT_NE(String_TrimLeft(big.c_str() + 1), nullptr);
}

TEST_F(StringTest, TrimInPlace) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"  a", "a"}, {" ", ""}, {"\r\v\fa b\t\n", "a b"}, {"", ""}, {"x", "x"}};
    for (const auto& c : cases) {
        // The text is edited in place, so each literal is first copied to writable storage.
        char buf[32];
        std::strcpy(buf, c.in);
        EXPECT_EQ(String_Trim(buf), 1);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    // Null counts as success here, unlike in String_ToUpper, which returns 0 for it.
    EXPECT_EQ(String_Trim(nullptr), 1);
}

TEST_F(StringTest, Fields) {
    char out[8];
    // Fields are numbered from 1, and two separators in a row enclose an empty field. "a,,b"
    // therefore has three fields: 2 is empty and found, while 0 and 4 are not found.
    EXPECT_EQ(String_GetField("a,,b", ",", 2, out, sizeof out), 1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(String_GetField("a,,b", ",", 3, out, sizeof out), 1);
    EXPECT_STREQ(out, "b");
    EXPECT_EQ(String_GetField("a,,b", ",", 4, out, sizeof out), 0);
    EXPECT_EQ(String_GetField("a,,b", ",", 0, out, sizeof out), 0);
    EXPECT_EQ(String_GetField("abcdefgh", ",", 1, out, sizeof out), 0);  // no room for the end
    // Seven characters and the terminator fill the eight bytes exactly.
    EXPECT_EQ(String_GetField("abcdefg", ",", 1, out, sizeof out), 1);

    // A range keeps the separators between its fields. It fails as a whole if the last field does
    // not exist or the range runs backwards, as the calls below show.
    EXPECT_EQ(String_GetFields("a:b:c", ":", 2, 3, out, sizeof out), 1);
    EXPECT_STREQ(out, "b:c");
    EXPECT_EQ(String_GetFields("a:b:c", ":", 1, 1, out, sizeof out), 1);
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(String_GetFields("a:b:c", ":", 2, 4, out, sizeof out), 0);
    EXPECT_EQ(String_GetFields("a:b:c", ":", 3, 2, out, sizeof out), 0);
    // "a:b:c" is five characters and needs six bytes. The call fails instead of cutting the
    // result.
    EXPECT_EQ(String_GetFields("a:b:c", ":", 1, 3, out, 5), 0);
    EXPECT_EQ(String_FieldLength("abc/def", "/"), 3u);
}

TEST_F(StringTest, CopyAndCatStayInBounds) {
    char buf[8];
    // The fill makes a stray write visible: a byte past the allowed size must still be '#'.
    std::memset(buf, '#', sizeof buf);
    String_Copy(buf, "abc", 0);
    EXPECT_EQ(buf[0], '#');  // size 0 writes nothing
    String_Copy(buf, "abc", 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(buf[1], '#');
    String_Copy(buf, "abc", 4);  // exact fit
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], '#');
    String_Copy(buf, "abcdef", 4);
    // Unlike the field functions, a copy that does not fit is cut, here to three characters and
    // the terminator.
    EXPECT_STREQ(buf, "abc");
    String_Copy(buf, nullptr, 4);
    // A null source leaves the destination as it was; it is not emptied.
    EXPECT_STREQ(buf, "abc");

    std::memset(buf, '#', sizeof buf);
    String_Cat(buf, "x", 0);
    EXPECT_EQ(buf[0], '#');
    std::strcpy(buf, "ab");
    // The size is that of the whole destination, not of the room left. With size 1 only the
    // terminator fits, so even the existing "ab" is lost.
    String_Cat(buf, "cd", 1);
    EXPECT_EQ(buf[0], '\0');
    std::strcpy(buf, "ab");
    String_Cat(buf, "cd", 5);  // exact fit
    EXPECT_STREQ(buf, "abcd");
    std::strcpy(buf, "abcdef");
    String_Cat(buf, "gh", 4);  // destination already longer than size-1
    EXPECT_EQ(buf[3], '\0');
    EXPECT_EQ(buf[4], 'e');
    std::strcpy(buf, "ab");
    // 2 + 8 characters do not fit in 8 bytes, so the result stops after seven.
    String_Cat(buf, "cdefghij", sizeof buf);
    EXPECT_STREQ(buf, "abcdefg");
}

TEST_F(StringTest, CaseConversionIsAsciiOnly) {
    char text[] = "abc\xc3\xa9Z";  // "abcéZ"
    EXPECT_EQ(String_ToUpper(text), 1);
    // The two bytes of the accented letter are outside ASCII and pass through unchanged, so the
    // UTF-8 stays valid.
    EXPECT_STREQ(text, "ABC\xc3\xa9Z");
    EXPECT_EQ(String_ToLower(text), 1);
    EXPECT_STREQ(text, "abc\xc3\xa9z");
    EXPECT_EQ(String_ToUpper(nullptr), 0);

    char e[] = "\xc3\xa9t\xc3\xa9";
    ASSERT_EQ(String_SetCaseMode(3), 1);
    EXPECT_EQ(String_ApplyCaseMode(e), 1);
    EXPECT_STREQ(e, "\xc3\xa9T\xc3\xa9");
    EXPECT_EQ(String_SetCaseMode(4), 0);
    // The refused mode 4 did not replace the 3 set before.
    EXPECT_EQ(String_GetCaseMode(), 3);
    EXPECT_EQ(String_ApplyCaseModeSel(e, 2), 1);
    EXPECT_STREQ(e, "\xc3\xa9t\xc3\xa9");
    // The text is checked only after the next call as well, so the capital T shows the combined
    // effect of both selectors.
    EXPECT_EQ(String_ApplyCaseModeSel(e, 1), 1);
    EXPECT_EQ(String_ApplyCaseModeSel(e, 0), 1);
    EXPECT_STREQ(e, "\xc3\xa9T\xc3\xa9");
    EXPECT_EQ(String_ApplyCaseModeSel(e, 7), 0);
    EXPECT_EQ(String_ApplyCaseModeTo(e, 9), 1);
    EXPECT_EQ(String_LastChar("ab"), 'b');
    EXPECT_EQ(String_LastChar(""), '\0');
}

TEST_F(StringTest, CompareModes) {
    EXPECT_EQ(String_GetCompareMode(), 2);
    EXPECT_EQ(String_Compare("Abc", "abc", 0), 0);
    EXPECT_EQ(String_Compare("Abc", "abc", 1), 1);
    EXPECT_EQ(String_Compare("Abc", "Abc", 2), 1);
    // An unknown mode reports "not equal" even for identical texts. 1 means equal, the reverse of
    // strcmp.
    EXPECT_EQ(String_Compare("Abc", "Abc", 5), 0);
    EXPECT_EQ(String_Compare("\xc3\xa9", "\xc3\x89", 1), 0);  // é and É differ beyond ASCII
    EXPECT_EQ(String_SetCompareMode(1), 0);
    EXPECT_EQ(String_IsEqual("ABC", "abc"), 1);
    // Returns 0 just as the accepted mode 1 did, so the result does not tell a caller whether the
    // mode was taken. Only reading it back shows that 7 was ignored.
    EXPECT_EQ(String_SetCompareMode(7), 0);
    EXPECT_EQ(String_GetCompareMode(), 1);
}

}  // namespace
