// Source input stack: characters, lines, columns and line texts from
// buffers and files (CRLF files read like LF ones), pushback, the messages
// for a missing file, the close of the parent context, the accessors after
// the end; and the automount prefix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/srcinp.h"
#include "foundation/util/automnt.h"

namespace {

// Each test gets its own temporary directory and starts with the context and message stacks reset,
// so message numbers and context numbers seen by one test do not depend on the tests before it.
class SrcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A value inherited from the caller's environment must not reach the tests.
        unsetenv("FILELINE");
        mtx_reset_for_tests();
        emi_reset_for_tests();
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/vrx_src_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the files go first. A file made without file()
        // is not in files_ and would leave the directory behind.
        for (const auto& f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
        emi_reset_for_tests();
        mtx_reset_for_tests();
    }
    // Binary mode keeps '\r', '\n' and NUL bytes as given. The unnamed stream closes at the end of
    // its statement, so the bytes are written out before the path is returned.
    std::string file(const std::string& name, const std::string& bytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        files_.push_back(path);
        return path;
    }

    // One character with the position and line text reported just after it was read. The defaulted
    // comparison lets two whole readings be compared as vectors.
    struct Step {
        int c;
        int32_t line, column;
        std::string text;
        bool operator==(const Step&) const = default;
    };
    // Reads until src_getc returns 0. The braces evaluate from left to right after the read, so
    // line, column and text include the character just delivered; the text is copied because the
    // next read may change it.
    static std::vector<Step> read_all(SRC* s) {
        std::vector<Step> out;
        while (int c = src_getc(s))
            out.push_back({c, src_get_line(s), src_get_column(s), src_line_text(s)});
        return out;
    }

    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(SrcTest, TabsExpandToMultiplesOfEight) {
    SRC* s = src_create(SRC_BUF, "a\tb", "buf", 1, 0, MTXID_BAD);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(src_getc(s), 'a');
    EXPECT_EQ(src_getc(s), '\t');
    // The tab is read at column 1 and moves to the next multiple of eight, not eight columns
    // further.
    EXPECT_EQ(src_get_column(s), 8);
    EXPECT_EQ(src_getc(s), 'b');
    EXPECT_EQ(src_get_column(s), 9);
    // In the line text the tab appears as the seven blanks that fill columns 2 to 8.
    EXPECT_STREQ(src_line_text(s), "a       b");
    EXPECT_EQ(src_getc(s), 0);
    // Reading on after the end keeps returning 0.
    EXPECT_EQ(src_getc(s), 0);
    EXPECT_TRUE(src_destroy(s));
}

TEST_F(SrcTest, LineBreaksAndPushback) {
    SRC* s = src_create(SRC_NCBUF, "ab\ncd", "x", 5, 0, MTXID_BAD);
    ASSERT_NE(s, nullptr);
    src_getc(s);
    src_getc(s);
    EXPECT_EQ(src_getc(s), '\n');
    EXPECT_EQ(src_get_line(s), 6);
    EXPECT_EQ(src_get_column(s), 0);
    EXPECT_STREQ(src_line_text(s), "");
    EXPECT_TRUE(src_ungetc(s, '\n'));
    EXPECT_EQ(src_get_line(s), 5);
    EXPECT_EQ(src_get_column(s), 2);
    EXPECT_STREQ(src_line_text(s), "ab");
    EXPECT_EQ(src_getc(s), '\n');
    EXPECT_EQ(src_getc(s), 'c');
    // pushback is unlimited and comes back last in, first out
    const std::string back = std::string(40, 'z') + "y";
    // These are 41 pushbacks from column 1, after the 'c'. Plain counting down would end at -40.
    for (char c : back) EXPECT_TRUE(src_ungetc(s, c));
    EXPECT_EQ(src_get_column(s), 0);  // never below 0
    std::string got;
    for (size_t i = 0; i < back.size(); ++i) got += static_cast<char>(src_getc(s));
    EXPECT_EQ(got, std::string(back.rbegin(), back.rend()));
    // Once the pushed characters are used up, reading goes on in the buffer where it stopped.
    EXPECT_EQ(src_getc(s), 'd');
    EXPECT_EQ(src_getc(s), 0);
    src_destroy(s);
}

// Pushback before the first read: there is no column to step back over and no text to shorten. The
// pushed character then counts like one that was read, so it takes column 1 and starts the line
// text.
TEST_F(SrcTest, UngetcAtColumnZero) {
    SRC* s = src_create(SRC_BUF, "q", "", 1, 0, MTXID_BAD);
    EXPECT_TRUE(src_ungetc(s, 'x'));
    EXPECT_EQ(src_get_column(s), 0);
    EXPECT_EQ(src_getc(s), 'x');
    EXPECT_EQ(src_get_column(s), 1);
    EXPECT_STREQ(src_line_text(s), "x");
    EXPECT_EQ(src_getc(s), 'q');
    EXPECT_STREQ(src_line_text(s), "xq");
    EXPECT_STREQ(src_name(s), "");
    src_destroy(s);
}

TEST_F(SrcTest, CrlfFileReadsLikeItsLfTwin) {
    const std::string lf = file("lf.txt", "one\n\ttwo\n\nthree\r");
    const std::string crlf = file("crlf.txt", "one\r\n\ttwo\r\n\r\nthree\r");
    SRC* a = src_create(SRC_FILE, lf.c_str(), "lf", 1, 0, MTXID_BAD);
    SRC* b = src_create(SRC_FILE, crlf.c_str(), "crlf", 1, 0, MTXID_BAD);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const auto want = read_all(a);
    // The steps are compared with their positions and texts, so a '\r' that is dropped from the
    // characters but still counted in a column or kept in a text would fail here.
    EXPECT_EQ(read_all(b), want);
    EXPECT_EQ(want.back().c, '\r');  // a lone '\r' stays
    EXPECT_EQ(src_get_line(b), 4);   // answers for the source read last
    src_destroy(a);
    src_destroy(b);
    // a buffer delivers every byte
    SRC* c = src_create(SRC_BUF, "a\r\nb", "buf", 1, 0, MTXID_BAD);
    std::string got;
    while (int ch = src_getc(c)) got += static_cast<char>(ch);
    EXPECT_EQ(got, "a\r\nb");
    src_destroy(c);
}

TEST_F(SrcTest, BytesAreUnsignedAndFileNulsAreSkipped) {
    // The length is given because the bytes contain a NUL, at which a plain literal would end.
    const std::string path = file("bytes", std::string("\xff\0\x80z", 4));
    SRC* s = src_create(SRC_FILE, path.c_str(), "bytes", 1, 0, MTXID_BAD);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(src_getc(s), 255);
    EXPECT_EQ(src_getc(s), 128);
    // The columns count 255 and 128; the skipped NUL between them takes none.
    EXPECT_EQ(src_get_column(s), 2);
    EXPECT_EQ(src_getc(s), 'z');
    EXPECT_EQ(src_getc(s), 0);
    src_destroy(s);
}

TEST_F(SrcTest, MissingFilePushes401) {
    const std::string path = dir_ + "/missing";
    EXPECT_EQ(src_create(SRC_FILE, path.c_str(), "m", 1, 0, MTXID_BAD), nullptr);
    EXPECT_EQ(emi_top(0), 401);
    // Capturing descriptor 2 has to begin before the flush, which writes the message there.
    vrx_test::StdCapture err(2);
    emi_flush(0);
    EXPECT_EQ(err.finish(), "Internal error: Couldn't find message #401 in DB\n");
    EXPECT_LT(mtx_open(__FILE__, __LINE__), 3);  // the stack's contexts were closed
}

TEST_F(SrcTest, ClosingTheParentClosesTheFile) {
    const std::string path = file("f", "abc");
    const MTXID parent = mtx_open(__FILE__, __LINE__);
    SRC* s = src_create(SRC_FILE, path.c_str(), "f", 1, 0, parent);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(src_getc(s), 'a');
    // The descriptor number is saved while the source is open, so that the check after the close
    // does not have to touch s.
    const int fd = fileno(s->entries[0].fp);
    ASSERT_GE(fd, 0);
    // Shows that the descriptor is valid beforehand; otherwise the -1 below would prove nothing
    // about the close.
    ASSERT_NE(fcntl(fd, F_GETFD), -1);
    mtx_close(parent);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with the context
}

TEST_F(SrcTest, AccessorsAfterTheEnd) {
    SRC* s = src_create(SRC_BUF, "ab\ncd", "rules", 3, 0, MTXID_BAD);
    const int32_t id = src_name_id(s);
    EXPECT_GT(id, 0);
    read_all(s);
    EXPECT_EQ(src_get_line(s), 4);
    EXPECT_EQ(src_get_column(s), 2);
    EXPECT_STREQ(src_line_text(s), "cd");
    EXPECT_STREQ(src_name(s), "rules");
    EXPECT_EQ(src_name_id(s), id);
    src_set_line(s, 99);  // setters do nothing now
    src_set_column(s, 50);
    EXPECT_EQ(src_get_line(s), 4);
    EXPECT_EQ(src_get_column(s), 2);
    // Pushback is refused once the end has been reached, unlike at the start of a source.
    EXPECT_FALSE(src_ungetc(s, 'x'));
    src_destroy(s);
}

TEST_F(SrcTest, ColumnsBeyondTheLineTexts) {
    // The starting column of 1000 has no characters behind it; the line text fills such gaps with
    // blanks.
    SRC* s = src_create(SRC_BUF, "xy", "b", 1, 1000, MTXID_BAD);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(src_get_column(s), 1000);
    EXPECT_EQ(src_getc(s), 'x');
    EXPECT_EQ(src_get_column(s), 1001);
    src_set_column(s, 5000);
    EXPECT_EQ(src_getc(s), 'y');
    EXPECT_EQ(src_get_column(s), 5001);
    const std::string text = src_line_text(s);
    // 'y' sits in column 5001, so it is the last of 5001 characters, with blanks wherever nothing
    // was read.
    EXPECT_EQ(text.size(), 5001u);
    // Column 1001 is index 1000, so the four characters from index 998 are two blanks, the 'x' and
    // the first blank of the next gap.
    EXPECT_EQ(text.substr(998, 4), "  x ");
    EXPECT_EQ(text.back(), 'y');
    // A negative column is raised to 0.
    src_set_column(s, -7);
    EXPECT_EQ(src_get_column(s), 0);
    src_set_line(s, 42);
    EXPECT_EQ(src_get_line(s), 42);
    src_destroy(s);
}

TEST_F(SrcTest, LongLinesGrowTheTexts) {
    const std::string line(3000, 'w');
    SRC* s = src_create(SRC_BUF, (line + "\n" + line).c_str(), "b", 1, 0, MTXID_BAD);
    read_all(s);
    // Only the second line is left in the text, since the line break emptied it; both lines are
    // 3000 characters long, so the text has to grow well beyond a usual line.
    EXPECT_EQ(std::string(src_line_text(s)), line);
    EXPECT_EQ(src_get_line(s), 2);
    src_destroy(s);
}

class AutomntTest : public ::testing::Test {
  protected:
    // The prefix is remembered after its first use, so it has to be forgotten before each test for
    // the test's own environment to count.
    void SetUp() override { automnt_globals().reset_for_tests(); }
    void TearDown() override {
        unsetenv("AUTOMOUNT_FIX");
        automnt_globals().reset_for_tests();
    }
};

TEST_F(AutomntTest, StripsThePrefix) {
    setenv("AUTOMOUNT_FIX", "/tmp_mnt", 1);
    EXPECT_STREQ(automnt_strip("/tmp_mnt/home/x"), "/home/x");
    const char* other = "/home/x";
    // Pointers are compared here: a path without the prefix comes back as the very same pointer,
    // not as an equal copy.
    EXPECT_EQ(automnt_strip(other), other);
    // The prefix must end at a slash; "/tmp_mntx" merely begins with the same letters.
    EXPECT_STREQ(automnt_strip("/tmp_mntx/y"), "/tmp_mntx/y");
    const std::string longpath = "/tmp_mnt" + std::string(2000, 'p');
    EXPECT_STREQ(automnt_strip(("/tmp_mnt/" + std::string(1995, 'q')).c_str()),
                 ("/" + std::string(1995, 'q')).c_str());
    // Here 'p' follows the prefix directly, so this long path has no prefix to strip and comes
    // back whole.
    EXPECT_EQ(std::string(automnt_strip(longpath.c_str())), longpath);
    setenv("AUTOMOUNT_FIX", "/elsewhere/", 1);  // read once per process
    EXPECT_STREQ(automnt_strip("/tmp_mnt/a"), "/a");
}

TEST_F(AutomntTest, UnsetChangesNothing) {
    unsetenv("AUTOMOUNT_FIX");
    const char* p = "/tmp_mnt/home/x";
    EXPECT_EQ(automnt_strip(p), p);
}

}  // namespace
