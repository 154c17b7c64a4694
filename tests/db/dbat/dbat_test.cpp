// The attribute store on a real database: creation by kind, reads through
// the attribute cache (inline values, the shared large-value buffer,
// values never cached), binary values, the batch fill, name lists, the
// permanent part and its saved form, and the retry of large-value reads.
#include "db/dbi/dbat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "db/dbi/db_compver_priv.h"
#include "fixtures/cv_fixture.h"
#include "foundation/base/byteorder.h"
#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "stvclient/stv.h"

using cv_fixture::StoreTest;

namespace {

// Test base: each test gets one owner and one open mtx_. The rows made through create() share
// fixed arguments (type 42, integer 7, float 1.5), and the tests rely on these numbers when they
// read the columns back.
class Dbat : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        owner_ = make_cv("owner");
        mtx_ = mtx_open(__FILE__, __LINE__);
    }
    void TearDown() override {
        mtx_close(mtx_);
        StoreTest::TearDown();
    }
    // Opens and commits a transaction of its own, so call it only outside one. The value goes in
    // both as text and as string value, next to the fixed 7 and 1.5, so the kind alone decides
    // which typed column is filled. Owner 0 stands for owner_.
    ATTRID create(std::string_view name, std::string_view value, int kind = DBAT_TEXT,
                  CVID owner = 0) {
        begin();
        ATTRID at = dbat_create(owner ? owner : owner_, name, 42, kind, value, value, 7, 1.5);
        EXPECT_TRUE(commit());
        return at;
    }
    std::string where(ATTRID at) { return " from attrib where id = " + std::to_string(at.id); }
    // Counts the executions of the value query since the last clear_log(). A count that does not
    // move means the value came from memory.
    int textval_reads() { return count("EXECUTE INTO dbat_textval_qid0"); }
    // Copies the strings, so the result does not depend on the life of the list. A null list and
    // an empty one both give an empty vector; a test that must tell them apart checks the pointer
    // itself.
    static std::vector<std::string> as_vector(char** list) {
        std::vector<std::string> v;
        for (size_t i = 0; list && list[i]; ++i) v.emplace_back(list[i]);
        return v;
    }
    // The fetch has to run while the mode is on, since that is what makes the owner's record
    // permanent. The mode goes off again so that later fills are ordinary ones.
    void make_owner_permanent() {
        dbs_set_perm_cache_mode(true);
        ASSERT_NE(dbcv_fetch_cvinfo(owner_), nullptr);
        dbs_set_perm_cache_mode(false);
        ASSERT_TRUE(dbcv_is_permanent(owner_));
    }
    CVID owner_ = 0;
    MTXID mtx_ = MTXID_BAD;
};

TEST_F(Dbat, CreateSetsTheTypedColumnByKind) {
    struct Case {
        int kind;
        const char* typed_null;  // columns that must be NULL
        // DBAT_TEXT fills no typed column, so its entry is a condition that holds for every row
        // and keeps the query form the same.
        const char* typed_set;
    };
    const Case cases[] = {
        {DBAT_FLOAT, "strval is null and intval is null", "floatval = 1.5"},
        {DBAT_TEXT, "strval is null and intval is null and floatval is null", "1 = 1"},
        {DBAT_INT, "strval is null and floatval is null", "intval = 7"},
        {DBAT_STRING, "intval is null and floatval is null", "strval = 'v'"},
    };
    // Numbers the names a0 to a3, because one owner cannot have two attributes of the same name.
    int n = 0;
    for (const Case& c : cases) {
        ATTRID at = create("a" + std::to_string(n++), "v", c.kind);
        ASSERT_GE(at.id, 10001);
        EXPECT_EQ(at.table, 0);
        std::string w = where(at);
        EXPECT_EQ(scalar("select count(*)" + w + " and " + c.typed_null + " and " + c.typed_set), 1)
            << c.kind;
        EXPECT_EQ(scalar("select length(textval)" + w), 2);  // "v" and its zero byte
        EXPECT_EQ(scalar("select is_attr_of" + w), owner_);
        EXPECT_EQ(scalar("select has_attype" + w), 42);
        EXPECT_GT(scalar("select modify_time" + w), 1600000000);
    }
    // strval keeps the first 64 bytes.
    ATTRID s = create("long", std::string(100, 's'), DBAT_STRING);
    EXPECT_EQ(scalar("select length(strval)" + where(s)), 64);
    // A duplicate name for the owner fails on the unique index.
    begin();
    // Called directly because create() would go on to commit after the failure.
    EXPECT_EQ(dbat_create(owner_, "long", 0, DBAT_TEXT, "x", "", 0, 0), ATTRID_NULL);
    EXPECT_EQ(top_msg(), 14506);
}

// The sizes sit around the limits: 63 bytes are held inline in the record, 64 go to the shared
// buffer, and 1025 fit neither and cost a query at each read.
TEST_F(Dbat, ValueSizesAndTheSharedBuffer) {
    ATTRID small = create("small", std::string(63, 'a'));
    ATTRID mid = create("mid", std::string(64, 'b'));
    ATTRID big = create("big", std::string(1025, 'c'));
    ATTRID empty = create("empty", "");
    // dbat_identify loads the records. mid is loaded before big and empty and can still be read
    // below without a query, so neither of those two takes the buffer from it.
    for (const char* n : {"small", "mid", "big", "empty"})
        ASSERT_NE(dbat_identify(owner_, n), ATTRID_NULL) << n;
    clear_log();
    EXPECT_EQ(std::string(dbat_textval(small)), std::string(63, 'a'));
    EXPECT_EQ(std::string(dbat_textval(mid)), std::string(64, 'b'));
    EXPECT_EQ(textval_reads(), 0);
    EXPECT_STREQ(dbat_cache_find(small)->value, std::string(63, 'a').c_str());
    // An empty inline value marks a text that is not held in the record. A value that really is
    // empty looks the same, which is why it is queried each time below.
    EXPECT_STREQ(dbat_cache_find(mid)->value, "");
    // The count runs on from clear_log(), so the first read of big gives 1 and the second 2. The
    // read of the empty value then makes it 3.
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(std::string(dbat_textval(big)), std::string(1025, 'c'));
        EXPECT_EQ(textval_reads(), i);
    }
    // The empty value is held as the empty inline value: read every time.
    EXPECT_STREQ(dbat_textval(empty), "");
    EXPECT_EQ(textval_reads(), 3);

    // A second value of 100 bytes takes the buffer from the first.
    ATTRID one = create("one", std::string(100, '1'));
    ATTRID two = create("two", std::string(100, '2'));
    dbat_identify(owner_, "one");
    // The order matters: two is loaded last and so owns the buffer when the reads begin.
    dbat_identify(owner_, "two");
    clear_log();
    EXPECT_EQ(std::string(dbat_textval(two)), std::string(100, '2'));
    EXPECT_EQ(textval_reads(), 0);
    // The record of one is still cached but its text has left the buffer, so this read needs the
    // query.
    EXPECT_EQ(std::string(dbat_textval(one)), std::string(100, '1'));
    EXPECT_EQ(textval_reads(), 1);
}

// Two failures are kept apart: no row with the id gives 14701 with the id in the text, and a row
// whose textval is NULL gives 14702.
TEST_F(Dbat, MissingAndBrokenRows) {
    EXPECT_EQ(dbat_textval(ATTRID{99999, 0}), nullptr);
    EXPECT_EQ(top_msg(), 14701);
    EXPECT_NE(top_text().find("99999"), std::string::npos);
    EXPECT_EQ(emi_topsev(0), 1);
    // Plain SQL leaves textval out, which makes the row with a NULL text that this test needs.
    ASSERT_TRUE(exec("insert into attrib (name, is_attr_of) values ('nulltext', " +
                     std::to_string(owner_) + ")"));
    int32_t id = scalar("select id from attrib where name = 'nulltext'");
    emi_reset_for_tests();
    EXPECT_EQ(dbat_textval(ATTRID{id, 0}), nullptr);
    EXPECT_EQ(top_msg(), 14702);
    // Without this reset the 14702 left by dbat_textval would satisfy the next check even if
    // dbat_identify pushed nothing.
    emi_reset_for_tests();
    EXPECT_EQ(dbat_identify(owner_, "nulltext"), ATTRID_NULL);
    EXPECT_EQ(top_msg(), 14702);
    EXPECT_EQ(dbat_identify(owner_, "absent"), ATTRID_NULL);
    EXPECT_EQ(dbat_mod_time(ATTRID{99999, 0}), 0);
    EXPECT_EQ(dbat_owner(ATTRID{99999, 0}), 0);
    EXPECT_EQ(dbat_type(ATTRID{99999, 0}), 0);
}

// The order of calls is the point here. dbat_owner and dbat_mod_time query without creating a
// record, dbat_type loads one, and from then on dbat_owner is answered from it. Calling dbat_type
// first would hide the uncached reads.
TEST_F(Dbat, OwnerTimeAndTypeWithoutAndWithTheCache) {
    ATTRID at = create("meta", "x");
    clear_log();
    EXPECT_EQ(dbat_owner(at), owner_);
    EXPECT_GT(dbat_mod_time(at), 0);
    EXPECT_EQ(dbat_cache_find(at), nullptr);  // read without filling
    EXPECT_EQ(count("EXECUTE INTO dbat_owner_qid0"), 1);
    EXPECT_EQ(dbat_type(at), 42);  // fills
    ASSERT_NE(dbat_cache_find(at), nullptr);
    clear_log();
    EXPECT_EQ(dbat_owner(at), owner_);
    EXPECT_TRUE(log().empty());
}

// A binary value is a length of 4 bytes, high byte first, followed by the data. A row without one
// reads as length 0, not as a null pointer.
TEST_F(Dbat, BinaryValues) {
    ATTRID at = create("bin", "b");
    EXPECT_FALSE(dbat_has_binval(at));
    EXPECT_EQ(vrx::load_be32(dbat_binval(at)), 0u);
    // The length 5 counts the zero byte inside the data, so a read that stopped at a zero byte
    // would be noticed. The column then holds 4 + 5 = 9 bytes.
    unsigned char value[4 + 5] = {0, 0, 0, 5, 'h', 0, 'l', 'l', 'o'};
    begin();
    ASSERT_TRUE(dbat_set_binval(at, value));
    ASSERT_TRUE(commit());
    EXPECT_TRUE(dbat_has_binval(at));
    EXPECT_EQ(scalar("select length(binval)" + where(at)), 9);
    const unsigned char* got = dbat_binval(at);
    ASSERT_EQ(vrx::load_be32(got), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got + 4), 5), std::string("h\0llo", 5));

    struct Case {
        const char* what;
        std::string blob;
    };
    // Each blob contradicts its prefix: 13 bytes leave 9 for data where 10 are announced, 3 bytes
    // cannot hold a prefix, and 0xffffffff exceeds the 2 bytes that follow. The last also covers
    // overflow: adding 4 in 32 bits gives 3, which would seem to fit in 6 bytes. The literals are
    // split so that the hex escape does not swallow the letters after it.
    const Case broken[] = {
        {"prefix 10 on 13 bytes", std::string("\0\0\0\x0a"
                                              "abcdefghi",
                                              13)},
        {"3 bytes", std::string("\0\0\x01", 3)},
        {"prefix larger than 32 bits of data", std::string("\xff\xff\xff\xff"
                                                           "ab",
                                                           6)},
    };
    for (const Case& c : broken) {
        const stv::In in[] = {stv::In::byte(c.blob), stv::In::integer(at.id)};
        // Written straight to the column, because dbat_set_binval is given no size besides the
        // prefix and so cannot store a blob that disagrees with it.
        ASSERT_TRUE(stv::execute_static("update attrib set binval = ? where id = ?", in));
        emi_reset_for_tests();
        EXPECT_EQ(vrx::load_be32(dbat_binval(at)), 0u) << c.what;
        EXPECT_EQ(top_msg(), 14700) << c.what;
        EXPECT_EQ(emi_topsev(0), 1);
    }
}

TEST_F(Dbat, PutValuesUpdateTheRowAndTheRecord) {
    ATTRID at = create("put", "old", DBAT_INT);
    // Loads the record first, so that the calls below have a cached copy to keep in step with the
    // row.
    ASSERT_NE(dbat_identify(owner_, "put"), ATTRID_NULL);
    begin();
    ASSERT_TRUE(dbat_put_val_int(at, "12", 500, 12));
    EXPECT_EQ(scalar("select intval" + where(at)), 12);
    ASSERT_TRUE(dbat_put_val_float(at, "2.5", 501, 2.5));
    EXPECT_EQ(scalar("select intval" + where(at)), 12);  // other typed columns kept
    ASSERT_TRUE(dbat_put_val_gen(at, "gen", 502));
    ASSERT_TRUE(dbat_put_val_str(at, "str", 503, std::string(80, 'q')));
    EXPECT_EQ(scalar("select length(strval)" + where(at)), 64);
    // Replaces the 503 set by the last put, so 600 is the time expected from the record.
    ASSERT_TRUE(dbat_set_modtime(at, 600));
    ASSERT_TRUE(dbat_set_name(at, "renamed"));
    ASSERT_TRUE(commit());
    // From here until the log check, text, time and new name must all come from the record. A put
    // that changed only the row would show an old value here.
    clear_log();
    EXPECT_STREQ(dbat_textval(at), "str");
    EXPECT_EQ(dbat_mod_time(at), 600);
    EXPECT_EQ(dbat_identify(owner_, "renamed"), at);
    EXPECT_TRUE(log().empty());
    // Comes after the log check because it runs a query itself. The stored text includes its zero
    // byte, hence the explicit length 4.
    EXPECT_EQ(text("select textval" + where(at)), std::string("str\0", 4));
}

TEST_F(Dbat, StringValuesRefreshTheAccelerationKey) {
    ATTRID at = create("crstatus", "open", DBAT_STRING);  // slot 6
    std::string col = "select acc_key_6 from compver where id = " + std::to_string(owner_);
    int32_t open_key = scalar(col);
    // The expected key is looked up by its value, so the test does not depend on which number the
    // entry was given.
    EXPECT_EQ(open_key, scalar("select acc_key from acckeys where attr_value = 'open'"));
    begin();
    ASSERT_TRUE(dbat_put_val_str(at, "closed", 1, "closed"));
    ASSERT_TRUE(commit());
    EXPECT_EQ(scalar(col), scalar("select acc_key from acckeys where attr_value = 'closed'"));
    // Another kind keys the empty value (NULL in acckeys).
    ATTRID plat = create("platform", "x", DBAT_INT);
    EXPECT_EQ(scalar("select acc_key_4 from compver where id = " + std::to_string(owner_)),
              scalar("select acc_key from acckeys where attr_name = 'platform' and attr_value is "
                     "null"));
    begin();
    // Deleting clears the key slot of the owner as well as removing the row and its cached record,
    // as the checks after the commit show.
    ASSERT_TRUE(dbat_delete(at));
    ASSERT_TRUE(dbat_delete(plat));
    ASSERT_TRUE(commit());
    EXPECT_TRUE(is_null(col));
    EXPECT_EQ(scalar("select count(*)" + where(at)), 0);
    EXPECT_EQ(dbat_cache_find(at), nullptr);
    begin();
    EXPECT_FALSE(dbat_delete(at));  // gone
    ASSERT_TRUE(commit());
}

// For a permanent owner whose attributes were listed in permanent mode, a name that is not in the
// cache is taken as missing without asking the database.
TEST_F(Dbat, PermanentOwnerShortcutMakesNoQuery) {
    create("have", "1");
    make_owner_permanent();
    // The mode must be on during the listing; outside it dbat_get_attrs returns names without
    // caching them.
    dbs_set_perm_cache_mode(true);
    char** names = dbat_get_attrs(owner_, 0, mtx_);  // caches them as permanent
    dbs_set_perm_cache_mode(false);
    EXPECT_EQ(as_vector(names), std::vector<std::string>{"have"});
    clear_log();
    EXPECT_EQ(dbat_identify(owner_, "missing"), ATTRID_NULL);
    EXPECT_NE(dbat_identify(owner_, "have"), ATTRID_NULL);
    EXPECT_TRUE(log().empty());
    // A creation for a permanent owner adds a permanent record.
    ATTRID fresh = create("fresh", "2");
    // This record is what keeps the shortcut right: without it the cache would lack an existing
    // attribute, and dbat_identify would report it missing without a query.
    ASSERT_NE(dbat_cache_find(fresh), nullptr);
    EXPECT_TRUE(dbat_cache_find(fresh)->permanent);
    clear_log();
    EXPECT_EQ(dbat_identify(owner_, "fresh"), fresh);
    EXPECT_TRUE(log().empty());
}

TEST_F(Dbat, PermanentPartGrowsByHalf) {
    for (bool verbose : {false, true}) {
        // Each pass starts again from the initial capacity. The verbose setting decides only
        // whether growth pushes 14703, not whether it happens.
        dbat_reset_for_tests();
        ASSERT_TRUE(dbat_cache_alloc());
        dbi_state().verbose = verbose;
        emi_reset_for_tests();
        dbs_set_perm_cache_mode(true);
        for (int i = 1; i < 1024; ++i) dbat_cache_fill(ATTRID{i, 0}, "n", 0, 1, 0, "v");
        EXPECT_EQ(dbat_cache_capacity(), 1024);
        EXPECT_TRUE(emi_empty(0));
        // The 1023 records so far left the capacity at 1024. The 1024th brings growth by half:
        // 1024 + 512 = 1536.
        dbat_cache_fill(ATTRID{1024, 0}, "n", 0, 1, 0, "v");
        EXPECT_EQ(dbat_cache_capacity(), 1536);
        EXPECT_EQ(top_msg(), verbose ? 14703 : 0);
        dbs_set_perm_cache_mode(false);
        EXPECT_EQ(dbat_cache_capacity(), 1536);  // 512 ring records: no growth
        // The first record must survive both the growth and the end of permanent mode.
        EXPECT_NE(dbat_cache_find(ATTRID{1, 0}), nullptr);
    }
}

TEST_F(Dbat, BatchFill) {
    ATTRID own = create("owner_attr", "o");
    ATTRID quote = create("it's", "q");
    ATTRID other = create("other", "x");
    const char* builtins[] = {"status", "!modify_time", nullptr};
    clear_log();
    // Neither name needs the table, so the call succeeds without preparing a statement.
    EXPECT_EQ(dbat_cache_attrvals(mtx_, owner_, builtins), 1);
    EXPECT_TRUE(log().empty());
    // The leading "!" is not part of the stored name: owner_attr is found through it. The third
    // entry would match the attribute other if its quote ended the string in the query.
    const char* names[] = {"!owner_attr", "it's", "x' or name = 'other", "status", nullptr};
    EXPECT_EQ(dbat_cache_attrvals(mtx_, owner_, names), 1);
    // One statement and one cursor serve the whole list, not one for each name.
    EXPECT_EQ(count("PREPARE atids_qid0"), 1);
    EXPECT_EQ(count("OPEN atids_c0"), 1);
    EXPECT_NE(dbat_cache_find(own), nullptr);
    EXPECT_NE(dbat_cache_find(quote), nullptr);
    EXPECT_EQ(dbat_cache_find(other), nullptr);  // the quote stayed data
    EXPECT_STREQ(dbat_cache_find(quote)->value, "q");
    clear_log();
    EXPECT_EQ(dbat_identify(owner_, "it's"), quote);
    EXPECT_TRUE(log().empty());
}

TEST_F(Dbat, NamesOfTheOwnersAttributes) {
    // Ten names of 18 characters and thirty of 19 make 750 characters before the zero bytes.
    for (int i = 0; i < 40; ++i) create("attribute_number_" + std::to_string(i), "v");
    begin();
    // Made without create(), which gives type 42 to everything, so that the filter on type 9 has
    // exactly one match. Type 0 in the listing below means no filter.
    ATTRID typed = dbat_create(owner_, "typed", 9, DBAT_TEXT, "t", "", 0, 0);
    ASSERT_TRUE(commit());
    char** all = dbat_get_attrs(owner_, 0, mtx_);  // more than 256 bytes of names
    std::vector<std::string> names = as_vector(all);
    ASSERT_EQ(names.size(), 41u);
    std::vector<std::string> want = {"typed"};
    for (int i = 0; i < 40; ++i) want.push_back("attribute_number_" + std::to_string(i));
    std::sort(names.begin(), names.end());  // in the order the server returns them
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    EXPECT_EQ(as_vector(dbat_get_attrs(owner_, 9, mtx_)), std::vector<std::string>{"typed"});
    EXPECT_EQ(dbat_cache_find(typed), nullptr);  // not cached outside permanent mode
    // A failed fetch gives a list that is empty but not null. Only message 14517 tells it from an
    // owner without attributes.
    stv::testing::inject({"atnames_c", stv::testing::Op::Fetch, -908, 0, 3});
    char** failed = dbat_get_attrs(owner_, 0, mtx_);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed[0], nullptr);
    EXPECT_EQ(top_msg(), 14517);
    // The statement and cursor were given back: the next call works.
    EXPECT_EQ(as_vector(dbat_get_attrs(owner_, 9, mtx_)), std::vector<std::string>{"typed"});
}

TEST_F(Dbat, SaveAndLoadThePermanentPart) {
    ATTRID shortv = create("short", "s");
    ATTRID longv = create("long", std::string(100, 'L'));
    ATTRID gone = create("gone", "g");
    make_owner_permanent();
    dbs_set_perm_cache_mode(true);
    dbat_get_attrs(owner_, 0, mtx_);
    dbs_set_perm_cache_mode(false);
    // Deleted after it was cached, so the saved form has to leave out an attribute that had a
    // permanent record.
    begin();
    ASSERT_TRUE(dbat_delete(gone));
    ASSERT_TRUE(commit());
    std::vector<std::string> saved = as_vector(dbat_get_perm_cache(mtx_));
    ASSERT_EQ(saved.size(), 6u);  // the deleted one is not saved
    int32_t mt = dbat_mod_time(shortv);
    // A record takes three strings: its numbers, name and value. Which of the two comes first is
    // left open, so s becomes 0 or 3 and l the other.
    size_t s = saved[1] == "short" ? 0 : 3, l = 3 - s;
    EXPECT_EQ(saved[s], std::to_string(shortv.id) + ";0;" + std::to_string(mt) + ";" +
                            std::to_string(owner_) + ";42");
    EXPECT_EQ(saved[s + 1], "short");
    EXPECT_EQ(saved[s + 2], "s");
    EXPECT_EQ(saved[l + 1], "long");
    EXPECT_EQ(saved[l + 2], "");  // 64 bytes or more are not saved

    // Drops the cache, so that what is found below can only come from the saved strings or from a
    // query.
    dbat_reset_for_tests();
    ASSERT_TRUE(dbat_cache_alloc());
    std::vector<const char*> list;
    for (const std::string& s : saved) list.push_back(s.c_str());
    list.push_back(nullptr);
    ASSERT_TRUE(dbat_set_perm_cache(list.data()));
    EXPECT_EQ(dbat_cache_perm_end(), 2);
    EXPECT_FALSE(dbs_perm_cache_mode());
    clear_log();
    EXPECT_STREQ(dbat_textval(shortv), "s");
    EXPECT_EQ(textval_reads(), 0);
    // Its value was saved empty, so the text has to be read from the row.
    EXPECT_EQ(std::string(dbat_textval(longv)), std::string(100, 'L'));
    EXPECT_EQ(textval_reads(), 1);
    EXPECT_EQ(dbat_identify(owner_, "gone"), ATTRID_NULL);  // stays deleted
}

TEST_F(Dbat, MalformedSavedListsFail) {
    // The numbers must be five, end cleanly and fit in 32 bits: 4294967296 is 2 to the power 32,
    // one more than an unsigned 32-bit number can hold.
    const std::vector<std::vector<const char*>> bad = {
        {"1;0;2;3;4", "name", nullptr},     // cut short
        {"1;0;2;3", "name", "v", nullptr},  // a ";" missing
        {"1;0;2;3;4x", "name", "v", nullptr}, {"1;0;2;3;4294967296", "name", "v", nullptr},
        {"1;5;2;3;4", "name", "v", nullptr},  // a table that is not attrib
    };
    for (const auto& tail : bad) {
        // Each list starts with a well-formed record. A failure in the second must discard this
        // one too, and the checks on the permanent end and on id 9 show it. The tail brings the
        // closing null.
        std::vector<const char*> list = {"9;0;1;1;1", "good", "v"};
        list.insert(list.end(), tail.begin(), tail.end());
        EXPECT_FALSE(dbat_set_perm_cache(list.data())) << tail[0];
        EXPECT_FALSE(dbs_perm_cache_mode());
        EXPECT_EQ(dbat_cache_perm_end(), 0);
        EXPECT_EQ(dbat_cache_find(ATTRID{9, 0}), nullptr);
    }
}

TEST_F(Dbat, LargeValueReadsAreRetriedTwentyTimes) {
    // 2000 bytes are more than the cache holds, so each dbat_textval has to run the statement that
    // is made to fail.
    ATTRID at = create("retry", std::string(2000, 'r'));
    using stv::testing::Op;
    // Twenty failures use up the retries but not the read: the execution after them succeeds, and
    // no message remains from the failed ones.
    stv::testing::inject({"dbat_textval_qid0", Op::ExecuteInto, -604, -164, 0, 20});
    EXPECT_NE(dbat_textval(at), nullptr);
    EXPECT_TRUE(emi_empty(0));
    stv::testing::clear_faults();
    // One failure more than before, so the first try and all twenty retries fail. The call then
    // gives up with null, a line on standard error and message 14517.
    stv::testing::inject({"dbat_textval_qid0", Op::ExecuteInto, -604, -164, 0, 21});
    vrx_test::StdCapture err(2);
    EXPECT_EQ(dbat_textval(at), nullptr);
    EXPECT_EQ(err.finish(), "dbat_textval exceeded retry count\n");
    EXPECT_EQ(top_msg(), 14517);
}

TEST_F(Dbat, CachePrint) {
    create("shown", "val");
    // create() leaves no record for an owner that is not permanent, so this call supplies the
    // single entry the count at the end expects.
    dbat_identify(owner_, "shown");
    vrx_test::StdCapture err(2);
    dbat_cache_print();
    std::string out = err.finish();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // output begins with the heading.
    EXPECT_EQ(out.rfind("\n\n****************\nAttribute Cache:\n****************\n\n", 0), 0u);
    EXPECT_NE(out.find("Name:        shown\nValue:       val\n"), std::string::npos);
    EXPECT_NE(out.find("Permanent?:  FALSE\n" + std::string(67, '-') + "\n"), std::string::npos);
    EXPECT_NE(out.find("\n\nTotal attributes count = 1\n"), std::string::npos);
}

}  // namespace
