// Frames, pointers and calls between modules: recursion, module
// initialisation, pointers that outlive pushes, moves and clears, nesting
// through C, and a function whose loop must not grow memory.
#include <malloc.h>

#include "interp_helpers.h"
#include "pel/ccall/ccall.h"
#include "pel/interp/xstk.h"

namespace {

using interptest::InterpTest;

// The operand stands on the left of the operation and the stack cell on the right, so PUSH 1, LEQ
// FRM n tests n <= 1, and PUSH 1, SUB FRM n gives n - 1. Each level keeps its own n in its frame
// for the multiplication after the inner call returns.
TEST_F(InterpTest, FactorialOfTen) {
    load_text("fact",
              ".module fact\n"
              ".func fact(n: integer) : integer\n"
              "    PUSH IMM integer 1\n"
              "    LEQ FRM n\n"
              "    JUMP false rec\n"
              "    FRET IMM integer 1\n"
              "rec:\n"
              "    PUSH IMM integer 1\n"
              "    SUB FRM n\n"
              "    FCALL.1 REL fact\n"
              "    MUL FRM n\n"
              "    FRET STK 0\n"
              ".endfunc\n");
    PELARGS* a = interp_new_args(MTXID_BAD);
    interp_push_int(a, 10, BT_INTEGER);
    ASSERT_TRUE(call("fact", "fact", a)) << emi_gettop(0);
    interp_free_args(a);
    // 10! still fits in 32 bits; from 13! on the product would overflow.
    EXPECT_EQ(res_.ptrval.ival, 3628800);
}

// The first call of f sets off i2's __INIT__, which fails; the second must get through to get
// without running it again.
TEST_F(InterpTest, FailedInitIsNotRunAgain) {
    // The counter is raised before the division 1 / 0, so a failed attempt is counted too. A
    // second run of __INIT__ would make runs 2.
    load_text("i2",
              ".module i2\n.global runs : integer = 0\n"
              ".func __INIT__()\n    PINC.1 SEG runs\n    PUSH IMM integer 0\n"
              "    DIV IMM integer 1\n    FRET\n.endfunc\n"
              ".func get() : integer\n    FRET SEG runs\n.endfunc\n");
    load_text("i1",
              ".module i1\n.func f() : integer\n    FCALL SEG i2:get\n    FRET STK 0\n"
              ".endfunc\n"
              ".func noinit() : integer\n    FCALL SEG i1b:__INIT__\n    FRET STK 0\n"
              ".endfunc\n");
    // Has a function but no __INIT__, so that noinit in i1 links to a module that exists and to a
    // function in it that does not.
    load_text("i1b", ".module i1b\n.func g() : integer\n    FRET IMM integer 1\n.endfunc\n");
    EXPECT_FALSE(call("i1", "f"));
    EXPECT_EQ(top_error(), 4311);
    emi_clear(0);
    ASSERT_TRUE(call("i1", "f")) << emi_gettop(0);
    EXPECT_EQ(res_.ptrval.ival, 1);  // __INIT__ ran once
    // A script call of an __INIT__ that does not exist names no function.
    EXPECT_FALSE(call("i1", "noinit"));
    EXPECT_EQ(top_error(), 4305);
    EXPECT_NE(std::string(emi_gettop(0)).find("(unknown)"), std::string::npos);
}

// Both pointers refer to the local s in f's frame. The first lies under 40 reserved cells and the
// second pointer, hence index 41. Once its value is on top, the second pointer is at index 1, and
// the two reads of "abc" are joined. back receives the second pointer and returns it, so it must
// still mean f's s when back's frame is gone.
TEST_F(InterpTest, RelativePointerSurvivesPushesAndIsRebasedOnReturn) {
    load_text("rp",
              ".module rp\n"
              ".func back(p: ref string) : string\n    FRET FRM p\n.endfunc\n"
              ".func f() : string\n"
              "    .local s : string\n"
              "    FPUSH SEG proto(string)\n"
              "    PUSH SEG \"abc\"\n"
              "    PASSIGN FRM s\n"
              "    APUSH FRM s\n"
              "    SPUSH 40\n"
              "    APUSH FRM s\n"
              "    PUSH STK+IND 41\n"  // the first pointer, 41 cells down
              "    CONCAT STK+IND 1\n"
              "    PASSIGN FRM s\n"     // s is now "abcabc"
              "    FCALL.1 REL back\n"  // hands back a pointer to s
              "    SPUSH 50\n"
              "    PUSH STK+IND 50\n"
              "    FRET STK 0\n"
              ".endfunc\n");
    ASSERT_TRUE(call("rp", "f")) << emi_gettop(0);
    EXPECT_EQ(text(res_), "abcabc");
}

// IPUSH leaves a pointer to element 0 on the stack, and assigning a fresh array to a then removes
// that element. Following the pointer must give 4308, not a read of released storage.
TEST_F(InterpTest, ElementPointerAfterItsArrayIsCleared) {
    load_text("cl",
              ".module cl\n"
              ".func f() : string\n"
              "    .local a : array(string)\n"
              "    FPUSH SEG proto(array(string))\n"
              "    PUSH SEG \"e\"\n    PUSH IMM integer 0\n    PASSIGN FRM+INX a\n"
              "    PUSH IMM integer 0\n    IPUSH FRM+INX a\n"  // a pointer to the element
              "    FPUSH SEG proto(array(string))\n    PASSIGN FRM a\n"
              "    PUSH STK+IND 0\n"
              "    FRET STK 0\n"
              ".endfunc\n");
    // The notice about the pointer is printed to standard output and not put among the messages,
    // so the capture has to surround the call.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(call("cl", "f"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(top_error(), 4308);
    EXPECT_NE(out.find("invalidating pointer"), std::string::npos);
}

// Each pointer refers to element 0, which holds 9. PUSH STK+IND 0 reads through the newest pointer
// and moves the others down by one, so index 150 is then the oldest. The sum 9 + 9 = 18 needs both
// ends of the row of pointers to have followed the move.
TEST_F(InterpTest, HundredFiftyElementPointersFollowAMove) {
    std::string body =
        ".module mp\n.func f() : integer\n    .local a : array(integer)\n"
        "    FPUSH SEG proto(array(integer))\n"
        "    PUSH IMM integer 9\n    PUSH IMM integer 0\n    PASSIGN FRM+INX a\n";
    for (int k = 0; k < 150; ++k) body += "    PUSH IMM integer 0\n    RPUSH FRM+INX a\n";
    // A far element grows the storage; every pointer must follow it.
    body += "    PUSH IMM integer 7\n    PUSH IMM integer 5000\n    PASSIGN FRM+INX a\n";
    body += "    PUSH STK+IND 0\n    ADD STK+IND 150\n    FRET STK 0\n.endfunc\n";
    load_text("mp", body);
    ASSERT_TRUE(call("mp", "f")) << emi_gettop(0);
    EXPECT_EQ(res_.ptrval.ival, 18);
}

// A bridge that calls back into the script: n:down(d - 1), and for the
// "grow" function n:grow(), which moves the global array's storage.
OSET* g_set = nullptr;
// Pops its arguments, makes a nested interp_call on the same engine and pushes the integer result
// unless the caller discards it. Returning 0 makes the script's CCALL fail, which is how an error
// at the deepest level travels out through all the others.
int bridge(XCON* x, LINK*, const char*, const char* fn, int argc, uint32_t, int discard) {
    XSTK* s = exec_xcon_xstk(x);
    int32_t d = 0;
    if (argc > 0) d = s->cells[s->depth - 1].ptrval.ival;
    // The argument has to be read before this, since it sits in the top cell that is popped here.
    exec_pop_cells(s, argc);
    MTXID m = mtx_open(__FILE__, __LINE__);
    PELARGS* a = interp_new_args(MTXID_BAD);
    const bool down = std::string(fn) == "rec";
    if (down) interp_push_int(a, d - 1, BT_INTEGER);
    dval r{};
    const int ok = interp_call(m, g_set, -1, "n", down ? "down" : "grow", a, 1, &r);
    interp_free_args(a);
    mtx_close(m);
    if (!ok) return 0;
    if (!discard) {
        dval c{};
        // Only the integer is carried over into a new cell, because the memory context given to
        // the nested call is already closed.
        dval_set(&c, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(r.ptrval.ival));
        xstk_push(s, &c, 1);
    }
    return 1;
}

class NestTest : public InterpTest {
  protected:
    // The base class goes first, because the loading and the set_ copied to g_set depend on it.
    void SetUp() override {
        InterpTest::SetUp();
        load_text("n",
                  ".module n\n.global g : array(integer)\n"
                  ".func down(d: integer) : integer\n"
                  "    PUSH IMM integer 0\n    EQUAL FRM d\n    JUMP false more\n"
                  "    FRET IMM integer 0\n"
                  "more:\n    PUSH FRM d\n    CCALL.1 SEG t:rec -> integer\n"
                  "    ADD IMM integer 1\n    FRET STK 0\n.endfunc\n"
                  ".func grow() : integer\n"
                  "    PUSH IMM integer 3\n    PUSH IMM integer 4000\n    PASSIGN SEG+INX g\n"
                  "    FRET IMM integer 0\n.endfunc\n"
                  ".func outer() : integer\n"
                  "    PUSH IMM integer 5\n    PUSH IMM integer 0\n    PASSIGN SEG+INX g\n"
                  "    PUSH IMM integer 0\n    IPUSH SEG+INX g\n"
                  "    PUSH IMM integer 11\n"
                  "    CCALL SEG t:grow -> integer\n"
                  "    POP\n"
                  "    ADD STK+IND 1\n"  // 11 + the element, through the moved storage
                  "    FRET STK 0\n.endfunc\n");
        g_set = set_;
        ccall_set_bridge_for_tests(bridge);
    }
    void TearDown() override {
        ccall_set_bridge_for_tests(nullptr);
        InterpTest::TearDown();
    }
    // Frees the arguments whether the call succeeds or not, so the tests can use it for runs that
    // must fail.
    bool down(int d) {
        PELARGS* a = interp_new_args(MTXID_BAD);
        interp_push_int(a, d, BT_INTEGER);
        const bool ok = call("n", "down", a);
        interp_free_args(a);
        return ok;
    }
};

TEST_F(NestTest, TwoHundredLevelsThroughCAndNoMore) {
    // The test's own call is the first level.
    ASSERT_TRUE(down(199)) << emi_gettop(0);
    // Each level adds 1 to the 0 returned at the bottom. down(199) takes the levels d = 199 to d =
    // 0, which is 200, so down(200) needs one more and must fail.
    EXPECT_EQ(res_.ptrval.ival, 199);
    EXPECT_FALSE(down(200));
    EXPECT_EQ(top_error(), 1200);
    emi_clear(0);
    // Shows that the nesting count went back down after the failure: were it still at the limit,
    // even three levels would be refused.
    ASSERT_TRUE(down(3));
    EXPECT_EQ(res_.ptrval.ival, 3);
}

// When grow is called, the stack holds a pointer to g[0] and above it 11. Storing element 4000
// moves g's storage, so the final 11 + 5 = 16 needs the pointer to be updated and the waiting 11
// to be untouched.
TEST_F(NestTest, OuterStackPointerFollowsAMovedElementAndOperandsStayIntact) {
    ASSERT_TRUE(call("n", "outer")) << emi_gettop(0);
    EXPECT_EQ(res_.ptrval.ival, 16);
}

TEST_F(InterpTest, LongLoopOfCallsAndConcatenationsDoesNotGrow) {
    load_text("lp",
              ".module lp\n"
              ".func one() : string\n    FRET SEG \"x\"\n.endfunc\n"
              ".func f(n: integer) : integer\n"
              "    .local sum : integer\n    .local limit : integer\n"
              "    .local step : integer\n    .local i : integer\n"
              "    PUSH IMM integer 0\n    PUSH FRM n\n    PUSH IMM integer 1\n"
              "    PUSH IMM integer 1\n    JUMP always test\n"
              "body:\n    FCALL REL one\n    CONCAT SEG \"y\"\n    POP\n    PINC.1 FRM i\n"
              "test:\n    JUMP loop body\n    FRET FRM i\n.endfunc\n");
    // Returns the bytes that malloc has in use, measured after the arguments are freed so that
    // they do not count.
    auto run = [&](int n) {
        PELARGS* a = interp_new_args(MTXID_BAD);
        interp_push_int(a, n, BT_INTEGER);
        EXPECT_TRUE(call("lp", "f", a)) << emi_gettop(0);
        interp_free_args(a);
        return mallinfo2().uordblks;
    };
    // A first run takes the one-time allocations, so that they do not appear in the baseline
    // measured next.
    run(1000);
    const size_t small = run(1000);
    const size_t large = run(100000);
    // The loop runs while i <= n and returns i, which is then one past the limit.
    EXPECT_EQ(res_.ptrval.ival, 100001);
    // A leak of one block a pass would be several megabytes.
    EXPECT_LT(large, small + 256 * 1024);
}

}  // namespace

namespace {

// t[t[k]] = v: the key is a pointer to a value of the table being grown.
TEST_F(InterpTest, KeyPointingIntoTheGrowingTable) {
    // Starts with t["s0"] = "s1". Pass k looks up "sk", uses the pointer to its value "s(k+1)"
    // directly as the key and stores "s(k+2)" under it. Every pass adds a new entry, so the table
    // may move its storage while the key still points into it.
    std::string body =
        ".module kt\n.func f() : string\n    .local t : table(string,string)\n"
        "    FPUSH SEG proto(table(string,string))\n"
        "    PUSH SEG \"s1\"\n    PUSH SEG \"s0\"\n    PASSIGN FRM+INX t\n";
    const int n = 64;
    for (int k = 0; k < n; ++k) {
        body += "    PUSH SEG \"s" + std::to_string(k + 2) + "\"\n";
        body += "    PUSH SEG \"s" + std::to_string(k) + "\"\n    IPUSH FRM+INX t\n";
        body += "    PASSIGN FRM+INX t\n";
    }
    body += "    PUSH SEG \"s" + std::to_string(n) + "\"\n    PUSH FRM+INX t\n";
    body += "    FRET STK 0\n.endfunc\n";
    load_text("kt", body);
    ASSERT_TRUE(call("kt", "f")) << emi_gettop(0);
    // The last pass, k = 63, stored "s65" under "s64", so a key lost or damaged along the way
    // breaks the chain before this lookup.
    EXPECT_EQ(text(res_), "s" + std::to_string(n + 1));
}

}  // namespace
