// The transport tests' fixture: a started, listening layer on loopback, a
// fake clock whose polls never block (nothing ready: the clock moves on by
// the wait asked for), raw peer sockets, and recorders of dispatched
// messages and connection events.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/wendal/wd_clock.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_conn.h"
#include "rfc/rfc/rfc_init.h"
#include "rfc/rfc/rfc_msg.h"
#include "rfc/rfc/rfc_xport.h"
#include "rfc/rfc_testing.h"

namespace xptest {

inline int64_t g_now = 5000000;
inline int64_t fake_now() { return g_now; }
inline void fake_wait(int, int ms) { g_now += ms; }
inline const wendal::Clock kFakeClock{fake_now, fake_wait};

// Polls without blocking; when nothing is ready the fake time passes.
inline int fake_poll(pollfd* fds, nfds_t n, int ms) {
    const int r = ::poll(fds, n, 0);
    if (r == 0 && ms > 0) g_now += ms;
    return r;
}

struct Event {
    std::string address, event;
};
inline std::vector<Event>& events() {
    static std::vector<Event> v;
    return v;
}
inline int g_event_result = 1;
inline int record_event(void*, const char* address, const char* event) {
    events().push_back({address, event});
    return g_event_result;
}

struct Got {
    int index;  // connection index, 0 for a datagram
    std::string msg;
    RfcSource src;
};

// A frame as a peer writes it, with a sender address.
inline std::string frame(const std::string& sender, const std::string& payload, int32_t seq = 0,
                         const char* type = "request") {
    std::string h = std::to_string(seq) + ",,0," + type + ",rfc," + sender;
    std::string body = h + ";" + payload;
    body.push_back('\0');
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "!RFC!,%08d;", static_cast<int>(body.size()));
    return std::string(prefix, 15) + body;
}

// This host, and another one as far as the trust rule goes.
inline constexpr const char* kHere = "127.0.0.1";
inline constexpr const char* kOther = "127.0.0.2";

inline sockaddr_in sin_of(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

inline int port_of(int s) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

// A socket of the given type bound to ip (port 0: any free one), or -1.
inline int bound(int type, const char* ip, int port = 0) {
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const sockaddr_in a = sin_of(ip, port);
    if (s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

inline std::string payload_of(const std::string& msg) {
    RfcMsgView v;
    if (!rfc_parse_msg(msg.data(), msg.size(), &v)) return "<bad>";
    return std::string(v.payload);
}

class XportTest : public rfctest::RfcTest {
  protected:
    void SetUp() override {
        RfcTest::SetUp();
        wendal::set_clock(&kFakeClock);
        rfc_set_poll_seam(fake_poll);
        events().clear();
        g_event_result = 1;
        got.clear();
        ASSERT_TRUE(Rfc_init(0, 0, table_size()));
        ASSERT_TRUE(Rfc_listen(0, record_event, nullptr));
        port = Rfc_get_addr_port(Rfc_self_addr());
        rfc_set_dispatch([this](RfcConn* e, const char* m, size_t len, const RfcSource& s,
                                int* bad) { return on_dispatch(e, m, len, s, bad); });
    }
    void TearDown() override {
        for (int fd : peers) ::close(fd);
        rfc_set_dispatch(nullptr);
        rfc_set_reply_stored(nullptr);
        rfc_set_poll_seam(nullptr);
        rfc_set_connect_seam(nullptr);
        Rfc_set_loop_hook(nullptr);
        RfcTest::TearDown();
        wendal::set_clock(nullptr);
    }
    virtual int table_size() { return 20; }

    // The default recorder: keeps every message; tests put in their own.
    virtual int on_dispatch(RfcConn* e, const char* m, size_t len, const RfcSource& s, int* bad) {
        int index = 0;
        for (size_t i = 0; e != nullptr && i < rfc_state().table.size(); ++i) {
            if (&rfc_state().table[i] == e) index = static_cast<int>(i + 1);
        }
        got.push_back({index, std::string(m, len), s});
        if (hook) return hook(e, m, len, bad);
        return 1;
    }

    // A raw peer connected to the layer; with a name, its address header sent.
    int peer(const std::string& name = "") {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        peers.push_back(s);
        if (!name.empty()) put(s, rfc_make_address_header(name));
        return s;
    }
    static void put(int s, const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            off += static_cast<size_t>(n);
        }
    }
    // Runs non-waiting passes until one finds nothing.
    static void drain() { Rfc_wait(nullptr, 0, RFC_NOWAIT); }
    // Bytes a raw peer has received so far (without blocking).
    static std::string take(int s) {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    static std::string name(int i) {
        return "peer" + std::to_string(i) + ":" + std::to_string(7000 + i) + ":127.0.0.1";
    }
    std::vector<std::string> event_list() const {
        std::vector<std::string> v;
        for (const Event& e : events()) v.push_back(e.event + " " + e.address);
        return v;
    }

    int port = 0;
    std::vector<int> peers;
    std::vector<Got> got;
    std::function<int(RfcConn*, const char*, size_t, int*)> hook;
};

}  // namespace xptest
