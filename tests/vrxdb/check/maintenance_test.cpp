// repair, shutdown, clr_binvals, update_statistics and
// prepare_admin_user_change on a real database, with recording fakes for
// the tools and the script runner where a case needs to see their argv.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "db/dbutil/dbutil.h"
#include "fixtures/prod_fixture.h"
#include "foundation/os/interrupt.h"
#include "stvclient/stv.h"
#include "vrxdb/check/check_fixture.h"
#include "vrxdb/dbside/stvdb_pauc.h"
#include "vrxdb/vrxdb_info.h"
#include "vrxdb/vrxdb_upd.h"
#include "vrxdb/vrxdbcl.h"
#include "vrxdb/vrxdbpauc.h"
#include "vrxdb/vrxdbre.h"
#include "vrxdb/vrxdbsh.h"

namespace {

using check_fixture::Capture;
using check_fixture::CheckEnv;
using dbdir_fixture::StdinText;
using Args = std::vector<std::string>;

// Uses lstat, so a symbolic link counts as present even when its target is gone. A lookup that
// fails for another reason, such as a directory that cannot be searched, also reads as absent.
bool exists(const std::string& p) {
    struct stat sb {};
    return lstat(p.c_str(), &sb) == 0;
}

// Gives each test its own environment and a fresh database "a". path_ is the database directory,
// conn_ is the name with its server ("a@" plus the server), which the tools get as their first
// argument, and file_ is the database file that some tests read directly, around the client.
class Maintenance : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = std::make_unique<CheckEnv>();
        // A fatal failure in SetUp makes gtest skip the test body, so the bodies may rely on
        // path_, conn_ and file_ being filled. TearDown still runs after such a failure.
        ASSERT_TRUE(env_->ready()) << env_->why();
        path_ = env_->create("a");
        ASSERT_FALSE(path_.empty());
        conn_ = "a@" + env_->server();
        file_ = env_->dir().dbu().db_file("a");
    }
    void TearDown() override {
        // The interrupt flag lives outside the fixture and some tests raise it. Left set, it would
        // reach into the next test of the same process.
        interrupt_ClearFlag();
        env_.reset();
    }
    // The tests take the presence of this file as the sign that a database is protected.
    std::string dblock(const std::string& p) const { return p + "/db/DBLOCK"; }
    std::unique_ptr<CheckEnv> env_;
    std::string path_, conn_, file_;
};

// Both tools are replaced by fakes that succeed and record their arguments, so the test can tell a
// refused repair from one that ran, and can compare the argument lists word by word.
TEST_F(Maintenance, RepairAsksAndRunsTheToolsWithTheirWords) {
    env_->fake(env_->dbutil(), "vrxdb_index_stv", {});
    env_->fake(env_->dbutil(), "vrxdb_table_stv", {});
    // Answers that stop it, and end of input.
    for (const char* answer : {"yes please\n", "n\n", "\n", ""}) {
        // "yes please" is refused although it starts with yes, so the whole answer counts and not
        // its beginning. The empty string stands for end of input, which must refuse like "n" and
        // not wait or go on.
        StdinText in(answer);
        Capture cap;
        EXPECT_EQ(vrxdbre_repair(path_.c_str(), "repair_index", "bind_bsasm", nullptr), 0);
        EXPECT_TRUE(cap.has("ATTENTION:\tThis command will attempt to recover certain\n"));
        EXPECT_TRUE(cap.has("\nCommand terminated by the user.  Exiting vrxdb repair.\n"));
    }
    // Looked at before the accepting answers run, while a single recorded call would still mean
    // that a refused answer reached the tool.
    EXPECT_TRUE(env_->runs("vrxdb_index_stv").empty());
    for (const char* answer : {"Y\n", "YES\n"}) {
        StdinText in(answer);
        Capture cap;
        EXPECT_EQ(vrxdbre_repair(path_.c_str(), "repair_index", "bind_bsasm", nullptr), 1);
        EXPECT_TRUE(cap.has(path_ + " is repaired\n"));
    }
    {
        // With y, standard input is not read: the line stays for the next reader.
        StdinText in("keep\n");
        Capture cap;
        EXPECT_EQ(vrxdbre_repair(path_.c_str(), "repair_index", "", "y"), 1);
        EXPECT_FALSE(cap.has("ATTENTION"));
        // Reading the line back here proves that the repair left it alone. "keep" is also no
        // accepted answer, so a repair that did read it would have returned 0 above.
        char line[16] = {};
        ASSERT_NE(std::fgets(line, sizeof line, stdin), nullptr);
        EXPECT_STREQ(line, "keep\n");
        // The second argument picks the tool: repair_table goes to vrxdb_table_stv and passes
        // -table in place of -index.
        EXPECT_EQ(vrxdbre_repair(path_.c_str(), "repair_table", "compver", "y"), 1);
    }
    const auto idx = env_->runs("vrxdb_index_stv");
    // The three runs are the answers Y and YES and the call given "y" as its last argument. The
    // four refused answers add none.
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(idx[0], (Args{conn_, "-repair", "-v", "-index", "bind_bsasm"}));
    // An empty index name stays an argument of its own. If it were dropped, -index would be the
    // last word and the tool would see a different command.
    EXPECT_EQ(idx[2], (Args{conn_, "-repair", "-v", "-index", ""}));
    const auto tab = env_->runs("vrxdb_table_stv");
    ASSERT_EQ(tab.size(), 1u);
    EXPECT_EQ(tab[0], (Args{conn_, "-repair", "-v", "-table", "compver"}));
    // After the successful repairs no lock may be left, or the database would stay closed to its
    // users.
    EXPECT_FALSE(exists(dblock(path_)));
}

TEST_F(Maintenance, RepairToolFailureStillUnprotects) {
    // The final 1 makes the fake tool fail. The repair must then report the failure and still take
    // its lock away, because a lock left by a failed run would keep users out.
    env_->fake(env_->dbutil(), "vrxdb_table_stv", {}, "", 1);
    Capture cap;
    EXPECT_EQ(vrxdbre_repair(path_.c_str(), "repair_table", "compver", "y"), 0);
    EXPECT_TRUE(cap.has("Could not repair database " + path_ + ".\n"));
    EXPECT_FALSE(exists(dblock(path_)));
    // A release that differs in case only is refused.
    ASSERT_EQ(vrxdb_info_write_value((path_ + "/db/DBINFO").c_str(), "VERSION", "5.0.1X",
                                     (path_ + "/db").c_str()),
              1);
    // Empties the captured text so that the next check cannot be met by output of the first
    // repair.
    cap.clear();
    EXPECT_EQ(vrxdbre_repair(path_.c_str(), "repair_table", "compver", "y"), 0);
    EXPECT_TRUE(cap.has("Incompatible database version: 5.0.1X\n  Expected version: 5.0.1\n"));
}

TEST_F(Maintenance, ShutdownProtectsTheRecordedPathAndRunsTheRunner) {
    const std::string rec = env_->scratch() + "/aci.rec";
    vrxtest::ProdScopedEnv record("VRX_STANDIN_ACI_RECORD", rec.c_str());
    env_->link("vrx_aci", env_->bindir(), "vrx_aci");
    const std::string lib = env_->dir().dbu().home() + "/lib";
    for (const char* l : {"rfclib.a", "adminlib.a", "libAPIqv.a"})
        vrxtest::prod_write_file(lib + "/" + l, "");
    // DBPATH names another database directory: that one is protected.
    const std::string other = env_->create("b");
    // The shutdown is called with path_, but DBINFO now sends it to the directory of "b". The lock
    // and the printed path must both follow the recorded path, which the two checks on dblock tell
    // apart.
    ASSERT_EQ(vrxdb_info_write_value((path_ + "/db/DBINFO").c_str(), "DBPATH", other.c_str(),
                                     (path_ + "/db").c_str()),
              1);
    {
        Capture cap;
        EXPECT_EQ(vrxdbsh_shutdown(path_.c_str()), 1) << cap.all();
        EXPECT_TRUE(cap.has("Brenlow Ostrale Korvane database " + other + " is now inactive.\n"));
        EXPECT_TRUE(cap.has("Use 'vrxdb unprotect' to make it usable again.\n"));
    }
    EXPECT_TRUE(exists(dblock(other)));
    EXPECT_FALSE(exists(dblock(path_)));
    const std::string recorded = vrxtest::prod_read_file(rec);
    for (const std::string& part : {lib + "/rfclib.a", lib + "/adminlib.a", lib + "/libAPIqv.a"}) {
        std::string hex;
        // The record holds arguments as hex, so each library path is turned into two lowercase
        // digits a byte before the search; "/" becomes "2f". The loop variable is unsigned because
        // a negative char would be widened to ffffff and more digits, and the three-byte buffer
        // would cut that to "ff".
        for (unsigned char c : part) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        EXPECT_NE(recorded.find(hex), std::string::npos) << part;
    }
    // A failed runner leaves it protected.
    vrxtest::ProdScopedEnv fail("VRX_STANDIN_ACI_EXIT", "3");
    // Removes the lock left by the first shutdown, so that a lock found at the end can only come
    // from the failing one. Finding it shows that the database is protected before the runner
    // starts and that a failure does not undo this.
    unlink(dblock(other).c_str());
    Capture cap;
    EXPECT_EQ(vrxdbsh_shutdown(path_.c_str()), 0);
    EXPECT_TRUE(cap.has("Database shutdown failed.\nUsers may still be in the database.\n"));
    EXPECT_TRUE(exists(dblock(other)));
}

TEST_F(Maintenance, ClearBinvalsWithTheRealToolAndWithout) {
    // The rows mix set binvals with one that is already NULL, so clearing also meets a row where
    // there is nothing to clear. The insert goes to the database file and not through the client.
    ASSERT_TRUE(check_fixture::sql_on_file(
        file_,
        "INSERT INTO attrib (name, modify_time, textval, binval, intval, is_attr_of, has_attype) "
        "VALUES ('n1', 7, 't1', x'0102', 3, 1, 1), ('n2', 8, 't2', x'0304', 4, 2, 1), "
        "('n3', 9, 't3', NULL, 5, 3, 1)"));
    std::string others;
    // Joins the columns other than binval into one text, which is compared after the clearing. In
    // SQL a NULL in any joined column makes that row's text NULL and group_concat leaves it out,
    // so the inserted rows fill these columns.
    ASSERT_TRUE(check_fixture::sql_on_file(
        file_,
        "SELECT group_concat(id || name || modify_time || textval || intval, ',') FROM attrib",
        &others));
    stv::Row before;
    {
        ASSERT_TRUE(stv::connect(conn_, stv::Open::Shared));
        // count(*) counts rows while count(binval) counts only those whose binval is not NULL.
        // Taken before and after, the pair separates clearing a value from deleting its row.
        ASSERT_TRUE(stv::select_one("select count(*), count(binval) from attrib", {}, before));
        // Closes the test's own session before the clearing starts, so it holds no connection
        // while the tool works.
        stv::disconnect();
    }
    // Without at least one binval to begin with, the later check for zero would pass even if the
    // tool did nothing.
    ASSERT_GT(before.integer(1), 0);
    {
        Capture cap;
        EXPECT_EQ(vrxdbcl_clr_binvals(path_.c_str()), 1) << cap.all();
        EXPECT_TRUE(cap.has("binvals cleared in database " + path_ + ".\n"));
    }
    stv::Row after;
    ASSERT_TRUE(stv::connect(conn_, stv::Open::Shared));
    ASSERT_TRUE(stv::select_one("select count(*), count(binval) from attrib", {}, after));
    stv::disconnect();
    EXPECT_EQ(after.integer(0), before.integer(0));
    EXPECT_EQ(after.integer(1), 0);
    std::string now;
    ASSERT_TRUE(check_fixture::sql_on_file(
        file_,
        "SELECT group_concat(id || name || modify_time || textval || intval, ',') FROM attrib",
        &now));
    EXPECT_EQ(now, others);
    // The recorded argv, then a missing tool.
    env_->fake(env_->dbutil(), "vrxdb_clear_binvals", {});
    {
        Capture cap;
        EXPECT_EQ(vrxdbcl_clr_binvals(path_.c_str()), 1);
    }
    // One run with the connection name as its only argument. The tool gets conn_ and not the
    // directory that the caller passed in.
    EXPECT_EQ(env_->runs("vrxdb_clear_binvals"), (std::vector<Args>{{conn_}}));
    unlink((env_->dbutil() + "/vrxdb_clear_binvals").c_str());
    Capture cap;
    EXPECT_EQ(vrxdbcl_clr_binvals(path_.c_str()), 0);
    // The message starts with the directory of the tool, so only the part from the slash onwards
    // is compared.
    EXPECT_TRUE(
        cap.has("/vrxdb_clear_binvals cannot be found.  Clearing the database's binvals "
                "cannot continue.\n"));
    // A connection name without a server part.
    vrxtest::prod_write_file(path_ + "/db/stolvardb", "a\n", 0600);
    cap.clear();
    // The tool is still missing at this point, so getting the message about the name shows that
    // the name check is not hidden behind the search for the tool.
    EXPECT_EQ(vrxdbcl_clr_binvals(path_.c_str()), 0);
    EXPECT_TRUE(cap.has("Database name a does not contain server name.\n"));
}

TEST_F(Maintenance, UpdateStatistics) {
    // The log is emptied before each counted call, so the count covers that call alone.
    env_->dir().dbu().clear_log();
    {
        Capture cap;
        EXPECT_EQ(vrxdb_upd_statistics(path_.c_str(), nullptr), 1) << cap.all();
        EXPECT_TRUE(cap.has("This operation might take awhile, please be patient!\n"));
        EXPECT_TRUE(cap.has("Brenlow Ostrale Korvane database " + path_ +
                            " update statistics successfully\n"));
    }
    // Without a level the update is a series of 37 statements. With "low" it is a single one, and
    // the notice asking for patience is left out as well.
    EXPECT_EQ(env_->dir().dbu().count("IMMEDIATE UPDATE STATISTICS"), 37);
    env_->dir().dbu().clear_log();
    {
        Capture cap;
        EXPECT_EQ(vrxdb_upd_statistics(path_.c_str(), "low"), 1);
        EXPECT_FALSE(cap.has("please be patient"));
    }
    EXPECT_EQ(env_->dir().dbu().count("IMMEDIATE UPDATE STATISTICS"), 1);
    // A failure closes the database and leaves Ctrl-C ignored.
    stv::testing::Fault f;
    f.op = stv::testing::Op::Immediate;
    // Picks one statement out of the series to fail, so the error comes in the middle of the work
    // with the database open.
    f.target = "UPDATE STATISTICS MEDIUM for table bind";
    f.sqlcode = -206;
    stv::testing::inject(f);
    interrupt_SetFlag();
    interrupt_ClearFlag();
    Capture cap;
    EXPECT_EQ(vrxdb_upd_statistics(path_.c_str(), nullptr), 0);
    // Faults are set outside the fixture, so they are taken away before the test ends and cannot
    // strike a later statement.
    stv::testing::clear_faults();
    EXPECT_EQ(dbu_is_open(), 0);
    EXPECT_EQ(interrupt_IsSet(), 0);
    // With the default action this signal would end the test program, and with a handler that
    // records it the flag would be set. Getting past this line with the flag still 0 shows that
    // the signal is ignored.
    raise(SIGINT);
    EXPECT_EQ(interrupt_IsSet(), 0);
}

// The client hides its own tables: read the grant rows from the file.
long grants(const std::string& file, const std::string& user) {
    std::string n;
    std::string quoted;
    // Doubles each single quote for the SQL literal below, so o'brien becomes o''brien and is
    // matched as one name.
    for (char c : user) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // The grant table may not exist yet, and selecting from it would then be an error. That case,
    // like a failed look at the schema, counts as 0 grants. A failure of the second query gives
    // -1, which matches none of the counts the tests expect.
    if (!check_fixture::sql_on_file(
            file, "SELECT count(*) FROM sqlite_schema WHERE name = 'stv_grants'", &n) ||
        n == "0")
        return 0;
    if (!check_fixture::sql_on_file(
            file, "SELECT count(*) FROM stv_grants WHERE grantee = '" + quoted + "'", &n))
        return -1;
    return std::stol(n);
}

TEST_F(Maintenance, AdminChangeGrantsAndFails) {
    const std::string me = dbdir_fixture::me();
    env_->dir().dbu().clear_log();
    {
        Capture cap;
        EXPECT_EQ(vrxdbpauc_prepare_admin_user_change(path_.c_str(), me.c_str(), nullptr), 1)
            << cap.all();
        EXPECT_TRUE(
            cap.has("\nDatabase " + path_ + " prepared for admin user change to " + me + "\n"));
    }
    EXPECT_EQ(grants(file_, me), 1);
    // The shutdown before it left the database protected.
    EXPECT_TRUE(exists(dblock(path_)));
    // 33 characters: refused, nothing committed, and no "prepared".
    const std::string long_name(33, 'u');
    {
        Capture cap;
        EXPECT_EQ(vrxdbpauc_prepare_admin_user_change(path_.c_str(), long_name.c_str(), "dom"), 0);
        EXPECT_TRUE(cap.has("User name too long (" + long_name + ")\n"));
        EXPECT_TRUE(cap.has("Could not prepare database " + conn_ + " for user " + long_name));
        EXPECT_FALSE(cap.has("prepared for admin user change"));
    }
    // The refusal comes before anything lasting is written, so the file holds no grant for the
    // long name.
    EXPECT_EQ(grants(file_, long_name), 0);
    // An injected GRANT failure unlocks and fails.
    stv::testing::Fault f;
    f.op = stv::testing::Op::Immediate;
    f.target = "GRANT DBA";
    f.sqlcode = -387;
    stv::testing::inject(f);
    const std::string quoted = "o'brien";
    Capture cap;
    EXPECT_EQ(vrxdbpauc_prepare_admin_user_change(path_.c_str(), quoted.c_str(), nullptr), 0);
    stv::testing::clear_faults();
    EXPECT_FALSE(cap.has("prepared for admin user change"));
    // A GRANT that fails must not leave its transaction open, or the locks taken for it would
    // outlive the call.
    EXPECT_EQ(dbu_in_transaction(), 0);
    // A quote in the name stays inside the one literal.
    cap.clear();
    // Goes through the grant call itself and not the whole preparation. With the fault gone the
    // same name succeeds, so the failure above came from the fault and not from the quote.
    EXPECT_EQ(dbu_open_db(conn_.c_str(), 0), 1);
    EXPECT_EQ(dbu_grant_dba(conn_.c_str(), quoted.c_str()), 1);
    dbu_close();
    EXPECT_EQ(grants(file_, quoted), 1);
}

TEST_F(Maintenance, AdminChangeAsRootHandsTheTreeOver) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can hand a tree to another user";
    // A file outside the database directory with a link to it from inside. Changing the owner
    // through the link would give away a file that is not part of the tree.
    const std::string outside = env_->scratch() + "/outside";
    vrxtest::prod_write_file(outside, "x", 0600);
    ASSERT_EQ(symlink(outside.c_str(), (path_ + "/link").c_str()), 0);
    Capture cap;
    EXPECT_EQ(vrxdbpauc_prepare_admin_user_change(path_.c_str(), "nobody", nullptr), 1)
        << cap.all();
    struct stat sb {};
    ASSERT_EQ(stat((path_ + "/db/DBINFO").c_str(), &sb), 0);
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(sb.st_uid, nobody->pw_uid);
    // stat is asked about the target itself. It was created by root, so owner 0 means that the
    // link was not followed.
    ASSERT_EQ(stat(outside.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 0u);
}

}  // namespace

namespace {

TEST_F(Maintenance, AdminChangeStopsAtTheFirstFailingDatabase) {
    const std::string second = env_->create("b");
    ASSERT_FALSE(second.empty());
    const std::string long_name(33, 'u');
    // Runs the command through the program and not by a direct call, with two databases in order
    // and a user name of 33 characters that is refused.
    const vrxtest::ProdRun r = check_fixture::vrxdb(
        {"prepare_admin_user_change", "/u", long_name, "/d", "dom", path_, second});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("User name too long (" + long_name + ")"), std::string::npos)
        << r.out << r.err;
    // The first was shut down (protected); the second was never touched.
    EXPECT_TRUE(exists(dblock(path_)));
    EXPECT_FALSE(exists(dblock(second)));
}

}  // namespace

// The other database kind's reset: each check in its order, then the
// client's reset, which this server never carries out.
TEST_F(Maintenance, ResetPasswordChecksThenFails) {
    const std::string missing = env_->scratch() + "/no such db";
    // The last two rows use the same existing path and differ only in the interrupt flag, so the
    // cancel message can come only from the flag. The "missing" row compares just the end of its
    // message; the full text with the path follows after the loop.
    const struct {
        const char* what;
        const char* path;
        bool interrupt;
        const char* text;
    } cases[] = {
        {"no path", nullptr, false, "A database path is required for reset.\n"},
        {"empty path", "", false, "A database path is required for reset.\n"},
        {"missing", missing.c_str(), false, "does not exist.\n"},
        {"interrupt", path_.c_str(), true, "Database reset password canceled.\n"},
        {"server refuses", path_.c_str(), false, "Could not connect to Oracle database.\n"},
    };
    for (const auto& c : cases) {
        if (c.interrupt) interrupt_SetFlag();
        Capture cap;
        EXPECT_EQ(vrxdbre_reset_password(c.path), 0) << c.what;
        // Lowered straight after the call, so the row that expects the server's refusal does not
        // start interrupted.
        interrupt_ClearFlag();
        EXPECT_TRUE(cap.has(c.text)) << c.what << ": " << cap.all();
        EXPECT_FALSE(cap.has("schema's password reset")) << c.what;
    }
    Capture cap;
    EXPECT_EQ(vrxdbre_reset_password(missing.c_str()), 0);
    EXPECT_TRUE(cap.has("Database path " + missing + " does not exist.\n"));
    // Not the administrator: refused before the path is looked at.
    ASSERT_TRUE(env_->dir().set_admin("someone_else"));
    cap.clear();
    // A null path has an error of its own, shown in the first row of the table. Getting the
    // administrator message in its place proves which check comes first.
    EXPECT_EQ(vrxdbre_reset_password(nullptr), 0);
    EXPECT_TRUE(cap.has("Must be CM Administrator to reset a database's password.\n"));
    EXPECT_FALSE(cap.has("A database path is required"));
}
