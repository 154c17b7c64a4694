// The privilege word a served request runs with: from a trusted peer (this
// process, on 127.0.0.1) session:priv answers the word the caller's request
// carried, whatever it is; from another host (a raw peer on 127.0.0.2) the
// word is capped by the engine's role word, which a session without a role
// holds at 0.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fixtures/served_home.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dval.h"
#include "rfc/crfc/crfc.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_msg.h"

namespace {

sockaddr_in sin_of(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A frame as a peer writes it.
std::string frame(const std::string& sender, const std::string& payload, int32_t seq) {
    std::string body = std::to_string(seq) + ",,0,request,rfc," + sender + ";" + payload;
    body.push_back('\0');
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "!RFC!,%08d;", static_cast<int>(body.size()));
    return std::string(prefix, 15) + body;
}

// session:priv asked with `word` by a raw TCP peer bound to `ip`: the reply's
// payload, or "<none>" when no whole reply came within the watchdog.
std::string priv_from(const char* ip, int port, int32_t word) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in from = sin_of(ip, 0), to = sin_of("127.0.0.1", port);
    timeval tv{20, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return "<no connection>";
    }
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(s, reinterpret_cast<sockaddr*>(&me), &len);
    const std::string own = "peer:" + std::to_string(ntohs(me.sin_port)) + ":" + ip;
    const int32_t saved = Rfc_get_active_privilege();
    Rfc_set_active_privilege(word);
    const std::string out = rfc_make_address_header(own) +
                            frame(own, Rfc_make_call_header(0, BT_INTEGER, "session", "priv"), 41);
    Rfc_set_active_privilege(saved);
    ::send(s, out.data(), out.size(), MSG_NOSIGNAL);
    // The engine's address header, then its reply frame.
    std::string got;
    char buf[4096];
    for (ssize_t n; got.find("reply,rfc,") == std::string::npos || got.back() != '\0';) {
        if ((n = ::recv(s, buf, sizeof buf, 0)) <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    const size_t at = got.find("41,,0,reply,rfc,");
    if (at == std::string::npos || at < 15) return "<none>";
    RfcMsgView v;
    const std::string msg = got.substr(at - 15);
    if (!rfc_parse_msg(msg.data(), msg.size(), &v)) return "<bad>";
    return std::string(v.payload);
}

TEST(EngineServedPrivilege, ATrustedPeerGetsTheWordItSent) {
    vrxtest::ServedHome served;
    ASSERT_TRUE(served.ready()) << served.why();
    vrxtest::EngineProc e = served.start();
    ASSERT_TRUE(e.ok) << e.failure << "\n" << e.stderr_text();
    for (const int32_t word : {0, 0x61, 0x7fffffff, -1}) {
        SCOPED_TRACE(word);
        Rfc_set_active_privilege(word);
        int32_t got = 12345;
        ASSERT_TRUE(crfc_call(e.address.c_str(), crfc_result::integer(BT_INTEGER, &got), "session",
                              "priv", {}, 30))
            << (emi_empty(0) ? "" : emi_gettop(0));
        EXPECT_EQ(got, word);
    }
    Rfc_set_active_privilege(0);
    int32_t v = -1;
    ASSERT_TRUE(crfc_call(e.address.c_str(), crfc_result::integer(BT_INTEGER, &v), "session",
                          "stop", {}, 30));
    EXPECT_EQ(v, 0);
    Rfc_free_all_conns();
    EXPECT_EQ(e.wait(), 0);
    EXPECT_EQ(e.stderr_text(), "");
}

TEST(EngineServedPrivilege, AnotherHostsWordIsCapped) {
    vrxtest::ServedHome served;
    ASSERT_TRUE(served.ready()) << served.why();
    vrxtest::EngineProc e = served.start();
    ASSERT_TRUE(e.ok) << e.failure << "\n" << e.stderr_text();
    const int port = Rfc_get_addr_port(e.address.c_str());
    const std::string trusted = priv_from("127.0.0.1", port, 0x2000);
    const std::string other = priv_from("127.0.0.2", port, 0x2000);
    // The reply's payload: the integer's text form.
    EXPECT_EQ(trusted, "a8192");
    EXPECT_EQ(other, "a0");
    int32_t v = -1;
    ASSERT_TRUE(crfc_call(e.address.c_str(), crfc_result::integer(BT_INTEGER, &v), "session",
                          "stop", {}, 30));
    Rfc_free_all_conns();
    EXPECT_EQ(e.wait(), 0);
}

}  // namespace
