// The table and index catalogues, the statement texts built from them, the
// name rules, the acceleration-key slots, the password obfuscation and the
// tools' message sink: everything of the utility layer that needs no
// database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "db/dbutil/db_index.h"
#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "db/dbutil/stvdbut.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/stv_fixture.h"
#include "foundation/crypt/crypt.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/capture.h"
#include "foundation/os/msg.h"

namespace {

// The id lists end with a 0, which is not copied into the vector. A list that starts with 0 gives
// an empty vector.
std::vector<int> ids_of(const int* p) {
    std::vector<int> v;
    while (*p != 0) v.push_back(*p++);
    return v;
}

// Both ends are included, so range(13, 32) holds 20 numbers.
std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

// The utility layer keeps process-wide state, such as the debug switch and the storage of the name
// lists. Resetting it before a test keeps the result independent of the tests run earlier.
class CatalogueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dbu::reset_for_tests();
        indexm::reset_for_tests();
    }
    void TearDown() override { indexm::reset_for_tests(); }
};

TEST_F(CatalogueTest, IndexLookupsByNameAndTable) {
    // A lookup has three outcomes: the id for an exact, case-sensitive match, -1 for an unknown
    // name, and 0 for an empty or null name, which stands for every index.
    EXPECT_EQ(dbinx_identify("cv_name"), 14);
    EXPECT_EQ(dbinx_identify("CV_NAME"), -1);
    EXPECT_EQ(dbinx_identify("cv_nam"), -1);
    EXPECT_EQ(dbinx_identify(""), 0);
    EXPECT_EQ(dbinx_identify(nullptr), 0);
    EXPECT_EQ(dbinx_identify("acckeys_name_value"), 40);

    // The indexes of compver take ids 13 to 32 without a gap. An unknown table gives an empty
    // list, while an empty or null table name gives the full list, so callers must keep the two
    // cases apart.
    EXPECT_EQ(ids_of(dbinx_identify_by_table("compver")), range(13, 32));
    EXPECT_EQ(ids_of(dbinx_identify_by_table("release")), (std::vector<int>{37, 38}));
    EXPECT_TRUE(ids_of(dbinx_identify_by_table("nosuch")).empty());
    EXPECT_EQ(ids_of(dbinx_identify_by_table("")), range(1, 40));
    EXPECT_EQ(ids_of(dbinx_identify_by_table(nullptr)), range(1, 40));
    EXPECT_EQ(ids_of(dbinx_identify_all()), range(1, 40));

    // Ids outside 1 to 40 give an empty string and not a null pointer. That includes 41, whose
    // catalogue entry has a null name.
    for (int n : {0, -1, 41, 42, 1000, -1000}) EXPECT_STREQ(dbinx_name(n), "") << n;
    EXPECT_STREQ(dbinx_name(14), "cv_name");
    EXPECT_STREQ(dbinx_name(1), "attrib_id");
}

TEST_F(CatalogueTest, TableLookups) {
    // Table names follow the same convention as index names: an id from 1, 0 for empty or null, -1
    // for unknown. Neither case differences nor near misses such as compvers are accepted.
    EXPECT_EQ(dbtbl_identify("acckeys"), 8);
    EXPECT_EQ(dbtbl_identify(""), 0);
    EXPECT_EQ(dbtbl_identify(nullptr), 0);
    EXPECT_EQ(dbtbl_identify("Attrib"), -1);
    EXPECT_EQ(dbtbl_identify("compvers"), -1);
    EXPECT_EQ(ids_of(dbtbl_identify_all()), range(1, 8));
    const std::vector<std::string> names = {"attrib",  "bind",   "bsite",   "compver",
                                            "control", "relate", "release", "acckeys"};
    // Table ids count from 1 and the vector from 0, hence names[i - 1].
    for (int i = 1; i <= 8; ++i) {
        EXPECT_EQ(dbtbl_name(i), names[i - 1]);
        EXPECT_EQ(dbtbl_identify_from_id(i)->table_id, i);
    }
    // The table array has no blank entry at the front: its end marker with the null name sits at
    // subscript 8, so a table id is not a subscript into this array.
    EXPECT_EQ(dbtbl_tables[8].table_name, nullptr);
}

TEST_F(CatalogueTest, SlotsUniqueFlagsAndColumnsAreConsistent) {
    // The blank entry at slot 0 makes an index id equal to its array position. Slot 41 ends the
    // array with a null name but still carries its own id.
    EXPECT_STREQ(indexes[0].index_name, "");
    EXPECT_EQ(indexes[41].index_name, nullptr);
    EXPECT_EQ(indexes[41].index_id, 41);
    std::set<int> unique;
    for (int i = 1; i <= 40; ++i) {
        const dbinx_entry& e = indexes[i];
        EXPECT_EQ(e.index_id, i);
        if (e.unique) unique.insert(i);
        // Every column of an index is a column of its table.
        const int t = dbtbl_identify(e.table_name);
        // The id is used below to fetch the column list, so an unknown table has to stop the test
        // here.
        ASSERT_GT(t, 0) << e.index_name;
        std::string cols = e.columns;
        size_t pos = 0;
        // Splits the column text at each comma and space. For "name, strval", 12 characters long,
        // the first pass takes 0 to 4, the second starts at 6 and ends at 12, and pos becomes 14,
        // which ends the loop. Because of the <=, a trailing separator yields an empty name that
        // fails the check.
        while (pos <= cols.size()) {
            size_t end = cols.find(", ", pos);
            if (end == std::string::npos) end = cols.size();
            const std::string c = cols.substr(pos, end - pos);
            bool found = false;
            // The column array of a table ends with an entry whose name is null.
            for (const dbtbl_column* k = dbtbl_identify_from_id(t)->columns; k->column_name; ++k)
                found = found || c == k->column_name;
            EXPECT_TRUE(found) << e.index_name << " " << c;
            pos = end + 2;
        }
    }
    // Comparing whole sets catches a unique flag that was lost as well as one that was added by
    // mistake.
    EXPECT_EQ(unique, (std::set<int>{1, 2, 9, 13, 14, 33, 34, 37, 38, 39, 40}));
    // The serial columns.
    const char* serials[] = {"id", nullptr, "id", "id", "id", nullptr, "id", "acc_key"};
    // Tables 2 and 6, bind and relate, have no serial column and must report null. In acckeys the
    // serial column is acc_key and not id.
    for (int i = 1; i <= 8; ++i) {
        const char* s = dbtbl_identify_from_id(i)->serial_column;
        if (serials[i - 1] == nullptr)
            EXPECT_EQ(s, nullptr) << i;
        else
            EXPECT_STREQ(s, serials[i - 1]) << i;
    }
}

TEST_F(CatalogueTest, CreateTextsMatchTheSchemaWrittenApart) {
    const auto& tables = stv_fixture::create_table_texts();
    ASSERT_EQ(tables.size(), 8u);
    // The texts are compared whole, so spacing and punctuation count too.
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(dbtbl_create_text(i, dbtbl_name(i)), tables[i - 1]);
    EXPECT_EQ(dbtbl_create_text(DBTBL_RELEASE, "release"),
              "create table release (id serial(10001), name varchar(250,250)) extent size 512 "
              "next size 1024 lock mode row;");
    // The closing bracket of the column list must be followed directly by the lock mode: control
    // has no extent sizes, unlike release above.
    const std::string control = dbtbl_create_text(DBTBL_CONTROL, "control");
    EXPECT_EQ(control.substr(control.size() - std::strlen(") lock mode row;")), ") lock mode row;");
    // The id picks the columns and the second argument gives the name, so a table can be created
    // under another name. The 24 characters compared reach just past that name.
    EXPECT_EQ(dbtbl_create_text(DBTBL_RELATE, "relate_tmp").substr(0, 24),
              "create table relate_tmp ");

    const auto& idx = stv_fixture::create_index_texts();
    ASSERT_EQ(idx.size(), 40u);
    for (int i = 1; i <= 40; ++i) EXPECT_EQ(dbinx_create_text(i), idx[i - 1]) << i;
    // The two spaces after create are expected: the word unique would stand between them, and a
    // plain index leaves its place empty.
    EXPECT_EQ(dbinx_create_text(3), "create  index attrib_strval on attrib (name, strval)");
    EXPECT_EQ(dbinx_create_text(14),
              "create unique index cv_name on compver (name, cvtype, subsystem, version)");
}

TEST_F(CatalogueTest, CopyStatementTexts) {
    // A null column list copies whole rows with select *.
    EXPECT_EQ(dbtbl_copy_text("compver", "cv_tmp", nullptr),
              "insert into cv_tmp select * from compver");
    // A bare entry names both the target and the source column. In "y=z" the left side is the
    // target and the right side the source, so the two lists become x,y and x,z.
    const char* bare_then_spec[] = {"x", "y=z", nullptr};
    EXPECT_EQ(dbtbl_copy_text("s", "t", bare_then_spec), "insert into t (x,y) select x,z from s");
    // Just the first equals sign splits an entry; the rest belongs to the source expression. Here
    // y receives the value of z=w.
    const char* double_eq[] = {"y=z=w", nullptr};
    EXPECT_EQ(dbtbl_copy_text("s", "t", double_eq), "insert into t (y) select z=w from s");
    const char* expr[] = {"id", "info=info || 'x'", nullptr};
    EXPECT_EQ(dbtbl_copy_text("s", "t", expr), "insert into t (id,info) select id,info || 'x' from s");

    testcap::Capture cap;
    // The part before the equals sign must be a plain column name. One bad entry refuses the whole
    // statement, although x before it is valid, and the caller gets an empty text.
    const char* bad[] = {"x", "y; drop table compver=1", nullptr};
    EXPECT_EQ(dbtbl_copy_text("s", "t", bad), "");
    EXPECT_NE(cap.err().find("is not a supported column name"), std::string::npos);
}

TEST_F(CatalogueTest, TableNameRule) {
    struct Case {
        std::string name;
        int ok;
    };
    // A name starts with a letter or underscore, goes on with letters, digits or underscores, and
    // has at most 128 characters. The cases 128 and 129 sit on either side of that limit. Accented
    // letters, here two-byte UTF-8 sequences, are refused.
    const Case cases[] = {
        {"compver", 1},
        {"_x1", 1},
        {"Cv_Tmp9", 1},
        {std::string(128, 'a'), 1},
        {std::string(129, 'a'), 0},
        {"", 0},
        {"1x", 0},
        {"x; drop table compver", 0},
        {"a-b", 0},
        {"a b", 0},
        {"t\n", 0},
        {"\xc3\xa9t\xc3\xa9", 0},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps the message of one name from being counted for the
        // next.
        testcap::Capture cap;
        EXPECT_EQ(dbtbl_check_name(c.name.c_str()), c.ok) << c.name;
        const std::string err = cap.err();
        if (c.ok) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err, "\nERROR: '" + c.name + "' is not a supported table name\n\n");
        }
    }
    testcap::Capture cap;
    EXPECT_EQ(dbtbl_check_name(nullptr), 0);
}

TEST_F(CatalogueTest, IndexNameLists) {
    // The result is an array of strings ended by an empty string, not by a null pointer.
    char** bind = indexm_table_index_names("bind");
    ASSERT_NE(bind, nullptr);
    EXPECT_STREQ(bind[0], "bind_bsasm");
    EXPECT_STREQ(bind[1], "bind_childasm");
    EXPECT_STREQ(bind[2], "bind_asmpar");
    EXPECT_STREQ(bind[3], "");
    // The same storage is refilled by the next call.
    char** rel = indexm_table_index_names("release");
    // The pointer held in bind now shows the names of release, so a caller must copy names it
    // wants to keep across calls. The empty string at position 2 replaces the third bind name of
    // the earlier call.
    EXPECT_EQ(rel, bind);
    EXPECT_STREQ(rel[0], "release_from_id");
    EXPECT_STREQ(rel[2], "");

    char** all = indexm_all_index_names();
    ASSERT_NE(all, nullptr);
    // The full list has storage of its own, so it can be held together with a table's list.
    EXPECT_NE(all, bind);
    for (int i = 0; i < 40; ++i) EXPECT_STREQ(all[i], dbinx_name(i + 1));
    EXPECT_STREQ(all[40], "");
    // An empty table name puts all 40 names into the storage used for single tables, which is why
    // the old bind pointer can now be read up to position 39.
    EXPECT_EQ(indexm_table_index_names(""), bind);
    EXPECT_STREQ(bind[39], "acckeys_name_value");

    testcap::Capture cap;
    EXPECT_EQ(indexm_table_index_names("nosuch"), nullptr);
    EXPECT_EQ(cap.err(), "\nERROR: 'nosuch' is not a supported table name\n\n");
}

TEST_F(CatalogueTest, IndexNameListOutOfMemory) {
    testcap::Capture cap;
    // The forced failure covers one call and is switched off right after it, so that the last
    // check can allocate again.
    mtx_test_fail_heap(100);
    EXPECT_EQ(indexm_all_index_names(), nullptr);
    mtx_test_fail_heap(0);
    const std::string err = cap.err();
    // Either message is accepted, since the failure may strike when the memory context is opened
    // or when the list is allocated from it.
    EXPECT_TRUE(err.find("ERROR: out of memory\n") != std::string::npos ||
                err.find("ERROR: unable to open mtx for memory allocation\n") != std::string::npos)
        << err;
    // Memory back: the list is made.
    EXPECT_NE(indexm_all_index_names(), nullptr);
}

TEST_F(CatalogueTest, AccelerationKeySlots) {
    const char* names[] = {"member_status", "created_in",   "local_to",
                           "modifiable_in", "platform",     "completed_in",
                           "crstatus",      "automatic_task_key", "case_preserved_name"};
    // The value is the highest slot and not the number of names: nine names take slots 0 to 8, so
    // loops must run with <=.
    EXPECT_EQ(dbu_get_max_acckeys(), 8);
    for (int i = 0; i <= 8; ++i) {
        EXPECT_STREQ(dbu_get_acc_key_name(i), names[i]);
        EXPECT_EQ(dbu_acckey_slot(names[i]), i);
    }
    // A slot out of range gives an empty name, and an unknown, differently cased or null name
    // gives slot -1. Zero cannot mean failure here because it is a real slot.
    for (int slot : {-1, 9, 10, -100000, 1 << 30}) EXPECT_STREQ(dbu_get_acc_key_name(slot), "");
    EXPECT_EQ(dbu_acckey_slot("Platform"), -1);
    EXPECT_EQ(dbu_acckey_slot("owner"), -1);
    EXPECT_EQ(dbu_acckey_slot(nullptr), -1);
}

TEST_F(CatalogueTest, PasswordObfuscationRoundTrips) {
    const std::string text = "s3cret pass\xc3\xa9";
    // Every byte becomes two letters, the terminator of the text is encrypted as well, and the
    // result gets a terminator of its own. The text has 13 bytes, so 2 * 14 + 1 = 29.
    const size_t need = 2 * (text.size() + 1) + 1;
    std::vector<char> out(need, 'x');
    ASSERT_EQ(dbu_encrypt_password(out.data(), need, text.c_str()), 1);
    EXPECT_EQ(std::strlen(out.data()), need - 1);
    for (size_t i = 0; i + 1 < need; ++i) EXPECT_TRUE(out[i] >= 'A' && out[i] <= 'W');
    crypt_conf* conf = crypt_get_conf(CRYPT_KIND_1);
    ASSERT_NE(conf, nullptr);
    // On entry the size is the number of letters, 28 without the terminator; on return it is the
    // number of plain bytes, 14. Decryption works in place in the same buffer.
    size_t size = need - 1;
    ASSERT_EQ(crypt_decrypt(conf, out.data(), &size, need), 1);
    crypt_free(conf);
    EXPECT_EQ(size, text.size() + 1);
    // The terminator was encrypted with the text, so the decrypted buffer ends as a proper string.
    EXPECT_EQ(std::string(out.data()), text);
}

TEST_F(CatalogueTest, PasswordObfuscationTooLongFailsBeforeCopying) {
    vrxtest::ProdMsgCapture msgs;
    const std::string text(100, 'p');
    // One byte short of the room for the letters and the terminator; the
    // buffer is exactly that long, so any write beyond it is seen by ASan.
    const size_t cap = 2 * (text.size() + 1);
    std::vector<char> out(cap, 'x');
    EXPECT_EQ(dbu_encrypt_password(out.data(), cap, text.c_str()), 0);
    // Both figures are 202 because the letters alone fill the buffer exactly, 2 * (100 + 1), which
    // leaves no byte for the terminator.
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Encrypt: Buffer to small 202 -> 202!\n")) << msgs.text(MSG_ERROR);
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(cap, 'x'));
    // Even an empty text needs 2 * (0 + 1) + 1 = 3 bytes, so one byte must be refused and left as
    // it was.
    char tiny[1] = {'x'};
    EXPECT_EQ(dbu_encrypt_password(tiny, 1, ""), 0);
    EXPECT_EQ(tiny[0], 'x');
}

TEST_F(CatalogueTest, ToolSinkWritesEverythingOnStandardError) {
    // The variable has to be cleared before the reset, because the sink keeps the answer of its
    // first look at it.
    unsetenv("VRX_DEBUG");
    dbu::reset_for_tests();
    testcap::Capture cap;
    dbu_msg_output("plain\n", MSG_PLAIN);
    dbu_msg_output("warn\n", MSG_WARNING);
    dbu_msg_output("err\n", MSG_ERROR);
    dbu_msg_output("fatal\n", MSG_FATAL);
    dbu_msg_output("five\n", MSG_STDERR);
    dbu_msg_output("debug\n", MSG_DEBUG);
    // A wide message adds MSG_WIDE to its ordinary type and passes UTF-16 text. It gets the same
    // prefix as the narrow type and comes out as UTF-8.
    dbu_msg_output(u"wide \u00e9\n", MSG_WIDE + MSG_ERROR);
    // An unknown type is reported on a line of its own, and the text is still printed after it.
    dbu_msg_output("odd\n", 12);
    // The debug test is read once: setting it now changes nothing.
    setenv("VRX_DEBUG", "1", 1);
    dbu_msg_output("late debug\n", MSG_DEBUG);
    unsetenv("VRX_DEBUG");
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(),
              "plain\nWARNING:  warn\nERROR:  err\nFATAL ERROR:  fatal\nfive\n"
              "ERROR:  wide \xc3\xa9\nUnknown message type = 12.\nodd\n");
}

TEST_F(CatalogueTest, ToolSinkShowsDebugWhenAsked) {
    setenv("VRX_DEBUG", "1", 1);
    dbu::reset_for_tests();
    testcap::Capture cap;
    dbu_msg_output("debug\n", MSG_DEBUG);
    // Wide debug messages obey the same switch as narrow ones.
    dbu_msg_output(u"wdebug\n", MSG_WIDE + MSG_DEBUG);
    unsetenv("VRX_DEBUG");
    EXPECT_EQ(cap.err(), "debug\nwdebug\n");
}

TEST_F(CatalogueTest, ConnectionNameParts) {
    struct Case {
        const char* name;
        int ok;
    };
    // The server may be left out, but a part that is present must not be empty, "." or "..", nor
    // contain slashes, backslashes or control characters such as tab. Spaces and semicolons pass,
    // and so does a longer name that merely begins with dots.
    const Case cases[] = {
        {"db@srv", 1},   {"db", 1},         {"db@", 0},        {"@srv", 0},
        {"", 0},         {".@srv", 0},      {"..@srv", 0},     {"db@..", 0},
        {"a/b@srv", 0},  {"db@a\\b", 0},    {"db\\x", 0},      {"db@s\x01", 0},
        {"d\tb@s", 0},   {"db; rm -rf@s", 1}, {"..x@srv", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stvdbut_valid_connection_name(c.name), c.ok) << c.name;
    EXPECT_EQ(stvdbut_valid_connection_name(nullptr), 0);
    EXPECT_STREQ(Stvdbut_dbms_name(), "stolvar");
}

}  // namespace
