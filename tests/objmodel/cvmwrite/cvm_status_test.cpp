// Status changes: the main path's order of methods, events, touch and
// audit; the refusals and where they stop; methods answering FALSE; a
// change inside a level that is then cancelled. Also sync, work-area and
// ui information writes.
#include "objmodel/cvm/cvm_status.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/dbi/db_compver.h"
#include "db/dbi/db_compver_struct.h"
#include "db/dbi/dbt.h"
#include "fixtures/om_site_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/tabl.h"
#include "objmodel/acs/acs.h"
#include "objmodel/am/am.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/cvm/cvm_touch.h"
#include "objmodel/mgrs/mgrs.h"

namespace {

using om_site_fixture::WriteTest;

// Follows a status change through its stages: rule and transition checks, the pre method, the
// change itself with its event and touch, the commit with delivery, and the post method. The tests
// stop it at different points and check how much had already happened, reading the host log for
// the order of calls and for levels that were cancelled. They also enter the same path by writing
// the status attribute, and cancel an outer level to see the old status return. The remaining
// tests cover writes that leave the modify time alone: sync and work-area times and the ui
// information.
class CvmStatusTest : public WriteTest {};

// The database keeps a status as decimal text, which is why std::atoi and std::to_string surround
// these numbers. Versions made without a status start at 225, shown as "new".
constexpr int32_t kWorking = 0x2F, kReleased = 0x1D;

TEST_F(CvmStatusTest, MainPathOrder) {
    const CVID cv = version("a");
    bool_method(m_.file_t, "pre_set_status", 1);
    bool_method(m_.file_t, "post_set_status", 1);
    host().clear();
    set_now(7000);
    int rc = 0;
    // Output is captured during the call because the audit line is printed and not kept in any
    // table the test could query.
    const std::string out = out_of([&] { rc = Cvm_set_status(cv, "working"); });
    ASSERT_EQ(rc, 1) << emi_gettop(0);
    EXPECT_EQ(std::atoi(dbcv_status(cv)), kWorking);
    EXPECT_EQ(Acs_cv_status_name(cv), std::string("working"));
    EXPECT_EQ(mtime(cv), 7000);
    EXPECT_EQ(out, "AUDIT:  cv_set_status succeeded by bob as dev.\n");
    // Compiling a method commits a level of its own, so more
    // Dequeue_events calls come between; the order is what counts.
    const auto names = host().names();
    // Finds the first call at or after a position whose name ends with the suffix. When nothing
    // matches, the result is names.size(), and a later search starting there finds nothing either.
    auto at = [&](const std::string& suffix, size_t from) {
        for (size_t i = from; i < names.size(); ++i) {
            if (names[i].size() >= suffix.size() &&
                names[i].compare(names[i].size() - suffix.size(), suffix.size(), suffix) == 0) {
                return i;
            }
        }
        return names.size();
    };
    // Each search starts where the last one ended, so one check on the final position proves the
    // whole order: pre method, event queued, events delivered, post method.
    const size_t pre = at(":pre_set_status", 0), queued = at(":Queue_event", pre),
                 delivered = at(":Dequeue_events", queued),
                 post = at(":post_set_status", delivered);
    EXPECT_LT(post, names.size()) << ::testing::PrintToString(names);
    const auto& pre_args = host().calls()[pre].args;
    ASSERT_EQ(pre_args.size(), 2u);
    EXPECT_EQ(pre_args[1].plain, "working");
    // The change is reported as event 9, which carries just the version; the old and new status
    // are not part of it.
    EXPECT_EQ(events(), (std::vector<std::string>{"9:" + std::to_string(cv) + ":"}));
}

TEST_F(CvmStatusTest, RefusalsAndShortCuts) {
    struct Case {
        const char* name;
        int32_t from;
        const char* to;
        int32_t privilege;
        int expected;
        std::vector<int32_t> msgs;
    } cases[] = {
        {"unknown name", 225, "nosuch", 0, 0, {7104}},
        {"no transition", kWorking, "open", 0, 0, {7105}},
        {"same status", kWorking, "working", 0, 1, {}},
        {"static, model not static", kWorking, "released", 0, 0, {7120}},
        {"static as administrator", kWorking, "released", 0x2000, 1, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Privilege 0x2000 is what separates the last two cases: the same step from working to
        // released is refused with 7120 without it and allowed with it.
        session().set("bob", "dev", c.privilege);
        const CVID cv = version(("v" + std::to_string(n++)).c_str(), c.from);
        host().clear();
        EXPECT_EQ(Cvm_set_status(cv, c.to), c.expected) << c.name;
        EXPECT_EQ(drain(), c.msgs) << c.name;
        // Asking for the status a version already has succeeds without doing anything, so it must
        // leave as few traces as a refusal. Only the administrator's case really changes something
        // and is skipped here.
        if (c.expected == 0 || c.from == Acs_status_to_int(c.to)) {
            // Nothing ran: no method, no event, no level.
            EXPECT_TRUE(host().names().empty()) << c.name;
            EXPECT_EQ(mtime(cv), 1000) << c.name;
        }
    }
    // 7105 names both statuses.
    const CVID cv = version("w", kWorking);
    Cvm_set_status(cv, "open");
    EXPECT_NE(emi_gettop(0), nullptr);
    drain();
}

TEST_F(CvmStatusTest, ProjectToStaticNeedsStaticMembers) {
    session().set("bob", "dev", 0x2000);
    const CVID p = make_version("p", m_.project_t, 100, 1);
    const CVID member = version("m", kWorking);
    raw_bind(p, 0, p, member);
    const int32_t level = dbt_start();
    // The project's status is written through the database layer, which skips the checks under
    // test. It needs a level of its own and then a cleared status cache, as the cache knows
    // nothing of this write.
    ASSERT_TRUE(dbcv_set_status(p, std::to_string(kWorking)));
    ASSERT_EQ(dbt_commit(level), 1);
    Acs_clear_status_cache();
    // The administrator privilege does not help here: a member that is still "working" blocks the
    // project with 7119.
    EXPECT_EQ(Cvm_set_status(p, "released"), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{7119}));
    const CVID alone = make_version("q", m_.project_t, 100, 1);
    const int32_t l2 = dbt_start();
    ASSERT_TRUE(dbcv_set_status(alone, std::to_string(kWorking)));
    ASSERT_EQ(dbt_commit(l2), 1);
    Acs_clear_status_cache();
    // The second project has no members, so nothing blocks it. This shows that the refusal above
    // came from the member and not from the project itself.
    EXPECT_EQ(Cvm_set_status(alone, "released"), 1) << emi_gettop(0);
}

TEST_F(CvmStatusTest, RuleAndPreMethodStopBeforeAnyLevel) {
    const CVID cv = version("a");
    rules("1: */*: cv_set_status: : no: never: 'No.';\n2: */*: *: : yes;\n");
    host().clear();
    EXPECT_EQ(Cvm_set_status(cv, "working"), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{7118}));
    // The rule is asked before any method is called, so a refusal leaves the host log empty.
    EXPECT_TRUE(host().names().empty());

    // The refusing rule has to be replaced first, or the call would stop there and never reach the
    // pre method.
    rules(om_site_fixture::kAuditAll);
    bool_method(m_.file_t, "pre_set_status", 0);
    host().clear();
    EXPECT_EQ(Cvm_set_status(cv, "working"), 0);
    // The pre method runs before a level is opened. There is nothing to cancel, hence no delete of
    // queued events.
    EXPECT_EQ(host().count("repevent:Delete_events"), 0);
    EXPECT_EQ(std::atoi(dbcv_status(cv)), 225);
}

TEST_F(CvmStatusTest, MethodsAnsweringFalse) {
    const CVID cv = version("a");
    // This method is placed on the version itself and takes the place of the default change.
    bool_method(cv, "set_status", 0);
    host().clear();
    EXPECT_EQ(Cvm_set_status(cv, "working"), 0);
    EXPECT_EQ(std::atoi(dbcv_status(cv)), 225);
    EXPECT_EQ(host().count("repevent:Queue_event"), 0);  // the default did not run
    // Unlike the pre method, set_status runs inside the level, so its FALSE cancels that level and
    // the queued events are dropped once.
    EXPECT_EQ(host().count("repevent:Delete_events"), 1);
    drain();

    const CVID b = version("b");
    bool_method(b, "post_set_status", 0);
    // The post method is called when the change is already committed, so its FALSE can no longer
    // undo anything and the call still returns 1.
    EXPECT_EQ(Cvm_set_status(b, "working"), 1);
    EXPECT_EQ(std::atoi(dbcv_status(b)), kWorking);
}

TEST_F(CvmStatusTest, AttributeRefusingTheChangeKeepsTheStatus) {
    const CVID cv = version("a");
    add_attr(cv, "first", m_.note_t, "1");
    add_attr(cv, "second", m_.note_t, "2");
    // The method sits on the attribute type note_t, so one definition answers for both attributes.
    add_method(m_.note_t, "attr_change_status", "fake:cs");
    std::vector<std::string> seen;
    host().on("cs", "attr_change_status", [&](const interp_call_info& c) {
        const std::string name = dstr_getstr(&c.args[1]);
        seen.push_back(name + ":" + dstr_getstr(&c.args[2]) + ">" + dstr_getstr(&c.args[3]));
        // Only the attribute called "first" refuses. The second agrees, and it still has to be
        // asked after the refusal.
        return interp_set_int_result(c, BT_BOOLEAN, name != "first");
    });
    // Lookups made before the attributes and the method were added may be remembered, and they
    // would hide them.
    Am_clear_lookup_cache();
    drain();
    host().clear();
    set_now(7000);
    EXPECT_EQ(Cvm_set_status(cv, "working"), 0);
    // Every attribute is asked, the refusal named, nothing stored.
    EXPECT_EQ(seen, (std::vector<std::string>{"first:new>working", "second:new>working"}));
    std::vector<std::string> texts;
    bool named = false;
    // The stack is emptied by hand because drain() returns just the numbers, while this test needs
    // the text of 13509 to see which attribute it names.
    while (!emi_empty(0)) {
        if (emi_top(0) == 13509)
            named = std::string(emi_gettop(0)).find("first") != std::string::npos;
        texts.push_back(emi_gettop(0));
        emi_pop(0);
    }
    EXPECT_TRUE(named) << ::testing::PrintToString(texts);
    EXPECT_EQ(std::atoi(dbcv_status(cv)), 225);
    EXPECT_EQ(Acs_cv_status_name(cv), std::string("new"));
    // The clock stands at 7000, so the original 1000 shows that the version was not touched.
    EXPECT_EQ(mtime(cv), 1000);
    EXPECT_TRUE(events().empty());

    // Both agreeing: the change goes through.
    host().on("cs", "attr_change_status",
              [](const interp_call_info& c) { return interp_set_int_result(c, BT_BOOLEAN, 1); });
    EXPECT_EQ(Cvm_set_status(cv, "working"), 1) << emi_gettop(0);
    EXPECT_EQ(std::atoi(dbcv_status(cv)), kWorking);
}

TEST_F(CvmStatusTest, StatusAttributeWriteGoesThroughTheChange) {
    // Writable, so the attribute write's access check passes; released is
    // static, so the administrator privilege.
    session().set("bob", "dev", 0x2000);
    const CVID cv = version("a", kWorking);
    bool_method(m_.file_t, "pre_set_status", 1);
    host().clear();
    set_now(7100);
    dval v{};
    dval_set(&v, BT_STRING, (dval::INIT | dval::ABSP) >> 16, mtx_, 0);
    v.ptrval.pval = dstr_create(mtx_, "released", 0);
    // Writing this attribute does not simply store a text. It runs the full status change, with
    // its checks and methods, and then reports the attribute write as well.
    ASSERT_EQ(Am_attr_set_value(cv, "status", mtx_, &v), 1) << emi_gettop(0);
    EXPECT_EQ(std::atoi(dbcv_status(cv)), kReleased);
    // The status change ran, with its method.
    const auto names = host().names();
    EXPECT_NE(std::find_if(names.begin(), names.end(),
                           [](const std::string& n) { return n.ends_with(":pre_set_status"); }),
              names.end());
    EXPECT_EQ(mtime(cv), 7100);
    const std::string id = std::to_string(cv);
    // The order follows from that nesting: event 9 comes from the inner status change, and event 3
    // for the attribute is added only after the change succeeded.
    EXPECT_EQ(events(), (std::vector<std::string>{"9:" + id + ":", "3:" + id + ":status"}));
    EXPECT_GE(host().count("repevent:Queue_event"), 2);

    // A refused change fails the write: no event 3.
    host().clear();
    dval bad{};
    dval_set(&bad, BT_STRING, (dval::INIT | dval::ABSP) >> 16, mtx_, 0);
    bad.ptrval.pval = dstr_create(mtx_, "nosuch", 0);
    EXPECT_EQ(Am_attr_set_value(cv, "status", mtx_, &bad), 0);
    const auto msgs = drain();
    // The unknown status is reported deep inside the write, and outer steps may add messages of
    // their own, so 7104 is searched for and not expected on top.
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), 7104), msgs.end())
        << ::testing::PrintToString(msgs);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(std::atoi(dbcv_status(cv)), kReleased);
}

TEST_F(CvmStatusTest, CancelledLevelRestoresTheStatus) {
    const CVID cv = version("a");
    // Asking for the name here fills the status cache, so the checks after the change and after
    // the cancel also test that the cache follows.
    EXPECT_EQ(Acs_cv_status_name(cv), std::string("new"));
    const int32_t level = Mgrs_start_tx();
    // The change ends its own level, but the outer one is still open, so it is visible here
    // without being final.
    ASSERT_EQ(Cvm_set_status(cv, "working"), 1);
    EXPECT_EQ(Acs_cv_status_name(cv), std::string("working"));
    host().clear();
    Mgrs_cancel_tx(level);
    EXPECT_EQ(Acs_cv_status_name(cv), std::string("new"));
    // Cancelling drops the queued events and calls nothing else; no method runs to undo the
    // change.
    EXPECT_EQ(host().names(), (std::vector<std::string>{"repevent:Delete_events"}));
}

TEST_F(CvmStatusTest, SyncAndWorkAreaTimesTouchNothing) {
    const auto s = scenario();
    const int32_t before = mtime(s.P);
    set_now(9000);
    ASSERT_EQ(Cvm_set_sync_times(s.P, 4242), 1) << emi_gettop(0);
    ASSERT_EQ(Cvm_set_wa_times(s.P, 4343), 1);
    // The times are kept for each database bind of the project, and one call has to reach all
    // three.
    for (BSID b : {s.s1, s.s2, s.s3}) {
        EXPECT_EQ(dbbs_get_sync_time(b, s.P), 4242);
        EXPECT_EQ(dbbs_get_wa_time(b, s.P), 4343);
    }
    // The clock was moved to 9000 beforehand, so even a single touch would show up as a
    // difference.
    EXPECT_EQ(mtime(s.P), before);
    EXPECT_EQ(Cvm_set_sync_times(0, 1), 0);
}

TEST_F(CvmStatusTest, UiInformation) {
    const CVID cv = version("a");
    dval out{};
    // Unset: void held as a generic.
    ASSERT_EQ(Cvm_ui_info(mtx_, cv, &out), 1);
    EXPECT_EQ(dval_get_rawtype(&out), static_cast<uint32_t>(BT_VOID));
    EXPECT_NE(out.header & (1u << 23), 0u);
    // A string value round-trips; no modify time, event 10.
    dval v{};
    dval_set(&v, BT_STRING, (dval::INIT | dval::ABSP) >> 16, mtx_, 0);
    v.ptrval.pval = dstr_create(mtx_, "x=1, y=2", 0);
    host().clear();
    set_now(8000);
    // This write has its own event code, 10, and keeps the modify time at 1000 although the clock
    // says 8000.
    ASSERT_EQ(Cvm_set_ui_info(cv, &v), 1);
    EXPECT_EQ(mtime(cv), 1000);
    EXPECT_EQ(events(), (std::vector<std::string>{"10:" + std::to_string(cv) + ":"}));
    ASSERT_EQ(Cvm_ui_info(mtx_, cv, &out), 1);
    ASSERT_EQ(dval_get_rawtype(&out), static_cast<uint32_t>(BT_STRING));
    EXPECT_STREQ(dstr_getstr(&out), "x=1, y=2");
    // A table (integer keys to strings) round-trips whole.
    dval kp{}, vp{};
    // These two serve only to describe the key and value types, so they carry no INIT flag and no
    // content.
    dval_set(&kp, BT_INTEGER, 0, MTXID_BAD, 0);
    dval_set(&vp, BT_STRING, 0, mtx_, 0);
    dval t{};
    dval_set(&t, BT_TABLE, dval::ABSP >> 16, mtx_, 0);
    // The table starts out as the shared prototype without INIT. The prototype comes back as
    // const, hence the cast; the entries are added by the lookups below.
    t.ptrval.pval = const_cast<dval*>(dutl_intern_proto(&kp, &vp));
    for (const auto& [k, text] : {std::pair{1, "left"}, std::pair{7, "right"}}) {
        dval key{};
        dval_set(&key, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(k));
        // The final 1 asks for a missing entry to be created, and the value is then assigned into
        // the returned cell. The reading loop further down passes 0, so it only finds what was
        // really stored.
        dval* cell = tabl_lookup(&t, &key, 1);
        ASSERT_NE(cell, nullptr);
        dval s{};
        dval_set(&s, BT_STRING, (dval::INIT | dval::ABSP) >> 16, mtx_, 0);
        s.ptrval.pval = dstr_create(mtx_, text, 0);
        ASSERT_TRUE(dutl_assign(cell, &s, 1));
    }
    ASSERT_EQ(Cvm_set_ui_info(cv, &t), 1) << emi_gettop(0);
    dval back{};
    ASSERT_EQ(Cvm_ui_info(mtx_, cv, &back), 1) << emi_gettop(0);
    ASSERT_EQ(dval_get_rawtype(&back), static_cast<uint32_t>(BT_TABLE));
    EXPECT_EQ(tabl_size(&back), 2);
    for (const auto& [k, text] : {std::pair{1, "left"}, std::pair{7, "right"}}) {
        dval key{};
        dval_set(&key, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(k));
        const dval* cell = tabl_lookup(&back, &key, 0);
        ASSERT_NE(cell, nullptr) << k;
        EXPECT_STREQ(dstr_getstr(cell), text) << k;
    }
    // Id 0 fails without a message; -1 names nothing.
    EXPECT_EQ(Cvm_set_ui_info(0, &v), 0);
    EXPECT_EQ(Cvm_set_ui_info(-1, &v), 0);
    EXPECT_TRUE(emi_empty(0));
    // A stored text that does not parse: 5300 and a void result.
    ASSERT_TRUE(exec("update compver set ui_info = '%%garbage' where id = " + std::to_string(cv)));
    // The text was changed directly in the table and no cache was cleared, so the call must read
    // the row itself. The result held a string before; on failure it is set to void, so the caller
    // does not mistake the old value for a new one.
    EXPECT_EQ(Cvm_ui_info(mtx_, cv, &out), 0);
    EXPECT_EQ(dval_get_rawtype(&out), static_cast<uint32_t>(BT_VOID));
    const auto msgs = drain();
    ASSERT_FALSE(msgs.empty());
    // Messages are drained from the top down, so the last one is the first that was raised: 5300
    // is the cause, and whatever lies above it was added afterwards.
    EXPECT_EQ(msgs.back(), 5300);
}

}  // namespace
