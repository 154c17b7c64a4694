// The object-version cache: growth of the permanent part, the ring, the
// saved text form of the permanent part and its bounded load, control row
// 5, and the refresh of a record read again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "db/dbi/dbat.h"
#include "db/dbi/dbs.h"
#include "fixtures/cv_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"

using cv_fixture::StoreTest;

namespace {

// Drives the object-version cache directly and checks what its lookups, positions and saved text
// show. With permanent mode on, added or fetched records go to the permanent part at the front;
// with it off, new ones go to the ring that follows. The functions share one cache, so tests that
// need a known start reset it and allocate it again. The saved form is a null-ended list of
// strings, seven to a record, that must load back to the same records or be refused whole. Control
// row 5 holds the state of that saved form.
class CvCache : public StoreTest {
  protected:
    // A ring or permanent record that no row backs.
    CVINFO* add(CVID id) {
        // The name is built from the id, so a test can tell that a lookup returned the right
        // record: id 300 gives "n300".
        return dbcv_cache_add(id, "225", 1, 2, "o", 0, 0, "s", "t", "n" + std::to_string(id), "1",
                              0, 0, 0, 0, 0);
    }
    // Valid records holding the id (the scan invalidates them as it counts).
    int records_of(CVID id) {
        int n = 0;
        // Clearing valid makes the next lookup pass over the record; without it the loop would not
        // end. The id is no longer cached after the count, so call this last.
        while (CVINFO* r = dbcv_cache_lookup(id, 0)) {
            r->valid = 0;
            ++n;
        }
        return n;
    }
    std::vector<std::string> as_vector(char** list) {
        std::vector<std::string> v;
        // A null list gives an empty vector. The strings are copied, so the result does not depend
        // on the memory context the list came from.
        for (size_t i = 0; list && list[i]; ++i) v.emplace_back(list[i]);
        return v;
    }
};

TEST_F(CvCache, PermanentPartGrowsByHalf) {
    struct Case {
        bool verbose;
        int32_t msg;
    };
    for (Case c : {Case{false, 0}, Case{true, 14610}}) {
        dbcv_reset_for_tests();
        ASSERT_TRUE(dbcv_cache_alloc());
        emi_reset_for_tests();
        dbi_state().verbose = c.verbose;
        dbs_set_perm_cache_mode(true);
        // 511 records leave the capacity at 512. The 512th fills it and the growth comes at once,
        // not with the 513th: 512 + 256 = 768.
        for (CVID id = 1; id < 512; ++id) add(id);
        EXPECT_EQ(dbcv_cache_capacity(), 512);
        EXPECT_TRUE(emi_empty(0));
        add(512);
        EXPECT_EQ(dbcv_cache_capacity(), 768);
        EXPECT_EQ(dbcv_cache_perm_end(), 512);
        // The growth is reported in verbose mode only. With no message on the stack the top
        // severity reads 5; message 14610 has severity 2.
        EXPECT_EQ(top_msg(), c.msg);
        EXPECT_EQ(emi_topsev(0), c.msg ? 2 : 5);
        // Records before the growth are still there.
        ASSERT_NE(dbcv_cache_lookup(1, 0), nullptr);
        EXPECT_TRUE(dbcv_is_permanent(1));
        EXPECT_STREQ(dbcv_cache_lookup(300, 0)->name, "n300");
        dbs_set_perm_cache_mode(false);
        EXPECT_EQ(dbcv_cache_capacity(), 768);  // 256 ring records left
    }
}

TEST_F(CvCache, TurningPermanentModeOffMakesRoomForTheRing) {
    struct Case {
        int permanent;
        int capacity_after;
    };
    // The ring needs at least 256 slots when the mode goes off. 700 permanent records leave 768 -
    // 700 = 68, so the capacity becomes 700 + 256 = 956; 500 leave 268, which is enough, so it
    // stays at 768.
    for (Case c : {Case{700, 956}, Case{500, 768}}) {
        dbcv_reset_for_tests();
        ASSERT_TRUE(dbcv_cache_alloc());
        // A capacity of 768 from an earlier permanent part, then a new one.
        dbs_set_perm_cache_mode(true);
        for (CVID id = 1; id <= 512; ++id) add(id);
        dbs_set_perm_cache_mode(false);
        // Allocating again starts a new permanent part but keeps the grown capacity, which is why
        // even 500 records are found in 768 slots below.
        ASSERT_TRUE(dbcv_cache_alloc());
        dbs_set_perm_cache_mode(true);
        for (CVID id = 1; id <= c.permanent; ++id) add(id);
        ASSERT_EQ(dbcv_cache_capacity(), 768);
        dbs_set_perm_cache_mode(false);
        EXPECT_EQ(dbcv_cache_capacity(), c.capacity_after) << c.permanent;
        EXPECT_TRUE(dbcv_has_perm_cache());
    }
}

TEST_F(CvCache, RingWrapsToTheEndOfThePermanentPart) {
    dbs_set_perm_cache_mode(true);
    for (CVID id = 1; id <= 3; ++id) add(id);
    dbs_set_perm_cache_mode(false);
    ASSERT_EQ(dbcv_cache_capacity(), 512);
    EXPECT_EQ(dbcv_cache_fill_pos(), 3);
    // Ids 100 to 608 are 509 records and fill slots 3 to 511 exactly. The next position is then 3,
    // the first slot after the permanent records, and not 0.
    for (CVID id = 100; id < 100 + 509; ++id) add(id);
    EXPECT_EQ(dbcv_cache_fill_pos(), 3);  // wrapped past the end
    add(9000);                            // overwrites the oldest ring record
    EXPECT_EQ(dbcv_cache_lookup(100, 0), nullptr);
    EXPECT_NE(dbcv_cache_lookup(101, 0), nullptr);
    for (CVID id = 1; id <= 3; ++id) EXPECT_TRUE(dbcv_is_permanent(id));
    EXPECT_FALSE(dbcv_is_permanent(9000));
    // Clearing the caches empties the ring only.
    dbs_clear_caches();
    EXPECT_EQ(dbcv_cache_lookup(9000, 0), nullptr);
    EXPECT_NE(dbcv_cache_lookup(2, 0), nullptr);
    // Adding 9000 had moved the position on to 4; clearing sets it back to the start of the ring.
    EXPECT_EQ(dbcv_cache_fill_pos(), 3);
}

TEST_F(CvCache, SaveAndLoadRoundTripEveryField) {
    int32_t plain = make_cv("plain", "file", nullptr, -1);
    int32_t rich = make_cv("rich", "file", "R1", 1);
    begin();
    ASSERT_TRUE(dbcv_set_supertype(rich, 77));
    ASSERT_TRUE(dbcv_set_type(rich, 66));
    ASSERT_TRUE(commit());
    // Plain SQL changes the row behind the cache's back, so the records must be read again after
    // this for the new values to be saved.
    ASSERT_TRUE(exec("update compver set has_model = 55, is_asm = 1, is_model = 1 where id = " +
                     std::to_string(rich)));
    dbs_clear_caches();
    dbs_set_perm_cache_mode(true);
    ASSERT_NE(dbcv_fetch_cvinfo(plain), nullptr);
    ASSERT_NE(dbcv_fetch_cvinfo(rich), nullptr);
    dbs_set_perm_cache_mode(false);
    int32_t rel = dbcv_cache_lookup(rich, 0)->release_id;
    ASSERT_GT(rel, 0);

    MTXID m = mtx_open(__FILE__, __LINE__);
    std::vector<std::string> saved = as_vector(dbcv_get_perm_cache(m));
    // Two records of seven strings each. The first string holds ten numbers joined by ';',
    // beginning with the id and ending with the release id; the other six are status, owner,
    // subsystem, type, name and version.
    ASSERT_EQ(saved.size(), 14u);
    EXPECT_EQ(saved[0], std::to_string(plain) + ";1000;1000;0;0;-1;0;0;0;0");
    EXPECT_EQ(saved[7], std::to_string(rich) + ";1000;1000;1;1;1;66;55;77;" + std::to_string(rel));
    EXPECT_EQ((std::vector<std::string>(saved.begin() + 1, saved.begin() + 7)),
              (std::vector<std::string>{"225", "alice", "sub", "file", "plain", "1"}));

    // A later process: nothing cached, then the saved list loaded.
    dbcv_reset_for_tests();
    ASSERT_TRUE(dbcv_cache_alloc());
    // The pointers refer to the strings in saved, which must stay unchanged until the load is
    // done. The null pointer marks the end of the list.
    std::vector<const char*> list;
    for (const std::string& s : saved) list.push_back(s.c_str());
    list.push_back(nullptr);
    ASSERT_EQ(dbcv_set_perm_cache(list.data()), 1);
    EXPECT_FALSE(dbs_perm_cache_mode());
    EXPECT_EQ(dbcv_cache_perm_end(), 2);
    clear_log();
    EXPECT_EQ(dbcv_is_product(plain), -1);
    EXPECT_EQ(dbcv_supertype(plain), 0);
    EXPECT_EQ(dbcv_release_name(plain), nullptr);
    EXPECT_EQ(dbcv_supertype(rich), 77);
    EXPECT_EQ(dbcv_type(rich), 66);
    EXPECT_EQ(dbcv_model(rich), 55);
    EXPECT_EQ(dbcv_is_asm(rich), 1);
    EXPECT_EQ(dbcv_is_model(rich), 1);
    EXPECT_EQ(dbcv_is_product(rich), 1);
    EXPECT_STREQ(dbcv_full_name(rich), "sub/file/rich/1");
    EXPECT_TRUE(dbcv_is_permanent(rich));
    // The values above came from the loaded records without reading a row. The release name is
    // asked for after this check because the saved form holds only the release id.
    EXPECT_EQ(count_prefix("EXECUTE INTO cvinfo_qid"), 0);
    EXPECT_STREQ(dbcv_release_name(rich), "R1");
    EXPECT_EQ(as_vector(dbcv_get_perm_cache(m)), saved);
    mtx_close(m);
}

TEST_F(CvCache, ADroppedRecordIsNotSaved) {
    int32_t a = make_cv("a"), b = make_cv("b");
    dbs_set_perm_cache_mode(true);
    dbcv_fetch_cvinfo(a);
    dbcv_fetch_cvinfo(b);
    dbs_set_perm_cache_mode(false);
    begin();
    ASSERT_TRUE(dbcv_delete(a));
    ASSERT_TRUE(commit());
    MTXID m = mtx_open(__FILE__, __LINE__);
    std::vector<std::string> saved = as_vector(dbcv_get_perm_cache(m));
    // Seven strings are one record: the deleted one leaves no gap and no empty group in the list.
    ASSERT_EQ(saved.size(), 7u);
    EXPECT_EQ(saved[0].substr(0, saved[0].find(';')), std::to_string(b));
    mtx_close(m);
}

TEST_F(CvCache, MalformedListsFailAndKeepNoPermanentRecord) {
    const std::string good = "10001;1;2;0;0;0;0;0;0;0";
    struct Case {
        const char* what;
        std::vector<const char*> list;
    };
    // Each list breaks one rule: seven strings to a record, exactly ten numbers in the first
    // string, digits only, no empty number, and a value within 32 bits. 2147483648 is one more
    // than the largest allowed.
    const std::vector<Case> cases = {
        {"group of 5 strings", {good.c_str(), "s", "o", "sub", "t", nullptr}},
        {"missing ';'", {"10001;1;2;0;0;0;0;0;0", "s", "o", "sub", "t", "n", "v", nullptr}},
        {"12x", {"12x;1;2;0;0;0;0;0;0;0", "s", "o", "sub", "t", "n", "v", nullptr}},
        {"2^31", {"10001;2147483648;2;0;0;0;0;0;0;0", "s", "o", "sub", "t", "n", "v", nullptr}},
        {"trailing field", {"10001;1;2;0;0;0;0;0;0;0;9", "s", "o", "sub", "t", "n", "v", nullptr}},
        {"empty number", {"10001;;2;0;0;0;0;0;0;0", "s", "o", "sub", "t", "n", "v", nullptr}},
    };
    for (const Case& c : cases) {
        // A good record first, so a half-loaded part would show.
        std::vector<const char*> list = {good.c_str(), "s", "o", "sub", "t", "n", "v"};
        // The good record has no null pointer of its own; the one at the end of the case's list
        // ends the joined list.
        list.insert(list.end(), c.list.begin(), c.list.end());
        EXPECT_EQ(dbcv_set_perm_cache(list.data()), 0) << c.what;
        EXPECT_FALSE(dbs_perm_cache_mode()) << c.what;
        EXPECT_FALSE(dbcv_has_perm_cache()) << c.what;
        EXPECT_EQ(dbcv_cache_lookup(10001, 0), nullptr) << c.what;
    }
    // -1 and the 32-bit bounds are numbers.
    std::vector<const char*> ok = {
        "-2147483648;2147483647;-1;0;0;-1;0;0;0;0", "s", "o", "sub", "t", "n", "v", nullptr};
    EXPECT_EQ(dbcv_set_perm_cache(ok.data()), 1);
    // The smallest 32-bit number is kept as an id with its sign, and the second number of the
    // string is the creation time.
    ASSERT_NE(dbcv_cache_lookup(INT32_MIN, 0), nullptr);
    EXPECT_EQ(dbcv_cache_lookup(INT32_MIN, 0)->create_time, INT32_MAX);
}

TEST_F(CvCache, ControlRowFive) {
    // Missing: inserted with "2" (and nextid 0).
    EXPECT_EQ(dbs_perm_cache_state(), 2);
    EXPECT_EQ(text("select info from control where id = 5"), "2");
    EXPECT_EQ(scalar("select nextid from control where id = 5"), 0);
    // NULL: set to "2", not inserted again.
    ASSERT_TRUE(exec("update control set info = NULL where id = 5"));
    EXPECT_EQ(dbs_perm_cache_state(), 2);
    EXPECT_TRUE(emi_empty(0));
    EXPECT_EQ(text("select info from control where id = 5"), "2");
    EXPECT_EQ(scalar("select count(*) from control where id = 5"), 1);
    // Only "1" and "3" are read as themselves; an unknown number or an empty text falls back to 2,
    // the state for a saved cache that is out of date.
    for (auto [info, state] : {std::pair{"1", 1}, {"3", 3}, {"2", 2}, {"9", 2}, {"", 2}}) {
        ASSERT_TRUE(exec(std::string("update control set info = '") + info + "' where id = 5"));
        EXPECT_EQ(dbs_perm_cache_state(), state) << info;
    }
    begin();
    EXPECT_EQ(dbs_set_perm_cache_state(3), 1);
    EXPECT_EQ(dbs_perm_cache_state(), 3);
    // A state outside the known ones is not refused: the call still returns 1, but "2" is stored
    // in place of 7.
    EXPECT_EQ(dbs_set_perm_cache_state(7), 1);
    EXPECT_EQ(text("select info from control where id = 5"), "2");
    ASSERT_TRUE(commit());
}

TEST_F(CvCache, ChangingAPermanentRecordMarksTheSavedCacheOutOfDate) {
    int32_t id = make_cv("p");
    int32_t ring = make_cv("r");
    // The row has to start at '1'. Without it the state would already read as 2 and the change
    // below would prove nothing.
    ASSERT_TRUE(exec("insert into control ( id , nextid , info ) values ( 5 , 0 , '1' )"));
    dbs_set_perm_cache_mode(true);
    dbcv_fetch_cvinfo(id);
    dbs_set_perm_cache_mode(false);
    dbcv_fetch_cvinfo(ring);
    begin();
    // Only permanent records are part of the saved form, so a change to a ring record leaves the
    // row alone.
    ASSERT_TRUE(dbcv_set_status(ring, "300"));
    EXPECT_EQ(text("select info from control where id = 5"), "1");
    ASSERT_TRUE(dbcv_set_status(id, "300"));
    EXPECT_EQ(text("select info from control where id = 5"), "2");
    ASSERT_TRUE(commit());
}

TEST_F(CvCache, ReadingACachedIdAgainKeepsOneRecord) {
    int32_t id = make_cv("twice");
    dbs_set_perm_cache_mode(true);
    CVINFO* first = dbcv_fetch_cvinfo(id);
    dbs_set_perm_cache_mode(false);
    ASSERT_NE(first, nullptr);
    // The update goes past the cache, so the record is now stale. Permanent mode is off for the
    // next fetch, which must still refresh the permanent slot and not add a second copy to the
    // ring.
    ASSERT_TRUE(exec("update compver set status = '400' where id = " + std::to_string(id)));
    CVINFO* again = dbcv_fetch_cvinfo(id);
    EXPECT_EQ(again, first);  // the same slot, refreshed
    EXPECT_STREQ(again->status, "400");
    EXPECT_TRUE(dbcv_is_permanent(id));
    EXPECT_EQ(records_of(id), 1);
}

TEST_F(CvCache, FailedAllocationFailsTheOpen) {
    close();
    dbcv_reset_for_tests();
    dbat_reset_for_tests();
    // Heap requests fail until the hook is set back to 0. The call after that must succeed, so a
    // failed allocation may leave nothing behind that blocks a retry.
    mtx_test_fail_heap(1);
    EXPECT_EQ(dbcv_cache_alloc(), 0);
    mtx_test_fail_heap(0);
    EXPECT_EQ(dbcv_cache_alloc(), 1);
    EXPECT_EQ(dbcv_cache_capacity(), 512);
}

}  // namespace
