// Relationships: events and modify times with and without a permanent
// cache and its model lists, a relate method answering FALSE, the
// nomodtime forms, the rule's arguments, missing ends, create times,
// predecessor queries; and the store's seam after the object model starts.
#include "objmodel/cvm/cvm_relate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "db/dbi/db_compver.h"
#include "db/dbi/db_compver_struct.h"
#include "db/dbi/dbi_objmodel_seam.h"
#include "db/dbi/dbre.h"
#include "db/dbi/dbt.h"
#include "fixtures/om_site_fixture.h"
#include "foundation/emi/emi.h"
#include "objmodel/acs/acs.h"
#include "objmodel/am/am.h"
#include "objmodel/cvm/cvm_touch.h"
#include "objmodel/mgrs/mgrs.h"

namespace {

using om_site_fixture::WriteTest;

// Checks what relating two versions does beyond storing the row: events for both ends, modify
// times, the audit line, and the access rule and method that may refuse it. A test sets the clock
// with set_now, clears the host log, makes the call, and then compares events, times and captured
// output. Fresh versions carry modify time 1000, so a touched end is easy to tell from an
// untouched one. Model lists can narrow the events and touches once a permanent cache is in use,
// and a refused or failed write must leave no row behind.
class CvmRelateTest : public WriteTest {
  protected:
    std::string id(CVID cv) { return std::to_string(cv); }
    bool row(CVID a, const char* name, CVID b) { return dbre_relate_exists(a, name, b) != 0; }
};

TEST_F(CvmRelateTest, EventsAndTouchesWithoutCache) {
    const CVID a = version("a"), b = version("b");
    set_now(6000);
    host().clear();
    std::string out = out_of([&] { EXPECT_EQ(Cvm_relate(a, "uses", b), 1) << emi_gettop(0); });
    EXPECT_TRUE(row(a, "uses", b));
    EXPECT_EQ(mtime(a), 6000);
    EXPECT_EQ(mtime(b), 6000);
    // An event reads as code, receiving version, other end and relation. The source gets 32 and
    // the target 34, so the two ids swap places between the entries; removing the relation gives
    // 33 and 35 in the same way.
    EXPECT_EQ(events(), (std::vector<std::string>{"32:" + id(a) + ":" + id(b) + ":uses",
                                                  "34:" + id(b) + ":" + id(a) + ":uses"}));
    EXPECT_EQ(out, "AUDIT:  cv_relate succeeded by bob as dev.\n");
    host().clear();
    EXPECT_EQ(Cvm_unrelate(a, "uses", b), 1);
    EXPECT_FALSE(row(a, "uses", b));
    EXPECT_EQ(events(), (std::vector<std::string>{"33:" + id(a) + ":" + id(b) + ":uses",
                                                  "35:" + id(b) + ":" + id(a) + ":uses"}));
    ASSERT_EQ(Cvm_relate(a, "successor", b), 1);
    host().clear();
    EXPECT_EQ(Cvm_unrelate(a, "successor", b), 1);
    // The successor relation has codes of its own and carries no relation name: 7 goes to the
    // target b and 37 to the source a.
    EXPECT_EQ(events(),
              (std::vector<std::string>{"7:" + id(b) + ":" + id(a), "37:" + id(a) + ":" + id(b)}));
}

TEST_F(CvmRelateTest, ModelListsWithPermanentCache) {
    // Writable (the predecessor writes check write access).
    const CVID a = version("a", 0x2F), b = version("b", 0x2F);
    with_permanent_cache();
    struct Case {
        const char* on_source;
        const char* on_target;
        const char* rel;
        std::vector<int> codes;
    } cases[] = {
        {"successor", "", "successor", {36}},
        {"", "successor", "successor", {4}},
        {"successor", "successor", "uses", {}},
        {"uses", "uses", "uses", {32, 34}},
    };
    // Each list names the relations whose event is sent to that end. Listing "successor" for the
    // source alone yields 36, for the target alone 4, and neither lets "uses" through.
    for (const Case& c : cases) {
        set_model_list(m_.model, "send_relate_event_on_source", c.on_source);
        set_model_list(m_.model, "send_relate_event_on_target", c.on_target);
        // The lists are read as attributes of the model, so a remembered lookup could otherwise
        // apply the lists of the previous round.
        Am_clear_lookup_cache();
        host().clear();
        ASSERT_EQ(Cvm_relate(a, c.rel, b), 1) << emi_gettop(0);
        std::vector<int> got;
        // std::stoi stops at the first colon, which leaves just the event code.
        for (const std::string& e : events()) got.push_back(std::stoi(e));
        EXPECT_EQ(got, c.codes) << c.on_source << "|" << c.on_target << "|" << c.rel;
        // The row has to go before the next round, since "uses" and "successor" both come up twice
        // for the same pair.
        ASSERT_EQ(Cvm_unrelate(a, c.rel, b), 1);
    }
    // "successors" does not name "successor"; "successor" spares the target.
    for (const char* list : {"successors", "successor"}) {
        set_model_list(m_.model, "noupdate_destination_relations", list);
        Am_clear_lookup_cache();
        // The two rounds need different times. In the first, both ends move to 8000. In the
        // second, a moves to 8100 while b, the target of the successor row, stays at the 8000 left
        // by the first round.
        const int32_t now = std::string(list) == "successor" ? 8100 : 8000;
        set_now(now);
        ASSERT_EQ(Cvm_add_predecessor(b, a), 1) << emi_gettop(0);
        EXPECT_EQ(mtime(a), now) << list;
        EXPECT_EQ(mtime(b), std::string(list) == "successor" ? 8000 : now) << list;
        ASSERT_EQ(Cvm_delete_predecessor(b, a), 1);
    }
}

TEST_F(CvmRelateTest, MethodAnsweringFalseIsAuditedAsFailed) {
    const CVID a = version("a"), b = version("b");
    add_method(m_.file_t, "relate", "fake:no");
    std::vector<std::string> seen;
    // The method stands in for the default work, so when it answers FALSE there is neither a row
    // nor an event. Its arguments arrive as both ends followed by the relation name, whereas
    // Cvm_relate takes the name in the middle.
    host().on("no", "relate", [&](const interp_call_info& c) {
        for (const dval& v : c.args) seen.push_back(std::to_string(dval_get_rawtype(&v)));
        return interp_set_int_result(c, BT_BOOLEAN, 0);
    });
    host().clear();
    // Starting from 1 makes sure that the 0 checked below really came from the call.
    int rc = 1;
    const std::string out = out_of([&] { rc = Cvm_relate(a, "uses", b); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "AUDIT:  cv_relate attempt failed by bob as dev.\n");
    EXPECT_FALSE(row(a, "uses", b));
    EXPECT_EQ(host().count("repevent:Queue_event"), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"7", "7", "12"}));
}

TEST_F(CvmRelateTest, CommitFailingAfterTheAuditIsAuditedAgainAsFailed) {
    // Writable (the predecessor writes check write access).
    const CVID a = version("a", 0x2F), b = version("b", 0x2F);
    set_now(6000);
    struct Case {
        const char* op;
        std::function<int()> write;
    } cases[] = {
        {"cv_relate", [&] { return Cvm_relate(a, "uses", b); }},
        {"cv_modify", [&] { return Cvm_add_predecessor(b, a); }},
    };
    for (const Case& c : cases) {
        // The failure strikes at the commit, after the success line is already out. That line
        // cannot be taken back, so a second one must report the failed attempt. Setting a
        // predecessor is audited as cv_modify, not cv_relate.
        fail_commit_at_next_event();
        int rc = 1;
        const std::string out = out_of([&] { rc = c.write(); });
        EXPECT_EQ(rc, 0) << c.op;
        EXPECT_EQ(out, std::string("AUDIT:  ") + c.op + " succeeded by bob as dev.\nAUDIT:  " +
                           c.op + " attempt failed by bob as dev.\n");
        const auto msgs = drain();
        EXPECT_NE(std::find(msgs.begin(), msgs.end(), 15400), msgs.end()) << c.op;
        // Rolled back: no row, no touch.
        EXPECT_FALSE(row(a, "uses", b)) << c.op;
        EXPECT_FALSE(row(a, "successor", b)) << c.op;
        EXPECT_EQ(mtime(a), 1000) << c.op;
        EXPECT_EQ(mtime(b), 1000) << c.op;
    }
}

TEST_F(CvmRelateTest, NomodtimeReportsButDoesNotTouch) {
    const CVID a = version("a"), b = version("b");
    set_now(6000);
    host().clear();
    ASSERT_EQ(Cvm_relate_nomodtime(a, "uses", b), 1);
    EXPECT_EQ(mtime(a), 1000);
    EXPECT_EQ(mtime(b), 1000);
    // Leaving the modify time alone does not silence the call: both ends still get their event.
    EXPECT_EQ(events().size(), 2u);
    ASSERT_EQ(Cvm_unrelate_nomodtime(a, "uses", b), 1);
    EXPECT_FALSE(row(a, "uses", b));
    EXPECT_EQ(mtime(a), 1000);
}

TEST_F(CvmRelateTest, EvalRuleSeesTheTargetArguments) {
    // Only b is created with 0x2F. Since a has another status, the word "working" among the rule's
    // arguments can only describe the target.
    const CVID a = version("a"), b = version("b", 0x2F);
    add_method(m_.admin, "seer", "fake:seer");
    host().on("seer", "seer",
              [](const interp_call_info& c) { return interp_set_int_result(c, BT_BOOLEAN, 1); });
    // The first rule hands cv_relate to the seer method, whose TRUE lets the call go on; the
    // second allows everything else.
    rules("1: */*: cv_relate: : eval seer;\n2: */*: *: : yes;\n");
    host().clear();
    ASSERT_EQ(Cvm_relate(a, "uses", b), 1) << emi_gettop(0);
    const om_fixture::HostCall* call = nullptr;
    // The loop keeps the last call of seer. Its third argument holds the names of the values and
    // its fourth the values themselves.
    for (const auto& c : host().calls()) {
        if (c.function == "seer") call = &c;
    }
    ASSERT_NE(call, nullptr);
    ASSERT_EQ(call->args.size(), 4u);
    for (const char* n : {"relationship", "to_cvtype", "to_status", "to_cv_fullname"}) {
        EXPECT_NE(call->args[2].text.find(n), std::string::npos) << call->args[2].text;
    }
    for (const std::string& v : {std::string("uses"), std::string("file"), std::string("working"),
                                 std::string(dbcv_full_name(b))}) {
        EXPECT_NE(call->args[3].text.find(v), std::string::npos) << call->args[3].text;
    }
}

TEST_F(CvmRelateTest, MissingEndsAndCreateTimes) {
    const CVID a = version("a"), b = version("b");
    ASSERT_TRUE(exec("delete from compver where id = " + id(b)));
    // The row was deleted behind the manager's back, so a cached copy of b could make it seem to
    // exist still.
    dbcv_cache_clear(b);
    EXPECT_EQ(Cvm_relate(a, "uses", b), 0);
    EXPECT_EQ(Cvm_relate_nomodtime(a, "uses", b), 0);
    EXPECT_EQ(Cvm_add_predecessor(a, b), 0);
    EXPECT_FALSE(row(a, "uses", b));
    EXPECT_EQ(Cvm_relate(0, "uses", a), 0);

    const CVID c = version("c");
    dval t{};
    // Without a row there is no time to report, so this gives 0; the same question succeeds once
    // the relation exists.
    EXPECT_EQ(Cvm_relation_create_time(a, "uses", c, &t), 0);
    ASSERT_EQ(Cvm_relate(a, "uses", c), 1);
    std::string out;
    // Changing the create time is audited under cv_relate, as if the relation were being made.
    out = out_of([&] { EXPECT_EQ(Cvm_set_relation_create_time(a, "uses", c, 1234), 1); });
    EXPECT_EQ(out, "AUDIT:  cv_relate succeeded by bob as dev.\n");
    ASSERT_EQ(Cvm_relation_create_time(a, "uses", c, &t), 1);
    EXPECT_EQ(dval_get_rawtype(&t), static_cast<uint32_t>(BT_TIME));
    EXPECT_EQ(t.ptrval.ival, 1234);
}

TEST_F(CvmRelateTest, PredecessorQueries) {
    const CVID a = version("a", 0x2F), b = version("b", 0x2F), c = version("c", 0x2F);
    EXPECT_EQ(Cvm_add_predecessor(version("n"), a), 0);  // 225 is not writable
    EXPECT_EQ(drain(), (std::vector<int32_t>{7115}));
    ASSERT_EQ(Cvm_add_predecessor(b, a), 1);
    // The new version comes first here too: c becomes the successor of b, giving the chain a, b,
    // c.
    ASSERT_EQ(cvm_relate_successor(c, b), 1);
    EXPECT_EQ(ids(Cvm_successors(mtx_, a)), (std::vector<int32_t>{b}));
    EXPECT_EQ(ids(Cvm_predecessors(mtx_, c)), (std::vector<int32_t>{b}));
    // The full walk includes the version it starts from, unlike the direct query above, which
    // returns just b.
    EXPECT_EQ(ids(Cvm_all_successors(mtx_, a)), (std::vector<int32_t>{a, b, c}));
    // There is no direct row from a to c, so the answer must come from following the chain through
    // b. The reverse question fails because direction matters.
    EXPECT_EQ(Cvm_is_predecessor_of(mtx_, a, c), 1);
    EXPECT_EQ(Cvm_is_predecessor_of(mtx_, c, a), 0);
    EXPECT_EQ(strs(Cvm_relationships(a, mtx_)), (std::vector<std::string>{"successor"}));
}

TEST_F(CvmRelateTest, StoreSeamAfterStartUp) {
    EXPECT_STREQ(dbi_status_name(0x1D), "released");
    const CVID a = version("a"), b = version("b");
    ASSERT_EQ(Cvm_relate(a, "uses", b), 1);
    set_now(9100);
    host().clear();
    const int32_t level = dbt_start();
    // This call belongs to the database layer, yet a receives a new modify time, because the
    // object model has hooked itself in there.
    ASSERT_EQ(dbre_unrelate_all(a), 1) << emi_gettop(0);
    ASSERT_EQ(dbt_commit(level), 1);
    EXPECT_EQ(mtime(a), 9100);
    // With the hooks gone, the database layer has no status names and prints the number instead:
    // 225 is E1 in hexadecimal.
    mgrs_state().reset_for_tests();
    EXPECT_STREQ(dbi_status_name(225), "0x00E1");
    // The hooks are shared by the whole process, so they are put back for whatever test runs next.
    mgrs_register_hooks();
}

}  // namespace
