// One project through the whole layer: P with root R, whose children A, B
// and C sit on three sites after two unbound ones. The site list through
// create, insert-before and remove; the subtree of A; the snapshot of R's
// level; the root.
#include <algorithm>

#include "db/dbi/db_compver.h"
#include "db/dbi/db_compver_struct.h"
#include "db/dbi/dbi_objmodel_seam.h"
#include "db/dbi/dbt.h"
#include "fixtures/bind_fixture.h"
#include "foundation/emi/emi.h"

namespace {

const char* names_of(int32_t code) { return code == 225 ? "released" : code == 30 ? "work" : ""; }

class Scenario : public bind_fixture::BindTest {};

TEST_F(Scenario, ProjectThroughTheLayer) {
    const bind_fixture::Scenario s = scenario();
    EXPECT_EQ(dbcv_asm_root(s.P), s.R);

    // The site list after the creates, an insert before s2 and a removal.
    EXPECT_EQ(order(s.R), (std::vector<BSID>{s.u1, s.u2, s.s1, s.s2, s.s3}));
    begin();
    const BSID x = dbbs_create(s.R, dbbs_type(s.s1), "x", s.s2);
    ASSERT_NE(x, 0);
    EXPECT_EQ(order(s.R), (std::vector<BSID>{s.u1, s.u2, s.s1, x, s.s2, s.s3}));
    ASSERT_TRUE(dbbs_remove(s.u2));
    ASSERT_TRUE(dbbs_delete(s.u2));
    EXPECT_EQ(order(s.R), (std::vector<BSID>{s.u1, s.s1, x, s.s2, s.s3}));
    ASSERT_TRUE(commit());
    std::vector<BSID> by_next;
    for (BSID b = s.u1; b > 0; b = dbbs_next(b)) by_next.push_back(b);
    EXPECT_EQ(by_next, (std::vector<BSID>{s.u1, s.s1, x, s.s2, s.s3}));

    // A's subtree: A has one child of its own.
    const CVID leaf = cv("leaf");
    begin();
    const BSID as = dbbs_create(s.A, dbbs_type(s.s1), "as", 0);
    ASSERT_TRUE(dbbs_bind(as, s.P, s.A, leaf));
    ASSERT_TRUE(commit());
    BINDREC* sub = dbbs_subtree_bindings(mtx_, s.P, s.A);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(sub[0].parent, s.A);
    EXPECT_EQ(sub[0].child, leaf);
    EXPECT_EQ(sub[0].bsite, as);
    EXPECT_EQ(sub[1].parent, s.R);
    EXPECT_EQ(sub[1].child, s.A);
    EXPECT_EQ(sub[1].bsite, s.s1);
    EXPECT_EQ(sub[2].parent, 0);
    // From the root: every binding of the project.
    int all = 0;
    for (BINDREC* r = dbbs_subtree_bindings(mtx_, s.P, s.R); r->parent != 0; ++r) ++all;
    EXPECT_EQ(all, 5);

    // The snapshot of R's level.
    ASSERT_TRUE(exec("insert into acckeys (attr_name, attr_value) values ('created_in', 'site9')"));
    const int32_t key = scalar("select acc_key from acckeys where attr_value = 'site9'");
    ASSERT_TRUE(exec("update compver set acc_key_1 = " + std::to_string(key) +
                     " where id = " + std::to_string(s.B)));
    ASSERT_TRUE(exec("update compver set acc_key_1 = " + std::to_string(key + 1) +
                     " where id = " + std::to_string(s.C)));
    ASSERT_TRUE(exec("update compver set status = '30' where id = " + std::to_string(s.C)));
    dbcv_set_local_dbid("site9");
    dbi_set_status_name_fn(names_of);
    const char* names[] = {"status", "name", "release", "created_in_is_local_dbid", nullptr};
    ASSERT_EQ(dbcv_bsites_bindings_attrs(s.P, s.R, names, mtx_), 1);
    const std::vector<CVID> cvs = ids(Dbi_bsites_bindings_attrs_getcvs());
    const std::vector<BSID> sites = ids(Dbi_bsites_bindings_attrs_getbsites());
    const std::vector<std::string> texts = strs(Dbi_bsites_bindings_attrs_getattrs());
    ASSERT_EQ(cvs.size(), 3u);
    ASSERT_EQ(texts.size(), 12u);
    // u1 and the new x are unbound and come first.
    ASSERT_EQ(sites.size(), 5u);
    std::vector<BSID> unbound(sites.begin(), sites.begin() + 2);
    std::sort(unbound.begin(), unbound.end());
    EXPECT_EQ(unbound, (std::vector<BSID>{s.u1, x}));
    for (size_t k = 0; k < cvs.size(); ++k) {
        const std::vector<std::string> row(texts.begin() + static_cast<long>(4 * k),
                                           texts.begin() + static_cast<long>(4 * k + 4));
        EXPECT_EQ(dbcv_bound_child(s.P, sites[k + 2]), cvs[k]);
        if (cvs[k] == s.A) {
            EXPECT_EQ(row, (std::vector<std::string>{"released", "A", "<void>", "-1"}));
        } else if (cvs[k] == s.B) {
            EXPECT_EQ(row, (std::vector<std::string>{"released", "B", "<void>", "1"}));
        } else {
            EXPECT_EQ(cvs[k], s.C);
            EXPECT_EQ(row, (std::vector<std::string>{"work", "C", "<void>", "0"}));
        }
    }
    EXPECT_TRUE(emi_empty(0));
}

}  // namespace
