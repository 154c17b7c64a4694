// The schema upgrade on old-schema databases made by SQL in the server's
// dialect: the conversions of a 4.3 database, the version checks that fail
// before any change, all-or-nothing under failures and kills, the key
// builder's long values, and the schema update program with -a.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbat.h"
#include "db/dbi/dbbs.h"
#include "db/dbi/dbre.h"
#include "db/dbutil/db_index.h"
#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "db/dbutil/stvdbut.h"
#include "db/dbutil/tablem.h"
#include "fixtures/dbutil_fixture.h"
#include "fixtures/prod_fixture.h"
#include "foundation/mtx/mtx.h"
#include "foundation/prod/prod.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dval.h"
#include "stvclient/stv.h"
#include "tools/dump/dbu_dump.h"
#include "tools/dump_data.h"
#include "tools/rebuild/dbu_acckeys.h"
#include "tools/tool_router.h"
#include "tools/upgrades/update_attributes.h"
#include "tools/upgrades/update_conv.h"
#include "tools/upgrades/vrxdb_update.h"

namespace {

using stv::In;
using vrxtest::prod_build_path;
using vrxtest::prod_run;
using vrxtest::prod_write_file;

// Called at both ends of a test, in SetUp and TearDown, so that what these four modules keep in
// the process for one test's database is not met again by the next test's database.
void reset_store() {
    dbcv_reset_for_tests();
    dbat_reset_for_tests();
    dbbs_reset_for_tests();
    dbre_reset_for_tests();
}

// Gives a string value in the ASCII form dutl_dval2asc makes of it, which attr() stores as
// textval. The string, the value and the result are built in a memory context of their own, so the
// text is copied to `out` before that context closes. A conversion that gives null leaves the
// result empty.
std::string text_form(const std::string& text) {
    const MTXID tmp = mtx_open(__FILE__, __LINE__);
    dstr* s = dstr_create(tmp, text.c_str(), static_cast<int32_t>(text.size()));
    dval c{};
    dval_set(&c, BT_STRING, (dval::INIT | dval::ABSP) >> 16, tmp, 0);
    c.ptrval.pval = s;
    std::string out;
    if (dstr* t = dutl_dval2asc(tmp, nullptr, &c)) out = dstr_text(t);
    mtx_close(tmp);
    return out;
}

// A value of n bytes, made of 3-byte characters after a one-byte head, so
// that byte 255 falls inside a character for n > 255.
std::string value_of(std::size_t n) {
    // For 300 the loop grows 1, 4, 7 ... 301 bytes and the cut below takes one byte off, so the
    // value ends in two bytes of its last character. Characters begin at offsets 1 + 3k, so one
    // begins at 253 and a cut at 255 keeps two of its three bytes.
    std::string v = "v";
    while (v.size() < n) v += n > 255 ? "\xe2\x82\xac" : "x";
    // Shorter values are a `v` and a run of `x`, so a short one is a prefix of a longer one.
    // value_of(64) and value_of(100) share their first 64 bytes, and their attributes therefore
    // get the same strval and differ in textval alone.
    return v.substr(0, n);
}

// Starts a program with its standard output (or, fd 2, its error output:
// the loader's messages) on a pipe, optionally its input from a file, reads it line by
// line and sends SIGKILL as soon as a line holds `at`; gives the wait status
// and what was read. Ordered by the program's own output, never by time.
struct Killed {
    // Stays -1 when the pipe or the program could not be made. Callers test `seen` first and then
    // look for SIGKILL in this status, since a program that ended by itself has a normal exit
    // status here.
    int status = -1;
    bool seen = false;
    std::string out;
};
// argv[0] must be a path, because posix_spawn does not search PATH. The child gets the test's
// environment, including what ToolRouter's constructor set there.
Killed kill_at_line(const std::vector<std::string>& argv, const std::string& at,
                    const std::string& input = "", int fd = 1) {
    Killed k;
    int out[2];
    // Both ends close on exec, so the child keeps just the copy that dup2 makes on `fd`, which
    // does not inherit the flag.
    if (pipe2(out, O_CLOEXEC) != 0) return k;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], fd);
    if (!input.empty()) posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    // 3 - fd is the other output stream: 2 when standard output is read, 1 when the error output
    // is read. It goes to /dev/null, so the child cannot block on a stream that has no reader.
    posix_spawn_file_actions_addopen(&fa, 3 - fd, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers lead into the strings of `argv`, which outlive the spawn call. The list needs
    // the closing null pointer that is added after the loop.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write end here. If it stayed open, fgets would never see the end
    // of file after the child has exited, and the loop below would hang.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return k;
    }
    FILE* in = fdopen(out[0], "r");
    // A line longer than 4095 bytes arrives in several pieces, and `at` is searched in one piece
    // at a time, so it has to lie within one of them.
    char line[4096];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        k.out += line;
        if (std::string(line).find(at) != std::string::npos) {
            // The signal is sent after the line has been read, so the program may already have
            // gone some way beyond the step the line announces. Callers have to accept the states
            // it can have reached by then.
            k.seen = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    // The pipe is closed before the wait, so a child that still had output to write could not hold
    // up waitpid. The wait also reaps the child, so no zombie stays behind.
    std::fclose(in);
    waitpid(pid, &k.status, 0);
    return k;
}

// Shared by the element, product and automatic_task_key tables. It is the column list that make()
// gives attrib, less the binval column.
const char* const kAttribCols =
    "id serial(10001), name varchar(32,18), modify_time integer, textval text, "
    "strval varchar(64,64), intval integer, floatval float, is_attr_of integer, "
    "has_attype integer";

// Describes one old database for make(). The first two members go into the control table, the
// flags choose which tables, columns and indexes exist, and the remaining members choose the rows.
// The defaults describe a 4.3 database, so later releases switch features on or off from there.
struct Fixture {
    std::string release;        // control row 1
    const char* schema;         // control row 3, null for none
    bool old_compver15 = true;  // 15 columns (below 102), else 17 (102 to 104)
    // Takes precedence over old_compver15: with it set, make() creates compver from the standard
    // definition and never looks at the column choice. Fixtures that set it can therefore leave
    // old_compver15 at its default.
    bool current_compver = false;
    bool relate_time = false;  // relate has create_time (from 100)
    bool bind_wa = false;      // bind has wa_time
    bool element = true;       // element and product tables
    bool task_table = false;   // automatic_task_key
    bool release_table = false;
    bool acckeys = false;
    // Also decides on the one single relation from 10003 to 10004. With the flag off, make()
    // leaves relate without rows.
    bool duplicates = true;  // duplicate relations
    // Adds versions from 10009 up in all cases, but the is_product attributes on them just for
    // schemas below 102, where that attribute is still stored in attrib.
    int extra_products = 0;  // more versions with an is_product attribute
    // Run on the made database, connected, before it is closed.
    std::function<void()> extra = nullptr;
};

// The golden text of a fixture, written afresh when VRX_WRITE_GOLDEN is set.
std::string golden_path(const std::string& name) {
    return std::string(VRX_SOURCE_DIR) + "/tests/tools/upgrade/golden/" + name + ".txt";
}
// The ASSERT leaves this helper alone and not the calling test, which goes on with a fatal failure
// recorded.
void expect_golden(const std::string& name, const std::string& text) {
    const std::string path = golden_path(name);
    // In write mode nothing is compared, so such a run passes whatever the text is. The new files
    // have to be read before they are kept.
    if (std::getenv("VRX_WRITE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    std::ostringstream want;
    want << in.rdbuf();
    EXPECT_EQ(text, want.str()) << name;
}

// Bytes outside printable ASCII and UTF-8 as \xNN, so a golden line stays one line.
std::string shown(const unsigned char* t, int n) {
    // A NULL column becomes N. The length is passed in because the stored texts can hold zero
    // bytes, which would end a C string early.
    if (t == nullptr) return "N";
    std::string out;
    for (int i = 0; i < n; ++i) {
        // The backslash is escaped as well, so that a real zero byte, printed as \x00, cannot be
        // confused with those four characters stored as text, which print as \x5cx00. Bytes from
        // 0x80 up pass unchanged and keep UTF-8 readable.
        if (t[i] < 0x20 || t[i] == 0x7f || t[i] == '\\') {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", t[i]);
            out += b;
        } else {
            out += static_cast<char>(t[i]);
        }
    }
    return out;
}

// Gives each test its own environment and router. The usual path is make(), which builds an old
// database and disconnects, then upgrade(), which opens, converts and closes it, and then a check.
// snapshot() and render() read the database file through SQLite directly, while column(), one()
// and expect_converted() need a connection the test has opened.
class UpgradeTest : public ::testing::Test {
  protected:
    // The environment must exist before the router, which is started on its home directory. The
    // two files name the installed release 5.0.1 and schema 0110, the numbers expect_converted()
    // looks for after an upgrade.
    void SetUp() override {
        reset_store();
        env_ = std::make_unique<dbutil_fixture::DbuEnv>();
        router_ = std::make_unique<tooltest::ToolRouter>(env_->home());
        env_->prod().write("etc/release", "5.0.1\n");
        env_->prod().write("etc/dbschema.ver", "0110\n");
        stv::register_runtime();
    }
    // Faults go first, so that one left armed by a test cannot strike the disconnect. The router
    // is stopped before the environment whose home directory it runs in is destroyed.
    void TearDown() override {
        stv::testing::clear_faults();
        if (stv::is_connected()) stv::disconnect();
        dbu::reset_for_tests();
        reset_store();
        router_.reset();
        env_.reset();
    }

    std::string conn(const std::string& db) const { return env_->conn(db); }
    // A failed statement ends this helper and not its caller, so make() or the test runs on and
    // may report further failures. The first one reported is the one to look at.
    void exec(const std::string& sql) {
        ASSERT_TRUE(stv::execute_immediate(sql)) << sql << " " << stv::status().sqlcode;
    }
    void insert(const std::string& sql, std::vector<In> in) {
        ASSERT_TRUE(stv::execute_static(sql, in)) << sql << " " << stv::status().sqlcode;
    }
    // `value` has three cases: a text, an empty text, or null for a NULL strval. An owner of 0
    // writes a NULL is_attr_of, which makes the attribute an orphan that belongs to no version.
    void attr(int32_t id, const char* name, const std::string* value, int32_t owner,
              int32_t intval = 0) {
        // strval holds at most 64 bytes, the width of its column, so longer values are complete in
        // textval alone. For value_of(100), strval is the same as for value_of(64).
        const std::string sv = value ? value->substr(0, 64) : "";
        // textval ends in one zero byte, which old_dump() takes off again. For a null value the
        // zero byte is all there is.
        const std::string tv = (value ? text_form(*value) : std::string()) + std::string(1, '\0');
        insert(
            "insert into attrib (id, name, modify_time, textval, strval, intval, floatval, "
            "is_attr_of, has_attype) values (?, ?, 100, ?, ?, ?, 0, ?, 1)",
            {In::integer(id), In::varchar(name), In::text(tv),
             value ? In::varchar(sv) : In::null_of(stv::Type::Varchar), In::integer(intval),
             owner ? In::integer(owner) : In::null_of(stv::Type::Integer)});
    }

    // The old database, left disconnected.
    void make(const std::string& db, const Fixture& f) {
        // The new database is the connected one after this statement. The rest of make(), `extra`
        // included, works on that connection until the disconnect at the end.
        exec("create database " + db + " in vrx with log");
        exec(std::string("create table attrib (") +
             "id serial(10001), name varchar(32,18), modify_time integer, textval text, binval "
             "byte, strval varchar(64,64), intval integer, floatval float, is_attr_of integer, "
             "has_attype integer) lock mode row");
        if (f.element) exec("create index attrib_floatval on attrib (floatval)");
        exec(std::string("create table bind (has_asm integer, has_bound_bs integer, has_child "
                         "integer, has_parent integer, create_time integer, sync_time integer") +
             (f.bind_wa ? ", wa_time integer" : "") + ")");
        ASSERT_TRUE(dbtbl_create_std(DBTBL_BSITE));
        ASSERT_TRUE(dbtbl_create_std(DBTBL_CONTROL));
        std::string cv =
            "create table compver (id serial(10001), status varchar(16,6), create_time integer, "
            "modify_time integer, owner varchar(32,12), is_asm integer, is_model integer, "
            "subsystem varchar(48,12), cvtype varchar(16,12), name varchar(155,18), version "
            "varchar(32,12), ";
        if (f.current_compver) {
            ASSERT_TRUE(dbtbl_create_std(DBTBL_COMPVER));
        } else {
            // The text so far holds 11 columns and the next statement adds 3. With ui_info alone
            // that gives 15, and with is_product, ui_info and release it gives 17.
            cv += f.old_compver15 ? "ui_info text, "
                                  : "is_product integer, ui_info text, release integer, ";
            exec(cv + "has_cvtype integer, has_model integer, has_super_type integer)");
        }
        // atoi reads the number as decimal despite the leading zero, so "0102" is 102. A database
        // without a schema number counts as 0 and falls below each of the thresholds used here.
        const int sn = f.schema ? std::atoi(f.schema) : 0;
        exec(sn >= 103 ? "create index cv_cvtype on compver (cvtype)"
                       : "create index cv_has_cvtype on compver (has_cvtype)");
        exec(std::string("create table relate (name varchar(32,32), from_cv integer, to_cv "
                         "integer") +
             (f.relate_time ? ", create_time integer" : "") + ")");
        if (f.element) {
            exec(std::string("create table element (") + kAttribCols + ")");
            exec(std::string("create table product (") + kAttribCols + ")");
        }
        if (f.task_table)
            exec(std::string("create table automatic_task_key (") + kAttribCols + ")");
        if (f.release_table) exec("create table release (id serial(10001), name varchar(250,250))");
        if (f.acckeys) {
            ASSERT_TRUE(dbtbl_create_std(DBTBL_ACCKEYS));
        }
        ASSERT_TRUE(dbu_set_dbversion(f.release.c_str()));
        if (f.schema) {
            ASSERT_TRUE(dbu_set_schema_version(f.schema));
        }

        const char* cvcols =
            "insert into compver (id, status, create_time, modify_time, owner, "
            "is_asm, is_model, subsystem, cvtype, name, version, has_cvtype, "
            "has_model, has_super_type) values (?, 'ok', 10, 20, 'alice', 0, 0, "
            "'sub', 'file', ?, '1', 10001, 0, 10001)";
        // Versions 10001 to 10008 are there in each fixture, and extra_products continues from
        // 10009. They all start with owner alice and modify_time 20, the values the attribute
        // repair tests compare against.
        for (int32_t id = 10001; id <= 10008 + f.extra_products; ++id)
            insert(cvcols, {In::integer(id), In::varchar("cv" + std::to_string(id))});
        // Releases: a short name, one of 70 bytes, a NULL one and an orphan;
        // from 102 they live in the release table.
        const std::string r1 = "R1", r70 = value_of(70);
        // Attribute ids are handed out in order from 20001, so the order of the attr() calls below
        // is part of the golden texts. A new call in the middle would renumber those after it.
        int32_t at = 20001;
        // Release names and is_product flags are attributes up to here. The NULL release on 10004
        // must come out as a release with an empty name, as expect_converted() checks, next to R1
        // and the 70-byte name, which does not fit in strval.
        if (sn < 102) {
            attr(at++, "release", nullptr, 0);  // orphan first: no stop
            attr(at++, "release", &r1, 10002);
            attr(at++, "release", &r70, 10003);
            attr(at++, "release", nullptr, 10004);
            attr(at++, "is_product", nullptr, 0, 1);
            attr(at++, "is_product", nullptr, 10002, 1);
            for (int i = 0; i < f.extra_products; ++i)
                attr(at++, "is_product", nullptr, 10009 + i, 1);
        } else {
            // Skips the six ids that the other branch uses, four for release and two for
            // is_product, so member_status begins at 20007 in both cases when there are no extra
            // products.
            at += 6;
        }
        // Key values of member_status.
        const std::string v10 = value_of(10), v64 = value_of(64), v100 = value_of(100),
                          v300 = value_of(300), empty;
        // The lengths cover a short value, one that just fills strval, one that needs textval, and
        // one beyond the 255 bytes of a key. The last of these calls writes an orphan with the
        // value of 10002, which belongs to no version.
        attr(at++, "member_status", &v10, 10002);
        attr(at++, "member_status", &v64, 10003);
        attr(at++, "member_status", &v100, 10004);
        attr(at++, "member_status", &v300, 10005);
        attr(at++, "member_status", &empty, 10006);
        attr(at++, "member_status", nullptr, 10007);
        attr(at++, "member_status", &v10, 0);
        const std::string m1 = "M1";  // a key of slot 3
        attr(at++, "modifiable_in", &m1, 10008);
        // What expect_converted() looks up for each version. The empty value on 10006 and the NULL
        // one on 10007 are both expected under the empty key. The map is filled again by each
        // make().
        keyed_ = {{10002, v10},  {10003, v64}, {10004, v100},
                  {10005, v300}, {10006, ""},  {10007, ""}};
        // Three bindings of 10002, to 10003, 10004 and 10005. The count matters:
        // expect_converted() asks for 3 rows, and the swallowed put must leave 2 of 3.
        for (int i = 0; i < 3; ++i)
            insert(std::string("insert into bind (has_asm, has_bound_bs, has_child, has_parent, "
                               "create_time, sync_time") +
                       (f.bind_wa ? ", wa_time" : "") + ") values (10002, 1, ?, 10002, 5, 6" +
                       (f.bind_wa ? ", 7" : "") + ")",
                   {In::integer(10003 + i)});
        // The negative has_next_bs is printed as "neg" by render(), so the golden texts check its
        // sign and not its number. The second row has an ordinary positive link.
        insert(
            "insert into bsite (id, tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs) "
            "values (10001, 'main', 'site', '', 10002, 1, -10002)",
            {});
        insert(
            "insert into bsite (id, tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs) "
            "values (10002, 'dev', 'site', '', 10003, 1, 10001)",
            {});
        if (f.duplicates) {
            // Three relations with the same name and ends, which the upgrade must reduce to one.
            // Where relate has create_time, the row with 30 is both the first inserted and the
            // latest, and it is the one the 0102 test expects to remain.
            for (int t : {30, 10, 20})
                insert(f.relate_time ? "insert into relate values ('uses', 10002, 10003, ?)"
                                     : "insert into relate values ('uses', 10002, 10003)",
                       f.relate_time ? std::vector<In>{In::integer(t)} : std::vector<In>{});
            insert(f.relate_time ? "insert into relate values ('uses', 10003, 10004, 1)"
                                 : "insert into relate values ('uses', 10003, 10004)",
                   {});
        }
        // The indexes an old release had on the tables it kept.
        ASSERT_TRUE(indexm_create_table_indexes("attrib"));
        ASSERT_TRUE(indexm_create_table_indexes("bsite"));
        ASSERT_TRUE(indexm_create_table_indexes("control"));
        if (f.bind_wa) {
            ASSERT_TRUE(indexm_create_table_indexes("bind"));
        }
        if (f.relate_time) {
            ASSERT_TRUE(indexm_create_index("relate_from_name"));
            ASSERT_TRUE(indexm_create_index("relate_to_name"));
        }
        if (f.release_table) {
            ASSERT_TRUE(indexm_create_index("release_from_id"));
        }
        if (f.acckeys) {
            ASSERT_TRUE(indexm_create_table_indexes("acckeys"));
        }
        // Applies to the 17-column table and to the current one. The 15-column table has just the
        // cv_has_cvtype index made earlier.
        if (!f.old_compver15 || f.current_compver) {
            for (const char* i : {"cv_id", "cv_name", "cv_super_type", "cv_has_model", "cv_owner",
                                  "cv_status", "cv_id_is_asm", "cv_id_has_cvtype"}) {
                ASSERT_TRUE(indexm_create_index(i)) << i;
            }
        }
        // The release column index and the ten key indexes, cv_acc_key_0 to cv_acc_key_9, are made
        // for the current layout, as the old column lists above have no acc_key columns.
        if (f.current_compver) {
            ASSERT_TRUE(indexm_create_index("cv_release"));
            for (int k = 0; k <= 9; ++k) {
                ASSERT_TRUE(indexm_create_index(("cv_acc_key_" + std::to_string(k)).c_str()));
            }
        }
        // Runs last, on complete tables and indexes, so it can add rows that refer to the versions
        // above, replace an index or build keys from the attributes.
        if (f.extra) f.extra();
        stv::disconnect();
    }

    // The lock mode is set on the connection just opened, so the two calls must stay in this
    // order. A failure of either gives false.
    bool open(const std::string& db) {
        return dbu_open_db(conn(db).c_str(), 1) && dbu_set_lock_mode(0);
    }
    // Gives -1 when the database could not be opened, and otherwise the result of the upgrade, 1
    // for done and 0 for refused or failed. Tests that expect 0 thereby also prove that the open
    // worked. The database is closed in both outcomes.
    int upgrade(const std::string& db) {
        if (!open(db)) return -1;
        const int r = update_schema_default(conn(db).c_str());
        dbu_close();
        return r;
    }

    // Every schema entry and row of the database file.
    std::string snapshot(const std::string& db) {
        // A separate read-only SQLite handle, so the picture does not depend on the client layer
        // under test or on a connection being open.
        sqlite3* h = nullptr;
        std::string out;
        if (sqlite3_open_v2(env_->db_file(db).c_str(), &h, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK)
            return "cannot open";
        // Gives the rows of a query as sorted lines, each column closed by `|` and NULL as N.
        // Sorting makes two snapshots equal when the rows are, whatever order the file stores them
        // in. Texts are taken with their byte length, so zero bytes inside them count too.
        auto all = [&](const std::string& sql) {
            std::vector<std::string> rows;
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
            while (st && sqlite3_step(st) == SQLITE_ROW) {
                std::string line;
                for (int c = 0; c < sqlite3_column_count(st); ++c) {
                    const unsigned char* t = sqlite3_column_text(st, c);
                    line += t ? std::string(reinterpret_cast<const char*>(t),
                                            sqlite3_column_bytes(st, c))
                              : "N";
                    line += '|';
                }
                rows.push_back(line);
            }
            sqlite3_finalize(st);
            std::sort(rows.begin(), rows.end());
            return rows;
        };
        std::vector<std::string> tables;
        for (const std::string& r : all("select type, name, sql from sqlite_schema")) {
            out += r + "\n";
            // Picks the name out of a line such as `table|bind|create table ...`. The prefix is 6
            // bytes and the next bar is at 10, so 4 bytes from offset 6 give `bind`. Index lines
            // do not begin with `table|` and are passed over.
            if (r.rfind("table|", 0) == 0) tables.push_back(r.substr(6, r.find('|', 6) - 6));
        }
        for (const std::string& t : tables)
            for (const std::string& r : all("select * from \"" + t + "\""))
                out += t + ":" + r + "\n";
        sqlite3_close(h);
        return out;
    }

    // The converted database as its golden text: every object table sorted,
    // releases as names, acc_key_k as (attribute, value), a negative
    // has_next_bs as "neg", control row 2 (the path) left out; then the
    // schema's table and index names.
    std::string render(const std::string& db) {
        sqlite3* h = nullptr;
        if (sqlite3_open_v2(env_->db_file(db).c_str(), &h, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK)
            return "cannot open";
        std::string out;
        // Appends one titled section with sorted rows. A query that cannot be prepared, for
        // example because a column is absent, puts SQLite's message into the text instead, so the
        // comparison with the golden shows the reason.
        auto table = [&](const std::string& title, const std::string& sql) {
            std::vector<std::string> rows;
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
                out += title + ": " + sqlite3_errmsg(h) + "\n";
                return;
            }
            while (sqlite3_step(st) == SQLITE_ROW) {
                std::string line;
                for (int c = 0; c < sqlite3_column_count(st); ++c) {
                    if (c) line += '|';
                    line += shown(sqlite3_column_text(st, c), sqlite3_column_bytes(st, c));
                }
                rows.push_back(line);
            }
            sqlite3_finalize(st);
            std::sort(rows.begin(), rows.end());
            out += "[" + title + "]\n";
            for (const std::string& r : rows) out += r + "\n";
        };
        // Key numbers depend on the order in which keys were inserted, so each slot is printed by
        // what it refers to. A slot pointing at the row for member_status with value abc prints
        // `(member_status, abc)`. A number that has no acckeys row falls back to the bare number,
        // and NULL prints as N.
        std::string keys;
        for (int k = 0; k <= 9; ++k) {
            const std::string c = "c.acc_key_" + std::to_string(k);
            keys +=
                ", coalesce((select '(' || attr_name || ', ' || coalesce(attr_value, 'N') || ')' "
                "from "
                "acckeys a where a.acc_key = " +
                c + "), " + c + ")";
        }
        table("tables",
              "select name from sqlite_schema where type = 'table' and name not like 'sqlite%'");
        table("indexes",
              "select name || ' on ' || tbl_name from sqlite_schema where type = "
              "'index' and sql is not null");
        table("control", "select id, nextid, info from control where id <> 2");
        table("release", "select name from release");
        table("acckeys", "select attr_name, attr_value from acckeys");
        table("compver",
              "select c.id, status, create_time, modify_time, owner, is_asm, is_model, "
              "subsystem, cvtype, c.name, version, is_product, ui_info, (select r.name from "
              "release r where r.id = c.release), has_cvtype, has_model, has_super_type" +
                  keys + " from compver c");
        table("attrib",
              "select id, name, modify_time, textval, binval, strval, intval, floatval, "
              "is_attr_of, has_attype from attrib");
        table("bind", "select * from bind");
        table("bsite",
              "select id, tag, info, ui_info, is_bsite_of, has_bstype, case when has_next_bs < 0 "
              "then 'neg' else has_next_bs end from bsite");
        table("relate", "select * from relate");
        sqlite3_close(h);
        return out;
    }

    // An output with the connection name and server as placeholders.
    std::string placeholders(std::string text, const std::string& db) const {
        // The connection name must be replaced before the server name, because it contains the
        // server. The other order would change its second half first, and the full name would no
        // longer be found. Each search starts again from the beginning, so a placeholder must not
        // contain the text it stands in for.
        for (const auto& [from, to] : {std::pair{conn(db), std::string("<db>@<server>")},
                                       std::pair{env_->server(), std::string("<server>")}})
            for (std::size_t at; (at = text.find(from)) != std::string::npos;)
                text.replace(at, from.size(), to);
        return text;
    }

    // Reads the first column of a query on the open connection, NULL as N, and sorts it so that
    // tests can compare against a literal list. The cursor name is the same for all calls and is
    // closed before returning, so calls can follow one another.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        EXPECT_TRUE(stv::declare_static("col_c", sql)) << sql;
        EXPECT_TRUE(stv::open("col_c"));
        stv::Row r;
        while (stv::fetch("col_c", r)) out.push_back(r.is_null(0) ? "N" : std::string(r.bytes(0)));
        stv::close("col_c");
        std::sort(out.begin(), out.end());
        return out;
    }
    // For queries that give one number. A NULL comes back as -1, so a test that expects a real id
    // fails on a column the upgrade left unset.
    long one(const std::string& sql) {
        stv::Row r;
        EXPECT_TRUE(stv::select_one(sql, {}, r)) << sql;
        return r.is_null(0) ? -1 : r.integer(0);
    }

    // The converted 4.3 database, checked on the open connection.
    void expect_converted() {
        // The empty name comes from the NULL release attribute of 10004. The orphan release, which
        // has no version, adds no further name.
        EXPECT_EQ(column("select name from release"),
                  (std::vector<std::string>{"", "R1", value_of(70)}));
        EXPECT_EQ(one("select count(*) from compver where release = (select id from release "
                      "where name = '" +
                      value_of(70) + "') and id = 10003"),
                  1);
        EXPECT_EQ(one("select is_product from compver where id = 10002"), 1);
        EXPECT_EQ(one("select count(*) from attrib where name in ('release', 'is_product')"), 0);
        // Three equal relations from 10002 to 10003 are reduced to one, and the relation from
        // 10003 to 10004 stays, which makes 2.
        EXPECT_EQ(one("select count(*) from relate"), 2);
        EXPECT_EQ(one("select count(*) from bind where wa_time = 0"), 3);
        // systables lists the system's own tables too, so names beginning with sys or sqlite are
        // dropped before the comparison. The exact list also proves that element and product are
        // gone.
        std::vector<std::string> tables;
        for (const std::string& t : column("select tabname from systables"))
            if (t.rfind("sys", 0) != 0 && t.rfind("sqlite", 0) != 0) tables.push_back(t);
        EXPECT_EQ(tables, (std::vector<std::string>{"acckeys", "attrib", "bind", "bsite", "compver",
                                                    "control", "relate", "release"}));
        EXPECT_EQ(one("select count(*) from sysindices"), 40);
        EXPECT_EQ(std::string(dbu_get_dbversion_d()), "5.0.1");
        EXPECT_EQ(std::string(dbu_get_schema_version()), "0110");
        // The store finds each version's own key, cut as it cuts.
        for (const auto& [id, v] : keyed_) {
            // A key holds at most 255 bytes. For the 300-byte value the cut falls inside a
            // character, and the builder and this lookup must cut at the same byte to agree on one
            // key.
            const std::string key = v.substr(0, 255);
            const int32_t want = dbcv_get_acc_key("member_status", key.c_str());
            EXPECT_GT(want, 0) << id;
            EXPECT_EQ(one("select acc_key_0 from compver where id = " + std::to_string(id)), want)
                << id;
        }
    }

    // The old database as the dump its release wrote: the header of its
    // control rows and every section the header selects, each record in the
    // layout of that release, through the dump module's record writer (the
    // control section empty, as the writer leaves it). The
    // old element and product tables go out as two records each of their
    // own layouts. Leaves the database disconnected.
    std::string old_dump(const std::string& db, const Fixture& f) {
        // The database is read through the client here, and the header is filled before the
        // sections, since dbu_dump_present() decides from the header which sections and fields the
        // release had.
        EXPECT_TRUE(stv::connect(conn(db), stv::Open::Shared));
        DbuDump d;
        d.header.has_version = true;
        d.header.version = f.release;
        // A 4.3 header has no platform entry, and from k43 no schema entry either. Both absences
        // take part in choosing the sections below.
        if (f.release != "4.3") {
            d.header.has_platform = true;
            d.header.platform = "UNIX";
        }
        if (f.schema) {
            d.header.has_schema = true;
            d.header.schema = f.schema;
        }
        const auto sections = dbu_dump_sections();
        d.sections.resize(sections.size());
        for (std::size_t i = 0; i < sections.size(); ++i) {
            const DbuSection& sec = sections[i];
            if (!dbu_dump_present(sec.when, d.header)) continue;
            std::vector<const DbuField*> present;
            for (const DbuField& fl : sec.fields)
                if (dbu_dump_present(fl.when, d.header)) present.push_back(&fl);
            // The writer leaves control empty: the header carries the numbers.
            if (std::string(sec.table) == "control") continue;
            // Two made-up records stand for each such table, with every field set: integers 10002
            // and 10003, the text x for kind s, and t for other kinds. A load must read past them
            // without a trace in the golden text.
            if (sec.discarded) {
                for (int n = 0; n < 2; ++n) {
                    DbuRecord r(sec.fields.size());
                    for (std::size_t c = 0; c < sec.fields.size(); ++c) {
                        const char k = sec.fields[c].kind;
                        r[c].state = DbuValue::SET;
                        r[c].bytes = k == 'i' ? std::to_string(10002 + n) : k == 's' ? "x" : "t";
                    }
                    d.sections[i].push_back(std::move(r));
                }
                continue;
            }
            std::string cols;
            for (const DbuField* fl : present)
                cols += std::string(cols.empty() ? "" : ", ") + fl->column;
            const std::string sql = "select " + cols + " from " + sec.table;
            EXPECT_TRUE(stv::declare_static("dump_c", sql)) << sql;
            EXPECT_TRUE(stv::open("dump_c")) << sql;
            stv::Row row;
            while (stv::fetch("dump_c", row)) {
                // The record has a place for each field of the section, while the query returned
                // just the present ones, so `c` counts apart from `k`. With three fields and the
                // middle one absent, column 1 of the row goes to place 2 of the record, and place
                // 1 keeps its default state.
                DbuRecord r(sec.fields.size());
                int c = 0;
                for (std::size_t k = 0; k < sec.fields.size(); ++k) {
                    const DbuField& fl = sec.fields[k];
                    if (!dbu_dump_present(fl.when, d.header)) continue;
                    const int col = c++;
                    if (row.is_null(col)) {
                        r[k].state = DbuValue::NUL;
                        continue;
                    }
                    r[k].state = DbuValue::SET;
                    if (fl.kind == 'i') {
                        r[k].bytes = std::to_string(row.integer(col));
                    } else if (fl.kind == 'f') {
                        char b[64];
                        std::snprintf(b, sizeof b, "%f", row.real(col));
                        r[k].bytes = b;
                    } else {
                        std::string v(row.bytes(col));
                        const std::string name = std::string(sec.table) + "." + fl.column;
                        // The stores keep one closing zero byte, binaries a length word.
                        if ((name == "attrib.textval" || name == "compver.ui_info") && !v.empty() &&
                            v.back() == '\0')
                            v.pop_back();
                        // Drops the four bytes of the length word in front of a binary. A value
                        // shorter than that word becomes empty.
                        if (fl.kind == 'b') v = v.size() >= 4 ? v.substr(4) : "";
                        r[k].bytes = v;
                    }
                }
                d.sections[i].push_back(std::move(r));
            }
            stv::close("dump_c");
        }
        stv::disconnect();
        std::string text;
        // The writer is reset on both sides of its use, because it is handed the address of the
        // local `text` and must not go on with it after this function returns. Standard output is
        // captured and dropped around the writing.
        dbu_dump::reset_for_tests();
        dbu_dump_set_output_string(&text);
        testing::internal::CaptureStdout();
        EXPECT_EQ(dbu_dump_write_dump(d), 1);
        EXPECT_EQ(dbu_dump_flush(), 1);
        testing::internal::GetCapturedStdout();
        dbu_dump::reset_for_tests();
        return text;
    }

    // An empty database as the administration command's load makes it.
    void create_empty(const std::string& db) {
        // Uses the tool's own routine, so that the load tests start from the tables a real load
        // would find. It leaves a connection open, which is closed here so that the loader can
        // open the database itself.
        ASSERT_TRUE(dump_data::create_database(db, false)) << stv::status().sqlcode;
        stv::disconnect();
    }
    // `table` is put into the query as it stands, so a caller may add a condition, as in `control
    // where id = 3 and info = '0110'`. It opens and closes its own connection and must be called
    // while none is open.
    long count(const std::string& db, const std::string& table) {
        EXPECT_TRUE(stv::connect(conn(db), stv::Open::Shared));
        const long n = one("select count(*) from " + table);
        stv::disconnect();
        return n;
    }

    // Declared before router_, so that even without TearDown the router would be destroyed first
    // and the home directory after it.
    std::unique_ptr<dbutil_fixture::DbuEnv> env_;
    std::unique_ptr<tooltest::ToolRouter> router_;  // the tool programs' administrator record
    std::map<int32_t, std::string> keyed_;
};

// The defaults are the 4.3 layout: a compver table of 15 columns, relate without create_time, bind
// without wa_time, the element and product tables present, and duplicate relations.
const Fixture k43{"4.3", nullptr};

// Checks the conversion in three ways: the messages of the steps, the whole output against its
// golden, and the resulting tables. The missing request to create an index by hand shows that the
// indexes could be made from the deduplicated rows.
TEST_F(UpgradeTest, From43EveryStepRunsAndNothingStopsAtNull) {
    make("u43", k43);
    testing::internal::CaptureStdout();
    ASSERT_EQ(upgrade("u43"), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char* line :
         {"Updating schema from 4.3 database.\n", "Updating tables' next size ...\n",
          "Altering bind table...\n", "Dropping element table...\n", "Altering relate table...\n",
          "Copying 'is_product' attribute to compver table...\n",
          "There are 3 records in relate have the same from_cv (10002) to_cv (10003) name (uses)",
          "Creating acceleration keys for attribute case_preserved_name ",
          "Updating the schema version number to 0110 ...\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("Please create the index"), std::string::npos) << out;
    expect_golden("4.3_stdout", placeholders(out, "u43"));
    ASSERT_TRUE(stv::connect(conn("u43"), stv::Open::Shared));
    expect_converted();
    stv::disconnect();

    // A second run: the S = P warning, no step, no row changed but the numbers.
    const std::string before = snapshot("u43");
    // With the database already at the installed numbers, the output must not announce a table
    // change, and the file must hold the same schema entries and rows as after the first run.
    testing::internal::CaptureStdout();
    ASSERT_EQ(upgrade("u43"), 1);
    const std::string again = testing::internal::GetCapturedStdout();
    EXPECT_EQ(again.find("Altering"), std::string::npos) << again;
    EXPECT_EQ(snapshot("u43"), before);
}

TEST_F(UpgradeTest, ChecksFailBeforeAnyChange) {
    // In the first two cases the database's schema 0111 is above the installed 0110. In the third,
    // the database's number is in range, but there is no installed schema number to compare it
    // with, and the release text 5.0.1 is reported in its place.
    struct Case {
        const char* release;
        const char* schema;
        bool no_schema_file;
        const char* message;
    } cases[] = {
        {"7.0", "0111", false, "Schema update for database version '7.0' is not supported\n"},
        {"6.2", "0111", false, "Schema update for database version '6.2' is not supported\n"},
        {"6.2", "0109", true,
         "Installed schema version '5.0.1' is not a schema number; cannot update.\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string db = "chk" + std::to_string(n++);
        // Apart from the two version numbers this is a complete current database, so the refusal
        // can come from the numbers and not from a table or column that is absent.
        Fixture f{c.release, c.schema};
        f.current_compver = true;
        f.relate_time = true;
        f.bind_wa = true;
        f.element = false;
        f.release_table = true;
        f.acckeys = true;
        make(db, f);
        // SetUp writes this file once and nothing here puts it back, so the case that removes it
        // has to be the last. The reset that follows makes the product layer read its files anew
        // instead of using what it read before.
        if (c.no_schema_file) std::remove((env_->prod().home() + "/etc/dbschema.ver").c_str());
        prod_reset_for_tests();
        const std::string before = snapshot(db);
        testing::internal::CaptureStderr();
        // The result must be 0 and not the -1 of upgrade() for a database that did not open, so
        // the refusal comes from the version check.
        EXPECT_EQ(upgrade(db), 0) << db;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << db << ": " << err;
        EXPECT_EQ(snapshot(db), before) << db;
    }
}

TEST_F(UpgradeTest, From0102DuplicateReleasesAndTheCvtypeIndex) {
    Fixture f{"5.0", "0102"};
    f.old_compver15 = false;
    f.relate_time = true;
    f.bind_wa = true;
    f.element = false;
    f.release_table = true;
    f.duplicates = true;
    make("u102", f);
    ASSERT_TRUE(stv::connect(conn("u102"), stv::Open::Shared));
    // Two releases share a name, and version 10004 refers to the second. The upgrade must keep id
    // 1 and turn the reference from 2 to 1, since removing row 2 alone would leave the version
    // pointing at nothing.
    exec("insert into release (id, name) values (1, 'R1')");
    exec("insert into release (id, name) values (2, 'R1')");
    exec("update compver set release = 2 where id = 10004");
    stv::disconnect();
    testing::internal::CaptureStdout();
    ASSERT_EQ(upgrade("u102"), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("There are 2 records in release have the same name (R1)... Fixed\n"),
              std::string::npos)
        << out;
    ASSERT_TRUE(stv::connect(conn("u102"), stv::Open::Shared));
    EXPECT_EQ(one("select release from compver where id = 10004"), 1);
    EXPECT_EQ(one("select count(*) from sysindices where idxname = 'cv_has_cvtype'"), 0);
    EXPECT_EQ(one("select count(*) from sysindices where idxname = 'cv_cvtype'"), 1);
    // Of the three equal relations made with times 30, 10 and 20, the one with 30 must be left.
    EXPECT_EQ(one("select create_time from relate where to_cv = 10003"), 30);
    EXPECT_EQ(one("select count(*) from sysindices"), 40);
    // Each index found must also be one the catalogue can identify by name, so a leftover of the
    // old release fails here even if the total were right.
    for (const std::string& i : column("select idxname from sysindices"))
        EXPECT_GT(dbinx_identify(i.c_str()), 0) << i;
    stv::disconnect();
}

TEST_F(UpgradeTest, From0106TheTaskKeysMoveWithTheMaximumId) {
    Fixture f{"6.1", "0106"};
    f.current_compver = true;
    f.relate_time = true;
    f.bind_wa = true;
    f.element = false;
    f.release_table = true;
    f.acckeys = true;
    f.task_table = true;
    f.duplicates = false;
    make("u106", f);
    ASSERT_TRUE(stv::connect(conn("u106"), stv::Open::Shared));
    exec("create unique index release_from_name on release (name)");
    // The ids 999 and 2000 lie far enough apart that the rows are moved by separate windows of the
    // copy. The entry for the second task-key window in kPoints, which lets one insert pass and
    // strikes the next, depends on that.
    exec(
        "insert into automatic_task_key (id, name, modify_time, textval, strval, intval, "
        "floatval, is_attr_of, has_attype) values (999, 'automatic_task_key', 1, 'x', 'T1', 0, "
        "0, 10002, 1)");
    exec(
        "insert into automatic_task_key (id, name, modify_time, textval, strval, intval, "
        "floatval, is_attr_of, has_attype) values (2000, 'automatic_task_key', 1, 'x', 'T2', 0, "
        "0, 10003, 1)");
    stv::disconnect();
    ASSERT_EQ(upgrade("u106"), 1);
    ASSERT_TRUE(stv::connect(conn("u106"), stv::Open::Shared));
    EXPECT_EQ(column("select strval from attrib where name = 'automatic_task_key'"),
              (std::vector<std::string>{"T1", "T2"}));
    EXPECT_EQ(one("select count(*) from systables where tabname = 'automatic_task_key'"), 0);
    // Slot 7 belongs to automatic_task_key. The key must come from the row that was moved into
    // attrib, since the old table is gone by then.
    EXPECT_EQ(one("select acc_key_7 from compver where id = 10003"),
              dbcv_get_acc_key("automatic_task_key", "T2"));
    stv::disconnect();
}

// One fixture per release and schema the upgrade takes: each converts to
// its golden text, with the catalogue's tables and indexes only.
struct Golden {
    // Serves as the golden file's name, as the trace shown on a failure, and as the name by which
    // the crash test finds its 0106 fixture, so a rename has to be made in all three places.
    const char* name;
    Fixture f;
};

// `exec` and `keys` are passed in because this is a free function and the test's exec() is a
// protected member. The `extra` functions run much later, inside make(), when this function has
// returned, so they capture the callbacks and strings by value.
std::vector<Golden> golden_fixtures(const std::function<void(const std::string&)>& exec,
                                    const std::function<void(int, int)>& keys) {
    // The common base from 6.0 on: the current compver layout, a release table, an acckeys table
    // and no duplicates. Callers change what their schema number needs on top of it.
    auto later = [](const char* rel, const char* schema) {
        Fixture f{rel, schema};
        f.current_compver = true;
        f.relate_time = true;
        f.bind_wa = true;
        f.element = false;
        f.release_table = true;
        f.acckeys = true;
        f.duplicates = false;
        return f;
    };
    const std::string task_cols =
        "insert into automatic_task_key (id, name, modify_time, textval, strval, intval, "
        "floatval, is_attr_of, has_attype) values ";
    std::vector<Golden> out;
    out.push_back({"4.3", Fixture{"4.3", nullptr}});
    {
        // Differs from 4.3 by having a schema number and by an empty relate table, so the same
        // early layout is also converted without relations to reduce.
        Fixture f{"4.4.1", "0099"};
        f.duplicates = false;
        out.push_back({"4.4.1_0099", f});
    }
    {
        Fixture f{"5.0", "0102"};
        f.old_compver15 = false;
        f.relate_time = true;
        f.bind_wa = true;
        f.element = false;
        f.release_table = true;
        f.extra = [exec] {
            exec("insert into release (id, name) values (1, 'R1')");
            exec("insert into release (id, name) values (2, 'R1')");
            exec("update compver set release = 2 where id = 10004");
        };
        out.push_back({"5.0_0102", f});
    }
    {
        Fixture f{"5.1", "0104"};
        f.old_compver15 = false;
        f.relate_time = true;
        f.bind_wa = true;
        f.element = false;
        f.release_table = true;
        f.task_table = true;
        f.duplicates = false;
        f.extra = [exec] {
            exec("create unique index release_from_name on release (name)");
            exec("create index cv_release on compver (release, is_product)");
        };
        out.push_back({"5.1_0104", f});
    }
    {
        Fixture f = later("6.0", "0105");
        f.task_table = true;
        f.extra = [exec, keys] {
            exec("create unique index release_from_name on release (name)");
            // Builds keys for slots 0 to 4. The later fixtures go to slot 6 for 0106 and to slot 8
            // from 0108 on, so each starts with the slots above its own range unfilled.
            keys(0, 4);
        };
        out.push_back({"6.0_0105", f});
    }
    {
        Fixture f = later("6.1", "0106");
        f.task_table = true;
        f.extra = [exec, keys, task_cols] {
            exec("create unique index release_from_name on release (name)");
            keys(0, 6);
            exec(task_cols + "(999, 'automatic_task_key', 1, 'x', 'T1', 0, 0, 10002, 1)");
            exec(task_cols + "(2000, 'automatic_task_key', 1, 'x', 'T2', 0, 0, 10003, 1)");
        };
        out.push_back({"6.1_0106", f});
    }
    {
        Fixture f = later("6.2", "0108");
        f.extra = [exec, keys] {
            exec("create unique index release_from_name on release (name)");
            // Replaces the index that make() created under this name by a plain one on owner
            // alone, so the name exists but the definition is set by hand for this schema.
            exec("drop index cv_owner");
            exec("create index cv_owner on compver (owner)");
            keys(0, 8);
        };
        out.push_back({"6.2_0108", f});
    }
    {
        Fixture f = later("6.2", "0109");
        // Relations can still be repeated at 0109, because the unique index over from_cv, to_cv
        // and name appears in the 0110 fixture and not here. The upgrade has to reduce them.
        f.duplicates = true;
        f.extra = [exec, keys] {
            exec("create unique index release_from_name on release (name)");
            keys(0, 8);
        };
        out.push_back({"6.2_0109", f});
    }
    {
        Fixture f = later("7.0", "0110");
        f.extra = [exec, keys] {
            exec("create unique index release_from_name on release (name)");
            // A unique index cannot be created over repeated rows, so this fixture needs the empty
            // relate table that later() asks for.
            exec("create unique index relate_from_to_name on relate (from_cv, to_cv, name)");
            keys(0, 8);
        };
        out.push_back({"7.0_0110", f});
    }
    return out;
}

TEST_F(UpgradeTest, EveryFixtureConvertsToItsGolden) {
    const auto fixtures =
        golden_fixtures([this](const std::string& sql) { exec(sql); },
                        [](int from, int to) {
                            for (int k = from; k <= to; ++k) {
                                // The builder's messages are captured here and dropped. GoogleTest
                                // allows one capture per stream at a time, so make(), which calls
                                // this through `extra`, must run before the test starts its own
                                // capture.
                                testing::internal::CaptureStdout();
                                testing::internal::CaptureStderr();
                                EXPECT_EQ(dbu_create_acc_keys(dbu_get_acc_key_name(k), k), 1) << k;
                                testing::internal::GetCapturedStdout();
                                testing::internal::GetCapturedStderr();
                            }
                        });
    int n = 0;
    for (const Golden& g : fixtures) {
        SCOPED_TRACE(g.name);
        const std::string db = "gold" + std::to_string(n++);
        make(db, g.f);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int r = upgrade(db);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r, 1) << out << err;
        EXPECT_EQ(err.find("Please create the index"), std::string::npos) << err;
        EXPECT_EQ(err.find("Unable to"), std::string::npos) << err;
        // The file is read before the connection below is opened, so the golden text shows what
        // upgrade() left when it closed the database.
        const std::string text = render(db);
        expect_golden(g.name, text);
        ASSERT_TRUE(stv::connect(conn(db), stv::Open::Shared));
        EXPECT_EQ(one("select count(*) from sysindices"), 40);
        EXPECT_EQ(std::string(dbu_get_schema_version()), "0110");
        stv::disconnect();
    }
}

// Where the 4.3 upgrade is made to fail or die: afterwards the database is
// as it was, and a clean re-run converts it.
struct Point {
    // `target` is the statement or cursor text the fault is matched with and `op` the kind of
    // call. `skip` is how many matches pass first: 0 strikes the first, 100 the 101st.
    const char* what;
    stv::testing::Op op;
    const char* target;
    int skip;
    bool task = false;  // on the 0106 fixture, whose task keys move in windows
};
// The points lie in different steps, from the table copies to the final control rows, so a step
// that committed on its own would show up as a changed snapshot. The numbers to skip follow from
// the rows of make(), and a changed row there can move a point or keep it from being reached.
const Point kPoints[] = {
    {"relate copy window", stv::testing::Op::Immediate, "insert into newrelate", 0},
    {"101st is_product update", stv::testing::Op::Static, "update compver set is_product", 100},
    {"second removal window", stv::testing::Op::Static,
     "delete from attrib where attrib . name = 'release'", 1},
    // Slot 0 inserts five keys first (four values and NULL); slots 1 and 2 have none.
    {"a slot-3 key insert", stv::testing::Op::Static, "insert into acckeys", 5},
    {"second task-key window", stv::testing::Op::Immediate,
     "insert into attrib (name, modify_time, textval", 1, true},
    {"insert after a dedupe delete", stv::testing::Op::Static, "insert into relate", 0},
    {"row-3 write after row 1", stv::testing::Op::Static, "insert into control", 0},
};

TEST_F(UpgradeTest, FailuresAndKillsLeaveTheDatabaseAsItWas) {
    Fixture f43 = k43;
    // The fault at the 101st is_product update needs more than 100 versions with that attribute.
    // Version 10002 has one, and these 110 bring the total to 111.
    f43.extra_products = 110;
    const auto fixtures = golden_fixtures([this](const std::string& sql) { exec(sql); },
                                          [](int from, int to) {
                                              testing::internal::CaptureStdout();
                                              testing::internal::CaptureStderr();
                                              for (int k = from; k <= to; ++k)
                                                  dbu_create_acc_keys(dbu_get_acc_key_name(k), k);
                                              testing::internal::GetCapturedStdout();
                                              testing::internal::GetCapturedStderr();
                                          });
    // The result of the search is dereferenced at once, so a fixture named 6.1_0106 has to be in
    // the list. The fixture is copied, together with its `extra` function.
    const Fixture f106 = std::find_if(fixtures.begin(), fixtures.end(), [](const Golden& g) {
                             return std::string(g.name) == "6.1_0106";
                         })->f;
    int n = 0;
    for (const Point& p : kPoints) {
        const Fixture& f = p.task ? f106 : f43;
        for (const bool kill : {false, true}) {
            const std::string db = "crash" + std::to_string(n++);
            make(db, f);
            const std::string before = snapshot(db);
            // After p.skip matches have passed, the fault strikes once. The same point is used
            // twice, as a statement that returns an error and as a process that dies there.
            stv::testing::Fault fault{
                p.target,
                p.op,
                -999,
                -1,
                p.skip,
                1,
                kill ? stv::testing::Action::Kill : stv::testing::Action::Fail};
            if (kill) {
                // The upgrade runs in a child, so the kill takes that process and not the test.
                // make() has disconnected, so no open connection is shared across the fork.
                const pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    testing::internal::CaptureStdout();
                    // The child leaves through _exit, so it does not run the fixture's
                    // destructors, which would stop the parent's router. Status 3 means no open, 0
                    // or 1 an upgrade that reached its end, and each of these fails the check for
                    // SIGKILL below.
                    if (!open(db)) _exit(3);
                    stv::testing::inject(fault);
                    _exit(update_schema_default(conn(db).c_str()) ? 0 : 1);
                }
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                    << p.what << " status " << status;
            } else {
                // The fault is set after the open, so that it cannot strike a statement of the
                // open itself, and cleared before the close, so that closing and the later run are
                // undisturbed.
                ASSERT_TRUE(open(db));
                stv::testing::inject(fault);
                testing::internal::CaptureStdout();
                testing::internal::CaptureStderr();
                EXPECT_EQ(update_schema_default(conn(db).c_str()), 0) << p.what;
                testing::internal::GetCapturedStdout();
                const std::string err = testing::internal::GetCapturedStderr();
                EXPECT_EQ(err.find("Can not drop"), std::string::npos) << err;
                stv::testing::clear_faults();
                dbu_close();
            }
            // The comparison covers the schema entries as well as the rows, so a half-made table
            // such as newrelate or an index dropped too early is noticed too.
            EXPECT_EQ(snapshot(db), before) << p.what << (kill ? " killed" : " failed");
            EXPECT_EQ(dbu_active(conn(db).c_str()), 2) << p.what;
            testing::internal::CaptureStdout();
            EXPECT_EQ(upgrade(db), 1) << p.what;
            testing::internal::GetCapturedStdout();
            // The 0106 fixture is the unchanged golden one and can be compared as a whole. The 4.3
            // database here has 110 more versions than its golden, so its conversion is checked by
            // queries instead.
            if (p.task) {
                expect_golden("6.1_0106", render(db));
                continue;
            }
            ASSERT_TRUE(stv::connect(conn(db), stv::Open::Shared));
            expect_converted();
            stv::disconnect();
        }
    }
}

TEST_F(UpgradeTest, ASwallowedPutGivesTheCountMismatch) {
    make("swallow", k43);
    const std::string before = snapshot("swallow");
    ASSERT_TRUE(open("swallow"));
    // The first put passes and the second is reported as done without storing its row. Of the 3
    // bindings made by make(), 2 reach the new table, and comparing the two totals is what reveals
    // it, as no call returned an error.
    stv::testing::Fault fault{
        "put_bindings_c", stv::testing::Op::Put, 0, 0, 1, 1, stv::testing::Action::Swallow};
    stv::testing::inject(fault);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(update_schema_default("swallow"), 0);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Total records of bind 3 does not match total records of newbind 2.\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Failed on altering bind table...\n"), std::string::npos) << err;
    dbu_close();
    // The count mismatch must undo the whole upgrade, including the steps that had already
    // succeeded before bind.
    EXPECT_EQ(snapshot("swallow"), before);
}

// The builder's long values, with no work open and inside an upgrade's level.
TEST_F(UpgradeTest, KeyBuilderLongValues) {
    Fixture f{"6.2", "0110"};
    f.current_compver = true;
    f.relate_time = true;
    f.bind_wa = true;
    f.element = false;
    f.release_table = true;
    f.acckeys = true;
    f.duplicates = false;
    make("keys", f);
    ASSERT_TRUE(open("keys"));
    // Two values sharing their first 64 bytes, two differing only after 255.
    const std::string a = value_of(64) + "-alpha", b = value_of(64) + "-beta";
    // Both are 256 bytes long and differ in the last one, so cutting them to 255 gives one common
    // key. The values `a` and `b` agree in their 64-byte strval and must still get two keys, read
    // from textval.
    const std::string c = std::string(255, 'c') + "1", d = std::string(255, 'c') + "2";
    attr(30001, "platform", &a, 10002);
    attr(30002, "platform", &b, 10003);
    attr(30003, "platform", &c, 10004);
    attr(30004, "platform", &d, 10005);
    // The first pass has the builder open its own unit of work, and the second runs it within a
    // level already started. The second pass builds the slot again over the keys of the first and
    // must arrive at the same references.
    for (const bool nested : {false, true}) {
        const int level = nested ? dbu_start() : 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int built = dbu_create_acc_keys("platform", 4);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(built, 1) << out << err;
        EXPECT_NE(err.find("blob data is longer than 255"), std::string::npos) << err;
        if (nested) {
            ASSERT_EQ(dbu_commit(level), 1);
        }
        // Zero shows that neither pass left a level open: the builder closed what it began, and
        // the outer level went with the commit above.
        EXPECT_EQ(dbu_tx_level(), 0);
        const long ka = one("select acc_key_4 from compver where id = 10002");
        EXPECT_EQ(ka, dbcv_get_acc_key("platform", a.c_str()));
        EXPECT_NE(ka, one("select acc_key_4 from compver where id = 10003"));
        EXPECT_EQ(one("select acc_key_4 from compver where id = 10004"),
                  one("select acc_key_4 from compver where id = 10005"));
        EXPECT_EQ(one("select acc_key_4 from compver where id = 10004"),
                  dbcv_get_acc_key("platform", c.substr(0, 255).c_str()));
    }
    // A 64-byte strval whose textval holds a table label.
    insert(
        "insert into attrib (id, name, modify_time, textval, strval, intval, floatval, "
        "is_attr_of, has_attype) values (30005, 'local_to', 1, ?, ?, 0, 0, 10006, 1)",
        {In::text(std::string("n") + std::string(1, '\0')), In::varchar(value_of(64))});
    dbu_close();
    const std::string before = snapshot("keys");
    ASSERT_TRUE(open("keys"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The strval is full at 64 bytes, so it could be a cut value and textval has to be read. The
    // text found there is a bare `n` that dutl_asc2dval cannot convert, and the builder must then
    // fail as a whole and leave the database unchanged.
    EXPECT_EQ(dbu_create_acc_keys("local_to", 2), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("dutl_asc2dval failed\n"),
              std::string::npos);
    dbu_close();
    EXPECT_EQ(snapshot("keys"), before);
}

// The real program: its command line and the attribute repair.
TEST_F(UpgradeTest, ProgramAndAttributeRepair) {
    const std::string prog = env_->prod().install_program(prod_build_path("bin/vrxdb_update"),
                                                          "bin/dbutil/vrxdb_update");
    Fixture f{"7.0", "0110"};
    f.current_compver = true;
    f.relate_time = true;
    f.bind_wa = true;
    f.element = false;
    f.release_table = true;
    f.acckeys = true;
    f.duplicates = false;
    make("attrs", f);
    ASSERT_TRUE(stv::connect(conn("attrs"), stv::Open::Shared));
    // Four cases of the resolver attribute. A real name becomes the owner of its version, while an
    // empty value, a NULL one and the text `<Uninitialized>` must leave the owner alice.
    const std::string bob = "bob", empty, unset = "<Uninitialized>";
    attr(40001, "resolver", &bob, 10002);
    attr(40002, "resolver", &empty, 10003);
    attr(40003, "resolver", nullptr, 10004);
    attr(40004, "resolver", &unset, 10005);
    // All attributes are first set older than the versions' modify_time of 20. Then those of 10006
    // and 10007 are made newer, so just these two versions are raised, to 50 and 70, and 10002
    // stays at 20.
    exec("update attrib set modify_time = 5");
    exec("update attrib set modify_time = 50 where is_attr_of = 10006");
    exec("update attrib set modify_time = 70 where is_attr_of = 10007");
    stv::disconnect();

    // An option without its dash must be refused with the usage text and not be taken for
    // something else.
    const auto usage = prod_run({prog, conn("attrs"), "a"});
    EXPECT_EQ(usage.status, 1);
    EXPECT_NE(usage.err.find("usage: "), std::string::npos) << usage.err;
    const auto nodir = prod_run({prog, env_->prod().root() + "/nowhere", "-a"});
    EXPECT_EQ(nodir.status, 1);
    EXPECT_NE(nodir.err.find("Could not determine the database name from the path"),
              std::string::npos)
        << nodir.err;

    env_->clear_log();
    const auto r = prod_run({prog, conn("attrs"), "-x"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Updated a total of 2 objects\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Database attribute update completed successfully.\n"), std::string::npos);
    ASSERT_TRUE(stv::connect(conn("attrs"), stv::Open::Shared));
    EXPECT_EQ(column("select owner from compver where id in (10002, 10003, 10004, 10005)"),
              (std::vector<std::string>{"alice", "alice", "alice", "bob"}));
    EXPECT_EQ(one("select modify_time from compver where id = 10006"), 50);
    EXPECT_EQ(one("select modify_time from compver where id = 10007"), 70);
    EXPECT_EQ(one("select modify_time from compver where id = 10002"), 20);
    stv::disconnect();

    // A directory with db/stolvardb names the database; 7.0 / 0110 runs no step.
    const std::string dir = env_->prod().root() + "/dbdir";
    // The path is relative to the product home, and going up one level reaches the root under
    // which `dir` lies. The file holds the connection name, which is how the program gets from a
    // directory to a database.
    env_->prod().write("../dbdir/db/stolvardb", conn("attrs") + "\n");
    const auto up = prod_run({prog, dir});
    EXPECT_EQ(up.status, 0) << up.out << up.err;
    EXPECT_NE(up.out.find("Database schema update completed successfully.\n"), std::string::npos)
        << up.out;
}

// The real program on the 4.3 database by its connection name: the golden
// output, then a second run that changes no row; and the program killed
// while it copies is_product leaves the old database or the golden one.
TEST_F(UpgradeTest, ProgramUpgradesAndSurvivesAKill) {
    const std::string prog = env_->prod().install_program(prod_build_path("bin/vrxdb_update"),
                                                          "bin/dbutil/vrxdb_update");
    make("demo", k43);
    const auto r = prod_run({prog, conn("demo")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Read here without expect_golden(), because the program prints one line before and one line
    // after the text that the upgrade called in the test process prints.
    const std::string path = golden_path("4.3_stdout");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream want;
    want << in.rdbuf();
    EXPECT_EQ(placeholders(r.out, "demo"), "set lock mode to wait\n" + want.str() +
                                               "Database schema update completed successfully.\n");
    const std::string gold = render("demo");
    expect_golden("4.3", gold);
    const std::string after = snapshot("demo");
    const auto again = prod_run({prog, conn("demo")});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.out.find("Altering"), std::string::npos) << again.out;
    EXPECT_EQ(snapshot("demo"), after);

    make("killed", k43);
    const std::string before = snapshot("killed");
    // The kill follows a line of output and is not tied to a statement, so how far the program got
    // varies. That is why two end states are accepted below, in contrast to the faults of kPoints.
    const Killed k =
        kill_at_line({prog, conn("killed")}, "Copying 'is_product' attribute to compver table...");
    ASSERT_TRUE(k.seen) << k.out;
    EXPECT_TRUE(WIFSIGNALED(k.status) && WTERMSIG(k.status) == SIGKILL) << k.status;
    const std::string now = snapshot("killed");
    EXPECT_TRUE(now == before || render("killed") == gold) << now;
    // Works from either state: on the old database it converts, and on a converted one it has no
    // step to run. Both must end in the golden text.
    const auto rerun = prod_run({prog, conn("killed")});
    EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
    EXPECT_EQ(render("killed"), gold);
}

// -a: one commit per raised version, and a kill at the second raise leaves
// the first committed; a re-run raises the rest.
TEST_F(UpgradeTest, AttributeRepairCommitsPerVersionAndResumes) {
    Fixture f{"7.0", "0110"};
    f.current_compver = true;
    f.relate_time = true;
    f.bind_wa = true;
    f.element = false;
    f.release_table = true;
    f.acckeys = true;
    f.duplicates = false;
    // Makes the attributes of three versions newer than the versions' modify_time of 20, so
    // exactly 10005, 10006 and 10007 are to be raised.
    f.extra = [this] {
        exec("update attrib set modify_time = 5");
        exec("update attrib set modify_time = 50 where is_attr_of = 10005");
        exec("update attrib set modify_time = 60 where is_attr_of = 10006");
        exec("update attrib set modify_time = 70 where is_attr_of = 10007");
    };
    make("rep", f);
    const std::string raised = "update compver set modify_time = ? where id = ?";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        testing::internal::CaptureStdout();
        if (!open("rep")) _exit(3);
        // One raise passes and the second kills the process. The fault is matched with the full
        // statement text in `raised`, which is also what the log is searched for later, so both
        // follow a change of that statement together.
        stv::testing::inject(stv::testing::Fault{raised, stv::testing::Op::Static, -999, -1, 1, 1,
                                                 stv::testing::Action::Kill});
        _exit(update_attributes() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(stv::connect(conn("rep"), stv::Open::Shared));
    // The first raise was committed on its own and survived, while the second is not in the
    // database. Which of the three versions it is does not matter here.
    EXPECT_EQ(one("select count(*) from compver where modify_time > 20"), 1);
    stv::disconnect();

    // Empties the statement log so that the counts below cover the second run alone. It has 2
    // versions left to raise, because the one already at its new time needs no update.
    env_->clear_log();
    ASSERT_TRUE(open("rep"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(update_attributes(), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Updated a total of 2 objects\n"), std::string::npos) << out;
    dbu_close();
    // The owner statement's commit and one per raised version.
    EXPECT_EQ(env_->count("STATIC " + raised), 2) << env_->log_text();
    // One unit of work for the owner statement and one for each of the 2 remaining versions make
    // 3, and an equal number of commits shows that each one was finished.
    EXPECT_EQ(env_->count("BEGIN WORK"), 3) << env_->log_text();
    EXPECT_EQ(env_->count("COMMIT WORK"), 3) << env_->log_text();
    ASSERT_TRUE(stv::connect(conn("rep"), stv::Open::Shared));
    EXPECT_EQ(column("select modify_time from compver where id in (10005, 10006, 10007)"),
              (std::vector<std::string>{"50", "60", "70"}));
    EXPECT_EQ(one("select modify_time from compver where id = 10002"), 20);
    stv::disconnect();
}

}  // namespace

namespace {

// What no dump carries: 0106's task keys live in a table no dump holds, so
// the moved rows, their keys and slot 7 of the versions are left out of
// both sides. Control row 2 (the path) render() leaves out already.
std::string without_task_keys(const std::string& text) {
    std::istringstream in(text);
    std::string out, line;
    while (std::getline(in, line)) {
        // Drops the attrib rows and the acckeys rows, in which the name is followed by a column
        // bar. In the compver rows the name is followed by a comma, so those lines stay and are
        // changed below.
        if (line.find("automatic_task_key|") != std::string::npos) continue;
        // Turns `|(automatic_task_key, T2)|` into `|N|`, the way render() prints an unset slot.
        // The replaced part ends at the first closing bracket, so the task key values must not
        // contain one.
        for (std::size_t at; (at = line.find("(automatic_task_key, ")) != std::string::npos;)
            line.replace(at, line.find(')', at) + 1 - at, "N");
        out += line + "\n";
    }
    return out;
}

// Reads a golden and never writes one, so the update-mode test stays the source of these files. A
// file that cannot be read gives an empty text, which then fails the comparison.
std::string read_golden(const std::string& name) {
    std::ifstream in(golden_path(name), std::ios::binary);
    std::ostringstream want;
    want << in.rdbuf();
    return want.str();
}

}  // namespace

// Load mode: each old fixture written as the dump its release made, loaded
// by the real loader into an empty database, converts to the update-mode
// golden.
TEST_F(UpgradeTest, OldDumpsLoadToTheirGoldens) {
    // The loader is installed into the product home first, since Stvdbut_load() below is given the
    // database, the server and the dump file but no path to a program.
    env_->prod().install_program(prod_build_path("bin/vrxdb_load_stv"),
                                 "bin/dbutil/vrxdb_load_stv");
    const auto fixtures = golden_fixtures([this](const std::string& sql) { exec(sql); },
                                          [](int from, int to) {
                                              testing::internal::CaptureStdout();
                                              testing::internal::CaptureStderr();
                                              for (int k = from; k <= to; ++k)
                                                  dbu_create_acc_keys(dbu_get_acc_key_name(k), k);
                                              testing::internal::GetCapturedStdout();
                                              testing::internal::GetCapturedStderr();
                                          });
    int n = 0;
    for (const Golden& g : fixtures) {
        // The 0110 fixture is left out because it needs no conversion. The 4.3 one has no schema
        // number, so the null test must come before atoi.
        if (g.f.schema != nullptr && std::atoi(g.f.schema) >= 110) continue;
        SCOPED_TRACE(g.name);
        const std::string old = "old" + std::to_string(n), db = "ld" + std::to_string(n);
        ++n;
        make(old, g.f);
        const std::string text = old_dump(old, g.f);
        DbuHeader h;
        h.has_version = true;
        h.version = g.f.release;
        // Checks the dump itself before it is loaded: the element section has to be there exactly
        // when the header's release falls in the range that had the table.
        EXPECT_EQ(text.find("\ntable element\nrs\n") != std::string::npos,
                  dbu_dump_present(DBU_ONLY_40_TO_45, h));
        const std::string file = env_->prod().root() + "/" + old + ".dmp";
        prod_write_file(file, text);
        create_empty(db);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The database is given as a path and the server apart, unlike the connection name that
        // the programs take on their command line.
        const int r =
            Stvdbut_load(("/data/dbs/" + db).c_str(), env_->server().c_str(), file.c_str(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r, 1) << out << err;
        EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
        // The golden was written by update mode, so equality means that both ways of converting
        // give the same rows. The task keys are taken out of both sides, since the dump could not
        // bring them.
        EXPECT_EQ(without_task_keys(render(db)), without_task_keys(read_golden(g.name)));
        ASSERT_TRUE(stv::connect(conn(db), stv::Open::Shared));
        EXPECT_EQ(one("select count(*) from sysindices"), 40);
        stv::disconnect();
    }
}

// A load of the 4.3 dump killed inside the upgrade loads nothing; the next
// load converts to the golden.
TEST_F(UpgradeTest, ALoadKilledInTheUpgradeLeavesEmptyTables) {
    const std::string load = env_->prod().install_program(prod_build_path("bin/vrxdb_load_stv"),
                                                          "bin/dbutil/vrxdb_load_stv");
    make("old", k43);
    const std::string file = env_->prod().root() + "/old.dmp";
    prod_write_file(file, old_dump("old", k43));
    create_empty("lk");
    // The loader reads the dump from its standard input. The upgrade's messages are watched on
    // descriptor 2, because in a load they come out on the error output.
    const Killed k = kill_at_line({load, conn("lk")},
                                  "Copying 'is_product' attribute to compver table...", file, 2);
    ASSERT_TRUE(k.seen) << k.out << " status " << k.status;
    EXPECT_TRUE(WIFSIGNALED(k.status) && WTERMSIG(k.status) == SIGKILL) << k.status;
    // The line that triggers the kill is printed after the records were read and the conversion
    // had begun, so empty tables prove that loading and converting are committed together or not
    // at all.
    for (const char* t : {"attrib", "bind", "bsite", "compver", "relate", "release", "acckeys"})
        EXPECT_EQ(count("lk", t), 0) << t;
    // The schema number written when the empty database was created is still there, so the
    // database is a valid target and the load below can run without creating it again.
    EXPECT_EQ(count("lk", "control where id = 3 and info = '0110'"), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int r = Stvdbut_load("/data/dbs/lk", env_->server().c_str(), file.c_str(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 1) << out << err;
    EXPECT_EQ(render("lk"), read_golden("4.3"));
}
