// Releases and acceleration keys on a real database: finding and creating
// release ids, the rotating release-name cache, and the keys stored in the
// component version's slot columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "db/dbi/db_compver.h"
#include "fixtures/cv_fixture.h"
#include "foundation/emi/emi.h"
#include "stvclient/stv.h"

using cv_fixture::StoreTest;

namespace {

// The tests check both ends of each call: the stored rows, through scalar and is_null, and the
// statements sent, through the log helpers. Calling clear_log just before the calls under test
// keeps earlier statements out of the counts and positions.
class Release : public StoreTest {
  protected:
    // Gives the position of the first log line that starts with prefix, or log().size() when none
    // does. Callers must compare the result with the size before they use it as a position. A line
    // shorter than the prefix does not match.
    size_t index_of(std::string_view prefix) const {
        auto it = std::find_if(log().begin(), log().end(), [&](const std::string& l) {
            return l.compare(0, prefix.size(), prefix) == 0;
        });
        return static_cast<size_t>(it - log().begin());
    }
};

// A release row stays only while a component version refers to it, and the clean-up runs when a
// new name is created. Creating "kept" removes 'orphan', and creating "fresh" removes 'orphan2'
// but leaves 'kept', which version "a" uses.
TEST_F(Release, NewNameDeletesUnreferencedReleasesFirst) {
    ASSERT_TRUE(exec("insert into release (name) values ('orphan')"));
    int32_t used = make_cv("a", "file", "kept");
    ASSERT_NE(used, 0);
    ASSERT_EQ(scalar("select count(*) from release where name = 'orphan'"), 0);
    ASSERT_TRUE(exec("insert into release (name) values ('orphan2')"));
    // index_of finds the first match, so the statements that created "kept" must be gone before
    // "fresh" is created.
    clear_log();
    begin();
    int32_t id = dbcv_get_release_id_local("fresh", 1);
    ASSERT_TRUE(commit());
    ASSERT_GT(id, 0);
    size_t del = index_of("IMMEDIATE delete from release where id not in");
    size_t ins = index_of("STATIC insert into release ( name ) values ( ? )");
    ASSERT_LT(del, log().size());
    // A missing insert would be reported as log().size(), and the order check below would then
    // pass wrongly.
    ASSERT_LT(ins, log().size());
    // No version refers to "fresh" yet, so a delete that ran after the insert would take the new
    // row away again.
    EXPECT_LT(del, ins);
    EXPECT_EQ(scalar("select count(*) from release where name = 'orphan2'"), 0);
    EXPECT_EQ(scalar("select count(*) from release where name = 'kept'"), 1);
    EXPECT_EQ(dbcv_get_release_id("fresh"), id);
    // The look-up tells three cases apart: the id for a known name, -1 for an unknown one and 0
    // for null.
    EXPECT_EQ(dbcv_get_release_id("unknown"), -1);
    EXPECT_EQ(dbcv_get_release_id(nullptr), 0);
    EXPECT_TRUE(emi_empty(0));
}

// An empty name is a real release with its own row and id, while a null name means no release and
// leaves the column NULL. The empty name has its own query, cv_relid_qe, and cv_relid_qid is not
// run for it.
TEST_F(Release, EmptyAndNullNames) {
    clear_log();
    begin();
    int32_t empty = dbcv_get_release_id_local("", 1);
    ASSERT_TRUE(commit());
    ASSERT_GT(empty, 0);
    EXPECT_EQ(count("EXECUTE INTO cv_relid_qe"), 1);
    EXPECT_EQ(count("IMMEDIATE insert into release ( name ) values ( '' )"), 1);
    EXPECT_EQ(dbcv_get_release_id(""), empty);
    // The count goes from 1 to 2: the first query came before the insert, the second from the
    // look-up by name just above.
    EXPECT_EQ(count("EXECUTE INTO cv_relid_qe"), 2);
    EXPECT_EQ(count_prefix("EXECUTE INTO cv_relid_qid"), 0);

    int32_t none = make_cv("none", "file", nullptr);
    EXPECT_TRUE(is_null("select release from compver where id = " + std::to_string(none)));
    EXPECT_EQ(dbcv_release_name(none), nullptr);
    int32_t blank = make_cv("blank", "file", "");
    // The existing empty row is found and reused, so the new version carries the id created at the
    // start of the test.
    EXPECT_EQ(scalar("select release from compver where id = " + std::to_string(blank)), empty);
    EXPECT_STREQ(dbcv_release_name(blank), "");
}

// Loading 31 different ids is one more than the cache can keep, so r30 pushes out r0 while r1
// stays. A held entry shows as no cv_release_qid in the log, a reloaded one as exactly one.
TEST_F(Release, ThirtyFirstIdEvictsTheFirstEntry) {
    std::vector<int32_t> ids;
    for (int i = 0; i < 31; ++i) {
        ASSERT_TRUE(exec("insert into release (name) values ('r" + std::to_string(i) + "')"));
        // The rows are inserted by plain SQL, so each new id is read back as the highest one.
        ids.push_back(scalar("select max(id) from release"));
    }
    for (int32_t id : ids) ASSERT_NE(get_latest_release_entry(id, nullptr), nullptr);
    clear_log();
    // r1 has to be asked for before r0: loading r0 again takes a place in the rotation, and r1 is
    // the next entry due to leave.
    RELENTRY* second = get_latest_release_entry(ids[1], nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->name, "r1");
    EXPECT_EQ(count("EXECUTE INTO cv_release_qid"), 0);
    RELENTRY* first = get_latest_release_entry(ids[0], nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->name, "r0");
    EXPECT_EQ(count("EXECUTE INTO cv_release_qid"), 1);
    // Id 0 is the fixed empty entry; a held entry answers at once.
    RELENTRY* zero = get_latest_release_entry(0, nullptr);
    ASSERT_NE(zero, nullptr);
    EXPECT_STREQ(zero->name, "");
    EXPECT_EQ(get_latest_release_entry(ids[0], first), first);
    // An id without a row gives null and leaves no message behind.
    EXPECT_EQ(get_latest_release_entry(999999, nullptr), nullptr);
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(Release, LongNamesComeBackWhole) {
    // The first and last characters differ from the filler, so a cut or shifted name cannot
    // compare equal.
    std::string name(250, 'x');
    name[0] = 'R';
    name[249] = 'Z';
    int32_t cv = make_cv("long", "file", name.c_str());
    ASSERT_NE(cv, 0);
    ASSERT_STREQ(dbcv_release_name(cv), name.c_str());
    // A copy of the name used again finds the same release.
    std::string copy = dbcv_release_name(cv);
    int32_t cv2 = make_cv("long2", "file", copy.c_str());
    EXPECT_EQ(scalar("select count(*) from release"), 1);
    // Both versions must hold the same release id, which shows that all 250 characters also took
    // part in the look-up by name.
    EXPECT_EQ(dbcv_cache_lookup(cv2, 1)->release_id, dbcv_cache_lookup(cv, 1)->release_id);
}

// Changes a version's release by name and then takes it away; the name is read again after each
// commit, so a stale cached name would show.
TEST_F(Release, SetReleaseByName) {
    int32_t cv = make_cv("s", "file", "A");
    ASSERT_STREQ(dbcv_release_name(cv), "A");
    begin();
    ASSERT_TRUE(dbcv_set_release(cv, "B"));
    ASSERT_TRUE(commit());
    EXPECT_STREQ(dbcv_release_name(cv), "B");
    begin();
    ASSERT_TRUE(dbcv_set_release(cv, nullptr));
    ASSERT_TRUE(commit());
    // Removing a release stores 0, whereas a version created with a null name has NULL in the
    // column. dbcv_release_name gives null for both.
    EXPECT_EQ(scalar("select release from compver where id = " + std::to_string(cv)), 0);
    EXPECT_EQ(dbcv_release_name(cv), nullptr);
}

// One acckeys row exists per attribute and value, and versions point to it from the slot column of
// that attribute. The test takes a new value, a value that already has a key, a null value and an
// attribute without a slot.
TEST_F(Release, AccelerationKeys) {
    int32_t cv = make_cv("k");
    std::string col = "select acc_key_1 from compver where id = " + std::to_string(cv);
    begin();
    // created_in is slot 1: a new value gets a key row and its serial.
    clear_log();
    ASSERT_EQ(dbcv_update_acc_keys(cv, "created_in", "db7"), 1);
    EXPECT_EQ(count("STATIC insert into acckeys ( attr_name , attr_value ) values ( ? , ? )"), 1);
    int32_t key = scalar("select acc_key from acckeys where attr_name = 'created_in' and "
                         "attr_value = 'db7'");
    EXPECT_GE(key, 10001);
    EXPECT_EQ(scalar(col), key);
    EXPECT_EQ(dbcv_get_acc_key("created_in", "db7"), key);
    // A value with a key inserts nothing.
    int32_t other = make_cv("k2");
    clear_log();
    ASSERT_EQ(dbcv_update_acc_keys(other, "created_in", "db7"), 1);
    EXPECT_EQ(count_prefix("STATIC insert into acckeys"), 0);
    EXPECT_EQ(scalar("select acc_key_1 from compver where id = " + std::to_string(other)), key);
    // NULL clears the column; no slot changes nothing.
    ASSERT_EQ(dbcv_update_acc_keys(cv, "created_in", nullptr), 1);
    EXPECT_TRUE(is_null(col));
    clear_log();
    // An attribute without a slot counts as success: the result is 1 although not one statement
    // was sent.
    EXPECT_EQ(dbcv_update_acc_keys(cv, "no_slot_attr", "x"), 1);
    EXPECT_TRUE(log().empty());
    ASSERT_TRUE(commit());
    // A pair without a key gives 0, which differs from the -1 of a failed query.
    EXPECT_EQ(dbcv_get_acc_key("created_in", "nothing"), 0);
    EXPECT_EQ(dbcv_get_acc_key("nope", nullptr), 0);
}

// The empty value is stored as NULL, which an SQL equality test does not match, so it is looked up
// through acc_ekey_qid_c instead of acc_nekey_qid_c. The second update must find the first one's
// row: two opens, but one insert.
TEST_F(Release, EmptyValueTwiceGivesOneKeyAndNoLoop) {
    int32_t a = make_cv("e1"), b = make_cv("e2");
    begin();
    clear_log();
    ASSERT_EQ(dbcv_update_acc_keys(a, "platform", ""), 1);
    ASSERT_EQ(dbcv_update_acc_keys(b, "platform", ""), 1);
    EXPECT_EQ(count_prefix("STATIC insert into acckeys"), 1);
    EXPECT_EQ(count_prefix("OPEN acc_ekey_qid_c"), 2);
    EXPECT_EQ(count_prefix("OPEN acc_nekey_qid_c"), 0);
    ASSERT_TRUE(commit());
    EXPECT_EQ(scalar("select count(*) from acckeys"), 1);
    EXPECT_TRUE(is_null("select attr_value from acckeys"));
    int32_t key = scalar("select acc_key from acckeys");
    EXPECT_EQ(scalar("select acc_key_4 from compver where id = " + std::to_string(a)), key);
    EXPECT_EQ(scalar("select acc_key_4 from compver where id = " + std::to_string(b)), key);
    // For this look-up null means the same as the empty value, although dbcv_update_acc_keys
    // treats null as a request to clear the column.
    EXPECT_EQ(dbcv_get_acc_key("platform", nullptr), key);
}

// An insert refused because the pair already exists is no failure: the key is looked up a second
// time and used.
TEST_F(Release, DuplicateInsertLooksTheKeyUpAgain) {
    int32_t cv = make_cv("dup");
    // Another process inserted the pair between the look-up and the insert.
    ASSERT_TRUE(exec("insert into acckeys (attr_name, attr_value) values ('crstatus', 'open')"));
    int32_t key = scalar("select acc_key from acckeys");
    // The injected fetch result makes the first look-up miss the row that is there, so the code
    // goes on to the insert. The second look-up is not affected, hence one insert and two opens
    // below.
    stv::testing::inject({"acc_nekey_qid_c", stv::testing::Op::Fetch, 100, 0});
    begin();
    clear_log();
    EXPECT_EQ(dbcv_update_acc_keys(cv, "crstatus", "open"), 1);
    EXPECT_EQ(count_prefix("STATIC insert into acckeys"), 1);
    EXPECT_EQ(count_prefix("OPEN acc_nekey_qid_c"), 2);
    ASSERT_TRUE(commit());
    EXPECT_EQ(scalar("select acc_key_6 from compver where id = " + std::to_string(cv)), key);
    EXPECT_TRUE(emi_empty(0));
}

// A database name can have a key under one attribute and none under the other. Here only
// modifiable_in has a row for "here", so its key is returned and the created_in key is 0.
TEST_F(Release, LocalDatabaseKeys) {
    int32_t cv = make_cv("loc");
    begin();
    ASSERT_TRUE(dbcv_update_acc_keys(cv, "modifiable_in", "here"));
    ASSERT_TRUE(commit());
    int32_t mod = scalar("select acc_key_3 from compver where id = " + std::to_string(cv));
    EXPECT_EQ(dbcv_set_local_dbid("here"), mod);
    EXPECT_EQ(dbcv_local_modifiable_in_key(), mod);
    EXPECT_EQ(dbcv_local_created_in_key(), 0);
}

// A failed step is named in the message as operation plus cursor. The look-up reports failure as
// -1, the update as 0.
TEST_F(Release, FailuresAreReportedByStep) {
    stv::testing::inject({"acc_nekey_qid_c", stv::testing::Op::Open, -908, 0});
    EXPECT_EQ(dbcv_get_acc_key("created_in", "x"), -1);
    EXPECT_NE(top_text().find("open acc_nekey_qid_c"), std::string::npos) << top_text();
    int32_t cv = make_cv("f");
    begin();
    // The update below passes an empty value, so the failure has to be set on the cursor for empty
    // values.
    stv::testing::inject({"acc_ekey_qid_c", stv::testing::Op::Fetch, -908, 0});
    EXPECT_EQ(dbcv_update_acc_keys(cv, "created_in", ""), 0);
    EXPECT_NE(top_text().find("fetch acc_ekey_qid_c"), std::string::npos) << top_text();
    // The cursor is usable again afterwards.
    EXPECT_EQ(dbcv_update_acc_keys(cv, "created_in", ""), 1);
    // The failed fetch did not end the transaction: the repeated update ran inside it and can be
    // committed.
    ASSERT_TRUE(commit());
}

}  // namespace
