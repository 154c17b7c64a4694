// Start-up: TCP and UDP on one port (free or given), the own address from
// host discovery (name service, VRX_IP_ALT, the interfaces' addresses),
// the switches, listening, and a second start-up in one process. Sockets
// are real, on loopback; the name service is the test's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "foundation/os/env.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_init.h"
#include "rfc/rfc/rfc_state.h"
#include "rfc/rfc_testing.h"

namespace {

using rfctest::caught;
using rfctest::fd_count;

// A socket bound on any address (kind SOCK_STREAM or SOCK_DGRAM), held by
// the test; port 0 picks a free one.
struct Held {
    int fd = -1;
    int port = 0;
    // The address stays zero, which is INADDR_ANY, so the port is taken for the whole host. The
    // number is read back from the socket, so asking for port 0 leaves the real one in port.
    Held(int type, int want, bool listening = false) {
        fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(want));
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        if (listening) listen(fd, 1);
        port = rfc_socket_port(fd);
    }
    ~Held() { close(fd); }
};

class RfcInit : public rfctest::RfcTest {
  protected:
    std::string self() const { return Rfc_self_addr(); }
    int port() const { return rfc_socket_port(rfc_state().list_sock); }
};

TEST_F(RfcInit, AnyFreePortForBoth) {
    ASSERT_TRUE(Rfc_init(0, 1, 20));
    const int p = port();
    EXPECT_GT(p, 0);
    EXPECT_EQ(rfc_socket_port(rfc_state().msg_sock), p);
    EXPECT_EQ(self(), "localhost:" + std::to_string(p) + ":127.0.0.1");
    EXPECT_STREQ(Rfc_host_name(), "localhost");
    EXPECT_STREQ(Rfc_host_addr(), "127.0.0.1");
    EXPECT_EQ(rfc_state().table.size(), 20u);
    EXPECT_TRUE(emi_empty(0));

    ASSERT_TRUE(Rfc_listen(0, nullptr, nullptr));
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(p));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    close(c);
    EXPECT_TRUE(rfc_state().listening);
    Rfc_free_all_conns();
    EXPECT_FALSE(rfc_state().listening);
}

TEST_F(RfcInit, SkipsPortsWhoseUdpIsTakenAndClosesTheRejects) {
    Held a(SOCK_DGRAM, 0), b(SOCK_DGRAM, 0);
    // The seam picks the port for each attempt: a.port, then b.port, then 0 for a free one. TCP
    // and UDP have separate port spaces, so the stream bind can succeed on a.port while the
    // datagram bind fails; start-up must then drop the pair and go on.
    rfc_set_stream_port_seam([&](int attempt) {
        return attempt == 0 ? a.port : attempt == 1 ? b.port : 0;
    });
    const int before = fd_count();
    ASSERT_TRUE(Rfc_init(0, 1, 20));
    EXPECT_NE(port(), a.port);
    EXPECT_NE(port(), b.port);
    // Two more than before: the stream and the datagram socket in use. A stream socket kept from a
    // rejected attempt would raise the count further.
    EXPECT_EQ(fd_count(), before + 2);
    EXPECT_TRUE(emi_empty(0));  // the failed binds' frames were popped
}

TEST_F(RfcInit, NoPortForBoth) {
    Held a(SOCK_DGRAM, 0);
    rfc_set_stream_port_seam([&](int) { return a.port; });
    const int before = fd_count();
    EXPECT_FALSE(Rfc_init(0, 1, 20));
    EXPECT_EQ(emi_top(0), 6533);
    EXPECT_EQ(emi_topsev(0), 1);
    EXPECT_EQ(fd_count(), before);
}

TEST_F(RfcInit, GivenPort) {
    Held probe(SOCK_STREAM, 0);
    const int free_port = probe.port;
    // The probe has to let go of the port before Rfc_init can bind it. A fresh unbound socket then
    // goes into probe.fd, since the old number could be handed out again to one of Rfc_init's
    // sockets and the destructor would close that one.
    close(probe.fd);
    probe.fd = socket(AF_INET, SOCK_DGRAM, 0);  // closed by the destructor
    ASSERT_TRUE(Rfc_init(free_port, 0, 5));
    EXPECT_EQ(port(), free_port);
    EXPECT_EQ(self(), "localhost:" + std::to_string(free_port) + ":127.0.0.1");
    Rfc_free_all_conns();

    // A given port is not exchanged for another. With TCP taken the stream bind reports
    // EADDRINUSE; with just UDP taken the stream bind works and the datagram bind fails with 6508.
    Held tcp(SOCK_STREAM, 0, true);
    EXPECT_FALSE(Rfc_init(tcp.port, 0, 5));
    EXPECT_EQ(top_text(), "bind failed (" + std::to_string(EADDRINUSE) + ")");
    emi_clear(0);
    Held udp(SOCK_DGRAM, 0);
    const int before = fd_count();
    EXPECT_FALSE(Rfc_init(udp.port, 0, 5));
    EXPECT_EQ(emi_top(0), 6508);
    EXPECT_EQ(fd_count(), before);  // the stream socket was closed
    emi_clear(0);
    // 70000 does not fit in 16 bits. Cut down it would be 4464, a valid port, so the refusal with
    // 22 (EINVAL) shows that the number is checked whole.
    EXPECT_FALSE(Rfc_init(70000, 0, 5));
    EXPECT_EQ(top_text(), "bind failed (22)");
}

TEST_F(RfcInit, StartUpOnAnAddress) {
    Held probe(SOCK_STREAM, 0);
    const int p = probe.port;
    close(probe.fd);
    probe.fd = socket(AF_INET, SOCK_DGRAM, 0);
    const std::string addr = "elsewhere:" + std::to_string(p) + ":127.0.0.1";
    ASSERT_EQ(Rfc_init1(addr.c_str(), 1, 20), 1);
    EXPECT_EQ(port(), p);
    EXPECT_EQ(self(), "localhost:" + std::to_string(p) + ":127.0.0.1");

    EXPECT_EQ(Rfc_init1("elsewhere:5000:192.0.2.1", 1, 20), -1);
    EXPECT_EQ(top_text(),
              "RFC address specified (elsewhere:5000:192.0.2.1) is not a correct address for "
              "this host.");
    EXPECT_EQ(pop_all(), (std::vector<int32_t>{6524, 6522}));
}

TEST_F(RfcInit, IpAltWithoutReverseName) {
    // With the address given by the variable, the host name is not asked for and host_calls stays
    // 0. Without a reverse name the own address shrinks to ip:port and the host name is empty.
    set_env("VRX_IP_ALT", "127.0.0.1");
    names_.rev_ok = false;
    ASSERT_TRUE(Rfc_init(0, 1, 20));
    EXPECT_EQ(self(), "127.0.0.1:" + std::to_string(port()));
    EXPECT_STREQ(Rfc_host_name(), "");
    EXPECT_EQ(names_.host_calls, 0);

    // Discovery is kept across start-ups in one process, so the state is reset to make it run
    // again, and the test's resolver is installed after the reset. With VRX_DEBUG set, the missing
    // reverse name becomes an error, where before it was let pass.
    rfc_state().reset_for_tests();
    rfc_set_resolver(&resolver_);
    set_env("VRX_DEBUG", "1");
    EXPECT_FALSE(Rfc_init(0, 1, 20));
    EXPECT_EQ(top_text(), "gethostbyaddr failed (1)");
}

TEST_F(RfcInit, IpAltWithReverseNameAndNotLocal) {
    set_env("VRX_IP_ALT", "127.0.0.1");
    names_.rev = "loopy";
    ASSERT_TRUE(Rfc_init(0, 1, 20));
    EXPECT_EQ(self(), "loopy:" + std::to_string(port()) + ":127.0.0.1");

    rfc_state().reset_for_tests();
    rfc_set_resolver(&resolver_);
    set_env("VRX_IP_ALT", "192.0.2.1");
    names_.ips = {"127.0.0.1"};
    ASSERT_TRUE(Rfc_init(0, 1, 20));
    EXPECT_EQ(self(), "localhost:" + std::to_string(port()) + ":127.0.0.1");
    EXPECT_EQ(pop_all(), std::vector<int32_t>{6522});
}

TEST_F(RfcInit, LoopbackOnlyNameAddsInterfaceAddresses) {
    names_.ips = {"127.0.1.1"};
    names_.ifs = {"127.0.0.1", "10.1.2.3", "192.0.2.7"};
    ASSERT_TRUE(Rfc_init(0, 1, 20));
    EXPECT_EQ(self(), "localhost:" + std::to_string(port()) + ":127.0.1.1:10.1.2.3:192.0.2.7");
}

TEST_F(RfcInit, NameServiceFailsButInterfacesAnswer) {
    names_.name_ok = false;
    names_.ifs = {"10.1.2.3"};
    ASSERT_TRUE(Rfc_init(0, 1, 20));
    EXPECT_EQ(self(), "localhost:" + std::to_string(port()) + ":10.1.2.3");
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(RfcInit, NothingAnswersTheHostName) {
    names_.name_ok = false;
    names_.name_err = 1;
    EXPECT_FALSE(Rfc_init(0, 1, 20));
    EXPECT_EQ(top_text(), "gethostbyname failed (1) for host localhost");
    emi_clear(0);
    names_.host_ok = false;
    EXPECT_FALSE(Rfc_init(0, 1, 20));
    EXPECT_EQ(top_text(), "gethostname failed (22)");
}

TEST_F(RfcInit, FortyOneAddresses) {
    names_.ips.clear();
    // Joined with colons these are 399 characters (10 of 8, 31 of 9, 40 colons), below the 512 in
    // the message, so it is the number of addresses that is refused.
    for (int i = 0; i < 41; ++i) names_.ips.push_back("10.0.0." + std::to_string(i));
    const int before = fd_count();
    EXPECT_FALSE(Rfc_init(0, 1, 20));
    const std::string t = top_text();
    EXPECT_EQ(
        t.rfind("RFC address exceeds its maximun size of 512 bytes.\n   (10.0.0.0:10.0.0.1", 0), 0u)
        << t;
    // The message quotes just the first 50 characters of the list: the fixed text with empty
    // brackets, plus 50.
    EXPECT_EQ(
        t.size(),
        std::string("RFC address exceeds its maximun size of 512 bytes.\n   ().").size() + 50);
    EXPECT_EQ(fd_count(), before);
}

TEST_F(RfcInit, OwnAddressTooLong) {
    names_.host = std::string(500, 'h');
    const int before = fd_count();
    EXPECT_FALSE(Rfc_init(0, 1, 20));
    EXPECT_EQ(emi_top(0), 6523);
    EXPECT_EQ(fd_count(), before);
}

TEST_F(RfcInit, SwitchesForManyConnections) {
    // RFC_MAX_CONNS turns on RFC_MULTI_RECV_THR in the environment, so the last two messages are
    // about a switch the test did not set itself.
    set_env("RFC_MAX_CONNS", "1");
    ASSERT_TRUE(Rfc_init(0, 1, 20));
    ASSERT_EQ(caught().size(), 3u);
    EXPECT_EQ(caught()[0].type, 1u);
    EXPECT_EQ(caught()[0].text, "RFC is set to handle large number of connections.\n");
    EXPECT_EQ(caught()[1].type, 5u);
    EXPECT_EQ(caught()[1].text, "Windows does not support multiple receiving threads.\n");
    EXPECT_EQ(caught()[2].text, "The setting of RFC_MULTI_RECV_THR is ignored.\n");
    EXPECT_STREQ(Env_Get("RFC_MULTI_RECV_THR"), "1");

    caught().clear();
    set_env("RFC_NO_MULTI_RECV_THR", "1");
    ASSERT_TRUE(Rfc_init(0, 1, 20));
    ASSERT_EQ(caught().size(), 1u);
    EXPECT_EQ(Env_Get("RFC_MULTI_RECV_THR"), nullptr);
}

TEST_F(RfcInit, SecondStartUpFreesTheFirst) {
    ASSERT_TRUE(Rfc_init(0, 1, 20));
    ASSERT_TRUE(Rfc_listen(0, nullptr, nullptr));
    rfc_state().master = "m:1";
    const int after_first = fd_count();
    const MTXID first_mtx = rfc_state().mtx;
    // No free call comes between the two, so Rfc_init itself must close the first pair of sockets,
    // clear the listening flag and the master address, and build the table anew with 30 slots.
    ASSERT_TRUE(Rfc_init(0, 1, 30));
    EXPECT_EQ(fd_count(), after_first);
    EXPECT_EQ(names_.host_calls, 1);        // discovery is kept
    EXPECT_EQ(rfc_state().mtx, first_mtx);  // the closed id is reused
    EXPECT_EQ(rfc_state().table.size(), 30u);
    EXPECT_FALSE(rfc_state().listening);
    EXPECT_STREQ(Rfc_master_addr(), "");
}

TEST_F(RfcInit, TableSizeAndListenBeforeStart) {
    EXPECT_FALSE(Rfc_listen(0, nullptr, nullptr));
    EXPECT_EQ(pop_all(), std::vector<int32_t>{6525});
    EXPECT_FALSE(Rfc_init(0, 1, 0));
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(RfcInit, TraceLines) {
    set_env("RFC_DUMP", "1");
    // Capture has to start before Rfc_init, which writes its first line before the own address is
    // known: hence the empty brackets there and the full address in the later line.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Rfc_init(0, 1, 20));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[] Initializing RFC with port 0 and max connections 20\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[" + self() + "] rfc enabled, listen sock = "), std::string::npos);
    EXPECT_TRUE(Rfc_get_dump());
    Rfc_set_dump(0);
    EXPECT_FALSE(Rfc_get_dump());
}

}  // namespace
