// Memory contexts: id reuse, the context tree, blocks, finalizers, the
// ownership assertion and the out-of-memory path with its exact output.
#include "foundation/mtx/mtx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"

namespace {

// Drives memory contexts through their public calls and checks ids, parents, returned blocks,
// finalizer order and the exact text on standard error. Each test begins with an empty context
// table, so the ids it expects count from 0 and depend on the order of opens and closes. Ownership
// is checked by passing a block to the context that should hold it, or to a wrong one in a death
// test. The out-of-memory tests arm a number of heap failures, install a retry callback that
// records what it saw in globals, and compare the outcome with a table.
class Mtx : public ::testing::Test {
  protected:
    void SetUp() override {
        // Removed before the resets, so a value from the caller's shell cannot reach the code
        // under test.
        unsetenv("FILELINE");
        mtx_reset_for_tests();
        emi_reset_for_tests();
    }
    void TearDown() override {
        mtx_reset_for_tests();
        emi_reset_for_tests();
    }
    MTXID open() { return mtx_open(__FILE__, __LINE__); }
};

using MtxDeathTest = Mtx;

TEST_F(Mtx, IdsStartAtZeroAndClosedIdsAreReusedNewestFirst) {
    std::vector<MTXID> ids;
    for (int i = 0; i < 100; ++i) ids.push_back(open());  // past two table growths
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ids[i], i);
    // Free ids form a stack: closing 5, 70, 31 hands out 31, 70, 5. With the stack empty, the next
    // open takes the first unused id, 100.
    mtx_close(5);
    mtx_close(70);
    mtx_close(31);
    EXPECT_EQ(open(), 31);
    EXPECT_EQ(open(), 70);
    EXPECT_EQ(open(), 5);
    EXPECT_EQ(open(), 100);
}

TEST_F(Mtx, ClosingAParentClosesItsSubtreeAndFreesItsIds) {
    MTXID root = open();  // 0
    MTXID a = open();     // 1
    MTXID b = open();     // 2
    MTXID a1 = open();    // 3
    MTXID keep = open();  // 4
    mtx_link(root, a);
    mtx_link(root, b);
    mtx_link(a, a1);
    // A block in each context gives the close something to free at every level of the tree.
    for (MTXID m : {root, a, b, a1}) ASSERT_NE(mtx_alloc(m, 32), nullptr);
    EXPECT_EQ(mtx_parent(a1), a);
    EXPECT_EQ(mtx_close(root), 1);
    for (MTXID m : {root, a, b, a1}) EXPECT_EQ(mtx_parent(m), MTXID_BAD);
    EXPECT_EQ(mtx_parent(keep), MTXID_BAD);
    ASSERT_NE(mtx_alloc(keep, 1), nullptr);  // untouched
    // Pre-order is root, b (newest child first), a, a1: a1 went on the free
    // list last and comes out first.
    EXPECT_EQ(open(), a1);
    EXPECT_EQ(open(), a);
    EXPECT_EQ(open(), b);
    EXPECT_EQ(open(), root);
    // Ids 0 to 3 are used up again and keep still holds 4, so the next fresh id is 5.
    EXPECT_EQ(open(), 5);
}

TEST_F(Mtx, ClosingAChildUnlinksItFromItsParent) {
    MTXID p = open();
    MTXID c1 = open();
    MTXID c2 = open();
    mtx_link(p, c1);
    mtx_link(p, c2);
    // The child must leave its parent's list here. A stale link would let the later close of p
    // take down whichever context holds the id by then.
    mtx_close(c1);
    MTXID reused = open();
    EXPECT_EQ(reused, c1);
    EXPECT_EQ(mtx_parent(reused), MTXID_BAD);
    mtx_close(p);  // must not reach the reused id
    EXPECT_EQ(mtx_parent(c2), MTXID_BAD);
    // mtx_parent gives MTXID_BAD both for a live root and for a closed id, so an allocation is
    // what shows that the context is still open.
    EXPECT_NE(mtx_alloc(reused, 8), nullptr);
}

TEST_F(Mtx, ClearKeepsIdAndParentAndClosesChildren) {
    MTXID p = open();
    MTXID m = open();
    MTXID child = open();
    mtx_link(p, m);
    mtx_link(m, child);
    ASSERT_NE(mtx_alloc(m, 16), nullptr);
    EXPECT_EQ(mtx_clear(m), 1);
    EXPECT_EQ(mtx_parent(m), p);
    EXPECT_EQ(mtx_parent(child), MTXID_BAD);
    // The child was closed by the clear and gave its id back, while m's own id stayed in use.
    EXPECT_EQ(open(), child);
    void* again = mtx_alloc(m, 16);
    EXPECT_NE(again, nullptr);
    // The link to p outlived the clear, so closing p still reaches m.
    mtx_close(p);
    EXPECT_EQ(mtx_parent(m), MTXID_BAD);
}

TEST_F(Mtx, RelinkMovesAChildAndSelfLinkChangesNothing) {
    MTXID p1 = open();
    MTXID p2 = open();
    MTXID c = open();
    EXPECT_EQ(mtx_link(p1, c), 1);
    EXPECT_EQ(mtx_link(p2, c), 1);
    EXPECT_EQ(mtx_parent(c), p2);
    mtx_close(p1);
    EXPECT_EQ(mtx_parent(c), p2);  // no longer below p1
    // A self link reports success and leaves the parent alone, unlike a link below a descendant,
    // which asserts.
    EXPECT_EQ(mtx_link(c, c), 1);
    EXPECT_EQ(mtx_parent(c), p2);
    mtx_close(p2);
    EXPECT_EQ(mtx_parent(c), MTXID_BAD);
}

TEST_F(Mtx, ParentTakesAnyId) {
    MTXID m = open();
    // The lookup has no precondition: a bad id, a negative one, one far past the table, a root and
    // a closed id all give MTXID_BAD.
    EXPECT_EQ(mtx_parent(MTXID_BAD), MTXID_BAD);
    EXPECT_EQ(mtx_parent(-1), MTXID_BAD);
    EXPECT_EQ(mtx_parent(12345), MTXID_BAD);
    EXPECT_EQ(mtx_parent(m), MTXID_BAD);
    mtx_close(m);
    EXPECT_EQ(mtx_parent(m), MTXID_BAD);
}

TEST_F(Mtx, ZeroByteBlocksAreValidAndDistinct) {
    MTXID m = open();
    void* a = mtx_alloc(m, 0);
    void* b = mtx_alloc(m, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    *static_cast<char*>(a) = 'x';
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    // Resizing to zero does not free the block. It yields a block that the caller must still free,
    // and a may no longer be used.
    void* r = mtx_realloc(m, a, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(mtx_free(m, r), 1);
    EXPECT_EQ(mtx_free(m, b), 1);
}

TEST_F(Mtx, CopyAndMove) {
    MTXID a = open();
    MTXID b = open();
    const char text[] = "payload";
    char* c = static_cast<char*>(mtx_copy(a, text, sizeof text));
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "payload");
    // The argument order is destination, source, block.
    EXPECT_EQ(mtx_move(b, a, c), 1);
    mtx_close(a);  // c now belongs to b
    EXPECT_STREQ(c, "payload");
    EXPECT_EQ(mtx_free(b, c), 1);
}

// Allocation, resize, free and move in random order against a model of
// which context owns which block; any bookkeeping slip asserts or leaks.
TEST_F(Mtx, RandomBlockTrafficKeepsOwnership) {
    // The fixed seed gives the same sequence of operations on each run, so a failing step can be
    // repeated.
    std::mt19937 rng(7);
    MTXID ctx[3] = {open(), open(), open()};
    // Pairs the index of the owning context with the block. The same index is kept in the block's
    // first byte, so model and memory can be compared.
    std::vector<std::pair<int, unsigned char*>> live;
    for (int step = 0; step < 20000; ++step) {
        int op = static_cast<int>(rng() % 4);
        if (op == 0 || live.empty()) {
            int c = static_cast<int>(rng() % 3);
            // The size may be 0. Writing the tag to p[0] then relies on a zero-byte block having a
            // writable byte.
            size_t n = rng() % 100;
            auto* p = static_cast<unsigned char*>(mtx_alloc(ctx[c], n));
            ASSERT_NE(p, nullptr);
            p[0] = static_cast<unsigned char>(c);
            live.emplace_back(c, p);
            continue;
        }
        size_t i = rng() % live.size();
        // Bound by reference, so assigning p after a resize or c after a move updates the model in
        // place.
        auto& [c, p] = live[i];
        ASSERT_EQ(p[0], c);
        if (op == 1) {
            // Sizes run from 1 to 300, so the tag in byte 0 is within the part a resize preserves.
            p = static_cast<unsigned char*>(mtx_realloc(ctx[c], p, 1 + rng() % 300));
            ASSERT_NE(p, nullptr);
        } else if (op == 2) {
            ASSERT_EQ(mtx_free(ctx[c], p), 1);
            // The last entry overwrites the freed one, which avoids shifting the vector. From here
            // on c and p name that other entry.
            live[i] = live.back();
            live.pop_back();
        } else {
            // The target can equal the present owner, so a move within one context has to succeed
            // too.
            int d = static_cast<int>(rng() % 3);
            ASSERT_EQ(mtx_move(ctx[d], ctx[c], p), 1);
            c = d;
            p[0] = static_cast<unsigned char>(d);
        }
    }
    for (MTXID m : ctx) mtx_close(m);
}

struct FinalLog {
    std::vector<std::string> calls;
};
// Points at the running test's local log. It must be set before any context with record_final
// registered is cleared or closed, because the finalizer dereferences it unchecked.
FinalLog* g_log = nullptr;

struct FinalArg {
    const char* name;
    const char* block;  // lives in the closed context: must still be readable
};

// Builds a new string from the block's text, so the log stays readable once the context has freed
// the block.
void record_final(void* arg) {
    auto* a = static_cast<FinalArg*>(arg);
    g_log->calls.push_back(std::string(a->name) + ":" + a->block);
}

TEST_F(Mtx, FinalizersRunNewestFirstBeforeBlocksAreFreed) {
    FinalLog log;
    g_log = &log;
    MTXID p = open();
    MTXID c = open();
    mtx_link(p, c);
    auto text = [](MTXID m, const char* s) {
        return static_cast<const char*>(mtx_copy(m, s, std::strlen(s) + 1));
    };
    FinalArg first{"p-first", text(p, "a")};
    FinalArg second{"p-second", text(p, "b")};
    FinalArg child{"c", text(c, "kid")};
    ASSERT_EQ(mtx_on_close(p, record_final, &first), 1);
    ASSERT_EQ(mtx_on_close(p, record_final, &second), 1);
    ASSERT_EQ(mtx_on_close(c, record_final, &child), 1);

    // Clearing runs finalizers as closing does. Within p the newest goes first, and the parent's
    // finish before the child's: p-second, p-first, c.
    mtx_clear(p);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"p-second:b", "p-first:a", "c:kid"}));
    log.calls.clear();
    mtx_close(p);  // finalizers run once only
    EXPECT_TRUE(log.calls.empty());

    MTXID q = open();
    FinalArg third{"q", text(q, "z")};
    mtx_on_close(q, record_final, &third);
    mtx_close(q);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"q:z"}));
    g_log = nullptr;
}

// The death tests run each statement in a child process, so a, b and p are unchanged for the next
// one. The move names the true owner a as destination, yet asserts because the source b does not
// hold p.
TEST_F(MtxDeathTest, BlockOfAnotherContextAsserts) {
    MTXID a = open();
    MTXID b = open();
    void* p = mtx_alloc(a, 8);
    const char* want = "Assertion failed: .*, file src/util/mtx, line [0-9]+";
    EXPECT_DEATH(mtx_free(b, p), want);
    EXPECT_DEATH(mtx_realloc(b, p, 16), want);
    EXPECT_DEATH(mtx_move(a, b, p), want);
}

TEST_F(MtxDeathTest, LinkingUnderADescendantAsserts) {
    MTXID a = open();
    MTXID b = open();
    MTXID c = open();
    mtx_link(a, b);
    mtx_link(b, c);
    // With a above b above c, putting a below c would close the tree into a cycle.
    EXPECT_DEATH(mtx_link(c, a), "Assertion failed: .*, file src/util/mtx");
}

// --- The out-of-memory path ---------------------------------------------

enum class Op { kAlloc, kGrowth, kResize };
// kTrueOnce uses a callback that agrees on every call. It is asked once because a single heap
// failure is armed and the retry succeeds.
enum class Callback { kNone, kFalse, kTrueOnce };

// One row of the matrix: which request fails, how the callback answers, the exact text on standard
// error and whether the caller still gets a block.
struct OomCase {
    Op op;
    Callback cb;
    const char* stderr_text;
    bool succeeds;
};

int g_calls = 0;
// What mtx_retry_first said during each callback, in call order.
std::vector<int> g_first_seen;

int answer_false() {
    ++g_calls;
    g_first_seen.push_back(mtx_retry_first());
    return 0;
}

int answer_true() {
    ++g_calls;
    g_first_seen.push_back(mtx_retry_first());
    return 1;
}

TEST_F(Mtx, OutOfMemoryMatrix) {
    const char* kOne = "Out of memory\n";
    const char* kTwo = "Out of memory\nOut of memory\n";
    const char* kThree = "Out of memory\nOut of memory\nOut of memory\n";
    // A plain allocation without a callback prints two lines. Growth and resize add one of their
    // own, giving three. A callback that declines removes the first two, leaving none and one. A
    // successful retry prints nothing.
    const OomCase cases[] = {
        {Op::kAlloc, Callback::kNone, kTwo, false},
        {Op::kGrowth, Callback::kNone, kThree, false},
        {Op::kResize, Callback::kNone, kThree, false},
        {Op::kAlloc, Callback::kFalse, "", false},
        {Op::kGrowth, Callback::kFalse, kOne, false},
        {Op::kResize, Callback::kFalse, kOne, false},
        {Op::kAlloc, Callback::kTrueOnce, "", true},
        {Op::kGrowth, Callback::kTrueOnce, "", true},
        {Op::kResize, Callback::kTrueOnce, "", true},
    };
    for (const OomCase& c : cases) {
        // The trace number is operation times ten plus callback, so 21 means a resize with the
        // declining callback.
        SCOPED_TRACE(static_cast<int>(c.op) * 10 + static_cast<int>(c.cb));
        mtx_reset_for_tests();
        emi_reset_for_tests();
        g_calls = 0;
        g_first_seen.clear();
        MTXID m = open();
        // Four blocks fill the first block array; the fifth needs growth.
        std::vector<char*> blocks;
        for (int i = 0; i < (c.op == Op::kGrowth ? 4 : 1); ++i)
            blocks.push_back(static_cast<char*>(mtx_copy(m, "keep", 5)));
        mtx_set_retry_func(c.cb == Callback::kNone    ? nullptr
                           : c.cb == Callback::kFalse ? answer_false
                                                      : answer_true);
        mtx_test_fail_heap(1);
        vrx_test::StdCapture err(2);
        // The failure armed above hits the first heap request made in here. For a resize that is
        // the enlargement of blocks[0] to 4096 bytes.
        void* got = c.op == Op::kResize ? mtx_realloc(m, blocks[0], 4096) : mtx_alloc(m, 64);
        EXPECT_EQ(err.finish(), c.stderr_text);
        EXPECT_EQ(got != nullptr, c.succeeds);
        EXPECT_EQ(g_calls, c.cb == Callback::kNone ? 0 : 1);
        if (c.cb != Callback::kNone) {
            EXPECT_EQ(g_first_seen, std::vector<int>{1});
        }
        // Outside an episode the flag reads 0, whether the request ended in success or failure.
        EXPECT_EQ(mtx_retry_first(), 0);
        EXPECT_TRUE(emi_empty(0));  // the pushed 101 frames were printed
        if (c.op == Op::kResize && !c.succeeds) {
            // A failed resize leaves the old block in place with its contents, still owned by m.
            EXPECT_STREQ(blocks[0], "keep");
        }
        if (c.op == Op::kResize && c.succeeds) {
            EXPECT_STREQ(static_cast<char*>(got), "keep");
        }
        mtx_set_retry_func(nullptr);
        mtx_close(m);
    }
}

TEST_F(Mtx, RetryFirstIsTrueOnlyOnTheFirstCallOfAnEpisode) {
    MTXID m = open();
    mtx_set_retry_func(answer_true);
    g_calls = 0;
    g_first_seen.clear();
    // The callback runs after each of the three failures and sees 1, 0, 0. The third retry is the
    // fourth request, and it succeeds.
    mtx_test_fail_heap(3);  // the request and two retries fail
    EXPECT_NE(mtx_alloc(m, 10), nullptr);
    EXPECT_EQ(g_first_seen, (std::vector<int>{1, 0, 0}));
    g_first_seen.clear();
    mtx_test_fail_heap(1);  // a new episode starts afresh
    EXPECT_NE(mtx_alloc(m, 10), nullptr);
    EXPECT_EQ(g_first_seen, std::vector<int>{1});
    mtx_set_retry_func(nullptr);
}

// Asks for a retry but leaves no callback behind, so a second failure has nobody to ask.
int remove_self() {
    mtx_set_retry_func(nullptr);
    return 1;
}

TEST_F(Mtx, CallbackThatRemovesItselfEndsInTheReport) {
    MTXID m = open();
    mtx_alloc(m, 1);
    mtx_set_retry_func(remove_self);
    // The first failure calls remove_self and the second is the retry it asked for. That one ends
    // in the two-line report of a plain allocation.
    mtx_test_fail_heap(2);
    vrx_test::StdCapture err(2);
    EXPECT_EQ(mtx_alloc(m, 10), nullptr);
    EXPECT_EQ(err.finish(), "Out of memory\nOut of memory\n");
}

TEST_F(Mtx, FailedOpenLeavesTheTableUsable) {
    mtx_set_retry_func(answer_false);
    mtx_test_fail_heap(1);
    EXPECT_EQ(open(), MTXID_BAD);  // the first table cannot be made
    EXPECT_EQ(open(), 0);
    // Ids 0 to 31 fill the first table, so the next open has to grow it. The failed growth costs
    // no id, and 32 is handed out afterwards.
    for (int i = 1; i < 32; ++i) ASSERT_EQ(open(), i);
    mtx_test_fail_heap(1);
    EXPECT_EQ(open(), MTXID_BAD);  // the growth fails, the table stays
    EXPECT_EQ(open(), 32);
    mtx_set_retry_func(nullptr);
}

}  // namespace
