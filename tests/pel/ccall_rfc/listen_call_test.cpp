// The rfc rows as scripts use them against real peers on loopback:
// listening with a script callback, connecting with one and calling by
// name, one-way calls, and the blocks that connection callbacks live in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixtures/engine_served_lib.h"
#include "fixtures/prod_fixture.h"
#include "rfc_fixture.h"

namespace {

using namespace rfcrows;

// A raw stream connect to the port on 127.0.0.1: 0 when it was accepted.
int raw_connect(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const int r = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(s);
    return r;
}

class Listening : public RfcRows {
  protected:
    // vrx_rfccall calling cb:who here.
    std::unique_ptr<vrxtest::ChildProc> caller() {
        return std::make_unique<vrxtest::ChildProc>(std::vector<std::string>{
            program("vrx_rfccall"), self_, "cb", "who", "-t", "string", "-w", "15"});
    }
    void start_listening(const char* spec, int expect = 1) {
        ASSERT_EQ(num("init", {I(0), I(0), I(20)}), 1) << stack_text();
        ASSERT_EQ(num("listen", {S(spec)}), expect) << stack_text();
        self_ = str("self_addr");
    }
    std::string self_;
};

TEST_F(Listening, ConnectedServedLost) {
    start_listening("cb:ev");
    auto c = caller();
    ASSERT_TRUE(serve_until("who", ""));
    const std::string out = c->read(false);
    ASSERT_TRUE(serve_until("ev", "lost", -1));
    ASSERT_EQ(notes_of("ev").size(), 2u);
    const Note& first = notes().front();
    EXPECT_EQ(first.who, "ev");
    EXPECT_EQ(first.b, "connected");
    // The served call saw the peer as its caller, the address its events
    // name and the one it printed as the caller's answer.
    const std::string peer = first.a;
    EXPECT_EQ(notes_of("who"), std::vector<std::string>{peer + " "});
    EXPECT_EQ(notes_of("ev").back(), peer + " lost");
    EXPECT_EQ(out, peer + "\n");
}

TEST_F(Listening, EmptySpecificationListensWithoutCallback) {
    start_listening("");
    auto c = caller();
    ASSERT_TRUE(serve_until("who", ""));
    c->read(false);
    run("loop", {I(-1)});
    EXPECT_TRUE(notes_of("ev").empty());
}

TEST_F(Listening, MalformedSpecificationsDoNotListen) {
    for (const char* spec : {"x", ":ev", "cb:", ":"}) {
        SCOPED_TRACE(spec);
        rfc_state().reset_for_tests();
        rfc_set_resolver(&resolver_);
        start_listening(spec, 0);
        EXPECT_NE(raw_connect(Rfc_get_addr_port(self_.c_str())), 0);
    }
}

TEST_F(Listening, LongModulePartIsKeptWhole) {
    const std::string mod(140, 'm');
    load_text("long", ".module " + mod +
                          "\n.source \"long.pasm\"\n"
                          ".func ev(a: string, b: string)\n"
                          "    PUSH SEG \"long\"\n    PUSH FRM a\n    PUSH FRM b\n"
                          "    PCCALL.3 SEG test:Test_note -> integer\n    FRET\n.endfunc\n");
    start_listening((mod + ":ev").c_str());
    auto c = caller();
    ASSERT_TRUE(serve_until("long", "connected"));
    ASSERT_TRUE(serve_until("who", ""));
    c->read(false);
}

TEST_F(Listening, FailingCallbackEndsTheLoopWith6509) {
    start_listening("cb:bad");
    auto c = caller();
    emi_clear(0);
    int got = 1;
    for (int k = 0; k < 50 && got == 1; ++k) got = num("loop", {I(-2)});
    EXPECT_EQ(got, 0);
    const std::vector<int32_t> stack = pop_all();
    EXPECT_TRUE(has(stack, 6509));
    EXPECT_TRUE(has(stack, 3900));  // the callback's own message stays
    c->read(false);
}

class Calling : public RfcRows {
  protected:
    void SetUp() override {
        RfcRows::SetUp();
        ASSERT_EQ(num("init", {I(0), I(0), I(20)}), 1) << stack_text();
    }
    std::unique_ptr<vrxtest::ChildProc> server(std::string* addr) {
        return start({program("vrx_rfccall"), "--serve"}, addr);
    }
    std::string echo(const std::string& addr, const std::string& text) {
        return str("call2", {S(addr), S("test"), S("echo"), L({text}), I(30)});
    }
};

TEST_F(Calling, ConnectCallLostAndReconnect) {
    std::string a1;
    auto s1 = server(&a1);
    ASSERT_FALSE(a1.empty());
    ASSERT_EQ(num("connect", {S(a1), S("cb:conn")}), 1) << stack_text();
    EXPECT_EQ(ccg_rfc_block_count(), 1u);
    // The echo's result in its text form (a value held as generic).
    EXPECT_EQ(echo(a1, "hello"), "ol5,hello");
    s1->stop(SIGKILL);
    ASSERT_TRUE(serve_until("conn", "lost", -1));
    EXPECT_EQ(ccg_rfc_block_count(), 0u);
    EXPECT_EQ(num("connected", {S(a1)}), 0);

    std::string a2;
    auto s2 = server(&a2);
    ASSERT_EQ(num("connect", {S(a2), S("cb:conn2")}), 1) << stack_text();
    EXPECT_EQ(echo(a2, "again"), "ol5,again");
    notes().clear();
    s2->stop(SIGKILL);
    ASSERT_TRUE(serve_until("conn2", "lost", -1));
    EXPECT_TRUE(notes_of("conn").empty());
    EXPECT_EQ(ccg_rfc_block_count(), 0u);
}

// A second connect to a connected peer is refused (6503): only its own
// block goes; the connection keeps the first one.
TEST_F(Calling, SecondConnectToAConnectedPeer) {
    std::string a;
    auto srv = server(&a);
    ASSERT_EQ(num("connect", {S(a), S("cb:conn")}), 1);
    emi_clear(0);
    EXPECT_EQ(num("connect", {S(a), S("cb:conn2")}), 0);
    EXPECT_EQ(top_error(), 6503);
    EXPECT_EQ(ccg_rfc_block_count(), 1u);
    srv->stop(SIGKILL);
    ASSERT_TRUE(serve_until("conn", "lost", -1));
    EXPECT_TRUE(notes_of("conn2").empty());
    EXPECT_EQ(ccg_rfc_block_count(), 0u);
}

TEST_F(Calling, ConnectFailuresFreeTheBlock) {
    // A closed port: nothing listens on the first one the kernel hands out
    // and takes back.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &me.sin_addr);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    socklen_t l = sizeof me;
    getsockname(s, reinterpret_cast<sockaddr*>(&me), &l);
    close(s);
    const std::string closed = "localhost:" + std::to_string(ntohs(me.sin_port)) + ":127.0.0.1";
    EXPECT_EQ(num("connect", {S(closed), S("cb:conn")}), 0);
    EXPECT_EQ(ccg_rfc_block_count(), 0u);
    emi_clear(0);
    // A malformed callback text: no connect at all.
    std::string a;
    auto srv = server(&a);
    EXPECT_EQ(num("connect", {S(a), S("cb")}), 0);
    EXPECT_EQ(num("connected", {S(a)}), 0);
    EXPECT_EQ(ccg_rfc_block_count(), 0u);
}

// Closing without a "lost" event frees the block too (ASan sees a leak
// otherwise), and the callback is not called.
TEST_F(Calling, FreeConnAndFreeAllFreeTheirBlocks) {
    std::string a1, a2;
    auto s1 = server(&a1);
    auto s2 = server(&a2);
    ASSERT_EQ(num("connect", {S(a1), S("cb:conn")}), 1);
    ASSERT_EQ(num("connect", {S(a2), S("cb:conn2")}), 1);
    ASSERT_EQ(ccg_rfc_block_count(), 2u);
    EXPECT_EQ(num("free_conn", {S(a1)}), 1);
    EXPECT_EQ(ccg_rfc_block_count(), 1u);
    EXPECT_EQ(num("connected", {S(a1)}), 0);
    EXPECT_EQ(num("free_conn", {S(a1)}), 1);  // none left: still 1
    ASSERT_TRUE(run("free_all"));
    EXPECT_EQ(ccg_rfc_block_count(), 0u);
    run("loop", {I(-1)});
    EXPECT_TRUE(notes().empty());
    // A second start-up closes every connection as well.
    ASSERT_EQ(num("connect", {S(a1), S("cb:conn")}), 1) << stack_text();
    ASSERT_EQ(ccg_rfc_block_count(), 1u);
    EXPECT_EQ(num("init", {I(0), I(0), I(20)}), 1);
    EXPECT_EQ(ccg_rfc_block_count(), 0u);
}

TEST_F(Calling, OneWayCallReturnsAtOnceAndThePeerHoldsBoth) {
    // The real engine on the "engine" listing.
    vrxtest::ProdTempDir home;
    std::string why, line;
    const std::string lib = vrxtest::install_engine_served(home.path(), &why);
    ASSERT_FALSE(lib.empty()) << why;
    auto eng = start(vrxtest::engine_served_argv(lib, {"alone"}), &line);
    ASSERT_EQ(line.rfind("engine ", 0), 0u) << line;
    const std::string addr = line.substr(7);
    ASSERT_EQ(num("call1", {S(addr), S("engine"), S("note"), G(3), G(4)}), 1) << stack_text();
    // The next call on the same connection finds both values there.
    const std::string events = str("call2", {S(addr), S("engine"), S("cb_events"), L({}), I(30)});
    EXPECT_NE(events.find("3 4"), std::string::npos) << events;
    str("call2", {S(addr), S("engine"), S("stop"), L({}), I(30)});
}

TEST_F(Calling, ArgumentsMustBeAnArray) {
    for (const char* fn : {"call2", "call2p"}) {
        SCOPED_TRACE(fn);
        emi_clear(0);
        std::vector<Arg> args{S("self"), S("cb"), S("seepriv"), G(5), I(0)};
        if (std::string(fn) == "call2p") args.push_back(I(0x2000));
        EXPECT_EQ(str(fn, args), "");
        EXPECT_EQ(top_error(), 3901);
        const std::string exposed =
            std::string(fn) == "call2" ? "Prfc_call_by_name2" : "Prfc_call_by_name2_with_priv";
        EXPECT_NE(stack_text().find(exposed), std::string::npos) << stack_text();
    }
}

}  // namespace
