// Every statement shape of the stores, the utility layer and the tools runs
// on a database built from the object schema's own DDL texts.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "fixtures/stv_fixture.h"
#include "fixtures/stv_statements.h"
#include "stvclient/stv.h"

using stv::In;
using stv::Row;

namespace {

// Gives each test its own server directory, with the client reset before and after it. One test
// compares the DDL texts and builds a database from them. The other seeds such a database and runs
// each statement shape on it, choosing between a cursor and a plain execute by the statement's
// first word.
class StvShapes : public ::testing::Test {
  protected:
    void SetUp() override {
        stv::testing::reset_for_tests();
        dir_ = std::make_unique<stv_fixture::ServerDir>();
    }
    void TearDown() override {
        // The client is reset while its server directory object still exists; the reverse order
        // would reset it after dir_ is gone.
        stv::testing::reset_for_tests();
        dir_.reset();
    }
    std::unique_ptr<stv_fixture::ServerDir> dir_;
};

// Skips leading white space, then compares only the first six characters without regard to case,
// so "  SELECT id" counts as a select. An empty text gives false, because the terminator is not
// white space. The casts keep negative char values away from the ctype calls.
bool is_select(const char* sql) {
    while (std::isspace(static_cast<unsigned char>(*sql))) ++sql;
    // The minimum keeps the copy inside texts shorter than six characters.
    std::string head(sql, std::min<size_t>(6, std::char_traits<char>::length(sql)));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head == "select";
}

TEST_F(StvShapes, SchemaTextsBuildTheSchema) {
    ASSERT_TRUE(stv_fixture::create_schema_database("shape"));
    EXPECT_EQ(stv_fixture::create_table_texts()[6],
              "create table release (id serial(10001), name varchar(250,250)) extent size 512 next "
              "size 1024 lock mode row;");
    EXPECT_EQ(stv_fixture::create_table_texts()[4],
              "create table control (id serial(10001), nextid integer, info varchar(255,81)) lock "
              "mode row;");
    // The texts are compared character by character, so both blanks after "create" belong to the
    // expected result.
    EXPECT_EQ(stv_fixture::create_index_texts()[2],
              "create  index attrib_strval on attrib (name, strval)");
    ASSERT_EQ(stv_fixture::create_index_texts().size(), 40u);
    // Column order as the catalogue has it.
    Row row;
    // The 0 asks the serial column for its next number, which is 10001 in a new table. The column
    // list is deliberately unlike the table's order: name comes third here but is read at position
    // 9 below, and subsystem comes fourth but is read at 7.
    ASSERT_TRUE(
        stv::execute_immediate("insert into compver (id, status, name, subsystem, cvtype, version) "
                               "values (0, '225', 'n', 's', 't', '1')"));
    ASSERT_TRUE(stv::select_one("select * from compver", {}, row));
    ASSERT_EQ(row.size(), 27);
    EXPECT_EQ(row.integer(0), 10001);
    EXPECT_EQ(row.bytes(1), "225");
    EXPECT_EQ(row.bytes(7), "s");
    EXPECT_EQ(row.bytes(9), "n");
    // No row can match, so a false return is accepted when the code is 100, no rows found. A
    // different code, as for a missing table, still fails.
    ASSERT_TRUE(stv::select_one("select * from attrib where 1 = 0", {}, row) ||
                stv::status().sqlcode == 100);
    ASSERT_TRUE(
        stv::select_one("select count(*) from sysindices where idxname='cv_name'", {}, row));
    EXPECT_EQ(row.integer(0), 1);
}

// Checks that the shapes run, not what they return. The database is not rebuilt between shapes, so
// each one sees the rows its predecessors left.
TEST_F(StvShapes, EveryStatementRuns) {
    ASSERT_TRUE(stv_fixture::create_schema_database("shape"));
    for (const char* t : stv_fixture::old_schema_tables())
        ASSERT_TRUE(stv::execute_immediate(t)) << t;
    // The order of the rows matters: the two compver rows take the serials 10001 and 10002, and
    // the attrib, bind, bsite and relate rows name those numbers.
    for (const char* seed :
         {"insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, "
          "subsystem, cvtype, name, version, is_product, release, has_cvtype) values (0, '225', 1, "
          "2, "
          "'me', 1, 0, 'sub', 'project', 'p', '1', 0, 10001, 10001)",
          "insert into compver (id, status, name, subsystem, cvtype, version) values (0, '225', "
          "'q', "
          "'sub', 'file', '1')",
          "insert into release (id, name) values (0, 'r1')",
          "insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) "
          "values "
          "(0, 'release', 5, 'r1', null, 10001, 10001)",
          "insert into attrib (id, name, modify_time, textval, strval, is_attr_of) values (0, "
          "'resolver', 9, 'x', 'someone', 10002)",
          "insert into bind values (10001, 10001, 10002, 10001, 1, 2, 3)",
          "insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (0, 't', "
          "'/x//', 10001, 10001, -1)",
          "insert into relate values ('successor', 10001, 10002, 4)",
          "insert into acckeys values (0, 'platform', 'linux')",
          "insert into automatic_task_key (id, name, is_attr_of) values (0, 'automatic_task_key', "
          "10001)"})
        ASSERT_TRUE(stv::execute_immediate(seed)) << seed << " " << stv::status().sqlcode;

    const auto& shapes = stv_fixture::statement_shapes();
    for (size_t r = 0; r < shapes.size(); ++r) {
        const stv_fixture::Statement& s = shapes[r];
        SCOPED_TRACE(std::string(s.where) + ": " + s.sql);
        std::vector<std::string> keep;
        std::vector<In> in;
        std::string params = s.params;
        // One slot per letter means push_back never reallocates, so the strings handed to In keep
        // their address until the shape has run.
        keep.reserve(params.size());
        for (size_t k = 0; k < params.size(); ++k) {
            // Distinct for each parameter while a shape has at most 100 of them: shape 2,
            // parameter 3 gives 30203. The numbers stay well above the seeded ids.
            int n = static_cast<int>(30000 + r * 100 + k);
            switch (params[k]) {
                case 'i':
                    in.push_back(In::integer(n));
                    break;
                case 'f':
                    in.push_back(In::real(1.5));
                    break;
                case 'n':
                    in.push_back(In::null_of(stv::Type::Integer));
                    break;
                case 'v':
                    keep.push_back("v" + std::to_string(n));
                    in.push_back(In::varchar(keep.back()));
                    break;
                case 't':
                    // The closing zero byte is part of the value: "text 30201" is passed as 11
                    // bytes, not 10.
                    keep.push_back("text " + std::to_string(n) + std::string(1, '\0'));
                    in.push_back(In::text(keep.back()));
                    break;
                case 'b':
                    // The length is given because the literal starts with a zero byte and would
                    // otherwise end up as an empty string.
                    keep.push_back(std::string("\0\0\0\3abc", 7));
                    in.push_back(In::byte(keep.back()));
                    break;
                default:
                    FAIL() << "bad parameter letter";
            }
        }
        // Both names are used again on each pass without being freed, so prepare and declare have
        // to accept a name that is already taken.
        ASSERT_TRUE(stv::prepare("shape_q", s.sql)) << stv::status().sqlcode;
        if (is_select(s.sql)) {
            ASSERT_TRUE(stv::declare("shape_c", "shape_q"));
            ASSERT_TRUE(stv::open("shape_c", in)) << stv::status().sqlcode;
            Row row;
            while (stv::fetch("shape_c", row)) {
            }
            // fetch returns false at the end of the rows and on an error alike; only code 100
            // shows that the select was read to its end.
            EXPECT_EQ(stv::status().sqlcode, 100);
            ASSERT_TRUE(stv::close("shape_c"));
        } else {
            // A failure here does not end the test, so the remaining shapes still run and the
            // trace names the one that failed.
            EXPECT_TRUE(stv::execute("shape_q", in))
                << stv::status().sqlcode << "/" << stv::status().second;
        }
    }
    EXPECT_FALSE(stv::in_work());
}

}  // namespace
