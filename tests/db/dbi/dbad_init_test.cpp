// Start-up for a database directory: the mode file and its case modes and
// file limit, the verbose lines, the mode-value reader, the generator; and
// the ownership check and repair with the progress calls into the start-up
// script, never following a link.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/dbi/dbad.h"
#include "db/dbi/dbfperm.h"
#include "dbi_fixture.h"
#include "fixtures/admin_record_fixture.h"
#include "fixtures/other_user.h"
#include "fixtures/prod_fixture.h"
#include "foundation/capture/std_capture.h"
#include "foundation/os/path.h"
#include "foundation/os/string.h"
#include "foundation/value/dstr.h"

namespace {

// Name of the effective user, recorded by SetUp as the administrator so that what this process
// creates has the right owner. A user id without an account entry gives an empty name, which the
// ownership check refuses with "Cannot get admin user name!!".
std::string own_user() {
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// An account that does not exist; the other user is taken from the machine.
constexpr const char* kNoSuchUser = "vrx_no_such_admin";
// Marks "leave the owner alone". The helpers compare against it and skip chown, so those runs need
// no root rights.
constexpr uid_t kOurs = static_cast<uid_t>(-1);

// Uses lstat, so a link reports its own owner and not that of its target. A path that cannot be
// read gives the same value as kOurs, which does not match the effective user id in
// expect_repaired.
uid_t owner_of(const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Starts each test from a directory that passes the ownership check: a private folder with mode
// 0700, its db subfolder, and an administrator record naming the current user. A test then spoils
// one of these and looks at what dbad_init or dbfperm_is_secure makes of it.
class DbadInit : public dbi_test::DbiTest {
  protected:
    // Must be cleared in the constructor, because the base SetUp reads it to decide whether to
    // build a server and a database. Start-up needs just the directory.
    DbadInit() { with_database_ = false; }
    void SetUp() override {
        // Runs first because it resets the shared module state and removes VRXDB_VERBOSE and
        // VRXDB_NO_CASEMODE, both of which change what dbad_init does.
        DbiTest::SetUp();
        admin_ = std::make_unique<vrxtest::ScopedAdminRecord>("", own_user());
        dir_ = tmp_.path() + "/dbdir";
        vrxtest::prod_make_dirs(dir_ + "/db");
        // Sets the mode outright so that the starting state does not depend on the umask; group or
        // other write access would already count as insecure.
        chmod(dir_.c_str(), 0700);
        Env_Unset("FILELIMIT");
    }
    void TearDown() override {
        admin_.reset();
        // The case modes outlive a test object, so a mode of 2 set by one test would otherwise
        // still hold in the next.
        strutil::reset_for_tests();
        vrx::path_detail::reset_for_tests();
        Env_Unset("FILELIMIT");
        DbiTest::TearDown();
    }
    void write_mode_file(const std::string& text) {
        vrxtest::prod_write_file(dir_ + "/db/dbmode.inf", text, 0600);
    }
    // Records each progress call as "text|percent".
    void record_progress() {
        // The handler captures this fixture. It stays valid because the base TearDown resets the
        // script seam before the object is destroyed.
        interp_register("engine_startup", "Eng_init_process_update",
                        [this](const interp_call_info& c) {
                            EXPECT_EQ(c.result, nullptr);
                            EXPECT_EQ(c.args.size(), 2u);
                            progress_.push_back(std::string(dstr_getstr(&c.args[0])) + "|" +
                                                std::to_string(c.args[1].ptrval.ival));
                            EXPECT_EQ(dval_get_rawtype(&c.args[1]), BT_INTEGER);
                            return 1;
                        });
    }
    // An insecure directory is made secure again, telling the start-up
    // script; owner kOurs leaves the owner as it is.
    void expect_repaired(mode_t mode, uid_t owner) {
        record_progress();
        // Needed when a test calls this helper twice: the exact comparison below expects two
        // entries, not those of the earlier round as well.
        progress_.clear();
        // Gives the repair a file below the top folder to tighten, from 0666 to 0600, so a repair
        // that stopped at the directory itself would be noticed.
        vrxtest::prod_write_file(dir_ + "/db/stolvardb", "db1@srv1\n", 0666);
        ASSERT_EQ(chmod(dir_.c_str(), mode), 0);
        if (owner != kOurs) {
            ASSERT_EQ(chown(dir_.c_str(), owner, static_cast<gid_t>(-1)), 0);
        }
        // Confirms that the chosen mode or owner really fails the check; otherwise the good result
        // after start-up would prove nothing.
        EXPECT_EQ(dbfperm_is_secure(dir_.c_str()), 0) << std::oct << mode;
        init_quiet();
        EXPECT_EQ(progress_, (std::vector<std::string>{"Fixing database file permissions ...|37",
                                                       "Initializing database...|40"}));
        EXPECT_EQ(dbfperm_is_secure(dir_.c_str()), 1);
        EXPECT_EQ(vrxtest::prod_mode_of(dir_), 0700u);
        EXPECT_EQ(vrxtest::prod_mode_of(dir_ + "/db"), 0700u);
        EXPECT_EQ(vrxtest::prod_mode_of(dir_ + "/db/stolvardb"), 0600u);
        EXPECT_EQ(owner_of(dir_), geteuid());
    }
    // Links out of the directory, to a file and a folder of `owner`, are
    // neither followed nor changed while the directory is repaired.
    void expect_links_not_followed(uid_t owner) {
        // Both targets lie beside the database directory and not inside it, so the repair can
        // reach them just by following a link. Their modes, 0644 and 0755, differ from the 0600
        // and 0700 that the repair sets, so a followed link would show.
        const std::string outside = tmp_ / "outside.txt";
        vrxtest::prod_write_file(outside, "not ours\n", 0644);
        const std::string outdir = tmp_ / "outdir";
        vrxtest::prod_make_dirs(outdir);
        ASSERT_EQ(chmod(outdir.c_str(), 0755), 0);
        if (owner != kOurs) {
            ASSERT_EQ(chown(outside.c_str(), owner, static_cast<gid_t>(-1)), 0);
            ASSERT_EQ(chown(outdir.c_str(), owner, static_cast<gid_t>(-1)), 0);
        }
        // Read back from the disk because kOurs is a marker and not a real user id to compare
        // with.
        const uid_t want_owner = owner_of(outside);
        // One link sits inside db and the other at the top level, which covers both depths of the
        // directory.
        ASSERT_EQ(symlink(outside.c_str(), (dir_ + "/db/link").c_str()), 0);
        ASSERT_EQ(symlink(outdir.c_str(), (dir_ + "/dirlink").c_str()), 0);
        // Opens the directory up so that a repair runs at all; a directory that passes the check
        // is left without one.
        ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
        init_quiet();
        EXPECT_EQ(vrxtest::prod_mode_of(dir_), 0700u);
        EXPECT_EQ(vrxtest::prod_mode_of(outside), 0644u);
        EXPECT_EQ(owner_of(outside), want_owner);
        EXPECT_EQ(vrxtest::prod_mode_of(outdir), 0755u);
        EXPECT_EQ(owner_of(outdir), want_owner);
    }
    // Runs dbad_init on the db subfolder, expects success and returns what went to standard
    // output. The ownership check and the repair concern its parent, dir_.
    std::string init_quiet(std::string* out = nullptr) {
        vrx_test::StdCapture o(1);
        EXPECT_EQ(dbad_init((dir_ + "/db").c_str()), 1);
        std::string s = o.finish();
        if (out) *out = s;
        return s;
    }

    vrxtest::ProdTempDir tmp_;
    std::unique_ptr<vrxtest::ScopedAdminRecord> admin_;
    std::string dir_;
    std::vector<std::string> progress_;
};

TEST_F(DbadInit, ModeFileSetsCaseModesAndFileLimit) {
    struct Case {
        const char* file;
        // Sets VRXDB_NO_CASEMODE for the round; the CASE line is then disregarded and the mode is
        // 1 even for LOWER.
        bool no_casemode;
        // Mode 2 means lower case and 1 is the default. The value may be in any letter case, as
        // LoWeR shows, but the key may not: "case=LOWER" leaves 1.
        int mode;
        // Holds at most eight characters of the value, so 123456789 becomes 12345678. It is kept
        // as text, which is why NONE passes through unchanged.
        const char* limit;
    } cases[] = {
        {"CASE=LOWER\nFILELIMIT=2048\n", false, 2, "2048"},
        {"CASE=lower\n", false, 2, ""},
        {"  CASE=LoWeR  \r\n", false, 2, ""},
        {"FILELIMIT=NONE\nCASE=PRESERVE\n", false, 1, "NONE"},
        {"FILELIMIT=123456789\n", false, 1, "12345678"},
        {"CASEX=LOWER\n", false, 2, ""},  // the key is compared over its own length
        {"case=LOWER\n", false, 1, ""},
        {"CASE\nFILELIMIT\n", false, 1, ""},
        {"CASE=LOWER\n", true, 1, ""},
        {"", false, 1, ""},
    };
    for (const Case& c : cases) {
        write_mode_file(c.file);
        if (c.no_casemode) {
            // An empty value is enough, since the presence of the variable is what counts.
            Env_Set("VRXDB_NO_CASEMODE", "");
        } else {
            Env_Unset("VRXDB_NO_CASEMODE");
        }
        // No case expects 3, so a 1 or 2 read afterwards must have been set by this start and not
        // left over from the previous round.
        String_SetCaseMode(3);
        Path_SetCaseMode(3);
        EXPECT_EQ(init_quiet(), "") << c.file;
        EXPECT_EQ(String_GetCaseMode(), c.mode) << c.file;
        EXPECT_EQ(Path_GetCaseMode(), 1) << c.file;  // paths keep their case
        const char* limit = Env_Get("FILELIMIT");
        // Without a FILELIMIT line the variable is still set, to an empty string, instead of being
        // absent.
        ASSERT_NE(limit, nullptr) << c.file;
        EXPECT_STREQ(limit, c.limit) << c.file;
        EXPECT_TRUE(emi_empty(0));
    }
}

// A second start after a lowering case mode still finds a mixed-case
// directory as it is spelled.
TEST_F(DbadInit, CaseModeNeverRenamesTheDirectory) {
    dir_ = tmp_.path() + "/DbDir";
    vrxtest::prod_make_dirs(dir_ + "/db");
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    write_mode_file("CASE=LOWER\nFILELIMIT=9\n");
    // The second round begins with mode 2 already in force, which is when a path that followed the
    // string mode would be looked up as "dbdir".
    for (int round = 0; round < 2; ++round) {
        init_quiet();
        // A missing mode file would have put the mode back to 1, so 2 also shows that the file was
        // found under the mixed-case name.
        EXPECT_EQ(String_GetCaseMode(), 2) << round;
        EXPECT_EQ(Path_GetCaseMode(), 1) << round;
        EXPECT_STREQ(Path_AddName(dir_.c_str(), "Db"), (dir_ + "/Db").c_str()) << round;
        EXPECT_STREQ(Env_Get("FILELIMIT"), "9") << round;
    }
}

TEST_F(DbadInit, VerboseLines) {
    Env_Set("VRXDB_VERBOSE", "");
    write_mode_file("CASE=LOWER\nFILELIMIT=123456789\n");
    EXPECT_EQ(init_quiet(), "Case mode is 'LOWER', and File limit is '12345678'\n");
    EXPECT_EQ(dbad_verbose(), 1);
    // This file has no FILELIMIT line, so the empty limit printed next shows that the earlier
    // 12345678 was replaced. PRESERVE is printed as OTHER.
    write_mode_file("CASE=PRESERVE\n");
    EXPECT_EQ(init_quiet(), "Case mode is 'OTHER', and File limit is ''\n");
}

TEST_F(DbadInit, MissingModeFileGivesTheDefaults) {
    for (bool verbose : {false, true}) {
        if (verbose) Env_Set("VRXDB_VERBOSE", "1");
        // Starts from lower case so that the 1 checked below has to come from dbad_init falling
        // back to its defaults.
        String_SetCaseMode(2);
        Path_SetCaseMode(2);
        const std::string out = init_quiet();
        EXPECT_EQ(String_GetCaseMode(), 1);
        EXPECT_EQ(Path_GetCaseMode(), 1);
        ASSERT_NE(Env_Get("FILELIMIT"), nullptr);
        EXPECT_STREQ(Env_Get("FILELIMIT"), "");
        if (verbose) {
            EXPECT_EQ(out, "Case mode is PRESERVED, and File limit is No Limit.\n");
            // The missing file is reported on the error stack in the verbose round alone; the
            // quiet round leaves the stack empty. Text and severity are read before drain, which
            // pops the messages.
            EXPECT_EQ(std::string(emi_gettop(0)),
                      "Unable to open '" + dir_ +
                          "/db/dbmode.inf'.\nThe system will use the default settings.");
            EXPECT_EQ(emi_topsev(0), 2);
            EXPECT_EQ(drain(), std::vector<int32_t>{14520});
        } else {
            EXPECT_EQ(out, "");
            EXPECT_TRUE(emi_empty(0));
            EXPECT_EQ(dbad_verbose(), 0);
        }
    }
}

TEST_F(DbadInit, ModeValue) {
    const std::string p = tmp_ / "DBINFO";
    // Makes one line of more than 1500 characters that ends in "DBPATH=wrong". A reader taking
    // long lines in pieces could mistake that tail for a line.
    const std::string overlong(1500, 'z');
    vrxtest::prod_write_file(
        p, "HOSTNAME=h1\n  DBPATH=/data/db1  \nKEY" + overlong + "DBPATH=wrong\nDBPATHX=second\n");
    FILE* f = std::fopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Blanks around the line are dropped. DBPATHX also begins with this key, but the first
    // matching line wins.
    EXPECT_STREQ(dbad_mode_value(f, "DBPATH"), "/data/db1");
    EXPECT_STREQ(dbad_mode_value(f, "HOSTNAME"), "h1");  // rewound first
    // The longer key passes over the earlier DBPATH line, because its full length has to match.
    EXPECT_STREQ(dbad_mode_value(f, "DBPATHX"), "second");
    // The tail of an overlong line is not a line of its own.
    EXPECT_EQ(dbad_mode_value(f, "DBPATH=wrong"), nullptr);
    EXPECT_EQ(dbad_mode_value(f, "NONE"), nullptr);
    std::fclose(f);
}

TEST_F(DbadInit, Generator) {
    // Seed 1 makes the sequence repeatable; the three values are those of the sample generator in
    // the C standard.
    dbad_srand(1);
    EXPECT_EQ(dbad_rand(), 16838);
    EXPECT_EQ(dbad_rand(), 5758);
    EXPECT_EQ(dbad_rand(), 10113);
    // Start-up comes between the two parts, and from here the test relies on the range 0 to 32767
    // and not on particular values.
    init_quiet();
    for (int i = 0; i < 1000; ++i) {
        const int v = dbad_rand();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
    }
    dbi_set_rand_for_tests([] { return 4242; });
    EXPECT_EQ(dbad_rand(), 4242);
}

// ---- ownership ----

TEST_F(DbadInit, SecureDirectoryMakesNoScriptCall) {
    // Registered before start-up, since an empty list would mean nothing if no handler had been
    // listening.
    record_progress();
    EXPECT_EQ(dbfperm_is_secure(dir_.c_str()), 1);
    init_quiet();
    EXPECT_TRUE(progress_.empty());
}

TEST_F(DbadInit, InsecureDirectoryIsRepairedWithProgress) {
    // 0775 opens the directory to the group and 0707 to others, so either one alone has to trigger
    // the repair. The second round starts from the directory the first one repaired.
    for (const mode_t mode : {0775, 0707}) expect_repaired(mode, kOurs);
}

TEST_F(DbadInit, ForeignOwnerIsRepairedWithProgress) {
    if (const char* why = vrxtest::other_user_needs_root()) GTEST_SKIP() << why;
    // Mode 0700 is already right, which leaves the foreign owner as the sole reason for the
    // repair.
    expect_repaired(0700, vrxtest::other_user().uid);
}

TEST_F(DbadInit, ProgressWithoutTheScriptDoesNotStopStartUp) {
    // No progress handler is registered in this test, so the repair's script calls find nobody.
    // Start-up must still finish the repair, read the mode file and leave no message.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    write_mode_file("CASE=LOWER\n");
    init_quiet();
    EXPECT_EQ(vrxtest::prod_mode_of(dir_), 0700u);
    EXPECT_EQ(String_GetCaseMode(), 2);
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(DbadInit, LinksAreNeverFollowed) { expect_links_not_followed(kOurs); }

TEST_F(DbadInit, LinksToAnotherUsersFilesAreNeverFollowed) {
    if (const char* why = vrxtest::other_user_needs_root()) GTEST_SKIP() << why;
    // Running as root, the process could change another user's files, so an unchanged owner and
    // mode mean the link was not followed, not that permission was refused.
    expect_links_not_followed(vrxtest::other_user().uid);
}

TEST_F(DbadInit, CheckLines) {
    struct Case {
        bool record;
        // Null stands for the current user, whereas an empty string is stored as an empty name.
        // The cases go from no record, to no name, to an unknown account, to a missing directory.
        const char* user;
        bool missing_dir;
        const char* line;
    } cases[] = {
        {false, "", false, "Cannot get admin user data!!\n"},
        {true, "", false, "Cannot get admin user name!!\n"},
        {true, kNoSuchUser, false, "Cannot get SID for admin user!!\n"},
        {true, nullptr, true, "GetFileSecurity failed for file [%s] with error #2.\n"},
    };
    for (const Case& c : cases) {
        // Dropped before a new record is made, because assigning straight over it would build the
        // new one while the old one still existed. The first case needs none at all.
        admin_.reset();
        if (c.record) {
            admin_ = std::make_unique<vrxtest::ScopedAdminRecord>(
                "", c.user ? c.user : own_user().c_str());
        }
        const std::string dir = c.missing_dir ? dir_ + "/gone" : dir_;
        vrx_test::StdCapture err(2);
        EXPECT_EQ(dbfperm_is_secure(dir.c_str()), 0);
        std::string want = c.line;
        // Puts the checked directory into the expected line. Error 2 there is ENOENT, as the
        // folder "gone" does not exist.
        if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, dir);
        EXPECT_EQ(err.finish(), want);
    }
}

TEST_F(DbadInit, RootOwnerPassesForAnyAdministrator) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    admin_.reset();
    // The directory was made by root, so its owner differs from the recorded administrator and the
    // check can pass on root's ownership alone.
    admin_ = std::make_unique<vrxtest::ScopedAdminRecord>("", "nobody");
    // Owned by root, protected: the Administrators group's place.
    EXPECT_EQ(dbfperm_is_secure(dir_.c_str()), 1);
}

using DbadInitDeathTest = DbadInit;

TEST_F(DbadInitDeathTest, UnknownAdministratorEndsTheProcess) {
    // In this style the child starts the test program anew instead of continuing from a fork, so
    // it builds its own fixture before reaching the statement below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    admin_.reset();
    admin_ = std::make_unique<vrxtest::ScopedAdminRecord>("", kNoSuchUser);
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    const std::string folder = dir_ + "/db";
    // The child runs the fixture again in a folder of its own and ends
    // inside dbad_init, past every teardown: it removes its folder on exit.
    static std::string child_folder;
    // Static because std::atexit takes a plain function, which cannot capture tmp_. Assigned
    // before the exit statement so that the child holds its own path.
    child_folder = tmp_.path();
    EXPECT_EXIT(
        {
            std::atexit([] {
                // The error code form reports a failed removal without throwing, since an
                // exception leaving an exit handler would terminate the process.
                std::error_code ec;
                std::filesystem::remove_all(child_folder, ec);
            });
            dbad_init(folder.c_str());
        },
        ::testing::ExitedWithCode(255),
        "Cannot get SID for admin user!!\nCannot make vrx user as the owner of "
        "[^\n]*/dbdir!!\n");
    // Nothing was changed.
    EXPECT_EQ(vrxtest::prod_mode_of(dir_), 0777u);
}

}  // namespace
