// Project structure queries: the id lists of members and levels, the root,
// the child at a site or by exact name, the pair and triple lists of a
// level, the stamps, and the snapshot of a level with its binding-site
// layout, its columns and the status names through the object-model seam.
#include <algorithm>
#include <cstring>

#include "db/dbi/db_compver.h"
#include "db/dbi/db_compver_struct.h"
#include "db/dbi/dbi_objmodel_seam.h"
#include "db/dbi/dbt.h"
#include "fixtures/bind_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/os/string.h"
#include "stvclient/stv.h"

namespace {

// Every test starts from the same project: P's top site holds R, and R has five sites, of which u1
// and u2 are unbound and s1, s2 and s3 hold A, B and C. That makes four bindings, a number several
// expectations rest on. The tests read lists through ids and strs, and compare them with the ids
// in s_.
class Structure : public bind_fixture::BindTest {
  protected:
    // The base set-up must come first, because scenario() creates its versions, sites and bindings
    // in the database that the base prepares.
    void SetUp() override {
        BindTest::SetUp();
        s_ = scenario();
    }
    // For lists whose order is not part of the check; where the order matters, the tests use ids
    // directly.
    std::vector<int32_t> sorted(const int32_t* list) {
        std::vector<int32_t> v = ids(list);
        std::sort(v.begin(), v.end());
        return v;
    }
    // The snapshot's texts per child, by child id.
    std::vector<std::vector<std::string>> rows(size_t per_child) {
        std::vector<std::vector<std::string>> out;
        const std::vector<CVID> cvs = ids(Dbi_bsites_bindings_attrs_getcvs());
        const std::vector<std::string> texts = strs(Dbi_bsites_bindings_attrs_getattrs());
        // This must be an EXPECT, since a gtest ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(texts.size(), cvs.size() * per_child);
        for (size_t k = 0; k < cvs.size(); ++k) {
            // The texts lie child after child in one flat list. With 12 columns, child 0 has texts
            // 0 to 11 and child 1 has 12 to 23. The rows keep the order of getcvs, so row k
            // belongs to cvs[k].
            out.emplace_back(texts.begin() + static_cast<long>(k * per_child),
                             texts.begin() + static_cast<long>((k + 1) * per_child));
        }
        return out;
    }
    bind_fixture::Scenario s_;
};

// Asks for the same small tree from several sides: downwards, upwards, by site and by tag. Many
// calls take the project as well, because a binding belongs to a project and not just to the
// parent.
TEST_F(Structure, MembersLevelsAndTheRoot) {
    const auto& s = s_;
    EXPECT_EQ(dbcv_asm_root(s.P), s.R);
    EXPECT_EQ(dbcv_asm_root(s.R), 0);  // a project without bindings
    EXPECT_EQ(dbcv_asm_root(s.A), 0);
    // The root counts as a member, but the project itself does not; dbcv_is_member below agrees.
    EXPECT_EQ(sorted(dbcv_asm_members(s.P, mtx_)), (std::vector<CVID>{s.R, s.A, s.B, s.C}));
    EXPECT_EQ(sorted(dbcv_member_asms(s.P, mtx_)), (std::vector<CVID>{s.R}));  // R is a project
    EXPECT_EQ(sorted(dbcv_query_subprojs(s.P)), (std::vector<CVID>{s.R}));
    EXPECT_EQ(ids(dbcv_query_subprojs(s.A)).size(), 0u);
    EXPECT_EQ(ids(dbcv_using_asms(s.B, mtx_)), (std::vector<CVID>{s.P}));
    EXPECT_EQ(sorted(dbcv_children(s.R, s.P, mtx_)), (std::vector<CVID>{s.A, s.B, s.C}));
    // On the top level the project is its own parent argument, and the single child is the root.
    EXPECT_EQ(ids(dbcv_children(s.P, s.P, mtx_)), (std::vector<CVID>{s.R}));
    EXPECT_EQ(ids(dbcv_parents(s.A, s.P, mtx_)), (std::vector<CVID>{s.R}));
    EXPECT_TRUE(dbcv_is_member(s.C, s.P));
    EXPECT_FALSE(dbcv_is_member(s.P, s.P));
    EXPECT_EQ(ids(dbcv_bound_bsites(s.B, s.P, mtx_)), (std::vector<BSID>{s.s2}));
    EXPECT_EQ(dbcv_bound_child(s.P, s.s3), s.C);
    // An unbound site gives 0, not an error.
    EXPECT_EQ(dbcv_bound_child(s.P, s.u1), 0);
    // This call takes the site first and the project second, the reverse of dbcv_bound_child. Both
    // are integer ids, so the compiler would not notice a swap.
    EXPECT_EQ(dbbs_bound_child(s.s1, s.P), s.A);
    // The ordered list includes the unbound sites, in their places before the bound ones.
    EXPECT_EQ(ids(dbcv_bsites_in_order(s.R, mtx_)),
              (std::vector<BSID>{s.u1, s.u2, s.s1, s.s2, s.s3}));
    EXPECT_EQ(sorted(dbcv_bsites(s.R, mtx_)), (std::vector<BSID>{s.u1, s.u2, s.s1, s.s2, s.s3}));
    EXPECT_EQ(ids(dbcv_bsites_by_tag(s.R, "s2", mtx_)), (std::vector<BSID>{s.s2}));
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(Structure, ChildByNameIsByteExact) {
    const auto& s = s_;
    // The mode stays in force beyond this test, so it is set back at the end. The checks are all
    // EXPECTs, so a failing one does not skip that reset.
    String_SetCaseMode(2);
    EXPECT_EQ(dbcv_child_by_name(s.R, s.P, "A"), s.A);
    EXPECT_EQ(dbcv_child_by_name(s.R, s.P, "a"), 0);
    // A trailing blank makes a different name, even though SQL comparisons of character columns
    // often ignore it.
    EXPECT_EQ(dbcv_child_by_name(s.R, s.P, "A "), 0);
    EXPECT_EQ(dbcv_child_by_name(s.P, s.P, "R"), s.R);
    EXPECT_EQ(dbcv_child_by_name(s.P, s.P, "A"), 0);  // not on that level
    String_SetCaseMode(1);
}

// Both types that name base as supertype are listed, without base itself. A type that nobody
// derives from gives an empty list.
TEST_F(Structure, SubtypesOfAType) {
    const CVID base = cv("base", "cvtype");
    const CVID d1 = cv("d1", "cvtype");
    const CVID d2 = cv("d2", "cvtype");
    begin();
    ASSERT_TRUE(dbcv_set_supertype(d1, base));
    ASSERT_TRUE(dbcv_set_supertype(d2, base));
    commit();
    EXPECT_EQ(sorted(dbcv_subtypes(base, mtx_)), (std::vector<CVID>{d1, d2}));
    EXPECT_EQ(ids(dbcv_subtypes(d1, mtx_)).size(), 0u);
}

// Covers two flat lists that callers must step through with the right stride: integers in pairs
// and texts in triples. The sites added here stay unbound, so they change the site counts but add
// no children.
TEST_F(Structure, PairAndTripleLayouts) {
    const auto& s = s_;
    const CVID type = dbbs_type(s.s1);
    begin();
    dbbs_create(s.A, type, "a1", 0);
    dbbs_create(s.A, type, "a2", 0);
    dbbs_create(s.C, type, "c1", 0);
    // Site s2 holds B, so this time must turn up in B's triple and nowhere else.
    ASSERT_TRUE(dbbs_set_bind_time(s.s2, s.P, 4242));
    commit();
    // Pairs (child, site count), 0-ended; children without sites are absent.
    int32_t* pairs = dbcv_children_bs_count_ary(s.P, s.R);
    std::vector<std::pair<int32_t, int32_t>> got;
    // Each step moves over one pair, and a child id of 0 ends the list.
    for (int32_t* p = pairs; *p != 0; p += 2) got.emplace_back(p[0], p[1]);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<int32_t, int32_t>>{{s.A, 2}, {s.C, 1}}));
    EXPECT_EQ(dbcv_children_bs_count_ary(s.P, s.P)[0], s.R);
    // R's count of 5 includes u1 and u2: sites are counted whether or not something is bound to
    // them.
    EXPECT_EQ(dbcv_children_bs_count_ary(s.P, s.P)[1], 5);

    // Triples (name, child, bind time).
    std::vector<std::string> t = strs(dbcv_children_bindtime_ary(s.P, s.R));
    // Three bound children with three texts each make nine.
    ASSERT_EQ(t.size(), 9u);
    std::vector<std::vector<std::string>> triples;
    for (size_t k = 0; k < t.size(); k += 3) triples.push_back({t[k], t[k + 1], t[k + 2]});
    std::sort(triples.begin(), triples.end());
    // Sorting puts the triples in name order, so B is at index 1. Its id and time arrive as
    // decimal text.
    EXPECT_EQ(triples[1], (std::vector<std::string>{"B", std::to_string(s.B), "4242"}));
    EXPECT_EQ(triples[0][0], "A");
    // A has two sites by now, but nothing is bound to them, so there is no triple.
    EXPECT_EQ(strs(dbcv_children_bindtime_ary(s.P, s.A)).size(), 0u);
    EXPECT_TRUE(emi_empty(0));
}

// One call stamps each binding of the project: the root's and those of A, B and C, hence the count
// of 4.
TEST_F(Structure, StampsOverAProject) {
    begin();
    ASSERT_TRUE(dbcv_set_sync_time(s_.P, 91));
    ASSERT_TRUE(dbcv_set_wa_time(s_.P, 92));
    commit();
    EXPECT_EQ(scalar("select count(*) from bind where sync_time = 91 and wa_time = 92"), 4);
    EXPECT_EQ(dbbs_get_sync_time(s_.s1, s_.P), 91);
    EXPECT_EQ(dbbs_get_wa_time(s_.s1, s_.P), 92);
}

// The site list begins with the unbound sites, followed by one site for each child in the order of
// getcvs. The number of leading unbound sites is therefore the site count minus the child count.
TEST_F(Structure, SnapshotSiteLayout) {
    const auto& s = s_;
    const char* names[] = {"name", nullptr};
    // The top level: one child, its one site, all bound.
    ASSERT_EQ(dbcv_bsites_bindings_attrs(s.P, 0, names, mtx_), 1);
    // Parent 0 selects the project's top level, where the list holds only the site of the root.
    EXPECT_EQ(ids(Dbi_bsites_bindings_attrs_getcvs()), (std::vector<CVID>{s.R}));
    EXPECT_EQ(ids(Dbi_bsites_bindings_attrs_getbsites()), (std::vector<BSID>{s.top}));
    EXPECT_EQ(strs(Dbi_bsites_bindings_attrs_getattrs()), (std::vector<std::string>{"R"}));

    // R's level: the two unbound sites first, then each child's.
    ASSERT_EQ(dbcv_bsites_bindings_attrs(s.P, s.R, names, mtx_), 1);
    // The getters give the result of the latest successful snapshot, so they are read before the
    // next one is taken.
    const std::vector<CVID> cvs = ids(Dbi_bsites_bindings_attrs_getcvs());
    const std::vector<BSID> sites = ids(Dbi_bsites_bindings_attrs_getbsites());
    ASSERT_EQ(cvs.size(), 3u);
    ASSERT_EQ(sites.size(), 5u);
    EXPECT_EQ(std::vector<BSID>(sites.begin(), sites.begin() + 2), (std::vector<BSID>{s.u1, s.u2}));
    for (size_t k = 0; k < cvs.size(); ++k) {
        // With 5 sites and 3 children the offset is 2: sites[2] holds cvs[0] and sites[4] holds
        // cvs[2].
        EXPECT_EQ(dbcv_bound_child(s.P, sites[k + 2]), cvs[k]) << k;
    }

    // Bind both: exactly one site per child.
    begin();
    const CVID d = cv("D"), e = cv("E");
    ASSERT_TRUE(dbbs_bind(s.u1, s.P, s.R, d));
    ASSERT_TRUE(dbbs_bind(s.u2, s.P, s.R, e));
    commit();
    ASSERT_EQ(dbcv_bsites_bindings_attrs(s.P, s.R, names, mtx_), 1);
    // Five children on five sites leave no unbound part, so sites[k] would now belong to cvs[k]
    // directly.
    EXPECT_EQ(ids(Dbi_bsites_bindings_attrs_getcvs()).size(), 5u);
    EXPECT_EQ(ids(Dbi_bsites_bindings_attrs_getbsites()).size(), 5u);
    EXPECT_TRUE(emi_empty(0));
}

// Names just the two codes this test needs: 225, which the scenario's versions carry, and 10,
// which B is given. An unexpected code would show up as a question mark in the compared row.
const char* table_status(int32_t code) {
    switch (code) {
        case 225:
            return "released";
        case 10:
            return "work";
        default:
            return "?";
    }
}

// Sets different column values on A and B and leaves C as created, so that each kind of text
// appears in one snapshot: a value, a void, a flag, and the three answers of the local-database
// columns.
TEST_F(Structure, SnapshotColumns) {
    const auto& s = s_;
    // A: local created_in, a release, a product; B: another key, status 10;
    // C: no key, no release.
    ASSERT_TRUE(exec("insert into acckeys (attr_name, attr_value) values ('created_in', 'here')"));
    ASSERT_TRUE(exec("insert into acckeys (attr_name, attr_value) values ('created_in', 'there')"));
    // The database assigns the keys, so they are read back instead of being assumed.
    const int32_t here = scalar("select acc_key from acckeys where attr_value = 'here'");
    const int32_t there = scalar("select acc_key from acckeys where attr_value = 'there'");
    ASSERT_TRUE(exec("insert into release (name) values ('rel-7')"));
    const int32_t rel = scalar("select id from release where name = 'rel-7'");
    const auto a = std::to_string(s.A), b = std::to_string(s.B);
    ASSERT_TRUE(exec("update compver set acc_key_1 = " + std::to_string(here) +
                     ", release = " + std::to_string(rel) + ", is_product = 1 where id = " + a));
    // The status is stored as text but reaches table_status as the integer 10. The NULL is_product
    // must come out as 0, not as a void.
    ASSERT_TRUE(exec("update compver set acc_key_1 = " + std::to_string(there) +
                     ", status = '10', is_product = NULL where id = " + b));
    // The row for 'here' exists by now, so the name leads to the key that A carries.
    dbcv_set_local_dbid("here");
    // The order here fixes the order of texts in each row, so a name added in the middle shifts
    // the indexes used below: release is 2, is_product is 3 and created_in_is_local_dbid is 10.
    // The null ends the list, and the count of 12 must match the argument of rows.
    const char* names[] = {"status",
                           "name",
                           "release",
                           "is_product",
                           "is_asm",
                           "owner",
                           "subsystem",
                           "cvtype",
                           "version",
                           "create_time",
                           "created_in_is_local_dbid",
                           "modifiable_in_is_local_dbid",
                           nullptr};
    dbi_set_status_name_fn(table_status);
    ASSERT_EQ(dbcv_bsites_bindings_attrs(s.P, s.R, names, mtx_), 1);
    const std::vector<CVID> cvs = ids(Dbi_bsites_bindings_attrs_getcvs());
    const auto texts = rows(12);
    ASSERT_EQ(texts.size(), 3u);
    for (size_t k = 0; k < cvs.size(); ++k) {
        const std::vector<std::string>& r = texts[k];
        if (cvs[k] == s.A) {
            // The last two texts answer whether a key is the local one: 1 for yes, 0 for another
            // database, -1 for no key. A has the local created_in key and no modifiable_in key.
            EXPECT_EQ(r, (std::vector<std::string>{"released", "A", "rel-7", "1", "0", "alice",
                                                   "sub", "file", "1", "1000", "1", "-1"}));
        } else if (cvs[k] == s.B) {
            EXPECT_EQ(r[0], "work");
            EXPECT_EQ(r[2], "<void>");
            EXPECT_EQ(r[3], "0");
            // B has the key of 'there', which is not the local one.
            EXPECT_EQ(r[10], "0");
        } else {
            EXPECT_EQ(r[0], "released");
            EXPECT_EQ(r[10], "-1");
        }
    }
    // The project level: R is a project.
    const char* asm_only[] = {"is_asm", "status", nullptr};
    ASSERT_EQ(dbcv_bsites_bindings_attrs(s.P, 0, asm_only, mtx_), 1);
    // R gives 1 for is_asm because it is a project, while A gave 0 above.
    EXPECT_EQ(strs(Dbi_bsites_bindings_attrs_getattrs()),
              (std::vector<std::string>{"1", "released"}));

    // The default names a code in hexadecimal.
    dbi_set_status_name_fn(nullptr);
    ASSERT_EQ(dbcv_bsites_bindings_attrs(s.P, 0, asm_only, mtx_), 1);
    // 225 is E1 in hexadecimal, padded to four digits.
    EXPECT_EQ(strs(Dbi_bsites_bindings_attrs_getattrs()),
              (std::vector<std::string>{"1", "0x00E1"}));
    EXPECT_STREQ(dbi_status_name(0), "");
    // 300 is 12C and gets one leading zero; a code of five digits, as on the next line, is printed
    // whole. Code 0 is the exception and gives an empty text.
    EXPECT_STREQ(dbi_status_name(300), "0x012C");
    EXPECT_STREQ(dbi_status_name(0x12345), "0x12345");
    EXPECT_TRUE(emi_empty(0));
}

// An unknown column name is refused with result 0 and no message, and the earlier result stays
// readable.
TEST_F(Structure, SnapshotWithAnUnknownColumnFailsQuietly) {
    const char* names[] = {"name", "colour", nullptr};
    const char* none[] = {nullptr};
    // An empty column list is allowed and still gives children and sites. It provides the result
    // that must survive the failing call.
    ASSERT_EQ(dbcv_bsites_bindings_attrs(s_.P, 0, none, mtx_), 1);
    const CVID* before = Dbi_bsites_bindings_attrs_getcvs();
    EXPECT_EQ(dbcv_bsites_bindings_attrs(s_.P, s_.R, names, mtx_), 0);
    EXPECT_TRUE(emi_empty(0));
    // Compares the pointers, not the contents: the failed call must not even have replaced the
    // list.
    EXPECT_EQ(Dbi_bsites_bindings_attrs_getcvs(), before);  // the last snapshot stays
    EXPECT_EQ(dbcv_snapshot_code("created_in_is_local_dbid"), 13);
    // Names match with exact case, and 0 means that the name is not known.
    EXPECT_EQ(dbcv_snapshot_code("Name"), 0);
}

// A database error gives an empty list plus one message, so a caller cannot tell it from a level
// without children by the list alone. drain empties the messages, so each step sees only its own.
TEST_F(Structure, FailuresGiveEmptyLists) {
    stv::testing::inject({"children_c", stv::testing::Op::Open, -243, -107, 0, 1});
    EXPECT_EQ(ids(dbcv_children(s_.R, s_.P, mtx_)).size(), 0u);
    EXPECT_EQ(drain(), (std::vector<int32_t>{14515}));
    // The failure comes at the fetch, after the cursor was opened, and the result is still an
    // empty list.
    stv::testing::inject({"bindtime_c", stv::testing::Op::Fetch, -243, -107, 0, 1});
    EXPECT_EQ(strs(dbcv_children_bindtime_ary(s_.P, s_.R)).size(), 0u);
    EXPECT_EQ(drain(), (std::vector<int32_t>{14515}));
    stv::testing::inject({"bs_child_attrs_c", stv::testing::Op::Fetch, -243, -107, 1, 1});
    const char* names[] = {"name", nullptr};
    // The snapshot reports a database error with 0 and a message, unlike the unknown column, which
    // leaves no message.
    EXPECT_EQ(dbcv_bsites_bindings_attrs(s_.P, s_.R, names, mtx_), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{14515}));
    // The parents query rides out lock conflicts.
    stv::testing::inject({"parents_c", stv::testing::Op::Open, -243, -111, 0, 3});
    // The full list arrives and no message is left, although opening the cursor failed at first.
    EXPECT_EQ(ids(dbcv_parents(s_.A, s_.P, mtx_)), (std::vector<CVID>{s_.R}));
    EXPECT_TRUE(emi_empty(0));
}

}  // namespace
