// Connecting through a SOCKS proxy: a scripted proxy thread on 127.0.0.1
// (version 4 grant or refusal, version 5 methods, authentication, connect
// replies, replies split into single bytes, silence) that records what it
// receives and relays to a loopback peer after success. Destinations in
// 192.0.2.x are not this host's, so they go through the proxy; nothing
// leaves the machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rfc/rfc/rfc_socks.h"
#include "rfc/rfc/rfc_xport.h"
#include "rfc/xport/xport_fixture.h"

namespace {

using Bytes = std::string;

// The first byte the client sends, not the script, decides between version 4 and 5. The defaults
// accept a version 5 connect without authentication and close on version 4.
struct Script {
    int s4_reply = -1;     // SOCKS4 second reply byte; -1: close on a version 4 request
    int method = 0;        // SOCKS5 method chosen
    bool auth_ok = true;   // id/password status 0
    int connect_code = 0;  // SOCKS5 reply code
    int bound_type = 1;    // address type of the bound address in the reply
    bool split = false;    // replies one byte at a time
    bool silent = false;   // read, never answer
    int relay_port = 0;    // after success: relay to 127.0.0.1:relay_port
};

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket already listens on return, so a client can connect before anyone calls accept4.
int listen_loopback(int* port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

class FakeProxy {
  public:
    explicit FakeProxy(const Script& s) : script_(s) {
        lsock_ = listen_loopback(&port_);
        // Started last, because run() uses the listening socket at once.
        thread_ = std::thread([this] { run(); });
    }
    // The order matters. stop_ is set first so that the loops end at their next check, then
    // shutdown makes a blocked accept4 return with an error on Linux. The descriptor is closed
    // only after the join, so the thread cannot accept on a number that has been reused.
    ~FakeProxy() {
        stop_ = true;
        ::shutdown(lsock_, SHUT_RDWR);
        thread_.join();
        ::close(lsock_);
    }
    int port() const { return port_; }
    // What each connection sent before the relay began.
    std::vector<Bytes> received() {
        std::lock_guard<std::mutex> g(mu_);
        return recv_;
    }

  private:
    // Reads exactly n bytes, or returns false if the client closes or an error comes first; what
    // had arrived by then stays in rec. With n == 0 it returns true at once, which an empty
    // password needs. The lock covers the append but not recv, so received() does not wait for a
    // quiet client.
    bool read_n(int c, size_t n, Bytes* rec) {
        while (n > 0) {
            char b[512];
            const ssize_t r = ::recv(c, b, std::min(n, sizeof b), 0);
            if (r <= 0) return false;
            {
                std::lock_guard<std::mutex> g(mu_);
                rec->append(b, static_cast<size_t>(r));
            }
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // Single bytes give the client short reads, so it has to collect a reply in a loop.
    // MSG_NOSIGNAL keeps a client that has already closed from ending the test program with
    // SIGPIPE.
    void reply(int c, const Bytes& b) {
        if (!script_.split) {
            ::send(c, b.data(), b.size(), MSG_NOSIGNAL);
            return;
        }
        for (char ch : b) {
            ::send(c, &ch, 1, MSG_NOSIGNAL);
            std::this_thread::yield();
        }
    }
    void relay(int c) {
        const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(script_.relay_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The target only has to be listening: the kernel completes this connection before the
        // test accepts it.
        if (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(t);
            return;
        }
        pollfd p[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
        while (!stop_) {
            // The timeout is what lets stop_ be seen. A FakeProxy is destroyed at the end of the
            // test body, when the client socket may still be open and neither side has anything to
            // read.
            if (::poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents == 0) continue;
                char b[4096];
                const ssize_t r = ::recv(p[i].fd, b, sizeof b, 0);
                if (r <= 0) {
                    ::close(t);
                    return;
                }
                ::send(p[1 - i].fd, b, static_cast<size_t>(r), MSG_NOSIGNAL);
            }
        }
        ::close(t);
    }
    void serve(int c) {
        Bytes* rec;
        {
            std::lock_guard<std::mutex> g(mu_);
            recv_.emplace_back();
            // The pointer stays valid because connections are served one after another, so recv_
            // does not grow while this one is in use. Serving them in parallel would let
            // emplace_back move the strings.
            rec = &recv_.back();
        }
        Bytes scratch;
        if (!read_n(c, 1, rec)) return;
        if (script_.silent) {
            // These bytes go to scratch, so received() shows just the first one. stop_ is checked
            // between bytes; with no more data, the loop ends when the client closes.
            while (!stop_ && read_n(c, 1, &scratch)) {
            }
            return;
        }
        const unsigned char v = static_cast<unsigned char>((*rec)[0]);
        if (v == 4) {
            // Nine bytes in all with the version: command, two of port, four of address and the
            // zero that ends an empty user id. A request with a user id would not be read whole.
            if (!read_n(c, 8, rec) || script_.s4_reply < 0) return;
            reply(c, Bytes{'\0', static_cast<char>(script_.s4_reply), 0, 0, 0, 0, 0, 0});
            if (script_.s4_reply == 0x5A) relay(c);
            return;
        }
        if (!read_n(c, 1, rec)) return;
        const size_t nm = static_cast<unsigned char>(rec->back());
        if (!read_n(c, nm, rec)) return;
        reply(c, Bytes{5, static_cast<char>(script_.method)});
        if (script_.method == 2) {
            if (!read_n(c, 2, rec)) return;
            // The last byte read is the length of the user. The next read takes the user and the
            // length of the password behind it: for "joe" and "hunter2" that is 3 + 1 bytes, the
            // last of them 7.
            const size_t ul = static_cast<unsigned char>(rec->back());
            if (!read_n(c, ul + 1, rec)) return;
            const size_t pl = static_cast<unsigned char>(rec->back());
            if (!read_n(c, pl, rec)) return;
            reply(c, Bytes{1, static_cast<char>(script_.auth_ok ? 0 : 1)});
            if (!script_.auth_ok) return;
        } else if (script_.method != 0) {
            return;
        }
        if (!read_n(c, 4, rec)) return;
        const unsigned char at = static_cast<unsigned char>(rec->back());
        // Type 1 has four address bytes and two of port. Type 3 starts with a length byte, so
        // "far.example" leaves 11 + 2 = 13 bytes to read.
        size_t rest = at == 1 ? 6 : 0;
        if (at == 3) {
            if (!read_n(c, 1, rec)) return;
            rest = static_cast<unsigned char>(rec->back()) + 2u;
        }
        if (!read_n(c, rest, rec)) return;
        Bytes r{5, static_cast<char>(script_.connect_code), 0,
                static_cast<char>(script_.bound_type)};
        // The reply is 4 + 6, 4 + 7 or 4 + 18 bytes long, depending on the type. A client that
        // left some of them unread would take them for the first relayed data.
        if (script_.bound_type == 1) r += Bytes(6, '\x01');
        if (script_.bound_type == 3) r += Bytes("\x04host\x00\x50", 7);
        if (script_.bound_type == 4) r += Bytes(18, '\x02');
        reply(c, r);
        if (script_.connect_code == 0) relay(c);
    }
    void run() {
        // One connection at a time: a second one waits in the listen queue until serve() is done
        // with the first and it is closed.
        while (!stop_) {
            const int c = ::accept4(lsock_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            serve(c);
            ::close(c);
        }
    }

    Script script_;
    int lsock_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Bytes> recv_;
    std::thread thread_;
};

// Real waits while the proxy answers; a silent proxy only moves the fake
// clock.
bool g_silent = false;
// When g_silent is set, the real wait is 0 and a timeout adds the whole ms to g_now, so long
// limits pass without real delay. A ready descriptor adds nothing.
int socks_poll(pollfd* fds, nfds_t n, int ms) {
    const int r = ::poll(fds, n, g_silent ? 0 : ms);
    if (r == 0 && ms > 0) xptest::g_now += ms;
    return r;
}

class SocksTest : public xptest::XportTest {
  protected:
    void SetUp() override {
        XportTest::SetUp();
        g_silent = false;
        rfc_set_poll_seam(socks_poll);
        target_ = listen_loopback(&target_port_);
    }
    void TearDown() override {
        ::close(target_);
        XportTest::TearDown();
    }
    RfcProxy proxy(int kind, int port, const std::string& user = "", const std::string& pw = "") {
        RfcProxy p;
        p.kind = kind;
        p.ip = "127.0.0.1";
        p.port = port;
        p.user = user;
        pw.copy(p.password, pw.size());
        return p;
    }
    // do_connect on a new socket: the result, with the socket kept open.
    int connect_via(const RfcProxy& p, const char* ip, int dport, int* sock) {
        *sock = rfc_create_socket(1, 0);
        int err = 0;
        const int r = do_connect(nullptr, sock, ip, dport, p, &err);
        // Looked at after the call, because do_connect gets a pointer to the socket and leaves -1
        // there when the proxy refuses.
        if (*sock >= 0) peers.push_back(*sock);
        return r;
    }
    // Bytes that reached the relay target, after accepting its connection.
    std::string at_target(int sock, const std::string& send) {
        XportTest::put(sock, send);
        // The data may come in pieces, hence the loop. An early close yields a shorter string, so
        // the caller's comparison fails. Closing this end also makes a running relay() finish.
        const int c = ::accept4(target_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string got(send.size(), '\0');
        size_t off = 0;
        while (off < got.size()) {
            const ssize_t r = ::recv(c, got.data() + off, got.size() - off, 0);
            if (r <= 0) break;
            off += static_cast<size_t>(r);
        }
        ::close(c);
        got.resize(off);
        return got;
    }
    // For tests with a local string named got, which hides the fixture's member of that name.
    size_t got_count() const { return got.size(); }
    int target_ = -1, target_port_ = 0;
};

// The port goes high byte first: 7001 is 0x1B59, so 1B then 59. s_addr is already in network order
// and is copied as it stands. The closing zero is an empty user id.
std::string s4_request(int port, const char* ip) {
    std::string r{4, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    r.append(reinterpret_cast<const char*>(&a.s_addr), 4);
    r.push_back('\0');
    return r;
}

// A proxy is configured, but the destination is this host, so the proxy must not see a connection
// at all.
TEST_F(SocksTest, LocalDestinationGoesDirect) {
    FakeProxy px({});
    int s;
    ASSERT_EQ(connect_via(proxy(3, px.port()), "127.0.0.1", target_port_, &s), 1);
    EXPECT_EQ(at_target(s, "hello"), "hello");
    EXPECT_TRUE(px.received().empty());
}

TEST_F(SocksTest, Socks4GrantedAndRefused) {
    // Each pass has its own proxy on a new port, while the listening target is shared.
    for (bool split : {false, true}) {
        Script sc;
        sc.s4_reply = 0x5A;
        sc.split = split;
        sc.relay_port = target_port_;
        FakeProxy px(sc);
        int s;
        ASSERT_EQ(connect_via(proxy(2, px.port()), "192.0.2.7", 7001, &s), 1);
        EXPECT_EQ(at_target(s, "through"), "through");
        ASSERT_EQ(px.received().size(), 1u);
        EXPECT_EQ(px.received()[0], s4_request(7001, "192.0.2.7"));
    }
    Script no;
    no.s4_reply = 0x5B;
    FakeProxy px(no);
    int s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(connect_via(proxy(2, px.port()), "192.0.2.7", 7001, &s), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("socks 4 receive not 0x5A 5b"),
              std::string::npos);
    EXPECT_EQ(s, -1);
}

TEST_F(SocksTest, Socks5MethodsAndReplies) {
    struct Case {
        const char* what;
        Script sc;
        const char* user;
        const char* pw;
        int want;
        const char* line;  // on standard error for a failure
    };
    auto sc = [](int method, bool auth, int code, int bound, bool split) {
        Script s;
        s.method = method;
        s.auth_ok = auth;
        s.connect_code = code;
        s.bound_type = bound;
        s.split = split;
        return s;
    };
    const Case cases[] = {
        {"method 0", sc(0, true, 0, 1, false), "", "", 1, ""},
        {"method 0 split", sc(0, true, 0, 1, true), "", "", 1, ""},
        {"bound name", sc(0, true, 0, 3, true), "", "", 1, ""},
        {"bound IPv6", sc(0, true, 0, 4, false), "", "", 1, ""},
        {"id/pw good", sc(2, true, 0, 1, true), "joe", "hunter2", 1, ""},
        {"id/pw bad", sc(2, false, 0, 1, false), "joe", "wrong", 0, "socks 5 id/pw status failure"},
        {"method 1", sc(1, true, 0, 1, false), "", "", 0, "GSS-API requested but not implemented!"},
        {"method FF", sc(0xFF, true, 0, 1, false), "", "", 0, "socks 5 unsupported authentication"},
        {"method 7", sc(7, true, 0, 1, false), "", "", 0, "socks 5 protocol error"},
        {"connect error", sc(0, true, 5, 1, true), "", "", 0, "proxy reply error 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script s = c.sc;
        s.relay_port = target_port_;
        FakeProxy px(s);
        int sock;
        testing::internal::CaptureStderr();
        const int r = connect_via(proxy(3, px.port(), c.user, c.pw), "192.0.2.9", 7100, &sock);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r, c.want);
        // A successful case has "" here, which find locates at position 0, so the check then
        // passes whatever was printed.
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        const std::vector<Bytes> rec = px.received();
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec[0].substr(0, 4), Bytes("\x05\x02\x00\x02", 4));
        if (s.method == 2) {
            const std::string u = c.user, p = c.pw;
            const Bytes auth =
                Bytes{1, static_cast<char>(u.size())} + u + static_cast<char>(p.size()) + p;
            EXPECT_EQ(rec[0].substr(4, auth.size()), auth);
        }
        if (r == 1) {
            EXPECT_EQ(rec[0].substr(rec[0].size() - 10),
                      Bytes("\x05\x01\x00\x01\xc0\x00\x02\x09\x1b\xbc", 10));
            EXPECT_EQ(at_target(sock, "data"), "data");
        }
    }
}

TEST_F(SocksTest, Socks5ConnectByName) {
    Script s;
    s.relay_port = target_port_;
    FakeProxy px(s);
    int sock;
    ASSERT_EQ(connect_via(proxy(3, px.port()), "far.example", 80, &sock), 1);
    // The literal is split after \x0b because the f and a of "far" are hex digits and would be
    // taken into the escape. The length is 5 + 11 + 2 = 18: header with name length, name, port
    // 80.
    EXPECT_EQ(px.received()[0].substr(4), Bytes("\x05\x01\x00\x03\x0b"
                                                "far.example\x00\x50",
                                                18));
}

TEST_F(SocksTest, ProxyNamedByHostNameIsResolved) {
    Script s;
    s.relay_port = target_port_;
    FakeProxy px(s);
    RfcProxy p = proxy(3, px.port());
    p.ip = "proxy.local";  // the fake name service answers 127.0.0.1
    int sock;
    ASSERT_EQ(connect_via(p, "192.0.2.9", 7100, &sock), 1);
    // Same proxy settings as before, so the failure comes from the name lookup.
    names_.name_ok = false;
    EXPECT_EQ(connect_via(p, "192.0.2.9", 7100, &sock), 0);
}

TEST_F(SocksTest, UnspecifiedKindFallsBackOnANewConnection) {
    Script s;
    s.s4_reply = 0x5B;  // refused: this proxy then closes
    s.relay_port = target_port_;
    FakeProxy px(s);
    int sock;
    testing::internal::CaptureStderr();
    ASSERT_EQ(connect_via(proxy(1, px.port()), "192.0.2.7", 7001, &sock), 1);
    testing::internal::GetCapturedStderr();
    const std::vector<Bytes> rec = px.received();
    // Kind 1 tries version 4 first. After the 0x5B the proxy closes that connection, so version 5
    // needs a second one, which the same script accepts with method 0.
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0], s4_request(7001, "192.0.2.7"));
    EXPECT_EQ(rec[1][0], 5);
    EXPECT_EQ(at_target(sock, "second"), "second");
}

TEST_F(SocksTest, SilentProxyTimesOutOnTheLayersClock) {
    Script s;
    s.silent = true;
    FakeProxy px(s);
    g_silent = true;
    int sock;
    const int64_t before = xptest::g_now;
    testing::internal::CaptureStderr();
    EXPECT_EQ(connect_via(proxy(3, px.port()), "192.0.2.7", 7001, &sock), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("socks 5 recv auth failure"),
              std::string::npos);
    // The lower bound shows that a full step was waited for, the upper one that the wait ended
    // within two retry intervals after it.
    EXPECT_GE(xptest::g_now - before, RFC_PROXY_STEP_MS);
    EXPECT_LT(xptest::g_now - before, RFC_PROXY_STEP_MS + 2 * RFC_RETRY_MS);
}

TEST_F(SocksTest, ProxyThatCannotBeReachedPrintsTheLabel) {
    // Taking a port from the kernel and closing it again gives one where nothing listens, so the
    // connect is refused.
    int dead_port;
    const int d = listen_loopback(&dead_port);
    ::close(d);
    int sock;
    testing::internal::CaptureStderr();
    EXPECT_EQ(connect_via(proxy(3, dead_port), "192.0.2.7", 7001, &sock), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("CM Korvane: do_connect: "),
              std::string::npos);
}

// The whole way: Rfc_connect to an address beyond this host reaches a
// loopback peer through the proxy with authentication; the peer answers a
// frame that the layer dispatches from the registered connection.
TEST_F(SocksTest, RfcConnectThroughSocks5WithAuthentication) {
    Script s;
    s.method = 2;
    s.relay_port = target_port_;
    FakeProxy px(s);
    // Rfc_connect has no proxy argument; the layer takes it from the state.
    rfc_state().proxy = proxy(3, px.port(), "joe", "hunter2");
    const std::string far = "far:7001:192.0.2.5";
    ASSERT_EQ(Rfc_connect(far.c_str(), xptest::record_event, nullptr), 1);
    EXPECT_EQ(Rfc_connected(far.c_str()), 1);
    const int c = ::accept4(target_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(c, 0);
    peers.push_back(c);
    const std::string header = rfc_make_address_header(Rfc_self_addr());
    std::string got(header.size(), '\0');
    size_t off = 0;
    while (off < got.size()) {
        const ssize_t r = ::recv(c, got.data() + off, got.size() - off, 0);
        ASSERT_GT(r, 0);
        off += static_cast<size_t>(r);
    }
    EXPECT_EQ(got, header);
    put(c, xptest::frame(far, "hello back", 0, "request"));
    // Rfc_wait does not block with RFC_NOWAIT, and the frame first has to pass through the relay
    // thread. The pauses add up to about 2000 * 5 ms = 10 s before the test gives up; the loop
    // ends as soon as a message is there.
    for (int i = 0; i < 2000 && got_count() == 0; ++i) {
        Rfc_wait(nullptr, 0, RFC_NOWAIT);
        if (got_count() == 0) ::poll(nullptr, 0, 5);  // the relay thread's turn
    }
    ASSERT_EQ(got_count(), 1u);
    EXPECT_EQ(xptest::payload_of(this->got[0].msg), "hello back");
    EXPECT_GT(this->got[0].index, 0);
}

}  // namespace
