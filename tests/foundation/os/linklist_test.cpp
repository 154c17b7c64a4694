// Linked lists: cursor rules, copies owned by nodes, searches, transfers,
// dumps and the refusal of invalid lists.
#include "foundation/os/linklist.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/os/capture.h"

namespace {

// Exercises a doubly linked list with one built-in cursor, checking return values, errno and the
// node pointers directly. Nodes hold either a reference to the caller's data or a copy of their
// own, and the tests keep the two apart by comparing addresses. Most calls work on the cursor, so
// the order of calls within a test decides which node the next one sees. Failures show up as errno
// 17 for an unusable list or handle, 2 for no matching node, 22 for a bad size and 12 for lack of
// memory.
class LinklistTest : public ::testing::Test {
  protected:
    void SetUp() override {
        linklist::reset_for_tests();
        ASSERT_EQ(Linklist_Create(&list_, "test"), 1);
    }
    void TearDown() override {
        // A test may have destroyed the list itself, which sets the handle to null.
        if (list_ != nullptr) Linklist_Destroy(&list_);
        linklist::reset_for_tests();
    }
    // Appends references to a, b, c.
    void abc() {
        for (auto* p : {&a_, &b_, &c_}) ASSERT_EQ(Linklist_Append(list_, p), 1);
    }
    void* current() {
        void* d = nullptr;
        return Linklist_Get(list_, &d) ? d : nullptr;
    }
    // Follows the next pointers without touching the cursor. It reads each node's data as an int,
    // so it suits lists of the fixture's integers and not lists of text copies.
    std::vector<int> values() {
        std::vector<int> v;
        for (const Linklist_Node_t* n = list_->first; n; n = n->next)
            v.push_back(*static_cast<int*>(n->data));
        return v;
    }
    Linklist_t* list_ = nullptr;
    int a_ = 1, b_ = 2, c_ = 3, d_ = 4;
};

TEST_F(LinklistTest, CreateRefusesHandleHoldingList) {
    Linklist_t* kept = list_;
    errno = 0;
    // Create takes an empty handle, so a list already held there is neither replaced nor leaked.
    // This is why other tests start their handles at nullptr.
    EXPECT_EQ(Linklist_Create(&list_, "again"), 0);
    EXPECT_EQ(errno, 17);
    EXPECT_EQ(list_, kept);
    EXPECT_STREQ(list_->name, "test");
}

TEST_F(LinklistTest, AppendKeepsCursorExceptOnEmptyList) {
    EXPECT_EQ(Linklist_Count(list_), 0);
    ASSERT_EQ(Linklist_Append(list_, &a_), 1);
    // The first node becomes current, as there was none before. Later appends leave the cursor
    // where it is.
    EXPECT_EQ(current(), &a_);
    ASSERT_EQ(Linklist_Append(list_, &b_), 1);
    EXPECT_EQ(current(), &a_);
    EXPECT_EQ(Linklist_Count(list_), 2);
}

TEST_F(LinklistTest, CursorMovesAndLimits) {
    abc();
    EXPECT_EQ(Linklist_Last(list_), 1);
    EXPECT_EQ(current(), &c_);
    errno = 0;
    // Stepping past the end fails and stays on c instead of leaving the cursor unset.
    EXPECT_EQ(Linklist_Next(list_), 0);
    EXPECT_EQ(errno, 2);
    EXPECT_EQ(current(), &c_);
    EXPECT_EQ(Linklist_Prev(list_), 1);
    EXPECT_EQ(current(), &b_);

    // Positions count from 0, so with three nodes 3 is the first invalid one. A refused jump does
    // not move the cursor.
    for (int bad : {3, -1, 100}) {
        errno = 0;
        EXPECT_EQ(Linklist_Goto(list_, bad), 0) << bad;
        EXPECT_EQ(errno, 2);
        EXPECT_EQ(current(), &b_);
    }
    void* d = nullptr;
    // The Get calls with a direction move the cursor as well as fetch. The sequence here goes a,
    // b, c, b, a, and one more step back fails.
    EXPECT_EQ(Linklist_GetAt(list_, 0, &d), 1);
    EXPECT_EQ(d, &a_);
    EXPECT_EQ(Linklist_GetNext(list_, &d), 1);
    EXPECT_EQ(d, &b_);
    EXPECT_EQ(Linklist_GetLast(list_, &d), 1);
    EXPECT_EQ(d, &c_);
    EXPECT_EQ(Linklist_GetPrev(list_, &d), 1);
    EXPECT_EQ(d, &b_);
    EXPECT_EQ(Linklist_GetFirst(list_, &d), 1);
    EXPECT_EQ(d, &a_);
    errno = 0;
    EXPECT_EQ(Linklist_GetPrev(list_, &d), 0);
    EXPECT_EQ(errno, 2);
}

TEST_F(LinklistTest, RemoveMovesToNextAndLastLeavesNone) {
    abc();
    ASSERT_EQ(Linklist_Goto(list_, 1), 1);
    ASSERT_EQ(Linklist_Remove(list_), 1);
    EXPECT_EQ(current(), &c_);
    EXPECT_EQ(values(), (std::vector<int>{1, 3}));
    // No node follows c, so the cursor becomes unset although a is still in the list. Next, Remove
    // and Get then all refuse until something sets the cursor again.
    ASSERT_EQ(Linklist_Remove(list_), 1);  // the last node
    EXPECT_EQ(list_->current, nullptr);
    EXPECT_EQ(list_->last->data, &a_);
    errno = 0;
    EXPECT_EQ(Linklist_Next(list_), 0);
    EXPECT_EQ(errno, 2);
    errno = 0;
    EXPECT_EQ(Linklist_Remove(list_), 0);
    EXPECT_EQ(errno, 2);
    void* d = &d_;
    EXPECT_EQ(Linklist_Get(list_, &d), 0);
    EXPECT_EQ(Linklist_IsCopy(list_, nullptr), 0);
}

TEST_F(LinklistTest, InsertBefore) {
    ASSERT_EQ(Linklist_InsertBefore(list_, &b_), 1);  // empty list: first, last, current
    EXPECT_EQ(current(), &b_);
    ASSERT_EQ(Linklist_InsertBefore(list_, &a_), 1);  // in front of current, becomes first
    EXPECT_EQ(current(), &b_);
    EXPECT_EQ(list_->first->data, &a_);
    ASSERT_EQ(Linklist_Append(list_, &c_), 1);
    ASSERT_EQ(Linklist_Last(list_), 1);
    // The cursor stands on c, so d goes between b and c: 1, 2, 4, 3.
    ASSERT_EQ(Linklist_InsertBefore(list_, &d_), 1);
    EXPECT_EQ(values(), (std::vector<int>{1, 2, 4, 3}));

    // Without a current node the new node goes at the end; the cursor stays unset.
    ASSERT_EQ(Linklist_Last(list_), 1);
    ASSERT_EQ(Linklist_Remove(list_), 1);
    ASSERT_EQ(list_->current, nullptr);
    ASSERT_EQ(Linklist_InsertBefore(list_, &c_), 1);
    EXPECT_EQ(values(), (std::vector<int>{1, 2, 4, 3}));
    EXPECT_EQ(list_->current, nullptr);
    // Checks the backward link as well, since values() follows the forward ones alone.
    EXPECT_EQ(list_->last->prev->data, &d_);
}

TEST_F(LinklistTest, CopiesAreOwnedAndFreedWithTheirNode) {
    // Each copy's block is freed with its node; ASan reports any leak.
    const char* texts[] = {"alpha", "beta", "alpha", "gamma"};
    for (const char* t : texts) ASSERT_EQ(Linklist_AppendCopy(list_, t, std::strlen(t) + 1), 1);
    ASSERT_EQ(Linklist_AddCopy(list_, "", 0), 1);  // a zero-byte copy
    // Starts at a value that no answer here uses, so a call that left it unwritten would show.
    uint32_t size = 99;
    ASSERT_EQ(Linklist_Goto(list_, 1), 1);
    EXPECT_EQ(Linklist_IsCopy(list_, &size), 1);
    // Four letters and the terminator. A request for exactly 5 bytes succeeds below, one for 6 is
    // refused.
    EXPECT_EQ(size, 5u);
    EXPECT_NE(current(), texts[1]);

    char buf[8] = {};
    EXPECT_EQ(Linklist_GetCopy(list_, buf, 5), 1);
    EXPECT_STREQ(buf, "beta");
    errno = 0;
    EXPECT_EQ(Linklist_GetCopy(list_, buf, 6), 0);  // more than the copy holds
    EXPECT_EQ(errno, 22);

    ASSERT_EQ(Linklist_Remove(list_), 1);
    ASSERT_EQ(Linklist_Append(list_, &a_), 1);
    ASSERT_EQ(Linklist_Last(list_), 1);
    EXPECT_EQ(Linklist_IsCopy(list_, &size), 0);
    // A reference has no size known to the list, so 0 is written.
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(Linklist_Destroy(&list_), 1);
    EXPECT_EQ(list_, nullptr);
}

TEST_F(LinklistTest, FindStringMemoryPointer) {
    for (const char* t : {"one", "two", "one", "three"}) {
        ASSERT_EQ(Linklist_AppendCopy(list_, t, std::strlen(t) + 1), 1);
    }
    ASSERT_EQ(Linklist_FindFirstString(list_, "one"), 1);
    EXPECT_EQ(list_->current, list_->first);
    // Steps off the first hit to node 1, and the search then stops at node 2.
    ASSERT_EQ(Linklist_Next(list_), 1);
    ASSERT_EQ(Linklist_FindNextString(list_, "one"), 1);
    EXPECT_EQ(list_->current, list_->first->next->next);
    errno = 0;
    EXPECT_EQ(Linklist_FindFirstString(list_, "four"), 0);
    EXPECT_EQ(errno, 2);
    // An unsuccessful search does not restore the cursor. A caller who needs the old position has
    // to save it.
    EXPECT_EQ(list_->current, list_->last);  // the last node tested

    // Matches on the leading bytes: three bytes of "thr" find the longer "three". A length of zero
    // matches nothing.
    EXPECT_EQ(Linklist_FindFirstMemory(list_, "thr", 3), 1);
    EXPECT_EQ(list_->current, list_->last);
    errno = 0;
    EXPECT_EQ(Linklist_FindFirstMemory(list_, "one", 0), 0);
    EXPECT_EQ(errno, 2);

    // Pointer searches compare addresses, so this needs the node's own data pointer and not an
    // equal text.
    void* second = list_->first->next->data;
    EXPECT_EQ(Linklist_FindFirstPointer(list_, second), 1);
    EXPECT_EQ(list_->current, list_->first->next);
    EXPECT_EQ(Linklist_ComparePointer(second, second), 0);
    EXPECT_NE(Linklist_ComparePointer(second, &a_), 0);
}

TEST_F(LinklistTest, CopyMoveAndPop) {
    Linklist_t* other = nullptr;
    ASSERT_EQ(Linklist_Create(&other, "other"), 1);
    ASSERT_EQ(Linklist_AppendCopy(list_, "xy", 3), 1);
    ASSERT_EQ(Linklist_Append(list_, &b_), 1);

    errno = 0;
    // The source comes first. Here other is the source and still empty, which counts as a failure.
    EXPECT_EQ(Linklist_CopyAll(other, list_), 0);  // empty source
    EXPECT_EQ(errno, 2);
    ASSERT_EQ(Linklist_CopyAll(list_, other), 1);
    ASSERT_EQ(Linklist_Count(other), 2);
    EXPECT_TRUE(other->first->copy);
    EXPECT_NE(other->first->data, list_->first->data);  // a fresh copy
    EXPECT_STREQ(static_cast<char*>(other->first->data), "xy");
    EXPECT_EQ(other->last->data, &b_);  // a reference stays a reference

    ASSERT_EQ(Linklist_First(list_), 1);
    // Takes the node out of list_ and adds it at the end of other, which now holds xy, b, xy. The
    // two pops below then return xy and b and leave the first xy.
    ASSERT_EQ(Linklist_MoveCurrent(list_, other), 1);
    EXPECT_EQ(Linklist_Count(list_), 1);
    EXPECT_EQ(Linklist_Count(other), 3);

    char buf[3];
    // The text is delivered into the caller's buffer, sized for two letters and the terminator.
    ASSERT_EQ(Linklist_PopLastCopy(other, buf, 3), 1);
    EXPECT_STREQ(buf, "xy");
    void* d = nullptr;
    ASSERT_EQ(Linklist_PopLast(other, &d), 1);
    EXPECT_EQ(d, &b_);
    EXPECT_EQ(Linklist_Count(other), 1);
    ASSERT_EQ(Linklist_Destroy(&other), 1);
}

// Returns the remainder, so even numbers give 0 and odd positive ones give 1. Linklist_ForEach
// counts the zeros, hence 2 for the values 1 to 4.
int is_even(void* data) { return *static_cast<int*>(data) % 2; }

TEST_F(LinklistTest, ForEachAndArgs) {
    errno = 0;
    // An empty list gives -1, which stays distinct from a run in which no callback returned 0.
    EXPECT_EQ(Linklist_ForEach(list_, is_even), -1);  // empty
    abc();
    ASSERT_EQ(Linklist_Append(list_, &d_), 1);
    EXPECT_EQ(Linklist_ForEach(list_, is_even), 2);

    int sum = 0;
    const int zeros = Linklist_ForEachArgs(
        list_,
        [](void* data, int* acc, int bias) {
            *acc += *static_cast<int*>(data) + bias;
            return *static_cast<int*>(data) > 2 ? 0 : 1;
        },
        &sum, 10);
    // The callback returns 0 for 3 and 4. The bias of 10 is added once for each of the four nodes,
    // so the sum is 10 + 40 = 50.
    EXPECT_EQ(zeros, 2);
    EXPECT_EQ(sum, 1 + 2 + 3 + 4 + 40);
    EXPECT_EQ(Linklist_ForEachArgs(nullptr, [](void*) { return 0; }), -1);
}

TEST_F(LinklistTest, InvalidListsAreRefused) {
    errno = 0;
    // The count answers -1 here because 0 is the proper result for a valid empty list.
    EXPECT_EQ(Linklist_Count(nullptr), -1);
    EXPECT_EQ(errno, 17);
    EXPECT_EQ(Linklist_IsValid(nullptr), 0);
    // Everything but the signature is zero, so the refusals below rest on the signature check.
    Linklist_t fake{};
    fake.signature = 1;
    // Gives calls with different parameters one common shape. The lambdas capture nothing and so
    // convert to plain function pointers.
    struct Op {
        const char* name;
        int (*fn)(Linklist_t*);
    } ops[] = {
        {"First", Linklist_First},
        {"Last", Linklist_Last},
        {"Next", Linklist_Next},
        {"Remove", Linklist_Remove},
        {"RemoveAll", Linklist_RemoveAll},
        {"Append", [](Linklist_t* l) { return Linklist_Append(l, nullptr); }},
        {"InsertBefore", [](Linklist_t* l) { return Linklist_InsertBefore(l, nullptr); }},
        {"AppendCopy", [](Linklist_t* l) { return Linklist_AppendCopy(l, "x", 1); }},
        {"FindNextString", [](Linklist_t* l) { return Linklist_FindNextString(l, "x"); }},
    };
    for (const auto& op : ops) {
        errno = 0;
        EXPECT_EQ(op.fn(&fake), 0) << op.name;
        EXPECT_EQ(errno, 17) << op.name;
    }
    EXPECT_EQ(Linklist_ForEach(&fake, is_even), -1);

    Linklist_t* gone = nullptr;
    ASSERT_EQ(Linklist_Create(&gone, "x"), 1);
    ASSERT_EQ(Linklist_Destroy(&gone), 1);
    EXPECT_EQ(gone, nullptr);
    errno = 0;
    // The first Destroy cleared the handle, so a repeated call is refused with 17 and frees
    // nothing twice.
    EXPECT_EQ(Linklist_Destroy(&gone), 0);
    EXPECT_EQ(errno, 17);
}

TEST_F(LinklistTest, AllocationFailureLeavesListUnchanged) {
    abc();
    linklist::test_fail_alloc(1);  // the copy
    errno = 0;
    EXPECT_EQ(Linklist_AppendCopy(list_, "x", 2), 0);
    EXPECT_EQ(errno, 12);
    // Disarms the failure before the list is used again.
    linklist::test_fail_alloc(0);
    EXPECT_EQ(Linklist_Count(list_), 3);

    // The node fails after the copy was made: the copy is freed (ASan).
    linklist::test_fail_alloc(1, 1);
    errno = 0;
    EXPECT_EQ(Linklist_AppendCopy(list_, "x", 2), 0);
    EXPECT_EQ(errno, 12);
    EXPECT_EQ(Linklist_Count(list_), 3);

    errno = 0;
    Linklist_t* none = nullptr;
    // A failed Create must leave the handle null, or a later attempt would be refused as already
    // holding a list.
    linklist::test_fail_alloc(1);
    EXPECT_EQ(Linklist_Create(&none, "n"), 0);
    EXPECT_EQ(errno, 12);
    EXPECT_EQ(none, nullptr);
}

TEST_F(LinklistTest, DumpShowsNameCutAt32) {
    Linklist_t* named = nullptr;
    // Forty characters. The first 32 are the ten digits and the letters a to v, and both the
    // opening and the closing line of the dump show that cut.
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    ASSERT_EQ(Linklist_Create(&named, forty.c_str()), 1);
    int x = 0;
    ASSERT_EQ(Linklist_Append(named, &x), 1);
    ASSERT_EQ(Linklist_AppendCopy(named, "c", 2), 1);
    std::string out;
    {
        // Lives in its own block so that standard output is restored before the comparison. A
        // failure message printed earlier would vanish into the capture.
        testcap::Capture cap;
        EXPECT_EQ(Linklist_Dump(named, nullptr), 1);
        EXPECT_EQ(Linklist_Dump(nullptr, nullptr), 0);
        out = cap.out();
    }
    char node0[80], node1[80];
    // The asterisk marks the current node, which is the first one because the second append left
    // the cursor alone.
    std::snprintf(node0, sizeof node0, "    Node: 000 (Data: %p Copy? FALSE) *\n",
                  static_cast<void*>(&x));
    std::snprintf(node1, sizeof node1, "    Node: 001 (Data: %p Copy?  TRUE)\n", named->last->data);
    const std::string name = forty.substr(0, 32);
    EXPECT_EQ(out, "*** Dump for Linklist_t \"" + name + "\"\n" + node0 + node1 +
                       "*** Dump for Linklist_t \"" + name + "\" done\n" +
                       "*** Dump failed, bad Linklist_t!\n");
    ASSERT_EQ(Linklist_Destroy(&named), 1);
}

}  // namespace
