// Addresses (equality, the dotted form, ports, the named addresses and
// their limits) and the connection table (indexes, growth, free_conn and
// the accept pause), filled without sockets.
#include <gtest/gtest.h>

#include <string>

#include "rfc/rfc/rfc_addr.h"
#include "rfc/rfc/rfc_conn.h"
#include "rfc/rfc/rfc_state.h"
#include "rfc/rfc_testing.h"

namespace {

using rfctest::RfcTest;

// Two addresses are equal when their ports agree and they share a host or an IP, where a dotted
// host counts as an IP. Texts without a colon must match exactly, including case, and null equals
// only null.
TEST(RfcAddr, Equality) {
    struct Case {
        const char *a, *b;
        bool equal;
    } cases[] = {
        {"h:4711:10.0.0.5", "h:4711:10.0.0.6", true},  // same host
        {"10.0.0.5:4711", "h:4711:10.0.0.5", true},    // shared IP
        {"h:4711:10.0.0.5", "other:4711:10.0.0.5", true},
        {nullptr, nullptr, true},
        {"self", "self", true},
        {"10.0.0.5:4711", "10.0.0.6:4711", false},
        {"h:4711", "g:4711", false},
        {"self", "Self", false},
        {"h:4711:10.0.0.5", "h:4712:10.0.0.5", false},
        {"self", "h:4711:10.0.0.5", false},
        {nullptr, "self", false},
        {"h:1:", "g:1:", false},  // empty items are no IPs
    };
    for (const auto& c : cases) {
        // Streaming a null char pointer is undefined, so the messages use a substitute text. Each
        // pair is checked both ways round, since the result must not depend on the order.
        const char* a = c.a ? c.a : "(nil)";
        const char* b = c.b ? c.b : "(nil)";
        EXPECT_EQ(Rfc_addrs_equal(c.a, c.b) != 0, c.equal) << a << " / " << b;
        EXPECT_EQ(Rfc_addrs_equal(c.b, c.a) != 0, c.equal) << b << " / " << a;
    }
}

// Only the shape counts, not the range of the numbers: three dots, digits before each dot, and
// nothing but digits after the last. That part may be empty, so "1.2.3." passes, while a trailing
// blank does not.
TEST(RfcAddr, DottedForm) {
    for (const char* yes : {"999.1.1.1", "1.2.3.", "10.0.0.5", "0001.2.3.4"}) {
        EXPECT_TRUE(rfc_is_dotted(yes)) << yes;
    }
    for (const char* no : {"1.2.3", ".1.2.3", "1..2.3", "1.2.3.4.5", "a.b.c.d", "", "1.2.3.4 "}) {
        EXPECT_FALSE(rfc_is_dotted(no)) << no;
    }
}

TEST(RfcAddr, PortsAndParts) {
    // A text without a colon, or null, has no port and gives -1. A colon with no number after it
    // gives 0, and a number too large for an int is held at 2147483647.
    EXPECT_EQ(Rfc_get_addr_port("h:4711:1.2.3.4"), 4711);
    EXPECT_EQ(Rfc_get_addr_port("self"), -1);
    EXPECT_EQ(Rfc_get_addr_port("h:"), 0);
    EXPECT_EQ(Rfc_get_addr_port("h:x"), 0);
    EXPECT_EQ(Rfc_get_addr_port("h:99999999999"), 2147483647);
    EXPECT_EQ(Rfc_get_addr_port(nullptr), -1);

    RfcAddrParts p;
    ASSERT_TRUE(rfc_parse_addr("build7:4711:10.1.2.3:192.168.5.9", &p));
    EXPECT_EQ(p.host, "build7");
    EXPECT_EQ(p.port, 4711);
    EXPECT_EQ(p.ips, (std::vector<std::string>{"10.1.2.3", "192.168.5.9"}));
    // A dotted first item is not a host name: host stays empty and the item leads the IP list,
    // ahead of those after the port.
    ASSERT_TRUE(rfc_parse_addr("10.1.2.3:4711:192.168.5.9", &p));
    EXPECT_EQ(p.host, "");
    EXPECT_EQ(p.ips, (std::vector<std::string>{"10.1.2.3", "192.168.5.9"}));
}

TEST_F(RfcTest, ParseRefusesTextsWithoutColon) {
    RfcAddrParts p;
    EXPECT_FALSE(rfc_parse_addr("self", &p));
    // Reading the top text does not remove the message, so pop_all still finds one 6502 for each
    // of the two refusals.
    EXPECT_EQ(top_text(), "bad rfc address (self)");
    EXPECT_FALSE(rfc_parse_addr("", &p));
    EXPECT_EQ(pop_all(), (std::vector<int32_t>{6502, 6502}));
}

// The name "master" falls back to the own address until one is set, and an empty text also means
// the own address. Other texts such as "x:4" come back unchanged.
TEST_F(RfcTest, NamedAddressesAndTheirLimit) {
    rfc_state().self = "h:1:1.2.3.4";
    EXPECT_STREQ(rfc_resolve_addr("master"), "h:1:1.2.3.4");  // none set: own
    Rfc_set_master("m:2:1.2.3.5");
    Rfc_set_caller("c:3:1.2.3.6");
    EXPECT_STREQ(rfc_resolve_addr("master"), "m:2:1.2.3.5");
    EXPECT_STREQ(rfc_resolve_addr("caller"), "c:3:1.2.3.6");
    EXPECT_STREQ(rfc_resolve_addr("self"), "h:1:1.2.3.4");
    EXPECT_STREQ(rfc_resolve_addr("x:4"), "x:4");
    EXPECT_STREQ(rfc_resolve_addr(""), "h:1:1.2.3.4");

    // 511 characters is the longest value accepted. At 512 the setter leaves a 6502 and keeps the
    // previous value.
    const std::string ok(511, 'm'), over(512, 'o');
    Rfc_set_master(ok.c_str());
    EXPECT_EQ(Rfc_master_addr(), ok);
    EXPECT_TRUE(emi_empty(0));
    Rfc_set_master(over.c_str());
    EXPECT_EQ(Rfc_master_addr(), ok);  // the old value stays
    Rfc_set_caller(over.c_str());
    EXPECT_STREQ(Rfc_caller_addr(), "c:3:1.2.3.6");
    EXPECT_EQ(pop_all(), (std::vector<int32_t>{6502, 6502}));
}

// The test sets the lookup answers in names_. The first IP of the list is the one returned. The
// two calls fail differently, one with an empty string and the other with null, and each leaves a
// 6517.
TEST_F(RfcTest, HostLookups) {
    names_.ips = {"10.9.8.7", "10.9.8.6"};
    EXPECT_STREQ(Rfc_hostaddr_from_name("box"), "10.9.8.7");
    EXPECT_STREQ(Rfc_host_unalias("box"), "box.example");
    names_.name_ok = false;
    names_.name_err = 2;
    EXPECT_STREQ(Rfc_hostaddr_from_name("gone"), "");
    EXPECT_EQ(top_text(), "gethostbyname failed (2) for host gone");
    EXPECT_EQ(Rfc_host_unalias("gone"), nullptr);
    EXPECT_EQ(pop_all(), (std::vector<int32_t>{6517, 6517}));
}

// Starts each test with a table of 20 entries. Indexes count from 1, which leaves 0 to mean
// refused or not found.
class RfcTable : public RfcTest {
  protected:
    void SetUp() override {
        RfcTest::SetUp();
        rfc_state().table.resize(20);
    }
};

// Entries are found by the equality rules for addresses, so the shared IP and port are enough and
// another port is not. A plain miss leaves no message, but a text without a colon leaves a 6502.
// The socket is -1 throughout, so no descriptor is involved.
TEST_F(RfcTable, FindsAPeerUnderAnotherOfItsAddresses) {
    const int i = rfc_conn_add("h:4711:10.0.0.5", -1, nullptr, nullptr);
    ASSERT_EQ(i, 1);
    EXPECT_EQ(rfc_find_conn("h:4711:10.0.0.5"), 1);
    EXPECT_EQ(rfc_find_conn("10.0.0.5:4711"), 1);
    EXPECT_EQ(rfc_find_conn("10.0.0.5:4712"), 0);
    EXPECT_TRUE(Rfc_connected("10.0.0.5:4711"));
    // Already connected: refused without a message.
    EXPECT_EQ(rfc_conn_add("10.0.0.5:4711", -1, nullptr, nullptr), 0);
    EXPECT_TRUE(emi_empty(0));
    EXPECT_EQ(rfc_find_conn("nocolon"), 0);
    EXPECT_EQ(pop_all(), std::vector<int32_t>{6502});
}

TEST_F(RfcTable, ClosingOnePortEntry) {
    ASSERT_EQ(rfc_conn_add("a:4711:10.0.0.5", -1, nullptr, nullptr), 1);
    ASSERT_EQ(rfc_conn_add("b:4711:10.0.0.6", -1, nullptr, nullptr), 2);
    const uint32_t gen = rfc_conn_at(1)->generation;
    EXPECT_EQ(free_conn("10.0.0.5:4711"), 1);
    // Freeing changes the entry's generation, so an index remembered together with the old
    // generation can be told from a later use of the same slot.
    EXPECT_NE(rfc_conn_at(1)->generation, gen);
    EXPECT_EQ(rfc_find_conn("10.0.0.6:4711"), 2);
    // Both peers use port 4711, so its entry in porttbl must outlive the first close and go only
    // with the last one.
    EXPECT_EQ(rfc_state().porttbl.count("4711"), 1u);
    EXPECT_EQ(free_conn("b:4711:10.0.0.6"), 1);
    EXPECT_EQ(rfc_state().porttbl.count("4711"), 0u);
    EXPECT_EQ(rfc_state().in_use, 0);
    EXPECT_EQ(free_conn("b:4711:10.0.0.6"), 1);  // none: still 1
    // First free from the start.
    EXPECT_EQ(rfc_conn_add("c:1:10.0.0.7", -1, nullptr, nullptr), 1);
}

TEST_F(RfcTable, EntryAddressLimitsAndAlphabet) {
    // The prefix of 4 characters and 511 digits make 515, which is still accepted; one digit more
    // is refused.
    std::string ok = "h:1:" + std::string(511, '1');
    ASSERT_EQ(ok.size(), 515u);
    EXPECT_NE(rfc_conn_add(ok.c_str(), -1, nullptr, nullptr), 0);
    // The host is g because an address equal to the stored one would be refused without a message,
    // and the 6502 would be missing. The tab case does share host and port with the stored entry,
    // so its 6502 shows that bad characters are reported even then.
    const std::string over = "g:1:" + std::string(512, '1');
    for (const std::string& bad : {over, std::string("h:1:\t1.2.3.4"), std::string("h,x:1"),
                                   std::string("h;x:1"), std::string("h x:1")}) {
        EXPECT_EQ(rfc_conn_add(bad.c_str(), -1, nullptr, nullptr), 0) << bad;
        EXPECT_EQ(pop_all(), std::vector<int32_t>{6502}) << bad;
    }
}

TEST_F(RfcTable, GrowsByHalfUpTo2040) {
    std::vector<size_t> sizes{rfc_state().table.size()};
    for (int i = 0; i < RFC_TABLE_MAX; ++i) {
        const std::string a = "h" + std::to_string(i) + ":1";
        ASSERT_EQ(rfc_conn_add(a.c_str(), -1, nullptr, nullptr), i + 1);
        if (rfc_state().table.size() != sizes.back()) sizes.push_back(rfc_state().table.size());
    }
    // Each step adds half the size, rounded down: 45 + 22 = 67. The last would be 1702 + 851 =
    // 2553 and is cut to 2040.
    EXPECT_EQ(sizes, (std::vector<size_t>{20, 30, 45, 67, 100, 150, 225, 337, 505, 757, 1135, 1702,
                                          2040}));
    const RfcConn* first = rfc_conn_at(1);
    EXPECT_EQ(first->address, "h0:1");  // growth never moved it
    EXPECT_EQ(rfc_conn_add("full:1", -1, nullptr, nullptr), 0);
    EXPECT_EQ(top_text(), "realloc of connection table failed, descriptor limit 2040 reached");
    EXPECT_EQ(pop_all(), std::vector<int32_t>{6531});
}

// Pausing takes the listening socket out of the watched set, and freeing an entry puts it back.
// That must not clear messages which an outer request has already left.
TEST_F(RfcTable, FreeConnResumesAcceptingAndKeepsOuterFrames) {
    RfcState& st = rfc_state();
    st.listening = true;
    st.list_sock = 999999;  // not a real descriptor: only its place in the set counts
    st.watched = {st.list_sock};
    ASSERT_EQ(rfc_conn_add("h:1:10.0.0.1", -1, nullptr, nullptr), 1);
    rfc_stop_accepting();
    EXPECT_FALSE(rfc_set_has(st.watched, st.list_sock));
    EXPECT_TRUE(emi_empty(0));  // 6526 was printed, not left

    emi_push(2, "outer", 1, 0, 2910, {"x"});  // a served request's frame
    free_conn("h:1:10.0.0.1");
    EXPECT_TRUE(rfc_set_has(st.watched, st.list_sock));
    EXPECT_EQ(pop_all(), std::vector<int32_t>{2910});
    // The made-up descriptor is withdrawn so that nothing after the test takes it for an open
    // socket.
    st.list_sock = -1;
    st.listening = false;
}

TEST(RfcSets, LimitsAndFirstOccurrence) {
    std::vector<int> set;
    // Only the values 0, 1 and 2 are added, so reaching the limit shows that duplicates are kept
    // and that additions to a full set are dropped.
    for (int i = 0; i < 5000; ++i) rfc_set_add(&set, i % 3);
    EXPECT_EQ(set.size(), RFC_SET_MAX);
    std::vector<int> s{4, 5, 4, 6};
    // Only the first 4 goes and the order of the rest stays. Removing a value that is not there,
    // as with 9 below, changes nothing.
    rfc_set_remove(&s, 4);
    EXPECT_EQ(s, (std::vector<int>{5, 4, 6}));
    rfc_set_remove(&s, 9);
    EXPECT_EQ(s.size(), 3u);
}

}  // namespace
