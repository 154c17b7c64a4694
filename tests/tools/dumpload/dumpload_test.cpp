// The dump writer and the loader as real programs in a fixture installation
// (product home, registry, database server): the byte-exact round trip,
// cut and hostile dumps that load nothing, a killed load, the writer's
// value forms, and the share locks of -l.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbat.h"
#include "db/dbi/dbbs.h"
#include "db/dbi/dbre.h"
#include "db/dbutil/dbutil.h"
#include "db/dbutil/stvdbut.h"
#include "fixtures/dbutil_fixture.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/stv_fixture.h"
#include "foundation/os/process_pipe.h"
#include "stvclient/stv.h"
#include "tools/dump/stvdump.h"
#include "tools/dump_data.h"
#include "tools/tool_router.h"

namespace {

using vrxtest::prod_build_path;
using vrxtest::prod_read_file;
using vrxtest::prod_run;
using vrxtest::prod_write_file;

// A dump that breaks off or leaves the format gets this message on standard error. A cut inside
// the version keyword gets a message of its own instead, see CutDumpsLoadNothing.
const char kIllegal[] = "Illegal data in input stream, aborting\n";
// The round trip compares these tables row by row, and expect_empty counts them after a refused or
// killed load. A table missing from this list would drop out of both checks.
const char* const kObjectTables[] = {"attrib", "bind",    "bsite",  "compver",
                                     "relate", "release", "acckeys"};

// The store calls run inside the test process, which works on several databases in turn. This has
// to run before such calls move to another database, so that nothing kept from the earlier one
// carries over.
void reset_store() {
    dbcv_reset_for_tests();
    dbat_reset_for_tests();
    dbbs_reset_for_tests();
    dbre_reset_for_tests();
}

// The writer and the loader run here as child processes, while the client library in the test
// process fills and inspects the databases. The helpers sql, rows and count end with a disconnect,
// so they are not meant for use inside a connection opened by hand with connect().
class DumpLoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_store();
        env_ = std::make_unique<dbutil_fixture::DbuEnv>();
        router_ = std::make_unique<tooltest::ToolRouter>(env_->home());
        // The same schema version that create() uses by default and that the dump header carries.
        // The case "a newer schema" changes the header to 0111 to get a refusal.
        env_->prod().write("etc/dbschema.ver", "0110\n");
        dump_ = env_->prod().install_program(prod_build_path("bin/vrxdb_dump_stv"),
                                             "bin/dbutil/vrxdb_dump_stv");
        load_ = env_->prod().install_program(prod_build_path("bin/vrxdb_load_stv"),
                                             "bin/dbutil/vrxdb_load_stv");
        stv::register_runtime();
    }
    // Takes down in the reverse order of SetUp: the connection goes while the installation still
    // stands, and router_ goes before env_, whose home it was built on.
    void TearDown() override {
        // A failed ASSERT leaves a test early, possibly with its connection still open.
        if (stv::is_connected()) stv::disconnect();
        reset_store();
        router_.reset();
        env_.reset();
    }

    std::string conn(const std::string& db) const { return env_->conn(db); }
    std::string file(const std::string& name) const { return env_->prod().root() + "/" + name; }

    // A new database as the installation makes it; no connection left open.
    void create(const std::string& db, bool with_indexes, const char* schema = "0110") {
        ASSERT_TRUE(dump_data::create_database(db, with_indexes, schema)) << stv::status().sqlcode;
        stv::disconnect();
    }
    // fill_edges works on the connection that create_database leaves open, so the disconnect has
    // to come last. When ids is given it receives the created ids, which the round trip compares
    // with a fresh one.
    void create_filled(const std::string& db, std::vector<CVID>* ids = nullptr) {
        ASSERT_TRUE(dump_data::create_database(db, true)) << stv::status().sqlcode;
        reset_store();
        ASSERT_TRUE(dump_data::fill_edges(ids)) << stv::status().sqlcode;
        stv::disconnect();
    }

    // The options follow the database name. The dump text comes back in out and the messages in
    // err, so a test can check the two streams apart.
    vrxtest::ProdRun dump(const std::string& db, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {dump_, conn(db)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return prod_run(argv);
    }
    // The dump text is fed to the loader on its standard input.
    vrxtest::ProdRun load(const std::string& db, const std::string& text,
                          std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {load_, conn(db)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return prod_run(argv, text);
    }

    // The ASSERT leaves this helper and not its caller: after a failed connect the caller runs on
    // with the failure recorded.
    void connect(const std::string& db) {
        ASSERT_TRUE(stv::connect(conn(db), stv::Open::Shared)) << stv::status().sqlcode;
    }
    void sql(const std::string& db, const std::string& statement) {
        connect(db);
        EXPECT_TRUE(stv::execute_immediate(statement)) << statement << stv::status().sqlcode;
        stv::disconnect();
    }
    // The rows of a table as sorted texts; negative successors of sites as "neg".
    std::vector<std::string> rows(const std::string& db, const std::string& table) {
        connect(db);
        std::vector<std::string> out;
        EXPECT_TRUE(stv::declare_static("rows_c", "select * from " + table));
        EXPECT_TRUE(stv::open("rows_c"));
        stv::Row r;
        while (stv::fetch("rows_c", r)) {
            std::string line;
            for (int c = 0; c < r.size(); ++c) {
                if (r.is_null(c)) {
                    line += "N|";
                } else if (table == "bsite" && c == 6 && r.integer(c) < 0) {
                    // A negative successor in a loaded database is drawn by the loader's
                    // generator, which is seeded from the process id. The number can therefore
                    // differ between source and copy although the row counts as the same.
                    line += "neg|";
                } else {
                    // The column's type is not known here, so the value is taken as integer, real
                    // and bytes together. Two rows give the same text when they agree in the three
                    // forms.
                    line += std::to_string(r.integer(c)) + ":" + std::to_string(r.real(c)) + ":" +
                            std::string(r.bytes(c)) + "|";
                }
            }
            out.push_back(line);
        }
        stv::close("rows_c");
        stv::disconnect();
        // The select has no order by. Sorting lets two databases be compared whatever order their
        // rows come back in.
        std::sort(out.begin(), out.end());
        return out;
    }
    long count(const std::string& db, const std::string& table) {
        connect(db);
        stv::Row r;
        EXPECT_TRUE(stv::select_one("select count(*) from " + table, {}, r));
        stv::disconnect();
        return r.integer(0);
    }
    // A refused load must take back its rows but leave the database itself usable, since count()
    // has to connect to it and read the tables.
    void expect_empty(const std::string& db) {
        for (const char* t : kObjectTables) EXPECT_EQ(count(db, t), 0) << db << " " << t;
    }

    std::unique_ptr<dbutil_fixture::DbuEnv> env_;
    std::unique_ptr<tooltest::ToolRouter> router_;  // the tool programs' administrator record
    std::string dump_, load_;
};

// "a\nb\n" becomes "a\r\nb\r\n". The CR goes in front of each LF, also inside the bodies of text
// and binary values, so the loader has to cope with it there too and not just in the header.
std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Both the dump texts and the rows are compared. Equal texts alone would also come out if the
// writer left out the same value on both sides.
TEST_F(DumpLoadTest, RoundTripIsByteExactAndKeepsTheRows) {
    std::vector<CVID> ids;
    create_filled("a", &ids);
    const auto a = dump("a");
    ASSERT_EQ(a.status, 0) << a.err;
    const std::string a_dmp = file("a.dmp");
    prod_write_file(a_dmp, a.out);
    // These searches make sure that the sample holds the difficult forms before equality is taken
    // to mean something: the key table, a float that fits six decimals, one that would print as
    // 0.000000, a binary of length 0 with its empty body line, and a long text.
    EXPECT_NE(a.out.find("\ntable acckeys\n"), std::string::npos);
    EXPECT_NE(a.out.find("\nf:0.100000\n"), std::string::npos);
    EXPECT_NE(a.out.find("\nf:1e-10\n"), std::string::npos);
    EXPECT_NE(a.out.find("\nbi0\n\nbe\n"), std::string::npos);
    EXPECT_NE(a.out.find("\ntx102400\n"), std::string::npos);

    // B as the administration command's load makes it: no indexes.
    create("b", false);
    // This call reports success as 1, whereas the load program run directly exits with 0. It also
    // takes the database path and the server apart, not in the joined form that conn() gives.
    ASSERT_EQ(Stvdbut_load("/data/dbs/b", env_->server().c_str(), a_dmp.c_str(), 0), 1);
    const auto b = dump("b");
    ASSERT_EQ(b.status, 0) << b.err;
    // Comparing inside EXPECT_TRUE keeps a failure from printing two dumps of more than 100 KB
    // each.
    EXPECT_TRUE(b.out == a.out) << "dumps differ";
    for (const char* t : kObjectTables) EXPECT_EQ(rows("b", t), rows("a", t)) << t;

    // New ids go above the loaded ones; loaded keys are found, the empty one too.
    connect("b");
    reset_store();
    // A level of 0 counts as a failed start. The level returned here has to go to dbt_cancel once
    // the checks are done.
    int32_t level = dbt_start();
    ASSERT_NE(level, 0);
    const CVID fresh = dbcv_create("sub", "file", "new.c", "1", "alice", "225", 5, 0, 0, 0, ids[0],
                                   ids[0], nullptr);
    // The next id must follow from the loaded rows. One that started over would collide with an id
    // already in the table.
    EXPECT_GT(fresh, *std::max_element(ids.begin(), ids.end()));
    stv::Row r;
    ASSERT_TRUE(stv::select_one("select max(id) from attrib", {}, r));
    const int32_t max_attr = r.integer(0);
    const ATTRID at = dbat_create(fresh, "x", ids[0], DBAT_INT, "1", "", 1, 0);
    EXPECT_GT(at.id, max_attr - 1);
    // The empty value is stored as null, so the row is found with "is null" and not by comparing
    // with an empty string. The lookup with "" must still lead to this row.
    ASSERT_TRUE(stv::select_one("select acc_key from acckeys where attr_value is null", {}, r));
    const int32_t empty_key = r.integer(0);
    EXPECT_EQ(dbcv_get_acc_key("member_status", ""), empty_key);
    ASSERT_TRUE(
        stv::select_one("select acc_key from acckeys where attr_value = 'released'", {}, r));
    EXPECT_EQ(dbcv_get_acc_key("member_status", "released"), r.integer(0));
    ASSERT_TRUE(stv::select_one("select count(*) from acckeys", {}, r));
    // Still the two loaded rows: neither the new version nor the two lookups added a second key
    // for a value that was already there.
    EXPECT_EQ(r.integer(0), 2);
    dbt_cancel(level);
    stv::disconnect();

    // The CRLF copy loads alike.
    create("c", false);
    const auto c_load = load("c", crlf(a.out));
    ASSERT_EQ(c_load.status, 0) << c_load.err;
    EXPECT_TRUE(dump("c").out == a.out);

    // Writer piped into the loader.
    create("d", false);
    // The pointer lists below point into these strings, so w and l must stay unchanged and alive
    // until the pipe has run. The null pointer at the end closes each argument list.
    std::vector<std::string> w = {dump_, conn("a")}, l = {load_, conn("d")};
    std::vector<char*> wv, lv;
    for (auto& s : w) wv.push_back(s.data());
    for (auto& s : l) lv.push_back(s.data());
    wv.push_back(nullptr);
    lv.push_back(nullptr);
    // Starting from -1, a status that was not filled in cannot pass for success. The two are
    // checked apart because a loader that ends well says nothing about the writer before it.
    int statuses[2] = {-1, -1};
    EXPECT_EQ(process_exec_pipe(wv.data(), lv.data(), nullptr, "/dev/null", statuses), 0);
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], 0);
    EXPECT_TRUE(dump("d").out == a.out);
}

// The last case lacks a single byte, after the records have already been read. The loader may
// therefore not make its rows permanent until the final end line is complete.
TEST_F(DumpLoadTest, CutDumpsLoadNothing) {
    create_filled("a");
    const std::string text = dump("a").out;
    // Gives the number of bytes to keep: the place of the mark plus an offset into or past it.
    // at("\ni:", 3) keeps "i:" and drops the value, so the line has a type and no number.
    auto at = [&](const std::string& mark, std::size_t plus) {
        const std::size_t p = text.find(mark);
        EXPECT_NE(p, std::string::npos) << mark;
        return p + plus;
    };
    struct Cut {
        const char* where;
        std::size_t at;
        const char* message;
    };
    // The cuts leave "vers", "platf", an "i:" without value, 490 bytes of text body (500 less the
    // 10 of the mark), 24 characters of binary body (30 less 6), "tblend b", and a last line
    // without its LF.
    const Cut cuts[] = {
        {"inside the keyword version", 4,
         "Database dump file is missing the required version field.\n"},
        {"inside the header", at("platform ", 5), kIllegal},
        {"inside a field line", at("\ni:", 3), kIllegal},
        {"inside a text body", at("\ntx102400\n", 500), kIllegal},
        {"inside a binary body", at("\nbi41\n", 30), kIllegal},
        {"inside a tblend line", at("tblend bind", 8), kIllegal},
        {"before the final LF", text.size() - 1, kIllegal},
    };
    int n = 0;
    for (const Cut& c : cuts) {
        // A fresh database for each cut, cut0, cut1 and so on, so rows left behind by one case
        // cannot be blamed on another.
        const std::string db = "cut" + std::to_string(n++);
        create(db, false);
        const auto r = load(db, text.substr(0, c.at));
        EXPECT_EQ(r.status, 1) << c.where;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.where << ": " << r.err;
        expect_empty(db);
    }
}

TEST_F(DumpLoadTest, FailuresLoadNothingAndSayWhy) {
    create_filled("a");
    const std::string text = dump("a").out;
    // Both positions are those of the LF before the word. With rs at 100 and re at 180, first
    // takes the 83 bytes 101 to 183, from "rs" through the LF after "re", and goes in again at
    // 184, right behind itself. The second copy repeats the id.
    const std::size_t rs = text.find("\nrs\n");
    const std::size_t re = text.find("\nre\n", rs);
    const std::string first = text.substr(rs + 1, re + 4 - rs - 1);
    std::string dup = text;
    dup.insert(re + 4, first);

    std::string wide = text;
    // The first string value of that record grows by 40 characters, more than its column takes.
    // The loader has to refuse it and not store a shortened value.
    const std::size_t name = wide.find("s:", rs);
    wide.insert(name + 2, std::string(40, 'n'));

    std::string other = text;
    // The old and the new line are both 18 characters long, so the rest of the dump keeps its
    // place.
    other.replace(other.find("schemaversion 0110"), 18, "schemaversion 0111");

    // The variable has to be set after text was dumped, or that dump would carry 4.2 as well. It
    // stays set until the test ends, so the loads below run with it too. The writer obeys with a
    // warning and status 0, and it is the loader that refuses the result.
    vrxtest::ProdScopedEnv v42("DUMPFILE_VERSION", "4.2");
    const auto old = dump("a");
    ASSERT_EQ(old.status, 0);
    EXPECT_EQ(old.out.compare(0, 12, "version 4.2\n"), 0);
    EXPECT_NE(old.err.find("WARNING:  "), std::string::npos) << old.err;

    struct Case {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"duplicate id", dup, "Failed to add record to table attrib ("},
        {"value longer than its column", wide, "Failed to add record to table attrib ("},
        {"a newer schema", other, "Schema update for database version '5.0.1' is not supported\n"},
        {"DUMPFILE_VERSION 4.2", old.out, kIllegal},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string db = "bad" + std::to_string(n++);
        create(db, false);
        const auto r = load(db, c.text);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        expect_empty(db);
    }
}

TEST_F(DumpLoadTest, KilledLoadLeavesTheTablesEmpty) {
    ASSERT_TRUE(dump_data::create_database("big", true));
    reset_store();
    // The sample must be large enough for half of its dump to bring the loader to its first
    // progress line, which the test waits for below.
    ASSERT_TRUE(dump_data::fill_bulk(600));
    stv::disconnect();
    const std::string text = dump("big").out;
    create("k", false);

    // With O_CLOEXEC the loader keeps just the copies that dup2 puts on 0 and 2, as dup2 clears
    // the flag on the copy. Otherwise it would also hold the write end of its own input.
    int in[2], err[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    // Set before the fork so that the loader inherits it. Its progress line is awaited on standard
    // error below.
    vrxtest::ProdScopedEnv debug("VRX_DEBUG", "1");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(err[1], 2);
        execl(load_.c_str(), load_.c_str(), conn("k").c_str(), static_cast<char*>(nullptr));
        // Reached when execl fails. _exit ends the child without running the test program's exit
        // handlers a second time.
        _exit(127);
    }
    close(in[0]);
    // If the write end stayed open here, the read below would not see the end of the stream when
    // the loader dies, and the loop would hang.
    close(err[1]);
    // Half the dump goes in and in[1] stays open, so the loader sees neither its last line nor the
    // end of the input. It cannot have finished when the kill comes.
    ASSERT_EQ(write(in[1], text.data(), text.size() / 2), static_cast<ssize_t>(text.size() / 2));
    std::string seen;
    char buf[4096];
    // The search runs over the collected text because the message can arrive split between two
    // reads.
    while (seen.find("records have been inserted so far") == std::string::npos) {
        const ssize_t n = read(err[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_NE(seen.find("records have been inserted so far"), std::string::npos) << seen;
    // SIGKILL cannot be caught, so the loader gets no chance to roll back. The empty tables must
    // come from how the database treats an unfinished transaction.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(in[1]);
    close(err[0]);
    // Confirms that the kill ended the loader, and that it had not exited by itself before.
    EXPECT_TRUE(WIFSIGNALED(status));
    expect_empty("k");
    EXPECT_EQ(dbu_active(conn("k").c_str()), 2);
    // The same database takes the whole dump afterwards, so the killed load left nothing behind
    // that would stop a second one.
    const auto again = load("k", text);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(dump("k").out == text);
}

TEST_F(DumpLoadTest, WriterValueForms) {
    create_filled("a");
    // Tags lose LF and CR; damaged length words never read past the value.
    sql("a", "update bsite set tag = 'x' || char(10) || 'y' || char(13) || 'z' where tag = 'src'");
    connect("a");
    // The lengths are given because the strings hold zero bytes. damaged starts with the length
    // word 00 00 00 64, which is 100, followed by just five bytes; short2 is shorter than the
    // four-byte length word itself.
    const std::string damaged("\0\0\0\x64\x01\x02\x03\x04\x05", 9), short2("\0\x01", 2);
    const stv::In d1[] = {stv::In::byte(damaged)}, d2[] = {stv::In::byte(short2)};
    EXPECT_TRUE(stv::execute_static("update attrib set binval = ? where name = 'bin41'", d1));
    EXPECT_TRUE(stv::execute_static("update attrib set binval = ? where name = 'bin0'", d2));
    const std::string zero(1, '\0');
    int n = 0;
    // 2.5 survives six decimals, 1/3 does not and needs its shortest exact text. For 3.4e38 the
    // expected text is taken from stvdump_float_text further down.
    for (double f : {2.5, 1.0 / 3, 3.4e38}) {
        const std::string name = "f" + std::to_string(n++);
        const stv::In in[] = {stv::In::varchar(name), stv::In::text(zero), stv::In::real(f)};
        EXPECT_TRUE(stv::execute_static(
            "insert into attrib (id, name, modify_time, textval, floatval, is_attr_of, "
            "has_attype) values (0, ?, 1, ?, ?, 1, 1)",
            in))
            << stv::status().sqlcode;
    }
    stv::disconnect();
    vrxtest::ProdScopedEnv debug("VRX_DEBUG", "1");
    const auto r = dump("a");
    ASSERT_EQ(r.status, 0) << r.err;
    // A raw LF would end the "s:" line early and leave the rest of the tag as a line the loader
    // cannot read.
    EXPECT_NE(r.out.find("\ns:xyz\n"), std::string::npos);
    EXPECT_NE(r.err.find("Newline encountered in string attribute, removing newline (new value "
                         "xyz).\n"),
              std::string::npos)
        << r.err;
    // Two letters stand for a byte, high half first, counted from A for 0: 01 gives AB and 05
    // gives AF. The count is the 5 bytes held and not the 100 claimed.
    EXPECT_NE(r.out.find("\nbi5\nABACADAEAF\nbe\n"), std::string::npos);
    EXPECT_NE(r.err.find("claims 100 bytes but holds 5"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("holds 2 bytes, no length word"), std::string::npos) << r.err;
    for (const char* f : {"\nf:2.500000\n", "\nf:0.3333333333333333\n", "\nf:1e-10\n"})
        EXPECT_NE(r.out.find(f), std::string::npos) << f;
    EXPECT_NE(r.out.find("\nf:" + stvdump_float_text(3.4e38) + "\n"), std::string::npos);
    // Only dump text on standard output, debug lines included.
    EXPECT_EQ(r.out.compare(0, 14, "version 5.0.1\n"), 0);
    EXPECT_EQ(r.out.find("db version is"), std::string::npos);
    EXPECT_NE(r.err.find("db version is 5.0.1\n"), std::string::npos);
    // The end line is 19 characters long with its LF, so this also shows that nothing follows it.
    EXPECT_EQ(r.out.substr(r.out.size() - 19), "tblend acckeys (2)\n");
    // The text holding byte 0 reads back whole: the loaded rows equal.
    create("b", false);
    EXPECT_EQ(load("b", r.out).status, 0);
    // Just the number of rows is compared, because a still holds the damaged binaries while b
    // received them as dumped. The second dump compares the content.
    EXPECT_EQ(rows("b", "attrib").size(), rows("a", "attrib").size());
    EXPECT_TRUE(dump("b").out == r.out);
}

TEST_F(DumpLoadTest, CommandLines) {
    create_filled("a");
    struct Case {
        std::vector<std::string> args;
        int status;
        // A part of the expected standard error. An empty text is found at position 0 of whatever
        // came, so it sets no condition.
        const char* err;
    } cases[] = {
        {{"-q"}, 1, "usage: "},           {{"-t", "attrib", "-q"}, 1, "usage: "},
        {{"-q", "attrib"}, 1, "usage: "}, {{"-t", "nosuch"}, 1, "Table nosuch does not exist!\n\n"},
        {{"-t", "control"}, 0, ""},       {{"-l", "-x", "attrib"}, 0, "locking tables...\n"},
    };
    for (const Case& c : cases) {
        const auto r = dump("a", c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // With -t the tables not named keep their header and their end line with a count of 0, so the
    // dump has the same sections as a full one.
    const auto only = dump("a", {"-t", "control"});
    EXPECT_NE(only.out.find("table attrib\ntblend attrib (0)\ntable bind\n"), std::string::npos);
    const auto noattr = dump("a", {"-x", "attrib"});
    EXPECT_NE(noattr.out.find("table attrib\ntblend attrib (0)\n"), std::string::npos);
    EXPECT_NE(noattr.out.find("tblend compver (4)\n"), std::string::npos);

    const auto text = dump("a").out;
    create("b", false);
    // The loader's -t takes attrib and passes over compver, yet acckeys ends up with its two rows.
    // Naming acckeys itself is refused, as is -t without a table.
    const auto r = load("b", text, {"-t", "attrib"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count("b", "attrib"), count("a", "attrib"));
    EXPECT_EQ(count("b", "compver"), 0);
    EXPECT_EQ(count("b", "acckeys"), 2);
    EXPECT_EQ(load("b", text, {"-t", "acckeys"}).status, 1);
    EXPECT_EQ(load("b", text, {"-t"}).status, 1);
}

TEST_F(DumpLoadTest, LockedDumpHoldsWritersUntilItEnds) {
    create_filled("a");
    // Far more text than a pipe and the writer's buffer hold.
    connect("a");
    const std::string big(1 << 20, 'q');
    const stv::In in[] = {stv::In::text(big)};
    EXPECT_TRUE(stv::execute_static(
        "insert into attrib (id, name, modify_time, textval, is_attr_of, has_attype) values (0, "
        "'big', 1, ?, 1, 1)",
        in));
    stv::disconnect();
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        // Messages go to a file, so the writer cannot block on a second pipe that nobody reads,
        // and the file can be shown if the wait below fails.
        const int errf = open(file("lock.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(errf, 2);
        execl(dump_.c_str(), dump_.c_str(), conn("a").c_str(), "-l", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Without this close the reading loop further down would wait for ever, as this process would
    // itself hold the pipe open.
    close(out[1]);
    // The dump is larger than a pipe: the writer now blocks inside its work.
    std::string got;
    char buf[1024];
    // Returns at the first output and takes at most 1024 bytes. The rest keeps the pipe full and
    // the locks held while the other process tries its update.
    const ssize_t first = read(out[0], buf, sizeof buf);
    ASSERT_GT(first, 0);
    got.append(buf, static_cast<std::size_t>(first));
    // The update needs a process of its own: if this one waited for the lock, nobody would empty
    // the pipe and the writer could not finish.
    stv_fixture::Child c;
    for (std::string cmd :
         {"env STOLVARDIR=" + env_->home() + "/stolvar", "env STOLVARSERVER=" + env_->server(),
          std::string("register"), std::string("log"), "connect " + conn("a") + " shared"}) {
        EXPECT_TRUE(c.call(cmd).ok) << cmd;
    }
    // send() does not wait for the answer. Waiting here would be a deadlock, since the lock is not
    // released before the pipe is emptied below.
    c.send("exec update compver set owner = 'carol' where name = 'a.c'");
    ASSERT_TRUE(c.wait_log("WAIT W compver"))
        << ::testing::PrintToString(c.log()) << prod_read_file(file("lock.err"));
    // Emptying the pipe begins after the wait was seen in the log. It lets the writer finish and
    // drop its locks, and the update's answer can then be collected.
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    const auto done = c.reply();
    EXPECT_TRUE(done.ok) << done.sqlcode;
    EXPECT_NE(got.find("s:alice\n"), std::string::npos);
}

}  // namespace
