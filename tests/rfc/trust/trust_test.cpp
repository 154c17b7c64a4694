// The trust rule end to end: a layer in this process serving test:priv
// (the active privilege and the caller) through the native handler, raw
// peers on 127.0.0.1 and on 127.0.0.2 (another host as far as the rule
// goes), the trust file as Rfc_init reads it, and a router served by a
// child process. Polls never block; a pass with nothing ready moves the
// fake clock on.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "foundation/value/interp_seam.h"
#include "foundation/wendal/wd_clock.h"
#include "rfc/rfc/rfc_call.h"
#include "rfc/rfc/rfc_native.h"
#include "rfc/rfc/rfc_trust.h"
#include "rfc/xport/xport_fixture.h"

namespace {

using xptest::bound;
using xptest::frame;
using xptest::kHere;
using xptest::kOther;
using xptest::payload_of;
using xptest::port_of;
using xptest::sin_of;

constexpr int32_t kHeaderWord = 8195;
constexpr int32_t kRoleWord = 3;
constexpr int32_t kNone = -1;  // no answer

void put(int s, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        off += static_cast<size_t>(n);
    }
}

// What a raw peer has received so far, without blocking.
std::string take(int s) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

size_t queued(int s) {
    int n = 0;
    return ioctl(s, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

// A request for test:priv with the privilege word a peer sends.
std::string priv_request(int32_t word) { return "0mtest,priv," + std::to_string(word) + ",,"; }

class TrustTest : public rfctest::RfcTest {
  protected:
    void SetUp() override {
        RfcTest::SetUp();
        wendal::set_clock(&xptest::kFakeClock);
        rfc_set_poll_seam(xptest::fake_poll);
        interp_seam_reset_for_tests();
        mtx = mtx_open(__FILE__, __LINE__);
        interp_register("test", "priv", [](const interp_call_info& c) {
            const std::string text =
                std::to_string(Rfc_get_active_privilege()) + " " + Rfc_caller_addr();
            return interp_set_string_result(c, text.c_str());
        });
        interp_register("security_manager", "get_privileges_by_role",
                        [](const interp_call_info& c) {
                            return interp_set_int_result(c, BT_INTEGER, kRoleWord);
                        });
    }
    void TearDown() override {
        for (int fd : socks) ::close(fd);
        socks.clear();
        Rfc_set_loop_hook(nullptr);
        rfc_set_poll_seam(nullptr);
        interp_seam_reset_for_tests();
        mtx_close(mtx);
        RfcTest::TearDown();
        wendal::set_clock(nullptr);
    }
    void write_trust(const std::string& text, int mode = 0600) {
        vrxtest::prod_write_file(home_->home() + "/etc/rfc_trust.cfg", text, mode);
        // The writer's umask must not decide the mode under test.
        chmod((home_->home() + "/etc/rfc_trust.cfg").c_str(), static_cast<mode_t>(mode));
    }
    // Starts the layer (which reads the trust file), serving natively.
    void start(bool role = true) {
        ASSERT_TRUE(Rfc_init(0, 0, 20));
        ASSERT_TRUE(Rfc_listen(0, nullptr, nullptr));
        Rfc_set_request_handler(rfc_native_request);
        port = Rfc_get_addr_port(Rfc_self_addr());
        if (role) Rfc_set_perm_role("tester");
        ASSERT_EQ(rfc_state().role_word, role ? kRoleWord : 0);
    }
    int keep(int s) {
        if (s >= 0) socks.push_back(s);
        return s;
    }
    // A TCP peer from ip that has sent its address header (claim, or its
    // own "name:port:ip" when empty); *self gets that own address.
    int tcp_peer(const char* ip, const std::string& claim = "", std::string* self = nullptr) {
        const int s = keep(bound(SOCK_STREAM, ip));
        const sockaddr_in to = sin_of(kHere, port);
        EXPECT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        const std::string own = std::string("peer:") + std::to_string(port_of(s)) + ":" + ip;
        if (self != nullptr) *self = own;
        put(s, rfc_make_address_header(claim.empty() ? own : claim));
        return s;
    }
    static void drain() { Rfc_wait(nullptr, 0, RFC_NOWAIT); }
    // The payload of the first reply numbered seq among the bytes.
    static std::string reply_in(const std::string& bytes, int32_t seq) {
        const std::string want = std::to_string(seq) + ",,0,reply,rfc,";
        const size_t at = bytes.find(want);
        if (at == std::string::npos || at < 15) return "<none>";
        return payload_of(bytes.substr(at - 15));
    }
    // A served priv's text: the payload after its length field.
    static std::string answer(const std::string& payload) {
        const size_t comma = payload.find(',');
        return comma == std::string::npos ? payload : payload.substr(comma + 1);
    }
    // test:priv over TCP from ip: "<privilege> <caller>".
    std::string priv_by_tcp(const char* ip, std::string* self) {
        const int s = tcp_peer(ip, "", self);
        put(s, frame(*self, priv_request(kHeaderWord), 41));
        drain();
        return answer(reply_in(take(s), 41));
    }
    // test:priv by datagram from ip, the sender naming the source.
    std::string priv_by_udp(const char* ip, std::string* self) {
        const int u = keep(bound(SOCK_DGRAM, ip));
        *self = std::string(ip) + ":" + std::to_string(port_of(u)) + ":" + ip;
        const std::string d = frame(*self, priv_request(kHeaderWord), 42);
        const sockaddr_in to = sin_of(kHere, port);
        EXPECT_GT(
            ::sendto(u, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            0);
        drain();
        char buf[4096];
        const ssize_t n = ::recv(u, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? answer(reply_in(std::string(buf, static_cast<size_t>(n)), 42)) : "<none>";
    }
    std::string warnings() const {
        std::string w;
        for (const auto& c : rfctest::caught()) w += c.text;
        return w;
    }

    int port = 0;
    MTXID mtx = MTXID_BAD;
    std::vector<int> socks;
};

struct PrivCase {
    const char* name;
    const char* trust_file;  // nullptr: none
    int mode;
    bool role, udp;
    const char* from;
    int32_t want;
};

TEST_F(TrustTest, PrivilegeWordByPeer) {
    const PrivCase cases[] = {
        {"tcp from 127.0.0.1", nullptr, 0600, true, false, kHere, kHeaderWord},
        {"tcp from 127.0.0.2", nullptr, 0600, true, false, kOther, kRoleWord},
        {"tcp from 127.0.0.2 without role", nullptr, 0600, false, false, kOther, 0},
        {"tcp from listed 127.0.0.2", "127.0.0.2\n", 0600, true, false, kOther, kHeaderWord},
        {"tcp from 127.0.0.2 in a listed network", "# lab\n127.0.0.0/30\n", 0600, true, false,
         kOther, kHeaderWord},
        {"tcp, a file others can write", "127.0.0.2\n", 0666, true, false, kOther, kRoleWord},
        {"udp from 127.0.0.1", nullptr, 0600, true, true, kHere, kHeaderWord},
        // Datagrams from elsewhere are not served at all: kNone.
        {"udp from listed 127.0.0.2", "127.0.0.2\n", 0600, true, true, kOther, kNone},
        {"udp from 127.0.0.2", nullptr, 0600, true, true, kOther, kNone},
    };
    for (const PrivCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.trust_file != nullptr) write_trust(c.trust_file, c.mode);
        start(c.role);
        std::string self;
        const std::string got = c.udp ? priv_by_udp(c.from, &self) : priv_by_tcp(c.from, &self);
        EXPECT_EQ(got, c.want == kNone ? "<none>" : std::to_string(c.want) + " " + self);
        // Serving leaves the session's own privilege as it was.
        EXPECT_EQ(Rfc_get_active_privilege(), c.role ? kRoleWord : 0);
        if (c.mode == 0666) {
            EXPECT_NE(warnings().find("rfc_trust.cfg is ignored"), std::string::npos) << warnings();
        }
    }
}

// A datagram's source can be forged, so none from another host is read,
// listed in the trust file or not, whatever its sender names: no call, no
// answer, nothing printed but a trace line. From 127.0.0.1 it is served.
TEST_F(TrustTest, DatagramsOnlyFromLoopback) {
    write_trust("127.0.0.0/8\n");
    start();
    int calls = 0;
    interp_register("test", "count", [&calls](const interp_call_info&) { return ++calls, 1; });
    const sockaddr_in to = sin_of(kHere, port);
    for (const char* from : {kOther, kHere}) {
        SCOPED_TRACE(from);
        calls = 0;
        const int u = keep(bound(SOCK_DGRAM, from));
        const int up = port_of(u);
        const std::string own = std::string(from) + ":" + std::to_string(up) + ":" + from;
        const std::string senders[] = {
            own,                                                           // its own address
            std::string("router:") + std::to_string(port) + ":127.0.0.1",  // another's
        };
        testing::internal::CaptureStderr();
        for (const std::string& sender : senders) {
            for (const int32_t seq : {0, 43}) {
                const std::string d = frame(sender, "1rtest,count,0,,", seq);
                ASSERT_GT(::sendto(u, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                   sizeof to),
                          0);
            }
        }
        drain();
        const std::string err = testing::internal::GetCapturedStderr();
        char buf[4096];
        const ssize_t n = ::recv(u, buf, sizeof buf, MSG_DONTWAIT);
        if (from == kOther) {
            EXPECT_EQ(calls, 0);
            EXPECT_LT(n, 0) << "no answer";
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(calls, 4);
            EXPECT_GT(n, 0) << "the numbered request from its own address is answered";
        }
    }
    // With tracing on, the drop leaves its line.
    Rfc_set_dump(1);
    const int u = keep(bound(SOCK_DGRAM, kOther));
    const std::string d = frame("x:1:127.0.0.2", "1rtest,count,0,,", 0);
    ASSERT_GT(::sendto(u, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              0);
    testing::internal::CaptureStderr();
    drain();
    const std::string err = testing::internal::GetCapturedStderr();
    Rfc_set_dump(0);
    EXPECT_NE(err.find("from 127.0.0.2:" + std::to_string(port_of(u)) +
                       ": datagrams are taken only from 127.0.0.1"),
              std::string::npos)
        << err;
}

// Rfc_call's wait with a hook that plays the destination and a forger on
// 127.0.0.2: the forger's reply (right number) goes first; the real one
// only once the layer has read everything the forger sent.
struct Destination {
    int sock = -1;  // where the request arrives: a TCP connection or a UDP socket
    bool tcp = false;
    std::string address;
    std::function<void(int32_t seq)> forge;
    std::function<bool()> forged_read;
    int32_t seq = 0;
    std::string request;
    int passes_after = 0;
    bool answered = false;

    void pass() {
        if (answered) return;
        if (seq == 0) {
            char buf[4096];
            const ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) request.append(buf, static_cast<size_t>(n));
            // On a connection the layer's address header comes first.
            const size_t at = request.find(",,0,request,rfc,");
            const size_t start = request.rfind("!RFC!,", at);
            if (at == std::string::npos || start == std::string::npos) return;
            seq = std::stoi(request.substr(start + 15, at - start - 15));
            forge(seq);
            return;
        }
        if (!forged_read() && ++passes_after < 20) return;
        const std::string real = frame(address, "real", seq, "reply");
        if (tcp) {
            put(sock, real);
        } else {
            const sockaddr_in to = sin_of(kHere, Rfc_get_addr_port(Rfc_self_addr()));
            ::sendto(sock, real.data(), real.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
        }
        answered = true;
    }
};
Destination* g_dest = nullptr;

TEST_F(TrustTest, ForgedRepliesFromAnotherHostAreDropped) {
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "by tcp" : "by udp");
        TearDown();
        SetUp();
        start();
        Destination d;
        d.tcp = tcp;
        int listener = -1;
        if (tcp) {
            listener = keep(bound(SOCK_STREAM, kHere));
            ASSERT_EQ(::listen(listener, 4), 0);
            d.address = "dest:" + std::to_string(port_of(listener)) + ":127.0.0.1";
            ASSERT_TRUE(Rfc_connect(d.address.c_str(), nullptr, nullptr));
            d.sock = keep(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        } else {
            d.sock = keep(bound(SOCK_DGRAM, kHere));
            d.address = "dest:" + std::to_string(port_of(d.sock)) + ":127.0.0.1";
        }
        // The forger: its own connection, and a datagram from the
        // destination's port on 127.0.0.2 whose sender names that source.
        std::string forger;
        int forger_tcp = -1;
        const int forger_udp = keep(bound(SOCK_DGRAM, kOther, port_of(d.sock)));
        ASSERT_GE(forger_udp, 0);
        d.forge = [&](int32_t seq) {
            forger_tcp = tcp_peer(kOther, "", &forger);
            put(forger_tcp, frame(forger, "forged", seq, "reply"));
            const std::string self =
                std::string(kOther) + ":" + std::to_string(port_of(forger_udp)) + ":" + kOther;
            const std::string dg = frame(self, "forged by udp", seq, "reply");
            const sockaddr_in to = sin_of(kHere, port);
            ::sendto(forger_udp, dg.data(), dg.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
        };
        d.forged_read = [&] {
            const int index = rfc_find_conn(forger.c_str());
            if (index == 0 || queued(rfc_state().msg_sock) != 0) return false;
            const RfcConn* e = rfc_conn_at(index);
            return e->partial.empty() && queued(e->sock) == 0;
        };
        g_dest = &d;
        Rfc_set_loop_hook([] {
            g_dest->pass();
            return 1;
        });
        const std::string p = priv_request(0);
        char* reply = nullptr;
        size_t len = 0;
        ASSERT_TRUE(Rfc_call(mtx, d.address.c_str(), 30, p.data(), p.size(), &reply, &len));
        Rfc_set_loop_hook(nullptr);
        ASSERT_TRUE(d.answered);
        EXPECT_TRUE(d.forged_read()) << "the forger's bytes were read before the real reply";
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(std::string(reply, len), "real");
        EXPECT_EQ(rfc_reply_records(), 0u);
    }
}

// A router in a child process: its own layer, serving router:get_help_url
// until killed. Its address comes back through a pipe.
struct RouterChild {
    pid_t pid = -1;
    std::string address;

    void start() {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(p[0]);
            rfc_set_poll_seam(nullptr);
            wendal::set_clock(nullptr);
            Rfc_set_loop_hook(nullptr);
            rfc_state().reset_for_tests();
            interp_register("router", "get_help_url", [](const interp_call_info& c) {
                return interp_set_string_result(c, "http://localhost:8080");
            });
            if (!Rfc_init(0, 0, 20) || !Rfc_listen(0, nullptr, nullptr)) _exit(1);
            Rfc_set_request_handler(rfc_native_request);
            const std::string a = std::string(Rfc_self_addr()) + "\n";
            if (::write(p[1], a.data(), a.size()) != static_cast<ssize_t>(a.size())) _exit(1);
            ::close(p[1]);
            for (;;) Rfc_wait(nullptr, 0, 1);
        }
        ::close(p[1]);
        char c;
        while (::read(p[0], &c, 1) == 1 && c != '\n') address.push_back(c);
        ::close(p[0]);
    }
    ~RouterChild() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST_F(TrustTest, ClaimOfTheRoutersAddressFromAnotherHostIsRefused) {
    start();
    RouterChild router;
    router.start();
    ASSERT_FALSE(router.address.empty());
    // The child answers in its own time: this wait blocks in a real poll.
    rfc_set_poll_seam(nullptr);
    wendal::set_clock(nullptr);
    const auto help_url = [this, &router] {
        const std::string p = "0mrouter,get_help_url,0,,";
        char* reply = nullptr;
        size_t len = 0;
        if (!Rfc_call(mtx, router.address.c_str(), 20, p.data(), p.size(), &reply, &len)) {
            return std::string("<failed>");
        }
        return reply != nullptr ? std::string(reply, len) : std::string("<none>");
    };
    ASSERT_TRUE(Rfc_connect(router.address.c_str(), nullptr, nullptr));
    ASSERT_EQ(help_url(), "l21,http://localhost:8080");

    const int before = rfc_state().in_use;
    testing::internal::CaptureStderr();
    const int thief = tcp_peer(kOther, router.address);
    drain();
    const std::string err = testing::internal::GetCapturedStderr();
    char c;
    EXPECT_EQ(::recv(thief, &c, 1, MSG_DONTWAIT), 0) << "refused and closed";
    EXPECT_NE(err.find("bad message detected by read_addr (" + router.address + ")"),
              std::string::npos)
        << err;
    EXPECT_EQ(rfc_state().in_use, before);
    EXPECT_TRUE(Rfc_connected(router.address.c_str()));
    EXPECT_EQ(help_url(), "l21,http://localhost:8080");

    // The same claim from 127.0.0.1 is honoured: it takes the address over.
    const int trusted = tcp_peer(kHere, router.address);
    drain();
    const int index = rfc_find_conn(router.address.c_str());
    ASSERT_NE(index, 0);
    EXPECT_EQ(rfc_conn_at(index)->peer_port, port_of(trusted));
}

}  // namespace
