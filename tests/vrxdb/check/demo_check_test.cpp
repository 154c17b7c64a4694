// The demonstration through the real programs as children: vrxdb create,
// check of a clean database, a dropped and a wrong index found and
// repaired, a duplicated binding that leaves the database protected, and a
// table repair that keeps every row, id, serial and index.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fixtures/prod_fixture.h"
#include "vrxdb/check/check_fixture.h"

namespace {

using check_fixture::CheckEnv;
using check_fixture::sql_on_file;
using check_fixture::vrxdb;

bool exists(const std::string& p) {
    struct stat sb {};
    return lstat(p.c_str(), &sb) == 0;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string query(const std::string& file, const std::string& sql) {
    std::string out;
    EXPECT_TRUE(sql_on_file(file, sql, &out)) << sql;
    return out;
}

TEST(CheckDemonstration, FindRepairAndProtect) {
    CheckEnv env;
    ASSERT_TRUE(env.ready()) << env.why();
    const std::string dir = env.dir().dbs() + "/A";
    const std::string lock = dir + "/db/DBLOCK";
    const std::string file = env.dir().dbu().db_file("a");

    // 1. create, then a clean check.
    vrxtest::ProdRun r = vrxdb({"create", dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = vrxdb({"check", dir});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "checked out OK")) << r.out;
    EXPECT_FALSE(exists(lock));

    // 2. A dropped index: one warning; repair of the table's indexes.
    const std::string original =
        query(file, "SELECT sql FROM sqlite_schema WHERE name = 'bind_bsasm'");
    ASSERT_FALSE(original.empty());
    ASSERT_TRUE(sql_on_file(file, "DROP INDEX bind_bsasm"));
    r = vrxdb({"check", dir});
    const std::string all = r.out + r.err;
    EXPECT_TRUE(has(all, "Index bind_bsasm does NOT exist!")) << all;
    EXPECT_TRUE(has(all, "database check found 1 warning.")) << all;
    r = vrxdb({"repair", dir, "/i", "bind", "/y"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = vrxdb({"check", dir});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "does NOT exist")) << r.out;
    // A same-named index on other columns is replaced by the catalogue's.
    ASSERT_TRUE(
        sql_on_file(file, "DROP INDEX bind_bsasm; CREATE INDEX bind_bsasm ON bind(wa_time)"));
    r = vrxdb({"repair", dir, "/i", "bind_bsasm", "/y"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(query(file, "SELECT sql FROM sqlite_schema WHERE name = 'bind_bsasm'"), original);
    // An empty index name is every index.
    ASSERT_TRUE(sql_on_file(file, "DROP INDEX bind_childasm; DROP INDEX bind_bsasm"));
    r = vrxdb({"repair", dir, "/i", "", "/y"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(query(file,
                    "SELECT count(*) FROM sqlite_schema WHERE name IN ('bind_childasm', "
                    "'bind_bsasm')"),
              "2");

    // 4 before 3: a table repair keeps the sorted rows, the ids, the next
    // serial and the indexes, and leaves no work table.
    const std::string rows_sql =
        "SELECT group_concat(id || ':' || name || ':' || version, ',') FROM "
        "(SELECT * FROM compver ORDER BY id)";
    const std::string index_sql =
        "SELECT group_concat(name || '=' || sql, ';') FROM (SELECT name, sql FROM sqlite_schema "
        "WHERE tbl_name = 'compver' AND type = 'index' AND sql IS NOT NULL ORDER BY name)";
    const std::string rows = query(file, rows_sql);
    const std::string indexes = query(file, index_sql);
    const std::string serial =
        query(file, "SELECT seq FROM sqlite_sequence WHERE name = 'compver'");
    r = vrxdb({"repair", dir, "/t", "compver", "/y"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(exists(lock));
    EXPECT_EQ(query(file, rows_sql), rows);
    EXPECT_EQ(query(file, index_sql), indexes);
    EXPECT_EQ(query(file, "SELECT seq FROM sqlite_sequence WHERE name = 'compver'"), serial);
    EXPECT_EQ(query(file, "SELECT count(*) FROM sqlite_schema WHERE name = 'newcompver'"), "0");

    // 3. A copy of one binding: the checker's finding, the database left
    // protected, exit 1.
    ASSERT_TRUE(sql_on_file(file, "INSERT INTO bind SELECT * FROM bind LIMIT 1"));
    r = vrxdb({"check", dir});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string found = r.out + r.err;
    EXPECT_TRUE(has(found, "Multiple bindings found")) << found;
    EXPECT_TRUE(has(found, "corrupted with 1 error.")) << found;
    EXPECT_TRUE(has(found, "was left protected")) << found;
    EXPECT_TRUE(exists(lock));
}

// 6. Backup over an orphan binding finishes: its check runs under
// backup's own share locks, so the checker reports and deletes nothing.
TEST(CheckDemonstration, BackupOverAnOrphanBindingFinishes) {
    CheckEnv env;
    ASSERT_TRUE(env.ready()) << env.why();
    const std::string dir = env.dir().dbs() + "/A";
    vrxtest::ProdRun r = vrxdb({"create", dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string file = env.dir().dbu().db_file("a");
    ASSERT_TRUE(sql_on_file(
        file,
        "INSERT INTO bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, "
        "wa_time) SELECT has_asm, has_bound_bs, has_child, (SELECT max(id) + 1000 FROM "
        "compver), create_time, sync_time, wa_time FROM bind WHERE has_parent <> has_asm LIMIT "
        "1"));
    const std::string before = query(file, "SELECT count(*) FROM bind");
    // The pack step's programs.
    env.link("vrxdb_dump_stv", env.dbutil(), "vrxdb_dump_stv");
    vrxtest::prod_make_dirs(env.bindir() + "/util");
    env.link("vrx_zip", env.bindir() + "/util", "vrx_zip");
    ASSERT_EQ(symlink("/usr/bin/bsdtar", (env.bindir() + "/util/bsdtar").c_str()), 0);
    r = vrxdb({"backup", dir, "/t", env.dir().dbs() + "/a.vpk"});
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, 1) << said;  // the check found the orphan
    EXPECT_TRUE(has(said, "not bound in assembly")) << said;
    EXPECT_TRUE(has(said, "is packed")) << said;
    EXPECT_EQ(query(file, "SELECT count(*) FROM bind"), before);
}

TEST(CheckDemonstration, TwcheckForms) {
    CheckEnv env;
    ASSERT_TRUE(env.ready()) << env.why();
    ASSERT_TRUE(env.dir().dbu().create_database("t", true));
    const std::string tw = env.stvdir() + "/bin/twcheck";
    vrxtest::ProdScopedEnv stvdir("STOLVARDIR", env.stvdir().c_str());
    vrxtest::ProdScopedEnv server("STOLVARSERVER", env.server().c_str());
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"-cd", "t:compver"}, 0}, {{"-cd", "t:systables"}, 0},
        {{"-cd", "t:nosuch"}, 1},  {{"-cd", "nodb:compver"}, 1},
        {{"-cD", "t:bind"}, 0},    {{"-cD", "t:nosuch"}, 1},
        {{"-cc", "t"}, 0},         {{"-cI", "t"}, 0},
        {{"-cI", "nodb"}, 1},      {{"-pe"}, 0},
        {{"-cX", "t"}, 2},         {{}, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {tw};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const vrxtest::ProdRun r = vrxtest::prod_run(argv);
        EXPECT_EQ(r.status, c.status) << argv.back() << r.err;
        // No word but a finding's starts with "error" or "warning".
        EXPECT_FALSE(has(r.out, "rror")) << r.out;
    }
    const vrxtest::ProdRun pe = vrxtest::prod_run({tw, "-pe"});
    EXPECT_TRUE(has(pe.out, "t:" + dbdir_fixture::me() + ".compver\n")) << pe.out;
    // An index whose entries no longer match its definition is a finding.
    const std::string file = env.dir().dbu().db_file("t");
    ASSERT_TRUE(
        sql_on_file(file, "INSERT INTO bind (has_asm, has_bound_bs) VALUES (1, 9), (9, 1)"));
    ASSERT_TRUE(sql_on_file(file,
                            "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = "
                            "replace(sql, 'has_bound_bs, has_asm', 'has_asm, has_bound_bs') "
                            "WHERE name = 'bind_bsasm'"));
    const vrxtest::ProdRun bad = vrxtest::prod_run({tw, "-cI", "t"});
    EXPECT_EQ(bad.status, 0) << bad.err;
    EXPECT_TRUE(has(bad.out, "ERROR: ")) << bad.out;
    // Off-line: cannot run.
    env.dir().set_online(false);
    EXPECT_EQ(vrxtest::prod_run({tw, "-cc", "t"}).status, 1);
    env.dir().set_online(true);
}

}  // namespace
