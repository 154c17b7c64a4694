// The abort report: one position per frame that a failure leaves, innermost
// first; the route's stream instead of the error stack; "?" and 0 for a
// module without source records; and a report made with no descriptor free.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../interp/interp_helpers.h"
#include "foundation/util/pelio_log.h"
#include "pel/interp/exec_limits.h"

namespace {

using interptest::InterpTest;

const char* kDeep =
    ".module ab\n"                 // 1
    ".source \"ab.pasm\"\n"        // 2
    ".func f3() : integer\n"       // 3
    "    PUSH IMM integer 1\n"     // 4
    "    .inst 0x42000000 0\n"     // 5
    ".endfunc\n"                   // 6
    ".func f2() : integer\n"       // 7
    "    FCALL SEG f3\n"           // 8
    "    FRET STK 0\n"             // 9
    ".endfunc\n"                   // 10
    ".func f1() : integer\n"       // 11
    "    PUSH IMM integer 0\n"     // 12
    "    FCALL SEG f2\n"           // 13
    "    FRET STK 0\n"             // 14
    ".endfunc\n"                   // 15
    ".func spin() : integer\n"     // 16
    "loop:\n"                      // 17
    "    JUMP always loop\n"       // 18
    ".endfunc\n"                   // 19
    ".func out() : integer\n"      // 20
    "    CCALL SEG libc:getpid\n"  // 21
    "    FRET STK 0\n"             // 22
    ".endfunc\n";                  // 23

// The failing frame gives the line of the bad instruction. Its callers give the line of the FCALL
// they are waiting in, 8 and 13, not the line after it.
const std::vector<std::string> kBacktrace = {
    "PElmar execution aborted in module ab, file ab.pasm, line 5",
    "PElmar execution aborted in module ab, file ab.pasm, line 8",
    "PElmar execution aborted in module ab, file ab.pasm, line 13",
};

time_t epoch() { return 0; }
FILE* g_route = nullptr;
// Ignores the stream it is offered and hands back the test's own file, which has to be a global
// because the callback takes no context argument.
FILE* to_route(FILE*) { return g_route; }

class AbortTest : public InterpTest {
  protected:
    void SetUp() override {
        InterpTest::SetUp();
        pelio_reset_for_tests();
        load_text("ab", kDeep);
    }
    void TearDown() override {
        // The route test leaves its clock and route installed, and undoing them is left to this
        // reset.
        pelio_reset_for_tests();
        InterpTest::TearDown();
    }
    // The 4301 texts from the top down, then the message below them.
    std::vector<std::string> notices(int32_t* below) {
        std::vector<std::string> out;
        while (emi_top(0) == 4301) {
            EXPECT_EQ(emi_topsev(0), 4);
            // Popping yields the newest entry first. Inserting each text at the front turns that
            // round, so the vector is in the order of pushing, with the innermost frame at index
            // 0.
            out.insert(out.begin(), emi_gettop(0));
            emi_pop(0);
        }
        *below = emi_top(0);
        // Empties what lies under the notices too, so a test can make a second failing call and
        // count its entries from a clean stack.
        emi_clear(0);
        return out;
    }
};

TEST_F(AbortTest, EachFrameReportsItsPositionInnermostFirst) {
    ASSERT_FALSE(call("ab", "f1"));
    int32_t below = 0;
    EXPECT_EQ(notices(&below), kBacktrace);
    EXPECT_EQ(below, 4312);
    // The engine goes on.
    ASSERT_FALSE(call("ab", "f2"));
    // Entered at f2, the failure leaves two frames, f3 and f2. A third entry would mean that
    // something of the first run had survived.
    EXPECT_EQ(notices(&below).size(), 2u);
}

TEST_F(AbortTest, ARouteGetsTheLinesAndNothingIsPushed) {
    pelio_set_clock(epoch);
    g_route = std::tmpfile();
    ASSERT_NE(g_route, nullptr);
    pelio_set_route(to_route);
    ASSERT_FALSE(call("ab", "f1"));
    int32_t below = 0;
    // With a route set, 4312 is already on top, so the loop in notices() ends at once and the list
    // stays empty.
    EXPECT_TRUE(notices(&below).empty());
    EXPECT_EQ(below, 4312);
    // A stream that was just written must be repositioned before it is read; this also goes back
    // to the first line.
    std::rewind(g_route);
    std::vector<std::string> lines;
    char buf[512];
    while (std::fgets(buf, sizeof buf, g_route)) lines.push_back(buf);
    std::fclose(g_route);
    g_route = nullptr;
    ASSERT_EQ(lines.size(), 3u);
    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(lines[k], "01/01/1970 00:00:00 GMT  " + kBacktrace[k] + "\n");
}

// f2 calls f3, whose second instruction is no opcode; no SREF records.
const char* kNoSource =
    ".module nosrc\n"
    ".segment MSYM\n"
    "    .rec 0x00060000 0x00070000 0x00070000 0x00070000 0x00070000\n"
    ".segment DSYM\n"
    ".segment FSYM\n"
    "    .rec 0x000000C6 0x00060006 0x00050000 0x00090000 0x00070000 0x00070000\n"
    "    .rec 0x000000C6 0x00060011 0x00050000 0x00090002 0x00070000 0x00070000\n"
    ".segment TSYM\n"
    ".segment TSPC\n"
    "    .rec 0x00000001 0x00060009 0x00070000 0x00080000\n"
    ".segment strings\n"
    "    .bytes \"nosrc\\0\"\n"
    "    .bytes \"f3\\0\"\n"
    "    .bytes \"integer\\0\"\n"
    "    .bytes \"f2\\0\"\n"
    ".segment ILST\n"
    "    .rec 0xFFFFFFFF\n"
    ".segment DVAL\n"
    "    .rec 0x01000000 0x7FFFFFFF 0x00000000\n"
    ".segment INST\n"
    "    .rec 0x01001001 0x00000001\n"
    "    .rec 0x42000000 0x00000000\n"
    "    .rec 0x31005000 0x00090000\n"
    "    .rec 0x35002000 0x00000000\n"
    ".segment LINK\n"
    ".segment SREF\n";

TEST_F(AbortTest, AModuleWithoutSourceRecordsGivesQuestionMarkAndZero) {
    load_text("nosrc", kNoSource);
    ASSERT_FALSE(call("nosrc", "f2"));
    int32_t below = 0;
    const std::vector<std::string> n = notices(&below);
    EXPECT_EQ(below, 4312);
    // Both frames, f3 and its caller f2, give the same text, since no source record tells them
    // apart. The count is what shows that each was reported.
    ASSERT_EQ(n.size(), 2u);
    for (const std::string& t : n)
        EXPECT_EQ(t, "PElmar execution aborted in module nosrc, file ?, line 0");
}

TEST_F(AbortTest, ReportIsMadeWithNoDescriptorFree) {
    // Empties the stdio buffers before the fork, so the child holds no copy of pending output that
    // it could write a second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The low limit applies to the child alone and keeps the loop that uses up the descriptors
        // short.
        rlimit lim{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(10);
        while (dup(1) >= 0) {
        }
        const bool failed = !call("ab", "f1");
        int32_t below = 0;
        const size_t n = notices(&below).size();
        // Descriptor 0 must still be open: a report that closed one to make room for itself would
        // show here. The exit codes 10, 11 and 12 tell the parent which step failed.
        if (fcntl(0, F_GETFD) == -1) _exit(11);
        if (!failed || n != 3 || below != 4312) _exit(12);
        // Leaves without running exit handlers or the rest of the test program in the forked copy.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(AbortTest, BudgetAndIsolationStopTheRun) {
    exec_set_inst_budget(1000);
    ASSERT_FALSE(call("ab", "spin"));
    int32_t below = 0;
    notices(&below);
    EXPECT_EQ(below, 4312);
    exec_set_inst_budget(1000);
    ASSERT_FALSE(call("ab", "spin"));
    while (emi_top(0) == 4301) emi_pop(0);
    // notices() would have cleared the stack, so this run pops the 4301 entries itself and leaves
    // the message under them to be read.
    EXPECT_NE(std::string(emi_gettop(0)).find("instruction budget spent"), std::string::npos);
    emi_clear(0);
    // The budget goes back to -1 first, so the isolation case does not run under the limit of
    // 1000.
    exec_set_inst_budget(-1);
    exec_set_isolation(1);
    ASSERT_FALSE(call("ab", "out"));
    notices(&below);
    // The C call in "out" is stopped under a code of its own, 4313, where the bad instruction and
    // the spent budget both gave 4312.
    EXPECT_EQ(below, 4313);
    exec_set_isolation(0);
}

TEST(MtxCeiling, RequestsPastTheCeilingFail) {
    mtx_reset_for_tests();
    MTXID m = mtx_open(__FILE__, __LINE__);
    mtx_test_set_ceiling(4096);
    EXPECT_NE(mtx_alloc(m, 1000), nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mtx_alloc(m, 8192), nullptr);
    ::testing::internal::GetCapturedStderr();
    mtx_test_set_ceiling(0);
    // The same 8192 bytes that were refused under the ceiling of 4096 are granted once it is set
    // to 0, so the refusal came from the ceiling and not from the size.
    EXPECT_NE(mtx_alloc(m, 8192), nullptr);
    mtx_close(m);
    emi_clear(0);
    mtx_reset_for_tests();
    emi_reset_for_tests();
}

}  // namespace
