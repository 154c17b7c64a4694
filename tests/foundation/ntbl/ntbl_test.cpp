// Name table: ids, replacement, deletion moving the last entry, search by
// id, clear keeping the id counter, traversal and allocation failures.
#include "foundation/util/ntbl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"

namespace {

// Fills a name table by name, then reads it back by name, by id and by traversal, which lets the
// tests compare entry order as well as contents. Each test gets a new table without a parent
// context, and the context reset afterwards disposes of whatever is left. Ids come from a counter
// that moves on with each new name, while an entry's position can change on deletion. Heap
// failures are armed through the memory contexts, just before the call that should fail.
class Ntbl : public ::testing::Test {
  protected:
    void SetUp() override {
        mtx_reset_for_tests();
        emi_reset_for_tests();
        t = ntbl_create(MTXID_BAD);
        ASSERT_NE(t, nullptr);
    }
    void TearDown() override {
        mtx_reset_for_tests();
        emi_reset_for_tests();
    }
    // Lists id and name in storage order. The loop can stop on id 0 because entries are numbered
    // from 1.
    std::vector<std::pair<int32_t, std::string>> entries() {
        std::vector<std::pair<int32_t, std::string>> out;
        NTBL_TV* tv = ntbl_tv_open(t);
        const char* name;
        while (int32_t id = ntbl_tv_next(tv, &name, nullptr)) out.emplace_back(id, name);
        return out;
    }
    NTBL* t = nullptr;
};

TEST_F(Ntbl, IdsCountFromOneAndReAddingKeepsTheId) {
    EXPECT_EQ(ntbl_add(t, "first", 10), 1);
    EXPECT_EQ(ntbl_add(t, "second", 20), 2);
    EXPECT_EQ(ntbl_add(t, "first", 11), 1);
    EXPECT_EQ(ntbl_find(t, "first"), 11u);
    EXPECT_EQ(ntbl_find(t, "second"), 20u);
    EXPECT_EQ(ntbl_find(t, "absent"), 0u);
    EXPECT_EQ(ntbl_find(t, "First"), 0u);  // names are compared exactly
}

TEST_F(Ntbl, DeletionMovesTheLastEntryIntoTheHole) {
    ntbl_add(t, "a", 1);
    ntbl_add(t, "b", 2);
    ntbl_add(t, "c", 3);
    EXPECT_EQ(ntbl_delete(t, "a"), 1);
    EXPECT_EQ(ntbl_delete(t, "a"), 0);
    // Deleting a from a, b, c puts c into slot 0, so the ids now read 3, 2. A lookup by id
    // therefore cannot count on ascending order.
    EXPECT_EQ(entries(), (std::vector<std::pair<int32_t, std::string>>{{3, "c"}, {2, "b"}}));
    const char* name = nullptr;
    uintptr_t value = 0;
    EXPECT_EQ(ntbl_by_id(t, 3, &name, &value), 1);
    EXPECT_STREQ(name, "c");
    EXPECT_EQ(value, 3u);
    // Both output pointers may be null when the question is just whether the id exists.
    EXPECT_EQ(ntbl_by_id(t, 2, nullptr, nullptr), 1);
    EXPECT_EQ(ntbl_by_id(t, 1, nullptr, nullptr), 0);
    EXPECT_EQ(ntbl_by_id(t, 0, nullptr, nullptr), 0);
    EXPECT_EQ(ntbl_by_id(t, -5, nullptr, nullptr), 0);
    EXPECT_EQ(ntbl_delete(t, "b"), 1);  // the last entry itself
    EXPECT_EQ(entries(), (std::vector<std::pair<int32_t, std::string>>{{3, "c"}}));
    EXPECT_EQ(ntbl_add(t, "a", 9), 4);  // a deleted name comes back with a new id
}

TEST_F(Ntbl, ClearKeepsTheIdCounter) {
    ntbl_add(t, "a", 1);
    ntbl_add(t, "b", 2);
    EXPECT_EQ(ntbl_clear(t), 1);
    EXPECT_EQ(ntbl_find(t, "a"), 0u);
    EXPECT_TRUE(entries().empty());
    // Ids 1 and 2 were used before the clear, so the returning name gets 3.
    EXPECT_EQ(ntbl_add(t, "a", 5), 3);
    EXPECT_EQ(ntbl_find(t, "a"), 5u);
}

TEST_F(Ntbl, GrowsPastItsFirstCapacity) {
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(ntbl_add(t, ("n" + std::to_string(i)).c_str(), i), i + 1);
    for (int i = 0; i < 100; ++i) {
        const char* name;
        ASSERT_EQ(ntbl_by_id(t, i + 1, &name, nullptr), 1);
        EXPECT_EQ(name, "n" + std::to_string(i));
        // The value of n0 is 0, the same answer ntbl_find gives for an absent name. For that entry
        // the lookup by id is what proves it is there.
        EXPECT_EQ(ntbl_find(t, name), uintptr_t(i));
    }
    EXPECT_EQ(entries().size(), 100u);
    EXPECT_EQ(ntbl_destroy(t), 1);
}

// Declines the retry, so an armed failure comes straight back to the table code.
int give_up() { return 0; }

TEST_F(Ntbl, AllocationFailures) {
    mtx_set_retry_func(give_up);
    mtx_test_fail_heap(1);
    EXPECT_EQ(ntbl_add(t, "x", 1), 0);  // the name's copy
    EXPECT_EQ(ntbl_find(t, "x"), 0u);
    EXPECT_EQ(ntbl_add(t, "x", 1), 1);  // the failure used no id
    // With x these make ten entries holding ids 1 to 10. The next name fails once and then gets
    // 11, so a failed growth uses up no id either.
    for (int i = 0; i < 9; ++i) ntbl_add(t, std::to_string(i).c_str(), 1);
    mtx_test_fail_heap(1);
    EXPECT_EQ(ntbl_add(t, "eleventh", 1), 0);  // the array cannot grow
    EXPECT_EQ(ntbl_add(t, "eleventh", 1), 11);
    mtx_test_fail_heap(1);
    EXPECT_EQ(ntbl_create(MTXID_BAD), nullptr);
    mtx_set_retry_func(nullptr);
}

TEST_F(Ntbl, ClosingTheParentEndsTheTable) {
    MTXID parent = mtx_open(__FILE__, __LINE__);
    NTBL* child = ntbl_create(parent);
    ntbl_add(child, "kept", 1);
    NTBL_TV* tv = ntbl_tv_open(child);  // abandoned: freed with the table
    ASSERT_NE(tv, nullptr);
    // The child table's memory goes with the parent. Both child and tv dangle from here on and
    // must not be used.
    mtx_close(parent);
    SUCCEED();
}

TEST(NtblDeathTest, WrongSignatureAsserts) {
    mtx_reset_for_tests();
    MTXID m = mtx_open(__FILE__, __LINE__);
    void* fake = mtx_alloc(m, 1024);
    // Zeroed so that the signature check reads defined bytes that do not match, not leftovers from
    // the heap.
    std::memset(fake, 0, 1024);
    EXPECT_DEATH(ntbl_find(static_cast<NTBL*>(fake), "x"),
                 "Assertion failed: .*, file src/util/ntbl");
    mtx_reset_for_tests();
}

}  // namespace
