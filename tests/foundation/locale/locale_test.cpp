// Conversions between UTF-8, UTF-16 and code pages, the locale mapping, the
// active locale, arguments and the UTF-8 code-point helpers.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/os/env.h"
#include "foundation/os/i18n.h"
#include "foundation/os/i18n_locale.h"
#include "foundation/os/msg.h"

namespace {

// Compares conversions, locale mapping and argument splitting with exact bytes, counts and message
// text. The fixture clears the remembered i18n and environment state around each test and sends
// messages to this string as "type:text", so a test can compare a whole message. A chunk
// conversion reports in three places: the bytes written as its result, the bytes left over through
// the length argument, and a status from I18N_GetConvertedLength. Text returned by the converters
// is allocated for the caller, who frees it.
std::string g_messages;

// Appends, so several messages pile up in order; a test that compares the whole text clears it
// between steps.
void capture_sink(const void* text, unsigned int type) {
    g_messages += std::to_string(type) + ":" + static_cast<const char*>(text);
}

class LocaleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vrx::i18n_detail::reset_for_tests();
        vrx::env_detail::reset_for_tests();
        // A mapping file named in the environment of the person running the tests would take the
        // place of the built-in pairs.
        unsetenv("VRX_LOCALE_MAPPING_FILE");
        g_messages.clear();
        Msg_SetOutput(capture_sink);
    }
    void TearDown() override {
        Msg_SetOutput(nullptr);
        unsetenv("VRX_LOCALE_MAPPING_FILE");
        vrx::i18n_detail::reset_for_tests();
        vrx::env_detail::reset_for_tests();
        if (!mapping_file_.empty()) unlink(mapping_file_.c_str());
    }
    // Writes the text to a temporary file and points the mapping variable at it. mkstemp fills in
    // the X's, so the name must be a writable array. A failed ASSERT leaves only this helper, not
    // the test that called it. Both callers do this before their first lookup.
    void use_mapping_file(const std::string& text) {
        char name[] = "/tmp/vrx_locale_map_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        mapping_file_ = name;
        ASSERT_EQ(Env_Set("VRX_LOCALE_MAPPING_FILE", name), 1);
    }
    std::string mapping_file_;
};

// Copies and frees the result, and turns a null result into the visible text "<null>", because a
// std::string must not be built from null. The input ends at its first zero byte, so UTF-16 cannot
// go through here.
std::string convert(const std::string& text, const char* from, const char* to) {
    char* out = I18N_ConvertText(text.c_str(), from, to);
    if (out == nullptr) return "<null>";
    std::string s(out);
    free(out);
    return s;
}

const std::string kJapanese =
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86"
    "\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88";  // 日本語のテキスト

TEST_F(LocaleTest, BuiltInMappingAndRememberedMisses) {
    EXPECT_STREQ(I18N_MapEncoding("ja", 0), "eucJP");
    EXPECT_STREQ(I18N_MapEncoding("ja_JP.eucJP", 0), "eucJP");
    EXPECT_STREQ(I18N_MapEncoding("C", 0), "8859-1");
    // A locale without a pair yields the part after its dot, and one without a dot, such as "ko"
    // further down, yields itself.
    const char* miss = I18N_MapEncoding("fr_FR.ISO8859-1", 0);
    EXPECT_STREQ(miss, "ISO8859-1");
    // Remembered: the same owned text comes back.
    EXPECT_EQ(I18N_MapEncoding("fr_FR.ISO8859-1", 0), miss);
    // The built-in pairs are locales, not aliases.
    EXPECT_STREQ(I18N_UnaliasEncoding("ja"), "ja");
}

TEST_F(LocaleTest, MappingFileSectionsAndAliases) {
    // The lines cover the parser's edge cases: a pair before any section, blanks and a tab around
    // name and value, an empty name, a name given twice, and an unknown header.
    use_mapping_file(
        "ignored = before any section\n"
        "[Windows Encoding Aliases]\n"
        "  Shift_JIS\t=  932  \n"
        "=no name\n"
        "[Windows Locales]\n"
        "ja = ja_JP.SJIS\n"
        "ja = ja_JP.later\n"
        "[Some Other Header]\n"
        "ko = ko_KR.ignored\n");
    EXPECT_STREQ(I18N_UnaliasEncoding("Shift_JIS"), "932");
    // The later of two pairs with the same name wins, and the part after the dot of its value is
    // returned.
    EXPECT_STREQ(I18N_MapEncoding("ja", 0), "later");
    // The unknown header ended the section; no built-in pairs with a file.
    EXPECT_STREQ(I18N_MapEncoding("ko", 0), "ko");
    EXPECT_STREQ(I18N_MapEncoding("ignored", 0), "ignored");
}

TEST_F(LocaleTest, KeysOfEqualHashKeepTheirOwnValues) {
    // "aca" and "bab" have the same byte sum and weighted sum, so the keys
    // hash equal at any offset.
    ASSERT_EQ(I18N_Hash("[Windows Locales]:aca"), I18N_Hash("[Windows Locales]:bab"));
    use_mapping_file("[Windows Locales]\naca = x.one\nbab = y.two\n");
    EXPECT_STREQ(I18N_MapEncoding("aca", 0), "one");
    EXPECT_STREQ(I18N_MapEncoding("bab", 0), "two");
}

TEST_F(LocaleTest, SameOrUnknownEncodingsAreRefused) {
    char out[16];
    int len = 3;
    EXPECT_EQ(MB2MB_convert("932", "932", "abc", &len, out, sizeof out), 0);
    // -2 marks a conversion refused before it began. A full output buffer gives -1, and a cut last
    // character gives 0.
    EXPECT_EQ(I18N_GetConvertedLength(), -2);
    EXPECT_EQ(g_messages, "3:MB2MB_init() failed - same codesets '932' specified.\n");

    g_messages.clear();
    // The length is both input and output, so each call gets a fresh value.
    len = 3;
    EXPECT_EQ(MB2MB_convert("1234", "65001", "abc", &len, out, sizeof out), 0);
    EXPECT_EQ(I18N_GetConvertedLength(), -2);
    EXPECT_EQ(g_messages, "3:unknown encoding 1234\n");

    g_messages.clear();
    len = 3;
    EXPECT_EQ(MB2MB_convert("", "65001", "abc", &len, out, sizeof out), 0);
    EXPECT_EQ(g_messages, "3:MB2MB_init() failed - no codesets specified.\n");
}

TEST_F(LocaleTest, CutLastCharacterIsLeftForTheNextChunk) {
    // Eight ASCII bytes and the first two bytes of a three-byte character.
    std::string data = "abcdefgh\xe6\x97";
    int len = static_cast<int>(data.size());
    char out[64];
    int written = MB2MB_convert("65001", "28591", data.data(), &len, out, sizeof out);
    EXPECT_EQ(written, 8);
    EXPECT_EQ(std::string(out, 8), "abcdefgh");
    // Ten bytes went in, eight were used and two are left. The caller has to keep those two and
    // put them before the next chunk.
    EXPECT_EQ(len, 2);
    EXPECT_EQ(I18N_GetConvertedLength(), 0);

    // The next chunk starts with the cut bytes and finishes the character.
    std::string next = data.substr(8) + "\xa5z";
    len = static_cast<int>(next.size());
    // The target code page differs from the first call's, so the rest of the character can only
    // come from the caller's data, not from state kept between calls.
    written = MB2MB_convert("65001", "932", next.data(), &len, out, sizeof out);
    EXPECT_EQ(g_messages, "");
    EXPECT_EQ(len, 0);
    EXPECT_EQ(convert(std::string(out, static_cast<size_t>(written)), "932", "65001"),
              "\xe6\x97\xa5z");
}

TEST_F(LocaleTest, StrictConversionGivesUpAfterTenTries) {
    // With the bad byte first of thirteen, leaving bytes off the end cannot help. The tries leave
    // out 0 to 9 bytes, so the tenth and last one reports 9.
    std::string bad = "\xff" + std::string(12, 'a');  // invalid at the start
    int left = -1;
    EXPECT_EQ(MB2WC2(bad.data(), static_cast<int>(bad.size()), 65001, &left), nullptr);
    EXPECT_NE(g_messages.find("3:iLeft 9 MultiByteToWideChar failed (84).\n"), std::string::npos)
        << g_messages;
    g_messages.clear();
    EXPECT_EQ(MB2WC2(nullptr, 3, 65001, &left), nullptr);
    EXPECT_EQ(g_messages, "3:MB2WC2: string is NULL.\n");
}

TEST_F(LocaleTest, JapaneseRoundTripsThroughShiftJis) {
    std::string sjis = convert(kJapanese, "65001", "932");
    ASSERT_NE(sjis, "<null>");
    // Eight characters, which take three bytes each in UTF-8 and so 24 in the source text.
    EXPECT_EQ(sjis.size(), 16u);  // two bytes per character
    EXPECT_EQ(convert(sjis, "932", "65001"), kJapanese);
    // The same through EUC-JP and the stateful ISO-2022-JP.
    EXPECT_EQ(convert(convert(kJapanese, "65001", "51932"), "51932", "65001"), kJapanese);
    // If the inner conversion failed, "<null>" would be converted in its place and could not equal
    // the original.
    EXPECT_EQ(convert(convert(kJapanese, "65001", "50220"), "50220", "65001"), kJapanese);
}

TEST_F(LocaleTest, UnmappableCharactersBecomeQuestionMarks) {
    // The literal is split because a hex escape takes every hex digit that follows: "\xa5b" would
    // be a single escape. The euro sign exists in the target page, as byte 0x80, so only the other
    // character is replaced.
    EXPECT_EQ(convert("a\xe6\x97\xa5"
                      "b\xe2\x82\xac",
                      "65001", "1252"),
              "a?b\x80");
    // A character beyond 16 bits is one '?', not two.
    EXPECT_EQ(convert("x\xf0\x9f\x98\x80y", "65001", "1252"), "x?y");
    EXPECT_EQ(convert("\xc3\xa9t\xc3\xa9", "65001", "20127"), "?t?");
    // A lone surrogate cannot be UTF-8 either.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    char* out = WC2MB(lone, -1, 65001);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "a?b");
    free(out);
}

TEST_F(LocaleTest, Utf8AndUtf16) {
    std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a é € 😀
    char16_t* w = MB2WC(text.c_str(), -1, 65001);
    ASSERT_NE(w, nullptr);
    // The last character is U+1F600: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give
    // 0xD83D and lower ten bits 0x200 give 0xDE00. The final 0 makes the comparison cover the
    // terminator.
    const char16_t want[] = {u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0};
    EXPECT_EQ(std::memcmp(w, want, sizeof want), 0);
    char* back = WC2MB(w, -1, 65001);
    EXPECT_EQ(std::string(back), text);
    free(back);
    free(w);

    // Invalid input: replaced by MB2WC, refused by MB2WC2.
    std::string bad =
        "a\xff"
        "b\xe2\x82";
    w = MB2WC(bad.data(), static_cast<int>(bad.size()), 65001);
    ASSERT_NE(w, nullptr);
    // The two bytes of the cut character become one U+FFFD together, just as the single 0xff does.
    const char16_t replaced[] = {u'a', 0xFFFD, u'b', 0xFFFD, 0};
    EXPECT_EQ(std::memcmp(w, replaced, sizeof replaced), 0);
    free(w);
    EXPECT_EQ(MB2WC(nullptr, -1, 65001), nullptr);
    // Cleared so that the value checked below must come from this call.
    errno = 0;
    EXPECT_EQ(MB2WC("x", -1, 4242), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(LocaleTest, Utf16InputAndOutputBuffer) {
    const char16_t wide[] = {u'h', 0xE9, u'!', 0};
    char out[8];
    // The result counts 1+2+1 bytes without the terminator, so the buffer needs five.
    EXPECT_EQ(WC2MB2(wide, -1, 65001, out, sizeof out), 4);
    EXPECT_STREQ(out, "h\xc3\xa9!");
    // No room for the terminator: refused, not cut, nothing written beyond.
    char small[5] = {'x', 'x', 'x', 'x', 'Z'};
    EXPECT_EQ(WC2MB2(wide, -1, 65001, small, 4), 0);
    EXPECT_EQ(small[4], 'Z');
    EXPECT_EQ(I18N_GetConvertedLength(), -1);
    EXPECT_NE(g_messages.find("3:WideCharToMultiByte failed (34).\n"), std::string::npos);
    g_messages.clear();
    // A null string returns -1, whereas a buffer that is too small returns 0.
    EXPECT_EQ(WC2MB2(nullptr, -1, 65001, out, sizeof out), -1);
    EXPECT_EQ(g_messages, "3:WC2MB2: string is NULL.\n");

    // UTF-16 data in: the from name "1200" as given.
    const char bytes[] = {'O', 0, 'K', 0, 'x'};
    int len = 5;
    char conv[8];
    EXPECT_EQ(MB2MB_convert("1200", "65001", bytes, &len, conv, sizeof conv), 2);
    EXPECT_EQ(std::string(conv, 2), "OK");
    EXPECT_EQ(len, 1);

    // In UTF-16 the letter h already contains a zero byte, so the end has to be found by a 16-bit
    // zero for the rest to appear.
    char* w = I18N_ConvertText(reinterpret_cast<const char*>(wide), "1200", "28591");
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w, "h\xe9!");
    free(w);
}

TEST_F(LocaleTest, ActiveLocaleIsAlwaysTheCodePage) {
    // The value set here is not used: the call returns 65001 and also writes it back to the
    // environment.
    ASSERT_EQ(setenv("VRX_LOCALE", "1252", 1), 0);
    const char* loc = I18N_GetActiveLocale();
    EXPECT_STREQ(loc, "65001");
    EXPECT_STREQ(std::getenv("VRX_LOCALE"), "65001");
    EXPECT_EQ(I18N_GetActiveLocale(), loc);
}

TEST_F(LocaleTest, CodePointHelpers) {
    char buf[4] = {};
    EXPECT_EQ(I18N_CodePointToUtf8(buf, 0xE9), 2);
    // The returned count gives the length, and the comparison does not count on a terminator. 0xE9
    // splits into 00011 and 101001, which makes 0xC3 0xA9.
    EXPECT_EQ(std::string(buf, 2), "\xc3\xa9");
    // 0x800 is the first code point that needs three bytes; 0x7F and 0x7FF below are the last that
    // fit in one and two.
    EXPECT_EQ(I18N_CodePointToUtf8(buf, 0x800), 3);
    EXPECT_EQ(std::string(buf, 3), "\xe0\xa0\x80");
    // With no buffer only the length is computed.
    EXPECT_EQ(I18N_CodePointToUtf8(nullptr, 0x41), 1);
    EXPECT_EQ(I18N_CodePointUtf8Length(0x7F), 1);
    EXPECT_EQ(I18N_CodePointUtf8Length(0x7FF), 2);
    EXPECT_EQ(I18N_CodePointUtf8Length(0xFFFF), 3);

    uint16_t cp = 0;
    // 0xe2 0x82 0xac carry the bits 0x2, 0x02 and 0x2c: 0x2000 + 0x80 + 0x2c = 0x20AC.
    EXPECT_EQ(I18N_Utf8ToCodePoint(&cp, "\xe2\x82\xac"), 3);
    EXPECT_EQ(cp, 0x20AC);
    EXPECT_EQ(I18N_Utf8ToCodePoint(&cp, ""), 0);
}

TEST_F(LocaleTest, CutCharacterStopsAtTheTerminator) {
    // The text ends inside a three-byte character: one U+FFFD, nothing read
    // beyond the terminator (an exact-size heap copy lets ASan see it).
    std::string cut = "a\xe2\x82";
    std::vector<char> exact(cut.begin(), cut.end());
    exact.push_back('\0');
    uint16_t cp = 0;
    EXPECT_EQ(I18N_Utf8ToCodePoint(&cp, exact.data() + 1), 2);
    EXPECT_EQ(cp, 0xFFFD);
    // Without a buffer the result includes the terminator, so it is the number of units to
    // allocate; with a buffer, as below, the terminator is written but not counted. For this text
    // that is 3 against 2.
    EXPECT_EQ(I18N_Utf8ToCodePoints(nullptr, exact.data()), 3);
    // Counting stops at the terminator too; a cut character counts as one.
    EXPECT_EQ(I18N_Utf8Length(exact.data()), 2);
    EXPECT_EQ(I18N_Utf8Length(exact.data() + 1), 1);
    EXPECT_EQ(I18N_Utf8Length(exact.data(), cut.size()), 2);
    uint16_t out[3];
    EXPECT_EQ(I18N_Utf8ToCodePoints(out, exact.data()), 2);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 0xFFFD);
    EXPECT_EQ(out[2], 0);
}

TEST_F(LocaleTest, CharacterBeyondSixteenBitsIsReplacedAndTheRestKept) {
    testing::internal::CaptureStderr();
    uint16_t out[8];
    int n = I18N_Utf8ToCodePoints(out,
                                  "\xf0\x9f\x98\x80"
                                  "ab\xf0\x9f\x98\x81\xc3\xa9");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(n, 5);
    const uint16_t want[] = {0xFFFD, 'a', 'b', 0xFFFD, 0xE9, 0};
    EXPECT_EQ(std::memcmp(out, want, sizeof want), 0);
    // The text holds two such characters but the warning appears once, so it is given per call and
    // not per character.
    EXPECT_EQ(err, "Warning: Character outside the wide char (unsigned short) range.\n");

    testing::internal::CaptureStderr();
    uint16_t cp = 7;
    // The single-character form returns 0 here, the same count as for an empty text, so the count
    // alone does not tell the two apart. The string form goes on with U+FFFD instead.
    EXPECT_EQ(I18N_Utf8ToCodePoint(&cp, "\xf0\x9f\x98\x80"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: Character outside the wide char (unsigned short) range.\n");
    EXPECT_EQ(I18N_Utf8ToCodePoints(nullptr, nullptr), 0);
}

TEST_F(LocaleTest, ArgumentsAsUtf8) {
    char a0[] = "prog", a1[] = "-d", a2[] = "x y";
    char* argv[] = {a0, a1, a2, nullptr};
    int count = 0;
    char** vec = nullptr;
    // The last argument decides the first entry: 0 keeps argv[0] as given, and 1 puts the full
    // path of the running program there.
    ASSERT_EQ(I18N_GetArgvUtf8(3, argv, &count, &vec, 0), 1);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(vec[0], "prog");
    EXPECT_STREQ(vec[2], "x y");
    EXPECT_EQ(vec[3], nullptr);

    char self[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", self), nullptr);
    ASSERT_EQ(I18N_GetArgvUtf8(3, argv, &count, &vec, 1), 1);
    EXPECT_STREQ(vec[0], self);
    EXPECT_STREQ(vec[1], "-d");

    ASSERT_EQ(I18N_GetArgvUtf8Split(&count, &vec), 1);
    // This form takes no arguments from the caller, and the test program may have been started
    // with options, so only a minimum can be checked.
    EXPECT_GE(count, 1);
    EXPECT_STREQ(vec[0], self);

    ASSERT_EQ(I18N_SplitCommandLine("a \"b c\"  \"\"\td\"e f\"g\nignored", &count, &vec), 1);
    std::vector<std::string> got(vec, vec + count);
    // Quotes keep blanks inside an argument, an empty pair makes an empty argument, and quoted
    // text joins the letters around it, so d"e f"g becomes one argument. The line break ends the
    // command line, and the program path is put first.
    EXPECT_EQ(got, (std::vector<std::string>{self, "a", "b c", "", "de fg"}));
}

TEST_F(LocaleTest, CodePageTableNamesConverters) {
    for (unsigned cp :
         {1200u,  1201u,  20127u, 437u,   850u,   852u,   866u,   874u,   932u,   936u,
          949u,   950u,   1250u,  1251u,  1252u,  1253u,  1254u,  1255u,  1256u,  1257u,
          1258u,  20866u, 20932u, 51932u, 51949u, 54936u, 28591u, 28592u, 28593u, 28594u,
          28595u, 28596u, 28597u, 28598u, 28599u, 28605u, 50220u}) {
        // Names the code page in a failure message, which the loop would otherwise hide.
        SCOPED_TRACE(cp);
        ASSERT_NE(vrx::i18n_detail::iconv_name(cp), nullptr);
        char* out = WC2MB(u"A1", -1, cp);
        ASSERT_NE(out, nullptr);
        // Pages 1200 and 1201 use two bytes per character, one of them zero for these letters, so
        // a search for a zero byte would stop too early. Two characters make the length 4.
        char16_t* back = MB2WC(out, cp == 1200 || cp == 1201 ? 4 : -1, cp);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back[0], u'A');
        EXPECT_EQ(back[1], u'1');
        EXPECT_EQ(back[2], 0);
        free(back);
        free(out);
    }
    EXPECT_EQ(vrx::i18n_detail::iconv_name(65001), nullptr);  // our own code
    EXPECT_EQ(vrx::i18n_detail::iconv_name(1), nullptr);
}

}  // namespace
