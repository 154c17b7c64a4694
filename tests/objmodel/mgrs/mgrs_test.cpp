// The managers: the transaction bracket with repevent's calls at the
// outermost commit and cancel, the event report's arguments, and the
// model-list filter with and without a permanent cache.
#include "objmodel/mgrs/mgrs.h"

#include <gtest/gtest.h>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbt.h"
#include "fixtures/om_fixture.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "stvclient/stv.h"

namespace {

using om_fixture::OmTest;
using Names = std::vector<std::string>;

// The text is made in the temporary context tmp, so it is copied into out before mtx_close takes
// the context away.
std::string integer_text_form(int32_t v) {
    const MTXID tmp = mtx_open(__FILE__, __LINE__);
    dval c{};
    dval_set(&c, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(v));
    std::string out = dstr_text(dutl_dval2asc(tmp, nullptr, &c));
    mtx_close(tmp);
    return out;
}

class MgrsTest : public OmTest {
  protected:
    // A write of the object model: its own level, one event, commit.
    int write(CVID cv, const char* attr) {
        // Returns the commit's result, or 0 when no level could be opened or the owner could not
        // be set. In the second case the level is cancelled first, so a failed write does not
        // leave its own level open.
        const int32_t level = Mgrs_start_tx();
        if (level == 0) return 0;
        if (!dbcv_set_owner(cv, "bob")) {
            Mgrs_cancel_tx(level);
            return 0;
        }
        // With BT_VOID as the second kind, attr travels as the event's text. The result is not
        // looked at, so a report that fails does not undo the write; the missing-module test below
        // depends on that.
        Mgrs_report_event(3, BT_CV, cv, BT_VOID, 0, attr);
        return Mgrs_commit_tx(level);
    }
};

// The script level is 1, so both writes run inside it at level 2. Their commits queue one event
// apiece, and a single Dequeue_events at the outer commit delivers the two together.
TEST_F(MgrsTest, WriteInScriptLevelQueuesUntilOutermostCommit) {
    const auto m = build_root_model();
    const CVID cv = make_version("a", m.file_t);
    // Drops the calls recorded while the model and version were built, so the exact comparison
    // below sees just the two writes.
    host().clear();
    const int32_t outer = Mgrs_start_tx();
    ASSERT_EQ(outer, 1);
    ASSERT_EQ(write(cv, "comment"), 1);
    ASSERT_EQ(write(cv, "comment"), 1);
    // An exact list, so it also shows that the inner commits asked for no delivery.
    EXPECT_EQ(host().names(), (Names{"repevent:Queue_event", "repevent:Queue_event"}));
    ASSERT_EQ(Mgrs_commit_tx(outer), 1);
    EXPECT_EQ(host().count("repevent:Dequeue_events"), 1);
    EXPECT_EQ(host().count("repevent:Delete_events"), 0);
    EXPECT_FALSE(Mgrs_in_tx());
}

// Cancelling level 2 succeeds in itself but dooms level 1: the outer commit answers 0 with message
// 15400 and the owner change is rolled back. The exact call list shows one Delete_events for the
// whole bracket, not one per level.
TEST_F(MgrsTest, CancelledInnerLevelFailsOuterCommit) {
    const auto m = build_root_model();
    const CVID cv = make_version("a", m.file_t);
    host().clear();
    const int32_t outer = Mgrs_start_tx();
    const int32_t inner = Mgrs_start_tx();
    ASSERT_EQ(inner, 2);
    ASSERT_TRUE(dbcv_set_owner(cv, "bob"));
    EXPECT_EQ(Mgrs_cancel_tx(inner), 1);
    EXPECT_EQ(Mgrs_commit_tx(outer), 0);
    EXPECT_EQ(top_msg(), 15400);
    EXPECT_STREQ(emi_gettop(0),
                 "Transaction canceled: Commit not allowed because nested transaction was "
                 "canceled.");
    EXPECT_EQ(host().names(), (Names{"repevent:Delete_events"}));
    EXPECT_FALSE(Mgrs_in_tx());
    // Makes the next read go to the database; an owner still cached from the update could
    // otherwise hide the rollback.
    dbcv_cache_clear(0);
    EXPECT_STREQ(dbcv_owner(cv), "alice");  // rolled back
}

// Level 0 is what write treats as a start that failed. Committing it has to give the ordinary
// commit error and must not open a level.
TEST_F(MgrsTest, CommitOfLevelZeroFails) {
    EXPECT_EQ(Mgrs_commit_tx(0), 0);
    EXPECT_EQ(top_msg(), 15400);
    EXPECT_FALSE(Mgrs_in_tx());
}

// Here the update succeeds and the commit itself fails. The exact list shows that the events are
// dropped once, even though the failed commit leads into a cancel.
TEST_F(MgrsTest, FailedCommitCancelsOnceAndDeletesEvents) {
    const auto m = build_root_model();
    const CVID cv = make_version("a", m.file_t);
    host().clear();
    const int32_t level = Mgrs_start_tx();
    ASSERT_TRUE(dbcv_set_owner(cv, "bob"));
    // Makes the client's commit operation answer -908, so the failure comes from below the
    // managers.
    stv::testing::inject({"", stv::testing::Op::Commit, -908, 0});
    EXPECT_EQ(Mgrs_commit_tx(level), 0);
    EXPECT_EQ(top_msg(), 15400);
    EXPECT_EQ(host().names(), (Names{"repevent:Delete_events"}));
    EXPECT_FALSE(Mgrs_in_tx());
    // Getting 1 rather than 2 proves that the failed commit brought the level count back to zero.
    EXPECT_EQ(Mgrs_start_tx(), 1);  // nothing left pending
}

// The failed call to repevent leaves 3001 on the error stack, yet the commit returns 1 and the new
// owner is in the database. Callers therefore cannot take a message on the stack as a sign that
// the write failed.
TEST_F(MgrsTest, MissingRepeventLeavesMessageButWriteSucceeds) {
    const auto m = build_root_model();
    const CVID cv = make_version("a", m.file_t);
    // Done after the model is built, so that the missing module affects the write alone.
    host().forget_module("repevent");
    EXPECT_EQ(write(cv, "comment"), 1);
    EXPECT_EQ(top_msg(), 3001);
    dbcv_cache_clear(0);
    EXPECT_STREQ(dbcv_owner(cv), "bob");
}

// With no level open there is nothing to wait for, so the event goes out at once through
// Report_event instead of Queue_event.
TEST_F(MgrsTest, EventOutsideLevelIsReported) {
    EXPECT_EQ(Mgrs_report_event(9, BT_CV, 77, BT_VOID, 0, nullptr), 1);
    EXPECT_EQ(host().names(), (Names{"repevent:Report_event"}));
}

// Pins the four arguments repevent receives: code, object, a varying third one and a true boolean.
// The third is the second object when its kind is given, as in code 8, where 55 is passed and the
// text "ignored" is dropped. With BT_VOID it is the text, as in code 3, or a void value when the
// text is null, as in code 17.
TEST_F(MgrsTest, EventArguments) {
    struct Case {
        int32_t code;
        uint32_t kind;
        uint32_t arg_kind;
        const char* text;
        uint32_t third_bt;
        bool third_generic;
        std::string third_plain;
    };
    const Case cases[] = {
        {17, BT_BSITE, BT_VOID, nullptr, BT_VOID, false, ""},
        {3, BT_CV, BT_VOID, "comment", BT_STRING, false, "comment"},
        {8, BT_CV, BT_CV, "ignored", BT_CV, true, "55"},
        {12, BT_CV, BT_BSITE, nullptr, BT_BSITE, true, "55"},
    };
    for (const Case& c : cases) {
        host().clear();
        Mgrs_report_event(c.code, c.kind, 44, c.arg_kind, 55, c.text);
        // An assertion that stops the test, because the next line indexes the first call; the size
        // check on args guards the four lookups in the same way.
        ASSERT_EQ(host().calls().size(), 1u);
        const auto& args = host().calls()[0].args;
        ASSERT_EQ(args.size(), 4u) << c.code;
        EXPECT_EQ(args[0].base_type, BT_INTEGER);
        EXPECT_EQ(args[0].plain, std::to_string(c.code));
        EXPECT_EQ(args[1].base_type, c.kind);
        EXPECT_TRUE(args[1].generic);
        EXPECT_EQ(args[1].plain, "44");
        EXPECT_EQ(args[2].base_type, c.third_bt) << c.code;
        EXPECT_EQ(args[2].generic, c.third_generic) << c.code;
        EXPECT_EQ(args[2].plain, c.third_plain) << c.code;
        EXPECT_EQ(args[3].base_type, BT_BOOLEAN);
        EXPECT_EQ(args[3].plain, "1");
    }
}

// ---- the model-list filter ----

class FilterTest : public MgrsTest {
  protected:
    // The base set-up comes first, since building the model and the version needs the fixture it
    // prepares.
    void SetUp() override {
        MgrsTest::SetUp();
        m_ = build_root_model();
        cv_ = make_version("a", m_.file_t);
    }
    // Whether an event with this code and text reached repevent.
    bool reported(int32_t code, const char* text, CVID cv = 0) {
        // Clearing first makes a count of 1 mean this very event. A cv of 0 stands for the default
        // version cv_, which belongs to the model m_.
        host().clear();
        Mgrs_report_event(code, BT_CV, cv ? cv : cv_, BT_VOID, 0, text);
        return host().calls().size() == 1;
    }
    om_fixture::RootModel m_;
    CVID cv_ = 0;
};

// The two names are separated by two blanks, which must not matter. Codes 0, 1, 3 and 30 are
// filtered by attribute name, while code 2 passes with the same listed name. "comm" and "comments"
// pass because a name has to match as a whole word.
TEST_F(FilterTest, ListedNamesSuppressAttributeEventsWithPermanentCache) {
    set_model_list(m_.model, "no_or_event_attrs", "comment  owner_note");
    with_permanent_cache();
    for (int32_t code : {0, 1, 3, 30}) EXPECT_FALSE(reported(code, "comment")) << code;
    EXPECT_TRUE(reported(3, "comm"));
    EXPECT_TRUE(reported(3, "comments"));
    EXPECT_FALSE(reported(3, "owner_note"));
    EXPECT_TRUE(reported(2, "comment"));
}

// The listed name is reported all the same. The log proves that the list was not consulted: no
// statement was prepared and no line mentions an attribute.
TEST_F(FilterTest, WithoutPermanentCacheTheListIsNeverRead) {
    set_model_list(m_.model, "no_or_event_attrs", "comment");
    // Removes the lines logged while the list was being stored, which would otherwise be mixed
    // with those of the report.
    clear_log();
    EXPECT_TRUE(reported(3, "comment"));
    EXPECT_EQ(count_prefix("prepare"), 0) << log_text();
    for (const std::string& l : log()) EXPECT_EQ(l.find("attrib"), std::string::npos) << l;
}

// A model without the attribute has to behave like one with an empty list.
TEST_F(FilterTest, UnsetListSuppressesNothing) {
    with_permanent_cache();
    EXPECT_TRUE(reported(3, "comment"));
}

// The attribute first holds the integer 5, which cannot serve as a list, so the event passes. That
// outcome is not kept: once a string is stored and the cache dropped, "comment" is suppressed. A
// proper string list behaves differently, as the next test shows.
TEST_F(FilterTest, NonStringValueIsReadAgain) {
    const ATTRID at = add_attr(m_.model, "no_or_event_attrs", m_.attype_of("integer"), nullptr);
    begin();
    ASSERT_TRUE(dbat_put_val_int(at, integer_text_form(5), 1000, 5));
    ASSERT_TRUE(commit());
    with_permanent_cache();
    EXPECT_TRUE(reported(3, "comment"));
    set_model_list(m_.model, "no_or_event_attrs", "comment");
    Dbi_uncache();
    EXPECT_FALSE(reported(3, "comment"));
}

// The list is chosen by the model of the event's version. With "comment" on the first model and
// "remark" on model 300, each name is suppressed for its own model and reported for the other.
TEST_F(FilterTest, EachModelKeepsItsListAcrossUncache) {
    raw_cv(300, "model", "Other", m_.model_t, 300, 1, 1);
    const CVID other = make_version("b", m_.file_t, 300);
    set_model_list(m_.model, "no_or_event_attrs", "comment");
    set_model_list(300, "no_or_event_attrs", "remark");
    with_permanent_cache();
    EXPECT_FALSE(reported(3, "comment"));
    EXPECT_TRUE(reported(3, "remark"));
    EXPECT_FALSE(reported(3, "remark", other));
    EXPECT_TRUE(reported(3, "comment", other));
    // Changed lists are not read again after an uncache.
    set_model_list(m_.model, "no_or_event_attrs", "remark");
    Dbi_uncache();
    EXPECT_FALSE(reported(3, "comment"));
}

// Blank, tab, newline and carriage return separate words; an underscore does not, so "comment_x"
// is no match. In "comments comment" the search must go on past the partial hit, and an empty name
// is not listed. The byte 0xa0 counts as part of a word. Its literal is split in two because the c
// of "comment" would otherwise be read as another hex digit.
TEST(MgrsListMatch, WholeWords) {
    struct Case {
        const char* list;
        const char* name;
        bool listed;
    };
    const Case cases[] = {
        {"comment", "comment", true},
        {" comment\t", "comment", true},
        {"comments comment", "comment", true},
        {"xcomment", "comment", false},
        {"comment_x", "comment", false},
        {"a\ncomment\rb", "comment", true},
        {"", "comment", false},
        {"comment", "", false},
        {"\xa0"
         "comment",
         "comment", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Mgrs_list_has_name(c.list, c.name), c.listed) << c.list << "/" << c.name;
    }
}

}  // namespace
