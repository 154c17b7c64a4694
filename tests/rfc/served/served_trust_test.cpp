// The trust rule against a real engine serving the session library, on the
// installation ServedHome lays out: raw peers with hand-built frames on
// 127.0.0.1 (trusted) and on 127.0.0.2 (another host as far as the rule
// goes). A served request runs with the word its record got where it
// arrived, nested waits included; datagrams count only from 127.0.0.1;
// sockets that never send their address header keep nobody out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/served_home.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dval.h"
#include "rfc/crfc/crfc.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_msg.h"
#include "rfc/xport/xport_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using xptest::bound;
using xptest::frame;
using xptest::kHere;
using xptest::kOther;
using xptest::port_of;
using xptest::sin_of;

constexpr int kWatchdogMs = 20000;  // no answer within this: none comes

int ms_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// session:priv asking for an integer (or, to make it fail, a string) with
// the privilege field as given.
std::string priv_call(const std::string& field, bool failing = false) {
    return std::string(failing ? "0m" : "0b") + "session,priv," + field + ",,";
}

// A raw TCP peer of the engine: bound to ip, its own "peer:port:ip" sent as
// its address header; frames read as they come.
class RawPeer {
  public:
    RawPeer(const char* ip, int port) {
        sock_ = bound(SOCK_STREAM, ip);
        const sockaddr_in to = sin_of(kHere, port);
        if (sock_ < 0 || ::connect(sock_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            return;
        }
        self_ = "peer:" + std::to_string(port_of(sock_)) + ":" + ip;
        ok_ = put(rfc_make_address_header(self_));
    }
    ~RawPeer() {
        if (sock_ >= 0) ::close(sock_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool ok() const { return ok_; }
    const std::string& self() const { return self_; }

    bool put(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(sock_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    bool request(const std::string& payload, int32_t seq) {
        return put(frame(self_, payload, seq));
    }
    bool reply(const std::string& payload, int32_t seq) {
        return put(frame(self_, payload, seq, "reply"));
    }

    // The next whole frame of the type (frames of other types are kept for
    // later), numbered seq unless seq is 0; false when none came in time.
    bool await(const char* type, int32_t seq, std::string* payload, int32_t* got_seq = nullptr,
               int ms = kWatchdogMs) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (auto it = frames_.begin(); it != frames_.end(); ++it) {
                RfcMsgView v;
                if (!rfc_parse_msg(it->data(), it->size(), &v)) continue;
                if (v.type != type || (seq != 0 && v.seq != seq)) continue;
                *payload = std::string(v.payload);
                if (got_seq != nullptr) *got_seq = v.seq;
                frames_.erase(it);
                return true;
            }
            if (!read_some(ms_left(deadline))) return false;
        }
    }

    // The payload of the reply numbered seq, or "<none>".
    std::string answer(int32_t seq, int ms = kWatchdogMs) {
        std::string p;
        return await("reply", seq, &p, nullptr, ms) ? p : "<none>";
    }

  private:
    bool read_some(int ms) {
        pollfd p{sock_, POLLIN, 0};
        if (ms <= 0 || ::poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return false;
        bytes_.append(buf, static_cast<size_t>(n));
        for (int32_t len = 0; rfc_check_prefix(bytes_.data(), bytes_.size(), &len) &&
                              bytes_.size() >= RFC_FRAME_PREFIX_LEN + static_cast<size_t>(len);) {
            const size_t total = RFC_FRAME_PREFIX_LEN + static_cast<size_t>(len);
            frames_.push_back(bytes_.substr(0, total));
            bytes_.erase(0, total);
        }
        return true;
    }

    int sock_ = -1;
    bool ok_ = false;
    std::string self_, bytes_;
    std::vector<std::string> frames_;
};

class ServedTrust : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(served_.ready()) << served_.why();
        engine_ = served_.start();
        ASSERT_TRUE(engine_.ok) << engine_.failure << "\n" << engine_.stderr_text();
        port_ = Rfc_get_addr_port(engine_.address.c_str());
    }
    void TearDown() override {
        if (engine_.pid > 0) {
            kill(engine_.pid, SIGKILL);
            engine_.wait();
        }
        Rfc_free_all_conns();
    }

    // session:hello over this process's own connection to the engine.
    bool hello() {
        char* text = nullptr;
        const crfc_arg args[] = {crfc_arg::string("me")};
        const int ok = crfc_call(engine_.address.c_str(), crfc_result::string(&text), "session",
                                 "hello", args, 30);
        return ok && text != nullptr && std::string(text) == "hello me";
    }
    // Stops the session through this process's connection: its exit status.
    int stop() {
        int32_t v = -1;
        EXPECT_TRUE(crfc_call(engine_.address.c_str(), crfc_result::integer(BT_INTEGER, &v),
                              "session", "stop", {}, 30));
        Rfc_free_all_conns();
        return exited_within(kWatchdogMs);
    }
    // The engine's exit status once it ended within ms, else -2.
    int exited_within(int ms) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
        int st = 0;
        for (;;) {
            const pid_t r = waitpid(engine_.pid, &st, WNOHANG);
            if (r == engine_.pid) {
                engine_.pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            if (ms_left(deadline) == 0) return -2;
            usleep(10000);
        }
    }

    vrxtest::ServedHome served_;
    vrxtest::EngineProc engine_;
    int port_ = 0;
};

// Inside session:call_back, which a trusted peer called with 0x2000 and
// which waits for that peer's answer to its own call, a peer on another
// host sends session:priv with each form of the privilege field: it runs
// with the session role's word (0: the session has no role), never with the
// word of the request it is nested in. After each, the trusted request
// still holds 0x2000 (its peer asks with the obsolete form, which reads the
// word in force); after the outer request the session's own word is back.
TEST_F(ServedTrust, NestedUntrustedRequestRunsWithTheRoleWord) {
    RawPeer trusted(kHere, port_);
    ASSERT_TRUE(trusted.ok());
    ASSERT_TRUE(trusted.request("0psession,call_back,8192,,l2,me", 61));
    // The engine calls its caller back and waits for the answer.
    std::string hello;
    int32_t hello_seq = 0;
    ASSERT_TRUE(trusted.await("request", 0, &hello, &hello_seq)) << engine_.stderr_text();
    EXPECT_EQ(hello.substr(0, hello.find(',', hello.find(',') + 1) + 1), "0msession,hello,");
    EXPECT_NE(hello.find(",8192,"), std::string::npos) << hello;

    struct Case {
        const char* name;
        const char* field;
        bool failing;
        const char* want;  // the untrusted request's reply payload
    };
    const Case cases[] = {
        {"numeric", "8192", false, "a0"},
        {"not a number", "x", false, "a0"},
        {"empty", "", false, "a0"},
        {"failing, not a number", "x", true, ""},
        {"failing, numeric", "8192", true, ""},
    };
    int32_t seq = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer other(kOther, port_);
        ASSERT_TRUE(other.ok());
        ASSERT_TRUE(other.request(priv_call(c.field, c.failing), ++seq));
        EXPECT_EQ(other.answer(seq), c.want);
        ASSERT_TRUE(trusted.request(priv_call("x"), ++seq));
        EXPECT_EQ(trusted.answer(seq), "a8192") << "the outer request's word after the nested one";
    }
    // A trusted peer's number counts as sent, nested or not.
    ASSERT_TRUE(trusted.request(priv_call("97"), ++seq));
    EXPECT_EQ(trusted.answer(seq), "a97");

    ASSERT_TRUE(trusted.reply("l8,hello me", hello_seq));
    std::string result;
    EXPECT_TRUE(trusted.await("reply", 61, &result)) << engine_.stderr_text();
    EXPECT_NE(result.find("hello me"), std::string::npos) << result;
    ASSERT_TRUE(trusted.request(priv_call("x"), ++seq));
    EXPECT_EQ(trusted.answer(seq), "a0") << "the session's own word once call_back ended";
    EXPECT_EQ(stop(), 0);
}

// Datagrams from 127.0.0.2 calling session:stop and session:priv, each
// naming its own source as the sender: no answer, and the session goes on.
// The same from 127.0.0.1 are served, and its one-way stop ends the
// session. A datagram is read in the order it came, so the answer to the
// one from 127.0.0.1 shows the earlier ones were read.
TEST_F(ServedTrust, DatagramsCountOnlyFromLoopback) {
    const int other = bound(SOCK_DGRAM, kOther);
    const int here = bound(SOCK_DGRAM, kHere);
    ASSERT_GE(other, 0);
    ASSERT_GE(here, 0);
    const auto sender = [](int s, const char* ip) {
        return std::string(ip) + ":" + std::to_string(port_of(s)) + ":" + ip;
    };
    const sockaddr_in to = sin_of(kHere, port_);
    const auto send_to = [&](int s, const std::string& d) {
        return ::sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to) == static_cast<ssize_t>(d.size());
    };
    const auto answer = [](int s, int ms) {
        pollfd p{s, POLLIN, 0};
        char buf[2048];
        if (::poll(&p, 1, ms) <= 0) return std::string("<none>");
        const ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return std::string("<none>");
        RfcMsgView v;
        if (!rfc_parse_msg(buf, static_cast<size_t>(n), &v)) return std::string("<bad>");
        return std::string(v.payload);
    };
    ASSERT_TRUE(send_to(other, frame(sender(other, kOther), "1rsession,stop,0,,", 0)));
    ASSERT_TRUE(send_to(other, frame(sender(other, kOther), priv_call("8192"), 51)));
    ASSERT_TRUE(send_to(here, frame(sender(here, kHere), priv_call("8192"), 52)));
    EXPECT_EQ(answer(here, kWatchdogMs), "a8192");
    EXPECT_EQ(answer(other, 0), "<none>");
    EXPECT_EQ(exited_within(0), -2) << "the session goes on";
    EXPECT_TRUE(hello());

    ASSERT_TRUE(send_to(here, frame(sender(here, kHere), "1rsession,stop,0,,", 0)));
    EXPECT_EQ(exited_within(kWatchdogMs), 0) << engine_.stderr_text();
    ::close(other);
    ::close(here);
}

// 2,100 connections that never send their address header: the engine goes
// on accepting, so a new client that sends its header is served within
// 2 s, and so is this process's established connection.
TEST_F(ServedTrust, SilentConnectionsKeepNobodyOut) {
    constexpr int kSilent = 2100;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kSilent + 200) {
        GTEST_SKIP() << "needs " << kSilent + 200 << " descriptors, the limit is " << lim.rlim_max;
    }
    const rlim_t saved = lim.rlim_cur;
    if (lim.rlim_cur < kSilent + 200) {
        lim.rlim_cur = kSilent + 200;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    std::vector<int> silent;
    const sockaddr_in to = sin_of(kHere, port_);
    for (int i = 0; i < kSilent; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0) << i;
        silent.push_back(s);
        ASSERT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << i;
    }
    {
        const Clock::time_point start = Clock::now();
        RawPeer fresh(kHere, port_);
        ASSERT_TRUE(fresh.ok());
        ASSERT_TRUE(fresh.request(priv_call("5"), 71));
        EXPECT_EQ(fresh.answer(71, 2000), "a5");
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    }
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(hello());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    for (int s : silent) ::close(s);
    EXPECT_EQ(stop(), 0);
    lim.rlim_cur = saved;
    setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace
