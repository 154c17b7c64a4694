// Memory-or-file streams: memory files by name (modes, growth, seeks and
// the zero-filled gap, the bulk form, removal with open streams) and file
// streams (open failures, the interrupted-open retry, a failing close).
#include "foundation/os/mfil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/capture/std_capture.h"
#include "foundation/mtx/mtx.h"

namespace {

// Runs one stream interface over two kinds of storage, chosen by the file name: names with the
// memory prefix live in memory and others go to C streams. A memory file stays under its name
// after its streams close, and each open stream keeps its own position and mode on the shared
// contents. The fixture resets the stream globals and the mtx contexts around each test, and
// MfilFileTest adds a temporary directory. The retry test swaps the open and sleep hooks and
// leaves it to that reset to put them back.
class MfilTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mfil_globals().reset_for_tests();
        mtx_reset_for_tests();
    }
    void TearDown() override {
        mfil_globals().reset_for_tests();
        mtx_reset_for_tests();
    }
    // Reads the bulk form, a four-byte length with the highest byte first, followed by the
    // contents. A length of 2000 is stored as 0, 0, 7, 208, since 7*256+208 = 2000. The explicit
    // length keeps zero bytes in the text, and "<nil>" stands for a stream without a bulk form.
    static std::string bulk(MFIL* s) {
        const unsigned char* b = mfil_get_bulk(s);
        if (b == nullptr) return "<nil>";
        const size_t n = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
        return std::string(reinterpret_cast<const char*>(b) + 4, n);
    }
};

const char* kName = "$_754_$code";

TEST_F(MfilTest, PrefixNamesMemoryFiles) {
    EXPECT_STREQ(mfil_memprefix(), "$_754_$");
    EXPECT_TRUE(mfil_is_memfile("$_754_$"));
    EXPECT_TRUE(mfil_is_memfile("$_754_$anything/at all"));
    EXPECT_FALSE(mfil_is_memfile("/tmp/x"));
    EXPECT_FALSE(mfil_is_memfile("$_754"));
    EXPECT_FALSE(mfil_is_memfile(nullptr));
}

TEST_F(MfilTest, ReadBeforeWriteAndBulkRoundTrip) {
    // Opening for reading does not create the file; the bulk write below does, without a stream
    // being opened first.
    EXPECT_EQ(mfil_open(kName, "r"), nullptr);
    EXPECT_EQ(mfil_open(kName, "a"), nullptr);  // no such mode for memory files
    ASSERT_TRUE(mfil_put_bulk(kName, "hello", 5));
    MFIL* r = mfil_open(kName, "r");
    ASSERT_NE(r, nullptr);
    char buf[16] = {};
    EXPECT_EQ(mfil_read(buf, 1, sizeof buf, r), 5u);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(mfil_tell(r), 5);
    const unsigned char* b = mfil_get_bulk(r);
    // The stream stands at its end here, so the bulk form does not depend on the position. Nine
    // bytes are four of length and five of text.
    EXPECT_EQ(std::vector<unsigned char>(b, b + 9),
              (std::vector<unsigned char>{0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}));
    EXPECT_TRUE(mfil_close(r));
    EXPECT_FALSE(mfil_put_bulk("/tmp/not-a-memory-file", "x", 1));
}

TEST_F(MfilTest, ModesDecideReadingAndWriting) {
    MFIL* w = mfil_open(kName, "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(mfil_write("abcd", 1, 4, w), 4u);
    char buf[8];
    // Back at the start there are four bytes to read, so the 0 below comes from the mode and not
    // from the end of the file.
    mfil_seek(w, 0, 0);
    EXPECT_EQ(mfil_read(buf, 1, 4, w), 0u);  // "w" cannot read
    MFIL* r = mfil_open(kName, "r");
    EXPECT_EQ(mfil_write("x", 1, 1, r), 0u);  // "r" cannot write
    MFIL* rb = mfil_open(kName, "rb");
    EXPECT_EQ(mfil_write("XY", 1, 2, rb), 2u);  // "rb" writes, as it always did
    MFIL* wp = mfil_open(kName, "w+");          // empties the file, reads and writes
    EXPECT_EQ(bulk(wp), "");
    // Results count whole elements: one element of five bytes gives 1.
    EXPECT_EQ(mfil_write("12345", 5, 1, wp), 1u);
    EXPECT_TRUE(mfil_seek(wp, 1, 0));
    EXPECT_EQ(mfil_read(buf, 2, 4, wp), 2u);  // 4 bytes left: two whole elements
    EXPECT_EQ(std::string(buf, 4), "2345");
    EXPECT_EQ(mfil_read(buf, 0, 4, wp), 0u);  // element size 0
    for (MFIL* s : {w, r, rb, wp}) EXPECT_TRUE(mfil_close(s));
}

TEST_F(MfilTest, SeeksLeaveAZeroFilledGap) {
    MFIL* w = mfil_open(kName, "w+");
    ASSERT_EQ(mfil_write("0123456789", 1, 10, w), 10u);
    // Seeking past the end is allowed and does not lengthen the file; only the write that follows
    // fills bytes 10 to 19 with zeros.
    ASSERT_TRUE(mfil_seek(w, 20, 0));
    EXPECT_EQ(mfil_tell(w), 20);
    EXPECT_EQ(mfil_write("z", 1, 1, w), 1u);
    EXPECT_EQ(bulk(w), std::string("0123456789") + std::string(10, '\0') + "z");
    EXPECT_TRUE(mfil_seek(w, -1, 2));
    char c = 0;
    EXPECT_EQ(mfil_read(&c, 1, 1, w), 1u);
    EXPECT_EQ(c, 'z');
    // The read left the position at 21, so 21 back from the current position is the start.
    EXPECT_TRUE(mfil_seek(w, -21, 1));
    EXPECT_EQ(mfil_tell(w), 0);
    EXPECT_FALSE(mfil_seek(w, 1, 3));
    mfil_close(w);

    const char* empty = "$_754_$empty";
    MFIL* e = mfil_open(empty, "w+");
    EXPECT_TRUE(mfil_seek(e, 100, 0));
    char buf[4];
    EXPECT_EQ(mfil_read(buf, 1, 4, e), 0u);
    // A seek and a read beyond the end, with no write, leave the file empty.
    EXPECT_EQ(bulk(e), "");
    mfil_close(e);
}

TEST_F(MfilTest, SeeksOutsideTheRangeAreRefused) {
    MFIL* w = mfil_open(kName, "w+");
    ASSERT_EQ(mfil_write("abc", 1, 3, w), 3u);
    EXPECT_FALSE(mfil_seek(w, -1, 0));
    // Four back from the end of a three-byte file would be position -1. Positions run from 0 to
    // INT32_MAX.
    EXPECT_FALSE(mfil_seek(w, -4, 2));
    EXPECT_FALSE(mfil_seek(w, int64_t{INT32_MAX} + 1, 0));
    EXPECT_FALSE(mfil_seek(w, INT64_MIN, 1));
    EXPECT_EQ(mfil_tell(w), 3);  // a refused seek moves nothing
    ASSERT_TRUE(mfil_seek(w, INT32_MAX - 2, 0));
    EXPECT_EQ(mfil_write("12345", 1, 5, w), 0u);  // would pass INT32_MAX
    // SIZE_MAX times 2 wraps around in size_t, so the product alone cannot show that the request
    // is too large.
    EXPECT_EQ(mfil_write("12345", SIZE_MAX, 2, w), 0u);
    EXPECT_EQ(w->mem->capacity, 1024);
    EXPECT_EQ(bulk(w), "abc");
    mfil_close(w);

    MFIL* r = mfil_open(kName, "r");
    ASSERT_TRUE(mfil_seek(r, 2'000'000'000, 0));
    char buf[4];
    EXPECT_EQ(mfil_read(buf, 1, 4, r), 0u);
    EXPECT_EQ(r->mem->capacity, 1024);  // nothing allocated for the seek
    EXPECT_EQ(r->mem->length, 3);
    mfil_close(r);
}

TEST_F(MfilTest, GrowthIsAQuarterBeyondTheNeed) {
    MFIL* w = mfil_open(kName, "w");
    const std::string big(2000, 'q');
    ASSERT_EQ(mfil_write(big.data(), 1, big.size(), w), big.size());
    // The margin is a quarter of the old capacity, not of the need: 2000 + 256 = 2256.
    EXPECT_EQ(w->mem->capacity, 2000 + 1024 / 4);
    EXPECT_EQ(bulk(w), big);
    mfil_close(w);
}

TEST_F(MfilTest, RemoveDetachesOpenStreams) {
    ASSERT_TRUE(mfil_put_bulk(kName, "data", 4));
    MFIL* r = mfil_open(kName, "r");
    MFIL* rp = mfil_open(kName, "r+");
    ASSERT_NE(r, nullptr);
    ASSERT_NE(rp, nullptr);
    EXPECT_TRUE(mfil_remove(kName));
    EXPECT_FALSE(mfil_remove(kName));
    char buf[4];
    // The streams outlive the file but are cut off from it: reads, writes and seeks fail, yet each
    // stream must still be closed.
    EXPECT_EQ(mfil_read(buf, 1, 4, r), 0u);
    EXPECT_EQ(mfil_write("x", 1, 1, rp), 0u);
    EXPECT_FALSE(mfil_seek(rp, 0, 0));
    EXPECT_EQ(mfil_get_bulk(r), nullptr);
    EXPECT_TRUE(mfil_close(r));
    EXPECT_TRUE(mfil_close(rp));
    EXPECT_EQ(mfil_open(kName, "r"), nullptr);
    // the name can be used again
    EXPECT_TRUE(mfil_put_bulk(kName, "new", 3));
    MFIL* again = mfil_open(kName, "r");
    EXPECT_EQ(bulk(again), "new");
    mfil_close(again);
}

// Adds a temporary directory for tests on real files. The base SetUp runs first and the base
// TearDown last, so the resets enclose the directory's life.
class MfilFileTest : public MfilTest {
  protected:
    void SetUp() override {
        MfilTest::SetUp();
        char tmpl[] = "/tmp/vrx_mfil_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so a test that creates a file under another name
        // has to delete it itself.
        std::remove((dir_ + "/f").c_str());
        rmdir(dir_.c_str());
        MfilTest::TearDown();
    }
    std::string dir_;
};

TEST_F(MfilFileTest, FileStreamsUseTheFile) {
    const std::string path = dir_ + "/f";
    MFIL* w = mfil_open(path.c_str(), "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->location, MFIL_FILE);
    EXPECT_EQ(mfil_write("hello world", 1, 11, w), 11u);
    // Only memory files have a bulk form.
    EXPECT_EQ(mfil_get_bulk(w), nullptr);
    EXPECT_TRUE(mfil_close(w));
    MFIL* r = mfil_open(path.c_str(), "r");
    ASSERT_TRUE(mfil_seek(r, 6, 0));
    char buf[8] = {};
    EXPECT_EQ(mfil_read(buf, 1, 5, r), 5u);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(mfil_tell(r), 11);
    EXPECT_TRUE(mfil_close(r));
}

TEST_F(MfilFileTest, MissingFileIsReported) {
    vrx_test::StdCapture err(2);
    EXPECT_EQ(mfil_open((dir_ + "/missing").c_str(), "r"), nullptr);
    EXPECT_EQ(err.finish(), "open file failed 2\n");
}

// Shared between the hooks and the test, which sets both counters to 0 before each half.
int g_opens = 0;
int g_sleeps = 0;
FILE* interrupted_once(const char* path, const char* mode) {
    if (g_opens++ == 0) {
        errno = EINTR;
        return nullptr;
    }
    return std::fopen(path, mode);
}
FILE* always_interrupted(const char*, const char*) {
    ++g_opens;
    errno = EINTR;
    return nullptr;
}
// Adds up seconds rather than calls, and returns 0 as sleep does when no time is left over.
unsigned fake_sleep(unsigned s) {
    g_sleeps += static_cast<int>(s);
    return 0;
}

TEST_F(MfilFileTest, InterruptedOpenIsRetriedOnce) {
    const std::string path = dir_ + "/f";
    mfil_globals().open = interrupted_once;
    mfil_globals().sleep = fake_sleep;
    g_opens = g_sleeps = 0;
    {
        // The block ends this capture before the second one takes over the same descriptor.
        vrx_test::StdCapture err(2);
        MFIL* w = mfil_open(path.c_str(), "w");
        EXPECT_NE(w, nullptr);
        // The number printed is errno: the hook set EINTR, which is 4 on Linux.
        EXPECT_EQ(err.finish(), "open file failed 4\nretrying\n");
        if (w != nullptr) mfil_close(w);
    }
    EXPECT_EQ(g_opens, 2);
    EXPECT_EQ(g_sleeps, 1);

    mfil_globals().open = always_interrupted;
    g_opens = g_sleeps = 0;
    vrx_test::StdCapture err(2);
    EXPECT_EQ(mfil_open(path.c_str(), "w"), nullptr);
    // The second failure is final: it is reported, but with no further retry and no further sleep.
    EXPECT_EQ(err.finish(), "open file failed 4\nretrying\nopen file failed 4\n");
    EXPECT_EQ(g_opens, 2);
    EXPECT_EQ(g_sleeps, 1);
}

TEST_F(MfilFileTest, FailingCloseDropsTheCStream) {
    // On Linux this device opens normally but refuses written data for lack of space.
    MFIL* w = mfil_open("/dev/full", "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(mfil_write("x", 1, 1, w), 1u);  // buffered
    EXPECT_FALSE(mfil_close(w));              // the flush fails: no space
    // The stream object stays valid after the failed close, but its C stream is gone, because
    // closing that a second time would be undefined. The last close therefore has nothing left to
    // flush and succeeds.
    EXPECT_EQ(w->fp, nullptr);
    EXPECT_EQ(mfil_write("x", 1, 1, w), 0u);
    EXPECT_TRUE(mfil_close(w));
}

}  // namespace
