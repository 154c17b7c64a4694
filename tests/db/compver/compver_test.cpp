// Component versions on a real database: name rules, identification under
// the case mode, creation, the reference check before a delete, reads and
// writes through the object-version cache.
#include <gtest/gtest.h>

#include <string>

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "db/dbi/dbat.h"
#include "db/dbi/dbs.h"
#include "fixtures/cv_fixture.h"
#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"
#include "foundation/os/string.h"
#include "stvclient/stv.h"

using cv_fixture::StoreTest;

namespace {

// Tests that write through dbcv calls open a transaction with begin() and end it with commit() or
// cancel() where the outcome matters. Tests that count statements call clear_log() first, so that
// only the calls after it are counted.
class Compver : public StoreTest {};

// Each value goes through both forms of the check, which must agree; only the one without _quiet
// may leave a message. The length limits are inclusive: a name of 155 characters passes and one of
// 156 is refused.
TEST_F(Compver, NameRules) {
    struct Case {
        std::string part, value;
        int ok;
        // 0 stands for no message, the value top_msg() must give after an accepted name.
        int32_t msg;
        std::string arg;  // text of the pushed message contains it
    };
    const Case cases[] = {
        {"name", std::string(155, 'n'), 1, 0, ""},
        {"name", std::string(156, 'n'), 0, 14511, "use name less than 155 characters"},
        {"subsystem", std::string(48, 's'), 1, 0, ""},
        {"subsystem", std::string(49, 's'), 0, 14511, "less than 48"},
        {"cvtype", std::string(17, 't'), 0, 14511, "less than 16"},
        {"version", "1 0", 1, 0, ""},
        {"version", "1/0", 0, 14507, "illegal character: '/'"},
        {"version", "", 0, 14512, "is empty"},
        {"name", " ", 1, 0, ""},
        {"name",
         "Gr\xc3\xb6\xc3\x9f"
         "e-\xe2\x82\xac",
         1, 0, ""},
        {"name", "a$!&=^~@#_.+-()|{}<>;,`%b", 1, 0, ""},
        {"name", "a:b", 0, 14507,
         "'"
         ":"
         "'"},
        {"name", "a*", 0, 14507, "'*'"},
        {"name", "a\tb", 0, 14507, ""},
        {"name", "a'b", 0, 14507, "'''"},
        // A value that ends in a cut multi-byte character stops at its end.
        {"name", "abc\xe2", 1, 0, ""},
        {"name", "abc\xf0\x9f", 1, 0, ""},
        {"name", "\xfc", 1, 0, ""},
        // Another part name: characters only, no length limit.
        {"label", std::string(1000, 'x'), 1, 0, ""},
        {"label", "x/y", 0, 14507, "'/'"},
    };
    for (const Case& c : cases) {
        // Messages from the previous case must be gone, or the emi_empty check could not show that
        // the quiet form pushes nothing.
        emi_reset_for_tests();
        EXPECT_EQ(dbcv_valid_partname_quiet(c.part, c.value), c.ok) << c.part << " " << c.value;
        EXPECT_TRUE(emi_empty(0));
        EXPECT_EQ(dbcv_valid_partname(c.part, c.value), c.ok) << c.part << " " << c.value;
        EXPECT_EQ(top_msg(), c.msg) << c.value;
        // An accepted value has no text to search. Where arg is empty, as for the tab, find
        // succeeds at once and only the message number is really tested.
        if (c.msg) {
            EXPECT_NE(top_text().find(c.arg), std::string::npos) << top_text();
        }
    }
}

// Attribute names are stricter than part names: 32 characters pass and 33 do not, and a blank is
// refused although a component name may hold one. The queue is not emptied between calls, so each
// refusal must put its own message on top.
TEST_F(Compver, AttributeNameRule) {
    EXPECT_TRUE(dbat_valid_name(std::string(32, 'a')));
    EXPECT_TRUE(dbat_valid_name("ns:key!&=^~@#_.+-"));
    EXPECT_FALSE(dbat_valid_name(std::string(33, 'a')));
    EXPECT_EQ(top_msg(), 14511);
    EXPECT_FALSE(dbat_valid_name("a b"));
    EXPECT_EQ(top_msg(), 14507);
    EXPECT_FALSE(dbat_valid_name(""));
    EXPECT_EQ(top_msg(), 14512);
}

TEST_F(Compver, CaseModeLowersNameAndVersionOnCopies) {
    // Mode 2 lowers the name and version before they are stored or looked up; the subsystem and
    // cvtype keep their case.
    String_SetCaseMode(2);
    // These are variables and not literals so that the test can see whether the call changed them.
    std::string name = "ABC", version = "V1";
    begin();
    int32_t id = dbcv_create("Sub", "Type", name, version, "o", "225", 5, 0, 0, 0, 0, 0, nullptr);
    ASSERT_TRUE(commit());
    ASSERT_GE(id, 10001);
    EXPECT_EQ(name, "ABC");  // the caller's text is never written
    EXPECT_EQ(version, "V1");
    EXPECT_EQ(text("select name from compver where id = " + std::to_string(id)), "abc");
    EXPECT_EQ(text("select version from compver where id = " + std::to_string(id)), "v1");
    // Read-only literals work as well.
    EXPECT_EQ(dbcv_identify("Sub", "Type", "ABC", "V1"), id);
    EXPECT_EQ(dbcv_identify("Sub", "Type", "abc", "v1"), id);
    EXPECT_EQ(dbcv_identify("sub", "Type", "ABC", "V1"), 0);  // subsystem stays exact
    EXPECT_EQ(dbcv_identify("Sub", "type", "ABC", "V1"), 0);  // cvtype too
    EXPECT_TRUE(emi_empty(0));
    // Back in mode 1 the name is compared as given, and the stored row is abc, so ABC no longer
    // finds it.
    String_SetCaseMode(1);
    EXPECT_EQ(dbcv_identify("Sub", "Type", "ABC", "V1"), 0);
}

// Identification has its own messages for long parts, 14611 for the name and 14612 for the
// version, where the name rules above give 14511. A refusal returns 0, the same as not found, so
// only the message tells them apart.
TEST_F(Compver, IdentifyRefusesLongParts) {
    int32_t id = make_cv(std::string(155, 'n'));
    ASSERT_NE(id, 0);
    EXPECT_EQ(dbcv_identify("sub", "file", std::string(155, 'n'), "1"), id);
    EXPECT_EQ(dbcv_identify("sub", "file", std::string(156, 'n'), "1"), 0);
    EXPECT_EQ(top_msg(), 14611);
    EXPECT_NE(top_text().find("less than 155 characters"), std::string::npos);
    EXPECT_EQ(dbcv_identify("sub", "file", "n", std::string(33, 'v')), 0);
    EXPECT_EQ(top_msg(), 14612);
    EXPECT_NE(top_text().find("less than 32 characters"), std::string::npos);
    // The earlier refusals left messages; without this the last check could not show that empty
    // parts push none.
    emi_reset_for_tests();
    EXPECT_EQ(dbcv_identify("sub", "file", "", ""), 0);  // empty is not refused here
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(Compver, DuplicateNameGives14506) {
    ASSERT_NE(make_cv("dup"), 0);
    begin();
    // The same four parts as the row made above. The other values differ, which shows that owner
    // and time play no role in what counts as a duplicate.
    EXPECT_EQ(dbcv_create("sub", "file", "dup", "1", "bob", "225", 1, 0, 0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(top_msg(), 14506);
}

TEST_F(Compver, CreateStoresEveryColumnAndCachesWhatItWrote) {
    begin();
    // The one time, 1234, fills both create_time and modify_time. The -1 for is_product and the
    // null release are stored as SQL nulls, while 77 and 88 land in has_cvtype and has_model.
    int32_t id = dbcv_create("s", "t", "N", "V", "owner1", "225", 1234, 1, 1, -1, 77, 88, nullptr);
    ASSERT_TRUE(commit());
    std::string where = " from compver where id = " + std::to_string(id);
    EXPECT_EQ(scalar("select create_time" + where), 1234);
    EXPECT_EQ(scalar("select modify_time" + where), 1234);
    EXPECT_TRUE(is_null("select is_product" + where));
    EXPECT_TRUE(is_null("select release" + where));
    EXPECT_TRUE(is_null("select has_super_type" + where));
    EXPECT_TRUE(is_null("select ui_info" + where));
    EXPECT_EQ(scalar("select has_cvtype" + where), 77);
    EXPECT_EQ(scalar("select has_model" + where), 88);

    // The record written with the row answers as the row read back would,
    // without a statement; then the same after the cache is emptied.
    for (bool fetched : {false, true}) {
        SCOPED_TRACE(fetched ? "fetched" : "as created");
        // Dropping the record forces the second pass to read the row, which shows that the null
        // columns come back as the same values the created record gave: -1 for is_product, 0 for
        // the super type and a null pointer for the release.
        if (fetched) dbs_clear_caches();
        clear_log();
        EXPECT_STREQ(dbcv_owner(id), "owner1");
        EXPECT_STREQ(dbcv_status(id), "225");
        EXPECT_EQ(dbcv_is_asm(id), 1);
        EXPECT_EQ(dbcv_is_model(id), 1);
        EXPECT_EQ(dbcv_is_product(id), -1);
        EXPECT_EQ(dbcv_type(id), 77);
        EXPECT_EQ(dbcv_model(id), 88);
        EXPECT_EQ(dbcv_supertype(id), 0);
        EXPECT_EQ(dbcv_create_time(id), 1234);
        EXPECT_EQ(dbcv_modify_time(id), 1234);
        EXPECT_EQ(dbcv_release_name(id), nullptr);
        EXPECT_STREQ(dbcv_full_name(id), "s/t/N/V");
        // After the caches are cleared the first getter reads the whole row and the others reuse
        // it, so twelve calls cost one statement. In the first pass the record from the create
        // serves them all and the count is 0.
        EXPECT_EQ(count_prefix("EXECUTE INTO cvinfo_qid"), fetched ? 1 : 0);
        EXPECT_EQ(count_prefix("SELECT ONE"), 0) << "each read through the record";
    }
}

// The record is cached at creation, before the transaction is decided. A cancel must drop it too,
// or the cache would go on answering for a row that the database no longer has.
TEST_F(Compver, CreatedRecordGoesWithACancel) {
    begin();
    const int32_t id = dbcv_create("s", "t", "gone", "1", "o", "225", 1, 0, 0, 0, 7, 8, "r1");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(dbcv_exists(id));
    cancel();
    clear_log();
    EXPECT_FALSE(dbcv_exists(id));
    EXPECT_EQ(dbcv_type(id), 0);
    // One for dbcv_exists and one for dbcv_type: a missing row is not remembered, so each call
    // looks again.
    EXPECT_EQ(count_prefix("EXECUTE INTO cvinfo_qid"), 2) << "asked the database each time";
}

// A missing row is an answer and not an error: the getters return their empty value, which is -1
// for is_product, 0 for times and null for text, and push no message.
TEST_F(Compver, MissingRows) {
    EXPECT_EQ(dbcv_is_product(99999), -1);
    EXPECT_EQ(dbcv_status(99999), nullptr);
    EXPECT_EQ(dbcv_full_name(99999), nullptr);
    EXPECT_EQ(dbcv_create_time(99999), 0);
    EXPECT_EQ(dbcv_modify_time(99999), 0);
    EXPECT_EQ(dbcv_ui_info(99999), nullptr);
    EXPECT_FALSE(dbcv_exists(99999));
    EXPECT_TRUE(emi_empty(0));
    // A failure of the read is 0, not -1.
    stv::testing::inject({"select is_product", stv::testing::Op::SelectOne, -908, 0});
    EXPECT_EQ(dbcv_is_product(99999), 0);
    EXPECT_EQ(top_msg(), 14517);
}

TEST_F(Compver, SettersWriteTheColumnAndTheCache) {
    int32_t id = make_cv("w");
    // Reading the status first makes sure the record is cached, so the setters below have a cached
    // copy to keep in step with the row.
    ASSERT_STREQ(dbcv_status(id), "225");
    std::string where = " from compver where id = " + std::to_string(id);
    begin();
    EXPECT_EQ(dbcv_set_status(id, "300"), 1);
    EXPECT_EQ(dbcv_set_owner(id, "carol"), 1);
    EXPECT_EQ(dbcv_set_modify_time(id, 4242), 1);
    EXPECT_EQ(dbcv_set_create_time(id, 4141), 1);
    EXPECT_EQ(dbcv_set_is_asm(id, 1), 1);
    EXPECT_EQ(dbcv_set_is_product(id, 1), 1);
    EXPECT_EQ(dbcv_set_type(id, 5), 1);
    EXPECT_EQ(dbcv_set_supertype(id, 6), 1);
    EXPECT_EQ(dbcv_set_subsystem(id, "S2"), 1);
    EXPECT_EQ(dbcv_set_cvtype(id, "T2"), 1);
    // Set before the name and version setters, which must lower NEW and V9; the subsystem and
    // cvtype set above keep their capitals, hence S2/T2/new/v9.
    String_SetCaseMode(2);
    EXPECT_EQ(dbcv_set_name(id, "NEW"), 1);
    EXPECT_EQ(dbcv_set_version(id, "V9"), 1);
    EXPECT_EQ(dbcv_set_ui_info(id, "ui text"), 1);
    ASSERT_TRUE(commit());
    // The log is emptied after the commit, so the empty-log check below speaks for the getters
    // alone.
    clear_log();
    EXPECT_STREQ(dbcv_full_name(id), "S2/T2/new/v9");
    EXPECT_STREQ(dbcv_status(id), "300");
    EXPECT_STREQ(dbcv_owner(id), "carol");
    EXPECT_EQ(dbcv_modify_time(id), 4242);
    EXPECT_EQ(dbcv_create_time(id), 4141);
    EXPECT_EQ(dbcv_is_asm(id), 1);
    EXPECT_EQ(dbcv_is_product(id), 1);
    EXPECT_EQ(dbcv_type(id), 5);
    EXPECT_EQ(dbcv_supertype(id), 6);
    EXPECT_TRUE(log().empty());  // all from the cache
    EXPECT_EQ(text("select name" + where), "new");
    EXPECT_EQ(scalar("select has_super_type" + where), 6);
    // ui_info is stored with its terminating zero byte and read without it.
    EXPECT_EQ(scalar("select length(ui_info)" + where), 8);
    EXPECT_STREQ(dbcv_ui_info(id), "ui text");
    // ui_info is not part of the cached record, so reading it costs a statement of its own.
    EXPECT_EQ(count_prefix("SELECT ONE select ui_info"), 1);
}

// The cache may change only after the update has succeeded; otherwise a failed setter would leave
// readers with a value that the row never had.
TEST_F(Compver, FailingSetterLeavesTheCache) {
    int32_t id = make_cv("f");
    ASSERT_STREQ(dbcv_status(id), "225");
    begin();
    stv::testing::inject({"update compver set status", stv::testing::Op::Static, -243, -107});
    EXPECT_EQ(dbcv_set_status(id, "999"), 0);
    EXPECT_EQ(top_msg(), 14515);
    EXPECT_STREQ(dbcv_status(id), "225");
    // The same rule for a number column, with a different error code: the type stays at the 0 it
    // was created with.
    stv::testing::inject({"update compver set has_cvtype", stv::testing::Op::Static, -908, 0});
    EXPECT_EQ(dbcv_set_type(id, 1), 0);
    EXPECT_EQ(dbcv_type(id), 0);
}

TEST_F(Compver, DeleteDropsTheRecord) {
    int32_t id = make_cv("d");
    ASSERT_TRUE(dbcv_exists(id));
    begin();
    EXPECT_EQ(dbcv_delete(id), 1);
    ASSERT_TRUE(commit());
    // The lookup asks the cache alone and shows that the record is gone; dbcv_exists then shows
    // that the database has no row either.
    EXPECT_EQ(dbcv_cache_lookup(id, 0), nullptr);
    EXPECT_FALSE(dbcv_exists(id));
}

// One fixture row per reference the check looks for.
TEST_F(Compver, DeleteCheckReportsTheFirstReference) {
    struct Case {
        const char* what;
        // Run as plain SQL after the checked object is made, since it needs that object's id.
        std::string setup;  // %ID% is the checked id
        int32_t msg;
    };
    const Case cases[] = {
        {"attribute type",
         "insert into attrib (name, is_attr_of, has_attype) values ('a', 1, %ID%)", 14603},
        {"binding site type",
         "insert into bsite (tag, is_bsite_of, has_bstype) values ('b', 1, %ID%)", 14604},
        {"object type",
         "insert into compver (subsystem, cvtype, name, version) values ('s', 'tname', 'x', '1')",
         14605},
        {"super type",
         "insert into compver (subsystem, cvtype, name, version, has_super_type) values ('s', "
         "'k', 'x', '1', %ID%)",
         14608},
        {"model",
         "insert into compver (subsystem, cvtype, name, version, has_model) values ('s', "
         "'k', 'x', '2', %ID%)",
         14606},
        {"project with bindings", "insert into bind (has_asm, has_child) values (%ID%, 1)", 14601},
        {"project member", "insert into bind (has_asm, has_child) values (1, %ID%)", 14602},
        {"successor", "insert into relate (name, from_cv, to_cv) values ('successor', %ID%, 1)",
         14607},
        {"other relation is no reference",
         "insert into relate (name, from_cv, to_cv) values ('derived', %ID%, 1)", 0},
    };
    for (const Case& c : cases) {
        // Rows from the case before would be found first and give the wrong message, so the
        // referring tables and compver are emptied each time.
        for (const char* t : {"attrib", "bsite", "bind", "relate"})
            ASSERT_TRUE(exec(std::string("delete from ") + t));
        ASSERT_TRUE(exec("delete from compver"));
        // The deletes above are plain SQL and do not go through the dbcv calls, so the cache is
        // reset and allocated again before the next object is made.
        dbcv_reset_for_tests();
        ASSERT_TRUE(dbcv_cache_alloc());
        // Named tname with cvtype "cvtype" because the object-type case refers to it by name: its
        // row has 'tname' in the cvtype column and no id.
        int32_t id = make_cv("tname", "cvtype");
        ASSERT_NE(id, 0);
        std::string sql = c.setup;
        // Each pass replaces one %ID% and searches again from the start; it ends because the
        // digits put in cannot form another one.
        for (size_t p; (p = sql.find("%ID%")) != std::string::npos;)
            sql.replace(p, 4, std::to_string(id));
        ASSERT_TRUE(exec(sql)) << sql;
        emi_reset_for_tests();
        // Message 0 marks the case where the delete is allowed, so the result must then be 1.
        EXPECT_EQ(dbcv_delete_chk(id), c.msg ? 0 : 1) << c.what;
        EXPECT_EQ(top_msg(), c.msg) << c.what;
    }
}

// Both references exist at once, so the message shows which check comes first.
TEST_F(Compver, DeleteCheckAttributeTypeWinsOverObjectType) {
    int32_t id = make_cv("tname", "cvtype");
    ASSERT_TRUE(
        exec("insert into compver (subsystem, cvtype, name, version) values ('s', 'tname', "
             "'x', '1')"));
    ASSERT_TRUE(exec("insert into attrib (name, is_attr_of, has_attype) values ('a', 1, " +
                     std::to_string(id) + ")"));
    EXPECT_EQ(dbcv_delete_chk(id), 0);
    EXPECT_EQ(top_msg(), 14603);
    emi_reset_for_tests();
    // The object-type count applies to objects whose cvtype is "cvtype" only.
    int32_t file = make_cv("tname", "file");
    EXPECT_EQ(dbcv_delete_chk(file), 1);
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(Compver, LockConflictsAreRetriedFiveTimes) {
    int32_t id = make_cv("r");
    using stv::testing::Op;
    // The last number is how often the fault strikes. Five failures use up the five retries and
    // the sixth try succeeds; with six, below, that try fails as well and the call gives up.
    stv::testing::inject({"cv_qid", Op::ExecuteInto, -243, -111, 0, 5});
    EXPECT_EQ(dbcv_identify("sub", "file", "r", "1"), id);
    EXPECT_TRUE(emi_empty(0));
    stv::testing::clear_faults();
    stv::testing::inject({"cv_qid", Op::ExecuteInto, -243, -111, 0, 6});
    vrx_test::StdCapture err(2);
    EXPECT_EQ(dbcv_identify("sub", "file", "r", "1"), 0);
    // Giving up is reported twice: a line on standard error, and message 14517 with both error
    // codes in its text.
    EXPECT_EQ(err.finish(), "Dbcv_identify() exceeded 5 retry count\n");
    EXPECT_EQ(top_msg(), 14517);
    EXPECT_NE(top_text().find("-243"), std::string::npos);
    EXPECT_NE(top_text().find("-111"), std::string::npos);
}

TEST_F(Compver, DeadlockLineOnTheSingleRowRead) {
    int32_t id = make_cv("dl");
    // The second code decides the outcome: -143 is reported as a deadlock, with its own line and
    // message 14505, where -111 in the test above is retried.
    stv::testing::inject({"cvinfo_qid", stv::testing::Op::ExecuteInto, -243, -143});
    vrx_test::StdCapture err(2);
    EXPECT_EQ(dbcv_fetch_cvinfo(id), nullptr);
    EXPECT_EQ(err.finish(), "DEADLOCK dbcv_fetch_cvinfo: cvid=" + std::to_string(id) + "\n");
    EXPECT_EQ(top_msg(), 14505);
}

TEST_F(Compver, TraceLines) {
    int32_t id = make_cv("t");
    dbi_state().trace = true;
    // Trace lines go to standard output, so descriptor 1 is captured here, while the error lines
    // above were taken from 2.
    vrx_test::StdCapture out(1);
    dbcv_identify("sub", "file", "t", "1");
    dbcv_fetch_cvinfo(id);
    std::string text = out.finish();
    // Switched off before the comparison, so that a mismatch cannot leave tracing on for the tests
    // that follow.
    dbi_state().trace = false;
    // The whole text is compared, so a change to the column list or its order in the row read must
    // be made here too. The lines show the actual values in place of parameters.
    EXPECT_EQ(text,
              "dbcv_identify select id from compver where subsystem = sub and cvtype = file and "
              "name = t and version = 1\n"
              "dbcv_fetch_cvinfo select status, create_time, modify_time, owner, is_asm, "
              "is_model, subsystem, cvtype, name, version, release, is_product, has_cvtype, "
              "has_model, has_super_type from compver where id = " +
                  std::to_string(id) + "\n");
}

}  // namespace
