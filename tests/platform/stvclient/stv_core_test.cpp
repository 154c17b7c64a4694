// The client on real SQLite files: connections, work, statements, cursors,
// serials, large values and the status record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "fixtures/stv_fixture.h"
#include "stv_test.h"
#include "stvclient/stv.h"

using stv::In;
using stv::Row;

namespace {

using StvCore = StvTest;

// Each kind of failure has its own code: -329 for a missing database, -908 for an unknown server
// and -7006 for a malformed name.
TEST_F(StvCore, ConnectFindsDatabasesAndReportsWhyNot) {
    EXPECT_FALSE(stv::connect("nosuch", stv::Open::Shared));
    EXPECT_EQ(code(), -329);
    EXPECT_FALSE(stv::connect("x@nosrv", stv::Open::Shared));
    EXPECT_EQ(code(), -908);
    // The name rules cover the server part after the @ as well, and quoting does not make a blank
    // acceptable.
    for (const char* bad : {"../x", "a/b", "x y", "1abc", "", "x@../srv", "\"a b\""}) {
        EXPECT_FALSE(stv::connect(bad, stv::Open::Shared)) << bad;
        EXPECT_EQ(code(), -7006) << bad;
    }
    ASSERT_TRUE(stv::execute_immediate("create database Main in vrx with log")) << code();
    // Creating a database also connects to it, so no separate connect is needed.
    EXPECT_TRUE(stv::is_connected());
    struct stat st;
    ASSERT_EQ(::stat(dir_->db_file("main").c_str(), &st), 0);  // stored lower-case
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(stv::disconnect());
    // With nothing connected, disconnect fails instead of passing silently.
    EXPECT_FALSE(stv::disconnect());
    EXPECT_EQ(code(), -7005);
    // Unquoted names are matched without regard to case, so MAIN finds the file stored as main.
    EXPECT_TRUE(stv::connect("MAIN@srv", stv::Open::Shared));
    EXPECT_TRUE(stv::execute_immediate("close database"));
    EXPECT_TRUE(stv::execute_immediate("database main"));
    EXPECT_FALSE(stv::execute_immediate("create database main in vrx with log"));
    EXPECT_EQ(code(), -7014);
    EXPECT_FALSE(stv::execute_immediate("create database other in nospace with log"));
    EXPECT_EQ(code(), -130);
    // Quotes preserve the capital letter and allow the hyphen, as the listing below shows.
    EXPECT_TRUE(stv::execute_immediate("create database \"odd-Name\" in vrx with log"));
    std::vector<std::string> names;
    EXPECT_TRUE(stv::list_databases(names));
    // The two refused creations above must not appear here.
    EXPECT_EQ(names, (std::vector<std::string>{"main", "odd-Name"}));
}

TEST_F(StvCore, ServerStateAndRuntimeRegistration) {
    ASSERT_TRUE(stv::execute_immediate("create database d in vrx with log"));
    ASSERT_TRUE(stv::disconnect());
    ASSERT_TRUE(stv::server::set_state("srv", stv::server::State::OffLine));
    EXPECT_FALSE(stv::connect("d", stv::Open::Shared));
    EXPECT_EQ(code(), -529);
    // Quiescent still admits this connection; only the off-line state refused it.
    ASSERT_TRUE(stv::server::set_state("srv", stv::server::State::Quiescent));
    EXPECT_TRUE(stv::connect("d", stv::Open::Shared));
    ASSERT_TRUE(stv::server::set_state("srv", stv::server::State::OnLine));
    // The reset also drops the client's private settings and the runtime registration, so
    // STOLVARDIR has to be set again before anything can be found.
    stv::testing::reset_for_tests();
    stv::put_env("STOLVARDIR=" + dir_->root());
    // Without register_runtime even a fully named database gives -7005, the same code as having no
    // connection.
    EXPECT_FALSE(stv::connect("d@srv", stv::Open::Shared));
    EXPECT_EQ(code(), -7005);
    stv::register_runtime();
    EXPECT_TRUE(stv::connect("d@srv", stv::Open::Shared));
    EXPECT_FALSE(stv::connect("d", stv::Open::Shared));  // no STOLVARSERVER now
    EXPECT_EQ(code(), -908);
}

// Both servers get a database x with a table t, but only the one on b has a row. The row's
// presence therefore tells which file a connect reached.
TEST_F(StvCore, EveryConnectResolvesItsOwnServer) {
    // With A as the default server, "x@b" must reach b's file, not a's.
    ASSERT_TRUE(stv::server::create("b"));
    ASSERT_TRUE(stv::execute_immediate("create database x@b with log"));
    ASSERT_TRUE(stv::execute_immediate("create table t (v integer)"));
    ASSERT_TRUE(stv::execute_immediate("insert into t values (7)"));
    // This moves the connection to the new database, so the next statement creates its table on
    // srv.
    ASSERT_TRUE(stv::execute_immediate("create database x in vrx with log"));  // on srv
    ASSERT_TRUE(stv::execute_immediate("create table t (v integer)"));
    ASSERT_TRUE(stv::connect("x@b", stv::Open::Shared));
    Row row;
    ASSERT_TRUE(stv::select_one("select v from t", {}, row));
    EXPECT_EQ(row.integer(0), 7);
    ASSERT_TRUE(stv::connect("x", stv::Open::Shared));
    // Code 100 means no row was found: the table exists and is empty, so this is srv's database
    // and not b's.
    EXPECT_FALSE(stv::select_one("select v from t", {}, row));
    EXPECT_EQ(code(), 100);
}

// Follows one connection through having no database, no work and open work, and checks which calls
// each state refuses.
TEST_F(StvCore, WorkStatesAndNesting) {
    EXPECT_FALSE(stv::begin_work());
    EXPECT_EQ(code(), -7005);
    ASSERT_TRUE(stv_fixture::create_schema_database("w", false));
    EXPECT_FALSE(stv::commit_work());
    EXPECT_EQ(code(), -7008);
    EXPECT_FALSE(stv::rollback_work());
    EXPECT_EQ(code(), -7008);
    // A table lock needs open work just as commit and rollback do.
    EXPECT_FALSE(stv::execute_immediate("lock table attrib in share mode"));
    EXPECT_EQ(code(), -7008);
    ASSERT_TRUE(stv::begin_work());
    EXPECT_FALSE(stv::begin_work());
    EXPECT_EQ(code(), -7007);
    // Switching connections inside work is refused with the same code as a nested begin. Neither
    // refusal ends the work, so the insert below still belongs to it.
    EXPECT_FALSE(stv::connect("w", stv::Open::Shared));
    EXPECT_EQ(code(), -7007);
    ASSERT_TRUE(stv::execute_immediate("insert into release (id, name) values (0, 'r1')"))
        << code();
    ASSERT_TRUE(stv::rollback_work());
    Row row;
    EXPECT_FALSE(stv::select_one("select id from release", {}, row));
    EXPECT_EQ(code(), 100);
    // disconnect rolls back open work
    ASSERT_TRUE(stv::begin_work());
    ASSERT_TRUE(stv::execute_immediate("insert into release (id, name) values (0, 'r2')"));
    ASSERT_TRUE(stv::disconnect());
    ASSERT_TRUE(stv::connect("w", stv::Open::Shared));
    // The new connection starts outside work, and the row r2 is gone because disconnect did not
    // commit it.
    EXPECT_FALSE(stv::in_work());
    EXPECT_FALSE(stv::select_one("select id from release", {}, row));
    EXPECT_EQ(code(), 100);
}

// A unique violation in the middle of work must keep the insert before it and allow the one after
// it, so the commit stores "one" and "two".
TEST_F(StvCore, FailedStatementInWorkUndoesOnlyItself) {
    ASSERT_TRUE(stv_fixture::create_schema_database("d"));
    ASSERT_TRUE(stv::begin_work());
    ASSERT_TRUE(stv::prepare("ins", "insert into release (id, name) values (0, ?)"));
    In a[] = {In::varchar("one")};
    ASSERT_TRUE(stv::execute("ins", a));
    EXPECT_FALSE(stv::execute("ins", a));  // release_from_name is unique
    EXPECT_EQ(code(), -239);
    // The second word carries a further code that narrows down the -239.
    EXPECT_EQ(second(), -100);
    In b[] = {In::varchar("two")};
    ASSERT_TRUE(stv::execute("ins", b));
    ASSERT_TRUE(stv::commit_work());
    Row row;
    ASSERT_TRUE(stv::select_one("select count(*) from release", {}, row));
    EXPECT_EQ(row.integer(0), 2);
}

// Walks one serial column through generated, explicit and altered values. Each expected number
// depends on the inserts before it, so steps cannot be moved or removed without recalculating the
// rest.
TEST_F(StvCore, SerialsStartAtTheirFirstValueAndFollowExplicitIds) {
    ASSERT_TRUE(stv_fixture::create_schema_database("s"));
    ASSERT_TRUE(stv::prepare("ins", "insert into release (id, name) values (?, ?)"));
    auto insert = [](In id, const char* name) {
        In in[] = {id, In::varchar(name)};
        return stv::execute("ins", in);
    };
    // An id of 0 asks for the next serial value, and the null below does the same. The second word
    // returns the id that was stored.
    ASSERT_TRUE(insert(In::integer(0), "a"));
    EXPECT_EQ(second(), 10001);
    EXPECT_EQ(stv::status().rows, 1);
    ASSERT_TRUE(insert(In::null_of(stv::Type::Integer), "b"));
    EXPECT_EQ(second(), 10002);
    ASSERT_TRUE(insert(In::integer(5), "low"));  // explicit and below: kept, sequence unchanged
    EXPECT_EQ(second(), 5);
    // The explicit 5 did not move the sequence, so the value after 10002 is 10003.
    ASSERT_TRUE(insert(In::integer(0), "c"));
    EXPECT_EQ(second(), 10003);
    ASSERT_TRUE(insert(In::integer(20000), "high"));  // explicit and above: raises
    ASSERT_TRUE(insert(In::integer(0), "d"));
    // The explicit 20000 raised the sequence, so the next value is 20000 + 1.
    EXPECT_EQ(second(), 20001);
    ASSERT_TRUE(stv::execute_immediate("insert into release values (0, 'lit')"));
    EXPECT_EQ(second(), 20002);
    // A table without a serial column: the second word stays 0.
    ASSERT_TRUE(stv::execute_immediate("insert into bind values (1, 2, 3, 4, 5, 6, 7)"));
    EXPECT_EQ(second(), 0);
    // MODIFY serial: the next value is max(n, max(id) + 1).
    ASSERT_TRUE(stv::execute_immediate("ALTER TABLE release MODIFY (id serial (30000))"));
    ASSERT_TRUE(insert(In::integer(0), "e"));
    // The highest id so far is 20002, so max(30000, 20003) gives 30000.
    EXPECT_EQ(second(), 30000);
    ASSERT_TRUE(stv::execute_immediate("ALTER TABLE release MODIFY (id serial (100))"));
    ASSERT_TRUE(insert(In::integer(0), "f"));
    // Asking for 100 cannot lead back to used ids: max(100, 30000 + 1) gives 30001.
    EXPECT_EQ(second(), 30001);
    // The sequence follows a rename.
    ASSERT_TRUE(stv::execute_immediate("rename table release to rel2"));
    ASSERT_TRUE(stv::execute_immediate("insert into rel2 (id, name) values (0, 'g')"));
    EXPECT_EQ(second(), 30002);
    // A failing statement leaves the second word at 0.
    EXPECT_FALSE(stv::execute_immediate("insert into rel2 (id, name) values (0, 'g')"));
    EXPECT_EQ(second(), -100);
}

// A cursor's rows are settled when it is opened. Later commits, rollbacks and inserts neither
// close it nor change what it delivers.
TEST_F(StvCore, CursorsKeepTheirRowsAcrossCommitAndRollback) {
    ASSERT_TRUE(stv_fixture::create_schema_database("c"));
    for (int k = 1; k <= 5; ++k) {
        std::string name = "n" + std::to_string(k);
        In in[] = {In::integer(k), In::varchar(name)};
        ASSERT_TRUE(stv::execute_static("insert into release (id, name) values (?, ?)", in));
    }
    // The explicit order makes the fetch sequence predictable; the parameter sets the first id.
    ASSERT_TRUE(stv::prepare("q", "select id, name from release where id >= ? order by id"));
    ASSERT_TRUE(stv::declare("qc", "q"));
    ASSERT_TRUE(stv::begin_work());
    In from[] = {In::integer(2)};
    ASSERT_TRUE(stv::open("qc", from));
    Row row;
    ASSERT_TRUE(stv::fetch("qc", row));
    EXPECT_EQ(row.integer(0), 2);
    EXPECT_EQ(row.bytes(1), "n2");
    // Row 6 satisfies the condition but arrives after the open, so the cursor must end at 5.
    ASSERT_TRUE(stv::execute_immediate("insert into release (id, name) values (6, 'n6')"));
    ASSERT_TRUE(stv::commit_work());
    ASSERT_TRUE(stv::fetch("qc", row));
    EXPECT_EQ(row.integer(0), 3);
    ASSERT_TRUE(stv::begin_work());
    // The delete hits a row not yet fetched and is then rolled back; the cursor still delivers 4
    // next.
    ASSERT_TRUE(stv::execute_immediate("delete from release where id = 4"));
    ASSERT_TRUE(stv::rollback_work());
    ASSERT_TRUE(stv::fetch("qc", row));
    EXPECT_EQ(row.integer(0), 4);
    ASSERT_TRUE(stv::fetch("qc", row));
    EXPECT_EQ(row.integer(0), 5);
    EXPECT_FALSE(stv::fetch("qc", row));  // 6 came after OPEN
    EXPECT_EQ(code(), 100);
    // Reopening sees it; the work's own writes are seen too.
    ASSERT_TRUE(stv::begin_work());
    ASSERT_TRUE(stv::execute_immediate("insert into release (id, name) values (7, 'n7')"));
    In six[] = {In::integer(6)};
    // The cursor was not closed first: opening it again discards the old rows and takes the new
    // parameter.
    ASSERT_TRUE(stv::open("qc", six));
    ASSERT_TRUE(stv::fetch("qc", row));
    EXPECT_EQ(row.integer(0), 6);
    ASSERT_TRUE(stv::fetch("qc", row));
    // Row 7 is not committed yet, but the open took place in the same work and so includes it.
    EXPECT_EQ(row.integer(0), 7);
    ASSERT_TRUE(stv::rollback_work());
    // Closing succeeds because the rollback left the cursor open. The fetch after it then fails
    // with -7009, the code for a cursor that is not open.
    ASSERT_TRUE(stv::close("qc"));
    EXPECT_FALSE(stv::fetch("qc", row));
    EXPECT_EQ(code(), -7009);
    // Freeing the statement forgets its cursors.
    ASSERT_TRUE(stv::free_statement("q"));
    // The cursor's name is unknown now, so the code is -7002 and not the -7009 of a closed cursor.
    EXPECT_FALSE(stv::open("qc", from));
    EXPECT_EQ(code(), -7002);
}

// Prepared statements belong to the client and not to a connection. Without a connection they fail
// with -7005, but the name is kept and works after the next connect.
TEST_F(StvCore, NamesSurviveReconnect) {
    ASSERT_TRUE(stv_fixture::create_schema_database("n"));
    ASSERT_TRUE(stv::prepare("get", "select info from control where id = ?"));
    ASSERT_TRUE(stv::disconnect());
    In one[] = {In::integer(1)};
    Row row;
    EXPECT_FALSE(stv::execute_into("get", one, row));
    EXPECT_EQ(code(), -7005);
    ASSERT_TRUE(stv::connect("n", stv::Open::Shared));
    ASSERT_TRUE(stv::execute_into("get", one, row));
    EXPECT_EQ(row.bytes(0), "7.1");
    In nine[] = {In::integer(9)};
    EXPECT_FALSE(stv::execute_into("get", nine, row));
    EXPECT_EQ(code(), 100);
    // One value too many for the single placeholder: a wrong count is refused, not ignored.
    In two[] = {In::integer(1), In::integer(2)};
    EXPECT_FALSE(stv::execute_into("get", two, row));
    EXPECT_EQ(code(), -7004);
    // Re-preparing replaces the text.
    ASSERT_TRUE(stv::prepare("get", "select nextid from control where id = ?"));
    ASSERT_TRUE(stv::execute_into("get", one, row));
    // The same name now returns the integer column, so the old text is no longer in use.
    EXPECT_EQ(row.integer(0), 0);
    EXPECT_FALSE(stv::execute("nosuch", {}));
    EXPECT_EQ(code(), -7002);
}

// An insert cursor is opened once, before any work, and then serves several units of work without
// being reopened.
TEST_F(StvCore, InsertCursorTakesPutsAcrossCommits) {
    ASSERT_TRUE(stv_fixture::create_schema_database("p"));
    ASSERT_TRUE(stv::prepare("ins", "insert into relate values (?, ?, ?, ?)"));
    ASSERT_TRUE(stv::declare("ic", "ins"));
    ASSERT_TRUE(stv::open("ic"));  // outside work
    for (int w = 0; w < 3; ++w) {
        ASSERT_TRUE(stv::begin_work());
        for (int k = 0; k < 4; ++k) {
            // The pair of w and k differs for each put, so no two rows are alike: 3 units of 4
            // puts give the 12 rows counted below.
            In in[] = {In::varchar("successor"), In::integer(w), In::integer(k), In::integer(0)};
            ASSERT_TRUE(stv::put("ic", in)) << code();
        }
        ASSERT_TRUE(stv::commit_work());
    }
    ASSERT_TRUE(stv::close("ic"));
    Row row;
    ASSERT_TRUE(stv::select_one("select count(*) from relate", {}, row));
    EXPECT_EQ(row.integer(0), 12);
    Row r2;
    // After close the insert cursor answers a fetch like any other cursor that is not open.
    EXPECT_FALSE(stv::fetch("ic", r2));
    EXPECT_EQ(code(), -7009);
}

TEST_F(StvCore, LargeValuesKeepTheirExactBytes) {
    ASSERT_TRUE(stv_fixture::create_schema_database("l", false));
    // The explicit length of 7 is needed: without it the string would end at the first NUL and
    // hold only "a".
    std::string with_nuls("a\0b\0\0c\0", 7);
    std::string big(5 << 20, '\0');
    // The k / 251 term breaks the repetition that k * 7 alone has every 256 bytes: byte 0 is 0,
    // while byte 256 is 1793 modulo 256, which is 1. A lost or repeated block therefore shows up
    // in the comparison.
    for (size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>(k * 7 + k / 251);
    ASSERT_TRUE(stv::prepare("ins",
                             "insert into attrib (id, name, textval, binval, is_attr_of) "
                             "values (0, ?, ?, ?, ?)"));
    // The inputs double as the expected results, in their bytes as well as their null flags.
    struct Case {
        const char* name;
        In text, bin;
    } cases[] = {
        {"nuls", In::text(with_nuls), In::byte(with_nuls)},
        {"big", In::text(big), In::byte(big)},
        {"empty", In::text(std::string_view()), In::byte("")},
        {"nulls", In::null_of(stv::Type::Text), In::null_of(stv::Type::Byte)},
    };
    // Numbers the rows 1 to 4 in the order of the cases; the cursor at the end sorts by this
    // column.
    int owner = 1;
    for (const Case& c : cases) {
        In in[] = {In::varchar(c.name), c.text, c.bin, In::integer(owner++)};
        ASSERT_TRUE(stv::execute("ins", in)) << c.name << " " << code();
    }
    ASSERT_TRUE(stv::prepare("get", "select textval, binval from attrib where name = ?"));
    Row row;
    for (const Case& c : cases) {
        In in[] = {In::varchar(c.name)};
        ASSERT_TRUE(stv::execute_into("get", in, row)) << c.name;
        // Null is checked separately from the bytes, so an empty value that came back as null, or
        // the reverse, would fail.
        EXPECT_EQ(row.is_null(0), c.text.null) << c.name;
        EXPECT_EQ(row.is_null(1), c.bin.null) << c.name;
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of data; the case
        // name identifies it.
        EXPECT_TRUE(row.bytes(0) == c.text.bytes) << c.name;
        EXPECT_TRUE(row.bytes(1) == c.bin.bytes) << c.name;
    }
    // Through a cursor too (the 5 MB row goes past the in-memory bound).
    ASSERT_TRUE(stv::declare_static("all", "select name, binval from attrib order by is_attr_of"));
    // Sorted by owner, the first row is "nuls" and the second is "big".
    ASSERT_TRUE(stv::open("all"));
    ASSERT_TRUE(stv::fetch("all", row));
    EXPECT_TRUE(row.bytes(1) == with_nuls);
    ASSERT_TRUE(stv::fetch("all", row));
    EXPECT_TRUE(row.bytes(1) == big);
}

// Changing no rows is a success with code 0 and a row count of 0, whereas a read that finds none
// returns false with code 100.
TEST_F(StvCore, ZeroRowWritesSucceedAndEmptyReadsSay100) {
    ASSERT_TRUE(stv_fixture::create_schema_database("z"));
    ASSERT_TRUE(stv::execute_immediate("update compver set status = '1' where id = 1"));
    EXPECT_EQ(stv::status().rows, 0);
    ASSERT_TRUE(stv::execute_immediate("delete from relate where from_cv = 3"));
    EXPECT_EQ(code(), 0);
    Row row;
    EXPECT_FALSE(stv::select_one("select id from compver where id = 1", {}, row));
    EXPECT_EQ(code(), 100);
    // Several rows: the first.
    ASSERT_TRUE(stv::select_one("select id from control order by id desc", {}, row));
    // The descending order puts the highest id first, so 3 shows that the first row was taken and
    // the others ignored.
    EXPECT_EQ(row.integer(0), 3);
}

TEST_F(StvCore, ValuesAreCheckedNotTruncated) {
    ASSERT_TRUE(stv_fixture::create_schema_database("v"));
    // The two lengths lie on either side of the limit for name: 250 bytes fit and 251 do not.
    std::string x250(250, 'x'), y251(251, 'y');
    In ok_name[] = {In::varchar(x250)};
    EXPECT_TRUE(stv::execute_static("insert into release (id, name) values (0, ?)", ok_name));
    std::string multi;
    for (int k = 0; k < 125; ++k) multi += "\xc3\xa4";  // 250 bytes in 125 characters
    // The limit counts bytes, not characters: 125 characters of 2 bytes each fill it exactly.
    In ok_utf8[] = {In::varchar(multi)};
    EXPECT_TRUE(stv::execute_static("insert into release (id, name) values (0, ?)", ok_utf8));
    In long_name[] = {In::varchar(y251)};
    EXPECT_FALSE(stv::execute_static("insert into release (id, name) values (0, ?)", long_name));
    EXPECT_EQ(code(), -7003);
    Row row;
    // The literal is above 2147483647, the largest 32-bit integer, and must be refused rather than
    // wrapped to another number.
    EXPECT_FALSE(stv::select_one("select 3000000000 from control", {}, row));
    EXPECT_EQ(code(), -7003);
}

TEST_F(StvCore, PrivateEnvironmentKeepsTheSecret) {
    const std::string secret = "Sekr3t-Pa55";
    std::vector<std::string> log;
    // Installed before the first put_env so that lines logged while the values are being set are
    // searched as well.
    stv::testing::set_log([&](std::string_view l) { log.emplace_back(l); });
    ASSERT_TRUE(stv::put_env("WIN32PASS=" + secret));
    ASSERT_TRUE(stv::put_env("WIN32USER=admin"));
    ASSERT_TRUE(stv::execute_immediate("create database e in vrx with log"));
    // A failing connect is included so that the log search also covers what the error path writes.
    EXPECT_FALSE(stv::connect("e@nosrv", stv::Open::Shared));
    EXPECT_EQ(::getenv("WIN32PASS"), nullptr);
    // Searches the values of all variables, so a copy under another name would be found too.
    for (char** e = environ; *e; ++e) EXPECT_EQ(std::string(*e).find(secret), std::string::npos);
    for (const std::string& l : log) EXPECT_EQ(l.find(secret), std::string::npos) << l;
    // An entry needs a name before the equals sign, and it needs the sign itself.
    EXPECT_FALSE(stv::put_env("=x"));
    EXPECT_FALSE(stv::put_env("novalue"));
}

}  // namespace

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>

namespace {

// Collects the path of every file and folder below root. A root that cannot be opened gives an
// empty set instead of an exception, because the iterator is created with an error code.
std::set<std::string> tree(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(root, ec))
        out.insert(e.path().string());
    return out;
}

// Puts path steps into the database, dbspace and server positions in turn. Every attempt must fail
// with -7006 and leave the folder tree as it was.
TEST_F(StvCore, BadNamesCreateNothing) {
    auto before = tree(dir_->root());
    for (const char* s :
         {"create database ../../evil in vrx with log", "create database \"../evil\" with log",
          "create database evil in ../../x with log", "create database evil@../srv with log",
          "database ../x", "drop database \"..\""}) {
        EXPECT_FALSE(stv::execute_immediate(s)) << s;
        EXPECT_EQ(code(), -7006) << s;
    }
    EXPECT_FALSE(stv::server::create("../evil"));
    EXPECT_FALSE(stv::server::create_dbspace("srv", "../evil"));
    // Comparing whole trees also catches leftovers such as an empty folder from a half-finished
    // creation.
    EXPECT_EQ(tree(dir_->root()), before);
    // The tree covers only what lies below the root, so the folder above it is checked separately.
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(dir_->root()).parent_path() / "evil.db"));
}

TEST_F(StvCore, ConnectionFilesAndTheSecretStayPrivate) {
    ASSERT_TRUE(stv::put_env("WIN32PASS=hush-hush-42"));
    ASSERT_TRUE(stv::execute_immediate("create database u in vrx with log"));
    std::string users = dir_->root() + "/data/srv/users";
    auto files = tree(users);
    // Has to stop the test on failure, since the next line dereferences the first element.
    ASSERT_EQ(files.size(), 1u);
    std::ifstream f(*files.begin());
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("database=u@srv"), std::string::npos);
    EXPECT_NE(text.find("mode=shared"), std::string::npos);
    // Looks for just the beginning of the value, so a shortened copy would be noticed too.
    EXPECT_EQ(text.find("hush"), std::string::npos);
    // A child started now sees no trace of the secret in its environment.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Sends the child's standard output into the pipe, where the parent reads it.
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    char prog[] = "/usr/bin/env";
    char* argv[] = {prog, nullptr};
    pid_t pid = 0;
    // Passes on the process environment as it stands, so the child prints exactly what any program
    // started from here would inherit.
    ASSERT_EQ(::posix_spawn(&pid, prog, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    // The parent's copy of the write end is already closed here; otherwise the read loop would
    // never see the end of the data.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    // The child is waited for only after its output has been read, since it could block on a full
    // pipe and never exit.
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_EQ(out.find("hush-hush-42"), std::string::npos);
    // The variable's name must be missing as well, not only its value.
    EXPECT_EQ(out.find("WIN32PASS"), std::string::npos);
    ASSERT_TRUE(stv::disconnect());
    // The connection's file goes away with the connection, leaving nothing below the users folder.
    EXPECT_TRUE(tree(users).empty());
}

}  // namespace
