// The server connection set-up on a private registry and product home:
// connection names and the name file, the default server through the
// normalised computer name, the client host table entry, the once-per-server
// set-up, refused names, the client folder, the administrator's password
// kept out of every log and environment, and the server-host check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "db/dbutil/dbutil.h"
#include "db/dbutil/stvdbut.h"
#include "fixtures/dbutil_fixture.h"
#include "fixtures/prod_fixture.h"
#include "foundation/os/capture.h"
#include "foundation/os/msg.h"
#include "foundation/os/registry.h"
#include "foundation/prod/admin_record.h"
#include "foundation/prod/prod.h"
#include "stvclient/stv.h"

// POSIX leaves the declaration of environ to the program. The password test walks this array up to
// the null pointer that ends it.
extern char** environ;

namespace {

using dbutil_fixture::DbuEnv;
using vrxtest::ProdMsgCapture;

// Each server has its own subkey below this one, holding the values HOST, PROTOCOL, SERVICE and
// OPTIONS.
const std::string kHosts = "SOFTWARE\\STOLVAR\\SQLHOSTS";

// Creates the key if needed and writes one string value. A failed ASSERT leaves just this helper,
// not the calling test, so the test goes on with the value unset and fails at its own checks.
void set_value(const std::string& key, const char* name, const std::string& value) {
    uint32_t disp = 0;
    ASSERT_EQ(Registry_Create(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS, &disp), 1);
    // The size passed leaves out the terminator, so "hostA" is written with 5. An empty value
    // passes 1 instead of 0, and that one byte is the terminator c_str() points to.
    ASSERT_EQ(Registry_Write(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value.c_str(),
                             static_cast<uint32_t>(value.empty() ? 1 : value.size())),
              1);
}

// Returns "<missing>" for a value that cannot be read, so that a test can tell an absent value
// from an empty one. NewHostEntry depends on this when it expects OPTIONS to be "".
std::string get_value(const std::string& key, const char* name) {
    char buf[512] = {};
    if (!Registry_Read(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), name, buf, sizeof buf))
        return "<missing>";
    return buf;
}

void delete_value(const std::string& key, const char* name) {
    HKEY k = nullptr;
    ASSERT_EQ(Registry_OpenKey(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS, &k), 0);
    // EXPECT rather than ASSERT, so that a failed delete still reaches the close and the handle is
    // not leaked.
    EXPECT_EQ(regstore_delete_value(k, name), 0);
    regstore_close_key(k);
}

// Identity of a file at one moment. The inode changes when a file is replaced by renaming another
// over it, and the modification time changes when it is rewritten in place, so comparing both
// notices either way of saving.
struct FileStamp {
    ino_t ino = 0;
    struct timespec mtime {};
    bool operator==(const FileStamp& o) const {
        return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// A file that stat cannot find keeps the zero stamp, so two stamps of a missing file compare
// equal.
FileStamp stamp(const std::string& path) {
    struct stat st {};
    FileStamp s;
    if (stat(path.c_str(), &st) == 0) {
        s.ino = st.st_ino;
        s.mtime = st.st_mtim;
    }
    return s;
}

class SetupTest : public ::testing::Test {
  protected:
    void SetUp() override { env_ = std::make_unique<DbuEnv>(); }
    // The connection is closed while the environment still exists. The check is needed because
    // dbu_close reports an error and returns 0 when nothing is open, and some tests here never
    // open a database.
    void TearDown() override {
        if (dbu_is_open()) dbu_close();
        env_.reset();
    }
    // Returns a reference to the live counters. A test that wants to compare before and after has
    // to copy the struct first.
    const stvdbut::RegistryCounts& counts() { return stvdbut::registry_counts(); }
    std::string store_file() { return env_->prod().regdir() + "/local.reg"; }
    std::unique_ptr<DbuEnv> env_;
};

// The database part is the last component of the path, whether the separators are slashes or
// backslashes, and the server follows after an "@".
TEST_F(SetupTest, ConnectionNames) {
    char buf[64];
    EXPECT_STREQ(Stvdbut_create_database_name("/data/dbs/udb", "srv", buf, sizeof buf), "udb@srv");
    EXPECT_STREQ(Stvdbut_create_database_name("rel\\dbs\\udb", "srv", buf, sizeof buf), "udb@srv");
    ProdMsgCapture msgs;
    // "udb@srv" has 7 characters and needs 8 bytes with its terminator. A size of 7 is therefore
    // refused with a null result, and 8 is the smallest that works.
    EXPECT_EQ(Stvdbut_create_database_name("/data/dbs/udb", "srv", buf, 7), nullptr);
    EXPECT_EQ(msgs.text(MSG_ERROR),
              "Stvdbut_create_database_name: Bufsize too small for database name (7)\n");
    EXPECT_NE(Stvdbut_create_database_name("/data/dbs/udb", "srv", buf, 8), nullptr);
}

// The connection name is the first word of db/stolvardb below the database directory. The leading
// blanks are skipped and the two lines after it do not matter to either lookup.
TEST_F(SetupTest, NameFile) {
    const std::string dir = env_->prod().root() + "/dbs/udb";
    vrxtest::prod_write_file(dir + "/db/stolvardb", "  udb@" + env_->server() + "\nturbo\ntwsoctcp\n");
    char name[128], server[128];
    ASSERT_EQ(Stvdbut_get_database_name(dir.c_str(), name, sizeof name), 1);
    EXPECT_EQ(std::string(name), env_->conn("udb"));
    ASSERT_EQ(Stvdbut_get_server_name(dir.c_str(), server, sizeof server), 1);
    EXPECT_EQ(std::string(server), env_->server());

    // A word that does not fit fails whole, never cut.
    ProdMsgCapture msgs;
    // len counts no terminator, so a buffer of len bytes is one short and len + 1 just fits.
    const size_t len = env_->conn("udb").size();
    EXPECT_EQ(Stvdbut_get_database_name(dir.c_str(), name, len), 0);
    EXPECT_EQ(Stvdbut_get_database_name(dir.c_str(), name, len + 1), 1);

    // Without an "@" there is no server part to hand back, so the server lookup fails.
    vrxtest::prod_write_file(dir + "/db/stolvardb", "udbonly\n");
    EXPECT_EQ(Stvdbut_get_server_name(dir.c_str(), server, sizeof server), 0);
    // A file with nothing but blanks and line ends counts as unreadable, which gives another
    // message than a file that cannot be opened.
    vrxtest::prod_write_file(dir + "/db/stolvardb", " \n\n");
    msgs.clear();
    EXPECT_EQ(Stvdbut_get_database_name(dir.c_str(), name, sizeof name), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR), "Cannot read from file " + dir + "/db/stolvardb\n");
    msgs.clear();
    EXPECT_EQ(Stvdbut_get_database_name((dir + "x").c_str(), name, sizeof name), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR), "Cannot open file " + dir + "x/db/stolvardb.\n");
}

// The set-up by directory reads the name file and prepares the connection, after which the open by
// name must succeed. A directory without a name file fails with the directory, not a database
// name, in the message.
TEST_F(SetupTest, DirectoryConnectionOpensItsDatabase) {
    ASSERT_TRUE(env_->create_database("udb"));
    const std::string dir = env_->prod().root() + "/dbs/udb";
    vrxtest::prod_write_file(dir + "/db/stolvardb", env_->conn("udb") + "\n");
    ASSERT_EQ(Stvdbut_init_db_connection(dir.c_str()), 1);
    ASSERT_EQ(dbu_open_db(env_->conn("udb").c_str(), 0), 1);
    EXPECT_EQ(dbu_is_cm(), 1);
    ProdMsgCapture msgs;
    EXPECT_EQ(Stvdbut_init_db_connection((dir + "x").c_str()), 0);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Could not determine STOLVAR name of database " + dir + "x.\n"));
}

// The computer name is turned into a key name of the same length: letters become lower case, a
// first character that is not a letter becomes "a", and a later character that is neither letter
// nor digit becomes "_". So "9ab-c" gives "aab_c", with the 9 replaced rather than prefixed, and
// "-x" gives "ax".
TEST_F(SetupTest, DefaultServerThroughTheNormalisedComputerName) {
    struct Case {
        const char* computer;
        const char* normalised;
    };
    const Case cases[] = {
        {"9ab-c", "aab_c"}, {"ABC", "abc"}, {"a_1-B", "a_1_b"}, {"-x", "ax"}, {"Zz9", "zz9"},
    };
    for (const Case& c : cases) {
        stvdbut::reset_for_tests();
        std::string computer = c.computer;
        // The hook holds its own copy of the name, so it stays usable after the local string of
        // this round is gone.
        stvdbut::set_hooks({[computer](std::string& n) {
                                n = computer;
                                return true;
                            },
                            nullptr, nullptr});
        // The "srv_" prefix makes the server differ from the normalised name. A match below can
        // then come from the STOLVARSERVER value alone, not from the computer name being handed
        // back.
        const std::string srv = std::string("srv_") + c.normalised;
        set_value(std::string("SOFTWARE\\STOLVAR\\Tidewell\\") + c.normalised + "\\Environment",
                  "STOLVARSERVER", srv);
        set_value(kHosts + "\\" + srv, "HOST", std::string("host-") + c.normalised);
        char server[129], host[65];
        ProdMsgCapture msgs;
        ASSERT_NE(Stvdbut_dflt_server(server, sizeof server, host, sizeof host), nullptr)
            << c.computer;
        EXPECT_EQ(std::string(server), srv);
        EXPECT_EQ(std::string(host), std::string("host-") + c.normalised);
        EXPECT_TRUE(msgs.has(MSG_DEBUG, "Local machine is STOLVAR Tidewell server.\n"));
    }
}

// No STOLVARSERVER value is written for "elsewhere", so the lookup through the computer name finds
// nothing and the main server takes its place.
TEST_F(SetupTest, DefaultServerFallsBackToTheMainServer) {
    stvdbut::set_hooks({[](std::string& n) {
                            n = "elsewhere";
                            return true;
                        },
                        nullptr, nullptr});
    // RegMachineName (the computer's name) is the main server; its host-table
    // entry is missing, so its host is the main server computer too.
    char main_name[256];
    ASSERT_EQ(prod_GetRegMachineName(main_name, sizeof main_name), 1);
    char server[129], host[65];
    ProdMsgCapture msgs;
    ASSERT_NE(Stvdbut_dflt_server(server, sizeof server, host, sizeof host), nullptr);
    EXPECT_STREQ(server, main_name);
    EXPECT_STREQ(host, main_name);
    EXPECT_TRUE(msgs.has(MSG_DEBUG, std::string("Using main server, ") + main_name +
                                        ", as default for server.\n"));

    // The hook stands for a failing system call: it sets errno and returns false, and that number
    // must reach the message.
    stvdbut::set_hooks({[](std::string&) {
                            errno = 5;
                            return false;
                        },
                        nullptr, nullptr});
    msgs.clear();
    EXPECT_EQ(Stvdbut_dflt_server(server, sizeof server, host, sizeof host), nullptr);
    EXPECT_EQ(msgs.text(MSG_ERROR), "GetComputerName() in Stvdbut_dflt_server()\nerror no: 5\n");
}

// Four values are written for a new entry but the store is flushed once, after the whole entry.
// OPTIONS has to exist as an empty value.
TEST_F(SetupTest, NewHostEntry) {
    const std::string key = kHosts + "\\newsrv";
    ASSERT_EQ(Stvdbut_update_sqlhosts("newsrv", "hostA"), 1);
    EXPECT_EQ(get_value(key, "HOST"), "hostA");
    EXPECT_EQ(get_value(key, "PROTOCOL"), "tdsoctcp");
    EXPECT_EQ(get_value(key, "SERVICE"), "turbo");
    EXPECT_EQ(get_value(key, "OPTIONS"), "");
    EXPECT_EQ(counts().flushes, 1);
}

// HOST, PROTOCOL and SERVICE are compared without regard to letter case. An entry that differs in
// case alone counts as up to date, so nothing is written and the old spelling stays. The writes
// made by set_value do not show up in counts(), which is why 0 can be expected here.
TEST_F(SetupTest, OtherLetterCaseWritesNothing) {
    const std::string key = kHosts + "\\casesrv";
    set_value(key, "HOST", "HOSTA");
    set_value(key, "PROTOCOL", "TDSOCTCP");
    set_value(key, "SERVICE", "Turbo");
    set_value(key, "OPTIONS", "");
    // Taken after the four values are stored, so that any difference later would come from the
    // update itself.
    const FileStamp before = stamp(store_file());
    ASSERT_EQ(Stvdbut_update_sqlhosts("casesrv", "hosta"), 1);
    EXPECT_EQ(counts().writes, 0);
    EXPECT_EQ(counts().flushes, 0);
    EXPECT_TRUE(stamp(store_file()) == before);
    EXPECT_EQ(get_value(key, "HOST"), "HOSTA");
}

TEST_F(SetupTest, MissingOptionsAddsOnlyOptions) {
    const std::string key = kHosts + "\\optsrv";
    set_value(key, "HOST", "hostA");
    set_value(key, "PROTOCOL", "TDSOCTCP");
    set_value(key, "SERVICE", "turbo");
    set_value(key, "OPTIONS", "x");
    // The value is removed so that it is truly absent. An empty OPTIONS, as in the test before,
    // causes no write, while a missing one causes exactly one.
    delete_value(key, "OPTIONS");
    ASSERT_EQ(Stvdbut_update_sqlhosts("optsrv", "hostA"), 1);
    EXPECT_EQ(counts().writes, 1);
    EXPECT_EQ(counts().flushes, 1);
    EXPECT_EQ(get_value(key, "OPTIONS"), "");
    EXPECT_EQ(get_value(key, "PROTOCOL"), "TDSOCTCP");
    // Options that are there are kept as they are; a changed host is written.
    set_value(key, "OPTIONS", "keep");
    ASSERT_EQ(Stvdbut_update_sqlhosts("optsrv", "hostB"), 1);
    // The counter runs on from the first update: 1 for OPTIONS then, plus 1 for the changed HOST
    // now.
    EXPECT_EQ(counts().writes, 2);
    EXPECT_EQ(get_value(key, "HOST"), "hostB");
    EXPECT_EQ(get_value(key, "OPTIONS"), "keep");
}

// A finished set-up is remembered for its server, so a repeated call touches neither the registry
// nor the administrator record. A different server goes through the full set-up again, which the
// second read of the record shows.
TEST_F(SetupTest, SameServerTwiceReadsNothingAnotherServerSetsUpAgain) {
    // The cast to a reference throws std::bad_cast if another kind of record source is installed,
    // so the read counts below cannot come from the wrong object.
    auto& admin = dynamic_cast<vrxtest::FixedAdminRecord&>(*admin_record_source());
    ASSERT_EQ(Stvdbut_setup_connection(env_->server().c_str()), 1);
    // A copy on purpose. Through the reference that counts() returns, the later comparisons would
    // compare the counters with themselves.
    const stvdbut::RegistryCounts first = counts();
    EXPECT_GT(first.reads, 0);
    EXPECT_EQ(admin.reads(), 1);
    ASSERT_EQ(Stvdbut_setup_connection(env_->server().c_str()), 1);
    EXPECT_EQ(counts().reads, first.reads);
    EXPECT_EQ(counts().writes, first.writes);
    EXPECT_EQ(admin.reads(), 1);

    set_value(kHosts + "\\othersrv", "HOST", "otherhost");
    ASSERT_EQ(Stvdbut_setup_connection("othersrv"), 1);
    EXPECT_GT(counts().reads, first.reads);
    EXPECT_EQ(admin.reads(), 2);
    // The new entry was completed for the other server.
    EXPECT_EQ(get_value(kHosts + "\\othersrv", "SERVICE"), "turbo");
}

// The server name becomes part of a registry key, so separators, dot names and control characters
// are refused by all three entry points before a single read or write.
TEST_F(SetupTest, BadServerNamesAreRefusedBeforeTheRegistry) {
    ProdMsgCapture msgs;
    for (const char* bad : {"a\\b", "..", ".", "a/b", "s\x02"}) {
        // Puts the counters back to zero, so the sum checked below belongs to this one name.
        stvdbut::reset_for_tests();
        EXPECT_EQ(Stvdbut_setup_connection(bad), 0) << bad;
        EXPECT_EQ(Stvdbut_update_sqlhosts(bad, "h"), 0) << bad;
        char host[64];
        EXPECT_EQ(Stvdbut_server_host(bad, host, sizeof host), 0) << bad;
        EXPECT_EQ(counts().reads + counts().writes, 0) << bad;
    }
    EXPECT_TRUE(msgs.has(MSG_ERROR, "The database server name \"a\\b\" is not valid.\n"));
    msgs.clear();
    EXPECT_EQ(Stvdbut_setup_connection(""), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR), "A database server was not specified to set up connection "
                                    "information.  Cannot continue.\n");
}

TEST_F(SetupTest, MissingClientFolderFails) {
    const std::string stolvar = env_->home() + "/stolvar";
    // The folder is moved aside rather than deleted, so that the same server can be tried again
    // after it is put back.
    ASSERT_EQ(rename(stolvar.c_str(), (stolvar + ".gone").c_str()), 0);
    ProdMsgCapture msgs;
    EXPECT_EQ(Stvdbut_setup_connection(env_->server().c_str()), 0);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Stolvar database path " + stolvar + " does not exist\n"))
        << msgs.text(MSG_ERROR);
    // Not remembered as set up: once the folder is back it works.
    ASSERT_EQ(rename((stolvar + ".gone").c_str(), stolvar.c_str()), 0);
    EXPECT_EQ(Stvdbut_setup_connection(env_->server().c_str()), 1);
}

// The folder path is the home plus "/stolvar", 8 characters, plus 1 for the terminator, which
// gives the home.size() + 9 in the message. The 250 letters and the slash before them already make
// at least 260 needed bytes against the 255 available.
TEST_F(SetupTest, ClientFolderPathTooLong) {
    ProdMsgCapture msgs;
    const std::string home = env_->home() + "/" + std::string(250, 'h');
    // The folder is really created, so the refusal comes from the length of its path and not from
    // its absence.
    vrxtest::prod_make_dirs(home + "/stolvar");
    vrxtest::ProdScopedEnv h("VRX_HOME", home.c_str());
    prod_reset_for_tests();
    EXPECT_EQ(dbu_set_client_env("s", "h", "u", "p"), 0);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Not enough memory to store \"" + home + "/stolvar\".  " +
                                        std::to_string(home.size() + 9) +
                                        " is needed, only 255 is available.\n"))
        << msgs.text(MSG_ERROR);
    prod_reset_for_tests();
}

TEST_F(SetupTest, NoAdministratorRecordNoSetUp) {
    admin_record_set_source(nullptr);
    ProdMsgCapture msgs;
    EXPECT_EQ(Stvdbut_setup_connection(env_->server().c_str()), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR), "Could not determine user name of product administrator.\n");
    msgs.clear();
    // Opening a database runs the same set-up, so it fails too and adds its own message with the
    // connection name.
    EXPECT_EQ(dbu_open_db(env_->conn("udb").c_str(), 0), 0);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "Could not create connection initilization structures for "
                                    "database " + env_->conn("udb") + ".\n"));
}

// Runs a successful open, a good statement, a failing one and a close with debug output on, then
// searches for the password in standard output, standard error, the client log and the process
// environment.
TEST_F(SetupTest, PasswordStaysOutOfEnvironmentOutputAndLog) {
    ASSERT_TRUE(env_->create_database("udb"));
    vrxtest::ProdScopedEnv debug("VRX_DEBUG", "1");
    // The message layer is reset after VRX_DEBUG is set, so that the debug setting counts for the
    // messages that follow.
    msg::reset_for_tests();
    std::string out, err;
    {
        // The capture ends with this block, so both texts are copied into the outer strings before
        // it closes.
        testcap::Capture cap;
        ASSERT_EQ(dbu_open_db(env_->conn("udb").c_str(), 0), 1);
        ASSERT_EQ(dbu_exec("update control set info = 'x' where id = 4"), 1);
        // Meant to fail, so that the error report is part of the captured output too. Its result
        // is not checked.
        dbu_exec("select nosuch from nowhere");
        ASSERT_EQ(dbu_close(), 1);
        out = cap.out();
        err = cap.err();
    }
    msg::reset_for_tests();
    const std::string pw = vrxtest::kFixturePassword;
    // Shows that debug output was really on. Without this line in the text, the missing password
    // would prove nothing.
    EXPECT_NE(err.find("Admin User: vrxadmin"), std::string::npos) << err;
    EXPECT_EQ(out.find(pw), std::string::npos);
    EXPECT_EQ(err.find(pw), std::string::npos);
    EXPECT_EQ(env_->log_text().find(pw), std::string::npos);
    // The client log must show that WIN32PASS was handed to the client. This proves the password
    // was in use, while the checks around it prove that its value was not written out.
    EXPECT_GE(env_->count("PUT ENV WIN32PASS"), 1);
    for (char** e = environ; *e != nullptr; ++e) {
        EXPECT_EQ(std::string(*e).find(pw), std::string::npos) << *e;
        // rfind with start position 0 returns 0 just when the entry begins with that text. The
        // variable itself has to be absent from the process environment, not merely its value.
        EXPECT_NE(std::string(*e).rfind("WIN32PASS=", 0), 0u) << *e;
    }
}

// With a domain in the record the user is shown as domain, backslash, user, whereas the fixture's
// own record shows up as plain "vrxadmin" in the test above.
TEST_F(SetupTest, DomainQualifiesTheUser) {
    vrxtest::ScopedAdminRecord admin("CORP", "admin2", "pw2");
    vrxtest::ProdScopedEnv debug("VRX_DEBUG", "1");
    msg::reset_for_tests();
    ProdMsgCapture msgs;
    ASSERT_EQ(Stvdbut_setup_connection(env_->server().c_str()), 1);
    EXPECT_TRUE(msgs.has(MSG_DEBUG, "Brenlow Ostrale Korvane Admin User: CORP\\admin2\n"));
    msg::reset_for_tests();
}

TEST_F(SetupTest, ServerHostCheck) {
    std::map<std::string, std::string> addresses = {
        {"dbhost", "10.0.0.7"}, {"here", "10.0.0.7"}, {"there", "10.0.0.8"}};
    std::string own = "here";
    stvdbut::set_hooks({nullptr,
                        [&own](std::string& n) {
                            n = own;
                            return true;
                        },
                        [&addresses](const std::string& h, std::string& ip) {
                            auto it = addresses.find(h);
                            if (it == addresses.end()) return false;
                            ip = it->second;
                            return true;
                        }});
    set_value(kHosts + "\\hsrv", "HOST", "dbhost");
    ProdMsgCapture msgs;
    EXPECT_EQ(Stvdbut_check_server_host("/dbs/udb", "hsrv"), 1);
    own = "there";
    EXPECT_EQ(Stvdbut_check_server_host("/dbs/udb", "hsrv"), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR), "Must be run on host 'dbhost'.\n\n");
    // This name is not in the table, so the resolver hook returns false for the computer itself,
    // although the server's host can still be resolved.
    own = "nowhere";
    msgs.clear();
    EXPECT_EQ(Stvdbut_check_server_host("/dbs/udb", "hsrv"), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR), "Could not get the host information for nowhere.\n"
                                    "Could not determine the IP address for nowhere.\n");
}

TEST_F(SetupTest, RealResolverFindsLoopback) {
    stvdbut::set_hooks({nullptr,
                        [](std::string& n) {
                            n = "localhost";
                            return true;
                        },
                        nullptr});
    set_value(kHosts + "\\lsrv", "HOST", "127.0.0.1");
    EXPECT_EQ(Stvdbut_check_server_host("/dbs/udb", "lsrv"), 1);
}

TEST_F(SetupTest, PasswordResetAlwaysFails) {
    const std::string dir = env_->prod().root() + "/dbs/udb";
    // A valid name file is in place, so the failure below does not come from a missing connection
    // name.
    vrxtest::prod_write_file(dir + "/db/stolvardb", env_->conn("udb") + "\n");
    ProdMsgCapture msgs;
    EXPECT_EQ(Stvdbut_reset_password(dir.c_str()), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR), "Could not connect to Oracle database.\n");
    EXPECT_EQ(dbu_oracle_connect(), 1);
}

}  // namespace
