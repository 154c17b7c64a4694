// Binding sites: create and its refusals, ordering and events, descriptor
// methods, delete, tag and ui information, labels and candidates, copies
// made last to first, the remembered type methods, and a cancelled level.
#include "objmodel/bsm/bsm.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbt.h"
#include "fixtures/om_site_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dary.h"
#include "foundation/value/dutl.h"
#include "objmodel/acs/acs.h"
#include "objmodel/am/am.h"
#include "objmodel/mgrs/mgrs.h"

namespace {

using om_site_fixture::WriteTest;

// Gives a test an empty writable version, owner_, to put sites on. The tests then compare its site
// order, its modify time, the events sent and the messages pushed. The modify time starts at 1000,
// so a test sets the clock to another value to see whether a write touched the owner.
class BsmTest : public WriteTest {
  protected:
    void SetUp() override {
        WriteTest::SetUp();
        owner_ = version("o", 0x2F);
    }
    // With next 0 the site goes after the last one, and otherwise before the site named. A failed
    // create is reported with its message, but the test goes on with the returned value.
    BSID site(const char* tag, BSID next = 0, const char* desc = "sub/file/x/") {
        const BSID bs = Bsm_create(tag, owner_, m_.site_t, desc, next);
        EXPECT_GT(bs, 0) << tag << ": " << (emi_gettop(0) ? emi_gettop(0) : "");
        return bs;
    }
    // A value that cannot be turned into strings gives an empty list.
    std::vector<std::string> strings(dval* v) {
        int32_t n = 0;
        char** s = dutl_array_to_strings(mtx_, v, &n);
        std::vector<std::string> out;
        for (int32_t i = 0; s && i < n; ++i) out.push_back(s[i]);
        return out;
    }
    CVID owner_ = 0;
};

TEST_F(BsmTest, CreateRefusals) {
    const CVID p = make_version("p", m_.project_t, 100, 1);
    const int32_t level = dbt_start();
    ASSERT_TRUE(dbcv_set_status(p, "47"));
    ASSERT_EQ(dbt_commit(level), 1);
    Acs_clear_status_cache();
    const BSID first = Bsm_create("t", p, m_.site_t, "a/b/c/", 0);
    ASSERT_GT(first, 0);
    // A project takes one site, its root, so a second create is refused whatever its tag.
    EXPECT_EQ(Bsm_create("t2", p, m_.site_t, "a/b/c/", 0), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{7805}));
    EXPECT_EQ(order(p), (std::vector<BSID>{first}));

    const CVID other = version("other", 0x2F);
    const BSID foreign = Bsm_create("f", other, m_.site_t, "a/b/c/", 0);
    // The site to insert before must belong to the same owner. A site of another version, an
    // unknown id and -1 are all refused alike with 7802.
    for (BSID next : {foreign, 99999, -1}) {
        EXPECT_EQ(Bsm_create("n", owner_, m_.site_t, "a/b/c/", next), 0) << next;
        EXPECT_EQ(drain(), (std::vector<int32_t>{7802})) << next;
    }
    EXPECT_EQ(Bsm_create("x", -1, m_.site_t, "a/b/c/", 0), 0);
    EXPECT_EQ(Bsm_create("x", owner_, 0, "a/b/c/", 0), 0);
    for (const char* d : {"", "QV"}) EXPECT_EQ(Bsm_create("x", owner_, m_.site_t, d, 0), 0) << d;
    // A refused create must not leave a half-made site in the owner's order.
    EXPECT_TRUE(order(owner_).empty());
}

TEST_F(BsmTest, OrderEventsAndTouches) {
    const BSID a = site("A"), b = site("B"), c = site("C");
    host().clear();
    set_now(6000);
    std::string out;
    BSID d = 0;
    // Inserting D before b turns A, B, C into A, D, B, C.
    out = out_of([&] { d = site("D", b); });
    EXPECT_EQ(order(owner_), (std::vector<BSID>{a, d, b, c}));
    EXPECT_EQ(mtime(owner_), 6000);
    EXPECT_EQ(events(),
              (std::vector<std::string>{"12:" + std::to_string(owner_) + ":" + std::to_string(d)}));
    // The site is passed to the event as a site value and not as a plain integer, which its
    // printed number would not show.
    EXPECT_EQ(host().calls()[0].args[2].base_type, static_cast<uint32_t>(BT_BSITE));
    EXPECT_EQ(out, "AUDIT:  bsite_create succeeded by bob as dev.\n");
    EXPECT_EQ(Bsm_next(c), 0);  // after the last site
    EXPECT_EQ(Bsm_next(a), d);

    // Before itself: nothing moves, event 16, owner touched.
    set_now(6100);
    host().clear();
    EXPECT_EQ(Bsm_set_next(b, b), 1);
    EXPECT_EQ(order(owner_), (std::vector<BSID>{a, d, b, c}));
    EXPECT_EQ(events(), (std::vector<std::string>{"16:" + std::to_string(b) + ":"}));
    EXPECT_EQ(mtime(owner_), 6100);
    // Moving c before a takes it from the end to the front: a, d, b, c becomes c, a, d, b.
    EXPECT_EQ(Bsm_set_next(c, a), 1);
    EXPECT_EQ(order(owner_), (std::vector<BSID>{c, a, d, b}));
    EXPECT_EQ(Bsm_set_next(c, -1), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{7802}));

    // Tag touches (event 15); ui information does not (event 17).
    set_now(6200);
    host().clear();
    ASSERT_EQ(Bsm_set_tag(a, "renamed"), 1);
    EXPECT_STREQ(Bsm_tag(a), "renamed");
    EXPECT_EQ(mtime(owner_), 6200);
    // The clock moves on so that a touch by the ui write would show as 6300. The owner keeps the
    // 6200 of the tag write.
    set_now(6300);
    dval v{};
    dval_set(&v, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, 42);
    ASSERT_EQ(Bsm_set_ui_info(a, &v), 1);
    EXPECT_EQ(mtime(owner_), 6200);
    EXPECT_EQ(events(), (std::vector<std::string>{"15:" + std::to_string(a) + ":",
                                                  "17:" + std::to_string(a) + ":"}));
    dval got{};
    ASSERT_EQ(Bsm_ui_info(mtx_, a, &got), 1);
    EXPECT_EQ(got.ptrval.ival, 42);
}

// Creating a site runs the type's set_descriptor method. When the method answers false the create
// fails and the site made so far is taken back.
TEST_F(BsmTest, DescriptorMethodsAndDefaults) {
    add_method(m_.site_t, "set_descriptor", "fake:nodesc");
    host().on("nodesc", "set_descriptor",
              [](const interp_call_info& c) { return interp_set_int_result(c, BT_BOOLEAN, 0); });
    EXPECT_EQ(Bsm_create("x", owner_, m_.site_t, "a/b/c/", 0), 0);
    EXPECT_TRUE(order(owner_).empty());
    drain();
}

TEST_F(BsmTest, SetDescriptorTouchesAndReports) {
    const BSID a = site("A");
    set_now(6500);
    host().clear();
    std::string out;
    // A descriptor change touches the owner, sends event 14 and is audited as bsite_modify.
    out = out_of([&] { EXPECT_EQ(Bsm_set_descriptor(a, "QV/file/make/"), 1) << emi_gettop(0); });
    EXPECT_STREQ(Bsm_descriptor(a), "QV/file/make/");
    EXPECT_EQ(mtime(owner_), 6500);
    EXPECT_EQ(events(), (std::vector<std::string>{"14:" + std::to_string(a) + ":"}));
    EXPECT_EQ(out, "AUDIT:  bsite_modify succeeded by bob as dev.\n");
    // Refused texts and ids leave the descriptor and the owner alone.
    set_now(6600);
    host().clear();
    for (const char* d : {"", "QV"}) EXPECT_EQ(Bsm_set_descriptor(a, d), 0) << d;
    EXPECT_EQ(Bsm_set_descriptor(-1, "a/b/c/"), 0);
    EXPECT_EQ(Bsm_set_descriptor(0, "a/b/c/"), 0);
    EXPECT_STREQ(Bsm_descriptor(a), "QV/file/make/");
    // The clock stands at 6600, so the old 6500 proves that the refused calls did not touch the
    // owner.
    EXPECT_EQ(mtime(owner_), 6500);
    EXPECT_TRUE(events().empty());
    drain();
}

TEST_F(BsmTest, UnparsableUiTextFailsTheRead) {
    // Written beside the store, so no cached record holds the text.
    const BSID a = raw_bsite(owner_, m_.site_t, "G", -5);
    ASSERT_TRUE(exec("update bsite set ui_info = '%%garbage' where id = " + std::to_string(a)));
    dval got{};
    // The value is filled with 7 beforehand, so finding void afterwards shows that the failed read
    // reset it.
    dval_set(&got, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, 7);
    EXPECT_EQ(Bsm_ui_info(mtx_, a, &got), 0);
    EXPECT_EQ(dval_get_rawtype(&got), static_cast<uint32_t>(BT_VOID));
    const auto msgs = drain();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), 5300);
    // Unset reads as void held as a generic.
    const BSID b = site("B");
    ASSERT_EQ(Bsm_ui_info(mtx_, b, &got), 1);
    EXPECT_EQ(dval_get_rawtype(&got), static_cast<uint32_t>(BT_VOID));
    // The raw type is void after the failed read as well. The return value tells the two cases
    // apart, and this header bit marks the generic.
    EXPECT_NE(got.header & (1u << 23), 0u);
}

// The success line is written before the commit. When the commit then fails, the line cannot be
// taken back, so a second one records the failure.
TEST_F(BsmTest, CommitFailingAfterTheAuditIsAuditedAgainAsFailed) {
    set_now(6700);
    fail_commit_at_next_event();
    BSID bs = 0;
    const std::string out = out_of([&] { bs = Bsm_create("A", owner_, m_.site_t, "a/b/c/", 0); });
    // A failed commit gives -1 here, where a refused create gives 0. Callers must test for an id
    // above 0.
    EXPECT_EQ(bs, -1);
    EXPECT_EQ(out,
              "AUDIT:  bsite_create succeeded by bob as dev.\n"
              "AUDIT:  bsite_create attempt failed by bob as dev.\n");
    const auto msgs = drain();
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), 15400), msgs.end());
    EXPECT_TRUE(order(owner_).empty());
    // The touch was part of the cancelled work, so the owner keeps its first time and not 6700.
    EXPECT_EQ(mtime(owner_), 1000);

    // A write answering 1/0 gives 0.
    const BSID a = site("A");
    // The failure is armed again because the earlier one is used up: the create of A in between
    // succeeds.
    fail_commit_at_next_event();
    EXPECT_EQ(Bsm_set_tag(a, "renamed"), 0);
    drain();
    EXPECT_STREQ(Bsm_tag(a), "A");
}

TEST_F(BsmTest, DeleteAndBuiltInModel) {
    const BSID a = site("A");
    // This site belongs to the root of the built-in model, which may not be changed, so the delete
    // answers 7807.
    const BSID qv = raw_bsite(m_.root, m_.site_t, "q", -5);
    EXPECT_EQ(Bsm_delete(qv), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{7807}));
    set_now(7000);
    host().clear();
    ASSERT_EQ(Bsm_delete(a), 1) << emi_gettop(0);
    EXPECT_TRUE(order(owner_).empty());
    EXPECT_EQ(mtime(owner_), 7000);
    // The delete event names the owner as well as the site.
    EXPECT_EQ(events(),
              (std::vector<std::string>{"13:" + std::to_string(owner_) + ":" + std::to_string(a)}));
}

TEST_F(BsmTest, LabelsAndCandidates) {
    const BSID bs = site("A", 0, "QV/*/make/");
    dval v{};
    ASSERT_EQ(Bsm_labels(mtx_, bs, &v), 1) << emi_gettop(0);
    // The text is split at each slash, and the one at the end gives a fourth, empty label.
    EXPECT_EQ(strings(&v), (std::vector<std::string>{"QV", "*", "make", ""}));
    // The log is emptied so that the search below sees only the statements of the candidates call.
    clear_log();
    ASSERT_EQ(Bsm_candidates(mtx_, bs, &v), 1) << emi_gettop(0);
    EXPECT_EQ(dary_elem_bt(&v), static_cast<uint32_t>(BT_CV));
    // The parts are bound values: "*" parts match anything and drop out.
    bool bound = false;
    for (const std::string& l : log()) {
        if (l.rfind("SQL ", 0) != 0 ||
            l.find("from compver where subsystem") == std::string::npos) {
            continue;
        }
        bound = l.find("where subsystem = ? and name = ?") != std::string::npos &&
                l.find("make") == std::string::npos && l.find("QV") == std::string::npos;
    }
    EXPECT_TRUE(bound) << log_text();
    EXPECT_EQ(Bsm_labels(mtx_, -1, &v), 0);
    EXPECT_EQ(Bsm_dflt_candidates(mtx_, -1, &v), 0);

    // Both methods must answer with an array. An integer from labels and a string from candidates
    // are refused with 7800.
    add_method(m_.site_t, "labels", "fake:int");
    host().on("int", "labels",
              [](const interp_call_info& c) { return interp_set_int_result(c, BT_INTEGER, 3); });
    add_method(m_.site_t, "candidates", "fake:strs");
    host().on("strs", "candidates",
              [](const interp_call_info& c) { return interp_set_string_result(c, "x"); });
    Am_clear_lookup_cache();
    EXPECT_EQ(Bsm_labels(mtx_, bs, &v), 0);
    // The message text is read before drain() empties the stack. It has to name the method that
    // gave the wrong type.
    EXPECT_NE(std::string(emi_gettop(0)).find("labels"), std::string::npos);
    EXPECT_EQ(drain(), (std::vector<int32_t>{7800}));
    EXPECT_EQ(Bsm_candidates(mtx_, bs, &v), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{7800}));
}

// A copy works backwards and places each site before the one made just before it: C, then B before
// C, then A before B. The owner keeps its time of 1000 although the clock is at 8000, so copying
// does not touch it as Bsm_create does.
TEST_F(BsmTest, CopiesLastToFirstKeepTheOrder) {
    const CVID copy = version("copy", 0x2F);
    set_now(8000);
    const BSID c = Bsm_create_copy("C", copy, m_.site_t, "a/b/c/", 0);
    const BSID b = Bsm_create_copy("B", copy, m_.site_t, "a/b/c/", c);
    const BSID a = Bsm_create_copy("A", copy, m_.site_t, "a/b/c/", b);
    ASSERT_GT(a, 0) << emi_gettop(0);
    EXPECT_EQ(order(copy), (std::vector<BSID>{a, b, c}));
    EXPECT_EQ(mtime(copy), 1000);
    EXPECT_STREQ(Bsm_descriptor(a), "a/b/c/");
}

// The methods of one site type are remembered between calls. They must be looked up again once the
// lookup cache is cleared, even though the type asked for is the same.
TEST_F(BsmTest, RememberedMethodsFollowTheLookupCache) {
    ASSERT_EQ(bsm_cache_type_methods(m_.site_t), 1);
    EXPECT_TRUE(am_is_none(bsm_type_methods().bind));
    add_method(m_.site_t, "bind", "fake:b");
    Am_clear_lookup_cache();  // what every attribute write does
    ASSERT_EQ(bsm_cache_type_methods(m_.site_t), 1);
    EXPECT_FALSE(am_is_none(bsm_type_methods().bind));
    Dbi_uncache();
    // A type of 0 means that nothing is remembered.
    EXPECT_EQ(bsm_type_methods().type, 0);
}

// Within the level the order becomes c, b, a and the tag of a is new. The cancel must undo the
// create, the move and the tag in what the readers return, including any records read during the
// level.
TEST_F(BsmTest, CancelledLevelRestoresSites) {
    const BSID a = site("A"), b = site("B");
    const int32_t level = Mgrs_start_tx();
    const BSID c = site("C", a);
    ASSERT_EQ(Bsm_set_next(b, a), 1);
    ASSERT_EQ(Bsm_set_tag(a, "new"), 1);
    Mgrs_cancel_tx(level);
    EXPECT_EQ(order(owner_), (std::vector<BSID>{a, b}));
    EXPECT_STREQ(Bsm_tag(a), "A");
    // The site made inside the level no longer exists, so its id has no owner.
    EXPECT_EQ(Bsm_owner(c), 0);
}

}  // namespace
