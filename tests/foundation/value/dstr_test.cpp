// String records: creation, exact growth, substrings by bytes and by UTF-8
// characters, suffixes, and the string halves of copy and assign.
#include "foundation/os/i18n.h"
#include "foundation/value/value_fixture.h"

namespace {

using vrx_test::ValueTest;

// Checks string records by text, length and capacity; this helper copies by the stored length, so
// a NUL inside would not cut the result. In creating, appending and stripping, a length of 0 means
// the whole C string. Appending and setting return the record to use from then on, while clearing
// and stripping work in place. Substrings come in two forms, one counting bytes and one counting
// UTF-8 characters, and both clip positions to the text.
std::string str(const dstr* s) {
    return std::string(dstr_text(s), static_cast<size_t>(dstr_len(s)));
}

TEST_F(ValueTest, DstrCreateCapacities) {
    dstr* a = dstr_create(m, "abc", 0);
    EXPECT_EQ(dstr_len(a), 3);
    // The capacity includes the closing NUL and is at least 8, so "abc" gets 8 while a request for
    // 100 characters gets 101.
    EXPECT_EQ(a->capacity, 8);
    EXPECT_STREQ(dstr_text(a), "abc");
    dstr* b = dstr_create(m, nullptr, 0);
    EXPECT_EQ(dstr_len(b), 0);
    EXPECT_EQ(b->capacity, 8);
    dstr* c = dstr_create(m, nullptr, 100);
    EXPECT_EQ(dstr_len(c), 0);
    EXPECT_EQ(c->capacity, 101);
    dstr* d = dstr_create(m, "abcdefghij", 4);
    EXPECT_EQ(str(d), "abcd");
}

TEST_F(ValueTest, DstrGrowsExactly) {
    dstr* s = dstr_create(m, "abc", 0);
    s = dstr_append(m, s, "defg", 0);  // 8 bytes of room for 7 + NUL
    EXPECT_EQ(s->capacity, 8);
    s = dstr_append(m, s, "hi", 0);
    // Nine characters and the NUL need 10 bytes, and growth goes to exactly that with no spare
    // room.
    EXPECT_EQ(s->capacity, 10);
    EXPECT_STREQ(dstr_text(s), "abcdefghi");
    s = dstr_append_char(m, s, '!');
    EXPECT_EQ(s->capacity, 11);
    s = dstr_append(m, s, "", 0);
    EXPECT_EQ(s->capacity, 11);
    EXPECT_EQ(str(s), "abcdefghi!");
    dstr* o = dstr_create(m, "xyz", 0);
    s = dstr_append_dstr(m, s, o);
    EXPECT_EQ(str(s), "abcdefghi!xyz");
    s = dstr_set(m, s, "new", 0);
    EXPECT_EQ(str(s), "new");
    // Capacity never falls back here: the thirteen characters of the longest text and their NUL
    // needed 14, and the shorter text keeps that room.
    EXPECT_EQ(s->capacity, 14);
    dstr_clear(s);
    EXPECT_EQ(dstr_len(s), 0);
    EXPECT_EQ(s->capacity, 14);
    dstr* d = dstr_dup(m, o);
    EXPECT_NE(d, o);
    EXPECT_EQ(str(d), "xyz");
}

TEST_F(ValueTest, DstrAppendFailureLeavesTheRecord) {
    dstr* s = dstr_create(m, "abcdefg", 0);
    mtx_set_retry_func([] { return 0; });
    mtx_test_fail_heap(1);
    // The null result is not stored in s, since the old record is still valid and would otherwise
    // be lost.
    EXPECT_EQ(dstr_append(m, s, "more", 0), nullptr);
    mtx_test_fail_heap(0);
    EXPECT_EQ(str(s), "abcdefg");
}

struct SubstrCase {
    const char* text;
    int32_t start;
    int32_t len;
    const char* want;
};

TEST_F(ValueTest, DstrSubstrClamps) {
    // A start of -4 counts as 0 and a start past the end gives "". A length of -1 means the rest,
    // but -5 means nothing.
    const SubstrCase cases[] = {
        {"hello", 3, -1, "lo"}, {"hello", 10, -1, ""},    {"hello", 1, 0, ""},
        {"hello", -4, 2, "he"}, {"hello", 1, 99, "ello"}, {"hello", 0, -1, "hello"},
        {"hello", 2, -5, ""},
    };
    for (const auto& c : cases) {
        dstr* s = dstr_create(m, c.text, 0);
        EXPECT_EQ(str(dstr_substr(m, s, c.start, c.len)), c.want) << c.start << "," << c.len;
    }
}

TEST_F(ValueTest, DstrSubstrCharsCountsUtf8) {
    // "é" takes two bytes, "€" three.
    const SubstrCase cases[] = {
        {"\xC3\xA9x", 1, -1, "x"},
        {"\xC3\xA9x", 0, -1, "\xC3\xA9x"},
        {"a\xE2\x82\xAC"
         "b",
         1, 1, "\xE2\x82\xAC"},
        {"a\xE2\x82\xAC"
         "b",
         2, 5, "b"},
        {"a\xE2\x82\xAC"
         "b",
         3, -1, ""},
    };
    for (const auto& c : cases) {
        dstr* s = dstr_create(m, c.text, 0);
        EXPECT_EQ(str(dstr_substr_chars(m, s, c.start, c.len)), c.want) << c.text;
    }
}

TEST_F(ValueTest, CutSequencesNeverStepPastTheText) {
    // A text ending in a lead byte, and a stray continuation byte that
    // counts as a six-byte lead: both end at the text's end.
    dstr* e9 = dstr_create(m, "ab\xE9", 0);
    // 0xE9 announces three bytes but only one is there, so it counts as one character after a and
    // b.
    EXPECT_EQ(dstr_nchars(e9), 3);
    EXPECT_EQ(str(dstr_substr_chars(m, e9, 2, -1)), "\xE9");
    EXPECT_EQ(str(dstr_substr_chars(m, e9, 3, -1)), "");
    dstr* stray = dstr_create(m,
                              "\x80"
                              "abc",
                              0);
    // The six-byte step is cut off at the end of the four bytes, so the whole text is a single
    // character.
    EXPECT_EQ(dstr_nchars(stray), 1);
    EXPECT_EQ(str(dstr_substr_chars(m, stray, 0, 1)),
              "\x80"
              "abc");
    EXPECT_EQ(I18N_Utf8Length("\xC3\xA9x"), 2);
    EXPECT_EQ(I18N_Utf8Length(""), 0);
    EXPECT_EQ(I18N_Utf8Length("\xF0\x9F"), 1);
    EXPECT_EQ(dstr_locallen(e9), 3);
    // This length counts bytes, 2 for "é", unlike the character count above.
    EXPECT_EQ(I18N_ToActiveLength("\xC3\xA9"), 2);
}

TEST_F(ValueTest, DstrStripSuffix) {
    dstr* s = dstr_create(m, "name.txt", 0);
    EXPECT_TRUE(dstr_strip_suffix(s, ".txt", 0));
    EXPECT_EQ(str(s), "name");
    EXPECT_FALSE(dstr_strip_suffix(s, ".txt", 0));
    // A suffix equal to the whole text is accepted and leaves an empty string; one longer than the
    // text, as below, is refused.
    EXPECT_TRUE(dstr_strip_suffix(s, "name", 0));
    EXPECT_EQ(str(s), "");
    dstr* t = dstr_create(m, "ab", 0);
    EXPECT_FALSE(dstr_strip_suffix(t, "xab", 0));
    EXPECT_EQ(str(t), "ab");
}

using ValueDeathTest = ValueTest;

TEST_F(ValueDeathTest, GetstrOfANonStringAsserts) {
    dval i = integer(1);
    EXPECT_DEATH(dstr_getstr(&i), "Assertion failed: .*file src/pel/dstr, line");
    dval s = string("ok");
    EXPECT_STREQ(dstr_getstr(&s), "ok");
}

}  // namespace
