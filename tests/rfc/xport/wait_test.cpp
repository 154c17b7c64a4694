// The wait loop: its modes and end conditions, the failure policy (one
// peer's trouble never ends a wait), signals, nested waits from inside a
// dispatch, and descriptors a child process must not inherit.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "foundation/base/profile.h"
#include "foundation/os/process.h"
#include "foundation/value/interp_seam.h"
#include "foundation/wendal/wd_signal.h"
#include "xport_fixture.h"

namespace {

using namespace xptest;

using WaitTest = XportTest;

// A time-out outside the accepted modes is refused with result 0 and a message naming the value.
// The clock sample is taken after that first call, so the final comparison covers just the
// tools-profile call and shows that it is turned down without any waiting.
TEST_F(WaitTest, RefusedTimeOuts) {
    EXPECT_EQ(Rfc_wait(nullptr, 0, -3), 0);
    EXPECT_EQ(top_text(), "bad rfc wait time-out (-3)");
    pop_all();
    // The tools' error stack keeps nothing: the refusal shows in the result.
    vrx_set_profile(VRX_PROFILE_TOOLS);
    const int64_t before = g_now;
    EXPECT_EQ(Rfc_wait(nullptr, 0, RFC_WAIT_ANY_PELMAR), 0);
    // Reset before the last check, so the tools profile does not leak into the tests that follow.
    vrx_profile_reset_for_tests();
    EXPECT_EQ(g_now, before);
}

// Both waits return 0, so elapsed fake time is what tells the two endings apart: under 100 ms when
// a script call is counted on the third pass, and between 10000 and 10100 ms when none comes.
TEST_F(WaitTest, ModeMinusTwoWatchesTheScriptCallCounter) {
    interp_register("m", "f", [](const interp_call_info&) { return 1; });
    // Static because the hook lambda captures nothing and can still reach it. The assignment below
    // is needed as well: the initializer runs once per process, while the test may be repeated.
    static int passes = 0;
    passes = 0;
    Rfc_set_loop_hook([] {
        if (++passes == 3) interp_call_va(MTXID_BAD, interp_result::none(), "m", "f");
        return 1;
    });
    int64_t before = g_now;
    EXPECT_EQ(Rfc_wait(nullptr, 0, RFC_WAIT_ANY_PELMAR), 0);
    EXPECT_EQ(passes, 3);
    EXPECT_LT(g_now - before, 100);
    Rfc_set_loop_hook(nullptr);
    before = g_now;
    EXPECT_EQ(Rfc_wait(nullptr, 0, RFC_WAIT_ANY_PELMAR), 0);
    EXPECT_GT(g_now - before, 10000);
    EXPECT_LE(g_now - before, 10100);
    interp_seam_reset_for_tests();
}

// A positive time-out that runs out counts as success (1), whereas a pass that finds nothing under
// RFC_NOWAIT gives 0 and leaves the clock where it was.
TEST_F(WaitTest, PositiveTimeOutAndNonWaitingPasses) {
    int64_t before = g_now;
    EXPECT_EQ(Rfc_wait(nullptr, 0, 5), 1);
    EXPECT_GE(g_now - before, 5000);
    before = g_now;
    EXPECT_EQ(Rfc_wait(nullptr, 0, RFC_NOWAIT), 0);
    EXPECT_EQ(g_now, before) << "does not block";
}

struct Idle {
    static inline std::vector<std::string> calls;
    static int fail(void*, const char* t, const char* m) {
        calls.push_back(std::string(t) + "/" + m);
        return 0;
    }
};

// With an idle limit of 120 the callback is due only once at least 121000 ms have gone by. Its 0
// result is what ends a wait that has no time-out of its own, and error 6509 is left for the
// caller.
TEST_F(WaitTest, IdleCallbackFailureEndsTheEventLoop) {
    Idle::calls.clear();
    Rfc_set_timestamp(Idle::fail, nullptr, 120);
    EXPECT_TRUE(Rfc_timeout_is_set());
    const int64_t before = g_now;
    EXPECT_EQ(Rfc_wait(nullptr, 0, 0), 0);
    EXPECT_EQ(Idle::calls, (std::vector<std::string>{"2/2"}));
    EXPECT_GE(g_now - before, 121000);
    EXPECT_EQ(pop_all(), (std::vector<int32_t>{6509}));
    Rfc_unset_timestamp();
    EXPECT_FALSE(Rfc_timeout_is_set());
}

TEST_F(WaitTest, WatchedPeerLostEndsAtOnceWhateverTheTimeOut) {
    const int a = peer(name(1));
    drain();
    ASSERT_TRUE(Rfc_connected(name(1).c_str()));
    ::close(a);
    // The descriptor is already closed and its number may be reused, so it must not stay in the
    // list.
    peers.clear();
    const int64_t before = g_now;
    EXPECT_EQ(Rfc_wait(name(1).c_str(), 7, 60), 0);
    EXPECT_LT(g_now - before, 5000);
    EXPECT_EQ(pop_all(), (std::vector<int32_t>{6528}));
}

TEST_F(WaitTest, StoredReplyEndsTheWait) {
    const int a = peer(name(1));
    bool stored = false;
    // The predicate turns true only after the hook has run, so the wait for number 9 has to
    // dispatch the reply before it can succeed.
    rfc_set_reply_stored([&](int32_t seq) { return seq == 9 && stored; });
    hook = [&](RfcConn*, const char*, size_t, int*) {
        stored = true;
        return 1;
    };
    put(a, frame(name(1), "", 9, "reply"));
    EXPECT_EQ(Rfc_wait(name(1).c_str(), 9, 0), 1);
    EXPECT_TRUE(emi_empty(0));
}

// All 50 datagrams are queued before the TCP frame. The single wait must yield exactly two
// messages, one datagram and then the TCP frame; draining the datagram socket first would put
// another datagram at got[1].
TEST_F(WaitTest, DatagramFloodDoesNotStarveTcp) {
    const int a = peer(name(1));
    drain();
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    peers.push_back(u);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string d = frame(name(2), "dg");
    for (int i = 0; i < 50; ++i) {
        ::sendto(u, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    put(a, frame(name(1), "tcp"));
    EXPECT_EQ(Rfc_wait(RFC_ANY_INPUT, 0, 60), 1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(payload_of(got[1].msg), "tcp");
}

// Three kinds of trouble meet in one wait: a's message is flagged bad and b is reset, which closes
// both, while c's dispatch merely fails and keeps its connection. The wait still runs its 3
// seconds, returns 1 and leaves the error stack empty.
TEST_F(WaitTest, OnePeersTroubleDoesNotEndTheWait) {
    const int a = peer(name(1));
    const int b = peer(name(2));
    const int c = peer(name(3));
    drain();
    hook = [&](RfcConn* e, const char*, size_t, int* bad) {
        if (e != nullptr && e->address == name(1)) *bad = 1;
        if (e != nullptr && e->address == name(3)) {
            emi_push(2, "test", 1, 0, 6543);
            return 0;  // unservable: printed, the connection stays
        }
        return 1;
    };
    put(a, frame(name(1), "bad one"));
    put(c, frame(name(3), "fails"));
    // A reset from b: a read error of that peer.
    const linger l{1, 0};
    ::setsockopt(b, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(b);
    // b was the second peer made, hence index 1; it is closed by hand above.
    peers.erase(peers.begin() + 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Rfc_wait(nullptr, 0, 3), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("remote function failed"), std::string::npos) << err;
    EXPECT_FALSE(Rfc_connected(name(1).c_str()));
    EXPECT_FALSE(Rfc_connected(name(2).c_str()));
    EXPECT_TRUE(Rfc_connected(name(3).c_str()));
    EXPECT_TRUE(emi_empty(0));
}

int g_handled_in_pass = -1;
int g_polls = 0;
void on_usr1(int) { g_handled_in_pass = g_polls; }

// The signal is raised inside the second poll, and the handler stores the poll count it sees.
// Delivery in the same pass stores 2; delivery put off until after the next poll would store 3.
// The result 1 shows that the signal does not cut the wait short.
TEST_F(WaitTest, SignalRaisedDuringPollIsDeliveredInThatPass) {
    wendal::signal_reset_for_tests();
    wendal_signal(25, on_usr1);
    g_polls = 0;
    g_handled_in_pass = -1;
    rfc_set_poll_seam([](pollfd* fds, nfds_t n, int ms) {
        ++g_polls;
        if (ms == 1000 && g_polls == 2) ::raise(SIGUSR1);
        return fake_poll(fds, n, ms);
    });
    EXPECT_EQ(Rfc_wait(nullptr, 0, 3), 1);
    EXPECT_EQ(g_handled_in_pass, 2);
    wendal::signal_reset_for_tests();
}

TEST_F(WaitTest, NestedWaitReadsTheSameConnectionsNextFrame) {
    const int a = peer(name(1));
    drain();
    std::vector<std::string> order;
    hook = [&](RfcConn*, const char* m, size_t len, int*) {
        const std::string p = payload_of(std::string(m, len));
        // Recorded before the nested wait; otherwise "two" would be listed ahead of "one".
        order.push_back(p);
        if (p == "one") {
            EXPECT_EQ(Rfc_wait(RFC_ANY_INPUT, 0, 5), 1);
        }
        return 1;
    };
    put(a, frame(name(1), "one") + frame(name(1), "two") + frame(name(1), "three"));
    Rfc_wait(RFC_ANY_INPUT, 0, 5);
    drain();
    EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "three"}));
}

// Both peers have input ready when the pass starts, and serving a frees b. The loop must notice
// that b's entry is gone instead of reading from it, so b's frame never reaches the hook.
TEST_F(WaitTest, DispatchThatFreesAnotherReadyConnection) {
    const int a = peer(name(1));
    const int b = peer(name(2));
    drain();
    hook = [&](RfcConn* e, const char*, size_t, int*) {
        if (e->address == name(1)) free_conn(name(2).c_str());
        return 1;
    };
    put(a, frame(name(1), "frees b"));
    put(b, frame(name(2), "never read"));
    drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(Rfc_connected(name(2).c_str()));
}

// A bad message closes its own connection only: when the dispatch freed it
// and a new peer took its entry in a nested wait, the new one stays.
TEST_F(WaitTest, BadMessageWhoseEntryWasReusedInTheDispatch) {
    const int a = peer(name(1));
    drain();
    const int index = rfc_find_conn(name(1).c_str());
    hook = [&](RfcConn* e, const char*, size_t, int* bad) {
        if (e->address != name(1)) return 1;
        // From here on e no longer stands for the first peer: its entry is freed and then taken by
        // the second, so the hook must not read e again.
        free_conn(name(1).c_str());
        peer(name(2));
        drain();
        EXPECT_EQ(rfc_find_conn(name(2).c_str()), index) << "the freed entry is taken again";
        *bad = 1;
        return 1;
    };
    put(a, frame(name(1), "bad, and frees its entry"));
    drain();
    EXPECT_TRUE(Rfc_connected(name(2).c_str()));
    EXPECT_EQ(rfc_state().in_use, 1);
}

// The hook frees even the connection whose message is being dispatched. The second frame, sent in
// the same write, must be dropped along with b's, so one message is seen whichever peer is served
// first.
TEST_F(WaitTest, DispatchThatFreesEverything) {
    const int a = peer(name(1));
    const int b = peer(name(2));
    drain();
    hook = [&](RfcConn*, const char*, size_t, int*) {
        Rfc_free_all_conns();
        return 1;
    };
    put(a, frame(name(1), "first") + frame(name(1), "second"));
    put(b, frame(name(2), "other"));
    drain();
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(rfc_state().in_use, 0);
}

TEST_F(WaitTest, ChildInheritsNoSocket) {
    peer(name(1));
    peer();  // still pending
    drain();
    // These two checks make sure an accepted connection and a pending one are both open when the
    // child starts; without them the listing could pass with nothing to inherit.
    ASSERT_EQ(rfc_state().in_use, 1);
    ASSERT_EQ(rfc_state().pending.size(), 1u);
    const char* out = process_exec_capture("ls -l /proc/self/fd");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out).find("socket:"), std::string::npos) << out;
}

TEST_F(WaitTest, FirstSweepPingsOldConnections) {
    const int a = peer(name(1));
    drain();  // the first wait swept already
    for (int step : {400, 400, 200}) {
        // Sweeps at 400 and 800 s find it young; at 1000 s none is due.
        g_now += step * 1000;
        drain();
        EXPECT_EQ(take(a), "") << step;
    }
    // This brings the total to 1150 s, 350 s after the sweep at 800 s, so a sweep is due again and
    // now finds the connection old enough to ping.
    g_now += 150000;
    drain();
    const std::string ping = take(a);
    EXPECT_NE(ping.find(",ping,rfc,"), std::string::npos) << ping;
}

}  // namespace
