// The line profiler: the counting-mode dump of a loop, sampling with
// injected ticks (a call is charged only its own ticks), the one sampling
// thread, and an empty dump before any count and after a clear.
#include <cstdio>
#include <string>

#include "../interp/interp_helpers.h"
#include "pel/interp/exec_prof.h"

namespace {

using interptest::InterpTest;

// Line numbers are the listing's own lines.
const char* kLoop =
    ".module pl\n"                  // 1
    ".source \"pl.pasm\"\n"         // 2
    ".func count_up() : integer\n"  // 3
    "    .local sum : integer\n"    // 4
    "    .local limit : integer\n"  // 5
    "    .local step : integer\n"   // 6
    "    .local i : integer\n"      // 7
    "    PUSH IMM integer 0\n"      // 8
    "    PUSH IMM integer 4\n"      // 9
    "    PUSH IMM integer 1\n"      // 10
    "    PUSH IMM integer 1\n"      // 11
    "    JUMP always test\n"        // 12
    "body:\n"                       // 13
    "    PUSH FRM i\n"              // 14
    "    ADD FRM sum\n"             // 15
    "    PASSIGN FRM sum\n"         // 16
    "    PINC.1 FRM i\n"            // 17
    "test:\n"                       // 18
    "    JUMP loop body\n"          // 19
    "    FRET FRM sum\n"            // 20
    ".endfunc\n"                    // 21
    ".func callee() : integer\n"    // 22
    "    PUSH IMM integer 1\n"      // 23
    "    PUSH IMM integer 2\n"      // 24
    "    FRET STK 0\n"              // 25
    ".endfunc\n"                    // 26
    ".func caller() : integer\n"    // 27
    "    FCALL SEG callee\n"        // 28
    "    FRET STK 0\n"              // 29
    ".endfunc\n";                   // 30

std::string dump() {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    exec_dump_profile(f);
    // The buffer and its length are final once the stream is closed, so the close comes before the
    // copy. The buffer then belongs to the caller, hence the free.
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

class ProfTest : public InterpTest {
  protected:
    void TearDown() override {
        // Counts, the tick source and the number of threads started outlast a single test, and the
        // tests below check exact values of them.
        exec_prof_reset_for_tests();
        InterpTest::TearDown();
    }
};

TEST_F(ProfTest, CountingModeDumpsEveryExecutedInstructionPerLine) {
    load_text("pl", kLoop);
    EXPECT_EQ(dump(), "");
    // The argument picks the mode: 0 counts each executed instruction, a negative value starts the
    // sampling thread, and a positive one, used further down, is the ticking mode.
    exec_start_profile(0);
    ASSERT_TRUE(call("pl", "count_up")) << emi_gettop(0);
    // The loop adds 1 + 2 + 3 + 4.
    EXPECT_EQ(res_.ptrval.ival, 10);
    exec_stop_profile();
    // 4 passes of the body, 5 tests of the loop; 27 instructions in all.
    const std::string one(16, '*'), four(64, '*'), five(80, '*');
    EXPECT_EQ(dump(),
              "Source file: pl.pasm\n"
              "    8: " +
                  one +
                  " (1: 3.71)\n"
                  "    9: " +
                  one +
                  " (1: 3.71)\n"
                  "   10: " +
                  one +
                  " (1: 3.71)\n"
                  "   11: " +
                  one +
                  " (1: 3.71)\n"
                  "   12: " +
                  one +
                  " (1: 3.71)\n"
                  "   14: " +
                  four +
                  " (4: 14.82)\n"
                  "   15: " +
                  four +
                  " (4: 14.82)\n"
                  "   16: " +
                  four +
                  " (4: 14.82)\n"
                  "   17: " +
                  four +
                  " (4: 14.82)\n"
                  "   19: " +
                  five +
                  " (5: 18.52)\n"
                  "   20: " +
                  one + " (1: 3.71)\n");
    // Stopping keeps the counts; clearing drops them.
    exec_clear_profile();
    EXPECT_EQ(dump(), "");
}

// One tick at every query makes the sampled counts exact and independent of the machine's speed.
int one_tick(const XCON*) { return 1; }

TEST_F(ProfTest, SamplingChargesTheRunningInstructionNotItsCallee) {
    load_text("pl", kLoop);
    exec_prof_set_tick_source(one_tick);
    // A long interval: the thread exists but its ticks never come here.
    exec_start_profile(-3600 * 1000);
    ASSERT_TRUE(call("pl", "caller")) << emi_gettop(0);
    exec_stop_profile();
    EXPECT_EQ(exec_prof_count("pl.pasm", 28), 1);  // the FCALL alone
    for (int32_t line : {23, 24, 25, 29}) EXPECT_EQ(exec_prof_count("pl.pasm", line), 1) << line;
    // Ticking mode counts nothing.
    exec_clear_profile();
    exec_start_profile(5);
    exec_prof_set_tick_source(nullptr);
    ASSERT_TRUE(call("pl", "caller"));
    exec_stop_profile();
    // The counts were cleared before this run, so an entry here could come only from the ticking
    // mode.
    EXPECT_EQ(dump(), "");
}

TEST_F(ProfTest, OneSamplingThreadAtMostAndStopJoinsIt) {
    EXPECT_EQ(exec_prof_threads_running(), 0);
    exec_start_profile(-3600 * 1000);
    // A second start while the thread runs, even with another interval, must not create another
    // one: running and started both stay at 1.
    exec_start_profile(-1800 * 1000);
    EXPECT_EQ(exec_prof_threads_running(), 1);
    // An exact 1 holds only if the reset in TearDown has dropped the threads that earlier tests
    // started.
    EXPECT_EQ(exec_prof_threads_started(), 1);
    exec_stop_profile();
    // Checked with no wait, which works because the stop returns after the thread has ended.
    EXPECT_EQ(exec_prof_threads_running(), 0);
    exec_start_profile(-3600 * 1000);
    // This number adds up over starts, while the number running falls back to 0 at each stop.
    EXPECT_EQ(exec_prof_threads_started(), 2);
    exec_stop_profile();
    EXPECT_EQ(exec_prof_threads_running(), 0);
}

}  // namespace
