// The transport against raw peers on loopback: address headers, frames in
// pieces, bad input, address claims, sends, connects and datagrams.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "rfc/rfc/rfc_trust.h"
#include "xport_fixture.h"

namespace {

using namespace xptest;

// One frame from a arrives in three cuts while b's whole frames come in between. This holds only
// if unfinished input is kept per connection and an incomplete frame never makes the layer wait
// for its rest.
TEST_F(XportTest, BodyInPiecesWithAnotherPeerServedBetween) {
    const int a = peer(name(1));
    const int b = peer(name(2));
    const std::string fa = frame(name(1), "0rm,f,0,,aaaaaaaaaaaa");
    put(a, fa.substr(0, 7));  // inside the prefix
    drain();
    put(b, frame(name(2), "first of b"));
    drain();
    // Bytes 7 to 26: the last 8 bytes of the 15-byte prefix and the first 12 of the body
    // ("0,,0,request"), so this cut falls inside the header fields.
    put(a, fa.substr(7, 20));
    put(b, frame(name(2), "second of b"));
    drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(payload_of(got[0].msg), "first of b");
    put(a, fa.substr(27));
    drain();
    ASSERT_EQ(got.size(), 3u);
    // The recorder is handed the whole frame, prefix and closing NUL included, so the joined
    // pieces must equal fa byte for byte. The source IP is in host byte order: 0x7f000001 is
    // 127.0.0.1.
    EXPECT_EQ(got[2].msg, fa);
    EXPECT_EQ(got[2].src.ip, 0x7f000001u);
    EXPECT_EQ(event_list(),
              (std::vector<std::string>{"connected " + name(1), "connected " + name(2)}));
}

// The peer is opened without a name, so its address header goes out in the same send as two
// frames. Bytes read beyond the header must be kept and parsed as frames, in order.
TEST_F(XportTest, TwoFramesAndTheHeaderInOneSegment) {
    const int a = peer();
    put(a, rfc_make_address_header(name(1)) + frame(name(1), "one") + frame(name(1), "two"));
    drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(payload_of(got[0].msg), "one");
    EXPECT_EQ(payload_of(got[1].msg), "two");
    EXPECT_TRUE(Rfc_connected(name(1).c_str()));
}

TEST_F(XportTest, MidFrameDropIsLostOnceWhileAnotherPeerGoesOn) {
    const int a = peer(name(1));
    const int b = peer(name(2));
    // 30 bytes are the 15-byte prefix and 15 bytes of body: the length is known, but the message
    // can't be completed.
    put(a, frame(name(1), "cut short").substr(0, 30));
    drain();
    ::shutdown(a, SHUT_RDWR);
    put(b, frame(name(2), "still here"));
    drain();
    // The second drain gives the layer another chance to report the dead connection; the event
    // list below still holds a single "lost".
    drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(payload_of(got[0].msg), "still here");
    EXPECT_FALSE(Rfc_connected(name(1).c_str()));
    EXPECT_EQ(event_list(), (std::vector<std::string>{"connected " + name(1),
                                                      "connected " + name(2), "lost " + name(1)}));
    EXPECT_EQ(rfc_state().in_use, 1);
}

TEST_F(XportTest, BadPrefixesCloseTheConnection) {
    // The three prefixes fail on a letter in the length, on a length of zero, and on a wrong first
    // character.
    for (const std::string& bad :
         {std::string("!RFC!,0000000a;xxxx"), std::string("!RFC!,00000000;"),
          std::string("?RFC!,00000010;0123456789abcdef")}) {
        SCOPED_TRACE(bad);
        // Each round claims the same address again, so the events start afresh. The list below
        // would also show a "dropped" if the round before had left its connection registered.
        events().clear();
        const int a = peer(name(1));
        put(a, bad);
        drain();
        EXPECT_FALSE(Rfc_connected(name(1).c_str()));
        EXPECT_EQ(event_list(),
                  (std::vector<std::string>{"connected " + name(1), "lost " + name(1)}));
        EXPECT_TRUE(got.empty());
        // Nothing is written back to the peer, and no error stays on the stack for an unrelated
        // caller to find.
        EXPECT_EQ(take(a), "");
        EXPECT_TRUE(emi_empty(0));
    }
}

TEST_F(XportTest, RefusedAddressHeadersMakeNoEntry) {
    // 4 characters plus 512 make 516. The last case below has a letter in its length field
    // instead.
    const std::string long516 = "h:1:" + std::string(512, '1');
    const std::string cases[] = {
        rfc_make_address_header(long516),                  // longer than an entry holds
        rfc_make_address_header(std::string(613, 'x')),    // longer than a header may be
        rfc_make_address_header("peer,1:7001:127.0.0.1"),  // outside the alphabet
        "!RFC_ADDRESS!0000001x;peer1:7001:127.0.0.1",
    };
    for (const std::string& h : cases) {
        const int a = peer();
        put(a, h);
        drain();
        // A refused header must leave nothing behind: no table entry, no waiting socket and no
        // event, since the peer was never reported as connected.
        EXPECT_EQ(rfc_state().in_use, 0);
        EXPECT_TRUE(rfc_state().pending.empty());
        EXPECT_TRUE(events().empty());
        char c;
        // This recv blocks, so it would hang if the layer kept the socket open. Zero or less is
        // accepted because a close with unread input can reach the peer as a reset (-1) rather
        // than an orderly end (0).
        EXPECT_LE(::recv(a, &c, 1, 0), 0) << "closed";
    }
}

TEST_F(XportTest, SilentClientClosedAfterTenSecondsWhileAnotherIsServed) {
    const int silent = peer();
    const int b = peer(name(2));
    put(b, frame(name(2), "served"));
    Rfc_wait(nullptr, 0, 5);  // five fake seconds: the silent one stays
    EXPECT_EQ(rfc_state().pending.size(), 1u);
    ASSERT_EQ(got.size(), 1u);
    // 5 and 6 make 11 fake seconds, past the limit of ten. Serving b in the meantime doesn't
    // extend the silent socket's time.
    Rfc_wait(nullptr, 0, 6);
    EXPECT_TRUE(rfc_state().pending.empty());
    char c;
    EXPECT_EQ(::recv(silent, &c, 1, 0), 0);
    // The silent socket never gave an address, so its closing is not reported as "lost".
    EXPECT_EQ(event_list(), (std::vector<std::string>{"connected " + name(2)}));
    // The 6537 notice was printed, not left on the stack.
    EXPECT_TRUE(emi_empty(0));
}

// Sockets that send no address header wait in a pool of their own: when it
// is full the oldest goes, and none of them takes a table entry, so a peer
// that sends its header is registered in a table that never grew.
TEST_F(XportTest, FullPoolOfSilentSocketsLosesItsOldest) {
    std::vector<int> silent;
    for (size_t i = 0; i < RFC_PENDING_MAX + 2; ++i) {
        silent.push_back(peer());
        // Draining after each connect has the sockets taken in one by one, which fixes their age:
        // the two extra ones push out numbers 0 and 1.
        drain();
    }
    EXPECT_EQ(rfc_state().pending.size(), RFC_PENDING_MAX);
    char c;
    for (size_t i = 0; i < silent.size(); ++i) {
        // Without blocking, 0 means the layer closed the socket, while -1 means it is open with
        // nothing to read.
        const ssize_t n = ::recv(silent[i], &c, 1, MSG_DONTWAIT);
        if (i < 2) {
            EXPECT_EQ(n, 0) << i << " closed";
        } else {
            EXPECT_LT(n, 0) << i << " still waits";
        }
    }
    const int b = peer(name(2));
    put(b, frame(name(2), "served"));
    drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(rfc_state().in_use, 1);
    EXPECT_EQ(rfc_state().table.size(), 20u);
}

TEST_F(XportTest, SecondClaimDropsTheOldConnection) {
    const int a = peer(name(1));
    // The first claim must be registered before the second arrives, or there would be no old
    // connection to drop.
    drain();
    const int a2 = peer(name(1));
    drain();
    // The order matters: the old connection is dropped and reported lost before the new one is
    // reported, so a listener never sees two connections under one address.
    EXPECT_EQ(event_list(), (std::vector<std::string>{"connected " + name(1), "dropped " + name(1),
                                                      "lost " + name(1), "connected " + name(1)}));
    char c;
    EXPECT_EQ(::recv(a, &c, 1, 0), 0);
    put(a2, frame(name(1), "new one"));
    drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(rfc_state().in_use, 1);
}

TEST_F(XportTest, UntrustedClaimMustListThePeer) {
    const int a = peer(name(1));
    drain();
    // From here on no peer is trusted. The seam is set after a has registered, so only the later
    // claims are judged by it.
    rfc_set_trust_seam([](uint32_t, int) { return 0; });
    // Claims the connected address without listing 127.0.0.1.
    const int thief = peer("peer1:7001:10.1.2.3");
    testing::internal::CaptureStderr();
    // The refusal is printed during this pass, so the capture has to begin before it.
    drain();
    const std::string err = testing::internal::GetCapturedStderr();
    char c;
    EXPECT_EQ(::recv(thief, &c, 1, 0), 0) << "refused and closed";
    EXPECT_TRUE(Rfc_connected(name(1).c_str()));
    // The refused claim must not disturb the holder: no "dropped" and no "lost" for peer1, whose
    // frame below still gets through.
    EXPECT_EQ(event_list(), (std::vector<std::string>{"connected " + name(1)}));
    EXPECT_NE(err.find("bad message detected by read_addr (peer1:7001:10.1.2.3)"),
              std::string::npos)
        << err;
    // A claim that lists the peer's IP is taken.
    peer(name(2));
    drain();
    EXPECT_TRUE(Rfc_connected(name(2).c_str()));
    put(a, frame(name(1), "kept"));
    drain();
    ASSERT_EQ(got.size(), 1u);
    rfc_set_trust_seam(nullptr);
}

TEST_F(XportTest, SpoofedDatagramSenderIsDropped) {
    rfc_set_trust_seam([](uint32_t, int) { return 0; });
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    peers.push_back(u);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Port 0 lets the system choose; getsockname then fills in the port, which the honest sender
    // address below must carry.
    to.sin_port = 0;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    socklen_t tl = sizeof to;
    ::getsockname(u, reinterpret_cast<sockaddr*>(&to), &tl);
    const std::string me = "peer1:" + std::to_string(ntohs(to.sin_port)) + ":127.0.0.1";
    // The same variable now serves as the destination: the loopback IP stays and the port becomes
    // the layer's.
    to.sin_port = htons(static_cast<uint16_t>(port));
    testing::internal::CaptureStderr();
    // The three senders name a foreign IP, the right IP with port 7001, and the socket's real IP
    // and port. Only the last may pass.
    for (const std::string& sender : {std::string("master:4711:10.9.9.9"), name(1), me}) {
        const std::string d = frame(sender, "hello");
        ASSERT_GT(::sendto(u, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  0);
    }
    drain();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].msg.find(me), std::string::npos);
    // The right IP from another port is refused too.
    EXPECT_NE(err.find("bad message detected by recv_msg (" + name(1) + ")"), std::string::npos)
        << err;
    rfc_set_trust_seam(nullptr);
}

TEST_F(XportTest, SendToClosedPeerWithSigpipeAtDefault) {
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // With the default action a SIGPIPE would end the whole test program, so merely getting past
    // the sends shows that they raise none.
    sigaction(SIGPIPE, &dfl, &old);
    const int a = peer(name(1));
    drain();
    ::close(a);
    // The descriptor is closed already. Left in the list, it would be closed again by TearDown,
    // perhaps after its number had gone to another file.
    peers.clear();
    // The peer's RST arrives after the first send; the second meets EPIPE.
    const std::string m = frame(Rfc_self_addr(), "x");
    int ok = 1;
    // Which send meets the error depends on when the reset arrives, so up to three are tried, and
    // the loop ends as soon as the layer gives the connection up.
    for (int i = 0; i < 3 && Rfc_connected(name(1).c_str()); ++i) {
        ok = rfc_send_msg(name(1).c_str(), "", 0, "request", "rfc", "x", 1, 0, 0);
    }
    EXPECT_FALSE(Rfc_connected(name(1).c_str()));
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(pop_all(), (std::vector<int32_t>{6528}));
    // The signal action belongs to the whole process, so it is put back for the tests that follow.
    sigaction(SIGPIPE, &old, nullptr);
}

// The peer never reads, so 16 MiB can't fit into the socket buffers and the send stalls. The fake
// poll turns the wait into clock steps, so the time limit passes without real waiting.
TEST_F(XportTest, StalledOneWaySendIsDroppedAndSucceeds) {
    const int a = peer(name(1));
    drain();
    const int small = 4096;
    ::setsockopt(a, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string big(16 * 1024 * 1024, 'z');
    // With 1 as the last argument the send returns 1 and leaves no error, although the connection
    // is dropped. The SIGPIPE test passes 0 there and gets 0 and error 6528.
    EXPECT_EQ(rfc_send_msg(name(1).c_str(), "", 0, "request", "rfc", big.data(), big.size(), 0, 1),
              1);
    EXPECT_FALSE(Rfc_connected(name(1).c_str()));
    EXPECT_EQ(event_list(), (std::vector<std::string>{"connected " + name(1), "dropped " + name(1),
                                                      "lost " + name(1)}));
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(XportTest, ConnectRefusedIs6512AtSeverity4) {
    // Binding without listening and then closing yields a port that was free a moment ago, so a
    // connect to it is refused at once.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int closed_port = rfc_socket_port(s);
    ::close(s);
    const std::string dest = "127.0.0.1:" + std::to_string(closed_port);
    EXPECT_EQ(Rfc_connect(dest.c_str(), record_event, nullptr), 0);
    EXPECT_EQ(emi_top(0), 6512);
    EXPECT_EQ(emi_topsev(0), 4);
    EXPECT_NE(top_text().find(std::to_string(ECONNREFUSED)), std::string::npos);
    // The stack is emptied so that the next check sees only its own error. Port 70000 is above
    // 65535, and the address is rejected with 6502.
    pop_all();
    EXPECT_EQ(Rfc_connect("127.0.0.1:70000", record_event, nullptr), 0);
    EXPECT_EQ(pop_all(), (std::vector<int32_t>{6502}));
}

TEST_F(XportTest, ConnectThatNeverCompletesTriesTheNextIp) {
    // A listener whose queue is full never answers a handshake.
    const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    a.sin_port = htons(static_cast<uint16_t>(rfc_socket_port(full)));
    std::vector<int> fillers;
    // The fillers don't block, because those that find the queue full would otherwise hang here.
    // They stay open to the end of the test to keep the queue occupied.
    for (int i = 0; i < 3; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    int tries = 0;
    // The first attempt is diverted to the full listener, later ones go where the layer asked. The
    // lambda refers to a and tries, which must outlive every connect made through it.
    rfc_set_connect_seam([&](int s, const sockaddr_in& to) {
        ++tries;
        if (tries == 1) return ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        return ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    });
    const int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    ASSERT_EQ(::listen(srv, 4), 0);
    peers.push_back(srv);
    const int64_t before = g_now;
    const std::string dest = "loop:" + std::to_string(rfc_socket_port(srv)) + ":127.0.0.1";
    // The name resolves to 127.0.0.1 (first try), then the listed IP.
    ASSERT_EQ(Rfc_connect(dest.c_str(), record_event, nullptr), 1) << top_text();
    EXPECT_EQ(tries, 2);
    // The clock counts milliseconds: the stalled first attempt costs 10 fake seconds, and the
    // second must add less than 2.
    EXPECT_GE(g_now - before, 10000);
    EXPECT_LT(g_now - before, 12000);
    EXPECT_TRUE(Rfc_connected(dest.c_str()));
    EXPECT_TRUE(events().empty()) << "the connecting side reports nothing";
    const int in = ::accept(srv, nullptr, nullptr);
    peers.push_back(in);
    const std::string h = rfc_make_address_header(Rfc_self_addr());
    std::string seen;
    char buf[600];
    // The connecting side sends its address header unasked. TCP may deliver it in parts, so
    // reading goes on until its full length is there; the comparison then also catches extra
    // bytes.
    while (seen.size() < h.size()) {
        const ssize_t n = ::recv(in, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        seen.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(seen, h);
    for (int f : fillers) ::close(f);
    ::close(full);
}

TEST_F(XportTest, DatagramsOfTheWrongSizeAreDropped) {
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    peers.push_back(u);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto send_dg = [&](const std::string& d) {
        ASSERT_EQ(::sendto(u, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
    };
    // The length field always has 8 digits, so the overhead is the same for any payload: 15 of
    // prefix, 38 of header with its semicolon and 1 NUL, 54 in all. 1347 letters thus give 1401
    // bytes, one over the limit.
    std::string big = frame(name(1), std::string(1401 - frame(name(1), "").size(), 'p'));
    ASSERT_EQ(big.size(), 1401u);
    send_dg(big);
    std::string mismatch = frame(name(1), "short");
    // The prefix still gives the length without these 8 bytes, so the datagram is longer than it
    // declares.
    mismatch += "trailing";
    send_dg(mismatch);
    // 1346 letters give exactly 1400 bytes, the largest datagram that is taken.
    std::string exact = frame(name(1), std::string(1400 - frame(name(1), "").size(), 'q'));
    send_dg(exact);
    drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, exact);
    EXPECT_EQ(got[0].index, 0);
    EXPECT_EQ(got[0].src.ip, 0x7f000001u);
    EXPECT_NE(got[0].src.ifindex, 0);
}

TEST_F(XportTest, DatagramToAnUnresolvedHostGoesToTheFirstListedIp) {
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    peers.push_back(u);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The look-up of the host name now fails, which leaves only the IP listed in the address.
    names_.name_ok = false;
    const std::string dest = "nowhere:" + std::to_string(rfc_socket_port(u)) + ":127.0.0.1";
    ASSERT_EQ(rfc_send_msg(dest.c_str(), "", 0, "ping", "rfc", nullptr, 0, 0, 1), 1);
    char buf[2000];
    const ssize_t n = ::recv(u, buf, sizeof buf, 0);
    // More than 15 bytes means that something follows the frame prefix.
    ASSERT_GT(n, 15);
    EXPECT_EQ(std::string(buf, 5), "!RFC!");
    // This address lists no IP, so there is nothing to fall back on when the name fails.
    EXPECT_EQ(rfc_send_msg("nowhere:4711", "", 0, "ping", "rfc", nullptr, 0, 0, 1), 0);
    EXPECT_EQ(pop_all(), (std::vector<int32_t>{6502}));
    // The payload alone exceeds the 1400 bytes a datagram may have. Unlike a stalled stream send,
    // this fails with 0 even though the last argument is 1.
    const std::string big(1500, 'b');
    EXPECT_EQ(rfc_send_msg(dest.c_str(), "", 0, "request", "rfc", big.data(), big.size(), 0, 1), 0);
    EXPECT_EQ(pop_all(), (std::vector<int32_t>{6550}));
}

}  // namespace
