// Message output: routing of the default sink, the growing buffer and its
// out-of-memory path, and file output in pieces.
#include "foundation/os/msg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/os/capture.h"

namespace {

// One call to the recording sink. Text is kept narrow whatever the message's width, so tests can
// compare it with ordinary literals.
struct Sent {
    std::string text;
    unsigned int type;
};

// These are globals because the sink and the allocator are plain functions with no context
// argument. SetUp has to clear them, or one test would see the messages of the one before.
std::vector<Sent> g_sent;
std::vector<size_t> g_allocs;
// Largest request that succeeds. The maximum size_t lets everything through, since no size is
// above it; 0 refuses every request of at least one byte.
size_t g_fail_above = static_cast<size_t>(-1);

using namespace std::string_literals;

// Types 6 to 11 carry 16-bit text and all others narrow text, so the type must be tested before
// the pointer is cast. The text is copied, which lets tests check messages after later calls have
// been made.
void record(const void* text, unsigned int type) {
    if (type >= 6 && type < 12) {
        std::string s;
        for (const char16_t* p = static_cast<const char16_t*>(text); *p; ++p) {
            // Characters outside ASCII become '?', so a test that needs their exact bytes must
            // look at a narrow message or at the default sink.
            s += static_cast<char>(*p < 0x80 ? *p : '?');
        }
        g_sent.push_back({s, type});
    } else {
        g_sent.push_back({static_cast<const char*>(text), type});
    }
}

// The size is logged before the outcome is decided, so refused requests show up in g_allocs too.
// The tests of the shrinking sequence depend on that.
void* counting_alloc(size_t n) {
    g_allocs.push_back(n);
    return n > g_fail_above ? nullptr : std::malloc(n);
}

class MsgTest : public ::testing::Test {
  protected:
    // The debug flag is read once and then kept, so both the module's state and the variable must
    // be cleared before each test sends its first message.
    void SetUp() override {
        msg::reset_for_tests();
        g_sent.clear();
        g_allocs.clear();
        g_fail_above = static_cast<size_t>(-1);
        unsetenv("VRX_DEBUG");
    }
    void TearDown() override {
        msg::reset_for_tests();
        unsetenv("VRX_DEBUG");
    }
    // Replaces both the sink and the allocator. std::free matches the malloc inside
    // counting_alloc; the two must be changed together.
    void use_recorder() {
        Msg_SetOutput(record);
        msg::set_allocator(counting_alloc, std::free);
    }
    // Writes by size, so content with NUL bytes goes in whole. The path is remembered in files_
    // and the file lives until the fixture is destroyed, which is after the test body has ended.
    std::string temp_file(const std::string& content) {
        // Has to be a writable array: mkstemp replaces the six X's in place.
        char name[] = "/tmp/vrxmsgXXXXXX";
        const int fd = mkstemp(name);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        files_.push_back(name);
        return name;
    }
    ~MsgTest() override {
        for (const auto& f : files_) unlink(f.c_str());
    }
    std::vector<std::string> files_;
};

TEST_F(MsgTest, DefaultSinkRoutesByType) {
    // Set but empty is enough to turn on type 0, as the first case below expects its text. It must
    // be set before the first message.
    setenv("VRX_DEBUG", "", 1);
    struct Case {
        unsigned int type;
        std::string out, err;
    } cases[] = {
        {0, "", "m\n"},
        {1, "m\n", ""},
        {2, "", "WARNING:  m\n"},
        {3, "", "ERROR:  m\n"},
        {4, "", "FATAL ERROR:  m\n"},
        {5, "", "m\n"},
        {42, "", "Unknown message type = 42.\nm\n"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the output of one type from mixing with the next.
        testcap::Capture cap;
        Msg_Print(c.type, "%s\n", "m");
        // Nothing may stay buffered in stdio once the sink returns.
        EXPECT_EQ(cap.out(), c.out) << c.type;
        EXPECT_EQ(cap.err(), c.err) << c.type;
    }
}

// The wide types are the narrow ones plus 6: 7 goes to standard output like 1, and 9 gets the
// prefix of 3. Type 6 needs the debug variable just as type 0 does.
TEST_F(MsgTest, WideTypesPrintAsUtf8) {
    setenv("VRX_DEBUG", "1", 1);
    struct Case {
        unsigned int type;
        std::string out, err;
    } cases[] = {
        {6, "", "\xc3\xa9=5\n"},
        {7, "\xc3\xa9=5\n", ""},
        {9, "", "ERROR:  \xc3\xa9=5\n"},
        {10, "", "FATAL ERROR:  \xc3\xa9=5\n"},
    };
    for (const auto& c : cases) {
        testcap::Capture cap;
        Msg_PrintW(c.type, u"%s=%d\n", u"\u00e9", 5);
        EXPECT_EQ(cap.out(), c.out) << c.type;
        EXPECT_EQ(cap.err(), c.err) << c.type;
    }
}

TEST_F(MsgTest, WideFormatConversions) {
    use_recorder();
    // In a wide format %s takes 16-bit text and %hs takes narrow text. Precision cuts, so %.2s of
    // "xyz" gives "xy", and width pads, so %5s of "ab" gives three spaces first. 2.25 lies exactly
    // halfway and rounds to the even digit, 2.2.
    Msg_PrintW(7, u"[%5s|%-3s|%.2s|%hs|%c|%04x|%ld|%.1f|%%]", u"ab", u"c", u"xyz", "n", u'Q', 255,
               -7L, 2.25);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].text, "[   ab|c  |xy|n|Q|00ff|-7|2.2|%]");
    EXPECT_EQ(g_sent[0].type, 7u);
}

TEST_F(MsgTest, DebugFlagLatchedAtFirstMessage) {
    {
        testcap::Capture cap;
        // This first message fixes the flag as off, so setting the variable afterwards does not
        // bring out "two".
        Msg_Print(0, "one\n");
        setenv("VRX_DEBUG", "1", 1);
        Msg_Print(0, "two\n");
        EXPECT_EQ(cap.err(), "");
    }
    // Forgets the latched flag while the variable is still set, so the next block starts with
    // debugging on and keeps it on after unsetenv.
    msg::reset_for_tests();
    {
        testcap::Capture cap;
        Msg_Print(0, "three\n");
        unsetenv("VRX_DEBUG");
        Msg_Print(0, "four\n");
        EXPECT_EQ(cap.err(), "three\nfour\n");
    }
}

TEST_F(MsgTest, LongMessagesArriveWhole) {
    use_recorder();
    const std::string a(1023, 'a');
    Msg_Print(1, "%s", a.c_str());
    EXPECT_TRUE(g_allocs.empty());  // fits the stack buffer with its terminator

    const std::string b(3000, 'b');
    // 3000 characters need 3001 bytes with the terminator: 2048 is too small, doubling it to 4096
    // is enough.
    Msg_Print(1, "%s", b.c_str());
    EXPECT_EQ(g_allocs, (std::vector<size_t>{2048, 4096}));

    const std::string c(1024, 'c');  // one more than fits: one doubling
    Msg_Print(1, "%s", c.c_str());
    ASSERT_EQ(g_sent.size(), 3u);
    EXPECT_EQ(g_sent[0].text, a);
    EXPECT_EQ(g_sent[1].text, b);
    EXPECT_EQ(g_sent[2].text, c);
}

TEST_F(MsgTest, PercentInsideArgumentIsText) {
    use_recorder();
    // The formatted text must reach the sink as data. If it were used as a format again, the %s,
    // %d and %n in the path would read or write through arguments that do not exist.
    Msg_Print(3, "Could not open file %s\n", "/tmp/50%s%d%n");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].text, "Could not open file /tmp/50%s%d%n\n");
}

TEST_F(MsgTest, NoMemoryGivesFourErrorTexts) {
    use_recorder();
    g_fail_above = 0;
    const std::string big(3000, 'x');
    Msg_Print(1, "big %s", big.c_str());
    // 2048 fails, then shrinking by 0.9 until a size below 1024 fails too.
    EXPECT_EQ(g_allocs, (std::vector<size_t>{2048, 1843, 1658, 1492, 1342, 1207, 1086, 977}));
    ASSERT_EQ(g_sent.size(), 4u);
    EXPECT_EQ(g_sent[0].text, "Not enough memory to create entire error message.\n");
    EXPECT_EQ(g_sent[1].text, "Format of error message:  ");
    // The format itself is sent, with its %s unexpanded, because there was no room to build the
    // real text.
    EXPECT_EQ(g_sent[2].text, "big %s");
    EXPECT_EQ(g_sent[3].text, "\n\n");
    // The replacement texts are errors even though the message asked for type 1.
    for (const auto& s : g_sent) EXPECT_EQ(s.type, 3u);
}

TEST_F(MsgTest, ShrunkBufferSendsCutMessage) {
    use_recorder();
    // 2048, 1843 and 1658 are refused and 1492 is the first size granted.
    g_fail_above = 1500;
    const std::string big(3000, 'x');
    Msg_Print(2, "%s", big.c_str());
    EXPECT_EQ(g_allocs, (std::vector<size_t>{2048, 1843, 1658, 1492}));
    ASSERT_EQ(g_sent.size(), 1u);
    // One of the 1492 bytes holds the terminator, leaving 1491 characters. The cut message keeps
    // its own type and no error text goes with it.
    EXPECT_EQ(g_sent[0].text, std::string(1491, 'x'));
    EXPECT_EQ(g_sent[0].type, 2u);
}

TEST_F(MsgTest, WideNoMemoryEchoesFormatNarrow) {
    use_recorder();
    g_fail_above = 0;
    const std::u16string big(3000, u'w');
    Msg_PrintW(9, u"w %s", big.c_str());
    EXPECT_EQ(g_allocs.front(), 2048u * 2);  // sizes count 16-bit characters
    ASSERT_EQ(g_sent.size(), 4u);
    // The echoed format is narrow and has type 3, not 9, so a sink that picks the character width
    // by type reads it correctly.
    EXPECT_EQ(g_sent[2].text, "w %s");
    EXPECT_EQ(g_sent[2].type, 3u);
}

TEST_F(MsgTest, FormatterErrorIsReported) {
    use_recorder();
    // A wide character the C locale cannot convert makes vsnprintf fail.
    Msg_Print(1, "x%lsy", L"\u00e9");
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].text, "Error forming error message\n");
    EXPECT_EQ(g_sent[0].type, 3u);
    // After the error text a second message still goes out under the caller's type; what it
    // contains is not checked here.
    EXPECT_EQ(g_sent[1].type, 1u);
}

TEST_F(MsgTest, PrintFileSendsPieces) {
    use_recorder();
    std::string content;
    // Every 200th byte is 0xff, which equals EOF when held in a signed char. A reader that mixed
    // up the two would stop at byte 199 and not reach 2100.
    for (int i = 0; i < 2100; ++i)
        content += static_cast<char>(i % 200 == 199 ? '\xff' : 'a' + i % 26);
    Msg_PrintFile(3, temp_file(content).c_str());
    ASSERT_EQ(g_sent.size(), 3u);
    EXPECT_EQ(g_sent[0].text, content.substr(0, 1025));
    // Pieces before the last go out as plain type 5 and only the last has the requested type. 2100
    // bytes make 1025 + 1025 + 50.
    EXPECT_EQ(g_sent[0].type, 5u);
    EXPECT_EQ(g_sent[1].text, content.substr(1025, 1025));
    EXPECT_EQ(g_sent[1].type, 5u);
    EXPECT_EQ(g_sent[2].text, content.substr(2050));
    EXPECT_EQ(g_sent[2].type, 3u);

    g_sent.clear();
    Msg_PrintFile(1, temp_file(std::string(1030, 'z')).c_str());
    ASSERT_EQ(g_sent.size(), 2u);
    // Type 1 is kept for the earlier piece as well, so the whole file stays on standard output.
    EXPECT_EQ(g_sent[0].type, 1u);
    EXPECT_EQ(g_sent[1].text, "zzzzz");
}

TEST_F(MsgTest, PrintFileThroughDefaultSinkPrefixesLastPiece) {
    const std::string content(1030, 'q');
    const std::string name = temp_file(content);
    testcap::Capture cap;
    Msg_PrintFile(3, name.c_str());
    // The prefix belongs to type 3, which only the last piece has, so it lands in the middle of
    // the text, before the final 1030 - 1025 = 5 characters.
    EXPECT_EQ(cap.err(), content.substr(0, 1025) + "ERROR:  qqqqq");
}

TEST_F(MsgTest, PrintFileEmptyAndMissing) {
    use_recorder();
    Msg_PrintFile(3, temp_file("").c_str());
    // An empty file still produces one message, with empty text and the requested type.
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].text, "");
    EXPECT_EQ(g_sent[0].type, 3u);

    g_sent.clear();
    Msg_PrintFile(1, "/nonexistent/dir/file.txt");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].text, "Could not open file /nonexistent/dir/file.txt\n");
    // A file that cannot be opened is reported as an error whatever type was asked for.
    EXPECT_EQ(g_sent[0].type, 3u);

    // A null sink brings back the default one, which adds the prefix expected below.
    Msg_SetOutput(nullptr);
    testcap::Capture cap;
    Msg_PrintFile(1, "/nonexistent/x");
    EXPECT_EQ(cap.err(), "ERROR:  Could not open file /nonexistent/x\n");
}

TEST_F(MsgTest, PrintFileWidePieces) {
    use_recorder();
    std::string content;
    // Two bytes per character, low byte first. The s suffix keeps the NUL, which a plain literal
    // would lose when appended.
    for (int i = 0; i < 1030; ++i) content += "k\0"s;
    Msg_PrintFileW(9, temp_file(content).c_str());
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].text, std::string(1025, 'k'));
    // The wide counterpart of plain type 5 is 5 + 6 = 11. The piece limit counts characters here,
    // so 1025 of them are 2050 bytes of the file.
    EXPECT_EQ(g_sent[0].type, 11u);
    EXPECT_EQ(g_sent[1].text, "kkkkk");
    EXPECT_EQ(g_sent[1].type, 9u);

    // Type 11 itself goes on as plain standard error (5), in UTF-8.
    g_sent.clear();
    Msg_PrintFileW(11, temp_file(content).c_str());
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].type, 5u);
    EXPECT_EQ(g_sent[0].text, std::string(1025, 'k'));
    // The two pieces differ in width: the first was narrow under type 5, while the last is 16-bit
    // text under the requested type.
    EXPECT_EQ(g_sent[1].type, 11u);

    g_sent.clear();
    Msg_PrintFileW(7, temp_file("h\0i\0"s).c_str());
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].text, "hi");
    EXPECT_EQ(g_sent[0].type, 7u);

    g_sent.clear();
    Msg_PrintFileW(3, temp_file("\xe9\0"s).c_str());  // a narrow type gets UTF-8
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].text, "\xc3\xa9");
}

}  // namespace
