// Under load and across processes: 200 peers driven from a second thread
// (which never calls the layer), and a second layer in a child process that
// connects and exchanges frames both ways. Both use the real clock: they
// wait only for bytes that are on their way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/self_child.h"
#include "foundation/wendal/wd_signal.h"
#include "xport_fixture.h"

namespace {

using namespace xptest;

constexpr const char* kChildFlag = "RFC_XPORT_TEST_CHILD";

// The child: a layer of its own that connects to the address it is given,
// sends "hello", and reports the payload of what comes back.
void serve_child() {
    std::string line;
    char c;
    while (::read(3, &c, 1) == 1 && c != '\n') line += c;
    auto say = [](const std::string& s) {
        const std::string t = s + "\n";
        if (::write(4, t.data(), t.size()) < 0) _exit(3);
    };
    if (!Rfc_init(0, 0, 20)) {
        say("init failed");
        _exit(1);
    }
    std::string reply;
    rfc_set_dispatch([&](RfcConn*, const char* m, size_t len, const RfcSource&, int*) {
        reply = payload_of(std::string(m, len));
        return 1;
    });
    if (!Rfc_connect(line.c_str(), nullptr, nullptr)) {
        say(std::string("connect failed ") + emi_gettop(0));
        _exit(1);
    }
    rfc_send_msg(line.c_str(), "", 0, "request", "rfc", "hello", 5, 0, 1);
    for (int i = 0; i < 20 && reply.empty(); ++i) Rfc_wait(RFC_ANY_INPUT, 0, 1);
    say("got " + reply);
    _exit(0);
}

class ChildEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (std::getenv(kChildFlag) != nullptr) serve_child();
    }
};
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ChildEnvironment);

class RealClockTest : public XportTest {
  protected:
    void SetUp() override {
        XportTest::SetUp();
        wendal::set_clock(nullptr);
        rfc_set_poll_seam(nullptr);
    }
};

TEST_F(RealClockTest, SecondLayerInAChildProcess) {
    vrxtest::SelfChild child(kChildFlag, true);
    ASSERT_TRUE(child.started());
    child.send_line(Rfc_self_addr());
    std::string answer;
    hook = [&](RfcConn* e, const char* m, size_t len, int*) {
        EXPECT_EQ(payload_of(std::string(m, len)), "hello");
        RfcMsgView v;
        rfc_parse_msg(m, len, &v);
        EXPECT_EQ(rfc_send_msg(e->address.c_str(), "", 0, "reply", "rfc", "welcome", 7, 0, 1), 1);
        return 1;
    };
    for (int i = 0; i < 20 && got.empty(); ++i) Rfc_wait(RFC_ANY_INPUT, 0, 1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(child.read_line(answer));
    EXPECT_EQ(answer, "got welcome");
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].event, "connected");
}

TEST_F(RealClockTest, TwoHundredPeersInPieces) {
    constexpr int kPeers = 200;
    constexpr int kFrames = 4;
    wendal_SignalWakeFd();  // the process's own wake-up pipe, made once
    const int fds_before = rfctest::fd_count();
    std::map<std::string, std::vector<std::string>> seen;
    // The peers close only after every frame arrived, so all 200 stand at
    // once and the table must grow, however the two threads interleave.
    std::atomic<int> frames_seen{0};
    hook = [&](RfcConn* e, const char* m, size_t len, int*) {
        seen[e->address].push_back(payload_of(std::string(m, len)));
        ++frames_seen;
        return 1;
    };
    const int the_port = port;
    std::thread driver([the_port, &frames_seen] {
        std::vector<int> socks;
        for (int i = 0; i < kPeers; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(the_port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
            socks.push_back(s);
        }
        // Every peer's bytes in three pieces per frame, peers interleaved.
        std::vector<std::string> wire(kPeers);
        for (int i = 0; i < kPeers; ++i) {
            wire[i] = rfc_make_address_header(name(i));
            for (int f = 0; f < kFrames; ++f) wire[i] += frame(name(i), "f" + std::to_string(f));
        }
        std::vector<size_t> off(kPeers, 0);
        for (bool more = true; more;) {
            more = false;
            for (int i = 0; i < kPeers; ++i) {
                const size_t n = std::min<size_t>(17, wire[i].size() - off[i]);
                if (n == 0) continue;
                if (::send(socks[i], wire[i].data() + off[i], n, MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(n))
                    std::abort();
                off[i] += n;
                more = true;
            }
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (frames_seen < kPeers * kFrames && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int s : socks) ::close(s);
    });
    // A watchdog only: the loop ends when every peer is lost.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t lost = 0;
    while (lost < kPeers && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(Rfc_wait(RFC_ANY_INPUT, 0, 1), 1) << top_text();
        lost = 0;
        for (const Event& e : events()) lost += e.event == "lost";
    }
    driver.join();
    for (const auto& m : rfctest::caught()) ADD_FAILURE() << m.text;
    EXPECT_GT(rfc_state().table.size(), 20u);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kPeers));
    for (const auto& [addr, frames] : seen) {
        EXPECT_EQ(frames, (std::vector<std::string>{"f0", "f1", "f2", "f3"})) << addr;
    }
    std::map<std::string, std::string> last;
    for (const Event& e : events()) {
        if (e.event == "connected") {
            EXPECT_EQ(last[e.address], "") << e.address;
        }
        last[e.address] += e.event[0];
    }
    for (const auto& [addr, ev] : last) EXPECT_EQ(ev, "cl") << addr;
    EXPECT_EQ(rfc_state().in_use, 0);
    EXPECT_EQ(rfctest::fd_count(), fds_before);
}

}  // namespace
