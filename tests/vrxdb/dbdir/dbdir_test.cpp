// The database directory subcommands against a real server directory and the
// router stand-in: create with its files, rows and clean-up after every kind
// of failure, info get and set with the line-based rewrite, protect,
// unprotect, refresh, delete and drop, and the name rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/dbutil/dbutil.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/stv_fixture.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/prod/prod.h"
#include "rfc/services/dbutils.h"
#include "stvclient/stv.h"
#include "vrxdb/cmd/vrxdb_steps.h"
#include "vrxdb/dbdir/dbdir_fixture.h"
#include "vrxdb/dbside/stvdbcr.h"
#include "vrxdb/dbside/stvdbin.h"
#include "vrxdb/vrxdb_info.h"
#include "vrxdb/vrxdbcr.h"
#include "vrxdb/vrxdbdl.h"
#include "vrxdb/vrxdbpr.h"
#include "vrxdb/vrxdbref.h"
#include "vrxdb/vrxdbunpr.h"
#include "vrxdb/vrxdbut.h"

namespace {

using dbdir_fixture::DbDirEnv;
using dbdir_fixture::StdinText;
using vrxtest::prod_mode_of;
using vrxtest::prod_read_file;
using vrxtest::ProdMsgCapture;

// Runs the directory commands and compares the two halves of a database, its tree on disk and its
// entry on the server, with the messages given. DbDir builds a new environment for each test, and
// its helpers turn a short name into a path in that environment. The failure tests force an error,
// expect 0 and then require that neither half is left, while things that were there before must
// survive. Existence is asked with lstat, so a symlink counts even if its target is gone.
bool exists(const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

class DbDir : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = std::make_unique<DbDirEnv>();
        ASSERT_TRUE(env_->ready()) << env_->why();
    }
    void TearDown() override { env_.reset(); }

    std::string path(const std::string& name) const { return env_->dbs() + "/" + name; }
    // The server comes third here but first in vrxdbcr_create. The final 0 asks for a new
    // directory; the reuse test calls vrxdbcr_create itself to pass 1.
    int create(const std::string& name, const char* space = nullptr, const char* server = nullptr,
               const char* limit = nullptr) {
        return vrxdbcr_create(server, path(name).c_str(), space, limit, 0, 0);
    }
    // Nothing of database `name` left: no directory and no server database.
    void expect_gone(const std::string& name, const std::string& label) {
        EXPECT_FALSE(exists(path(name))) << label;
        EXPECT_FALSE(env_->server_has(name)) << label;
    }
    std::string info(const std::string& name, int number) {
        // Zeroed so that a call that writes nothing yields an empty string; the failed EXPECT does
        // not stop the helper.
        char buf[1025] = {};
        EXPECT_EQ(vrxdb_info(path(name).c_str(), number, buf, sizeof buf), 1);
        return buf;
    }

    std::unique_ptr<DbDirEnv> env_;
};

TEST_F(DbDir, CreateMakesAWholeDatabase) {
    ProdMsgCapture msgs;
    ASSERT_EQ(create("demo"), 1) << msgs.text(MSG_ERROR);
    EXPECT_TRUE(msgs.has(MSG_PLAIN, "Database create succeeded.\n"));
    const std::string dir = path("demo"), db = dir + "/db";
    for (const char* f : {"DBINFO", "dbmode.inf", "stolvardb"})
        EXPECT_EQ(prod_mode_of(db + "/" + f), 0600u) << f;
    // DBLOCK must not outlive a finished create.
    EXPECT_FALSE(exists(db + "/DBLOCK"));
    EXPECT_EQ(prod_mode_of(dir + "/_timetag"), 0600u);
    EXPECT_EQ(prod_mode_of(dir), 0700u);
    EXPECT_EQ(prod_mode_of(db), 0700u);
    EXPECT_EQ(prod_read_file(db + "/stolvardb"), "demo@" + env_->server() + "\nturbo\ntwsoctcp\n");
    EXPECT_EQ(prod_read_file(db + "/dbmode.inf"), "CASE=LOWER\n");
    const std::string dbinfo = prod_read_file(db + "/DBINFO");
    // Compared up to the HOSTNAME line, whose value depends on the machine; DBPATH is looked for
    // separately.
    EXPECT_EQ(
        dbinfo.substr(0, dbinfo.find("\nHOSTNAME=")),
        std::string("VERSION=") + prod_GetVersion(0) + "\nPLATFORM=WINDOWS_NT\nDATABASE=stolvar");
    EXPECT_NE(dbinfo.find("\nDBPATH=" + dir + "\n"), std::string::npos);

    EXPECT_EQ(env_->count("demo", "compver"), 25);
    EXPECT_EQ(env_->count("demo", "bsite"), 23);
    EXPECT_EQ(env_->count("demo", "bind"), 23);
    EXPECT_EQ(env_->count("demo", "control where id >= 1 and id <= 3"), 3);
    EXPECT_EQ(Stvdbcr_model_count(), 98);

    // The facts, in order, with the server's answers.
    msgs.clear();
    ASSERT_EQ(vrxdb_info_get(dir.c_str(), nullptr), 1) << msgs.text(MSG_ERROR);
    const std::string out = msgs.text(MSG_PLAIN);
    const char* keys[] = {"VERSION", "PLATFORM",  "HOSTNAME", "DBPATH", "DATABASE", "PROTECT",
                          "ACTIVE",  "FILELIMIT", "CASE",     "SIZE",   "SCHEMA",   "ORHOST"};
    // Each search starts where the last key was found, so the order is tested as well as the
    // presence. A missing key leaves the position alone, and the later ones are still checked.
    std::size_t at = 0;
    for (const char* k : keys) {
        const std::size_t next = out.find(std::string(k) + " = ", at);
        EXPECT_NE(next, std::string::npos) << k;
        if (next != std::string::npos) at = next;
    }
    EXPECT_NE(out.find("ACTIVE = NO (database is inactive)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PROTECT = unprotected\n"), std::string::npos);
    EXPECT_NE(out.find("FILELIMIT = NONE\n"), std::string::npos);
    EXPECT_NE(out.find(std::string("SCHEMA = ") + prod_GetVersion(1) + "\n"), std::string::npos);
    const std::size_t size_at = out.find("SIZE = ");
    // Has to stop the test: with npos, size_at + 7 would wrap round to 6 and a number would be
    // parsed from unrelated text.
    ASSERT_NE(size_at, std::string::npos);
    EXPECT_GT(std::stol(out.substr(size_at + 7)), 0) << out;

    // The next version created gets the id set.
    ASSERT_EQ(vrxdb_info_set(dir.c_str(), "next_cvid", "20000"), 1) << msgs.text(MSG_ERROR);
    ASSERT_TRUE(stv::connect("demo@" + env_->server(), stv::Open::Shared));
    ASSERT_TRUE(stv::execute_immediate("insert into compver (name) values ('v')"));
    // The insert names no id, so the 20000 comes from the value just set.
    EXPECT_EQ(stv::status().second, 20000);
    stv::disconnect();
    msgs.clear();
    // 20000 is now the last id in use, and the next one has to be greater, so the value accepted a
    // moment ago is refused.
    EXPECT_EQ(vrxdb_info_set(dir.c_str(), "next_cvid", "20000"), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR),
              "next cvid should be greater than 20000 (the last cvid).\n"
              "Could not set the next cvid to 20000\n");

    // Protect twice, unprotect, refresh.
    EXPECT_EQ(vrxdbpr_protect(dir.c_str()), 1);
    // Repeating protect or unprotect is no error: the second call returns 1 and just says that
    // nothing had to change.
    EXPECT_EQ(info("demo", VRXDB_INFO_PROTECT), "protected");
    msgs.clear();
    EXPECT_EQ(vrxdbpr_protect(dir.c_str()), 1);
    EXPECT_EQ(msgs.text(MSG_PLAIN), dir + " is already protected\n");
    EXPECT_EQ(vrxdbunpr_unprotect(dir.c_str()), 1);
    msgs.clear();
    EXPECT_EQ(vrxdbunpr_unprotect(dir.c_str()), 1);
    EXPECT_EQ(msgs.text(MSG_PLAIN), dir + " is already unprotected\n");
    EXPECT_EQ(vrxdbref_refresh(dir.c_str()), 1);
    EXPECT_EQ(prod_mode_of(db + "/restart_sessions"), 0600u);

    // A database another process has open is in use: not deleted.
    {
        // A separate process holds the connection. It ends with this block, which is what lets the
        // delete below succeed.
        stv_fixture::Child user;
        for (const std::string& cmd :
             {"env STOLVARDIR=" + env_->dbu().home() + "/stolvar",
              "env STOLVARSERVER=" + env_->server(), std::string("register"),
              "connect demo@" + env_->server() + " shared"})
            ASSERT_TRUE(user.call(cmd).ok) << cmd;
        msgs.clear();
        EXPECT_EQ(info("demo", VRXDB_INFO_ACTIVE), "YES (database is active)");
        EXPECT_EQ(vrxdbdl_delete(dir.c_str(), "y"), 0);
        EXPECT_EQ(msgs.text(MSG_ERROR), "Database is active.  Cannot delete.\n");
        EXPECT_TRUE(exists(dir));
    }

    ASSERT_EQ(vrxdbdl_delete(dir.c_str(), "y"), 1) << msgs.text(MSG_ERROR);
    expect_gone("demo", "delete");
}

TEST_F(DbDir, CreateRefusesBadInputAndLeavesNothing) {
    // A database of the same name that another directory owns stays.
    ASSERT_TRUE(env_->dbu().create_database("taken"));
    // Remembered so that the test can see afterwards that the clean-up of a refused create did not
    // touch this file.
    const std::string taken_file = env_->dbu().db_file("taken");
    const std::string rel = "reldb";
    // "longname9" has 9 characters, one more than the 8 that limit 8.3 allows. The quoted name
    // fails for its semicolon, as quotes do permit a hyphen. The "taken" row has no error text, so
    // there just the refusal is checked.
    struct Case {
        std::string path;
        const char* space;
        const char* server;
        const char* limit;
        std::string error;
    } cases[] = {
        {rel, nullptr, nullptr, nullptr, "Path specified for database is not a UNC path: reldb\n"},
        {path("a b"), nullptr, nullptr, nullptr, "The name 'a b' is not a valid database name.\n"},
        {path("nosuch/x"), nullptr, nullptr, nullptr,
         "Parent directory does not exist: " + path("nosuch") + ".\n"},
        {path("x1"), "nosuch", nullptr, nullptr,
         "The dbspace 'nosuch' does not exist on the server.\n"},
        {path("x2"), "vrx; drop", nullptr, nullptr,
         "The dbspace 'vrx; drop' does not exist on the server.\n"},
        {path("x3"), nullptr, "a@b", nullptr, "Cannot get hostname for database server a@b.\n"},
        {path("longname9"), nullptr, nullptr, "8.3",
         "File name specified (" + path("longname9") + ") does not conform to file limit (8.3).\n"},
        {path("taken"), nullptr, nullptr, nullptr, ""},
        {path("\"q;x\""), nullptr, nullptr, nullptr,
         "The name '\"q;x\"' is not a valid database name.\n"},
    };
    for (const Case& c : cases) {
        ProdMsgCapture msgs;
        EXPECT_EQ(vrxdbcr_create(c.server, c.path.c_str(), c.space, c.limit, 0, 0), 0) << c.path;
        if (!c.error.empty()) {
            EXPECT_TRUE(msgs.has(MSG_ERROR, c.error)) << msgs.text(MSG_ERROR);
        }
        EXPECT_FALSE(exists(c.path)) << c.path;
        // A relative path would have been made in the working directory, so that is looked at too.
        EXPECT_FALSE(exists(rel));
    }
    // Create may remove what it made itself, not a database of the same name that was there first.
    EXPECT_TRUE(exists(taken_file));
    EXPECT_GT(env_->count("taken", "control"), 0);
    EXPECT_FALSE(env_->server_has("x1"));

    // Not the administrator.
    ASSERT_TRUE(env_->set_admin("someone_else"));
    ProdMsgCapture msgs;
    EXPECT_EQ(create("notadmin"), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR),
              "User is not admin user (someone_else).\nMust be CM Administrator to create a "
              "database.\n");
    expect_gone("notadmin", "not admin");
}

TEST_F(DbDir, CreateParentWithoutWritePermission) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
    const std::string ro = path("ro");
    vrxtest::prod_make_dirs(ro);
    // 0500 lets the owner enter and list the folder but add nothing. Root is not held by these
    // bits, hence the skip above.
    ASSERT_EQ(chmod(ro.c_str(), 0500), 0);
    ProdMsgCapture msgs;
    EXPECT_EQ(vrxdbcr_create(nullptr, (ro + "/x").c_str(), nullptr, nullptr, 0, 0), 0);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Cannot create directory " + ro + "/x.\n"));
    EXPECT_FALSE(exists(ro + "/x"));
    EXPECT_FALSE(env_->server_has("x"));
    chmod(ro.c_str(), 0700);
}

TEST_F(DbDir, CreateFaultAtEverySqlStepLeavesNothing) {
    // The k-th client call fails; the run that passes every call ends it.
    int k = 0;
    for (;; ++k) {
        // k calls pass and one then fails with -999. Every round reuses the name "f", so anything
        // left by one round would also disturb the next.
        stv::testing::inject({"", stv::testing::Op::Any, -999, -1, k, 1});
        ProdMsgCapture msgs;
        const int rc = create("f");
        // Cleared before the checks, so that a fault not yet used up cannot hit them.
        stv::testing::clear_faults();
        interrupt_ClearFlag();
        if (rc == 1) break;
        expect_gone("f", "fault at call " + std::to_string(k));
        // Ends the loop if create never succeeds, which would otherwise go on for ever.
        ASSERT_LT(k, 2000);
    }
    // The loop ends at the number of client calls a whole create makes; with a lower count the
    // sweep would not have got past the 98 that Stvdbcr_model_count gives.
    EXPECT_GT(k, 98);
    EXPECT_EQ(env_->count("f", "compver"), 25);
}

TEST_F(DbDir, CreateInterruptAtEveryTestLeavesNothing) {
    int k = 0;
    for (;; ++k) {
        // The probe receives the running number of each interrupt test and raises the flag at
        // number k, so the rounds cancel at test 0, then 1, and so on.
        stvdbcr_testing::set_interrupt_probe([k](int n) {
            if (n == k) interrupt_SetFlag();
        });
        ProdMsgCapture msgs;
        const int rc = create("i");
        stvdbcr_testing::set_interrupt_probe(nullptr);
        // Read before the flag is cleared, as the check on success needs it.
        const bool set = interrupt_IsSet();
        interrupt_ClearFlag();
        if (rc == 1) {
            // Success must mean that k lies beyond the last test. A flag still set here would mean
            // that create had seen the interrupt and gone on.
            EXPECT_FALSE(set);
            break;
        }
        EXPECT_TRUE(msgs.has(MSG_PLAIN, "Database create canceled.")) << k;
        expect_gone("i", "interrupt at test " + std::to_string(k));
        ASSERT_LT(k, 50);
    }
    // Numbers start at 0, so ending at 8 or more means that at least 8 places were tried and
    // cancelled cleanly.
    EXPECT_GE(k, 8);
}

TEST_F(DbDir, CreateReuseKeepsAnExistingDatabase) {
    ASSERT_EQ(create("keep"), 1);
    const std::string dir = path("keep");
    const std::string before = prod_read_file(dir + "/db/DBINFO");
    ProdMsgCapture msgs;
    // The last argument, 1, allows an existing directory. It does not allow an existing server
    // database, so the call fails and must leave both halves as they were.
    EXPECT_EQ(vrxdbcr_create(nullptr, dir.c_str(), nullptr, nullptr, 0, 1), 0);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Database keep@" + env_->server() + " already exists.\n"));
    EXPECT_TRUE(env_->server_has("keep"));
    EXPECT_EQ(env_->count("keep", "compver"), 25);
    EXPECT_EQ(prod_read_file(dir + "/db/DBINFO"), before);
    EXPECT_FALSE(exists(dir + "/db/DBINFO.sav"));
    EXPECT_FALSE(exists(dir + "/db/DBLOCK"));

    // A reused directory without a db folder gets none left behind.
    const std::string bare = path("bare");
    vrxtest::prod_make_dirs(bare);
    // The server already has "bare", so create fails. The folder itself was there before and
    // stays; only a db folder added by the call would have to go.
    ASSERT_TRUE(env_->dbu().create_database("bare"));
    EXPECT_EQ(vrxdbcr_create(nullptr, bare.c_str(), nullptr, nullptr, 0, 1), 0);
    EXPECT_TRUE(exists(bare));
    EXPECT_FALSE(exists(bare + "/db"));
    EXPECT_TRUE(env_->server_has("bare"));
}

TEST_F(DbDir, KeyLinesReadWhole) {
    const std::string file = env_->dbs() + "/keys";
    // VERSIONX must not pass for VERSION. Blanks before a key are skipped, and the blank and CR at
    // the end of a value are dropped, while blanks inside it stay.
    vrxtest::prod_write_file(file,
                             "VERSIONX=no\n  VERSION=5.0 with blank \r\nCASE = LOWER\nORHOST= h\n"
                             "HOSTNAME=\n");
    // A blank on either side of the equals sign hides the key, so CASE and ORHOST are not found.
    // HOSTNAME with nothing after the sign is found, with an empty value.
    struct Case {
        const char* key;
        int found;
        const char* value;
    } cases[] = {
        {"VERSION", 1, "5.0 with blank"},
        {"CASE", 0, ""},
        {"ORHOST", 0, ""},
        {"HOSTNAME", 1, ""},
        {"DBPATH", 0, ""},
    };
    // One open file serves all rows. HOSTNAME is found after searches that failed, so each call
    // has to start again from the top.
    std::FILE* f = std::fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    for (const Case& c : cases) {
        // Starts as "x" so that a key not found must be seen to empty the value.
        std::string v = "x";
        EXPECT_EQ(vrxdb_info_read_key(f, c.key, v), c.found) << c.key;
        EXPECT_EQ(v, c.value) << c.key;
    }
    std::fclose(f);
}

TEST_F(DbDir, InfoSetRewritesByLines) {
    ASSERT_EQ(create("inf"), 1);
    const std::string dir = path("inf"), dbinfo = dir + "/db/DBINFO";
    ProdMsgCapture msgs;

    // A path holding a blank round-trips, control row included.
    ASSERT_EQ(vrxdb_info_set(dir.c_str(), "dbpath", "/srv/a b/inf"), 1) << msgs.text(MSG_ERROR);
    EXPECT_EQ(info("inf", VRXDB_INFO_DBPATH), "/srv/a b/inf");
    EXPECT_EQ(prod_mode_of(dbinfo), 0600u);
    // Reads the path back through the database, as info above may have taken it from the file.
    ASSERT_TRUE(dbu_open_db(("inf@" + env_->server()).c_str(), 0));
    EXPECT_STREQ(dbu_get_dbpath(), "/srv/a b/inf");
    dbu_close();

    // The same value changes nothing: no statement updates the control table.
    env_->dbu().clear_log();
    msgs.clear();
    // The key is given in capitals this time; keywords match in either case.
    EXPECT_EQ(vrxdb_info_set(dir.c_str(), "DBPATH", "/srv/a b/inf"), 1);
    EXPECT_EQ(msgs.text(MSG_PLAIN), "DBPATH already has the value /srv/a b/inf\n");
    EXPECT_EQ(env_->dbu().log_text().find("update control"), std::string::npos)
        << env_->dbu().log_text();

    // A failed rename keeps the old file and leaves no temporary file.
    const std::string before = prod_read_file(dbinfo);
    // Makes the last step of the rewrite fail. The new text goes to a temporary file first, so
    // DBINFO must still hold the old text whole.
    vrxdb_info_testing::set_rename([](const char*, const char*) { return -1; });
    msgs.clear();
    EXPECT_EQ(vrxdb_info_set(dir.c_str(), "orhost", "other"), 0);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Could not set the value of ORHOST to other.\n"));
    vrxdb_info_testing::set_rename(nullptr);
    EXPECT_EQ(prod_read_file(dbinfo), before);
    std::vector<std::string> left;
    for (const char* name : {".info"}) {
        // The temporary name contains ".info"; -A makes ls list names that begin with a dot.
        const std::string out = vrxtest::prod_run({"/bin/ls", "-A", dir + "/db"}, "").out;
        if (out.find(name) != std::string::npos) left.push_back(out);
    }
    // The text after << is built only when the check fails, so left[0] is not touched while the
    // vector is empty.
    EXPECT_TRUE(left.empty()) << left[0];

    // File limits: checked, NONE drops the line.
    EXPECT_EQ(vrxdb_info_set(dir.c_str(), "filelimit", "8.3"), 1);
    EXPECT_EQ(info("inf", VRXDB_INFO_FILELIMIT), "8.3");
    msgs.clear();
    // A limit needs both parts: "8.3" is taken, "8" alone is not.
    EXPECT_EQ(vrxdb_info_set(dir.c_str(), "filelimit", "8"), 0);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "File limit specified is invalid (8)"));
    EXPECT_EQ(vrxdb_info_set(dir.c_str(), "filelimit", "none"), 1);
    EXPECT_EQ(prod_read_file(dir + "/db/dbmode.inf"), "CASE=LOWER\n");
    EXPECT_EQ(info("inf", VRXDB_INFO_FILELIMIT), "NONE");
    EXPECT_EQ(vrxdb_info_set(dir.c_str(), "case", "Preserve"), 1);
    EXPECT_EQ(info("inf", VRXDB_INFO_CASE), "Preserve");

    // next_cvid must be a number above 0; a missing target file fails.
    for (const char* bad : {"0", "-4", "x12"}) {
        msgs.clear();
        EXPECT_EQ(vrxdb_info_set(dir.c_str(), "next_cvid", bad), 0);
        EXPECT_EQ(msgs.text(MSG_ERROR),
                  std::string("Value '") + bad + "' should be a number and greater than 0\n");
    }
    ASSERT_EQ(unlink((dir + "/db/dbmode.inf").c_str()), 0);
    msgs.clear();
    // The rewrite changes an existing file and must not make a new one in its place.
    EXPECT_EQ(vrxdb_info_set(dir.c_str(), "case", "lower"), 0);
    EXPECT_FALSE(exists(dir + "/db/dbmode.inf"));
}

TEST_F(DbDir, InfoForAnotherUserAndAServerOffLine) {
    ASSERT_EQ(create("who"), 1);
    const std::string dir = path("who");
    ASSERT_TRUE(env_->set_admin("someone_else"));
    ProdMsgCapture msgs;
    // Get still succeeds for another user: the three facts that need the administrator are shown
    // as unknown instead of failing the whole list.
    ASSERT_EQ(vrxdb_info_get(dir.c_str(), "all"), 1);
    const std::string need = "unknown (Need to be admin user to get this information)";
    for (const char* k : {"ACTIVE", "SIZE", "SCHEMA"})
        EXPECT_NE(msgs.text(MSG_PLAIN).find(std::string(k) + " = " + need), std::string::npos) << k;
    msgs.clear();
    EXPECT_EQ(vrxdb_info_set(dir.c_str(), "orhost", "h"), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR),
              "User is not admin user (someone_else).\nMust be CM Administrator to set info for "
              "a database.\n");

    // Makes this user the administrator again, so that the failures below come from the server
    // being off-line and not from the user check.
    ASSERT_TRUE(env_->set_admin(dbdir_fixture::me()));
    env_->set_online(false);
    for (const char* k : {"size", "active"}) {
        msgs.clear();
        EXPECT_EQ(vrxdb_info_get(dir.c_str(), k), 0) << k;
        EXPECT_TRUE(msgs.has(MSG_ERROR, "Unable to connect to the database " + dir)) << k;
        EXPECT_TRUE(msgs.has(MSG_PLAIN, std::string("Cannot retrieve value of ") + k +
                                            " from database " + dir + ".\n"))
            << k;
    }
    msgs.clear();
    // The version is answered without a connection, so it works while the server is down.
    EXPECT_EQ(vrxdb_info_get(dir.c_str(), "version"), 1);
    EXPECT_EQ(msgs.text(MSG_PLAIN), std::string(prod_GetVersion(0)) + "\n");
    msgs.clear();
    EXPECT_EQ(vrxdb_info_get(dir.c_str(), "nosuch"), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR), "The keyword nosuch is not valid for vrxdb info\n");
    env_->set_online(true);
}

TEST_F(DbDir, DeleteAndDrop) {
    ASSERT_EQ(create("del"), 1);
    const std::string dir = path("del");
    // A symlink in the tree goes; what it points to stays.
    const std::string outside = env_->dbs() + "/outside";
    vrxtest::prod_write_file(outside, "keep me");
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/db/link").c_str()), 0);

    {
        ProdMsgCapture msgs;
        // An over-long line of y's is not a yes, although it begins with one: the answer counts as
        // a refusal and the directory stays.
        StdinText in(std::string(10000, 'y') + "\n");
        EXPECT_EQ(vrxdbdl_delete(dir.c_str(), nullptr), 0);
        EXPECT_TRUE(
            msgs.has(MSG_PLAIN, "\nCommand terminated by the user.  Exiting vrxdb delete.\n"));
        EXPECT_TRUE(exists(dir));
    }
    {
        ProdMsgCapture msgs;
        // End of input without any answer counts as no, so a run without a terminal deletes
        // nothing.
        StdinText in("");
        EXPECT_EQ(vrxdbdl_delete(dir.c_str(), nullptr), 0);
        EXPECT_TRUE(env_->server_has("del"));
    }
    {
        ProdMsgCapture msgs;
        // The whole word in capitals is accepted as a yes.
        StdinText in("YES\n");
        EXPECT_EQ(vrxdbdl_delete(dir.c_str(), nullptr), 1) << msgs.text(MSG_ERROR);
    }
    expect_gone("del", "delete");
    EXPECT_EQ(prod_read_file(outside), "keep me");

    // Drop: a path names the database by its last name; bad names make no statement.
    ASSERT_TRUE(env_->dbu().create_database("dropme"));
    ProdMsgCapture msgs;
    // The directories in front need not exist; just "dropme" is used.
    EXPECT_EQ(vrxdb_drop("/any/where/dropme", nullptr, "y"), 1) << msgs.text(MSG_ERROR);
    EXPECT_FALSE(env_->server_has("dropme"));
    for (const char* bad : {"9db", "my-db", "a;drop", "\"x\"y\""}) {
        env_->dbu().clear_log();
        msgs.clear();
        EXPECT_EQ(vrxdb_drop(bad, nullptr, "y"), 0) << bad;
        // An empty log shows that the name was refused before any statement was made from it,
        // which matters most for "a;drop".
        EXPECT_TRUE(env_->dbu().log().empty()) << env_->dbu().log_text();
        EXPECT_TRUE(msgs.has(MSG_ERROR, "is not a valid database name")) << bad;
    }
    msgs.clear();
    EXPECT_EQ(vrxdb_drop("gone", nullptr, "y"), 0);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Failed to delete STOLVAR database gone@" + env_->server()));
    EXPECT_EQ(vrxdb_drop("x", "bad/server", "y"), 0);
}

TEST_F(DbDir, StepsThroughTheProgramsTable) {
    const std::string dir = path("stepdb");
    {
        // The step functions get the subcommand word as their first argument, without the program
        // name in front.
        const char* argv[] = {"create", dir.c_str()};
        ProdMsgCapture msgs;
        ASSERT_EQ(vrxdb_cmd_create(2, argv), 1) << msgs.text(MSG_ERROR);
    }
    {
        const char* argv[] = {"protect", dir.c_str()};
        ProdMsgCapture msgs;
        EXPECT_EQ(vrxdb_cmd_protect(2, argv), 1);
        EXPECT_TRUE(msgs.has(MSG_PLAIN, dir + " successfully protected\n"));
    }
    // Delete takes the database off the active database list.
    ASSERT_EQ(dbutils_SetServerPost(dir.c_str(), "http://127.0.0.1:1/x"), 1);
    {
        // The /y answers the question in advance, so no input has to be supplied.
        const char* argv[] = {"delete", dir.c_str(), "/y"};
        ProdMsgCapture msgs;
        EXPECT_EQ(vrxdb_cmd_delete(3, argv), 1) << msgs.text(MSG_ERROR);
    }
    // Null means that the entry posted above is gone from the list.
    EXPECT_EQ(dbutils_GetServerPost(dir.c_str()), nullptr);
    expect_gone("stepdb", "delete step");
}

TEST_F(DbDir, CatalogueExtentsFollowTheFiles) {
    ASSERT_TRUE(env_->dbu().create_database("ext1"));
    ASSERT_TRUE(env_->dbu().create_database("ext2"));
    auto pages = [](const std::string& file) {
        struct stat a {
        }, w{};
        long bytes = stat(file.c_str(), &a) == 0 ? static_cast<long>(a.st_size) : 0;
        // Data may still sit in the write-ahead file, so its size is added to that of the main
        // file.
        if (stat((file + "-wal").c_str(), &w) == 0) bytes += static_cast<long>(w.st_size);
        // Rounds up to pages of 4096 bytes: 4096 gives 8191 / 4096 = 1 and 4097 gives 8192 / 4096
        // = 2.
        return (bytes + 4095) / 4096;
    };
    ASSERT_TRUE(stv::connect("sysmaster@" + env_->server(), stv::Open::Shared));
    for (const char* db : {"ext1", "ext2"}) {
        const stv::In in[] = {stv::In::varchar(db)};
        stv::Row row;
        ASSERT_TRUE(stv::select_one("select size from sysextents where dbsname = ?", in, row));
        EXPECT_EQ(row.integer(0), pages(env_->dbu().db_file(db))) << db;
        EXPECT_GT(row.integer(0), 0) << db;
    }
    stv::Row row;
    ASSERT_TRUE(stv::select_one("select count(*) from sysextents", {}, row));
    EXPECT_EQ(row.integer(0), 3);  // sysmaster itself too
    stv::disconnect();
    ProdMsgCapture msgs;
    // A directory that names no database gives size 0 along with the error, so 0 is no valid size.
    EXPECT_EQ(Stvdbin_get_size("/no/such/dir"), 0);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Cannot get database name for /no/such/dir\n"));
}

TEST_F(DbDir, ThroughTheProgram) {
    const std::string dir = path("prog");
    // Puts the built program in front of the words, which are taken by value so that the list can
    // be changed, and feeds the input text to the run.
    auto vrxdb = [](std::vector<std::string> words, const std::string& input = "") {
        words.insert(words.begin(), vrxtest::prod_build_path("bin/vrxdb"));
        return vrxtest::prod_run(words, input);
    };
    vrxtest::ProdRun r = vrxdb({"create", dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Database create succeeded.\n"), std::string::npos) << r.out;
    r = vrxdb({"info", dir, "/k", "active"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Asking for one key prints the bare value, without the "ACTIVE = " that the full list has.
    EXPECT_EQ(r.out, "NO (database is inactive)\n");
    r = vrxdb({"info", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    // One line for each of the 12 facts whose order CreateMakesAWholeDatabase checks.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 12) << r.out;
    r = vrxdb({"info", dir, "/k", "next_cvid", "/v", "20000"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = vrxdb({"protect", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dir + " successfully protected\n");
    r = vrxdb({"delete", dir}, "n\n");
    // The functions return 1 for success, while the program's exit status is the reverse: 0 when
    // it worked and 1 for the declined delete.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exists(dir));
    r = vrxdb({"delete", dir, "/y"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_gone("prog", "program delete");
    ASSERT_TRUE(env_->dbu().create_database("progdrop"));
    r = vrxdb({"drop", "progdrop", "/y"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(env_->server_has("progdrop"));
}

TEST_F(DbDir, NameRule) {
    // 18 characters pass and 19 do not. Unquoted, a leading digit or a hyphen is refused; quotes
    // permit the hyphen but not a semicolon, and the closing quote must end the name. The last
    // row's two bytes outside ASCII are refused.
    struct Case {
        std::string path;
        int ok;
    } cases[] = {
        {"/d/_db9", 1},
        {"/d/9db", 0},
        {"/d/my-db", 0},
        {"/d/\"my-db\"", 1},
        {"/d/\"x\"y", 0},
        {"/d/\"", 0},
        {"/d/" + std::string(18, 'a'), 1},
        {"/d/" + std::string(19, 'a'), 0},
        {"/d/\"a;b\"", 0},
        {"/d/db\xc3\xa9", 0},
    };
    for (const Case& c : cases) {
        ProdMsgCapture msgs;
        EXPECT_EQ(vrxdbut_check_db_name(c.path.c_str()), c.ok) << c.path;
    }
}

}  // namespace
