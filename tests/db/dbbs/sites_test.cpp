// Binding sites: the owner's list through create, insert-before, remove,
// move and delete, with the cache giving the new order after every relink;
// the single-row create that leaves other rows alone; the ordered fetch
// over broken lists; end markers; reads, writes and the descriptor rule.
#include <algorithm>
#include <set>

#include "db/dbi/db_admin.h"
#include "db/dbi/dbbs.h"
#include "db/dbi/dbbs_priv.h"
#include "db/dbi/dbt.h"
#include "fixtures/bind_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/os/string.h"

namespace {

class Sites : public bind_fixture::BindTest {
  protected:
    void SetUp() override {
        BindTest::SetUp();
        owner_ = cv("owner");
        type_ = cv("bstype", "bstype");
        begin();
    }
    void TearDown() override {
        if (dbt_intransac()) commit();
        BindTest::TearDown();
    }
    // The list as dbbs_next gives it (cache first), from the head.
    std::vector<BSID> walk(BSID head) {
        std::vector<BSID> out;
        for (BSID s = head; s > 0 && out.size() < 50; s = dbbs_next(s)) out.push_back(s);
        return out;
    }
    // Both views of the list must agree with the expected order.
    void expect_order(const std::vector<BSID>& want) {
        EXPECT_EQ(walk(want.front()), want) << "dbbs_next";
        EXPECT_EQ(order(owner_), want) << "ordered fetch";
        EXPECT_EQ(dbbs_last(owner_), want.back());
        EXPECT_EQ(dbbs_prev(want.front()), 0);
        for (size_t k = 1; k < want.size(); ++k) EXPECT_EQ(dbbs_prev(want[k]), want[k - 1]);
    }
    CVID owner_ = 0, type_ = 0;
};

TEST_F(Sites, LinkingKeepsOneOrderInDatabaseAndCache) {
    const BSID a = dbbs_create(owner_, type_, "a", 0);
    const BSID b = dbbs_create(owner_, type_, "b", 0);
    const BSID c = dbbs_create(owner_, type_, "c", 0);
    ASSERT_TRUE(a && b && c);
    // Every site cached before the relinks below.
    expect_order({a, b, c});
    ASSERT_EQ(dbbs_cache_valid_count(), 3);

    const BSID d = dbbs_create(owner_, type_, "d", b);  // before b: a points to d
    ASSERT_NE(d, 0);
    EXPECT_EQ(walk(a), (std::vector<BSID>{a, d, b, c}));
    expect_order({a, d, b, c});

    ASSERT_TRUE(dbbs_remove(a));  // the head: no predecessor to update
    EXPECT_LT(dbbs_next(a), 0);
    EXPECT_EQ(walk(d), (std::vector<BSID>{d, b, c}));
    EXPECT_EQ(dbbs_owner(a), owner_);  // still the owner's, outside the chain
    ASSERT_TRUE(dbbs_delete(a));
    expect_order({d, b, c});

    ASSERT_TRUE(dbbs_move(c, d));  // to the front
    expect_order({c, d, b});
    ASSERT_TRUE(dbbs_move(c, 0));  // to the end
    expect_order({d, b, c});
    ASSERT_TRUE(dbbs_delete(b));  // from the middle
    expect_order({d, c});
    EXPECT_EQ(dbbs_owner(b), 0);
}

// Each relink writes has_next_bs of sites other than the one named; with
// every site cached first, dbbs_next must still give the new order.
TEST_F(Sites, RelinksWithEverySiteCachedGiveTheNewOrder) {
    const BSID a = dbbs_create(owner_, type_, "a", 0);
    const BSID b = dbbs_create(owner_, type_, "b", 0);
    const BSID c = dbbs_create(owner_, type_, "c", 0);
    auto cache_all = [&](const std::vector<BSID>& sites) {
        for (BSID s : sites) {
            ASSERT_EQ(dbbs_type(s), type_);  // fills the record when missing
            ASSERT_NE(dbbs_cache_find(s), nullptr);
        }
    };
    cache_all({a, b, c});

    ASSERT_TRUE(dbbs_remove(b));  // from the middle: a now points to c
    EXPECT_EQ(walk(a), (std::vector<BSID>{a, c}));
    EXPECT_LT(dbbs_next(b), 0);

    cache_all({a, b, c});
    ASSERT_TRUE(dbbs_insert(b, a, owner_));  // before the head
    EXPECT_EQ(walk(b), (std::vector<BSID>{b, a, c}));

    cache_all({a, b, c});
    ASSERT_TRUE(dbbs_remove(a));
    ASSERT_TRUE(dbbs_insert(a, 0, owner_));  // to the end: c points to a
    EXPECT_EQ(walk(b), (std::vector<BSID>{b, c, a}));

    cache_all({a, b, c});
    const BSID q = dbbs_qcreate(owner_, type_, "q", c, "x/y/z", 1);  // b now points to q
    ASSERT_NE(q, 0);
    EXPECT_EQ(walk(b), (std::vector<BSID>{b, q, c, a}));

    cache_all({a, b, c, q});
    const BSID d = dbbs_create(owner_, type_, "d", 0);  // a now points to d
    ASSERT_NE(d, 0);
    expect_order({b, q, c, a, d});
}

TEST_F(Sites, InsertBeforeSelfOrZeroAppends) {
    const BSID a = dbbs_create(owner_, type_, "a", 0);
    const BSID b = dbbs_create(owner_, type_, "b", 0);
    ASSERT_TRUE(dbbs_insert(a, a, owner_) == 1);  // before itself: to the end
    expect_order({b, a});
}

TEST_F(Sites, InsertOfAMissingSitePushes14802) {
    EXPECT_EQ(dbbs_insert(987654, 0, owner_), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{14802}));
}

TEST_F(Sites, QuickCreateWithoutRelinkWritesOneRow) {
    const BSID a = dbbs_create(owner_, type_, "a", 0);
    clear_log();
    const BSID q = dbbs_qcreate(owner_, type_, "q", 12345, "x/y/Z", 0);
    ASSERT_NE(q, 0);
    EXPECT_EQ(lines("STATIC").size(), 0u) << log_text();
    EXPECT_EQ(lines("EXECUTE").size(), 1u);
    EXPECT_EQ(scalar("select has_next_bs from bsite where id = " + std::to_string(q)), 12345);
    EXPECT_LT(scalar("select has_next_bs from bsite where id = " + std::to_string(a)), 0);
    EXPECT_STREQ(dbbs_descriptor(q), "x/y/Z");  // as given

    // Copies made last to first come out in order.
    const CVID copy = cv("copy");
    const BSID c3 = dbbs_qcreate(copy, type_, "3", 0, "a/b/c", 0);
    const BSID c2 = dbbs_qcreate(copy, type_, "2", c3, "a/b/c", 0);
    const BSID c1 = dbbs_qcreate(copy, type_, "1", c2, "a/b/c", 0);
    EXPECT_EQ(order(copy), (std::vector<BSID>{c1, c2, c3}));

    // With relink the row is linked like a create.
    const BSID r = dbbs_qcreate(owner_, type_, "r", a, "a/b/c", 1);
    EXPECT_EQ(dbbs_next(r), a);
    EXPECT_EQ(dbbs_prev(a), r);
}

TEST_F(Sites, OrderedFetchOverBrokenListsGivesEveryIdOnce) {
    struct Case {
        const char* what;
        std::vector<std::pair<BSID, int32_t>> sites;
        std::vector<BSID> exact;  // empty: any order of the ids
    } cases[] = {
        {"list", {{3, -1}, {1, 2}, {2, 3}}, {1, 2, 3}},
        {"cycle", {{1, 2}, {2, 3}, {3, 1}}, {}},
        {"self", {{1, 1}, {2, -5}}, {}},
        {"two heads", {{1, 2}, {2, -1}, {3, 4}, {4, -9}}, {1, 2, 3, 4}},
        {"dangling", {{1, 99}, {2, 1}, {3, -1}}, {2, 1, 3}},
        {"shared next", {{1, 3}, {2, 3}, {3, -1}}, {}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<BSID> got = dbbs_list_order(c.sites);
        std::set<BSID> want_ids, got_ids(got.begin(), got.end());
        for (const auto& s : c.sites) want_ids.insert(s.first);
        EXPECT_EQ(got.size(), c.sites.size()) << c.what;
        EXPECT_EQ(got_ids, want_ids) << c.what;
        if (!c.exact.empty()) {
            EXPECT_EQ(got, c.exact) << c.what;
        }
    }
    // The same through the database: a cycle and a dangling next.
    const BSID x = raw_bsite(owner_, type_, "x", 0);
    const BSID y = raw_bsite(owner_, type_, "y", x);
    const BSID z = raw_bsite(owner_, type_, "z", 424242);
    ASSERT_TRUE(exec("update bsite set has_next_bs = " + std::to_string(y) +
                     " where id = " + std::to_string(x)));
    std::vector<BSID> got = order(owner_);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<BSID>{x, y, z}));
}

TEST_F(Sites, EndMarkersStayNegativeAndSmall) {
    static int draw = 0;
    static const int draws[] = {0, 1, 32767, 500};
    dbi_set_rand_for_tests([] { return draws[draw++ % 4]; });
    std::vector<int32_t> got;
    for (int k = 0; k < 4; ++k) got.push_back(dbbs_end_marker());
    EXPECT_EQ(got, (std::vector<int32_t>{-1, -1, -32767, -500}));
    dbi_set_rand_for_tests(nullptr);
    for (int k = 0; k < 2000; ++k) {
        const int32_t m = dbbs_end_marker();
        ASSERT_LE(m, -1);
        ASSERT_GE(m, -32767);
    }
    // A NULL next read from the database becomes a fresh marker.
    const BSID n = raw_bsite(owner_, type_, "n", 0);
    ASSERT_TRUE(exec("update bsite set has_next_bs = NULL where id = " + std::to_string(n)));
    ASSERT_NE(dbbs_fetch_bsinfo(n), nullptr);
    EXPECT_LT(dbbs_next(n), 0);
}

TEST_F(Sites, ReadsComeFromTheCacheOrTheRow) {
    const BSID s = dbbs_create(owner_, type_, "tag1", 0);
    std::string d = "QV/file/Name.C/1.0";
    ASSERT_TRUE(dbbs_set_descriptor(s, d));
    ASSERT_TRUE(dbbs_set_ui_info(s, "ui text"));
    // Not cached yet: each read by its own statement.
    EXPECT_EQ(dbbs_cache_find(s), nullptr);
    EXPECT_STREQ(dbbs_tag(s), "tag1");
    EXPECT_STREQ(dbbs_ui_info(s), "ui text");
    EXPECT_EQ(dbbs_owner(s), owner_);
    // type and descriptor fill the cache.
    EXPECT_EQ(dbbs_type(s), type_);
    ASSERT_NE(dbbs_cache_find(s), nullptr);
    clear_log();
    EXPECT_STREQ(dbbs_descriptor(s), "QV/file/Name.C/1.0");
    EXPECT_STREQ(dbbs_tag(s), "tag1");
    EXPECT_STREQ(dbbs_ui_info(s), "ui text");
    EXPECT_EQ(dbbs_owner(s), owner_);
    EXPECT_TRUE(log().empty()) << log_text();
    // Writes reach the record.
    ASSERT_TRUE(dbbs_set_tag(s, "tag2"));
    std::string longer(300, 'u');
    ASSERT_TRUE(dbbs_set_ui_info(s, longer.c_str()));
    EXPECT_STREQ(dbbs_tag(s), "tag2");
    EXPECT_EQ(std::string(dbbs_ui_info(s)), longer);
    EXPECT_EQ(dbbs_cache_find(s)->ui_cap, 301u);
    // Missing sites.
    EXPECT_STREQ(dbbs_tag(999999), "");
    EXPECT_STREQ(dbbs_descriptor(999999), "");
    EXPECT_STREQ(dbbs_ui_info(999999), "");
    EXPECT_EQ(dbbs_next(999999), 0);
    EXPECT_EQ(dbbs_owner(999999), 0);
    EXPECT_EQ(dbbs_type(999999), 0);
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(Sites, DescriptorRuleMapsTheNameField) {
    String_SetCaseMode(2);
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {
        {"QV/file/MAKE/", true, "QV/file/make/"},
        {"QV/File/Name.C/V1", true, "QV/File/name.c/V1"},
        {"a/b/C", true, "a/b/c"},
        {"a//", true, "a//"},
        {"a/b", false, "a/b"},
        {"", false, ""},
    };
    const BSID s = dbbs_create(owner_, type_, "t", 0);
    for (const Case& c : cases) {
        std::string d = c.in;
        EXPECT_EQ(dbbs_set_descriptor(s, d) != 0, c.ok) << c.in;
        EXPECT_EQ(d, c.out) << c.in;
    }
    std::string too_long = "a/b/" + std::string(256, 'x');
    EXPECT_EQ(dbbs_set_descriptor(s, too_long), 0);
    EXPECT_STREQ(dbbs_descriptor(s), "a//");  // the last one stored
    String_SetCaseMode(1);
}

TEST_F(Sites, SiteListsOfAnOwner) {
    const BSID a = dbbs_create(owner_, type_, "a", 0);
    const BSID b = dbbs_create(owner_, type_, "b", a);
    std::string d = "s/t/n/v";
    ASSERT_TRUE(dbbs_set_descriptor(a, d));
    BSREC* recs = dbbs_bsites(mtx_, owner_);
    ASSERT_NE(recs, nullptr);
    std::set<BSID> seen;
    int n = 0;
    for (const BSREC* r = recs; r->id != 0; ++r, ++n) {
        seen.insert(r->id);
        EXPECT_EQ(r->type, type_);
        if (r->id == a) {
            EXPECT_STREQ(r->descriptor, "s/t/n/v");
        }
    }
    EXPECT_EQ(n, 2);
    EXPECT_EQ(seen, (std::set<BSID>{a, b}));
    EXPECT_EQ(order(owner_), (std::vector<BSID>{b, a}));
    EXPECT_EQ(ids(dbbs_fetch_cv_bsites(cv("none"), mtx_, 1)).size(), 0u);
}

}  // namespace
