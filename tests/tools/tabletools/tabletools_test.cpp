// The table and index tools on real databases: the argument rules through
// the real programs; repair of every table (release and relate empty) and
// of acckeys with its keys rebuilt; a repair that fails or is killed at the
// rename leaves the table as it was; a failed index create keeps the old
// index; the shared index check beside another connection; show of an
// unknown table; create-all and its control rows.
#include "tools/tabletools/tabletools.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbutil/db_index.h"
#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "fixtures/dbutil_fixture.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/self_child.h"
#include "fixtures/stv_fixture.h"
#include "foundation/os/msg.h"
#include "foundation/prod/prod.h"
#include "stvclient/stv.h"
#include "tools/common/tool_start.h"
#include "tools/rebuild/tablem_v6.h"
#include "tools/tool_router.h"

namespace {

using dbutil_fixture::DbuEnv;
using vrxtest::prod_build_path;
using vrxtest::prod_run;

// A copy of this program started by the kill test: it runs the table tool
// with the database and the statement prefix from its environment, and is
// killed by the client when that statement comes.
struct KillChildHook {
    // Returns at once in a normal run. In the child it never returns: either the client kills the
    // process at the chosen statement or _exit ends it with the tool's result. The parent has to
    // set the other three variables before it starts the child, because they are read without a
    // check for null.
    KillChildHook() {
        if (std::getenv("TABLETOOLS_KILL_CHILD") == nullptr) return;
        // The words are held in strings because argv needs writable characters that live as long
        // as the call.
        std::string prog = "vrxdb_table_stv", db = std::getenv("TABLETOOLS_DB");
        std::string op = "-r", t = "-t", table = std::getenv("TABLETOOLS_TABLE");
        char* argv[] = {prog.data(), db.data(), op.data(), t.data(), table.data(), nullptr};
        tool_start(5, argv, TOOL_SINK_DEFAULT);
        stv::register_runtime();
        stv::testing::Fault f;
        // A prefix of the statement to stop at. The fault is injected last, just before the tool's
        // main runs.
        f.target = std::getenv("TABLETOOLS_KILL_AT");
        f.op = stv::testing::Op::Immediate;
        f.action = stv::testing::Action::Kill;
        stv::testing::inject(f);
        ::_exit(table_main(5, argv));
    }
};
// A global, so its constructor runs before main and the child acts as the table tool without ever
// starting the test framework.
KillChildHook g_kill_child_hook;

std::string cv(int id, const std::string& name) {
    return "insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, "
           "subsystem, cvtype, name, version, has_cvtype, has_model) values (" +
           std::to_string(id) + ", 'ok', 1, 1, 'me', 0, 0, 'sub', 'T', '" + name +
           "', '1', 10001, 10001)";
}
// The word NULL as strval writes a null, while an empty strval writes an empty string; content()
// uses the empty one for version 10003. An empty textval writes null. Quotes are doubled in
// textval only, so strval must not contain one.
std::string attr(int id, const std::string& name, int owner, const std::string& strval,
                 const std::string& textval = "") {
    std::string tv = "null";
    if (!textval.empty()) {
        tv = "'";
        for (char c : textval) tv += c == '\'' ? std::string("''") : std::string(1, c);
        tv += "'";
    }
    return "insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) "
           "values (" +
           std::to_string(id) + ", '" + name + "', 1, " + tv + ", " +
           (strval == "NULL" ? std::string("null") : "'" + strval + "'") + ", " +
           std::to_string(owner) + ", 10001)";
}

// A string value's text form, as the store writes a long value's textval
// (letters and '-' need no escape).
std::string text_form(const std::string& text) {
    // The length counts the text alone. For 64 letters followed by "-one" the result starts
    // "l68,".
    return "l" + std::to_string(text.size()) + "," + text;
}

// Three versions with attributes of slots 0, 4 and 8 (slot 4 a long value
// that two versions share up to byte 64), binding sites and bindings;
// release and relate empty; no acceleration keys yet.
std::vector<std::string> content() {
    // For the two platform values strval holds just these 64 shared characters, and the
    // difference, "-one" or "-two", is found in textval alone. A key rebuild that looked only at
    // strval would give both versions the same key.
    const std::string head(64, 'p');
    return {cv(10001, "a"),
            cv(10002, "b"),
            cv(10003, "c"),
            "insert into bsite (id, info, is_bsite_of, has_bstype, has_next_bs) values (20001, "
            "'s', 10001, 10001, null)",
            "insert into bind values (10001, 20001, 10002, 10001, 1, 1, 1)",
            attr(30001, "member_status", 10001, "released"),
            attr(30002, "member_status", 10002, "released"),
            attr(30003, "member_status", 10003, ""),
            attr(30004, "platform", 10001, head, text_form(head + "-one")),
            attr(30005, "platform", 10002, head, text_form(head + "-two")),
            attr(30006, "case_preserved_name", 10003, "Name"),
            attr(30007, "other", 10001, "x")};
}

// Runs the tools' main functions in this process, so that faults can be injected and the open
// state looked at afterwards. The helpers connect and disconnect around their own work, because
// the tools open the database themselves.
class TableToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stv::register_runtime();
        // DBPATH decides whether control row 2 is written, so a value from outside must not leak
        // in.
        unsetenv("DBPATH");
    }
    void TearDown() override {
        // Faults go first, so that closing the database cannot run into one that a failed test
        // left behind.
        stv::testing::clear_faults();
        if (dbu_is_open()) dbu_close();
        dbu_set_verbose(0);
        unsetenv("DBPATH");
    }
    void make(const std::string& db, bool indexes = true) {
        ASSERT_TRUE(env_.create_database(db, indexes));
        ASSERT_TRUE(stv::connect(env_.conn(db), stv::Open::Shared));
        for (const std::string& s : content()) ASSERT_TRUE(stv::execute_immediate(s)) << s;
        // The connection must be given up here: a repair needs the database to itself, as the test
        // with a second connection shows.
        ASSERT_TRUE(stv::disconnect());
    }
    void connect(const std::string& db) {
        ASSERT_TRUE(stv::connect(env_.conn(db), stv::Open::Shared));
    }
    // Gives each row as one string with a bar after every column and the word NULL for a null, so
    // "1|NULL|" is a row of two. A failing fetch ends the loop just as the end of the rows does.
    std::vector<std::string> column(const std::string& select) {
        std::vector<std::string> out;
        EXPECT_TRUE(stv::declare_static("col_c", select)) << select;
        EXPECT_TRUE(stv::open("col_c"));
        stv::Row row;
        while (stv::fetch("col_c", row)) {
            std::string line;
            for (int i = 0; i < row.size(); ++i)
                line += (row.is_null(i) ? std::string("NULL") : std::string(row.bytes(i))) + "|";
            out.push_back(line);
        }
        stv::close("col_c");
        return out;
    }
    long one(const std::string& select) {
        stv::Row row;
        EXPECT_TRUE(stv::select_one(select, {}, row)) << select;
        // Null becomes -1, which the key tests use to recognize an empty slot; it is only clear
        // for columns that hold no negative numbers.
        return row.is_null(0) ? -1 : row.integer(0);
    }
    // Every row of every table, the tables and the indexes by name.
    std::string snapshot(const std::string& db) {
        connect(db);
        std::string s;
        // The rows are read without an order, so comparing two snapshots also compares the order
        // in which the rows come back.
        for (const std::string& t : stv_fixture::table_names()) {
            s += "[" + t + "]\n";
            for (const std::string& l : column("select * from " + t)) s += l + "\n";
        }
        // Catalogue tables are filtered out, which leaves the tables of the store and any work
        // table that a repair forgot to remove.
        for (const std::string& l : column("select tabname from systables order by tabname"))
            if (l.rfind("sys", 0) != 0 && l.rfind("sqlite", 0) != 0) s += "table " + l + "\n";
        for (const std::string& l :
             column("select idxname, tabname from sysindices order by idxname"))
            s += "index " + l + "\n";
        stv::disconnect();
        return s;
    }
    long one_of(const std::string& db, const std::string& select) {
        connect(db);
        const long n = one(select);
        stv::disconnect();
        return n;
    }
    // The rows of one table in a snapshot; the tables and indexes after them.
    static std::string section(const std::string& snap, const std::string& t) {
        // Copies the lines between "[t]" and the next heading or the table list. It relies on
        // snapshot() ending each line with a newline: without the last one, nl + 1 would wrap to 0
        // and the scan would start over. A row that itself starts with a bracket or "table " would
        // be taken for a heading.
        std::string out;
        bool in = false;
        size_t pos = 0;
        while (pos < snap.size()) {
            const size_t nl = snap.find('\n', pos);
            const std::string line = snap.substr(pos, nl - pos);
            pos = nl + 1;
            if (line[0] == '[' || line.rfind("table ", 0) == 0) {
                in = line == "[" + t + "]";
            } else if (in) {
                out += line + "\n";
            }
        }
        return out;
    }
    static std::string tail(const std::string& snap) {
        // Cuts at the first "table " anywhere, so the test rows must not contain that text.
        const size_t at = snap.find("table ");
        return at == std::string::npos ? "" : snap.substr(at);
    }
    int table(std::vector<std::string> args) { return call(table_main, "vrxdb_table_stv", args); }
    int index(std::vector<std::string> args) { return call(index_main, "vrxdb_index_stv", args); }
    int call(int (*main_fn)(int, char**), const char* prog, std::vector<std::string> args) {
        // The program name is inserted before any pointer is taken, because the insertion moves
        // the strings. args is a copy, so the tool may write to its words.
        args.insert(args.begin(), prog);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The closing null pointer is in argv but not in the count, as for a real main. out_ and
        // err_ hold the output of the latest call only.
        const int rc = main_fn(static_cast<int>(args.size()), argv.data());
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return rc;
    }
    std::string conn(const std::string& db) const { return env_.conn(db); }

    // Declared before router_, which is built from its home directory.
    DbuEnv env_;
    tooltest::ToolRouter router_{env_.home()};  // the tool programs' administrator record
    std::string out_, err_;
};

TEST_F(TableToolsTest, LookUpsByName) {
    ASSERT_NE(dbtbl_identify_from_name("acckeys"), nullptr);
    EXPECT_EQ(dbtbl_identify_from_name("acckeys")->table_id, DBTBL_ACCKEYS);
    EXPECT_EQ(dbtbl_identify_from_name("Acckeys"), nullptr);
    EXPECT_EQ(dbtbl_identify_from_name(""), nullptr);
    EXPECT_EQ(dbtbl_identify_from_name(nullptr), nullptr);
    EXPECT_EQ(dbtbl_identify("relate"), DBTBL_RELATE);

    testing::internal::CaptureStderr();
    const char* none = indexm_index_name("");
    const char* missing = indexm_index_name(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(none, "");
    // On plain character pointers this compares addresses, not text: an empty and a null name must
    // give the very same empty string.
    EXPECT_EQ(none, missing);
    const char* first = dbinx_name(1);
    EXPECT_STREQ(indexm_index_name(first), first);
    testing::internal::CaptureStderr();
    const char* unknown = indexm_index_name("no_such_index");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nERROR: 'no_such_index' is not a supported index name\n\n");
    EXPECT_STREQ(unknown, "");
    // An unknown name also gives an empty string, but at another address. That is how a caller can
    // tell a wrong name from none at all.
    EXPECT_NE(unknown, none);
}

// The command lines through the real programs; `opened` cases name an
// existing database and reach the open.
TEST_F(TableToolsTest, ArgumentRulesOfBothPrograms) {
    make("args");
    const std::string tprog = env_.prod().install_program(prod_build_path("bin/vrxdb_table_stv"),
                                                          "bin/dbutil/vrxdb_table_stv");
    const std::string iprog = env_.prod().install_program(prod_build_path("bin/vrxdb_index_stv"),
                                                          "bin/dbutil/vrxdb_index_stv");
    const std::string db = conn("args");
    const std::string tusage = "\nusage: " + tprog +
                               " <dbname>\n           -repair|-r, or -create|-c, or -drop|-d, or "
                               "-show|-s\n           [-table|-t <table>]\n           "
                               "[-verbose|-v]\n\n";
    const std::string iusage =
        "\nusage: " + iprog +
        " <dbname>\n           -repair|-r, or -create|-c, or -drop|-d, or -show|-s, or "
        "-check|-k\n           [-index|-i <index or table>]\n           [-verbose|-v]\n\n";
    const std::string no_db = "ERROR: database must be specified\n";
    struct Case {
        bool index_tool;
        std::vector<std::string> args;
        int status;
        std::string err_part;  // "" or "*": standard error holds no usage
        std::string out;       // exact standard output, unless "*"
    };
    // The id list of a table ends with 0, so the loop needs no count. Taking the names from the
    // library keeps the expected output in step with the index table.
    const std::string relate_indexes = [] {
        std::string s;
        for (const int* p = dbinx_identify_by_table("relate"); *p != 0; ++p)
            s += std::string(dbinx_name(*p)) + "\n";
        return s;
    }();
    // The expected order is fixed, with acckeys last.
    const std::string tables = "attrib\nbind\nbsite\ncompver\ncontrol\nrelate\nrelease\nacckeys\n";
    // The cases also fix which error comes first. A lone "-k" is too short and gets just the
    // usage, while "-k -v" is long enough to be told that the database is missing. Without an
    // operation the database is opened first, so an unknown one fails there and no usage follows.
    // An empty name after -t stands for all tables. The cases share one database, and the repair
    // is kept for the end.
    const std::vector<Case> cases = {
        {false, {}, 1, tusage, ""},
        {false, {db}, 1, tusage, ""},
        {false, {db, "-s", "-t", "relate", "-v", "x"}, 1, tusage, ""},
        {false, {db, "-s", "-t", "a", "-t", "b", "-v"}, 1, tusage, ""},  // seven words
        {false, {db, "-r", "-t"}, 1, tusage, ""},
        {false, {db, "-s", "-r"}, 1, tusage, ""},
        {false, {db, "other", "-s"}, 1, tusage, ""},
        {false, {db, "-t", "relate", "-t", "bind"}, 1, tusage, ""},
        {false, {db, "-S"}, 1, tusage, ""},  // case counts: a second database
        {false, {db, "-k"}, 1, tusage, ""},  // no check in the table tool
        {false, {"-s", "-v"}, 1, no_db + tusage, ""},
        {false, {db, "-v"}, 1, tusage, ""},                      // no operation, after the open
        {false, {"nosuch@" + env_.server(), "-v"}, 1, "*", ""},  // the open fails first
        {false, {db, "-show"}, 0, "", tables},
        {false, {"-s", db, "-t", ""}, 0, "", tables},
        {false, {"-t", "relate", db, "-s"}, 0, "", "relate\n"},
        {false, {db, "-s", "-t", "nosuch"}, 1, "'nosuch' is not a supported table name", "\n"},
        {true, {db, "-i"}, 1, iusage, ""},
        {true, {db, "-k", "-s"}, 1, iusage, ""},
        {true, {"-k"}, 1, iusage, ""},
        {true, {"-k", "-v"}, 1, no_db + iusage, ""},
        {true, {db, "-check"}, 0, "", ""},
        {true, {db, "-k", "-i", "relate"}, 0, "", ""},
        {true, {db, "-s", "-i", "relate"}, 0, "", relate_indexes},
        {true, {db, "-s", "-i", "nosuch"}, 1, "'nosuch' is not a supported index name", "\n"},
        {true, {db, "-s"}, 0, "", "*"},
        {false, {db, "-r", "-t", "acckeys"}, 0, "", "*"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), c.index_tool ? iprog : tprog);
        const vrxtest::ProdRun r = prod_run(argv);
        std::string what;
        for (const std::string& a : c.args) what += "[" + a + "]";
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        // Both marks lead to the same check. "*" is for the failed open, where some error text is
        // expected but not the usage.
        if (c.err_part.empty() || c.err_part == "*") {
            EXPECT_EQ(r.err.find("usage"), std::string::npos) << what << "\n" << r.err;
        } else {
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << what << "\n" << r.err;
        }
        if (c.out != "*") {
            EXPECT_EQ(r.out, c.out) << what;
        }
    }
    // Every index, one a line, ended there.
    const vrxtest::ProdRun all = prod_run({iprog, db, "-s"});
    int lines = 0;
    // Counts line ends and not lines, so a last name without its newline would give 39.
    for (char ch : all.out) lines += ch == '\n';
    EXPECT_EQ(lines, 40) << all.out;
    // The index tool's messages all go to standard error.
    const vrxtest::ProdRun check = prod_run({iprog, db, "-k", "-v"});
    EXPECT_EQ(check.out, "");
}

TEST_F(TableToolsTest, RepairAllKeepsRowsAndIndexesWithEmptyTables) {
    make("all");
    // Taken before the repair to have something to compare by table: some parts must come back
    // unchanged, while the keys are expected to differ.
    const std::string before = snapshot("all");
    // The empty tables are a case of their own, since a repair copies rows into a new table; these
    // checks make sure that the case is really present.
    ASSERT_EQ(one_of("all", "select count(*) from release"), 0);
    ASSERT_EQ(one_of("all", "select count(*) from relate"), 0);
    EXPECT_EQ(table({conn("all"), "-r"}), 0) << err_;
    EXPECT_EQ(err_.find("ERROR"), std::string::npos) << err_;
    const std::string after = snapshot("all");
    // acckeys and compver's slots are built anew: everything else as before.
    EXPECT_EQ(section(after, "attrib"), section(before, "attrib"));
    EXPECT_EQ(section(after, "bind"), section(before, "bind"));
    EXPECT_EQ(section(after, "bsite"), section(before, "bsite"));
    EXPECT_EQ(section(after, "control"), section(before, "control"));
    EXPECT_EQ(section(after, "relate"), "");
    EXPECT_EQ(section(after, "release"), "");
    // Compares the names of all tables and indexes, so an index that was not made again after its
    // table was replaced shows up here.
    EXPECT_EQ(tail(after), tail(before));
    // A repair builds the table under its name with "new" in front and then renames it, so no such
    // name may be left.
    EXPECT_EQ(tail(after).find("table new"), std::string::npos);
    // The empty-name rule reaches the same path.
    EXPECT_EQ(table({conn("all"), "-r", "-t", ""}), 0) << err_;
    // The second repair must reproduce the first exactly, key ids included.
    EXPECT_EQ(snapshot("all"), after);
}

TEST_F(TableToolsTest, AcckeysRepairRebuildsEverySlot) {
    make("keys");
    connect("keys");
    // Stale keys: a row nobody uses and a wrong slot value.
    ASSERT_TRUE(stv::execute_immediate("insert into acckeys values (50001, 'member_status', 'x')"));
    // Puts wrong values into every version: slot 2, whose attribute no version has, must end up
    // null, and slot 0 must get its proper key again.
    ASSERT_TRUE(stv::execute_immediate("update compver set acc_key_2 = 77, acc_key_0 = 5"));
    // Drops the first index of acckeys, so the later count of 2 shows that the repair makes the
    // indexes and does not just keep them.
    ASSERT_TRUE(stv::execute_immediate(
        "drop index " + std::string(dbinx_name(*dbinx_identify_by_table("acckeys")))));
    stv::disconnect();
    EXPECT_EQ(table({conn("keys"), "-r", "-t", "acckeys"}), 0) << err_;
    EXPECT_EQ(err_.find("ERROR"), std::string::npos) << err_;

    ASSERT_EQ(dbu_open_db(conn("keys").c_str(), 0), 1);
    EXPECT_EQ(one("select count(*) from acckeys where attr_value = 'x'"), 0);
    EXPECT_EQ(one("select count(*) from sysindices where tabname = 'acckeys'"), 2);
    const std::string head(64, 'p');
    struct Want {
        int id, slot;
        const char* attr;
        std::string value;  // "" : the null key; "-" : no attribute, slot NULL
    };
    // Versions 10001 and 10002 must share the released key in slot 0 but differ in slot 4, where
    // the values part after 64 characters. Version 10003 has an empty member_status, which still
    // needs a key, in contrast to its missing platform, which leaves the slot null.
    const std::vector<Want> wants = {
        {10001, 0, "member_status", "released"},   {10002, 0, "member_status", "released"},
        {10003, 0, "member_status", ""},           {10001, 4, "platform", head + "-one"},
        {10002, 4, "platform", head + "-two"},     {10003, 4, "platform", "-"},
        {10003, 8, "case_preserved_name", "Name"}, {10001, 8, "case_preserved_name", "-"},
    };
    // Counted before the look-ups below, which could add a key if they did not find one; the count
    // is compared again afterwards.
    const long keys = one("select count(*) from acckeys");
    for (const Want& w : wants) {
        const std::string col = "acc_key_" + std::to_string(w.slot);
        const long got = one("select " + col + " from compver where id = " + std::to_string(w.id));
        if (w.value == "-") {
            EXPECT_EQ(got, -1) << w.id << " " << col;
            continue;
        }
        // Asks the store for the key in the way other code would, so the ids that the repair wrote
        // must be the ones that the store finds. An empty value is asked for as null.
        const int32_t want = dbcv_get_acc_key(w.attr, w.value.empty() ? nullptr : w.value.c_str());
        EXPECT_GT(want, 0) << w.id << " " << col;
        EXPECT_EQ(got, want) << w.id << " " << col;
    }
    // Found, not made: the store's look-ups added no key.
    EXPECT_EQ(one("select count(*) from acckeys"), keys);
    EXPECT_NE(one("select acc_key_4 from compver where id = 10001"),
              one("select acc_key_4 from compver where id = 10002"));
    // Slots whose attribute no version has are NULL everywhere.
    for (int k : {1, 2, 3, 5, 6, 7})
        EXPECT_EQ(
            one("select count(*) from compver where acc_key_" + std::to_string(k) + " is not null"),
            0)
            << k;
    dbu_close();
}

// A missing acckeys table is only warned about: the repair makes it.
TEST_F(TableToolsTest, AcckeysRepairWithoutTheTable) {
    make("nokeys");
    EXPECT_EQ(table({conn("nokeys"), "-d", "-t", "acckeys"}), 0) << err_;
    EXPECT_EQ(table({conn("nokeys"), "-r", "-t", "acckeys"}), 0) << err_;
    EXPECT_NE(err_.find("WARNING: unable to drop table acckeys\n"), std::string::npos) << err_;
    connect("nokeys");
    EXPECT_EQ(one("select count(*) from sysindices where tabname = 'acckeys'"), 2);
    // Versions 10001 and 10002 both have this value, and one key row serves both.
    EXPECT_EQ(one("select count(*) from acckeys where attr_value = 'released'"), 1);
    stv::disconnect();
}

// Failed in-process, then killed in a copy of this program, at the rename.
TEST_F(TableToolsTest, FailedOrKilledRepairLeavesTheTableAsItWas) {
    // The rename is the last moment at which the old table could be lost, as its rows are already
    // in the new one. Two tables are tried, each in its own database.
    for (const char* t : {"compver", "bind"}) {
        const std::string db = std::string("fail_") + t;
        make(db);
        const std::string before = snapshot(db);
        stv::testing::Fault f;
        f.target = "rename table";
        f.op = stv::testing::Op::Immediate;
        f.sqlcode = -999;
        stv::testing::inject(f);
        EXPECT_EQ(table({conn(db), "-r", "-t", t}), 1);
        EXPECT_NE(err_.find(std::string("ERROR: unable to rename table from new") + t + " to " + t),
                  std::string::npos)
            << err_;
        // Cleared before the snapshot, so that only the tool meets the fault.
        stv::testing::clear_faults();
        // The failing tool must close the database itself; snapshot() then connects anew and sees
        // what was really stored.
        EXPECT_EQ(dbu_is_open(), 0);
        EXPECT_EQ(snapshot(db), before) << t;
    }
    make("killed");
    const std::string before = snapshot("killed");
    // The child takes its orders from the environment, so these must be in place before it starts.
    // They are removed afterwards so that no later process picks them up.
    setenv("TABLETOOLS_DB", conn("killed").c_str(), 1);
    setenv("TABLETOOLS_TABLE", "compver", 1);
    setenv("TABLETOOLS_KILL_AT", "rename table", 1);
    int status;
    {
        vrxtest::SelfChild child("TABLETOOLS_KILL_CHILD", true);
        ASSERT_TRUE(child.started());
        status = child.wait_exit();
    }
    unsetenv("TABLETOOLS_DB");
    unsetenv("TABLETOOLS_TABLE");
    unsetenv("TABLETOOLS_KILL_AT");
    // A killed child has no exit status of its own, which shows here as -1; a child that got
    // through the repair would give the tool's result instead.
    EXPECT_EQ(status, -1);
    // No code of the tool ran after the kill, so the unfinished work has to be undone when the
    // database is next opened.
    EXPECT_EQ(snapshot("killed"), before);
    // The same value that the show test expects after an ordinary close.
    EXPECT_EQ(dbu_active(conn("killed").c_str()), 2);
}

TEST_F(TableToolsTest, FailedIndexCreateKeepsTheOldIndex) {
    make("idx");
    const int id = *dbinx_identify_by_table("compver");
    const std::string name = dbinx_name(id);
    const std::string before = snapshot("idx");
    stv::testing::Fault f;
    // The fault matches statements by their start. Twenty characters are enough to hit the create
    // and few enough to match a second index of the table, which the skip below needs.
    f.target = dbinx_create_text(id).substr(0, 20);
    f.op = stv::testing::Op::Immediate;
    f.sqlcode = -999;
    stv::testing::inject(f);
    EXPECT_EQ(index({conn("idx"), "-r", "-i", name}), 1);
    stv::testing::clear_faults();
    EXPECT_EQ(snapshot("idx"), before);
    // The same through the table's indexes: the whole repair rolls back.
    f.skip = 1;
    stv::testing::inject(f);
    EXPECT_EQ(index({conn("idx"), "-r", "-i", "compver"}), 1);
    stv::testing::clear_faults();
    EXPECT_EQ(snapshot("idx"), before);
    // With no fault, a repair of every index must lead back to the same rows and names.
    EXPECT_EQ(index({conn("idx"), "-r"}), 0) << err_;
    EXPECT_EQ(snapshot("idx"), before);
}

TEST_F(TableToolsTest, CheckRunsBesideAnOpenConnectionAndCountsAMissingIndex) {
    make("chk");
    // A second process holds a shared connection with a transaction open and a read made in it,
    // the normal state of a database in use.
    stv_fixture::Child other;
    ASSERT_TRUE(other.call("register").ok);
    ASSERT_TRUE(other.call("env STOLVARDIR=" + env_.home() + "/stolvar").ok);
    ASSERT_TRUE(other.call("connect " + conn("chk") + " shared").ok);
    ASSERT_TRUE(other.call("begin").ok);
    ASSERT_TRUE(other.call("one select count(*) from compver").ok);
    // Removed first, so that its presence later can only come from the tool: the check must leave
    // it alone, while the repair sets it to 100 even though it then fails.
    unsetenv("PDQPRIORITY");
    EXPECT_EQ(index({conn("chk"), "-k"}), 0) << err_;
    EXPECT_EQ(std::getenv("PDQPRIORITY"), nullptr);
    EXPECT_EQ(index({conn("chk"), "-r"}), 1);  // the others need it alone
    // An assertion and not an expectation, because the string comparison on the next line must not
    // be given a null pointer.
    ASSERT_NE(std::getenv("PDQPRIORITY"), nullptr);
    EXPECT_STREQ(std::getenv("PDQPRIORITY"), "100");
    unsetenv("PDQPRIORITY");
    // From here on the test drops and creates an index, which needs the database alone.
    ASSERT_TRUE(other.call("rollback").ok);
    ASSERT_TRUE(other.call("disconnect").ok);

    const std::string missing = dbinx_name(*dbinx_identify_by_table("relate"));
    EXPECT_EQ(index({conn("chk"), "-d", "-i", missing}), 0) << err_;
    // One index is missing and the status is 1. Limiting the check to relate finds it as well,
    // while limiting it to bind must not, so the name really narrows the check.
    EXPECT_EQ(index({conn("chk"), "-k"}), 1);
    EXPECT_NE(err_.find("Index " + missing + " does NOT exist!"), std::string::npos) << err_;
    EXPECT_EQ(index({conn("chk"), "-k", "-i", "relate"}), 1);
    EXPECT_EQ(index({conn("chk"), "-k", "-i", "bind"}), 0) << err_;
    EXPECT_EQ(dbu_is_open(), 0);
    // Creating the dropped index by name must satisfy the full check again.
    EXPECT_EQ(index({conn("chk"), "-c", "-i", missing}), 0) << err_;
    EXPECT_EQ(index({conn("chk"), "-k"}), 0) << err_;
}

TEST_F(TableToolsTest, ShowOfAnUnknownTableClosesAndFails) {
    make("show");
    EXPECT_EQ(table({conn("show"), "-s", "-t", "nosuch"}), 1);
    EXPECT_EQ(err_, "\nERROR: 'nosuch' is not a supported table name\n\n");
    // The empty name of the unknown table is still printed, so standard output has one bare
    // newline.
    EXPECT_EQ(out_, "\n");
    EXPECT_EQ(dbu_is_open(), 0);
    EXPECT_EQ(dbu_active(conn("show").c_str()), 2);
}

TEST_F(TableToolsTest, CreateAllWritesTheControlRows) {
    for (const bool with_path : {true, false}) {
        const std::string db = with_path ? "made" : "nopath";
        make(db);
        // All tables are dropped first, so the control rows found later can only have been written
        // by the create.
        EXPECT_EQ(table({conn(db), "-d"}), 0) << err_;
        // The path has a blank in it to show that it is stored whole.
        if (with_path) setenv("DBPATH", "/data/made dir", 1);
        vrxtest::ProdMsgCapture msgs;
        EXPECT_EQ(table({conn(db), "-c"}), 0) << err_;
        connect(db);
        // Rows 1 and 3 hold the two version strings in both passes. Without DBPATH row 2 is left
        // out altogether and not written empty, and the numbers of the others do not move up.
        EXPECT_EQ(column("select id, info from control order by id"),
                  with_path
                      ? (std::vector<std::string>{"1|" + std::string(prod_GetVersion(0)) + "|",
                                                  "2|/data/made dir|",
                                                  "3|" + std::string(prod_GetVersion(1)) + "|"})
                      : (std::vector<std::string>{"1|" + std::string(prod_GetVersion(0)) + "|",
                                                  "3|" + std::string(prod_GetVersion(1)) + "|"}));
        stv::disconnect();
        // The warning must appear exactly when the row is missing, so it is checked in both
        // passes.
        EXPECT_EQ(msgs.has(MSG_WARNING, "DBPATH is not set; control row 2 not written.\n"),
                  !with_path);
        unsetenv("DBPATH");
    }
}

}  // namespace
