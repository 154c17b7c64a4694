// The start-service client against the real start daemon: `esd --ess-port 0
// --register` behind the router stand-in (the lookup, the protocol's bytes,
// logins, directory checks, engine output, the environment and library
// rules); and the administrator record the router posts with --admin.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/child_proc.h"
#include "fixtures/engine_served_lib.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/prod_home.h"
#include "fixtures/router_home.h"
#include "foundation/base/byteorder.h"
#include "rfc/crfc/crfc.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/rfc/rfc.h"
#include "rfc/services/prodadm.h"
#include "rfc/services/res.h"
#include "rfc/services/wd_rnet.h"

namespace {

// The length is given because the text holds NULs: 14 characters, then the bytes 0, 1 and 0 make
// 17. Built from the bare literal, the string would stop at 14. A login sends the user name and
// password after it, each ended by a NUL.
const std::string kHeader("VRX_ESS HEADER\0\x01\0", 17);

std::string this_host() {
    char name[256] = {};
    // One byte less than the zeroed array is offered, so the name ends with a NUL even if it is
    // cut short.
    gethostname(name, sizeof name - 1);
    return name;
}

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, hence the unsigned char parameter.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Standard output of one call, through a file.
template <typename F>
std::string stdout_of(F&& f) {
    // The redirection works on descriptor 1 and not on the stdio stream, so it also catches bytes
    // written straight to the descriptor.
    vrxtest::ProdTempDir t;
    const std::string path = t.path() + "/out";
    // Text buffered before the call must leave now, or it would land in the file and count as
    // output of f.
    std::fflush(stdout);
    const int saved = dup(1);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    f();
    // What f left in the stdio buffer has to reach the file before descriptor 1 points back to the
    // old output.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return vrxtest::prod_read_file(path);
}

// A raw connection to the start service.
class Raw {
  public:
    // A failed connect leaves s_ at -1, which ok() reports; tests check that before sending.
    explicit Raw(int port) {
        s_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(s_);
            s_ = -1;
        }
    }
    ~Raw() {
        if (s_ >= 0) close(s_);
    }
    bool ok() const { return s_ >= 0; }
    // One send must take all the bytes; a partial send counts as failure. MSG_NOSIGNAL turns a
    // connection closed by the daemon into false instead of a SIGPIPE that would end the test
    // program.
    bool send_bytes(const std::string& b) {
        return send(s_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    // Commands are ended by a NUL on the wire, which is added here.
    bool send_z(const std::string& t) { return send_bytes(t + std::string(1, '\0')); }
    // The 4 answer bytes, "" when the connection ends first.
    std::string answer_bytes() {
        char b[4];
        // MSG_WAITALL holds the call until four bytes are in or the connection ends, so an answer
        // split over packets is still read whole. There is no time limit.
        return recv(s_, b, sizeof b, MSG_WAITALL) == 4 ? std::string(b, 4) : "";
    }
    // The answer is a little-endian 32-bit number: bytes 01 00 00 00 give 1. The value -99 stands
    // for a connection that ended without a full answer.
    int32_t answer() {
        const std::string b = answer_bytes();
        if (b.size() != 4) return -99;
        return static_cast<int32_t>(
            vrx::load_le32(reinterpret_cast<const unsigned char*>(b.data())));
    }
    // Reads until the peer closes or an error comes, so call it only where the daemon is expected
    // to end the connection; otherwise it blocks.
    std::string rest() {
        std::string out;
        char b[4096];
        for (ssize_t n; (n = recv(s_, b, sizeof b, 0)) > 0;) out.append(b, static_cast<size_t>(n));
        return out;
    }

  private:
    int s_ = -1;
};

class EssTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The router comes first because its address is needed by the tests and the daemon
        // registers with it. The account file is put in the same home, and alice with password pw
        // is the login the tests use.
        router_addr_ = router_.start();
        ASSERT_NE(router_addr_, "");
        ASSERT_TRUE(crfc_rfc_init());
        accounts_ = router_.home().root() + "/esd.acc";
        const vrxtest::ProdRun r =
            vrxtest::prod_run({esd_bin(), "--add-account", accounts_, "alice"}, "pw\n");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string why;
        lib_ = vrxtest::install_engine_served(home(), &why);
        ASSERT_FALSE(lib_.empty()) << why;
    }
    void TearDown() override {
        // The daemon is released here, while the router it registered with still exists; router_
        // is destroyed only with the fixture.
        esd_.reset();
        // These settings are shared by the process, so a home set by one test would otherwise
        // reach the next.
        wendal_rnet_settings() = WendalRnetSettings();
    }
    static std::string esd_bin() { return vrxtest::support_program("esd"); }
    std::string home() { return router_.home().home(); }
    std::string engine() { return vrxtest::support_program("vrx_eng"); }
    // Starts the daemon with its start service registered: the service's
    // port, 0 when it did not come up.
    int start_esd(const std::string& engine_path) {
        // Port 0 lets the system choose, so the real number has to be read from the daemon's
        // output. The first line need only be non-empty; the second must start with the prefix,
        // and "esd: start service on port 40123" returns 40123.
        esd_ = std::make_unique<vrxtest::ChildProc>(
            std::vector<std::string>{esd_bin(), "--port", "0", "--engine", engine_path,
                                     "--accounts", accounts_, "--ess-port", "0", "--register"});
        if (esd_->read(true).empty()) return 0;
        const std::string line = esd_->read(true);
        const std::string prefix = "esd: start service on port ";
        if (line.rfind(prefix, 0) != 0) return 0;
        return std::atoi(line.c_str() + prefix.size());
    }
    vrxtest::RouterHome router_;
    std::string router_addr_, accounts_, lib_;
    std::unique_ptr<vrxtest::ChildProc> esd_;
};

TEST_F(EssTest, TheRegisteredServiceIsFoundUnderItsComputerName) {
    const int port = start_esd(engine());
    ASSERT_GT(port, 0);
    // A registration of the same computer with a bad port is skipped.
    ASSERT_TRUE(Rfc_connect(router_addr_.c_str(), nullptr, nullptr));
    const std::string host = this_host();
    const char* pairs[] = {"process", "vrx_ess", "ComputerName", host.c_str(), "host", "127.0.0.9",
                           "essport", "0",       nullptr};
    int32_t ok = 0;
    const crfc_arg args[] = {crfc_arg::string_list(pairs), crfc_arg::string("fake:1:127.0.0.2")};
    ASSERT_TRUE(crfc_call(router_addr_.c_str(), crfc_result::integer(BT_BOOLEAN, &ok), "router",
                          "register_new", args, 0));
    // The lookup must start unconnected, or the later check that it closes its own connection
    // would prove nothing.
    pelrfc_router_disconnect();

    EXPECT_FALSE(pelrfc_router_connected());
    char buf[64];
    unsigned short got = 0;
    // The name is sent in upper case to show that the match ignores case.
    ASSERT_EQ(res_FindEss(upper(host).c_str(), buf, sizeof buf, &got), 1);
    EXPECT_STREQ(buf, "127.0.0.1");
    EXPECT_EQ(got, port);
    EXPECT_FALSE(pelrfc_router_connected()) << "it disconnects what it connected";
    EXPECT_EQ(res_CheckEss(host.c_str()), 1);
    EXPECT_EQ(res_FindEss(host.c_str(), buf, 5, &got), 0) << "host buffer too small";
    EXPECT_EQ(res_CheckEss("no-such-computer"), 2);
    // Registering this process opens a connection before the lookup, which must then leave it
    // open. The lookup also takes an address in place of a computer name, and null outputs when
    // only the result matters.
    const PelrfcProcInfo me{"ess_test", nullptr, nullptr, nullptr};
    ASSERT_TRUE(pelrfc_router_register(&me));
    EXPECT_EQ(res_FindEss("127.0.0.1", nullptr, 0, nullptr), 1);
    EXPECT_TRUE(pelrfc_router_connected()) << "a connection it found stays";
    pelrfc_router_disconnect();
}

TEST_F(EssTest, TheProtocolOnTheWire) {
    const int port = start_esd(engine());
    ASSERT_GT(port, 0);
    vrxtest::ProdTempDir t;
    // Only d exists at first. The same ValidateDBDir command is answered 1, then 0 once d/db is
    // made, all on one connection: an answer of 1 to a command does not end the session.
    vrxtest::prod_make_dirs(t.path() + "/d");
    {
        Raw c(port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send_bytes(kHeader + std::string("alice\0pw\0", 9)));
        // The raw bytes are compared here and below, which pins the width and byte order of the
        // answer as well as its value.
        EXPECT_EQ(c.answer_bytes(), std::string(4, '\0'));
        ASSERT_TRUE(c.send_z("ValidateDBDir:" + t.path() + "/d/db"));
        EXPECT_EQ(c.answer_bytes(), std::string("\x01\0\0\0", 4)) << "d/db does not exist yet";
        vrxtest::prod_make_dirs(t.path() + "/d/db");
        ASSERT_TRUE(c.send_z("ValidateDBDir:" + t.path() + "/d/db"));
        EXPECT_EQ(c.answer(), 0);
        ASSERT_TRUE(c.send_z("SetEnv:LD_PRELOAD=/x.so"));
        EXPECT_EQ(c.answer(), 1);
        ASSERT_TRUE(c.send_z("SetEnv:GOOD_NAME=1"));
        EXPECT_EQ(c.answer(), 0);
        ASSERT_TRUE(c.send_z("Nonsense:"));
        EXPECT_EQ(c.answer(), 1);
    }
    // A wrong password and an unknown user get the same answer, 1. The third case changes one
    // header byte from 1 to 2, and the daemon closes without answering even though the login is
    // right.
    struct Case {
        std::string bytes;
        int32_t want;  // -99: closed without an answer
    } cases[] = {
        {kHeader + std::string("alice\0wrong\0", 12), 1},
        {kHeader + std::string("mallory\0pw\0", 11), 1},
        {std::string("VRX_ESS HEADER\0\x02\0", 17) + std::string("alice\0pw\0", 9), -99},
    };
    for (const Case& k : cases) {
        // Each case needs its own connection, since the daemon ends it after a refusal.
        Raw c(port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send_bytes(k.bytes));
        EXPECT_EQ(c.answer(), k.want);
        EXPECT_EQ(c.rest(), "") << "the connection ends";
    }
}

TEST_F(EssTest, LoginsAndDirectoriesThroughTheClient) {
    ASSERT_GT(start_esd(engine()), 0);
    const std::string host = this_host();
    vrxtest::ProdTempDir t;
    vrxtest::prod_make_dirs(t.path() + "/a/db");
    vrxtest::prod_make_dirs(t.path() + "/b");
    const std::string a = t.path() + "/a", b = t.path() + "/b";
    // The password is a variable because the client may write to it, as the .netrc case below
    // shows.
    std::string pw = "pw";
    EXPECT_EQ(res_ValidateDbDir(1, host.c_str(), "alice", pw, a.c_str(), nullptr), RES_OK);
    EXPECT_EQ(res_ValidateDbDir(1, host.c_str(), "alice", pw, (a + "/db").c_str(), nullptr),
              RES_OK);
    EXPECT_EQ(res_ValidateDbDir(0, host.c_str(), "alice", pw, b.c_str(), nullptr), RES_DIR_INVALID)
        << "b exists, b/db does not";
    std::string bad = "wrong";
    EXPECT_EQ(res_ValidateDbDir(1, host.c_str(), "alice", bad, a.c_str(), nullptr),
              RES_LOGIN_REFUSED);
    // Refused, then the ~/.netrc entry for the service's host logs in and
    // its password is handed back.
    std::string official, ip;
    // The .netrc entry must name the machine as the resolver does, so the official name is looked
    // up and not assumed to be "localhost".
    ASSERT_TRUE(wendal_resolve_host("127.0.0.1", &official, &ip));
    // Points the client at a .netrc in the temporary directory, so the result does not depend on
    // the one of the user running the tests.
    wendal_rnet_settings().home = t.path();
    vrxtest::prod_write_file(t.path() + "/.netrc",
                             "machine " + official + " login alice password pw\n", 0600);
    // The call names bob with a wrong password, yet succeeds: the entry's login alice is used, and
    // bad changes from "wrong" to "pw".
    EXPECT_EQ(res_ValidateDbDir(1, host.c_str(), "bob", bad, a.c_str(), nullptr), RES_OK);
    EXPECT_EQ(bad, "pw");
}

TEST_F(EssTest, StartEngineStreamsTheEngineOutput) {
    ASSERT_GT(start_esd(engine()), 0);
    const std::string host = this_host();
    const std::string lib = home() + "/lib/x.a";
    // A copy of the installed library under the home's lib directory, for the second case, which
    // must be accepted like the original.
    vrxtest::prod_write_file(lib, vrxtest::prod_read_file(lib_));
    vrxtest::ProdTempDir t;
    vrxtest::prod_write_file(t.path() + "/outside.a", "lib");
    // The link's path lies in the home's lib directory but its target does not. The case that uses
    // it must be refused, so the path alone does not decide.
    ASSERT_EQ(symlink((t.path() + "/outside.a").c_str(), (home() + "/lib/link.a").c_str()), 0);
    // RES_OK means that the start was accepted, not that the engine succeeded: the first two cases
    // exit with 1 and still return it. The refused cases cover another program, an empty command,
    // and libraries outside the lib directory, given directly, through the link or with "..",
    // under the spellings -l, /ls and -ls.
    struct Case {
        std::string command_line;
        int want;
        std::string output;
    } cases[] = {
        // The start function engine:fail prints its two words and exits 1.
        {engine() + " -l " + lib_ + " engine fail streamed \"two words\"", RES_OK,
         "engine start failed: streamed two words\n"},
        {engine() + " -l " + lib + " engine fail in lib", RES_OK, "engine start failed: in lib\n"},
        {"/bin/echo not the engine", RES_START_REFUSED, ""},
        {"", RES_START_REFUSED, ""},
        {engine() + " fail -l " + t.path() + "/outside.a", RES_START_REFUSED, ""},
        {engine() + " fail /ls " + home() + "/lib/link.a", RES_START_REFUSED, ""},
        {engine() + " fail -ls " + home() + "/lib/../x.a", RES_START_REFUSED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command_line);
        std::string pw = "pw";
        // The result is set inside the lambda, as stdout_of returns only the text; -1 is the value
        // before the call.
        int r = -1;
        const std::string out = stdout_of([&] {
            r = res_StartEngine(1, host.c_str(), "alice", pw, c.command_line.c_str(), nullptr);
        });
        EXPECT_EQ(r, c.want);
        EXPECT_EQ(out, c.output);
    }
}

// With `env` as the engine, the output is the engine's environment.
TEST_F(EssTest, TheEngineEnvironmentTakesOnlySafeEntries) {
    // The daemon starts only the program it was given as its engine, so /usr/bin/env has to be
    // named here for the StartEngine requests below to pass.
    const int port = start_esd("/usr/bin/env");
    ASSERT_GT(port, 0);
    std::string pw = "pw";
    // Both spellings of vrx_home must be dropped whatever their case, without failing the start.
    // Their values share the word "secret", so one search covers both.
    const char* env[] = {"ESS_A=1", "vrx_home=/secret", "Vrx_Home=/secret2", "B_TWO=two words",
                         nullptr};
    int r = -1;
    std::string out = stdout_of(
        [&] { r = res_StartEngine(1, this_host().c_str(), "alice", pw, "/usr/bin/env", env); });
    EXPECT_EQ(r, RES_OK);
    // The added newline lets the first entry match as a whole line too, like the ones after it.
    out = "\n" + out;
    EXPECT_NE(out.find("\nESS_A=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nB_TWO=two words\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;

    // Entries the client layer would never send are dropped by the daemon.
    Raw c(port);
    ASSERT_TRUE(c.send_bytes(kHeader + std::string("alice\0pw\0", 9)));
    EXPECT_EQ(c.answer(), 0);
    // Each refusal is answered 1 and leaves the connection usable, so the good entry and the start
    // can follow on it.
    for (const char* e : {"LD_PRELOAD=/x.so", "VRX_HOME=/elsewhere", "BAD-NAME=1", "9LIVES=1"}) {
        ASSERT_TRUE(c.send_z(std::string("SetEnv:") + e));
        EXPECT_EQ(c.answer(), 1) << e;
    }
    ASSERT_TRUE(c.send_z("SetEnv:KEPT=yes"));
    EXPECT_EQ(c.answer(), 0);
    ASSERT_TRUE(c.send_z("StartEngine:/usr/bin/env"));
    EXPECT_EQ(c.answer(), 0);
    // After the 4-byte answer the engine's output comes over the same connection, up to its end.
    const std::string got = "\n" + c.rest();
    EXPECT_NE(got.find("\nKEPT=yes\n"), std::string::npos) << got;
    // For VRX_HOME only the refused value is searched for, so the check does not fail if the
    // engine has that variable with another value.
    for (const char* e : {"LD_PRELOAD=/x.so", "/elsewhere", "BAD-NAME", "9LIVES"}) {
        EXPECT_EQ(got.find(e), std::string::npos) << e;
    }
}

TEST_F(EssTest, RegisteringNeedsARouter) {
    // SetUp needed the router; it is stopped only now, so that the daemon's registration is what
    // fails.
    router_.stop();
    const vrxtest::ProdRun r =
        vrxtest::prod_run({esd_bin(), "--port", "0", "--engine", engine(), "--accounts", accounts_,
                           "--ess-port", "0", "--register"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot register the start service at the router"), std::string::npos)
        << r.err;
    // Status 2 marks a wrong command line, as against 1 above for a registration that failed at
    // run time.
    const vrxtest::ProdRun u = vrxtest::prod_run(
        {esd_bin(), "--port", "0", "--engine", engine(), "--accounts", accounts_, "--register"});
    EXPECT_EQ(u.status, 2) << "--register needs --ess-port";
}

// `router --admin USER` holds the record prodadm_SaveAdminInfo would post.
TEST(RouterAdmin, PostsTheRecordForTheUserAtStart) {
    vrxtest::RouterHome router;
    // The test uses the account it runs under, since the record is read back and checked in this
    // same process.
    const passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    ASSERT_NE(router.start({"--admin", me->pw_name}), "");
    char info[1024];
    // The record is three NUL-ended strings in a row, the first and last empty here. For user
    // "joe" the name starts at offset 1 and the last string at 2 + 3 = 5.
    ASSERT_EQ(prodadm_ReadAdminInfo(info, sizeof info), 0);
    EXPECT_STREQ(info, "");
    EXPECT_STREQ(info + 1, me->pw_name);
    EXPECT_STREQ(info + 2 + std::strlen(me->pw_name), "");
    EXPECT_EQ(prodadm_CheckAdmin(), 1);
    const std::string posts = vrxtest::prod_read_file(router.posts());
    // The file holds the posted record under its key, but the user name must not be readable in
    // it, and only the owner may open the file.
    EXPECT_EQ(posts.rfind("admin_user_info=", 0), 0u) << posts;
    EXPECT_EQ(posts.find(me->pw_name), std::string::npos) << "obfuscated";
    EXPECT_EQ(vrxtest::prod_mode_of(router.posts()), 0600u);
    // It replaces an earlier record.
    ASSERT_EQ(prodadm_SaveAdminInfo("dom", "other", "pw"), 1);
    ASSERT_NE(router.start({"--admin", me->pw_name}), "");
    // Drops the record held in this process, so that the name below does not come from an earlier
    // read.
    prodadm_FreeAdminInfo();
    EXPECT_STREQ(prod_GetAdminUserName(), me->pw_name);
    router.stop();

    const std::string program = vrxtest::support_program("router");
    // A name with a blank and an empty name are both refused as a wrong command line, with a
    // message that names the option.
    for (const char* user : {"a b", ""}) {
        const vrxtest::ProdRun r =
            vrxtest::prod_run({program, "--home", router.home().home(), "--admin", user});
        EXPECT_EQ(r.status, 2) << user;
        EXPECT_NE(r.err.find("--admin"), std::string::npos) << r.err;
    }
}

}  // namespace
