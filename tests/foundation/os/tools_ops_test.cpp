// The Foundation operations the tools' builds carry under their own names:
// scanners, the environment walk, the UTF-16 to UTF-8 writer, the list's
// inserted copy, and the edges of the strict conversion and wide messages.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/os/env.h"
#include "foundation/os/i18n_locale.h"
#include "foundation/os/linklist.h"
#include "foundation/os/msg.h"
#include "foundation/os/string.h"
#include "foundation/util/utf.h"

namespace {

// Scanners that take the set as their last argument. The search looks at the character under the
// position first, so starting on the comma finds it without moving.
TEST(ToolsString, FindSkipAndSpan) {
    size_t pos = 1;
    EXPECT_EQ(String_FindAnyOf("a,b;c", &pos, ";,"), 1);
    EXPECT_EQ(pos, 1u);
    pos = 2;
    EXPECT_EQ(String_FindAnyOf("a,b;c", &pos, ";"), 1);
    EXPECT_EQ(pos, 3u);
    pos = 0;
    errno = 0;
    EXPECT_EQ(String_FindAnyOf("abc", &pos, ""), 0);  // an empty set finds nothing
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(pos, 0u);

    pos = 0;
    EXPECT_EQ(String_SkipSet("  \tx", &pos, " \t"), 1);
    EXPECT_EQ(pos, 3u);
    // An empty set skips nothing and still succeeds, while the search above reports failure for
    // one.
    EXPECT_EQ(String_SkipSet("  \tx", &pos, ""), 1);
    EXPECT_EQ(pos, 3u);
    pos = 0;
    EXPECT_EQ(String_SkipSet("aaa", &pos, "a"), 1);
    EXPECT_EQ(pos, 3u);  // stops at the NUL

    pos = 0;
    // The third argument is a set of characters, not a word to match; the run ends at '/' because
    // the set does not contain it.
    EXPECT_STREQ(String_GetSpan("HOME/x", &pos, "HOME"), "HOME");
    EXPECT_EQ(pos, 4u);
    pos = 0;
    EXPECT_STREQ(String_GetSpan("ab", &pos, "ab"), "ab");  // not "abME"
}

TEST(ToolsString, SpanOfTheBufferSize) {
    const std::string ok(4095, 'x');
    size_t pos = 0;
    // The temporary string is gone after this statement, so the checks below work only because the
    // result lies in the function's own buffer and not in the input.
    const char* run = String_GetSpan((ok + "/").c_str(), &pos, "x");
    ASSERT_NE(run, nullptr);
    // 4095 characters and the terminator make 4096 bytes, the largest run accepted.
    EXPECT_EQ(std::strlen(run), 4095u);
    EXPECT_EQ(pos, 4095u);
    // One character too many and far too many must fail alike: null, ENOENT, and the position left
    // at 0 so that the caller can tell nothing was consumed.
    for (size_t n : {4096u, 5000u}) {
        const std::string long_run(n, 'x');
        pos = 0;
        errno = 0;
        EXPECT_EQ(String_GetSpan(long_run.c_str(), &pos, "x"), nullptr) << n;
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(pos, 0u);
    }
}

TEST(ToolsEnv, ResetFirstRestartsTheWalk) {
    const char* first = Env_ResetFirst();
    ASSERT_NE(first, nullptr);
    // Copied at once, so the last comparison does not depend on the pointer staying good through
    // the calls in between.
    const std::string f = first;
    EXPECT_NE(f.find('='), std::string::npos);
    // Its result does not matter; it only moves the walk off the first variable, so the reset has
    // something to undo.
    Env_GetNext();
    EXPECT_EQ(Env_ResetFirst(), f);
}

TEST(ToolsI18n, WideToUtf8) {
    struct Case {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"A", "A"},
        {u"\u00e9", "\xC3\xA9"},
        {u"\u20ac", "\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},                    // a pair is one character
        {std::u16string(1, char16_t(0xD83D)), "\xEF\xBF\xBD"},  // lone high half
        {std::u16string(1, char16_t(0xDE00)) + u"x", "\xEF\xBF\xBDx"},
        {u"", ""},
    };
    for (const Case& c : cases) {
        // The two forms count differently. Without a buffer the result is the size to allocate,
        // terminator included; with one it is the length written, without it. The euro sign gives
        // 4 and then 3.
        EXPECT_EQ(I18N_WideToUtf8(nullptr, c.in.c_str()), static_cast<int>(c.out.size()) + 1);
        // Sized exactly from the first call's answer and filled with '?', so the terminator has to
        // come from the function.
        std::vector<char> buf(c.out.size() + 1, '?');
        EXPECT_EQ(I18N_WideToUtf8(buf.data(), c.in.c_str()), static_cast<int>(c.out.size()));
        EXPECT_EQ(std::string(buf.data()), c.out);
    }
    // A null text gives 0, which sets it apart from an empty text, whose size is 1.
    EXPECT_EQ(I18N_WideToUtf8(nullptr, nullptr), 0);
}

TEST(ToolsI18n, StrictConversionDropsACutCharacter) {
    const std::string cut = "ab\xE2\x82";  // a euro sign cut after two bytes
    // Starts at a value no count can have, so the check below proves that the function wrote it.
    int left = -1;
    char16_t* w = MB2WC2(cut.data(), static_cast<int>(cut.size()), 65001, &left);
    ASSERT_NE(w, nullptr);
    // The two bytes of the unfinished character are reported as left over, and the output ends
    // cleanly after "ab". A caller reading in blocks can put them in front of the next block.
    EXPECT_EQ(left, 2);
    EXPECT_EQ(std::u16string(w), u"ab");
    // The result is allocated for the caller, who releases it with free.
    std::free(w);
}

std::vector<std::pair<std::string, unsigned>> g_wide;
// Casts without looking at the type, so it may only be installed while wide messages are sent. The
// text is converted and stored before the sink returns.
void wide_sink(const void* text, unsigned int type) {
    g_wide.emplace_back(vrx::utf16_to_utf8(static_cast<const char16_t*>(text)), type);
}

TEST(ToolsMsg, LongWideTextArrivesWhole) {
    Msg_SetOutput(wide_sink);
    g_wide.clear();
    const std::u16string big(5000, u'\u00e9');
    Msg_PrintW(MSG_WIDE + MSG_PLAIN, u"<%s>", big.c_str());
    // Taken out before the first ASSERT, which would leave the test on failure and keep this sink
    // installed for later tests.
    Msg_SetOutput(nullptr);
    ASSERT_EQ(g_wide.size(), 1u);
    EXPECT_EQ(g_wide[0].second, MSG_WIDE + MSG_PLAIN);
    // The two brackets take one byte each and every accented letter two: 2 + 10000 bytes.
    EXPECT_EQ(g_wide[0].first.size(), 2u + 2 * 5000);
}

// Gives each test its own empty list. TearDown also runs after a failed ASSERT, so the list is
// destroyed then too.
class ToolsList : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(Linklist_Create(&list_, "tools"), 1); }
    void TearDown() override {
        linklist::reset_for_tests();
        Linklist_Destroy(&list_);
    }
    // Gives a marker text for a missing index, so a wrong position shows up as a failed comparison
    // and not as a null pointer.
    std::string at(int i) {
        void* d = nullptr;
        return Linklist_GetAt(list_, i, &d) ? static_cast<const char*>(d) : "<none>";
    }
    Linklist_t* list_ = nullptr;
};

TEST_F(ToolsList, InsertCopyGoesBeforeTheCurrentNodeAndIsIndependent) {
    char source[] = "one";
    // sizeof counts the terminator, so four bytes are copied and the stored text can be read as a
    // C string.
    ASSERT_EQ(Linklist_InsertCopy(list_, source, sizeof source), 1);  // empty list
    char three[] = "three";
    ASSERT_EQ(Linklist_AppendCopy(list_, three, sizeof three), 1);
    // Makes "three" the current node. The next insert goes in front of it and so lands between the
    // two.
    ASSERT_EQ(Linklist_Last(list_), 1);
    char two[] = "two";
    ASSERT_EQ(Linklist_InsertCopy(list_, two, sizeof two), 1);
    // Overwriting the sources after the inserts shows that the nodes hold their own bytes;
    // otherwise the checks below would read "XXX" and "YYY".
    std::strcpy(source, "XXX");
    std::strcpy(two, "YYY");
    EXPECT_EQ(Linklist_Count(list_), 3);
    EXPECT_EQ(at(0), "one");
    EXPECT_EQ(at(1), "two");
    EXPECT_EQ(at(2), "three");
    // Moves to "two", so that the size query and the removal below act on an inserted copy.
    ASSERT_EQ(Linklist_Goto(list_, 1), 1);
    uint32_t size = 0;
    EXPECT_EQ(Linklist_IsCopy(list_, &size), 1);
    EXPECT_EQ(size, 4u);
    // Freed with its node: the sanitizer build sees any leak or double free.
    EXPECT_EQ(Linklist_Remove(list_), 1);
    EXPECT_EQ(Linklist_RemoveAll(list_), 1);
}

TEST_F(ToolsList, InsertCopyFailures) {
    // An all-zero structure that Linklist_Create never set up is refused with the same error as a
    // null list.
    Linklist_t bogus{};
    errno = 0;
    EXPECT_EQ(Linklist_InsertCopy(&bogus, "x", 2), 0);
    EXPECT_EQ(errno, 17);
    EXPECT_EQ(Linklist_InsertCopy(nullptr, "x", 2), 0);
    EXPECT_EQ(errno, 17);
    linklist::test_fail_alloc(1);  // the copy
    EXPECT_EQ(Linklist_InsertCopy(list_, "x", 2), 0);
    EXPECT_EQ(errno, ENOMEM);
    linklist::test_fail_alloc(1, 1);  // the node, after the copy: the copy is freed
    EXPECT_EQ(Linklist_InsertCopy(list_, "x", 2), 0);
    EXPECT_EQ(errno, ENOMEM);
    // Neither failed insert left a node behind, so the list can still be used and destroyed
    // normally.
    EXPECT_EQ(Linklist_Count(list_), 0);
}

}  // namespace
