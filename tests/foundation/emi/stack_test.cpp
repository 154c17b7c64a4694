// The error stack: tags, append, pop and flush, the answers about the top,
// the handlers, the size limits of the text results and the tools profile.
#include <cstring>
#include <string>
#include <vector>

#include "emi_fixture.h"

namespace {

// Exercises the stack through its public calls and compares both the return values and the text
// captured from standard error. Frames come off newest first, and a tag from etag_new limits a
// call to the frames above the one that was on top when the tag was taken; tag 0 reaches the whole
// stack. Flushing formats each visible frame and hands it to the handler of its severity, or to
// standard error by default. Later tests replace handlers, make allocations fail and switch
// profiles, relying on the fixture to restore a clean state between tests.
TEST_F(EmiTest, EmptyStackAnswers) {
    EXPECT_EQ(emi_pop(0), 0);
    EXPECT_EQ(emi_top(0), 0);
    EXPECT_EQ(emi_topsev(0), 5);
    EXPECT_EQ(emi_empty(0), 1);
    EXPECT_STREQ(emi_gettop(0), "");
    EXPECT_EQ(emi_clear(0), 1);
    int r = 99;
    EXPECT_EQ(flush(0, &r), "");
    EXPECT_EQ(r, 0);
}

TEST_F(EmiTest, PushPopAndTopAnswers) {
    push(2910, {"a"}, 2);
    push(4301, {"b"}, 4);
    EXPECT_EQ(emi_top(0), 4301);
    EXPECT_EQ(emi_topsev(0), 4);
    EXPECT_EQ(emi_empty(0), 0);
    EXPECT_STREQ(emi_gettop(0), "b");
    EXPECT_EQ(emi_pop(0), 4301);
    EXPECT_EQ(emi_pop(0), 2910);
    EXPECT_EQ(emi_pop(0), 0);
}

// The tag marks "old-2", the top frame at that moment. Calls given the tag see new-1 and new-2
// only, and once those are flushed they answer as if the stack were empty, although two frames
// remain.
TEST_F(EmiTest, FlushWithATagLeavesTheOlderFrames) {
    push(4301, {"old-1"});
    push(4301, {"old-2"});
    int tag = etag_new();
    // A real tag must differ from 0, which would address the whole stack and flush the old frames
    // too.
    ASSERT_NE(tag, 0);
    push(4301, {"new-1"});
    push(4301, {"new-2"});
    int r = 99;
    EXPECT_EQ(flush(tag, &r), "new-2\nnew-1\n");
    EXPECT_EQ(r, 0);  // stopping at the mark is no failure
    EXPECT_EQ(emi_empty(tag), 1);
    EXPECT_EQ(emi_pop(tag), 0);
    EXPECT_STREQ(emi_gettop(tag), "");
    EXPECT_EQ(emi_topsev(tag), 5);
    EXPECT_STREQ(emi_gettop(0), "old-2");
    etag_free(tag);
    EXPECT_EQ(flush(0), "old-2\nold-1\n");
}

TEST_F(EmiTest, AppendWithoutATagGoesToTheBottom) {
    push(4301, {"a"});
    push(4301, {"b"});
    push(4301, {"c"});
    emi_append(0, 2, "src/test/emi", 1, 0, 4301, {"appended"});
    EXPECT_EQ(flush(0), "c\nb\na\nappended\n");
    emi_append(0, 2, "src/test/emi", 1, 0, 4301, {"alone"});
    EXPECT_EQ(flush(0), "alone\n");
}

// The appended frame lands directly above the marked one: from the top the stack reads new-2,
// new-1, appended, old.
TEST_F(EmiTest, AppendWithATagGoesBelowTheTagsFrames) {
    push(4301, {"old"});
    int tag = etag_new();
    push(4301, {"new-1"});
    push(4301, {"new-2"});
    emi_append(tag, 2, "src/test/emi", 1, 0, 4301, {"appended"});
    EXPECT_EQ(flush(tag), "new-2\nnew-1\nappended\n");
    EXPECT_STREQ(emi_gettop(0), "old");
    // Nothing pushed since the tag: the appended frame becomes the top.
    emi_append(tag, 2, "src/test/emi", 1, 0, 4301, {"on-top"});
    EXPECT_EQ(flush(tag), "on-top\n");
    etag_free(tag);
    // A tag taken on an empty stack marks nothing: append goes to the bottom.
    emi_clear(0);
    int empty_tag = etag_new();
    push(4301, {"x"});
    emi_append(empty_tag, 2, "src/test/emi", 1, 0, 4301, {"bottom"});
    EXPECT_EQ(flush(empty_tag), "x\nbottom\n");
    etag_free(empty_tag);
}

// A tag depends on its marked frame. When that frame is popped through another tag, here 0, both
// tags on it lose their limit and reach the whole stack, so "later" can be popped through tag.
TEST_F(EmiTest, PoppingTheMarkedFrameReleasesTheTag) {
    push(4301, {"marked"});
    int tag = etag_new();
    int twin = etag_new();  // a second tag on the same frame
    EXPECT_EQ(emi_empty(tag), 1);
    EXPECT_EQ(emi_pop(0), 4301);
    push(4301, {"later"});
    // Released: the tags mark nothing now, so only an empty stack is "empty".
    EXPECT_EQ(emi_empty(tag), 0);
    EXPECT_EQ(emi_empty(twin), 0);
    EXPECT_EQ(emi_pop(tag), 4301);
    EXPECT_EQ(etag_new(), twin + 1);  // numbers are never reused
}

// emi_pop returns the popped number, and also 0 when there is nothing to pop, so a frame numbered
// 0 looks like the end. emi_clear has to carry on past such frames until it reaches the mark or
// the bottom.
TEST_F(EmiTest, ClearPopsFramesNumberedZero) {
    push(4301, {"keep"});
    int tag = etag_new();
    push(0);
    push(4301, {"x"});
    push(0);
    EXPECT_EQ(emi_clear(tag), 1);
    EXPECT_EQ(emi_empty(tag), 1);
    EXPECT_STREQ(emi_gettop(0), "keep");
    push(0);
    emi_clear(0);
    EXPECT_EQ(emi_empty(0), 1);
}

// A number without a catalogue row does not stop the flush: the report takes the place of its
// text, the older frame is still printed, and only the result of -1 tells of it.
TEST_F(EmiTest, MissingMessageInAFlush) {
    push(2910, {"x"});
    push(400);
    int r = 0;
    EXPECT_EQ(flush(0, &r),
              "Internal error: Couldn't find message #400 in DB\n"
              "Cannot open DBINFO file (x)\n");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(emi_empty(0), 1);
    for (int32_t n : {400, 401, 15300}) {
        vrx_test::StdCapture err(2);
        char buf[8];
        char* p = buf;
        EXPECT_EQ(emi_get(&p, sizeof buf, n), nullptr);
        EXPECT_EQ(err.finish(),
                  "Internal error: Couldn't find message #" + std::to_string(n) + " in DB\n");
    }
    push(401);
    vrx_test::StdCapture err(2);
    // emi_gettop reports the missing number on standard error as well, but answers with an empty
    // string where emi_get answers with null.
    EXPECT_STREQ(emi_gettop(0), "");
    EXPECT_EQ(err.finish(), "Internal error: Couldn't find message #401 in DB\n");
}

// Push stores the severity unchecked, and emi_topsev returns it as it is. The range matters only
// at the flush, where severity 7 has no handler and the text goes out marked as an internal error.
// The -1 frame is popped before that.
TEST_F(EmiTest, SeverityOutsideTheRangeIsKeptAndDumped) {
    push(2910, {"x"}, 7);
    push(2910, {"y"}, -1);
    EXPECT_EQ(emi_topsev(0), -1);
    EXPECT_EQ(emi_pop(0), 2910);
    EXPECT_EQ(emi_topsev(0), 7);
    int r = 0;
    EXPECT_EQ(flush(0, &r),
              "Internal error: Can't print to severity = 7, dumping to error\n"
              "Internal error: Cannot open DBINFO file (x)\n");
    EXPECT_EQ(r, -1);
}

// The size includes the terminator. With 10 bytes, 9 characters fit; with 1 only the terminator is
// written; with 0 the buffer is not touched; with 30 the whole 29-character text fits.
TEST_F(EmiTest, GetIntoSmallBuffers) {
    // "Cannot open DBINFO file (abc)" has 29 characters.
    char buf[10];
    std::memset(buf, '#', sizeof buf);
    char* p = buf;
    EXPECT_EQ(emi_get(&p, 10, 2910, {"abc"}), buf);
    EXPECT_STREQ(buf, "Cannot op");
    char one[1] = {'#'};
    p = one;
    EXPECT_EQ(emi_get(&p, 1, 2910, {"abc"}), one);
    EXPECT_EQ(one[0], '\0');
    char zero[1] = {'#'};
    p = zero;
    EXPECT_EQ(emi_get(&p, 0, 2910, {"abc"}), zero);
    EXPECT_EQ(zero[0], '#');
    char fits[30];
    p = fits;
    EXPECT_EQ(emi_get(&p, sizeof fits, 2910, {"abc"}), fits);
    EXPECT_STREQ(fits, "Cannot open DBINFO file (abc)");
}

// A text of 2000 characters keeps its first 1531 and gains the four of " ...", which makes 1535. A
// text of exactly 1536 is returned whole, so a cut result is shorter than the longest uncut one.
TEST_F(EmiTest, GettopCutsLongTexts) {
    push(4301, {std::string(2000, 'x')});
    std::string top = emi_gettop(0);
    EXPECT_EQ(top.size(), 1535u);
    EXPECT_EQ(top, std::string(1531, 'x') + " ...");
    emi_clear(0);
    push(4301, {std::string(1536, 'y')});
    EXPECT_EQ(std::string(emi_gettop(0)), std::string(1536, 'y'));
    EXPECT_EQ(emi_top(0), 4301);  // not popped
}

// --- handlers -------------------------------------------------------------

struct Seen {
    int sev;
    int32_t tagword;
    std::string text;
};
// Handlers are plain function pointers without a context argument, so what they record has to live
// in globals, which SetUp resets before each handler test.
std::vector<Seen> g_seen;
int g_inits = 0;
int g_finis = 0;
int g_init_result = 0;

// Returning 0 reports success; the -1 of failing_out makes the flush fall back to standard error.
int record_out(int sev, int32_t tagword, const char* text) {
    g_seen.push_back({sev, tagword, text});
    return 0;
}
int failing_out(int, int32_t, const char*) { return -1; }
int counting_init() {
    ++g_inits;
    return g_init_result;
}
void counting_fini() { ++g_finis; }

class EmiHandlers : public EmiTest {
  protected:
    void SetUp() override {
        EmiTest::SetUp();
        g_seen.clear();
        g_inits = g_finis = g_init_result = 0;
    }
};

// Both severities use the same output function, so its init runs once for the two of them, yet its
// fini runs at each pop and is counted twice. The flush starts at the newest frame: severity 4
// goes to standard error, then g_seen receives 2 before 1.
TEST_F(EmiHandlers, HandlerGetsSeverityTagwordAndTextAndSharesItsInit) {
    ASSERT_EQ(emi_push_handler(1, record_out, counting_init, counting_fini), 1);
    ASSERT_EQ(emi_push_handler(2, record_out, counting_init, counting_fini), 1);
    emi_push(1, "f", 1, 77, 4301, {"one"});
    emi_push(2, "f", 1, 0, 4301, {"two"});
    emi_push(4, "f", 1, 0, 4301, {"default"});
    EXPECT_EQ(flush(0), "default\n");
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].sev, 2);
    EXPECT_EQ(g_seen[0].text, "two");
    EXPECT_EQ(g_seen[1].sev, 1);
    EXPECT_EQ(g_seen[1].tagword, 77);
    EXPECT_EQ(g_inits, 1);  // one output function, initialised once
    EXPECT_EQ(emi_pop_handler(2), 1);
    EXPECT_EQ(emi_pop_handler(1), 1);
    EXPECT_EQ(g_finis, 2);
    EXPECT_EQ(emi_pop_handler(1), 0);  // the default stays
    // Severity 5, which emi_topsev answers for an empty stack, is refused as a handler slot.
    EXPECT_EQ(emi_push_handler(5, record_out, nullptr, nullptr), 0);
    push(4301, {"back"}, 1);
    EXPECT_EQ(flush(0), "back\n");
}

// The failure costs no text and does not keep the frame: the message is dumped to standard error,
// the stack ends up empty, and the result is -1.
TEST_F(EmiHandlers, FailingOutputDumpsTheTextAsAnInternalError) {
    emi_push_handler(2, failing_out, nullptr, nullptr);
    push(4301, {"lost?"});
    push(4301, {"sev 4 ok"}, 4);
    int r = 0;
    EXPECT_EQ(flush(0, &r),
              "sev 4 ok\n"
              "Internal error: Can't print to severity = 2, dumping to error\n"
              "Internal error: lost?\n");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(emi_empty(0), 1);
}

// When init fails the output function is not called, so g_seen stays empty and the text is dumped.
// The failure is not remembered: the next flush calls init again, which makes two calls, and then
// delivers normally.
TEST_F(EmiHandlers, FailingInitialisationIsRetriedAtTheNextFlush) {
    g_init_result = -1;
    emi_push_handler(2, record_out, counting_init, nullptr);
    push(4301, {"text"});
    int r = 0;
    EXPECT_EQ(flush(0, &r),
              "Internal error: can't initialize handler, sev = 2\n"
              "Internal error: text\n");
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(g_seen.empty());
    g_init_result = 0;
    push(4301, {"again"});
    EXPECT_EQ(flush(0, &r), "");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(g_inits, 2);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].text, "again");
}

// --- allocation failures ----------------------------------------------------

TEST_F(EmiTest, FrameThatCannotBeAllocatedIsDropped) {
    push(4301, {"kept"});
    // Set only after "kept" is on the stack, so that the failure hits the second frame.
    emi_test_fail_alloc(1);
    vrx_test::StdCapture err(2);
    push(4301, {"dropped"});
    EXPECT_EQ(err.finish(), "Internal error: Ran out of memory\n");
    EXPECT_STREQ(emi_gettop(0), "kept");
    EXPECT_EQ(emi_pop(0), 4301);
    EXPECT_EQ(emi_pop(0), 0);
}

TEST_F(EmiTest, TagThatCannotBeAllocated) {
    emi_test_fail_alloc(1);
    vrx_test::StdCapture err(2);
    // 0 means that no tag was made. The report here lacks the "Internal error: " prefix that a
    // failed push prints.
    EXPECT_EQ(etag_new(), 0);
    EXPECT_EQ(err.finish(), "Ran out of memory\n");
}

// --- the tools profile --------------------------------------------------------

TEST_F(EmiTest, ToolsProfileKeepsNothing) {
    vrx_set_profile(VRX_PROFILE_TOOLS);
    push(2910, {"x"});
    emi_append(0, 2, "f", 1, 0, 2910, {"y"});
    EXPECT_EQ(emi_pop(0), 0);
    EXPECT_EQ(emi_top(0), 0);
    EXPECT_EQ(emi_topsev(0), 5);
    EXPECT_EQ(emi_empty(0), 1);
    EXPECT_STREQ(emi_gettop(0), "");
    int r = 99;
    EXPECT_EQ(flush(0, &r), "");
    EXPECT_EQ(r, 0);
    // Formatting a message needs the catalogue only, not the stack, so it works in this profile
    // too.
    EXPECT_EQ(get(2910, {"x"}), "Cannot open DBINFO file (x)");
    vrx_set_profile(VRX_PROFILE_ENGINE);
    EXPECT_EQ(emi_empty(0), 1);  // nothing was kept meanwhile
}

// Under the tools profile a flush neither prints nor removes what the engine profile had stored.
// The frame is still there after switching back.
TEST_F(EmiTest, ToolsProfileHidesFramesPushedBefore) {
    push(2910, {"x"});
    vrx_set_profile(VRX_PROFILE_TOOLS);
    EXPECT_EQ(emi_empty(0), 1);
    EXPECT_EQ(flush(0), "");
    vrx_set_profile(VRX_PROFILE_ENGINE);
    EXPECT_EQ(flush(0), "Cannot open DBINFO file (x)\n");
}

}  // namespace
