// Bindings: the job seam's default, bind and its refusals, unbind with
// orphan removal, the orphan walk's edges, rebinding with carried-over
// bindings and its job form, the binding times and a site delete that
// unbinds first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbat.h"
#include "db/dbi/dbbs.h"
#include "db/dbi/dbt.h"
#include "fixtures/job_fixture.h"
#include "fixtures/om_site_fixture.h"
#include "foundation/emi/emi.h"
#include "objmodel/acs/acs.h"
#include "objmodel/am/am.h"
#include "objmodel/bsm/bsm.h"
#include "objmodel/bsm/bsm_jobs.h"
#include "objmodel/cvm/cvm.h"
#include "objmodel/mgrs/mgrs.h"
#include "stvclient/stv.h"

namespace {

using job_fixture::FakeJobService;
using job_fixture::JobEnd;
using om_site_fixture::WriteTest;

std::string S(int32_t v) { return std::to_string(v); }

// Starts a test from the smallest project that can be bound into: P owns the root site top, and
// top holds R. A site owned by R can then be bound in P, because R is a member of it. A version
// bound nowhere in P is not a member, so a bind at a site it owns answers 0.
class BindTest33 : public WriteTest {
  protected:
    // The job service goes in before the root bind. Clearing the host last drops the calls that
    // bind recorded, so a test counts only calls made after setup.
    void SetUp() override {
        WriteTest::SetUp();
        jobs_ = std::make_unique<FakeJobService>(host());
        bsm_set_job_service(jobs_.get());
        P = project("p");
        top = site("top", P);
        R = version("r", 0x2F);
        ASSERT_EQ(Bsm_bind(top, P, R), 1) << emi_gettop(0);
        host().clear();
    }
    // The service is handed over as a raw pointer, so it is taken out while jobs_ still exists.
    // The base teardown then runs without it.
    void TearDown() override {
        bsm_set_job_service(nullptr);
        WriteTest::TearDown();
    }
    // Status text "47" is the 0x2F that version() is given, so a project made here is as open to
    // writes as the versions. The status cache is cleared after the commit so that later access
    // checks see the new status.
    CVID project(const char* name) {
        const CVID p = make_version(name, m_.project_t, 100, 1);
        const int32_t level = dbt_start();
        EXPECT_TRUE(dbcv_set_status(p, "47"));
        EXPECT_EQ(dbt_commit(level), 1);
        Acs_clear_status_cache();
        return p;
    }
    BSID site(const char* tag, CVID owner, const char* desc = "sub/file/x/") {
        const BSID bs = Bsm_create(tag, owner, m_.site_t, desc, 0);
        EXPECT_GT(bs, 0) << tag << ": " << (emi_gettop(0) ? emi_gettop(0) : "");
        return bs;
    }
    // "parent:child:site" of every binding of P, sorted by parent.
    std::vector<std::string> rows() {
        // The list ends at a record whose parent is 0. A null list gives an empty result.
        std::vector<std::string> out;
        const BINDREC* r = dbbs_bindings(P, 1);
        for (; r && r->parent != 0; ++r) {
            out.push_back(S(r->parent) + ":" + S(r->child) + ":" + S(r->bsite));
        }
        // The sort compares text, not numbers: "10:..." comes before "9:...". Expected lists must
        // be written in that order.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::unique_ptr<FakeJobService> jobs_;
    CVID P = 0, R = 0;
    BSID top = 0;
};

// A rebind needs the job service even at a site that holds nothing yet. Without one it answers 0
// with 3001, and the site stays empty.
TEST_F(BindTest33, NoSchedulerGives3001) {
    bsm_set_job_service(nullptr);
    EXPECT_EQ(pellib_create_pseudo_job(), 0);
    // drain() hands back the pushed message numbers and empties the stack. That is why the second
    // check below expects a single 3001 and not two.
    EXPECT_EQ(drain(), (std::vector<int32_t>{3001}));
    const BSID a = site("a", R);
    const CVID x = version("x", 0x2F);
    EXPECT_EQ(Bsm_rebind(a, P, x), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{3001}));
    EXPECT_EQ(Bsm_binding(a, P), 0);
}

TEST_F(BindTest33, BindRefusals) {
    const BSID a = site("a", R);
    const CVID x = version("x", 0x2F);
    // Not a project.
    EXPECT_EQ(Bsm_bind(a, x, R), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{7804}));
    // The built-in model.
    EXPECT_EQ(Bsm_bind(a, m_.model, x), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{7807}));
    // A project into the root site.
    const CVID q = project("q");
    EXPECT_EQ(Bsm_bind(top, P, q), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{7803}));
    // The refused call must leave the old root child in place, since top was already occupied by
    // R.
    EXPECT_EQ(Bsm_binding(top, P), R);
    // Owner not a member: 0, nothing pushed.
    const CVID stray = version("stray", 0x2F);
    // stray is bound nowhere in P, so s2 has no place in the project's tree.
    const BSID s2 = site("s2", stray);
    EXPECT_EQ(Bsm_bind(s2, P, x), 0);
    EXPECT_TRUE(drain().empty());
    // A child of -1 (a failed lookup) answers 0.
    EXPECT_EQ(bsm_bind_method(a, P, -1), 0);
    EXPECT_EQ(Bsm_rebind_async(a, P, -1), 0);
    // None of the refused calls may leave a row behind, so what remains is the root binding from
    // SetUp.
    EXPECT_EQ(rows(), (std::vector<std::string>{S(P) + ":" + S(R) + ":" + S(top)}));
}

TEST_F(BindTest33, BindSameAgainAndOccupied) {
    const BSID a = site("a", R);
    const CVID x = version("x", 0x2F), y = version("y", 0x2F);
    host().clear();
    set_now(7000);
    ASSERT_EQ(Bsm_bind(a, P, x), 1);
    // The event text reads 11, project, site, new child, replaced child, owner of the site. A
    // first bind has 0 as the replaced child.
    EXPECT_EQ(events(),
              (std::vector<std::string>{"11:" + S(P) + ":" + S(a) + ":" + S(x) + ":0:" + S(R)}));
    // The bind touches the project and not just the binding, so P takes the time set above.
    EXPECT_EQ(mtime(P), 7000);
    host().clear();
    // Binding the child that is already there succeeds without doing anything: no event is sent.
    EXPECT_EQ(Bsm_bind(a, P, x), 1);
    EXPECT_TRUE(events().empty());
    // Occupied: a rebind naming the replaced child.
    EXPECT_EQ(Bsm_bind(a, P, y), 1) << emi_gettop(0);
    EXPECT_EQ(events(), (std::vector<std::string>{"11:" + S(P) + ":" + S(a) + ":" + S(y) + ":" +
                                                  S(x) + ":" + S(R)}));
    EXPECT_EQ(Bsm_binding(a, P), y);
    host().clear();
    // Unbind.
    EXPECT_EQ(Bsm_bind(a, P, 0), 1);
    // An unbind event has 0 for the new and for the replaced child, so a listener cannot learn
    // from it that y was there.
    EXPECT_EQ(events(), (std::vector<std::string>{"11:" + S(P) + ":" + S(a) + ":0:0:" + S(R)}));
    host().clear();
    // Unbinding an empty site counts as done and is silent, like binding the same child twice.
    EXPECT_EQ(Bsm_bind(a, P, 0), 1);
    EXPECT_TRUE(events().empty());
}

TEST_F(BindTest33, WriteRefusedAndMethod) {
    const BSID a = site("a", R);
    const CVID x = version("x", 0x2F);
    // The first rule denies cv_modify and the second allows the rest, so the refusal can come only
    // from the write on the project.
    rules("1: */*: cv_modify: : no: never;\n2: */*: *: : yes: always;\n");
    EXPECT_EQ(Bsm_bind(a, P, x), 0);
    EXPECT_FALSE(drain().empty());
    EXPECT_EQ(Bsm_binding(a, P), 0);
    // The permissive rules come back before the method is added. Otherwise the next 0 could still
    // be the access refusal.
    rules(om_site_fixture::kAuditAll);
    // A bind method on the site's type decides the answer. Its 0 becomes the answer of Bsm_bind,
    // and the site stays empty.
    bool_method(m_.site_t, "bind", 0);
    EXPECT_EQ(Bsm_bind(a, P, x), 0);
    EXPECT_EQ(Bsm_binding(a, P), 0);
}

// One bind passes two audited actions in this order: bsite_bind, then cv_modify, the action that
// the rule in WriteRefusedAndMethod denies.
TEST_F(BindTest33, AuditLines) {
    const BSID a = site("a", R);
    const CVID x = version("x", 0x2F);
    const std::string out = out_of([&] { EXPECT_EQ(Bsm_bind(a, P, x), 1); });
    EXPECT_EQ(out,
              "AUDIT:  bsite_bind succeeded by bob as dev.\n"
              "AUDIT:  cv_modify succeeded by bob as dev.\n");
}

// The tree is R to d at a, d to e at d1, e to f at e1, and also R to f at b. Taking out a cuts off
// d and then e, while f keeps a parent through b. The orphans go before a itself, so a failure
// among them can still leave a bound.
TEST_F(BindTest33, UnbindTakesOrphansFirst) {
    const BSID a = site("a", R), b = site("b", R);
    const CVID d = version("d", 0x2F), e = version("e", 0x2F), f = version("f", 0x2F);
    ASSERT_EQ(Bsm_bind(a, P, d), 1);
    ASSERT_EQ(Bsm_bind(b, P, f), 1);
    const BSID d1 = site("d1", d);
    const BSID e1 = site("e1", e);
    ASSERT_EQ(Bsm_bind(d1, P, e), 1);
    ASSERT_EQ(Bsm_bind(e1, P, f), 1);  // f under R and under e
    host().clear();
    ASSERT_EQ(Bsm_bind(a, P, 0), 1) << emi_gettop(0);
    // d1 then e1 go (in list order), a last; f stays at b.
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "11:" + S(P) + ":" + S(d1) + ":0:0:" + S(d),
                            "11:" + S(P) + ":" + S(e1) + ":0:0:" + S(e),
                            "11:" + S(P) + ":" + S(a) + ":0:0:" + S(R),
                        }));
    EXPECT_EQ(rows(), (std::vector<std::string>{S(P) + ":" + S(R) + ":" + S(top),
                                                S(R) + ":" + S(f) + ":" + S(b)}));
    // Two parents: nothing else goes.
    ASSERT_EQ(Bsm_bind(a, P, f), 1);
    const BSID f1 = site("f1", f);
    ASSERT_EQ(Bsm_bind(f1, P, e), 1);
    host().clear();
    ASSERT_EQ(Bsm_bind(a, P, 0), 1);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(Bsm_binding(f1, P), e);
}

// The orphan walk must end on a cycle and must tell a version with some parent from one the root
// can reach.
TEST_F(BindTest33, OrphanWalkEdges) {
    const CVID d = version("d", 0x2F), e = version("e", 0x2F);
    const BSID a = site("a", R), d1 = site("d1", d), e1 = site("e1", e);
    ASSERT_EQ(Bsm_bind(a, P, d), 1);
    ASSERT_EQ(Bsm_bind(d1, P, e), 1);
    ASSERT_EQ(Bsm_bind(e1, P, d), 1);  // a two-dir cycle
    // Site 0 asks for a walk over the whole project. The root reaches d through R, and e through
    // d, so the four rows stay: top, a, d1 and e1.
    ASSERT_EQ(bsm_unbind_orphans(0, P, nullptr), 1);
    EXPECT_EQ(rows().size(), 4u);
    // Removing a: d has two parents, so the unbind leaves the cycle; the
    // walk over the project takes it out and ends.
    ASSERT_EQ(Bsm_bind(a, P, 0), 1);
    EXPECT_EQ(rows().size(), 3u);
    ASSERT_EQ(bsm_unbind_orphans(0, P, nullptr), 1);
    EXPECT_EQ(rows(), (std::vector<std::string>{S(P) + ":" + S(R) + ":" + S(top)}));

    // No root binding (raw rows): 14800, nothing unbound.
    const CVID q = project("q");
    // The raw row puts e at d1 in q without any binding of a root site, a state that Bsm_bind
    // would not produce.
    raw_bind(q, d1, d, e);
    const BINDREC* before = dbbs_bindings(q, 1);
    ASSERT_NE(before, nullptr);
    // Without a root nothing in the project is reachable. The walk has to refuse here, or it would
    // unbind the whole project.
    EXPECT_EQ(bsm_unbind_orphans(0, q, nullptr), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{14800}));
    EXPECT_EQ(dbbs_bound_child(d1, q), e);
    // S's record missing.
    EXPECT_EQ(bsm_unbind_orphans(a, P, nullptr), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{14800}));
}

// The nesting is far deeper than a real project, so a walk that used much stack for each level
// would show it here. All the links hang from P, so nothing is an orphan and the made-up ids are
// never unbound.
TEST_F(BindTest33, DeepChainEnds) {
    // 5000 nested dirs, as raw rows, and the walk from the root.
    std::vector<BINDREC> list;
    list.push_back({P, 600000, 700000, 1});
    // For i = 0 this links 600000 to 600001 at site 700001. The first parent is the child of the
    // record above, which joins the chain to P.
    for (int i = 0; i < 5000; ++i) list.push_back({600000 + i, 600001 + i, 700001 + i, 1});
    list.push_back({0, 0, 0, 0});
    // The zero record marks the end of the list, so it stays out of the sort. Sorted in, its
    // parent 0 would come first and the list would look empty.
    std::sort(list.begin(), list.end() - 1,
              [](const BINDREC& x, const BINDREC& y) { return x.parent < y.parent; });
    EXPECT_EQ(bsm_unbind_orphans(0, P, list.data()), 1);
}

// Replacing o by n at s moves what was bound under o to the matching sites of n. Sites match by
// descriptor and not by tag: a and a2 share sub/file/a/ under different tags. What has no match is
// unbound, along with anything that becomes an orphan.
TEST_F(BindTest33, RebindCarriesBindings) {
    // O has {a, b}; N has a match for a only.
    const CVID o = version("o", 0x2F), n = version("n", 0x2F);
    const CVID ca = version("ca", 0x2F), cb = version("cb", 0x2F), cc = version("cc", 0x2F);
    const BSID s = site("s", R);
    const BSID a = site("a", o, "sub/file/a/"), b = site("b", o, "sub/file/b/");
    const BSID a2 = site("a2", n, "sub/file/a/");
    const BSID b1 = site("b1", cb);
    ASSERT_EQ(Bsm_bind(s, P, o), 1);
    ASSERT_EQ(Bsm_bind(a, P, ca), 1);
    ASSERT_EQ(Bsm_bind(b, P, cb), 1);
    // This binding hangs below cb, so it shows that dropping b takes the subtree under it too.
    ASSERT_EQ(Bsm_bind(b1, P, cc), 1);
    host().clear();
    ASSERT_EQ(Bsm_bind(s, P, n), 1) << emi_gettop(0);
    const std::vector<std::string> ev = events();
    ASSERT_FALSE(ev.empty());
    // After the usual six fields come groups of old site, new site and carried child. The group
    // for b is b:0:0, as nothing is carried, and the one for a names a2 and ca.
    const std::string big = "11:" + S(P) + ":" + S(s) + ":" + S(n) + ":" + S(o) + ":" + S(R) + ":" +
                            S(b) + ":0:0:" + S(a) + ":" + S(a2) + ":" + S(ca);
    // The unbinds may send events of their own, so the test looks for this one anywhere in the
    // list.
    EXPECT_NE(std::find(ev.begin(), ev.end(), big), ev.end()) << testing::PrintToString(ev);
    // The unbind of b runs as a job, and the rebind waits for it once.
    EXPECT_EQ(host().count("scheduler:wait_all"), 1);
    // Five rows become three: ca now hangs from n at a2, and the rows of b and b1 are gone.
    EXPECT_EQ(rows(), (std::vector<std::string>{S(P) + ":" + S(R) + ":" + S(top),
                                                S(R) + ":" + S(n) + ":" + S(s),
                                                S(n) + ":" + S(ca) + ":" + S(a2)}));
}

// A version bound at several sites of a project is replaced at all of them in one call, because
// its children are bound once for the whole project. Naming s1 therefore moves s2 and s3 as well.
TEST_F(BindTest33, RebindAtThreeSitesAndEqualSites) {
    const CVID o = version("o", 0x2F), n = version("n", 0x2F);
    const CVID c1 = version("c1", 0x2F), c2 = version("c2", 0x2F);
    const BSID s1 = site("s1", R), s2 = site("s2", R), s3 = site("s3", R);
    const BSID o1 = site("o1", o), o2 = site("o2", o);
    const BSID n1 = site("n1", n), n2 = site("n2", n);
    for (BSID x : {s1, s2, s3}) ASSERT_EQ(Bsm_bind(x, P, o), 1);
    ASSERT_EQ(Bsm_bind(o1, P, c1), 1);
    ASSERT_EQ(Bsm_bind(o2, P, c2), 1);
    host().clear();
    ASSERT_EQ(Bsm_bind(s1, P, n), 1) << emi_gettop(0);
    for (BSID x : {s1, s2, s3}) EXPECT_EQ(Bsm_binding(x, P), n);
    // o1 and o2 have the same descriptor, and so do n1 and n2. Equal sites pair up in site order,
    // so c1 goes to the first and c2 to the second.
    EXPECT_EQ(Bsm_binding(n1, P), c1);
    EXPECT_EQ(Bsm_binding(n2, P), c2);
    // One event comes for each of the three rebound sites. The carried bindings send none of their
    // own.
    EXPECT_EQ(events().size(), 3u);
    // Both children found a place, so there was nothing to unbind and nothing to wait for.
    EXPECT_EQ(host().count("scheduler:wait_all"), 0);
}

// pre_rebind and post_rebind answer with a job id, and the rebind depends on how those jobs end.
// The handlers capture pre_job and post_job by reference, so a later step swaps in another job
// without registering the method again.
TEST_F(BindTest33, RebindJobs) {
    const CVID o = version("o", 0x2F), n = version("n", 0x2F);
    const BSID s = site("s", R);
    ASSERT_EQ(Bsm_bind(s, P, o), 1);
    // pre_rebind's job false: false, nothing changes.
    int32_t pre_job = 0;
    add_method(m_.site_t, "pre_rebind", "fake:pre");
    // Both the lookup cache and the remembered type methods are cleared, or the rebind could miss
    // the method just added.
    Am_clear_lookup_cache();
    Bsm_uncache_type_methods();
    host().on("pre", "pre_rebind", [&](const interp_call_info& c) {
        return interp_set_int_result(c, BT_INTEGER, pre_job);
    });
    // This job ends with 0 at the next wait, so the refusal is known only once the rebind waits
    // for it.
    pre_job = jobs_->job(JobEnd::next_wait, 0);
    EXPECT_EQ(Bsm_rebind(s, P, n), 0);
    EXPECT_EQ(Bsm_binding(s, P), o);
    // A string: 7800.
    host().on("pre", "pre_rebind",
              [&](const interp_call_info& c) { return interp_set_string_result(c, "x"); });
    EXPECT_EQ(Bsm_rebind(s, P, n), 0);
    // The type error is the last message pushed. Others may lie under it, so only the top is
    // compared.
    EXPECT_EQ(drain().back(), 7800);
    host().on("pre", "pre_rebind", [&](const interp_call_info& c) {
        return interp_set_int_result(c, BT_INTEGER, pre_job);
    });
    // post_rebind's 0: J false (the rebind itself is done).
    int32_t post_job = 0;
    add_method(m_.site_t, "post_rebind", "fake:post");
    Am_clear_lookup_cache();
    Bsm_uncache_type_methods();
    host().on("post", "post_rebind", [&](const interp_call_info& c) {
        return interp_set_int_result(c, BT_INTEGER, post_job);
    });
    pre_job = jobs_->job(JobEnd::now, 1);
    EXPECT_EQ(Bsm_rebind(s, P, n), 0);
    // A later post_rebind end: touch, audit, J true.
    ASSERT_EQ(Bsm_bind(s, P, o), 1);
    pre_job = jobs_->job(JobEnd::now, 1);
    // This job ends only when the test calls finish, which holds the rebind open between its
    // binding and its end.
    post_job = jobs_->job(JobEnd::never, 1);
    set_now(9000);
    const int32_t j = Bsm_rebind_async(s, P, n);
    ASSERT_NE(j, 0);
    // The child is already replaced while the job is still running. A caller must wait for the
    // job's result and not take the new binding as the end.
    EXPECT_FALSE(jobs_->ended(j));
    EXPECT_EQ(Bsm_binding(s, P), n);
    // Finishing the post_rebind job completes the rebind inside this call, so the audit line is
    // captured here and not when the rebind was started.
    const std::string out = out_of([&] { jobs_->finish(post_job); });
    EXPECT_EQ(jobs_->result(j), 1);
    EXPECT_EQ(mtime(P), 9000);
    EXPECT_NE(out.find("bsite_bind succeeded"), std::string::npos);
}

// n has no sites, so the bindings at a and b both have to be unbound, by two jobs. Whichever step
// fails, the project must end with the rows it had before.
TEST_F(BindTest33, UnbindJobFailureRollsBack) {
    const CVID o = version("o", 0x2F), n = version("n", 0x2F), c = version("c", 0x2F);
    const CVID c2 = version("c2", 0x2F);
    const BSID s = site("s", R), a = site("a", o), b = site("b", o, "sub/file/b/");
    ASSERT_EQ(Bsm_bind(s, P, o), 1);
    ASSERT_EQ(Bsm_bind(a, P, c), 1);
    ASSERT_EQ(Bsm_bind(b, P, c2), 1);
    const std::vector<std::string> before = rows();
    // A failed wait.
    jobs_->fail_wait = true;
    EXPECT_EQ(Bsm_bind(s, P, n), 0);
    EXPECT_EQ(rows(), before);
    jobs_->fail_wait = false;
    // The second job cannot start: the first is waited for, all rolled back.
    jobs_->creates_left = 1;
    EXPECT_EQ(Bsm_bind(s, P, n), 0);
    // The count runs over the whole test: one wait from the failed wait above and one for the job
    // that did start here.
    EXPECT_EQ(host().count("scheduler:wait_all"), 2);
    EXPECT_EQ(rows(), before);
    // A value of -1 lifts the limit on new jobs again.
    jobs_->creates_left = -1;
    // A write served during the wait goes with the cancel.
    const CVID w = version("w", 0x2F);
    jobs_->fail_wait = true;
    const BSID extra = site("extra", w);
    jobs_->during_wait = [&] { Bsm_bind(extra, P, c); };
    EXPECT_EQ(Bsm_bind(s, P, n), 0);
    EXPECT_EQ(rows(), before);
}

TEST_F(BindTest33, Times) {
    const BSID a = site("a", R);
    const CVID x = version("x", 0x2F);
    dval t{};
    // For an empty site the sync time is read successfully as -1, with message 14803. The bind
    // time below reads as 0 with no message, so callers must tell the two apart.
    EXPECT_EQ(Bsm_get_sync_time(a, P, &t), 1);
    EXPECT_EQ(dval_get_rawtype(&t), static_cast<uint32_t>(BT_TIME));
    EXPECT_EQ(t.ptrval.ival, -1);
    EXPECT_EQ(drain().front(), 14803);
    EXPECT_EQ(Bsm_get_bind_time(a, P, &t), 1);
    EXPECT_EQ(t.ptrval.ival, 0);
    EXPECT_TRUE(drain().empty());
    ASSERT_EQ(Bsm_bind(a, P, x), 1);
    EXPECT_EQ(Bsm_set_wa_time(a, P, 4242), 1);
    EXPECT_EQ(Bsm_get_wa_time(a, P, &t), 1);
    EXPECT_EQ(t.ptrval.ival, 4242);
    // The bind time is written inside a transaction that is then cancelled, so 777 must not be
    // readable afterwards.
    const int32_t level = Mgrs_start_tx();
    EXPECT_EQ(Bsm_set_bind_time(a, P, 777), 1);
    Mgrs_cancel_tx(level);
    EXPECT_EQ(Bsm_get_bind_time(a, P, &t), 1);
    EXPECT_NE(t.ptrval.ival, 777);
}

// R is bound in both P and q, so its one site a holds a child in each project. Deleting a has to
// clear both rows, or they would name a site that is gone.
TEST_F(BindTest33, SiteDeleteUnbindsEverywhere) {
    const BSID a = site("a", R);
    const CVID x = version("x", 0x2F);
    const CVID q = project("q");
    const BSID qtop = site("qtop", q);
    ASSERT_EQ(Bsm_bind(qtop, q, R), 1);
    ASSERT_EQ(Bsm_bind(a, P, x), 1);
    ASSERT_EQ(Bsm_bind(a, q, x), 1);
    ASSERT_EQ(Bsm_delete(a), 1) << emi_gettop(0);
    EXPECT_EQ(dbbs_bound_child(a, P), 0);
    EXPECT_EQ(dbbs_bound_child(a, q), 0);
}

// ---- the rest of the binding rows ----

// A second site type whose methods a test sets without touching site_t's.
class BindMoreTest33 : public BindTest33 {
  protected:
    static constexpr CVID kSite2 = 41;
    // The base fixture is set up first because the raw row takes its type and model ids from m_.
    void SetUp() override {
        BindTest33::SetUp();
        raw_cv(kSite2, "bstype", "site2", m_.meta_bstype, m_.model);
    }
    BSID site2(const char* tag, CVID owner, const char* desc = "sub/file/x/") {
        const BSID bs = Bsm_create(tag, owner, kSite2, desc, 0);
        EXPECT_GT(bs, 0) << tag << ": " << (emi_gettop(0) ? emi_gettop(0) : "");
        return bs;
    }
    // A method added after the bindings it must not refuse.
    void late_bool_method(CVID holder, const char* name, int answer) {
        // Earlier binds may have remembered that the type has no such method. Both caches are
        // cleared so that the next call finds it.
        bool_method(holder, name, answer);
        Am_clear_lookup_cache();
        Bsm_uncache_type_methods();
    }
    // The status is stored as decimal text: 0x11 is written as "17" and 0x2F as "47".
    void set_status(CVID cv, int32_t status) {
        const int32_t level = dbt_start();
        EXPECT_TRUE(dbcv_set_status(cv, std::to_string(status)));
        EXPECT_EQ(dbt_commit(level), 1);
        Acs_clear_status_cache();
    }
};

// The access rules are left alone here. The project's own status refuses the write, with message
// 7115 and no binding made.
TEST_F(BindMoreTest33, WriteRefusedGives7115) {
    const BSID a = site("a", R);
    const CVID x = version("x", 0x2F);
    set_status(P, 0x11);  // frozen: read only
    EXPECT_EQ(Bsm_bind(a, P, x), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{7115}));
    EXPECT_EQ(Bsm_binding(a, P), 0);
}

TEST_F(BindMoreTest33, BindMethodReplacesTheDefault) {
    const BSID a = site2("a", R);
    const CVID x = version("x", 0x2F);
    // The method answers 1 without binding anything, which shows whether the default still runs
    // after it.
    late_bool_method(kSite2, "bind", 1);
    host().clear();
    EXPECT_EQ(Bsm_bind(a, P, x), 1);
    // The host records a method call under the id of its attribute, so the count proves that this
    // method ran exactly once.
    EXPECT_EQ(host().count("attr:" + std::to_string(dbat_identify(kSite2, "bind").id) + ":bind"),
              1);
    EXPECT_EQ(Bsm_binding(a, P), 0);  // the method bound nothing
    EXPECT_TRUE(events().empty());
}

// The injected fault hits the statement that updates the project's modify time. A bind and its
// touch stand or fall together, so no binding may remain.
TEST_F(BindMoreTest33, TouchFailureLeavesNoBinding) {
    const BSID a = site("a", R);
    const CVID x = version("x", 0x2F);
    host().clear();
    stv::testing::inject({"update compver set modify_time", stv::testing::Op::Static, -908, 0});
    EXPECT_EQ(Bsm_bind(a, P, x), 0);
    // The fault is cleared before the results are read, so the checks below run against a working
    // store.
    stv::testing::clear_faults();
    EXPECT_FALSE(drain().empty());
    EXPECT_EQ(Bsm_binding(a, P), 0);
    EXPECT_EQ(rows(), (std::vector<std::string>{S(P) + ":" + S(R) + ":" + S(top)}));
}

// Unbinding a must first unbind d1, whose type refuses. The failure stops the unbind, and a stays
// bound with the subtree under it intact.
TEST_F(BindMoreTest33, FirstOrphanUnbindFailing) {
    const BSID a = site("a", R);
    const CVID d = version("d", 0x2F), e = version("e", 0x2F);
    ASSERT_EQ(Bsm_bind(a, P, d), 1);
    const BSID d1 = site2("d1", d);
    ASSERT_EQ(Bsm_bind(d1, P, e), 1);
    // The refusing method is added only after d1 is bound, since it would refuse that bind too.
    late_bool_method(kSite2, "bind", 0);
    const std::vector<std::string> before = rows();
    bsm_state().rebind_unbinding = false;
    EXPECT_EQ(Bsm_bind(a, P, 0), 0);
    EXPECT_EQ(rows(), before);
    // These flags live in shared state that outlasts the call. The failing path has to reset them
    // as well, or the next unbind would start with them set.
    EXPECT_FALSE(bsm_state().unbinding_orphans);
    EXPECT_FALSE(bsm_state().rebind_unbinding);
}

// The site a matches a2, but a2 already holds cz because n is bound at s2. The binding there wins:
// ca is not carried over, and a is unbound by a job instead.
TEST_F(BindMoreTest33, MatchAlreadyBoundGoesByAJob) {
    const CVID o = version("o", 0x2F), n = version("n", 0x2F);
    const CVID ca = version("ca", 0x2F), cz = version("cz", 0x2F);
    const BSID s = site("s", R), s2 = site("s2", R);
    const BSID a = site("a", o, "sub/file/a/"), a2 = site("a2", n, "sub/file/a/");
    ASSERT_EQ(Bsm_bind(s, P, o), 1);
    ASSERT_EQ(Bsm_bind(a, P, ca), 1);
    ASSERT_EQ(Bsm_bind(s2, P, n), 1);
    ASSERT_EQ(Bsm_bind(a2, P, cz), 1);
    host().clear();
    ASSERT_EQ(Bsm_bind(s, P, n), 1) << emi_gettop(0);
    EXPECT_EQ(host().count("scheduler:wait_all"), 1);
    EXPECT_EQ(Bsm_binding(a, P), 0);
    EXPECT_EQ(Bsm_binding(a2, P), cz);
    EXPECT_EQ(Bsm_binding(s, P), n);
}

// Only a is of the second type, so the refusing rebind method affects the unbind of a and not the
// rebind at s. The job's false answer must fail the whole bind and restore the rows.
TEST_F(BindMoreTest33, UnbindJobFalseRollsBack) {
    const CVID o = version("o", 0x2F), n = version("n", 0x2F), c = version("c", 0x2F);
    const BSID s = site("s", R), a = site2("a", o);
    ASSERT_EQ(Bsm_bind(s, P, o), 1);
    ASSERT_EQ(Bsm_bind(a, P, c), 1);
    late_bool_method(kSite2, "rebind", 0);
    const std::vector<std::string> before = rows();
    EXPECT_EQ(Bsm_bind(s, P, n), 0);
    EXPECT_EQ(rows(), before);
}

// The types of a model are looked up through its bindings. A remembered type list must therefore
// be renewed after a bind, an unbind and a rebind in the model.
TEST_F(BindMoreTest33, ModelTypeListsFollowBindings) {
    // A model outside the built-in one: root -> cvtypes -> widget.
    const CVID m2 = 300;
    raw_cv(m2, "model", "m2", m_.model_t, m2, 1, 1);
    {
        const int32_t level = dbt_start();
        EXPECT_TRUE(dbcv_set_subsystem(m2, "sub"));
        EXPECT_EQ(dbt_commit(level), 1);
    }
    set_status(m2, 0x2F);
    const CVID root = version("root", 0x2F), lists = version("cvtypes", 0x2F);
    const CVID widget = version("widget", 0x2F), widget2 = version("w2", 0x2F);
    {
        // w2 becomes version 2 of the name widget. A lookup by that name then shows by the id it
        // returns which of the two is bound.
        const int32_t level = dbt_start();
        EXPECT_TRUE(dbcv_set_version(widget2, "2"));
        EXPECT_TRUE(dbcv_set_name(widget2, "widget"));
        EXPECT_EQ(dbt_commit(level), 1);
    }
    const BSID mtop = site("mtop", m2), rl = site("rl", root), lw = site("lw", lists);
    ASSERT_EQ(Bsm_bind(mtop, m2, root), 1) << emi_gettop(0);
    ASSERT_EQ(Bsm_bind(rl, m2, lists), 1) << emi_gettop(0);
    ASSERT_EQ(Bsm_bind(lw, m2, widget), 1) << emi_gettop(0);
    // This first lookup may fill the list, so the lookups below would give an old answer if a
    // later bind did not renew it.
    EXPECT_EQ(Cvm_type_by_name(m2, "cvtypes", "widget"), widget);
    ASSERT_EQ(Bsm_bind(lw, m2, 0), 1);
    EXPECT_EQ(Cvm_type_by_name(m2, "cvtypes", "widget"), 0);
    ASSERT_EQ(Bsm_bind(lw, m2, widget2), 1);
    EXPECT_EQ(Cvm_type_by_name(m2, "cvtypes", "widget"), widget2);
    // A rebind in the model too.
    ASSERT_EQ(Bsm_bind(lw, m2, widget), 1);
    EXPECT_EQ(Cvm_type_by_name(m2, "cvtypes", "widget"), widget);
    // The built-in model is not bound into.
    EXPECT_EQ(Bsm_bind(lw, m_.model, widget), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{7807}));
}

// The unbinds of a site delete are not undone together. P comes first and loses its binding, then
// the frozen q refuses, so the delete stops with q's binding and the site itself still there.
TEST_F(BindMoreTest33, SiteDeleteStopsAtARefusedUnbind) {
    const BSID a = site("a", R);
    const CVID x = version("x", 0x2F);
    const CVID q = project("q");
    const BSID qtop = site("qtop", q);
    ASSERT_EQ(Bsm_bind(qtop, q, R), 1);
    ASSERT_EQ(Bsm_bind(a, P, x), 1);
    ASSERT_EQ(Bsm_bind(a, q, x), 1);
    set_status(q, 0x11);
    EXPECT_EQ(Bsm_delete(a), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{7115}));
    EXPECT_EQ(dbbs_bound_child(a, P), 0);
    EXPECT_EQ(dbbs_bound_child(a, q), x);
    EXPECT_EQ(Bsm_owner(a), R);
}

}  // namespace
