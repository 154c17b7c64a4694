// The dialect: what translates, what it means on the backend, what is refused.
#include "stvclient/stv_dialect.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "fixtures/stv_fixture.h"
#include "stv_test.h"
#include "stvclient/stv.h"

using stv::In;
using stv::Row;

namespace {

// Checks the SQL dialect at two levels. The first tests call stv::dialect directly with tables of
// cases, so matching, name checking and translation are tried without opening a database. The
// StvDialect tests then send dialect statements through the client calls against database "d",
// which the base fixture has connected, and read the result from a Row or from status(). A refusal
// is checked for its exact code, and for some forms also for leaving the database files unchanged.
TEST(StvMatches, Patterns) {
    struct Case {
        const char* text;
        const char* pattern;
        bool hit;
    } cases[] = {
        {"abc", "abc", true},
        {"abc", "ABC", false},
        {"abc", "a*", true},
        {"abc", "*c", true},
        {"abc", "*b*", true},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"a\xc3\xa4"
         "c",
         "a?c", true},  // one UTF-8 character
        {"abc", "a[a-c]c", true},
        {"adc", "a[a-c]c", false},
        {"adc", "a[^b]c", true},
        {"abc", "a[^b]c", false},
        {"a*c", "a\\*c", true},
        {"abc", "a\\*c", false},
        {"", "*", true},
        {"", "?", false},
        {"x.c", "*.c", true},
        {"a[c", "a[c", true},
        {"aaab", "*a*b", true},
        {"ab", "a*b*c", false},
        {"\xc3\xa4", "[\xc3\xa0-\xc3\xbf]", true},
    };
    // A class compares whole characters: the bytes c3 a4 lie in the range c3 a0 to c3 bf and match
    // as one, where a bytewise match would leave a4 over. An unclosed "[" stands for itself. For
    // "ab" against "a*b*c" both letters are used up and nothing is left for c, so it fails.
    for (const Case& c : cases)
        EXPECT_EQ(stv::dialect::matches(c.text, c.pattern), c.hit) << c.text << " / " << c.pattern;
}

// An unquoted name is folded to lower case, so VrxDb_1 is stored as vrxdb_1. Quotes keep the case
// and admit a hyphen, and are not stored themselves, but they do not admit a space, a slash or an
// empty name.
TEST(StvNames, Rule) {
    struct Case {
        const char* written;
        const char* stored;  // nullptr: refused
    } cases[] = {
        {"vrxdb", "vrxdb"},   {"VrxDb_1", "vrxdb_1"}, {"_x", "_x"},      {"\"My-Db\"", "My-Db"},
        {"1x", nullptr},      {"a-b", nullptr},       {"a/b", nullptr},  {"..", nullptr},
        {"\"a b\"", nullptr}, {"\"a/b\"", nullptr},   {"\"\"", nullptr}, {"", nullptr},
        {"a;drop", nullptr},  {"\"../x\"", nullptr},
    };
    for (const Case& c : cases) {
        std::string out;
        bool ok = stv::dialect::check_name(c.written, out);
        EXPECT_EQ(ok, c.stored != nullptr) << c.written;
        // Both conditions are needed: if a name that should be refused is accepted, stored is null
        // and must not be compared as a string. The expectation above has already recorded that
        // failure.
        if (ok && c.stored) {
            EXPECT_EQ(out, c.stored) << c.written;
        }
    }
}

// The codes form three groups: -7001 for a form outside the dialect, -7002 for internal tables,
// which are answered like unknown ones, and -7006 for a database name with a path in it.
TEST(StvTranslate, Refusals) {
    struct Case {
        const char* sql;
        int code;
    } cases[] = {
        {"select * from compver c, outer attrib a where a.is_attr_of = c.id", -7001},
        {"select id from compver into temp t1", -7001},
        {"select id from compver; delete from compver", -7001},
        {"pragma writable_schema = 1", -7001},
        {"select id from compver where name = :n", -7001},
        {"select [id] from compver", -7001},
        {"create view v as select id from compver", -7001},
        {"grant select on compver to public", -7001},
        {"lock table attrib in exclusive mode", -7001},
        {"set isolation to serializable", -7001},
        {"create table t (c money)", -7001},
        {"create table t (c integer) fragment by round robin", -7001},
        {"attach database 'x' as y", -7001},
        {"select * from sqlite_schema", -7002},
        {"select * from stv_grants", -7002},
        {"database \"a/b\"", -7006},
        {"create database x@../y", -7006},
        {"drop database ..", -7006},
    };
    for (const Case& c : cases) {
        // Fresh variables for each case, so that a code left by the previous refusal cannot pass
        // for this one.
        stv::dialect::Desc d;
        int32_t code = 0;
        std::string why;
        EXPECT_FALSE(stv::dialect::translate(c.sql, d, code, why)) << c.sql;
        EXPECT_EQ(code, c.code) << c.sql;
    }
    stv::dialect::Desc d;
    int32_t code = 0;
    std::string why;
    // Leading blanks, mixed case and spaces inside the brackets do not matter. A single trailing
    // semicolon is no second statement, unlike the "; delete" case in the table above.
    EXPECT_TRUE(stv::dialect::translate("\t  UPDATE STATISTICS HIGH for table attrib( id ) ;", d,
                                        code, why));
    EXPECT_EQ(d.kind, stv::dialect::Kind::UpdateStatistics);
    EXPECT_EQ(d.table, "attrib");
    // Only the last words separate this from the refused "in exclusive mode", so the lock mode has
    // to be parsed and not just the first keywords.
    EXPECT_TRUE(stv::dialect::translate(" lock table attrib in share mode", d, code, why));
    EXPECT_EQ(d.kind, stv::dialect::Kind::LockShare);
}

class StvDialect : public StvSchemaTest {
  protected:
    // Reads the database file and then its write-ahead log. In WAL mode SQLite can leave a
    // committed change in the -wal file while the main file stays as it was, so comparing the main
    // file alone could miss a write.
    std::string file_bytes() const {
        std::string all;
        for (const char* suffix : {"", "-wal"}) {
            // A log file that does not exist adds no bytes, because nothing can be read from the
            // unopened stream.
            std::ifstream f(dir_->db_file("d") + suffix, std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            all += ss.str();
        }
        return all;
    }
};

TEST_F(StvDialect, DialectFormsMeanWhatTheySay) {
    // The rows are chosen for the counts below: successor twice, Successor once, and one name with
    // a real star in it.
    for (const char* s : {"insert into relate values ('successor', 1, 2, 10)",
                          "insert into relate values ('successor', 1, 3, 10)",
                          "insert into relate values ('Successor', 1, 4, 10)",
                          "insert into relate values ('pred*', 2, 1, 10)"})
        ASSERT_TRUE(stv::execute_immediate(s)) << s;
    Row row;
    ASSERT_TRUE(stv::select_one("select count ( unique name ) from relate", {}, row));
    // Names that differ in case stay distinct, so the four rows give three names.
    EXPECT_EQ(row.integer(0), 3);
    ASSERT_TRUE(stv::select_one("select unique count ( * ) from relate", {}, row));
    // Here unique applies to the result, which is the single row holding the count, so nothing is
    // removed from the four rows counted.
    EXPECT_EQ(row.integer(0), 4);
    ASSERT_TRUE(stv::declare_static("u", "select unique name from relate order by name"));
    ASSERT_TRUE(stv::open("u"));
    std::vector<std::string> names;
    while (stv::fetch("u", row)) names.emplace_back(row.bytes(0));
    // The order is by byte value: S (0x53), p (0x70), s (0x73). An order that ignored case would
    // put pred* first.
    EXPECT_EQ(names, (std::vector<std::string>{"Successor", "pred*", "successor"}));
    // MATCHES with a literal and with a host value; case-sensitive, escapes.
    ASSERT_TRUE(stv::select_one("select count(*) from relate where name matches \"s*\"", {}, row));
    EXPECT_EQ(row.integer(0), 2);
    // The C++ literal holds one backslash, so the matcher receives pred\* and takes the star as a
    // plain character.
    In pat[] = {In::varchar("pred\\*")};
    ASSERT_TRUE(stv::select_one("select count(*) from relate where name matches ?", pat, row));
    EXPECT_EQ(row.integer(0), 1);
    ASSERT_TRUE(
        stv::select_one("select count(*) from relate where name not matches '[sS]*'", {}, row));
    // The class takes out both spellings of successor, three rows of the four, and leaves pred*.
    EXPECT_EQ(row.integer(0), 1);
    // LIKE is case-sensitive.
    ASSERT_TRUE(stv::select_one("select count(*) from relate where name like 's%'", {}, row));
    // SQLite's own LIKE ignores ASCII case by default and would count three here.
    EXPECT_EQ(row.integer(0), 2);
    // "..." is a string.
    ASSERT_TRUE(
        stv::select_one("select count ( * ) from systables where tabname in ( \"attrib\" , "
                        "\"bind\" , \"bsite\" , \"compver\" , \"relate\" )",
                        {}, row));
    // Standard SQL reads double quotes as identifiers. Read as strings, the five names each find
    // one table.
    EXPECT_EQ(row.integer(0), 5);
    // set (a, b) = (?, ?); for update is only a locking hint.
    In vals[] = {In::integer(7), In::integer(8), In::integer(3)};
    // Values are paired with columns by position, so the row with to_cv 3 gets from_cv 7 and
    // create_time 8. The third host value belongs to the where clause.
    ASSERT_TRUE(stv::execute_static(
        "update relate set (from_cv, create_time) = (?, ?) where to_cv = ?", vals));
    EXPECT_EQ(stv::status().rows, 1);
    ASSERT_TRUE(
        stv::select_one("select from_cv, create_time from relate where to_cv = 3 for update of "
                        "from_cv, create_time",
                        {}, row));
    EXPECT_EQ(row.integer(0), 7);
    EXPECT_EQ(row.integer(1), 8);
    ASSERT_TRUE(stv::select_one("select name from relate where to_cv = 2 for read only", {}, row));
    EXPECT_EQ(row.bytes(0), "successor");
}

TEST_F(StvDialect, CatalogueViewsHideInternals) {
    // The grant comes first so that anything it stores would show up in the counts below if the
    // views let it through.
    ASSERT_TRUE(stv::execute_immediate("GRANT DBA TO 'someone'"));
    Row row;
    ASSERT_TRUE(stv::select_one("select count(*) from systables", {}, row));
    EXPECT_EQ(row.integer(0), 8);
    ASSERT_TRUE(
        stv::select_one("select count(*) from sysindices where idxname='cv_name'", {}, row));
    EXPECT_EQ(row.integer(0), 1);
    ASSERT_TRUE(stv::select_one("select count(*) from sysindices", {}, row));
    // An exact count, like the one for tables: adding an index to the schema means changing this
    // number too.
    EXPECT_EQ(row.integer(0), 40);
    ASSERT_TRUE(
        stv::select_one("select tabname from sysindices where idxname = 'bind_asmpar'", {}, row));
    EXPECT_EQ(row.bytes(0), "bind");
}

TEST_F(StvDialect, RefusedFormsLeaveTheFileAlone) {
    // Taken before the first refusal. Comparing bytes at the end also catches a schema change or a
    // write that leaves the row counts as they were.
    std::string before = file_bytes();
    for (const char* s :
         {"select * from compver c, outer attrib a", "select id from compver into temp x",
          "delete from compver; drop table compver", "drop table compver cascade",
          "create temp table x (a integer)", "vacuum", "savepoint x",
          "insert into compver (id) values (:v)"}) {
        EXPECT_FALSE(stv::execute_immediate(s)) << s;
        EXPECT_EQ(stv::status().sqlcode, -7001) << s;
    }
    EXPECT_EQ(file_bytes(), before);
}

// The mode has its own code, which comes before the usual ones: "into temp" gives -7001 from the
// translator but -7011 here. Both entry points are tried, so a refused text cannot get in as a
// prepared statement and be run later.
TEST_F(StvDialect, ReadOnlySelectIsOneReadOnlySelect) {
    Row row;
    for (const char* s :
         {"delete from compver", "select 1; delete from compver",
          "select id from compver into temp t", "insert into release values (0, 'x')",
          "update statistics", "drop table compver", "begin work"}) {
        EXPECT_FALSE(stv::select_one(s, {}, row, stv::Mode::ReadOnlySelect)) << s;
        EXPECT_EQ(stv::status().sqlcode, -7011) << s;
        EXPECT_FALSE(stv::prepare("q", s, stv::Mode::ReadOnlySelect)) << s;
        EXPECT_EQ(stv::status().sqlcode, -7011) << s;
    }
    EXPECT_TRUE(
        stv::select_one("select count(*) from compver", {}, row, stv::Mode::ReadOnlySelect));
    // The mode restricts the kind of statement, not the dialect: matches and a host value are
    // still accepted.
    EXPECT_TRUE(stv::prepare("q", "select id from compver where name matches ?",
                             stv::Mode::ReadOnlySelect));
}

TEST_F(StvDialect, UnknownObjectsAndDuplicates) {
    EXPECT_FALSE(stv::execute_immediate("select * from nosuch"));
    EXPECT_EQ(stv::status().sqlcode, -7002);
    EXPECT_FALSE(stv::execute_immediate("drop index nosuch"));
    EXPECT_EQ(stv::status().sqlcode, -7002);
    EXPECT_FALSE(stv::execute_immediate("create index cv_name on compver (name)"));
    EXPECT_EQ(stv::status().sqlcode, -7015);
    EXPECT_FALSE(stv::execute_immediate("create table release (id integer)"));
    EXPECT_EQ(stv::status().sqlcode, -7015);
    // The size clause is accepted for a table that exists, while the next statement shows that the
    // table name is still looked up.
    EXPECT_TRUE(stv::execute_immediate("alter table attrib modify next size 16384"));
    EXPECT_FALSE(stv::execute_immediate("alter table element modify next size 512"));
    EXPECT_EQ(stv::status().sqlcode, -7002);
    // Dropping has to free the name, otherwise the create that follows would give -7015 as cv_name
    // did above.
    EXPECT_TRUE(stv::execute_immediate("drop index cv_owner"));
    EXPECT_TRUE(
        stv::execute_immediate("create  index cv_owner on compver (owner, status, cvtype)"));
}

}  // namespace
