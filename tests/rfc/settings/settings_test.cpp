// The settings read at start-up: the proxy line of etc/fw.cfg (bounds,
// CRLF, no password in the trace, the mode warning) and the trusted
// networks of etc/rfc_trust.cfg with the trust rule.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fixtures/prod_fixture.h"
#include "rfc/rfc/rfc_fw.h"
#include "rfc/rfc/rfc_state.h"
#include "rfc/rfc/rfc_trust.h"
#include "rfc/rfc_testing.h"

namespace {

using rfctest::caught;

uint32_t ip(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

// A test writes its settings file below the fixture's home, runs the loader, and only then looks
// at rfc_state() and the caught messages.
class RfcSettings : public rfctest::RfcTest {
  protected:
    void write_fw(const std::string& text, int mode = 0600) {
        vrxtest::prod_write_file(home_->home() + "/etc/fw.cfg", text, mode);
    }
    void write_trust(const std::string& text, int mode = 0600) {
        vrxtest::prod_write_file(home_->home() + "/etc/rfc_trust.cfg", text, mode);
    }
    const RfcProxy& proxy() { return rfc_state().proxy; }
    // Joins the texts of type 2 caught since the last caught().clear(). A test that wants the
    // warnings of a single load has to clear first.
    std::string warnings() {
        std::string w;
        for (const auto& c : caught()) {
            if (c.type == 2) w += c.text;
        }
        return w;
    }
};

TEST_F(RfcSettings, NoFileNoProxy) {
    EXPECT_EQ(rfc_init_firewall(), 1);
    EXPECT_EQ(proxy().kind, 0);
    EXPECT_EQ(warnings(), "");
}

// The keyword picks the kind: SOCKS gives 1, SOCKS4 gives 2, SOCKS5 gives 3, and 0 means no proxy.
// It may follow other text on the first line. A line not recognised as a proxy line draws no
// warning, unlike a bad value in one.
TEST_F(RfcSettings, ProxyLines) {
    struct Case {
        const char* line;
        int kind;
        const char* ip;
        int port;
        const char* user;
        const char* password;
    } cases[] = {
        {"SOCKS5:10.0.0.9:1080:joe:secret\n", 3, "10.0.0.9", 1080, "joe", "secret"},
        {"via socks4:proxy.example:1081\nsecond line\n", 2, "proxy.example", 1081, "", ""},
        {"SOCKS:10.0.0.9:1082:u\r\n", 1, "10.0.0.9", 1082, "u", ""},
        {"SOCKS5:10.0.0.9:1080:u:pw\r\n", 3, "10.0.0.9", 1080, "u", "pw"},
        {"SOCKS5:10.0.0.9:1080", 3, "10.0.0.9", 1080, "", ""},  // no line feed
        {"Socks5:10.0.0.9:1080\n", 0, "", 0, "", ""},           // mixed case
        {"SOCKS5:10.0.0.9\n", 0, "", 0, "", ""},                // no ':' after the address
        {"\n", 0, "", 0, "", ""},
    };
    // The loads share one state, so the cases also show that old values are dropped: the fourth
    // leaves user "u" and password "pw", and the fifth expects both empty.
    for (const auto& c : cases) {
        write_fw(c.line);
        rfc_init_firewall();
        EXPECT_EQ(proxy().kind, c.kind) << c.line;
        EXPECT_EQ(proxy().ip, c.ip) << c.line;
        EXPECT_EQ(proxy().port, c.port) << c.line;
        EXPECT_EQ(proxy().user, c.user) << c.line;
        EXPECT_STREQ(proxy().password, c.password) << c.line;
        EXPECT_EQ(warnings(), "") << c.line;
    }
}

TEST_F(RfcSettings, ValuesOutOfBoundsAreRefused) {
    // SOCKS 5 sends the lengths of user and password in one byte each, so 255 is the most it can
    // carry and 256 is one too many.
    const std::string u256(256, 'u'), u255(255, 'u');
    const std::string cases[] = {
        "SOCKS5:10.0.0.9:0\n",
        "SOCKS5:10.0.0.9:70000\n",
        "SOCKS5:10.0.0.9:x\n",
        "SOCKS5:10.0.0.9:\n",
        "SOCKS5:10.0.0.9:1080:" + u256 + "\n",
        "SOCKS5:10.0.0.9:1080:u:" + u256 + "\n",
        "SOCKS5:" + std::string(513, '1') + ":1080\n",
        std::string(1024 - 20, ' ') + "SOCKS5:10.0.0.9:1080\n",  // 1024 characters
    };
    for (const auto& c : cases) {
        // Without this, the warning of an earlier case would satisfy the search below.
        caught().clear();
        write_fw(c);
        rfc_init_firewall();
        EXPECT_EQ(proxy().kind, 0) << c;
        EXPECT_NE(warnings().find("not using a proxy"), std::string::npos) << c;
    }
    // The limits themselves are fine: a 255-byte user, a 1023-character line.
    caught().clear();
    write_fw("SOCKS5:10.0.0.9:65535:" + u255 + "\n");
    rfc_init_firewall();
    EXPECT_EQ(proxy().port, 65535);
    EXPECT_EQ(proxy().user, u255);
    caught().clear();
    write_fw(std::string(1023 - 20, ' ') + "SOCKS5:10.0.0.9:1080\r\n");
    rfc_init_firewall();
    EXPECT_EQ(proxy().port, 1080);
    EXPECT_EQ(warnings(), "");
    write_fw(std::string(1024 - 20, ' ') + "SOCKS5:10.0.0.9:1080\n");
    rfc_init_firewall();
    EXPECT_NE(warnings().find("longer than 1023 characters"), std::string::npos);
}

TEST_F(RfcSettings, PasswordStaysOutOfTheTraceAndWarnsWhenReadable) {
    set_env("RFC_DUMP", "1");
    rfc_state().dump = true;
    // Mode 0644 brings a warning, yet the proxy is still used: the password has to arrive whole in
    // the state while the trace shows *** in its place.
    write_fw("SOCKS5:10.0.0.9:1080:joe:hunter2\n", 0644);
    testing::internal::CaptureStderr();
    rfc_init_firewall();
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(trace.find("hunter2"), std::string::npos) << trace;
    EXPECT_NE(trace.find("read 'SOCKS5:10.0.0.9:1080:joe:***'"), std::string::npos) << trace;
    EXPECT_STREQ(proxy().password, "hunter2");
    EXPECT_NE(warnings().find("can be read by group or others"), std::string::npos);

    caught().clear();
    write_fw("SOCKS5:10.0.0.9:1080:joe:hunter2\n", 0600);
    rfc_init_firewall();
    EXPECT_EQ(warnings(), "");
    // A refused password never shows either.
    write_fw("SOCKS5:10.0.0.9:1080:joe:" + std::string(300, 'p') + "\n", 0600);
    testing::internal::CaptureStderr();
    rfc_init_firewall();
    // Three letters are enough to catch a trace that prints just part of the password.
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("ppp"), std::string::npos);
    EXPECT_STREQ(proxy().password, "");
}

// The parser returns 1 for an entry, 0 for a blank or comment line and -1 for an error.
TEST(RfcTrustLine, Parse) {
    RfcNet n;
    EXPECT_EQ(rfc_trust_parse_line("10.1.2.3", &n), 1);
    EXPECT_EQ(n.net, ip("10.1.2.3"));
    EXPECT_EQ(n.mask, 0xFFFFFFFFu);
    EXPECT_EQ(rfc_trust_parse_line("  10.1.2.3/16\r", &n), 1);
    EXPECT_EQ(n.net, ip("10.1.0.0"));
    EXPECT_EQ(n.mask, 0xFFFF0000u);
    EXPECT_EQ(rfc_trust_parse_line("0.0.0.0/0", &n), 1);
    EXPECT_EQ(n.mask, 0u);
    for (const char* blank : {"", "   ", "# a comment", "  # indented"}) {
        EXPECT_EQ(rfc_trust_parse_line(blank, &n), 0) << blank;
    }
    for (const char* bad : {"10.1.2", "10.1.2.256", "10.1.2.3/33", "10.1.2.3/", "10.1.2.3/x",
                            "host.example", "10.1.2.3 x", "1000.1.2.3", "10.1.2.3/016"}) {
        EXPECT_EQ(rfc_trust_parse_line(bad, &n), -1) << bad;
    }
}

TEST_F(RfcSettings, TrustRule) {
    names_.ifs = {"127.0.0.1", "10.9.9.9"};
    write_trust("# trusted\n192.0.2.5\n10.1.0.0/16\nnot an address\n");
    rfc_load_trust();
    EXPECT_NE(warnings().find("line 4 ('not an address')"), std::string::npos) << warnings();
    struct Case {
        const char* ip;
        int tcp, udp;
    } cases[] = {
        {"127.0.0.1", 1, 1}, {"127.0.0.2", 0, 0},  {"10.9.9.9", 1, 0}, {"192.0.2.5", 1, 0},
        {"192.0.2.6", 0, 0}, {"10.1.200.3", 1, 0}, {"10.2.0.1", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rfc_peer_trusted(ip(c.ip), 0), c.tcp) << c.ip;
        EXPECT_EQ(rfc_peer_trusted(ip(c.ip), 1), c.udp) << c.ip;
    }

    write_trust("0.0.0.0/0\n");
    rfc_load_trust();
    EXPECT_TRUE(rfc_peer_trusted(ip("203.0.113.1"), 0));
    EXPECT_FALSE(rfc_peer_trusted(ip("203.0.113.1"), 1));
}

TEST_F(RfcSettings, TrustFileOthersCanWriteIsIgnored) {
    // With a stricter mode this entry would trust every address over TCP, as the test above shows,
    // so the refusal below can only come from the file being ignored.
    write_trust("0.0.0.0/0\n", 0666);
    rfc_load_trust();
    EXPECT_FALSE(rfc_peer_trusted(ip("203.0.113.1"), 0));
    EXPECT_NE(warnings().find("is ignored"), std::string::npos);
}

TEST_F(RfcSettings, TrustFileBounds) {
    std::string text = std::string(256, '1') + "\n";
    // Dividing by 256 keeps the last number within 0 to 255: 300 becomes 10.0.1.44. The last
    // address, for 1024, is the one over the limit.
    for (int i = 0; i < 1025; ++i)
        text += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
    write_trust(text);
    rfc_load_trust();
    EXPECT_EQ(rfc_state().trusted.size(), 1024u);
    EXPECT_NE(warnings().find("line 1 is longer than 255 bytes"), std::string::npos);
    EXPECT_NE(warnings().find("more than 1024 entries"), std::string::npos);
}

TEST_F(RfcSettings, StartUpReadsBoth) {
    write_fw("SOCKS4:10.0.0.9:1080\n");
    write_trust("192.0.2.0/24\n");
    ASSERT_TRUE(Rfc_init(0, 1, 20));
    EXPECT_EQ(proxy().kind, 2);
    EXPECT_TRUE(rfc_peer_trusted(ip("192.0.2.44"), 0));
}

}  // namespace
