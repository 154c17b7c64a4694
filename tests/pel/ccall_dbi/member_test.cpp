// The member-information rows through the bridge on a small project: the
// script's flat template lists end at a key without a template, the site
// variant adds the binding site, and the cache-file list is empty.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbt.h"
#include "fixtures/om_site_fixture.h"
#include "foundation/emi/emi.h"
#include "objmodel/acs/acs.h"
#include "objmodel/bsm/bsm.h"
#include "objmodel/bsm/bsm_member.h"
#include "pel/ccall/CCG_dbi.h"
#include "script_call.h"

namespace {
using dbitest::I;
using dbitest::S;
using dbitest::SA;
using Strs = std::vector<std::string>;

// Builds a small project, then calls the member and children rows through a Script and compares
// them with the direct Bsm result or with the ids the fixture keeps. SetUp makes P, gives it a
// status, then binds R under P and F under R, so each expected row can be worked out from P, R, F,
// top and rf. The direct calls return null-terminated pointer lists, which are copied into string
// vectors so that they compare with the script's results; a null list counts as empty.
Strs list_of(char** p) {
    Strs out;
    for (; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
    return out;
}

// P with root dir R holding file F.
class MemberRows : public om_site_fixture::WriteTest {
  protected:
    void SetUp() override {
        WriteTest::SetUp();
        ccall_reset_for_tests();
        ccg_dbi_reset_for_tests();
        script_ = std::make_unique<dbitest::Script>();
        P = make_version("p", m_.project_t, 100, 1);
        int32_t level = dbt_start();
        EXPECT_TRUE(dbcv_set_status(P, "47"));
        EXPECT_EQ(dbt_commit(level), 1);
        // P's status has just been changed, so the cached status is dropped before the binds below
        // depend on it.
        Acs_clear_status_cache();
        R = member("r", "dir");
        F = member("f", "file");
        top = Bsm_create("top", P, m_.site_t, "sub/file/x/", 0);
        rf = Bsm_create("rf", R, m_.site_t, "sub/file/x/", 0);
        ASSERT_EQ(Bsm_bind(top, P, R), 1) << emi_gettop(0);
        ASSERT_EQ(Bsm_bind(rf, P, F), 1) << emi_gettop(0);
        // Leaves the message stack empty, so text printed by a failing test comes from that test
        // and not from the set-up.
        emi_clear(0);
    }
    void TearDown() override {
        script_.reset();
        ccg_dbi_reset_for_tests();
        WriteTest::TearDown();
    }
    // The type is set in a transaction of its own, committed with the level that dbt_start
    // returned. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    CVID member(const char* name, const char* cvtype) {
        const CVID cv = version(name, 0x2F);
        const int32_t level = dbt_start();
        EXPECT_TRUE(dbcv_set_cvtype(cv, cvtype));
        EXPECT_EQ(dbt_commit(level), 1);
        return cv;
    }
    dbitest::Script& sc() { return *script_; }
    std::unique_ptr<dbitest::Script> script_;
    CVID P = 0, R = 0, F = 0;
    BSID top = 0, rf = 0;
};

TEST_F(MemberRows, OddKeyEndsAPairListAndTheSiteVariantAddsTheSite) {
    const char* names[] = {"source", nullptr};
    const char* src[] = {"file:source", "%{cv_name}.%cv_version", nullptr};
    const char* lnk[] = {"file:source", "%cv_id", nullptr};
    const Strs want = list_of(Bsm_project_member_info(P, "/store", names, lnk, src));
    // Three rows: the project itself, R and F.
    ASSERT_EQ(want.size(), 3u * BSM_MEMBER_FIELDS) << emi_gettop(0);
    // With a dir template the rows differ, so the cut below is seen.
    const char* with_dir[] = {"file:source", "%{cv_name}.%cv_version", "dir:source", "d_%{cv_name}",
                              nullptr};
    ASSERT_NE(list_of(Bsm_project_member_info(P, "/store", names, lnk, with_dir)), want);

    // The last list holds one full pair and the lone key "dir:source". Equality with the list
    // built from the pair alone shows that the lone key changes nothing.
    const Strs got = sc().strs("dbi:Dbi_get_project_member_info",
                               {I(P), S("/store"), SA({"source"}), SA({"file:source", "%cv_id"}),
                                SA({"file:source", "%{cv_name}.%cv_version", "dir:source"})});
    EXPECT_EQ(got, want);

    const Strs bs = sc().strs("dbi:Dbi_get_project_member_info_bs",
                              {I(P), S("/store"), SA({"source"}), SA({"file:source", "%cv_id"}),
                               SA({"file:source", "%{cv_name}.%cv_version"})});
    ASSERT_EQ(bs.size(), 3u * BSM_MEMBER_FIELDS_BS);
    Strs sites;
    // The site is the last field of a row, so the walk starts at the width less one and steps by
    // the width, reading one site from each of the three rows.
    for (size_t k = BSM_MEMBER_FIELDS_BS - 1; k < bs.size(); k += BSM_MEMBER_FIELDS_BS)
        sites.push_back(bs[k]);
    // The project's own row has no binding site and shows "0"; R came in through top and F through
    // rf.
    EXPECT_EQ(sites, (Strs{"0", std::to_string(top), std::to_string(rf)}));

    // strs also expects the call itself to succeed, so the empty list is a real answer and not a
    // failed call.
    EXPECT_TRUE(sc().strs("dbi:Dbi_get_project_cachefile_info", {I(12345)}).empty());
}

TEST_F(MemberRows, ChildrenRowsNameTheParentFirst) {
    EXPECT_EQ(sc().num("dbi:Dbi_child_by_name", {I(R), I(P), S("f")}), F);
    // An unknown name gives 0 from a call that still succeeds.
    EXPECT_EQ(sc().num("dbi:Dbi_child_by_name", {I(R), I(P), S("none")}), 0);
    const Strs times = sc().strs("dbi:Dbi_children_bindtime_ary", {I(R), I(P)});
    // One child gives three strings: its name, its id and a third that is only counted here.
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[0], "f");
    EXPECT_EQ(times[1], std::to_string(F));
    EXPECT_EQ(sc().ints("dbi:Dbi_children_bs_count_ary", {I(P), I(P)}),
              (std::vector<int32_t>{R, 1}));
}

}  // namespace
