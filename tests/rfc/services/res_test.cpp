// The engine start service client: the router lookup of `vrx_ess`
// registrations, the start protocol against a fake service thread (bytes,
// logins, the ~/.netrc retry, directory checks, engine output, the
// environment filter), and the remote-shell mode against the rexec test
// server with the change user behind the sign-on check.
#include "rfc/services/res.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "fixtures/prod_home.h"
#include "fixtures/rexec_server.h"
#include "fixtures/router_home.h"
#include "foundation/base/byteorder.h"
#include "rfc/crfc/crfc.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/rfc/rfc.h"
#include "rfc/services/net.h"
#include "rfc/services/prodadm.h"
#include "rfc/services/wd_rnet.h"

namespace {

// A start service on 127.0.0.1: accepts the logins of its table, answers
// ValidateDBDir for existing directories, and answers StartEngine with 0
// and a fixed output. Everything received is recorded.
class FakeEss {
  public:
    // The address asks for port 0, so the kernel picks a free one and getsockname reads it back
    // for port(). The socket already listens when the thread starts, so a client may connect as
    // soon as the constructor returns.
    FakeEss(std::string user, std::string password)
        : user_(std::move(user)), password_(std::move(password)) {
        l_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(l_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(l_, 8);
        socklen_t len = sizeof a;
        getsockname(l_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        t_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes the thread out of accept4, which then fails and ends serve. The join has
    // to come before the close, or the thread could call accept4 on a descriptor number already
    // reused elsewhere. A client that is still connected but silent can hold the join up for the 5
    // seconds of read_z.
    ~FakeEss() {
        shutdown(l_, SHUT_RDWR);
        t_.join();
        close(l_);
    }
    int port() const { return port_; }
    std::string received() {
        std::lock_guard<std::mutex> g(mu_);
        return got_;
    }
    std::string output = "engine says hello\nand more\n";
    // Any value but 0 refuses StartEngine, and then no output follows the answer.
    int start_answer = 0;

  private:
    // An answer is four bytes, low byte first on any machine. MSG_NOSIGNAL turns a client that has
    // already gone into a failed send instead of a SIGPIPE that would end the test program.
    static void answer(int s, int32_t v) {
        unsigned char b[4];
        vrx::store_le32(b, static_cast<uint32_t>(v));
        (void)!send(s, b, 4, MSG_NOSIGNAL);
    }
    // Reads one byte at a time so that nothing of the next field is consumed. With fixed 0 the
    // field ends at a zero byte, which is not stored in out; otherwise exactly that many bytes are
    // taken, zeros included. Five seconds of silence, an error or a closed connection give false.
    bool read_z(int s, std::string* out, size_t fixed = 0) {
        out->clear();
        for (;;) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return false;
            char c = 0;
            if (recv(s, &c, 1, 0) != 1) return false;
            {
                // The byte is recorded before the test for the end, so the record keeps the zeros
                // between fields. The lock covers just the append, so received() does not wait
                // while poll does.
                std::lock_guard<std::mutex> g(mu_);
                got_ += c;
            }
            if (fixed == 0 && c == '\0') return true;
            *out += c;
            if (fixed != 0 && out->size() == fixed) return true;
        }
    }
    // Serves one connection at a time until accept4 fails. The record is not cleared between
    // connections, so it holds the bytes of all of them in order.
    void serve() {
        for (;;) {
            const int s = accept4(l_, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) return;
            std::string header, u, p, req;
            // The header contains zero bytes itself and must be read by length; the user and the
            // password end at their zeros.
            if (read_z(s, &header, 17) && read_z(s, &u) && read_z(s, &p)) {
                const bool ok = u == user_ && p == password_;
                answer(s, ok ? 0 : 1);
                // After a refused login the loop is not entered and the connection closes with the
                // answer 1 as its last bytes.
                while (ok && read_z(s, &req)) {
                    if (req.rfind("ValidateDBDir:", 0) == 0) {
                        // The 14 characters skipped are the length of "ValidateDBDir:". Any
                        // existing path passes here, so the fake does not itself ask for a
                        // database directory.
                        answer(s, access(req.substr(14).c_str(), F_OK) == 0 ? 0 : 1);
                    } else if (req.rfind("SetEnv:", 0) == 0) {
                        answer(s, 0);
                    } else if (req.rfind("StartEngine:", 0) == 0) {
                        answer(s, start_answer);
                        // The output follows the answer without a length or an end mark. The break
                        // closes the connection, which is how the client can tell that the output
                        // is over.
                        if (start_answer == 0) (void)!send(s, output.data(), output.size(), 0);
                        break;
                    }
                }
            }
            close(s);
        }
    }
    std::string user_, password_;
    int l_ = -1, port_ = 0;
    std::mutex mu_;
    std::string got_;
    std::thread t_;
};

// Registers a start service at the router under another address.
bool register_ess(const std::string& router, const std::vector<std::string>& pairs,
                  const std::string& address) {
    // The list holds pointers into the strings of pairs and ends with a null, so pairs must
    // outlive the call.
    std::vector<const char*> flat;
    for (const std::string& p : pairs) flat.push_back(p.c_str());
    flat.push_back(nullptr);
    int32_t ok = 0;
    const crfc_arg args[] = {crfc_arg::string_list(flat.data()), crfc_arg::string(address.c_str())};
    // Over a connection of its own: a datagram's reply could meet the end of
    // the lookup's connection at the router.
    if (!Rfc_connect(router.c_str(), nullptr, nullptr)) return false;
    // Both the call and the router's own answer must be good. The result is kept in a variable so
    // that the disconnect also runs after a failed call.
    const bool done = crfc_call(router.c_str(), crfc_result::integer(BT_BOOLEAN, &ok), "router",
                                "register_new", args, 0) &&
                      ok != 0;
    pelrfc_router_disconnect();
    return done;
}

// Standard output of one call, through a file.
template <typename F>
std::string stdout_of(F&& f) {
    // Replaces descriptor 1 itself, so text written past stdio is caught as well.
    vrxtest::ProdTempDir t;
    const std::string path = t.path() + "/out";
    // Text buffered earlier must leave now, or it would end up in the file and in the result.
    std::fflush(stdout);
    const int saved = dup(1);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    f();
    // Flushed while descriptor 1 still is the file; after the dup2 below, the buffered text of f
    // would go to the real output.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return vrxtest::prod_read_file(path);
}

class ResTest : public ::testing::Test {
  protected:
    void SetUp() override {
        router_addr_ = router_.start();
        ASSERT_NE(router_addr_, "");
        ASSERT_TRUE(crfc_rfc_init());
    }
    void TearDown() override {
        // These settings belong to the process and not to the fixture, so a changed home or port
        // would carry over into the next test.
        wendal_rnet_settings() = WendalRnetSettings();
        res_rexec_port() = 512;
        net_reset_for_tests();
    }
    void register_at(const FakeEss& ess, const char* computer = "HOSTA") {
        ASSERT_TRUE(register_ess(router_addr_,
                                 {"process", "vrx_ess", "ComputerName", computer, "host",
                                  "127.0.0.1", "essport", std::to_string(ess.port())},
                                 "fake:1:127.0.0.2"));
    }
    vrxtest::RouterHome router_;
    std::string router_addr_;
};

TEST_F(ResTest, LookupThroughTheRouter) {
    FakeEss ess("u", "p");
    // With nothing registered the answer is 2. The entry below with port 70000, above the 65535 a
    // port can be, gives the same 2.
    EXPECT_EQ(res_CheckEss("hosta"), 2);
    ASSERT_TRUE(register_ess(
        router_addr_,
        {"process", "vrx_ess", "ComputerName", "BADPORT", "host", "127.0.0.1", "essport", "70000"},
        "fake:2:127.0.0.2"));
    EXPECT_EQ(res_CheckEss("badport"), 2);
    register_at(ess);
    EXPECT_FALSE(pelrfc_router_connected());
    char host[64];
    unsigned short port = 0;
    // The entry says HOSTA and the lookups say hosta and HostA, so the computer name is matched
    // without regard to case.
    ASSERT_EQ(res_FindEss("hosta", host, sizeof host, &port), 1);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_EQ(port, ess.port());
    EXPECT_FALSE(pelrfc_router_connected()) << "it disconnects what it connected";
    EXPECT_EQ(res_CheckEss("HostA"), 1);
    EXPECT_EQ(res_FindEss("hosta", host, 5, &port), 0) << "host buffer too small";
    // A process already connected stays connected.
    const PelrfcProcInfo me{"res_test", nullptr, nullptr, nullptr};
    ASSERT_TRUE(pelrfc_router_register(&me));
    // The address finds the service as the name does, and null outputs are accepted when just the
    // answer is wanted.
    EXPECT_EQ(res_FindEss("127.0.0.1", nullptr, 0, nullptr), 1);
    EXPECT_TRUE(pelrfc_router_connected());
    pelrfc_router_disconnect();
}

TEST_F(ResTest, StartProtocol) {
    FakeEss ess("u", "p");
    register_at(ess);
    vrxtest::ProdTempDir t;
    vrxtest::prod_make_dirs(t.path() + "/dbs/a/db");
    std::string pw = "p";
    EXPECT_EQ(res_ValidateDbDir(1, "hosta", "u", pw, (t.path() + "/dbs/a").c_str(), nullptr),
              RES_OK);
    // A path that already ends in /db must not get a second one, which the search for
    // "/dbs/a/db/db" below checks.
    EXPECT_EQ(res_ValidateDbDir(1, "hosta", "u", pw, (t.path() + "/dbs/a/db").c_str(), nullptr),
              RES_OK);
    // dbs/b was not made, so the service answers 1. Mode 0 reaches the start service just as mode
    // 1 does.
    EXPECT_EQ(res_ValidateDbDir(0, "hosta", "u", pw, (t.path() + "/dbs/b").c_str(), nullptr),
              RES_DIR_INVALID);
    const std::string rx = ess.received();
    // The length is given because a string built from the bare literal would stop at the first
    // zero: 14 characters, then the bytes 0, 1 and 0, make 17.
    const std::string header("VRX_ESS HEADER\0\x01\0", 17);
    EXPECT_EQ(rx.substr(0, 17 + 4), header + std::string("u\0p\0", 4));
    EXPECT_NE(rx.find(std::string("ValidateDBDir:") + t.path() + "/dbs/a/db" + '\0'),
              std::string::npos);
    EXPECT_EQ(rx.find("/dbs/a/db/db"), std::string::npos);

    // A refused login is 7; with ~/.netrc naming the host the retry logs in
    // and hands the password back.
    std::string bad = "wrong";
    EXPECT_EQ(res_ValidateDbDir(1, "hosta", "u", bad, (t.path() + "/dbs/a").c_str(), nullptr),
              RES_LOGIN_REFUSED);
    std::string official, ip;
    ASSERT_TRUE(wendal_resolve_host("127.0.0.1", &official, &ip));
    // Points the ~/.netrc lookup at the temporary directory, so the file of whoever runs the tests
    // plays no part.
    wendal_rnet_settings().home = t.path();
    vrxtest::prod_write_file(t.path() + "/.netrc", "machine " + official + " login u password p\n",
                             0600);
    // The login x with "wrong" is refused first; the retry takes both user and password from the
    // file, so even the user given is replaced.
    EXPECT_EQ(res_ValidateDbDir(1, "hosta", "x", bad, (t.path() + "/dbs/a").c_str(), nullptr),
              RES_OK);
    EXPECT_EQ(bad, "p");
    EXPECT_EQ(res_ValidateDbDir(1, "nohost", "u", pw, "/x", nullptr), RES_NO_HOST);
    // An unknown mode gives the same result as an unknown host, even though hosta is registered.
    EXPECT_EQ(res_ValidateDbDir(7, "hosta", "u", pw, "/x", nullptr), RES_NO_HOST);
}

TEST_F(ResTest, StartEngineStreamsOutputAndFiltersTheHome) {
    FakeEss ess("u", "p");
    register_at(ess);
    std::string pw = "p";
    // The home variable is present in both spellings, between two entries that must get through.
    const char* env[] = {"A=1", "vrx_home=/secret", "VRX_HOME=/secret", "B=two words", nullptr};
    int r = -1;
    const std::string out =
        stdout_of([&] { r = res_StartEngine(1, "hosta", "u", pw, "vrx_eng -d /db", env); });
    EXPECT_EQ(r, RES_OK);
    EXPECT_EQ(out, ess.output);
    const std::string rx = ess.received();
    // sizeof counts the literal's last zero, so the match includes the end of the StartEngine
    // request. It also shows that B=two words directly follows A=1, with nothing sent for the
    // entries filtered out.
    static const char kWant[] = "SetEnv:A=1\0SetEnv:B=two words\0StartEngine:vrx_eng -d /db";
    EXPECT_NE(rx.find(std::string(kWant, sizeof kWant)), std::string::npos) << rx;
    EXPECT_EQ(rx.find("secret"), std::string::npos);
    ess.start_answer = 1;
    EXPECT_EQ(res_StartEngine(1, "hosta", "u", pw, "vrx_eng", nullptr), RES_START_REFUSED);
}

TEST_F(ResTest, RemoteShellMode) {
    vrxtest::RexecServer srv(vrxtest::RexecServer::Kind::Rexec, {{"alice", "pw"}, {"cu", "cpw"}});
    res_rexec_port() = srv.port();
    // d1 has a db directory inside and d2 does not. As the first directory d2 is therefore
    // invalid, but as the second one it passes, because there it just has to exist.
    vrxtest::prod_make_dirs(srv.dir() + "/d1/db");
    vrxtest::prod_make_dirs(srv.dir() + "/d2");
    std::string pw = "pw";
    const std::string d1 = srv.dir() + "/d1", d2 = srv.dir() + "/d2";
    EXPECT_EQ(res_ValidateDbDir(2, "127.0.0.1", "alice", pw, d1.c_str(), d2.c_str()), RES_OK);
    EXPECT_EQ(res_ValidateDbDir(2, "127.0.0.1", "alice", pw, d2.c_str(), d2.c_str()),
              RES_DIR_INVALID);
    EXPECT_EQ(res_ValidateDbDir(2, "127.0.0.1", "alice", pw, d1.c_str(), (d2 + "x").c_str()),
              RES_SECOND_DIR_INVALID);
    std::string bad = "nope";
    // No change user has been saved in this test yet, so the refusal comes back as it is.
    EXPECT_EQ(res_ValidateDbDir(2, "127.0.0.1", "alice", bad, d1.c_str(), nullptr),
              RES_LOGIN_REFUSED);

    int r = -1;
    std::string out = stdout_of(
        [&] { r = res_StartEngine(2, "127.0.0.1", "alice", pw, "echo started", nullptr); });
    EXPECT_EQ(r, RES_OK);
    EXPECT_EQ(out, "started\n");

    // A refused login falls back to the change user only when the sign-on
    // check passes.
    ASSERT_EQ(prod_SaveChangeUserInfo("cu", "cpw"), 1);
    router_.home().install_program(vrxtest::ProdHome::programs_dir() + "/javahelper",
                                   "jre/bin/javaw");
    {
        vrxtest::ProdScopedEnv sso("VRX_JAVA_STANDIN_SSO", "3");
        // bad still holds "nope", so alice is refused. With 3 from the sign-on check the change
        // user is not tried: the command does not run and the result is RES_NETWORK, not
        // RES_LOGIN_REFUSED.
        out = stdout_of(
            [&] { r = res_StartEngine(2, "127.0.0.1", "alice", bad, "echo x", nullptr); });
        EXPECT_EQ(r, RES_NETWORK);
        EXPECT_EQ(out, "");
    }
    {
        vrxtest::ProdScopedEnv sso("VRX_JAVA_STANDIN_SSO", "0");
        out = stdout_of(
            [&] { r = res_StartEngine(2, "127.0.0.1", "alice", bad, "echo as cu", nullptr); });
        // The output is just the text of the echo; that cu ran it follows from alice's login being
        // refused with this password.
        EXPECT_EQ(r, RES_OK);
        EXPECT_EQ(out, "as cu\n");
    }
}

}  // namespace
