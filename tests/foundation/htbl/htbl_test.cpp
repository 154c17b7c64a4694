// Hash table: growth by splits, replacement, traversal, clear, allocation
// failures, the byte-order contract of the hash, and a long random run
// checked against std::unordered_map.
#include "foundation/util/htbl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"

namespace {

// Checks the table through its public calls, with the mtx and emi modules reset before and after
// each test so that no context or error carries over. A test creates a table, fills it, compares
// counts, lookups and bucket numbers, and then destroys the table or closes the context it was
// created under. Since a lookup answers 0 for a missing key, the tests that verify values store
// non-zero ones, often the index plus one. Contents are also read back by traversal, and the
// random run repeats each operation on a standard map.
class Htbl : public ::testing::Test {
  protected:
    void SetUp() override {
        mtx_reset_for_tests();
        emi_reset_for_tests();
    }
    void TearDown() override {
        mtx_reset_for_tests();
        emi_reset_for_tests();
    }
    // Walks the whole table and copies it into a map, so the result outlives the table. emplace
    // refuses a key it already holds, which turns an entry returned twice into a failure. The
    // traversal is not closed here because it runs to its end; htbl_tv_close is for one abandoned
    // earlier.
    static std::map<std::string, uintptr_t> traverse(HTBL* t) {
        std::map<std::string, uintptr_t> seen;
        HTBL_TV* tv = htbl_tv_open(t);
        EXPECT_NE(tv, nullptr);
        const char* k = nullptr;
        uintptr_t v = 0;
        while (htbl_tv_next(tv, &k, &v)) EXPECT_TRUE(seen.emplace(k, v).second) << k;
        return seen;
    }
};

using HtblDeathTest = Htbl;

TEST_F(Htbl, FindInsertReplaceDelete) {
    HTBL* t = htbl_create(MTXID_BAD);
    ASSERT_NE(t, HTBLID_BAD);
    EXPECT_EQ(htbl_find(t, "absent"), 0u);
    EXPECT_EQ(htbl_insert(t, "k", 1), 1);
    // The result reports success, not novelty: replacing a value also returns 1, and only the key
    // count shows that nothing was added.
    EXPECT_EQ(htbl_insert(t, "k", 2), 1);
    EXPECT_EQ(htbl_key_count(t), 1u);
    EXPECT_EQ(htbl_find(t, "k"), 2u);
    EXPECT_EQ(htbl_insert(t, "zero", 0), 1);
    EXPECT_EQ(htbl_find(t, "zero"), 0u);  // reads as absent
    EXPECT_EQ(htbl_insert(t, "", 7), 1);
    EXPECT_EQ(htbl_find(t, ""), 7u);
    std::string key = "copied";
    htbl_insert(t, key.c_str(), 9);
    // Changing the caller's buffer after the insert shows that the table holds its own copy of the
    // key.
    key[0] = 'X';
    EXPECT_EQ(htbl_find(t, "copied"), 9u);
    EXPECT_EQ(htbl_delete(t, "k"), 1);
    EXPECT_EQ(htbl_delete(t, "k"), 0);
    EXPECT_EQ(htbl_find(t, "k"), 0u);
    EXPECT_EQ(htbl_destroy(t), 1);
}

TEST_F(Htbl, TheHundredSixtyFirstKeySplitsTheFirstBucket) {
    HTBL* t = htbl_create(MTXID_BAD);
    for (int i = 0; i < 160; ++i)
        ASSERT_EQ(htbl_insert(t, ("key" + std::to_string(i)).c_str(), i + 1), 1);
    // 160 keys in 32 buckets are five per bucket on average; one more key passes that load and
    // adds a single bucket.
    EXPECT_EQ(htbl_bucket_count(t), 32u);
    htbl_insert(t, "key160", 161);
    EXPECT_EQ(htbl_bucket_count(t), 33u);
    htbl_insert(t, "key0", 5);  // a replacement adds no key and splits nothing
    EXPECT_EQ(htbl_bucket_count(t), 33u);
    // Starts at 1 because key0 now holds 5. The lookups show that keys are still found after the
    // split.
    for (int i = 1; i <= 160; ++i)
        EXPECT_EQ(htbl_find(t, ("key" + std::to_string(i)).c_str()), uintptr_t(i + 1));
    htbl_destroy(t);
}

TEST_F(Htbl, TraversalReturnsEveryEntryOnceAcrossSplits) {
    MTXID parent = mtx_open(__FILE__, __LINE__);
    HTBL* t = htbl_create(parent);
    // The table is reused, so every size after the first starts with the buckets left by the one
    // before. At five keys per bucket 7000 keys would ask for 1400 buckets, but the count stops at
    // 1024.
    for (int n : {0, 1, 161, 2000, 7000}) {  // 7000 keys pass the 1024-bucket limit
        htbl_clear(t);
        for (int i = 0; i < n; ++i) htbl_insert(t, ("k" + std::to_string(i)).c_str(), i + 1);
        auto seen = traverse(t);
        ASSERT_EQ(seen.size(), static_cast<size_t>(n));
        // A key missing from the map would be created here with value 0, which never equals i + 1,
        // so it still fails.
        for (int i = 0; i < n; ++i) EXPECT_EQ(seen["k" + std::to_string(i)], uintptr_t(i + 1));
    }
    EXPECT_EQ(htbl_bucket_count(t), 1024u);
    HTBL_TV* tv = htbl_tv_open(t);
    EXPECT_EQ(htbl_tv_next(tv, nullptr, nullptr), 1);
    EXPECT_EQ(htbl_tv_close(tv), 1);  // abandoned early
    mtx_close(parent);                // takes the table with it
}

TEST_F(Htbl, ClearEmptiesButKeepsTheBuckets) {
    HTBL* t = htbl_create(MTXID_BAD);
    for (int i = 0; i < 500; ++i) htbl_insert(t, std::to_string(i).c_str(), 1);
    // 500 keys are well past the first split, so this count differs from that of a new table, and
    // a clear that went back to 32 buckets would be noticed.
    size_t buckets = htbl_bucket_count(t);
    EXPECT_EQ(htbl_clear(t), 1);
    EXPECT_EQ(htbl_key_count(t), 0u);
    EXPECT_EQ(htbl_bucket_count(t), buckets);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(htbl_find(t, std::to_string(i).c_str()), 0u);
    EXPECT_TRUE(traverse(t).empty());
    htbl_insert(t, "again", 3);
    EXPECT_EQ(htbl_find(t, "again"), 3u);
    htbl_destroy(t);
}

// Bytes count as signed 8-bit values: this order holds on every compiler.
TEST_F(Htbl, BucketOrderTakesBytesAsSigned) {
    HTBL* t = htbl_create(MTXID_BAD);
    for (const char* k : {"\x80x", "zz", "\x7f", "\xff", "a"}) htbl_insert(t, k, 1);
    std::vector<std::string> order;
    HTBL_TV* tv = htbl_tv_open(t);
    const char* k;
    while (htbl_tv_next(tv, &k, nullptr)) order.push_back(k);
    // Bytes 0x80 and 0xff are -128 and -1 when signed but 128 and 255 when unsigned, and plain
    // char differs between platforms. Five keys cause no split, so the order comes from the hash
    // over the first 32 buckets.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "\xff", "zz", "\x80x", "\x7f"}));
    htbl_destroy(t);
}

// Declines a retry, so that a refused allocation comes back to the caller as a failure.
int give_up() { return 0; }

TEST_F(Htbl, AllocationFailures) {
    mtx_set_retry_func(give_up);
    int made_count = 0;
    for (int skip = 0; skip < 8; ++skip) {  // a failure at each step of creation
        // Lets skip allocations succeed and then fails one, so the loop moves the failure one step
        // further each time.
        mtx_test_fail_heap(1, skip);
        HTBL* made = htbl_create(MTXID_BAD);
        // Needed when creation made fewer allocations than skip: the unused failure would
        // otherwise hit a later call.
        mtx_test_fail_heap(0);
        if (made != HTBLID_BAD) {
            ++made_count;
            htbl_destroy(made);
        }
        // Failed or destroyed, the table's two contexts are free again.
        MTXID a = mtx_open(__FILE__, __LINE__);
        MTXID b = mtx_open(__FILE__, __LINE__);
        // A context still held by the table would push one of these two ids to 2 or beyond.
        EXPECT_LT(a, 2) << skip;
        EXPECT_LT(b, 2) << skip;
        mtx_close(a);
        mtx_close(b);
    }
    // Both outcomes must occur, which shows that eight rounds reach past the last allocation of a
    // creation.
    EXPECT_GT(made_count, 0);
    EXPECT_LT(made_count, 8);
    HTBL* t = htbl_create(MTXID_BAD);
    ASSERT_NE(t, HTBLID_BAD);
    mtx_test_fail_heap(1);
    EXPECT_EQ(htbl_insert(t, "x", 1), 0);
    EXPECT_EQ(htbl_find(t, "x"), 0u);
    for (int i = 0; i < 160; ++i) htbl_insert(t, std::to_string(i).c_str(), i + 1);
    // The 161st entry is made, the second segment is not: no split.
    mtx_test_fail_heap(1, 1);
    EXPECT_EQ(htbl_insert(t, "160", 161), 1);
    EXPECT_EQ(htbl_bucket_count(t), 32u);
    // The split was only put off: the key count is still above the limit, so this insert tries
    // again.
    htbl_insert(t, "161", 162);  // the next insert splits
    EXPECT_EQ(htbl_bucket_count(t), 33u);
    // 160 keys plus "160" and "161"; the refused "x" left no entry behind.
    EXPECT_EQ(traverse(t).size(), 162u);
    mtx_test_fail_heap(1);
    EXPECT_EQ(htbl_tv_open(t), nullptr);
    mtx_set_retry_func(nullptr);
    htbl_destroy(t);
}

TEST_F(HtblDeathTest, DestroyedTableAsserts) {
    // The statement runs in a child process, so the abort does not end the test program. The
    // zeroed block stands for anything that is not a live table.
    EXPECT_DEATH(
        {
            MTXID m = mtx_open(__FILE__, __LINE__);
            void* fake = mtx_alloc(m, 1024);  // not a table
            std::memset(fake, 0, 1024);
            htbl_find(static_cast<HTBL*>(fake), "x");
        },
        "Assertion failed: .*, file src/util/htbl");
}

TEST_F(Htbl, RandomRunMatchesUnorderedMap) {
    // The fixed seed gives the same keys and steps on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    std::vector<std::string> pool;
    for (int i = 0; i < 20000; ++i) {
        std::string k;
        size_t len = rng() % 12;
        // Lengths run from 0 to 11 and bytes from 1 to 255. A zero byte would cut the key for the
        // table but not for the model.
        for (size_t j = 0; j < len; ++j) k += static_cast<char>(1 + rng() % 255);
        pool.push_back(k);
    }
    HTBL* t = htbl_create(MTXID_BAD);
    std::unordered_map<std::string, uintptr_t> model;
    for (int step = 0; step < 100000; ++step) {
        const std::string& k = pool[rng() % pool.size()];
        switch (rng() % 4) {
            case 0:
            case 1: {
                // The added 1 avoids the value 0, which reads as absent.
                uintptr_t v = 1 + rng();
                ASSERT_EQ(htbl_insert(t, k.c_str(), v), 1);
                model[k] = v;
                break;
            }
            case 2:
                // erase returns the number of elements removed, 0 or 1, so both sides must agree
                // on whether the key was there.
                ASSERT_EQ(htbl_delete(t, k.c_str()), model.erase(k) == 1 ? 1 : 0);
                break;
            default: {
                auto it = model.find(k);
                ASSERT_EQ(htbl_find(t, k.c_str()), it == model.end() ? 0 : it->second);
            }
        }
    }
    EXPECT_EQ(htbl_key_count(t), model.size());
    auto seen = traverse(t);
    EXPECT_EQ(seen.size(), model.size());
    for (const auto& [k, v] : model) EXPECT_EQ(seen[k], v);
    htbl_destroy(t);
}

}  // namespace
