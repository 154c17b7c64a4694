// The caches after work is rolled back and after another database is
// opened: no record may answer with values the database no longer holds.
#include <gtest/gtest.h>

#include <string>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbat.h"
#include "db/dbi/dbs.h"
#include "db/dbi/dbt.h"
#include "fixtures/cv_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"

using cv_fixture::StoreTest;

namespace {

// Fills the object-version, attribute and release caches, then ends the work by cancel, close or a
// change of database, and checks that the answers match the rows again. Values are usually read
// once inside the work, so that the caches really hold what the rollback takes away. Several tests
// clear the statement log after the event: an empty log then shows that an answer came from a
// cache, and a counted statement shows that it was read afresh. Permanent records need more than
// being dropped, since they must keep their place when their row survives.
class CacheEvents : public StoreTest {
  protected:
    // Reading the object and its attributes while permanent mode is on puts both into the
    // permanent parts of their caches. The function returns void because the ASSERT macros need
    // that.
    void make_permanent(CVID owner) {
        MTXID m = mtx_open(__FILE__, __LINE__);
        dbs_set_perm_cache_mode(true);
        ASSERT_NE(dbcv_fetch_cvinfo(owner), nullptr);
        dbat_get_attrs(owner, 0, m);
        dbs_set_perm_cache_mode(false);
        mtx_close(m);
        ASSERT_TRUE(dbcv_is_permanent(owner));
    }
};

TEST_F(CacheEvents, CancelledStatusReadsTheOldOne) {
    int32_t ring = make_cv("ring"), perm = make_cv("perm");
    dbs_set_perm_cache_mode(true);
    dbcv_fetch_cvinfo(perm);
    dbs_set_perm_cache_mode(false);
    // This read places the object in the ring before the work starts, so the cancel has a cached
    // record to correct as well as the permanent one.
    ASSERT_STREQ(dbcv_status(ring), "225");
    begin();
    ASSERT_TRUE(dbcv_set_status(ring, "999"));
    ASSERT_TRUE(dbcv_set_status(perm, "999"));
    ASSERT_STREQ(dbcv_status(ring), "999");
    cancel();
    EXPECT_STREQ(dbcv_status(ring), "225");
    EXPECT_STREQ(dbcv_status(perm), "225");
    EXPECT_TRUE(dbcv_is_permanent(perm));  // read again where it stands
    // A committed change stays.
    begin();
    ASSERT_TRUE(dbcv_set_status(perm, "300"));
    ASSERT_TRUE(commit());
    EXPECT_STREQ(dbcv_status(perm), "300");
}

TEST_F(CacheEvents, PermanentRecordsDroppedOrAddedInCancelledWork) {
    int32_t kept = make_cv("kept");
    dbs_set_perm_cache_mode(true);
    ASSERT_NE(dbcv_fetch_cvinfo(kept), nullptr);
    dbs_set_perm_cache_mode(false);

    // Deleted, then cancelled: the row is back, and so is its permanent record.
    begin();
    ASSERT_TRUE(dbcv_delete(kept));
    ASSERT_EQ(dbcv_cache_lookup(kept, 0), nullptr);
    cancel();
    // Cleared after the cancel, so a row read by the lookups below would be counted. None is: the
    // cancel itself has already put the record back.
    clear_log();
    ASSERT_NE(dbcv_cache_lookup(kept, 0), nullptr);
    EXPECT_TRUE(dbcv_is_permanent(kept));
    EXPECT_STREQ(dbcv_owner(kept), "alice");
    EXPECT_EQ(count_prefix("EXECUTE INTO cvinfo_qid"), 0);

    // Added to the permanent part for a row of the cancelled work: dropped.
    begin();
    // The row exists only inside the open work. Fetching it in permanent mode gives a permanent
    // record whose row the cancel then takes away.
    int32_t lost = dbcv_create("sub", "file", "lost", "1", "o", "225", 1, 0, 0, 0, 0, 0, nullptr);
    ASSERT_NE(lost, 0);
    dbs_set_perm_cache_mode(true);
    ASSERT_NE(dbcv_fetch_cvinfo(lost), nullptr);
    dbs_set_perm_cache_mode(false);
    ASSERT_TRUE(dbcv_is_permanent(lost));
    cancel();
    EXPECT_EQ(dbcv_cache_lookup(lost, 0), nullptr);
    EXPECT_TRUE(dbcv_is_permanent(kept));
    // The saved part names only the record still backed by a row.
    MTXID m = mtx_open(__FILE__, __LINE__);
    char** saved = dbcv_get_perm_cache(m);
    ASSERT_NE(saved, nullptr);
    ASSERT_NE(saved[0], nullptr);
    EXPECT_EQ(std::string(saved[0]).substr(0, std::string(saved[0]).find(';')),
              std::to_string(kept));
    size_t n = 0;
    while (saved[n]) ++n;
    // Seven strings make one record, so the cancelled object is not in the list.
    EXPECT_EQ(n, 7u);
    mtx_close(m);
}

TEST_F(CacheEvents, PermanentOwnersAttributesAfterACancel) {
    int32_t owner = make_cv("owner");
    begin();
    // The attribute is committed before the owner is made permanent, so its row is there to be
    // read and it outlives the cancels below.
    ATTRID kept = dbat_create(owner, "kept", 0, DBAT_TEXT, "k", "", 0, 0);
    ASSERT_TRUE(commit());
    make_permanent(owner);
    ASSERT_NE(dbat_cache_find(kept), nullptr);

    // Created, then cancelled: gone, also from the permanent part.
    begin();
    ATTRID fresh = dbat_create(owner, "fresh", 0, DBAT_TEXT, "f", "", 0, 0);
    ASSERT_NE(fresh, ATTRID_NULL);
    // Finding the attribute by name inside the work shows that it is known there; the same call
    // must fail once the work is cancelled.
    ASSERT_EQ(dbat_identify(owner, "fresh"), fresh);
    cancel();
    EXPECT_EQ(dbat_identify(owner, "fresh"), ATTRID_NULL);
    EXPECT_EQ(dbat_cache_find(fresh), nullptr);

    // Deleted, then cancelled: found again, from the permanent part.
    begin();
    ASSERT_TRUE(dbat_delete(kept));
    ASSERT_EQ(dbat_identify(owner, "kept"), ATTRID_NULL);
    cancel();
    clear_log();
    EXPECT_EQ(dbat_identify(owner, "kept"), kept);
    // Checked before the value is asked for, so it speaks for the lookup by name alone: that
    // needed no statement.
    EXPECT_TRUE(log().empty());
    EXPECT_STREQ(dbat_textval(kept), "k");

    // A value written, then cancelled: the old value.
    begin();
    ASSERT_TRUE(dbat_put_val_gen(kept, "changed", 5));
    cancel();
    EXPECT_STREQ(dbat_textval(kept), "k");
}

TEST_F(CacheEvents, NextObjectAfterARollbackShowsNoneOfTheLostValues) {
    begin();
    // Owner, status and release differ from what make_cv gives ("alice", "225" and none), so a
    // leftover value would show in the next object.
    int32_t lost =
        dbcv_create("sub", "file", "lost", "1", "mallory", "666", 1, 0, 0, 0, 0, 0, "LR");
    ASSERT_NE(lost, 0);
    ATTRID at = dbat_create(lost, "secret", 0, DBAT_TEXT, "s", "", 0, 0);
    // These reads load the object, its release and its attribute into the caches before the
    // rollback.
    ASSERT_STREQ(dbcv_owner(lost), "mallory");
    ASSERT_STREQ(dbcv_release_name(lost), "LR");
    ASSERT_EQ(dbat_identify(lost, "secret"), at);
    cancel();
    int32_t next = make_cv("next");
    // The test depends on this. With a new id the stale records would never be asked for, and the
    // checks below would pass without proving anything.
    ASSERT_EQ(next, lost);  // the serial was handed out again
    EXPECT_STREQ(dbcv_owner(next), "alice");
    EXPECT_STREQ(dbcv_status(next), "225");
    EXPECT_EQ(dbcv_release_name(next), nullptr);
    EXPECT_EQ(dbat_identify(next, "secret"), ATTRID_NULL);
    EXPECT_EQ(dbat_cache_find(at), nullptr);
}

TEST_F(CacheEvents, ReleaseEntriesAreEmptiedByARollback) {
    int32_t cv = make_cv("r", "file", "R1");
    int32_t rid = dbcv_cache_lookup(cv, 1)->release_id;
    ASSERT_STREQ(dbcv_release_name(cv), "R1");
    begin();
    ASSERT_TRUE(exec("update release set name = 'R2' where id = " + std::to_string(rid)));
    // The row already says R2 inside the work, but the entry still answers R1 because it is cached
    // and plain SQL does not touch it.
    ASSERT_STREQ(get_latest_release_entry(rid, nullptr)->name, "R1");
    cancel();
    clear_log();
    // R1 is the right name whether the entry was kept or read again, so the name alone cannot
    // tell; the single statement counted next does.
    EXPECT_STREQ(get_latest_release_entry(rid, nullptr)->name, "R1");
    EXPECT_EQ(count("EXECUTE INTO cv_release_qid"), 1);  // read afresh
}

TEST_F(CacheEvents, AnotherDatabaseLeavesNoRecord) {
    int32_t perm = make_cv("perm", "file", "R");
    int32_t ring = make_cv("ring");
    begin();
    ATTRID at = dbat_create(ring, "a", 0, DBAT_TEXT, std::string(100, 'x'), "", 0, 0);
    ASSERT_TRUE(commit());
    make_permanent(perm);
    dbcv_fetch_cvinfo(ring);
    dbat_identify(ring, "a");
    ASSERT_NE(dbat_textval(at), nullptr);
    ASSERT_NE(dbcv_release_name(perm), nullptr);
    // Also set before the change of database, so that the local state has something to lose.
    dbcv_set_local_dbid("x");

    open_other_database("second");
    // The lookups come before calls such as dbcv_status, which may read rows and so fill the cache
    // for the new database.
    EXPECT_EQ(dbcv_cache_lookup(perm, 0), nullptr);
    EXPECT_EQ(dbcv_cache_lookup(ring, 0), nullptr);
    EXPECT_FALSE(dbcv_has_perm_cache());
    EXPECT_EQ(dbat_cache_find(at), nullptr);
    EXPECT_EQ(dbat_cache_perm_end(), 0);
    EXPECT_EQ(dbcv_local_modifiable_in_key(), 0);
    // The same ids now mean this database's rows (none yet).
    EXPECT_EQ(dbcv_status(perm), nullptr);
    EXPECT_EQ(dbat_textval(at), nullptr);
    EXPECT_EQ(top_msg(), 14701);
    int32_t here = make_cv("here");
    // The first object here gets the id that perm had in the first database. A surviving record
    // would therefore answer with the old name and with release "R".
    EXPECT_EQ(here, perm);
    EXPECT_STREQ(dbcv_full_name(here), "sub/file/here/1");
    EXPECT_EQ(dbcv_release_name(here), nullptr);
}

TEST_F(CacheEvents, ReopeningTheSameDatabaseKeepsRecordsInTheRing) {
    int32_t perm = make_cv("perm");
    make_permanent(perm);
    reopen();
    clear_log();
    ASSERT_NE(dbcv_cache_lookup(perm, 0), nullptr);
    // The record survives the reopen as an ordinary ring record: it still answers without a
    // statement, but its place in the permanent part is gone.
    EXPECT_FALSE(dbcv_is_permanent(perm));
    EXPECT_FALSE(dbcv_has_perm_cache());
    EXPECT_STREQ(dbcv_status(perm), "225");
    EXPECT_TRUE(log().empty());
}

TEST_F(CacheEvents, ClosingInsideWorkRollsTheCachesBack) {
    int32_t cv = make_cv("c");
    ASSERT_STREQ(dbcv_status(cv), "225");
    begin();
    ASSERT_TRUE(dbcv_set_status(cv, "999"));
    // The work is still open here, so the uncommitted "999" must leave the cache as well as the
    // row.
    reopen();  // the close rolls back
    EXPECT_STREQ(dbcv_status(cv), "225");
    emi_reset_for_tests();
}

}  // namespace
