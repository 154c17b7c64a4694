// Calls, serving and the session against raw peers on loopback: the real
// dispatcher and the native handler, functions registered in the seam.
#include <gtest/gtest.h>

#include <string>

#include "foundation/base/profile.h"
#include "foundation/value/dval.h"
#include "foundation/value/interp_seam.h"
#include "rfc/crfc/crfc.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/rfc/rfc_call.h"
#include "rfc/rfc/rfc_native.h"
#include "rfc/rfc/rfc_trust.h"
#include "rfc/xport/xport_fixture.h"

namespace {

using xptest::frame;
using xptest::payload_of;

// Exercises calls out, calls served and the typed helpers by sending real frames through the
// native handler into small functions registered in the seam. SetUp resets the dispatcher, the
// seam and the module state before it installs the handler and those functions; TearDown undoes
// this, so a test may register more of its own. A raw peer writes with put(), drain() lets the
// engine work, and take() returns what came back, in that order. Tests that need a reply waiting
// before the call is made predict its number as rfc_state().seq + 1.
class CallTest : public xptest::XportTest {
  protected:
    void SetUp() override {
        XportTest::SetUp();
        rfc_set_dispatch(nullptr);
        interp_seam_reset_for_tests();
        crfc_reset_for_tests();
        pelrfc_reset_for_tests();
        Rfc_set_request_handler(rfc_native_request);
        mtx = mtx_open(__FILE__, __LINE__);
        // Reports the privilege in force while the function runs, so a reply shows what the
        // serving side granted and not what the header asked for.
        interp_register("test", "priv", [](const interp_call_info& c) {
            return interp_set_int_result(c, BT_INTEGER, Rfc_get_active_privilege());
        });
        interp_register("test", "caller", [](const interp_call_info& c) {
            return interp_set_string_result(c, Rfc_caller_addr());
        });
        // Returning 0 is how a registered function reports failure.
        interp_register("test", "fail", [](const interp_call_info&) { return 0; });
        // Without arguments this succeeds and sets no result; with one, the cell comes back in the
        // type it arrived in, which the typed tests rely on.
        interp_register("test", "echo", [](const interp_call_info& c) {
            return c.args.empty() ? 1 : rfc_set_cell_result(c, c.args[0]);
        });
        // Makes a string whose length the caller picks: an argument of 3 gives "xxx".
        interp_register("test", "text", [](const interp_call_info& c) {
            return interp_set_string_result(c, std::string(rfc_arg_int(c, 0), 'x').c_str());
        });
        interp_register("router", "get_help_url", [](const interp_call_info& c) {
            return interp_set_string_result(c, "http://localhost:8080");
        });
    }
    // Several tests install lambdas that capture their locals by reference, in the trust seam and
    // in the interpreter seam. Both are reset here so that none can run in a later test after
    // those locals are gone.
    void TearDown() override {
        rfc_set_trust_seam(nullptr);
        vrx_profile_reset_for_tests();
        crfc_reset_for_tests();
        interp_seam_reset_for_tests();
        mtx_close(mtx);
        XportTest::TearDown();
    }
    // A request payload with the header a peer writes.
    static std::string req(const std::string& fn, int32_t priv = 0, char type = 'm') {
        // req("priv", 8192, 'b') gives "0btest,priv,8192,,". Arguments are appended after the last
        // comma, as in "i3" or "l2000,yyy...". The type letter is the result the caller asks for,
        // so priv's integer fails under m and is answered under b.
        return std::string("0") + type + "test," + fn + "," + std::to_string(priv) + ",,";
    }
    // The payload of the reply the raw peer got for seq.
    std::string reply_to(int s, int32_t seq) {
        drain();
        std::string got = take(s);
        const std::string want = std::to_string(seq) + ",,0,reply,rfc,";
        const size_t at = got.find(want);
        if (at == std::string::npos) return "<none>";
        // A frame has 15 bytes in front of its sequence number, and the match begins at that
        // number. Stepping back 15 hands payload_of a frame from its first byte.
        return payload_of(got.substr(at - 15));
    }
    MTXID mtx = MTXID_BAD;
};

TEST_F(CallTest, WireShapeOfARequestAndItsReply) {
    const std::string me = "localhost:40001:127.0.0.1";
    const int s = peer(me);
    // The number 7 is the peer's own choice; the reply has to carry it back so that the peer can
    // match the two.
    put(s, frame(me, std::string("0mrouter,get_help_url,0,,"), 7));
    drain();
    const std::string got = take(s);
    std::string want =
        "7,,0,reply,rfc," + std::string(Rfc_self_addr()) + ";l21,http://localhost:8080";
    // The string's terminator travels as part of the payload. "l21," counts the 21 characters of
    // the address without it.
    want.push_back('\0');
    // substr(15) throws on a shorter string, so a missing reply must stop the test here.
    ASSERT_GE(got.size(), 15u);
    EXPECT_EQ(got.substr(15), want);
}

TEST_F(CallTest, LocalCallsRunHereWithTheOwnAddressAsCaller) {
    // Odd values that a local call has to replace while it runs and put back afterwards; the
    // checks in the loop look for both.
    Rfc_set_caller("somebody:1:127.0.0.2");
    Rfc_set_active_privilege(77);
    // Four ways to name this process. The empty name and "master" land here too because no master
    // is set.
    for (const char* to : {"self", "", "master", Rfc_self_addr()}) {
        const std::string p = req("caller");
        char* reply = nullptr;
        size_t len = 0;
        ASSERT_TRUE(Rfc_call(mtx, to, 0, p.data(), p.size(), &reply, &len)) << to;
        EXPECT_NE(std::string(reply, len).find(Rfc_self_addr()), std::string::npos) << to;
        EXPECT_STREQ(Rfc_caller_addr(), "somebody:1:127.0.0.2");
        EXPECT_EQ(Rfc_get_active_privilege(), 77);
    }
    // Master unset: a payload no datagram could carry still runs here.
    std::string p = req("echo") + "l2000," + std::string(2000, 'y');
    char* reply = nullptr;
    size_t len = 0;
    ASSERT_TRUE(Rfc_call(mtx, "master", 0, p.data(), p.size(), &reply, &len));
    // The echo comes back in its wire form: 6 bytes of "l2000," plus 2000 of text.
    EXPECT_EQ(len, 2006u);
    EXPECT_EQ(rfc_reply_records(), 0u);
}

TEST_F(CallTest, OneWayCallsAreNumberedZeroAndLeaveNoRecord) {
    const std::string b = name(1);
    const int s = peer(b);
    drain();
    const std::string p = req("echo");
    char* reply = nullptr;
    size_t len = 0;
    // A negative time-out makes the call one-way: it returns without waiting for a reply.
    ASSERT_TRUE(Rfc_call(mtx, b.c_str(), -1, p.data(), p.size(), &reply, &len));
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(rfc_reply_records(), 0u);
    // Skips the 15 leading bytes. The first field is the sequence number, and 0 tells the peer
    // that no reply is wanted.
    EXPECT_EQ(take(s).substr(15, 4), "0,,0");
}

TEST_F(CallTest, RepliesEmptyNewerAndLate) {
    const std::string b = name(2);
    const int s = peer(b);
    drain();
    const std::string p = req("echo");
    char* reply = nullptr;
    size_t len = 0;
    // An empty reply: nil.
    int32_t seq = rfc_state().seq + 1;
    // The reply is written before the call exists, under the number the call will get. It sits in
    // the connection until the call's own wait reads it, so no second thread is needed.
    put(s, frame(b, "", seq, "reply"));
    ASSERT_TRUE(Rfc_call(mtx, b.c_str(), 0, p.data(), p.size(), &reply, &len));
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(len, 0u);
    // Two replies before the take: the newer.
    seq = rfc_state().seq + 1;
    // Both frames go out in one write, so the two replies are there to be read before the call
    // takes its result.
    put(s, frame(b, "old", seq, "reply") + frame(b, "new", seq, "reply"));
    ASSERT_TRUE(Rfc_call(mtx, b.c_str(), 0, p.data(), p.size(), &reply, &len));
    EXPECT_STREQ(reply, "new");
    // No reply within the time-out: success without one, and no record
    // stays for the late reply.
    seq = rfc_state().seq + 1;
    ASSERT_TRUE(Rfc_call(mtx, b.c_str(), 2, p.data(), p.size(), &reply, &len));
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(rfc_reply_records(), 0u);
    // The call has already given up on this number, so the frame has to be discarded and must not
    // open a new record.
    put(s, frame(b, "late", seq, "reply"));
    drain();
    EXPECT_EQ(rfc_reply_records(), 0u);
}

TEST_F(CallTest, PeerLostDuringAPositiveWaitFailsAtOnce) {
    const std::string b = name(3);
    const int s = peer(b);
    drain();
    const std::string p = req("echo");
    char* reply = nullptr;
    size_t len = 0;
    ::shutdown(s, SHUT_RDWR);
    const int64_t before = xptest::g_now;
    // Empties the message queue, so that the first message popped below comes from this call.
    emi_reset_for_tests();
    EXPECT_FALSE(Rfc_call(mtx, b.c_str(), 30, p.data(), p.size(), &reply, &len));
    // The time-out is in seconds and the clock in milliseconds: 30 would be 30000. Ending sooner
    // shows that the lost connection, not the clock, ended the wait.
    EXPECT_LT(xptest::g_now - before, 30000);
    EXPECT_EQ(pop_all().front(), 6528);
    EXPECT_EQ(rfc_reply_records(), 0u);
}

TEST_F(CallTest, ServingFailuresAreReportedAndTheWaitGoesOn) {
    const std::string a = name(4), b = name(5);
    const int sa = peer(a);
    const int sb = peer(b);
    drain();
    // A's bad requests and a good one, and B's reply to our call, all
    // queued before the call's wait.
    put(sa, frame(a, req("fail"), 11));
    std::string xyz = frame(a, req("echo"), 12);
    // Turns the class rfc into xyz. Both are three letters long, so the frame keeps its length and
    // nothing but the class is wrong with it.
    xyz.replace(xyz.find(",rfc,"), 5, ",xyz,");
    put(sa, xyz);
    // A header that stops after the first name, with no function and no privilege.
    put(sa, frame(a, "0mtest", 13));
    put(sa, frame(a, req("priv", 0, 'm'), 14));  // an integer asked as string
    put(sa, frame(a, req("text") + "i3", 15));
    const int32_t seq = rfc_state().seq + 1;
    put(sb, frame(b, "l2,ok", seq, "reply"));
    const std::string p = req("echo");
    char* reply = nullptr;
    size_t len = 0;
    testing::internal::CaptureStderr();
    // While this waits for B it also serves what A queued, and neither A's failures nor the
    // refused frame may end the wait or spoil B's reply.
    ASSERT_TRUE(Rfc_call(mtx, b.c_str(), 30, p.data(), p.size(), &reply, &len));
    EXPECT_STREQ(reply, "l2,ok");
    // Serves whatever A sent that the call had not reached when B's reply arrived, and does so
    // while stderr is still captured.
    drain();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string got = take(sa);
    // Numbered failures get their empty reply, the refused class none.
    for (int n : {11, 13, 14}) {
        EXPECT_NE(got.find(std::to_string(n) + ",,0,reply,rfc,"), std::string::npos) << n;
    }
    EXPECT_EQ(got.find("12,,0,reply"), std::string::npos);
    EXPECT_NE(got.find("l3,xxx"), std::string::npos);
    EXPECT_NE(err.find("remote function failed"), std::string::npos);
    EXPECT_NE(err.find("bad message detected by recv_msg (xyz)"), std::string::npos);
    // Bad requests cost the peer its answers, not its connection.
    EXPECT_TRUE(Rfc_connected(a.c_str()));
}

// header is the privilege written in the request, role_word the session's own word, and want the
// privilege the served function should see.
struct TrustCase {
    bool trusted;
    int32_t header, role_word, want;
};

TEST_F(CallTest, UntrustedPrivilegeIsCappedByTheRoleWord) {
    // The cap keeps the bits that both words share, and is not the smaller number: 8192 with role
    // word 1 shares no bit and gives 0, while 8193 is 8192 + 1 and keeps 1. The last row repeats
    // the first to show that untrusted calls leave no cap behind.
    const TrustCase cases[] = {
        {true, 8192, 0, 8192}, {false, 8192, 1, 0}, {false, 8193, 1, 1}, {true, 8192, 0, 8192}};
    const std::string a = name(6);
    const int s = peer(a);
    drain();
    int32_t seq = 20;
    for (const TrustCase& c : cases) {
        rfc_set_trust_seam([&c](uint32_t, int) { return c.trusted ? 1 : 0; });
        rfc_state().role_word = c.role_word;
        // The server's own privilege before the request. It must be 5 again after serving,
        // whatever the request was granted.
        Rfc_set_active_privilege(5);
        put(s, frame(a, req("priv", c.header, 'b'), ++seq));
        EXPECT_EQ(reply_to(s, seq), "a" + std::to_string(c.want)) << c.header;
        EXPECT_EQ(Rfc_get_active_privilege(), 5);
        EXPECT_FALSE(rfc_state().serving_untrusted);
    }
}

TEST_F(CallTest, ForgedRepliesAreDropped) {
    const std::string b = name(7), c = name(8);
    const int sb = peer(b);
    const int sc = peer(c);
    drain();
    const int32_t seq = rfc_state().seq + 1;
    // C writes on its own connection but names B as the sender, with the number the coming call
    // will use. The name in the frame alone must not be believed.
    put(sc, frame(b, "forged", seq, "reply"));
    // A datagram from another port than the destination's.
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is not bound, so the system picks its port on sending, and that port is not the
    // one in B's name.
    const std::string dg = frame(b, "forged2", seq, "reply");
    ::sendto(u, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Lets both forgeries arrive before B's real reply is even written, so a wrongly kept one
    // would be there for the call to find.
    drain();
    put(sb, frame(b, "real", seq, "reply"));
    const std::string p = req("echo");
    char* reply = nullptr;
    size_t len = 0;
    ASSERT_TRUE(Rfc_call(mtx, b.c_str(), 30, p.data(), p.size(), &reply, &len));
    EXPECT_STREQ(reply, "real");
    ::close(u);
}

TEST_F(CallTest, SessionNamesAndTheRoleHook) {
    Rfc_set_perm_user("alice");
    // A name of 100 characters is refused whole, not cut, and the earlier one stays.
    Rfc_set_perm_user(std::string(100, 'u').c_str());
    EXPECT_STREQ(Rfc_get_perm_user(), "alice");
    Rfc_set_perm_role(std::string(100, 'r').c_str());
    EXPECT_STREQ(Rfc_get_perm_role(), "");
    int calls = 0;
    interp_register("security_manager", "get_privileges_by_role",
                    [&calls](const interp_call_info& c) {
                        ++calls;
                        return std::string(rfc_arg_text(c, 0)) == "admin"
                                   ? interp_set_int_result(c, BT_INTEGER, 8192)
                                   : 0;
                    });
    // Setting a role asks the hook for its privileges and stores the answer twice, as the active
    // privilege and as the role word that caps untrusted requests.
    Rfc_set_perm_role("admin");
    EXPECT_EQ(Rfc_get_active_privilege(), 8192);
    EXPECT_EQ(rfc_state().role_word, 8192);
    // The hook fails for this role. Both words must drop to 0, or the session would keep the 8192
    // of admin.
    Rfc_set_perm_role("nobody");
    EXPECT_EQ(Rfc_get_active_privilege(), 0);
    EXPECT_EQ(rfc_state().role_word, 0);
    emi_reset_for_tests();
    vrx_set_profile(VRX_PROFILE_TOOLS);
    Rfc_set_perm_role("admin");
    // Two calls so far, for admin and nobody. Under the tools profile the role's name is stored
    // but the hook is not asked, so the count stands still and the role word stays 0.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(rfc_state().role_word, 0);
    EXPECT_STREQ(Rfc_get_perm_role(), "admin");
}

TEST_F(CallTest, TypedResults) {
    int32_t w = 0;
    ASSERT_TRUE(crfc_call("self", crfc_result::integer(BT_INTEGER, &w), "test", "echo",
                          std::initializer_list<crfc_arg>{crfc_arg::integer(BT_INTEGER, 42)}, 0));
    EXPECT_EQ(w, 42);
    ASSERT_TRUE(crfc_call("self", crfc_result::integer(BT_BOOLEAN, &w), "test", "echo",
                          std::initializer_list<crfc_arg>{crfc_arg::integer(BT_BOOLEAN, 1)}, 0));
    EXPECT_EQ(w, 1);
    double d = 0;
    ASSERT_TRUE(crfc_call("self", crfc_result::real(&d), "test", "echo",
                          std::initializer_list<crfc_arg>{crfc_arg::real(0.1)}, 0));
    // A real travels in single precision, so 0.1 comes back as 0.1f widened to double, which does
    // not equal 0.1.
    EXPECT_EQ(d, static_cast<double>(0.1f));
    char* t = nullptr;
    ASSERT_TRUE(crfc_call("self", crfc_result::string(&t), "test", "text",
                          std::initializer_list<crfc_arg>{crfc_arg::integer(BT_INTEGER, 3)}, 0));
    EXPECT_STREQ(t, "xxx");
    const char* const items[] = {"a", "b", "c", nullptr};
    char** got = nullptr;
    int32_t n = 0;
    ASSERT_TRUE(crfc_call("self", crfc_result::string_list(&got, &n), "test", "echo",
                          std::initializer_list<crfc_arg>{crfc_arg::string_list(items)}, 0));
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(got[2], "c");
    // The list is closed by a null pointer after its three items, besides being counted in n.
    EXPECT_EQ(got[3], nullptr);
    // A reply of another type fails without a message.
    emi_reset_for_tests();
    EXPECT_FALSE(crfc_call("self", crfc_result::integer(BT_INTEGER, &w), "test", "text",
                           std::initializer_list<crfc_arg>{crfc_arg::integer(BT_INTEGER, 3)}, 0));
    EXPECT_TRUE(pop_all().empty());
    // An uninitialised string: "".
    interp_register("test", "nostring", [](const interp_call_info& c) {
        // Marks the result as a string but gives it no text. The caller must still get an empty
        // string and not a null pointer.
        dval_set(c.result, BT_STRING, 0, MTXID_BAD, 0);
        return 1;
    });
    t = nullptr;
    ASSERT_TRUE(crfc_call("self", crfc_result::string(&t), "test", "nostring", {}, 0));
    EXPECT_STREQ(t, "");
}

TEST_F(CallTest, AnOuterResultSurvivesANestedCall) {
    interp_register("test", "nest", [](const interp_call_info& c) {
        char* inner = nullptr;
        crfc_call("self", crfc_result::string(&inner), "test", "text",
                  std::initializer_list<crfc_arg>{crfc_arg::integer(BT_INTEGER, 2)}, 0);
        // inner is copied into a new string before the outer result is set. The nested call has
        // already stored a result of its own, which must not replace this one.
        return interp_set_string_result(c, (std::string("outer:") + inner).c_str());
    });
    char* t = nullptr;
    ASSERT_TRUE(crfc_call("self", crfc_result::string(&t), "test", "nest", {}, 0));
    EXPECT_STREQ(t, "outer:xx");
}

TEST_F(CallTest, AnEnginesRfcIsUsedAsItIs) {
    const std::string me = Rfc_self_addr();
    ASSERT_TRUE(crfc_rfc_init());
    EXPECT_EQ(me, Rfc_self_addr());
    // The start-up call finds the RFC layer running and must leave both its address and its table
    // of 20 entries alone.
    EXPECT_EQ(rfc_state().table.size(), 20u);
}

TEST_F(CallTest, RouterAddressFiles) {
    const std::string file = home_->home() + "/etc/_router.adr";
    struct Case {
        const char* text;
        // The address ends at the first white space, be it a newline, a carriage return or a
        // blank: "a:1 b:2" gives "a:1".
        const char* want;
    } cases[] = {{"a:1:127.0.0.1\n", "a:1:127.0.0.1"},
                 {"a:1:127.0.0.1\r\n", "a:1:127.0.0.1"},
                 {"a:1 b:2", "a:1"},
                 {"", ""}};
    for (const Case& c : cases) {
        // The file is rewritten on each turn and read again, so an address remembered from an
        // earlier read would fail the next case.
        vrxtest::prod_write_file(file, c.text, 0644);
        EXPECT_STREQ(pelrfc_read_router_addr(), c.want) << c.text;
    }
    ::unlink(file.c_str());
    EXPECT_STREQ(pelrfc_read_router_addr(), "");
    set_env("VRX_HOME", nullptr);
    EXPECT_STREQ(pelrfc_read_router_addr(), "");
}

TEST_F(CallTest, QueryAllSplitsRegistrations) {
    // The router's address is this process's own, so the query runs as a local call and reaches
    // the function registered below.
    vrxtest::prod_write_file(home_->home() + "/etc/_router.adr",
                             std::string(Rfc_self_addr()) + "\n", 0644);
    std::vector<std::string> answer;
    interp_register("router", "query_all_new", [&answer](const interp_call_info& c) {
        return rfc_set_list_result(c, answer);
    });
    PelrfcProcInfo info{"engine", nullptr, nullptr, nullptr};
    // Names and values alternate, and "== next ==" starts a new registration. These nine strings
    // give two registrations of two pairs, each list closed by a null pointer.
    answer = {
        "process", "engine", "address", "x:1", "== next ==", "process", "engine", "address", "y:2"};
    RouterAttr*** regs = pelrfc_query_all(&info);
    ASSERT_NE(regs, nullptr);
    ASSERT_NE(regs[1], nullptr);
    EXPECT_EQ(regs[2], nullptr);
    EXPECT_STREQ(regs[1][1]->value, "y:2");
    EXPECT_EQ(regs[1][2], nullptr);
    // An empty answer is still an answer: the array exists and holds just its closing null.
    answer = {};
    regs = pelrfc_query_all(&info);
    ASSERT_NE(regs, nullptr);
    EXPECT_EQ(regs[0], nullptr);
    // "orphan" has no value after it, so the odd string is dropped and one pair remains.
    answer = {"process", "engine", "orphan"};
    regs = pelrfc_query_all(&info);
    ASSERT_NE(regs, nullptr);
    ASSERT_NE(regs[0], nullptr);
    EXPECT_STREQ(regs[0][0]->name, "process");
    EXPECT_EQ(regs[0][1], nullptr);
}

TEST_F(CallTest, TokenPrefixIsCheckedBeforeAnyCall) {
    vrxtest::prod_write_file(home_->home() + "/etc/_router.adr",
                             std::string(Rfc_self_addr()) + "\n", 0644);
    int calls = 0;
    interp_register("router", "verify_trusted_client_token", [&calls](const interp_call_info& c) {
        ++calls;
        return interp_set_int_result(c, BT_BOOLEAN, 1);
    });
    // The prefix is compared with case, and a mismatch is refused without asking the router. The
    // bare prefix below is enough to pass the check, after which the router decides.
    EXPECT_FALSE(pelrfc_verify_trusted_client_token("a", "b", "trustedclient:x"));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(pelrfc_verify_trusted_client_token("a", "b", "TrustedClient:"));
    EXPECT_EQ(calls, 1);
}

}  // namespace
