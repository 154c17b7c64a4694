// Pipes: a full table, bad modes and starts, soft answers for bad indexes,
// both directions, statuses, the read limit and the output stream.
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/prod_fixture.h"
#include "pel/ccall/ccall_handles.h"
#include "pel/lib/pellib_pipe.h"
#include "pellib_fixture.h"
#include "rfc/rfc/callback.h"

namespace {
using pltest::I;
using pltest::S;
using pltest::shim;

// Gives the lowest index as 0, and 10 when the open is refused, so a failure is not a negative
// number. The tests use mode 7 for both directions, 2 for the child's input and 5 for its output.
int open_pipe(const char* cmd, int mode) {
    return shim("pellib:Pellib_open_pipe", {S(cmd), I(mode)}).num();
}
std::string get(int index, int count = 0) {
    return shim("pellib:Pellib_get_pipe", {I(index), I(count)}).text();
}

class PipeRows : public ::testing::Test {
  protected:
    void TearDown() override {
        // Some tests leave pipes open while others expect index 0 from their first open, so the
        // table must be emptied between them.
        pellib_pipes_reset_for_tests();
        callback_reset_for_tests();
    }
    vrxtest::ProdTempDir d;
};

TEST_F(PipeRows, WriteAndReadOneChild) {
    const int p = open_pipe("cat", 7);
    ASSERT_EQ(p, 0);
    shim("pellib:Pellib_put_pipe", {S("abc\n"), I(p)});
    // The pipe is still open for writing here, so the text must already have reached cat. If it
    // were held back until the close, this read would get nothing.
    EXPECT_EQ(get(p), "abc\n");
    EXPECT_EQ(shim("pellib:Pellib_close_pipe", {I(p)}).num(), 0);
}

TEST_F(PipeRows, ModeTwoReachesTheChildsInput) {
    const std::string f = d / "f";
    const std::string cmd = "/bin/sh -c \"cat > " + f + "\"";
    const int p = open_pipe(cmd.c_str(), 2);
    ASSERT_EQ(p, 0);
    shim("pellib:Pellib_put_pipe", {S("written\n"), I(p)});
    // Closing ends cat's input and waits for the child, so the file is complete before it is read
    // back.
    EXPECT_EQ(shim("pellib:Pellib_close_pipe", {I(p)}).num(), 0);
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "written\n");
}

TEST_F(PipeRows, StatusAndEndOfOutput) {
    const int p = open_pipe("/bin/sh -c \"echo hi; exit 4\"", 5);
    ASSERT_EQ(p, 0);
    // The end is asked for before each read, and the pieces are joined because one read need not
    // bring the whole output.
    std::string all;
    while (!shim("pellib:Pellib_pipe_eof", {I(p)}).num()) all += get(p);
    EXPECT_EQ(all, "hi\n");
    EXPECT_EQ(get(p), "");
    // Exit code 4 sits in the second byte of the wait status: 4 * 256 = 0x400.
    EXPECT_EQ(shim("pellib:Pellib_close_pipe", {I(p)}).num(), 0x400);
}

TEST_F(PipeRows, CountsAreLimitedToTheBuffer) {
    const int p = open_pipe("/bin/sh -c \"yes x | head -c 10000\"", 5);
    ASSERT_EQ(p, 0);
    // Zero, too large and negative counts all fall back to the limit of 4095 bytes. The child
    // writes 10000, so even after two full reads 1810 bytes remain for the third.
    for (int count : {0, 10000, -5}) {
        const std::string got = get(p, count);
        EXPECT_LE(got.size(), 4095u) << count;
        EXPECT_GT(got.size(), 0u) << count;
    }
}

TEST_F(PipeRows, FullTableAndBadOpens) {
    for (int i = 0; i < PELLIB_MAX_PIPES; ++i) ASSERT_EQ(open_pipe("cat", 7), i);
    const std::string probe = d / "eleventh";
    const std::string cmd = "touch " + probe;
    // The table is full, so the open must be refused before the command starts. Had touch run, the
    // probe file would exist.
    EXPECT_EQ(open_pipe(cmd.c_str(), 5), 10);
    EXPECT_NE(access(probe.c_str(), F_OK), 0);
    pellib_pipes_reset_for_tests();
    // The table has just been emptied, so this refusal is due to mode 4 alone.
    EXPECT_EQ(open_pipe("cat", 4), 10);
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_pipe("/no/such/prog", 5), 10);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Pellib_open_pipe: Cannot execute command '/no/such/prog'"),
              std::string::npos);
}

TEST_F(PipeRows, BadIndexesFailSoftly) {
    const int p = open_pipe("cat", 7);
    ASSERT_EQ(p, 0);
    ASSERT_EQ(shim("pellib:Pellib_close_pipe", {I(p)}).num(), 0);
    // The indexes lie just above the table, just below it, and inside it on a slot that was
    // closed.
    for (int bad : {10, -1, p}) {
        EXPECT_EQ(shim("pellib:Pellib_put_pipe", {S("x"), I(bad)}).err, EBADF);
        const cctest::Shim g = shim("pellib:Pellib_get_pipe", {I(bad), I(1)});
        EXPECT_EQ(g.text(), "");
        EXPECT_EQ(g.err, EBADF);
        // Answering "at end" for a bad index lets a loop that reads until the end stop.
        EXPECT_EQ(shim("pellib:Pellib_pipe_eof", {I(bad)}).num(), 1);
        EXPECT_EQ(shim("pellib:Pellib_close_pipe", {I(bad)}).num(), -1);
        EXPECT_EQ(shim("pellib:Pellib_pipe_out_stream", {I(bad), S("r")}).num(), 0);
    }
}

TEST_F(PipeRows, ClosingTheFirstOfTwoEndsItsChild) {
    const int a = open_pipe("cat", 7);
    const int b = open_pipe("cat", 7);
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 1);
    // b's child holds no end of a's pipe, so cat sees end of input.
    EXPECT_EQ(shim("pellib:Pellib_close_pipe", {I(a)}).num(), 0);
    // Closing index 0 must leave index 1 in place, still joined to its own child.
    shim("pellib:Pellib_put_pipe", {S("still\n"), I(b)});
    EXPECT_EQ(get(b), "still\n");
}

TEST_F(PipeRows, OutStreamIsOneHandleDeadAfterClose) {
    const int p = open_pipe("/bin/echo streamed", 5);
    ASSERT_EQ(p, 0);
    const int h = shim("pellib:Pellib_pipe_out_stream", {I(p), S("rb")}).num();
    ASSERT_NE(h, 0);
    // The second call names another mode and still gets the first handle, so a pipe has one stream
    // at most.
    EXPECT_EQ(shim("pellib:Pellib_pipe_out_stream", {I(p), S("r")}).num(), h);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, ccall_stream_get(h)), nullptr);
    EXPECT_STREQ(line, "streamed\n");
    EXPECT_EQ(shim("pellib:Pellib_close_pipe", {I(p)}).num(), 0);
    // The handle dies with the pipe, so a script that kept the number gets no stream instead of a
    // closed one.
    EXPECT_EQ(ccall_stream_get(h), nullptr);
}

}  // namespace
