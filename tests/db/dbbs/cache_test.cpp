// The binding-site cache: the ring of 256 records, and the three events
// that drop every record (dbs_clear_caches, work rolled back, another
// database), so no record answers for a row that changed or went away.
#include "db/dbi/db_compver.h"
#include "db/dbi/dbbs.h"
#include "db/dbi/dbs.h"
#include "db/dbi/dbt.h"
#include "fixtures/bind_fixture.h"
#include "stvclient/stv.h"

namespace {

class BsCache : public bind_fixture::BindTest {
  protected:
    void SetUp() override {
        BindTest::SetUp();
        owner_ = cv("owner");
        type_ = cv("bstype", "bstype");
    }
    // n sites on the owner, read into the cache.
    std::vector<BSID> cached_sites(int n) {
        begin();
        std::vector<BSID> s;
        for (int k = 0; k < n; ++k) s.push_back(dbbs_create(owner_, type_, "t", 0));
        EXPECT_TRUE(commit());
        EXPECT_EQ(order(owner_).size(), static_cast<size_t>(n));
        return s;
    }
    CVID owner_ = 0, type_ = 0;
};

TEST_F(BsCache, RingReusesTheOldestRecord) {
    const std::vector<BSID> s = cached_sites(3);
    EXPECT_EQ(dbbs_cache_valid_count(), 3);
    ASSERT_TRUE(stv::begin_work());
    std::vector<BSID> more;
    for (int k = 0; k < DBBS_CACHE_SIZE; ++k) more.push_back(raw_bsite(owner_, type_, "m", -1));
    ASSERT_TRUE(stv::commit_work());
    for (BSID id : more) ASSERT_NE(dbbs_fetch_bsinfo(id), nullptr);
    EXPECT_EQ(dbbs_cache_valid_count(), DBBS_CACHE_SIZE);
    for (BSID id : s) EXPECT_EQ(dbbs_cache_find(id), nullptr);
    EXPECT_NE(dbbs_cache_find(more.back()), nullptr);
}

// A site read again (here by the descriptor query) keeps one record, so a
// later write reaches the record that answers after the ring moves on.
TEST_F(BsCache, ASiteReadAgainKeepsOneRecord) {
    ASSERT_TRUE(stv::begin_work());
    const BSID s = raw_bsite(owner_, type_, "old", -1, "QV/file/x");
    std::vector<BSID> others;
    for (int k = 0; k < DBBS_CACHE_SIZE - 1; ++k)
        others.push_back(raw_bsite(owner_, type_, "o", -1));
    ASSERT_TRUE(stv::commit_work());
    ASSERT_EQ(dbbs_type(s), type_);  // cached
    ASSERT_EQ(ids(dbbs_query_bsites(mtx_, "QV/*")), (std::vector<BSID>{s}));
    EXPECT_EQ(dbbs_cache_valid_count(), 1);
    begin();
    ASSERT_TRUE(dbbs_set_tag(s, "new"));
    ASSERT_TRUE(commit());
    // All but one record of the ring taken by other sites.
    for (BSID id : others) ASSERT_NE(dbbs_fetch_bsinfo(id), nullptr);
    ASSERT_NE(dbbs_cache_find(s), nullptr);
    EXPECT_STREQ(dbbs_tag(s), "new");
}

TEST_F(BsCache, ClearCachesDropsEveryRecord) {
    cached_sites(4);
    ASSERT_EQ(dbbs_cache_valid_count(), 4);
    dbs_clear_caches();
    EXPECT_EQ(dbbs_cache_valid_count(), 0);
}

TEST_F(BsCache, RollbackDropsEveryRecord) {
    const std::vector<BSID> s = cached_sites(2);
    begin();
    ASSERT_TRUE(dbbs_set_tag(s[0], "changed"));
    EXPECT_STREQ(dbbs_tag(s[0]), "changed");
    cancel();
    EXPECT_EQ(dbbs_cache_valid_count(), 0);
    EXPECT_STREQ(dbbs_tag(s[0]), "t");
}

TEST_F(BsCache, AnotherDatabaseDropsEveryRecord) {
    cached_sites(2);
    open_other_database("otherdb");
    EXPECT_EQ(dbbs_cache_valid_count(), 0);
}

}  // namespace
