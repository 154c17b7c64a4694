// Code pages, named encodings, XML references, hex escapes and the small
// text helpers, each called through its registry row.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/os/i18n_locale.h"
#include "pelio_fixture.h"

using namespace pelt;

namespace {

// Results are compared as raw bytes, so the expected strings spell out non-ASCII text in escapes.
std::string t(const char* row, std::vector<Arg> args) { return text(shim(row, args)); }
int n(const char* row, std::vector<Arg> args = {}) { return shim(row, args).num(); }

// One code page with text for both directions: own has to survive a round trip, and missing has to
// be reported as invalid and then be replaced when it is converted anyway.
struct PageCase {
    const char* cp;
    const char* own;      // UTF-8 text the page holds
    const char* missing;  // a character it lacks, or null
};

TEST(PelioCodePages, OwnTextRoundTripsAndMissingBecomesQuestionMark) {
    const PageCase cases[] = {
        {"1252", "caf\xc3\xa9 \xe2\x82\xac", "\xd0\x96"},
        {"437", "\xc3\xa9\xe2\x95\x94\xc3\x9f", "\xe2\x82\xac"},
        {"850", "\xc3\xa9\xc3\x98\xc2\xa4", "\xe2\x82\xac"},
        {"28591", "\xc3\xa9\xc3\xbf", "\xe2\x82\xac"},
        {"1251", "\xd0\x96\xd0\xb8", "\xc3\xa9"},
        {"932", "\xe6\x97\xa5\xe6\x9c\xac", "\xd0\x81\xc3\xa9"},
        {"936", "\xe4\xb8\xad\xe6\x96\x87", "\xe0\xa4\x85"},
        {"65001", "\xf0\x9f\x98\x80", nullptr},
    };
    for (const PageCase& c : cases) {
        // Names the code page in the message of a failed check inside the loop.
        SCOPED_TRACE(c.cp);
        EXPECT_EQ(n("pelio:Pelio_is_valid_in_encoding", {S(c.own), S(c.cp)}), 1);
        const std::string bytes = t("pelio:Pelio_UTF8to", {S(c.own), S(c.cp)});
        EXPECT_FALSE(bytes.empty());
        EXPECT_EQ(t("pelio:Pelio_toUTF8", {S(bytes.c_str()), S(c.cp)}), c.own);
        // 65001 is UTF-8, which can hold any character, so that case has nothing to replace.
        if (c.missing == nullptr) continue;
        EXPECT_EQ(n("pelio:Pelio_is_valid_in_encoding", {S(c.missing), S(c.cp)}), 0);
        const std::string q = t("pelio:Pelio_mb2mb", {S(c.missing), S("65001"), S(c.cp)});
        // The check looks for a question mark anywhere instead of comparing the whole result,
        // because the text for 932 has two characters and the others have one.
        EXPECT_NE(q.find('?'), std::string::npos) << q;
    }
}

TEST(PelioCodePages, EveryDefinedByteRoundTrips) {
    for (const char* cp : {"1252", "437"}) {
        // The counter is an int because an unsigned char could not go past 0xFF and the loop would
        // not end. Control bytes below 0x20, among them the NUL that ends a text, are left out.
        for (int b = 0x20; b <= 0xFF; ++b) {
            // Windows-1252 assigns no character to these five bytes, so they cannot round-trip;
            // 437 is tested without gaps.
            if (std::string(cp) == "1252" &&
                (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D))
                continue;
            const char in[2] = {static_cast<char>(b), 0};
            const std::string u = t("pelio:Pelio_toUTF8", {S(in), S(cp)});
            EXPECT_EQ(t("pelio:Pelio_UTF8to", {S(u.c_str()), S(cp)}), in) << cp << " " << b;
        }
    }
    // 1252 leaves 0x81 undefined: it reads as U+FFFD and comes back '?'.
    const std::string u = t("pelio:Pelio_toUTF8", {S("\x81"), S("1252")});
    EXPECT_EQ(t("pelio:Pelio_UTF8to", {S(u.c_str()), S("1252")}), "?");
}

TEST(PelioCodePages, BadPagesAndWideTextGiveEmpty) {
    EXPECT_EQ(t("pelio:Pelio_mb2mb", {S("abc"), S("12345"), S("65001")}), "");
    EXPECT_EQ(t("pelio:Pelio_mb2mb", {S("abc"), S(""), S("65001")}), "");
    EXPECT_EQ(t("pelio:Pelio_UTF8to", {S("abc"), S("12345")}), "");
    EXPECT_EQ(n("pelio:Pelio_is_valid_in_encoding", {S("abc"), S("12345")}), 0);
    // Pages 1200 and 1201 are the two byte orders of UTF-16, where ASCII letters contain zero
    // bytes that would end a plain text argument. This row refuses them as source and as target
    // with EINVAL; Pelio_mb2mb2, which takes a binary, accepts 1200.
    for (const char* wide : {"1200", "1201"}) {
        auto a = shim("pelio:Pelio_mb2mb", {S("ab"), S(wide), S("65001")});
        EXPECT_EQ(text(a), "");
        EXPECT_EQ(a.err, EINVAL);
        auto b = shim("pelio:Pelio_mb2mb", {S("ab"), S("65001"), S(wide)});
        EXPECT_EQ(text(b), "");
        EXPECT_EQ(b.err, EINVAL);
    }
}

TEST(PelioCodePages, ActiveLocaleCopiesBytes) {
    EXPECT_EQ(t("pelio:Pelio_getActiveLocale", {}), "65001");
    // The text is not valid UTF-8: 0xff cannot occur in it, and 0xc3 needs a continuation byte
    // where "(" stands. Both directions must still return it unchanged, so the bytes are neither
    // checked nor replaced.
    const char bad[] = "a\xff\xc3(z";
    EXPECT_EQ(t("pelio:Pelio_utf2al", {S(bad)}), bad);
    EXPECT_EQ(t("pelio:Pelio_al2utf", {S(bad)}), bad);
}

// Supplies an alias file in which "unicode" stands for 65001 and "west" for 1252, so that the
// tests can pass names as well as page numbers.
class PelioNamed : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = std::string(VRX_BUILD_DIR) + "/tmp/pelio_locale_map.txt";
        std::FILE* f = std::fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("[Windows Encoding Aliases]\nunicode = 65001\nwest = 1252\n", f);
        std::fclose(f);
        setenv("VRX_LOCALE_MAPPING_FILE", path_.c_str(), 1);
        // The reset comes after the variable is set, so that encoding state kept from an earlier
        // lookup does not hide the new file.
        vrx::i18n_detail::reset_for_tests();
    }
    void TearDown() override {
        // The variable goes first and the reset second; the other way round, a lookup in between
        // could load the test aliases again.
        unsetenv("VRX_LOCALE_MAPPING_FILE");
        vrx::i18n_detail::reset_for_tests();
    }
    std::string path_;
};

TEST_F(PelioNamed, ChunksCarryCutCharacterAndUnknownNameFails) {
    // 10 bytes: 8 ASCII, then two of the three bytes of U+20AC.
    auto a = shim("pelio:Pelio_mb2mb2", {S("unicode"), S("west"), B("abcdefgh\xe2\x82")});
    EXPECT_EQ(bin(a), "abcdefgh");
    // The two bytes of the cut character are counted, not converted, so a caller can put them in
    // front of its next chunk. The count belongs to the latest conversion and must be read before
    // another one.
    EXPECT_EQ(n("pelio:Pelio_mb2mb_ileft"), 2);
    auto b = shim("pelio:Pelio_mb2mb2", {S("65001"), S("1252"), B("\xe2\x82\xac!")});
    // The complete three-byte U+20AC becomes the single byte 0x80 in 1252.
    EXPECT_EQ(bin(b), "\x80!");
    EXPECT_EQ(n("pelio:Pelio_mb2mb_ileft"), 0);

    // Five bytes of UTF-16 are two whole units, "a" and "b", and one odd byte, which is reported
    // as left over.
    auto odd = shim("pelio:Pelio_mb2mb2", {S("1200"), S("65001"), B(std::string("a\0b\0c", 5))});
    EXPECT_EQ(bin(odd), "ab");
    EXPECT_EQ(n("pelio:Pelio_mb2mb_ileft"), 1);

    auto empty = shim("pelio:Pelio_mb2mb2", {S("65001"), S("1252"), B("")});
    EXPECT_EQ(bin(empty), "");
    // The conversion before this one left 1 byte, so the 0 shows that an empty input also resets
    // the count.
    EXPECT_EQ(n("pelio:Pelio_mb2mb_ileft"), 0);

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto bad = shim("pelio:Pelio_mb2mb2", {S("no-such-name"), S("1252"), B("abc")});
    // Both streams are searched, so the test does not depend on which of them gets the message.
    const std::string said =
        testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    EXPECT_EQ(bin(bad), "");
    EXPECT_NE(said.find("unknown encoding no-such-name"), std::string::npos) << said;
}

TEST(PelioXml, ReferencesRoundTripAndBadOnesLeaveTextUnchanged) {
    const std::string utf = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    const std::string xml = t("pelio:UTF8ToISOLatin1XML", {S(utf.c_str())});
    EXPECT_EQ(xml, "a\xe9&#x20ac;&#x1f600;");
    // Back through the reader: Latin-1 bytes are not references, so decode
    // only the references of the ASCII part.
    StrCell back("a&#x20ac;&#x1f600;&#xd83d;&#xde00;");
    // The last two references are a surrogate pair and are joined into one character: 0x10000 +
    // 0x3d * 0x400 + 0x200 = 0x1f600, the same as the reference before them.
    EXPECT_EQ(t("pelio:Pelio_translate_character_references", {back.arg()}),
              "a\xe2\x82\xac\xf0\x9f\x98\x80\xf0\x9f\x98\x80");
    EXPECT_EQ(back.value(), "a\xe2\x82\xac\xf0\x9f\x98\x80\xf0\x9f\x98\x80");
    // The script's own variable is rewritten too, and its stored length shrinks from 34 to 1 + 3 +
    // 4 + 4 = 12.
    EXPECT_EQ(dstr_len(back.rec()), 12);

    // In order: a digit that is not hex, the value zero, a high surrogate without its partner, a
    // number beyond Unicode's last code point 0x10ffff, and a reference without its semicolon.
    // Each gives "" and leaves the variable as it was.
    for (const char* bad : {"x&#x2g;y", "&#x0;", "&#xd83d;", "&#x1234567;", "&#x20ac"}) {
        StrCell c(bad);
        EXPECT_EQ(t("pelio:Pelio_translate_character_references", {c.arg()}), "") << bad;
        EXPECT_EQ(c.value(), bad);
    }
    // A bare "&#x" at the very end, with no digits after it, counts as ordinary text and is not an
    // error.
    StrCell tail("ab&#x");
    EXPECT_EQ(t("pelio:Pelio_translate_character_references", {tail.arg()}), "ab&#x");
    EXPECT_EQ(t("pelio:UTF8ToISOLatin1XML", {S("\xd0\x96")}), "&#x0416;");
}

TEST(PelioXml, EncodingDeclaration) {
    // Either quote style is accepted. UTF8 is the answer when there is no declaration, when it is
    // not closed by "?>", when it names no encoding or an empty one, and when the attribute sits
    // on an element instead.
    const struct {
        const char* doc;
        const char* enc;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding='ISO-8859-1'?><a/>", "ISO-8859-1"},
        {"<?xml encoding=\"windows-1252\" ?><a/>", "windows-1252"},
        {"<a/>", "UTF8"},
        {"<?xml encoding='x'", "UTF8"},
        {"<?xml version='1.0'?><a encoding='x'/>", "UTF8"},
        {"<?xml encoding=''?>", "UTF8"},
    };
    for (const auto& c : cases) EXPECT_EQ(t("pelio:getXMLEncoding", {S(c.doc)}), c.enc) << c.doc;
    EXPECT_EQ(t("pelio:get_sys_equivalent_encoding_string", {S("utf8")}), "65001");
    EXPECT_EQ(t("pelio:get_sys_equivalent_encoding_string", {S("iso-8859-1")}), "1252");
    // The spelling matters: "utf8" is known, but the hyphenated upper-case form gives "".
    EXPECT_EQ(t("pelio:get_sys_equivalent_encoding_string", {S("UTF-8")}), "");
}

TEST(PelioHex, EscapesRoundTrip) {
    const std::string in = "a\x7f\xc3\xa9\xf0\x9f\x98\x80";
    const std::string enc = t("pelio:Pelio_hex_encode_non_ascii", {S(in.c_str()), S("\\u")});
    // 0x7f is escaped although it is ASCII. U+1F600 does not fit in four hex digits, so it is
    // written as a surrogate pair.
    EXPECT_EQ(enc, "a\\u007f\\u00e9\\ud83d\\ude00");
    StrCell c(enc);
    EXPECT_EQ(t("pelio:Pelio_hex_decode_non_ascii", {c.arg(), S("\\u")}), in);
    EXPECT_EQ(c.value(), in);
    // Decoding shortens the variable from 25 bytes to 1 + 1 + 2 + 4 = 8, and the stored length has
    // to follow.
    EXPECT_EQ(dstr_len(c.rec()), static_cast<int32_t>(in.size()));

    // Covered here are a digit that is not hex, an escaped NUL, a high and a low surrogate each on
    // its own, and an escape cut after two digits.
    for (const char* bad : {"x\\u00g1", "\\u0000", "\\ud83d", "\\ude00", "ab\\u12"}) {
        StrCell b(bad);
        EXPECT_EQ(t("pelio:Pelio_hex_decode_non_ascii", {b.arg(), S("\\u")}), "") << bad;
        EXPECT_EQ(b.value(), bad);
    }
}

TEST(PelioHelpers, SmallFunctions) {
    // Only the low four bits count: 26 is 16 + 10, which gives 'a', and -1 has all four set, which
    // gives 'f', or 102.
    EXPECT_EQ(n("pelio:toHex", {I(26)}), 'a');
    EXPECT_EQ(n("pelio:toHex", {I(-1)}), 102);
    // Each step multiplies by 16 and adds the byte: 97 * 16 + 98 = 1650, then 1650 * 16 + 99 =
    // 26499.
    EXPECT_EQ(n("pelio:Pelio_fileName_hash", {S("abc")}), 26499);
    // The bytes are added as signed chars, -61 and -87, and the top four bits are folded back in.
    // Unsigned bytes would give 195 * 16 + 169 = 3289, so the result must not come to depend on
    // the platform's char.
    EXPECT_EQ(n("pelio:Pelio_fileName_hash", {S("\xc3\xa9")}), 268431913);
    EXPECT_EQ(n("pelio:Pelio_fileName_hash", {S("")}), 0);
    EXPECT_EQ(n("pelio:Pelio_isValidDelimiter", {S(",")}), 1);
    EXPECT_EQ(n("pelio:Pelio_isValidDelimiter", {S("")}), 1);
    EXPECT_EQ(n("pelio:Pelio_isValidDelimiter", {S("a")}), 0);
    EXPECT_EQ(n("pelio:Pelio_isValidDelimiter", {S("7")}), 0);
    EXPECT_EQ(n("pelio:Pelio_isValidDelimiter", {S(",,")}), 0);
    EXPECT_EQ(n("pelio:Pelio_scan_bnry", {B("abc"), B("xcz"), I(0)}), 1);
    EXPECT_EQ(n("pelio:Pelio_scan_bnry", {B("abc"), B("xyz"), I(0)}), 0);
    // With 1 as the last argument, equal pairs are counted: each of the two "a" in the first
    // binary matches both in the second, 2 * 2 = 4.
    EXPECT_EQ(n("pelio:Pelio_scan_bnry", {B("aab"), B("aa"), I(1)}), 4);
}

}  // namespace
