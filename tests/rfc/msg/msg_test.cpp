// The wire's bytes: frames built exactly (golden bytes), numbering, the
// strict frame and address-header checks, and the call header both ways.
#include <gtest/gtest.h>

#include <string>

#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_call.h"
#include "rfc/rfc/rfc_msg.h"
#include "rfc/rfc/rfc_state.h"
#include "rfc/rfc_testing.h"

namespace {

using rfctest::RfcTest;
using namespace std::string_literals;

// Builds a frame to one fixed peer; the sender comes from rfc_state().self, which the golden tests
// set first. With no_numbering 0 and seq 0 the number is drawn from the counter; with no_numbering
// 1 seq is used as given. used gets the number that went into the frame.
std::string build(const char* type, const std::string& payload, int32_t seq, int no_numbering,
                  int32_t* used = nullptr) {
    std::string out;
    int32_t u = 0;
    EXPECT_TRUE(rfc_build_msg("peer:1", "", 0, type, "rfc", payload.data(), payload.size(), seq,
                              no_numbering, &out, &u));
    if (used) *used = u;
    return out;
}

TEST_F(RfcTest, GoldenFrames) {
    rfc_state().self = "localhost:40001:127.0.0.1";
    int32_t used = 0;
    const std::string req = build("request", "0mm,f,0,,a42", 0, 0, &used);
    // Fifteen bytes of prefix (the marker with its comma, eight digits, a semicolon), then LEN
    // bytes. Here LEN is 42 for the header, 1 for its semicolon, 12 for the payload and 1 for the
    // final NUL, 56 in all, so the frame has 71 bytes.
    EXPECT_EQ(req, "!RFC!,00000056;1,,0,request,rfc,localhost:40001:127.0.0.1;0mm,f,0,,a42\0"s);
    EXPECT_EQ(req.size(), 71u);
    EXPECT_EQ(used, 1);

    rfc_state().self = "localhost:7100:127.0.0.1";
    EXPECT_EQ(build("reply", "l2,ok", 7, 1, &used),
              "!RFC!,00000046;7,,0,reply,rfc,localhost:7100:127.0.0.1;l2,ok\0"s);
    EXPECT_EQ(used, 7);
    EXPECT_EQ(rfc_state().seq, 1);  // a reply leaves the counter
    EXPECT_EQ(build("ping", "", 0, 1), "!RFC!,00000040;0,,0,ping,rfc,localhost:7100:127.0.0.1;\0"s);
    // The address header counts differently: 25 is the address alone, with no NUL after it.
    EXPECT_EQ(rfc_make_address_header("localhost:40001:127.0.0.1"),
              "!RFC_ADDRESS!00000025;localhost:40001:127.0.0.1");

    // An empty request payload: 15 + H + 2 bytes.
    const std::string empty = build("request", "", 0, 1);
    EXPECT_EQ(empty.size(),
              15 + std::string("0,,0,request,rfc,localhost:7100:127.0.0.1").size() + 2);
}

TEST_F(RfcTest, CounterSkipsZero) {
    rfc_state().seq = 2147483646;
    // The counter goes from the largest int32 to 1, not to 0 or a negative number.
    EXPECT_EQ(rfc_next_seq(), 2147483647);
    EXPECT_EQ(rfc_next_seq(), 1);
    int32_t used = 0;
    rfc_state().seq = 2147483647;
    build("request", "x", 0, 0, &used);
    EXPECT_EQ(used, 1);
}

TEST_F(RfcTest, BroadcastIsRefused) {
    std::string out;
    EXPECT_FALSE(
        rfc_build_msg("broadcast", "", 0, "request", "rfc", nullptr, 0, 0, 1, &out, nullptr));
    EXPECT_EQ(pop_all(), std::vector<int32_t>{6532});
}

TEST_F(RfcTest, ParsesWhatItBuilds) {
    rfc_state().self = "h:1:10.0.0.1";
    // The s suffix keeps the bytes after the NUL. The parser has to end the header at the first
    // semicolon and take the rest, less the closing NUL, as payload.
    const std::string payload = "0mm,f;x,;y\0z"s;  // separators and a NUL in the payload
    const std::string m = build("request", payload, -5, 1);
    RfcMsgView v;
    ASSERT_TRUE(rfc_parse_msg(m.data(), m.size(), &v));
    EXPECT_EQ(v.seq, -5);
    EXPECT_EQ(v.type, "request");
    EXPECT_EQ(v.cls, "rfc");
    EXPECT_EQ(v.sender, "h:1:10.0.0.1");
    EXPECT_EQ(v.payload, payload);
}

TEST_F(RfcTest, FramesRefused) {
    const std::string good = "!RFC!,00000040;0,,0,ping,rfc,localhost:7100:127.0.0.1;\0"s;
    RfcMsgView v;
    ASSERT_TRUE(rfc_parse_msg(good.data(), good.size(), &v));
    // Overwrites in place, so the frame keeps its 55 bytes and is not refused for being cut or
    // grown.
    auto with = [&](size_t at, const std::string& text) {
        std::string s = good;
        return s.replace(at, text.size(), text);
    };
    const std::string cases[] = {
        with(0, "!RFX!"),
        with(5, "."),                                     // no ','
        with(6, "0000000a"),                              // LEN not digits
        "!RFC!,100000000;0,,0,ping,rfc,h:1;\0"s,          // nine digits
        good.substr(0, good.size() - 1),                  // length != 15 + LEN
        good + "x",                                       // ditto
        with(good.size() - 1, "x"),                       // no final NUL
        with(15, "x"),                                    // sequence x
        "!RFC!,00000037;2147483648,,0,ping,rfc,h:1;\0"s,  // beyond int32
        "!RFC!,00000016;0,,0,ping,rfc,;\0"s,              // empty sender
        "!RFC!,00000019;0,,0,ping,rfc,h\t1;\0"s,          // sender outside the alphabet
        "!RFC!,00000015;0,,0,ping,rfc\0"s,                // no ';'
        "!RFC!,00000000;"s,                               // LEN 0
        "!RFC!"s,
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(rfc_parse_msg(c.data(), c.size(), &v)) << c;
        // Popping inside the loop shows that each refusal leaves exactly one message, and clears
        // it before the next case.
        EXPECT_EQ(pop_all(), std::vector<int32_t>{6504}) << c;
    }
    const std::string sender(512, 'a');
    const std::string body = "0,,0,ping,rfc," + sender + ";";
    char len[9];
    // LEN is made right, 14 + 512 + 1 + 1 = 528, so the sender's 512 bytes are the reason for the
    // refusal.
    std::snprintf(len, sizeof len, "%08zu", body.size() + 1);
    const std::string longsender = "!RFC!,"s + len + ";" + body + "\0"s;
    EXPECT_FALSE(rfc_parse_msg(longsender.data(), longsender.size(), &v));
    EXPECT_EQ(pop_all(), std::vector<int32_t>{6504});
}

TEST(RfcPrefix, Check) {
    int32_t n = 0;
    EXPECT_TRUE(rfc_check_prefix("!RFC!,00000001;", 15, &n));
    EXPECT_EQ(n, 1);
    // LEN runs from 1 to 99999999, the most that eight digits hold; a sign is refused even where
    // the field has the right width.
    EXPECT_TRUE(rfc_check_prefix("!RFC!,99999999;", 15, &n));
    EXPECT_EQ(n, 99999999);
    EXPECT_FALSE(rfc_check_prefix("!RFC!,00000000;", 15, &n));
    EXPECT_FALSE(rfc_check_prefix("!RFC!,0000001;", 14, &n));
    EXPECT_FALSE(rfc_check_prefix("!RFC!,-0000001;", 15, &n));
}

TEST(RfcAddrHeader, Check) {
    int32_t a = 0;
    // 612 is the largest address length accepted, and 0 is refused. The strings in the loop keep
    // the full 22 bytes, so their content is at fault; the call after the loop tests one that is
    // too short.
    EXPECT_TRUE(rfc_check_address_header("!RFC_ADDRESS!00000612;", 22, &a));
    EXPECT_EQ(a, 612);
    for (const char* bad :
         {"!RFC_ADDRESS!00000000;", "!RFC_ADDRESS!00000613;", "!RFC_ADDRESS!0000001x;",
          "!RFC_ADDRESS! 0000001;", "!RFC_ADDRESS!00000001,", "!RFC_ADDRESX!00000001;"}) {
        EXPECT_FALSE(rfc_check_address_header(bad, 22, &a)) << bad;
    }
    EXPECT_FALSE(rfc_check_address_header("!RFC_ADDRESS!0000001", 20, &a));
    std::string_view addr;
    const std::string h = rfc_make_address_header("h:1:1.2.3.4");
    ASSERT_TRUE(rfc_parse_address_header(h.data(), h.size(), &addr));
    EXPECT_EQ(addr, "h:1:1.2.3.4");
    // One byte short of what the header announces: 22 + 11 = 33 bytes are needed and 32 are given.
    EXPECT_FALSE(rfc_parse_address_header(h.data(), h.size() - 1, &addr));
}

TEST_F(RfcTest, MakeCallHeader) {
    Rfc_set_active_privilege(-5);
    rfc_state().user = "u";
    // The pieces are the no-result flag, the letter for the type (17 gives r, 12 gives m), module,
    // function, the privilege in force and the user. A comma follows the user too, and the
    // arguments begin right after it.
    EXPECT_STREQ(Rfc_make_call_header(1, 17, "m", "f"), "1rm,f,-5,u,");
    Rfc_set_active_privilege(0);
    rfc_state().user.clear();
    EXPECT_STREQ(Rfc_make_call_header(0, 12, "mm", "f"), "0mmm,f,0,,");
}

TEST_F(RfcTest, ParseCallHeader) {
    // A value that the headers below do not contain: if parsing changed the session's privilege,
    // the last check of the test would see it.
    Rfc_set_active_privilege(99);
    RfcCallHeader h;
    const std::string p = "0mm,f,0,,a42";
    ASSERT_TRUE(Rfc_parse_call_header(p.data(), p.size(), &h));
    EXPECT_EQ(h.noresult, 0);
    EXPECT_EQ(h.basetype, 12);
    EXPECT_EQ(h.module, "m");
    EXPECT_EQ(h.function, "f");
    EXPECT_EQ(h.user, "");
    EXPECT_EQ(std::string(h.args, h.args_len), "a42");
    const std::string q = "1rmod,fun,12x,bob,";
    ASSERT_TRUE(Rfc_parse_call_header(q.data(), q.size(), &h));
    EXPECT_EQ(h.user, "bob");
    EXPECT_EQ(h.args_len, 0u);

    // The privilege field as read; parsing never touches the session.
    struct Field {
        const char* text;
        bool number;
        int32_t word;
    };
    // A number is taken from the start of the field and what follows it is ignored, so 12x gives
    // 12. A field that yields none, and also -0, makes has_privilege false, but the header still
    // parses.
    const Field fields[] = {{"0", true, 0},         {"12x", true, 12},
                            {"-8192", true, -8192}, {"+5", true, 5},
                            {"", false, 0},         {"x", false, 0},
                            {"-0", false, 0},       {"+", false, 0},
                            {"007", true, 7},       {"-2147483648", true, INT32_MIN}};
    for (const Field& f : fields) {
        const std::string h1 = std::string("0mm,f,") + f.text + ",u,";
        ASSERT_TRUE(Rfc_parse_call_header(h1.data(), h1.size(), &h)) << f.text;
        EXPECT_EQ(h.has_privilege, f.number) << f.text;
        if (f.number) {
            EXPECT_EQ(h.privilege, f.word) << f.text;
        }
    }
    EXPECT_EQ(Rfc_get_active_privilege(), 99);
}

// The word a request runs with, decided where its record is made: the
// trusted peer's number, or the word in force for its obsolete form; for an
// untrusted peer never a bit beyond the role's word, and the role's word
// itself when it names none, whatever word an outer request holds.
TEST_F(RfcTest, RequestPrivilegeByTrustAndHeader) {
    // The two words share no bit, so the result tells which was used. For an untrusted peer the
    // header's number is masked with 0x3: 8195 is 0x2003 and gives 3, 8192 is 0x2000 and gives 0,
    // -1 has all bits set and gives 3. Without a number the result is 3 if untrusted and 0x2000 if
    // trusted.
    rfc_state().role_word = 0x3;
    Rfc_set_active_privilege(0x2000);
    struct Case {
        const char* field;
        bool trusted;
        int32_t want;
    };
    const Case cases[] = {
        {"8192", true, 8192}, {"97", true, 97},   {"x", true, 0x2000}, {"", true, 0x2000},
        {"8195", false, 3},   {"8192", false, 0}, {"-1", false, 3},    {"x", false, 3},
        {"", false, 3},       {"0", false, 0},    {"1", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + (c.trusted ? " trusted" : " untrusted"));
        const std::string p = std::string("0bm,f,") + c.field + ",,";
        RfcRequest r;
        r.trusted = c.trusted;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(rfc_read_request(p.data(), p.size(), &r));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.privilege, c.want);
        EXPECT_EQ(r.payload, p);
        EXPECT_EQ(r.call.module, "m");
        // Only the obsolete form warns.
        const bool number = *c.field != '\0' && *c.field != 'x';
        EXPECT_EQ(err, number ? "" : "Warning -- obsolete RFC protocol detected (m:f)!!\n");
        EXPECT_EQ(Rfc_get_active_privilege(), 0x2000);
    }
    RfcRequest bad;
    // Here the bad header is reported as 6507; Rfc_parse_call_header by itself leaves the stack
    // empty, as CallHeadersRefused checks.
    EXPECT_FALSE(rfc_read_request("0bm,f", 5, &bad));
    EXPECT_EQ(emi_pop(0), 6507);
}

TEST_F(RfcTest, CallHeadersRefused) {
    Rfc_set_active_privilege(42);
    RfcCallHeader h;
    // 4294967296 would become 0 if it were cut to 32 bits, and 2147483648 is one past the largest
    // int32. Unlike x or an empty field, such a number fails the whole header.
    const std::string cases[] = {
        "0mm,f,4294967296,u,a",  // beyond 32 bits
        "0mm,f,2147483648,u,",   // ditto, just
        "0mm,f,0,u",             // three commas
        "0mm,f",                 // 5 bytes
        "0mm\0,f,0,u,"s,         // NUL in the module
        "2mm,f,0,u,",            // flag '2'
        "0am,f,0,u,",            // type 'a'
        "0um,f,0,u,",            // type 'u'
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Rfc_parse_call_header(c.data(), c.size(), &h)) << c;
        EXPECT_EQ(Rfc_get_active_privilege(), 42) << c;
    }
    EXPECT_TRUE(emi_empty(0));
}

}  // namespace
