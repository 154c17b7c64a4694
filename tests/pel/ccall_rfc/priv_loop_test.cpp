// The rfc rows around the active privilege (the word a call by name runs
// with, restored on every way out), the event loop and the idle callback
// on the wait loop's test clock, and the small rows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixtures/engine_served_lib.h"
#include "fixtures/prod_fixture.h"
#include "rfc/rfc/rfc_esd.h"
#include "rfc_fixture.h"

namespace {

using namespace rfcrows;

class Privilege : public RfcRows {
  protected:
    void SetUp() override {
        RfcRows::SetUp();
        ASSERT_EQ(num("init", {I(0), I(0), I(20)}), 1) << stack_text();
        Rfc_set_active_privilege(kOld);
    }
    std::string with_priv(const std::string& addr, const char* mod, const char* fn, int wait) {
        return str("call2p", {S(addr), S(mod), S(fn), L({}), I(wait), I(0x2000)});
    }
    static constexpr int32_t kOld = 0x11;
};

TEST_F(Privilege, LocalCalleeSeesTheWordAndTheOldOneIsBackOnEveryPath) {
    EXPECT_NE(with_priv("self", "cb", "seepriv", 0).find("8192"), std::string::npos);
    EXPECT_EQ(num("priv"), kOld);
    struct Case {
        const char* function;
        bool answers;
    } cases[] = {
        {"setrole", true},    // the callee set the role (and with it the word)
        {"nested", true},     // a nested _with_priv inside
        {"failing", false},   // the callee failed
        {"aborting", false},  // the callee asked for an abort
        {"no_such", false},   // nothing to call
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        emi_clear(0);
        const std::string r = with_priv("self", "cb", c.function, 0);
        EXPECT_EQ(r.empty(), !c.answers) << r;
        EXPECT_EQ(num("priv"), kOld);
    }
    // The nested call left the outer callee its word.
    EXPECT_NE(with_priv("self", "cb", "nested", 0).find("8192"), std::string::npos);
}

TEST_F(Privilege, RemoteWaitThatTimesOut) {
    use_fake_clock();
    // A peer that accepts and never answers.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &me.sin_addr);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    ASSERT_EQ(listen(s, 4), 0);
    socklen_t l = sizeof me;
    getsockname(s, reinterpret_cast<sockaddr*>(&me), &l);
    const std::string mute = "localhost:" + std::to_string(ntohs(me.sin_port)) + ":127.0.0.1";
    const int64_t before = g_now;
    EXPECT_EQ(with_priv(mute, "engine", "priv", 2), "");
    EXPECT_GE(g_now - before, 2000);
    EXPECT_EQ(num("priv"), kOld);
    close(s);
}

TEST_F(Privilege, RemotePeerSeesTheWord) {
    // The real engine on the "engine" listing.
    vrxtest::ProdTempDir home;
    std::string why, line;
    const std::string lib = vrxtest::install_engine_served(home.path(), &why);
    ASSERT_FALSE(lib.empty()) << why;
    auto eng = start(vrxtest::engine_served_argv(lib, {"alone"}), &line);
    ASSERT_EQ(line.rfind("engine ", 0), 0u) << line;
    const std::string addr = line.substr(7);
    const std::string seen = with_priv(addr, "engine", "priv", 30);
    EXPECT_NE(seen.find("8192"), std::string::npos) << seen;
    EXPECT_EQ(num("priv"), kOld);
    str("call2", {S(addr), S("engine"), S("stop"), L({}), I(30)});
}

TEST_F(Privilege, RoleSetsTheWordFromTheSecurityManager) {
    ASSERT_TRUE(run("set_role", {S("admin")}));
    EXPECT_EQ(num("priv"), 255);
    EXPECT_STREQ(Rfc_get_perm_role(), "admin");
}

class Loop : public RfcRows {
  protected:
    void SetUp() override {
        RfcRows::SetUp();
        use_fake_clock();
        ASSERT_EQ(num("init", {I(0), I(0), I(20)}), 1) << stack_text();
        ASSERT_EQ(num("listen", {S("")}), 1);
    }
};

// -1 and -2 that served nothing end with 0, as the wait loop does.
TEST_F(Loop, TimeOuts) {
    struct Case {
        int timeout;
        int result;
        int64_t min_ms, max_ms;
    } cases[] = {
        {-1, 0, 0, 1000},
        {-2, 0, 10000, 12000},
        {5, 1, 5000, 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        const int64_t before = g_now;
        EXPECT_EQ(num("loop", {I(c.timeout)}), c.result) << stack_text();
        EXPECT_GE(g_now - before, c.min_ms);
        EXPECT_LE(g_now - before, c.max_ms);
    }
}

// Rearms the idle clock once, 300 s into the wait.
int64_t g_rearm_at = 0;
int rearm_hook() {
    if (g_rearm_at != 0 && g_now >= g_rearm_at) {
        g_rearm_at = 0;
        Rfc_set_timeout(60);
    }
    return 1;
}

// Idle time counts only in the loop that serves forever; the callback that
// notes it then fails, so the loop ends (0, 6509).
TEST_F(Loop, IdleCallbackUntilUnset) {
    ASSERT_TRUE(run("set_ts", {S("cb"), S("idle_stop"), I(60)}));
    EXPECT_EQ(num("get_timeout"), 60);
    int64_t before = g_now;
    EXPECT_EQ(num("loop", {I(0)}), 0);
    EXPECT_TRUE(has(pop_all(), 6509));
    EXPECT_EQ(notes_of("idle"), std::vector<std::string>{"1 1"});
    EXPECT_GE(g_now - before, 60000);
    EXPECT_LT(g_now - before, 62000);
    // Unset, nothing comes at 60 s: the first call is the one after the
    // hook set the time-out again at 300 s.
    ASSERT_TRUE(run("unset_ts"));
    EXPECT_EQ(num("get_timeout"), 0);
    notes().clear();
    before = g_now;
    g_rearm_at = g_now + 300000;
    Rfc_set_loop_hook(rearm_hook);
    EXPECT_EQ(num("loop", {I(0)}), 0);
    ASSERT_EQ(notes().size(), 1u);
    EXPECT_EQ(notes()[0].a, "1");
    EXPECT_GE(std::stoi(notes()[0].b), 5);
    EXPECT_GE(g_now - before, 300000);
}

TEST_F(Loop, DumpSwitchReturnsTheOldValue) {
    EXPECT_EQ(num("dump", {I(1)}), 0);
    EXPECT_EQ(num("dump", {I(1)}), 1);
    EXPECT_EQ(num("dump", {I(0)}), 1);
    EXPECT_EQ(Rfc_get_dump(), 0);
}

TEST_F(Loop, UnknownHostUnaliasesToEmpty) {
    names_.name_ok = false;
    EXPECT_EQ(str("unalias", {S("no-such-host")}), "");
}

// Only a connected stream socket gets the frame: a pipe (or any file a
// number may name) is left untouched.
TEST_F(Loop, FailedMessageOnlyToAConnectedSocket) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    EXPECT_EQ(num("failed_msg", {I(p[1]), S("no engine")}), 0);
    char b[64];
    EXPECT_EQ(read(p[0], b, sizeof b), -1);
    close(p[0]);
    close(p[1]);
    const int unbound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(num("failed_msg", {I(unbound), S("no engine")}), 0);
    close(unbound);
    EXPECT_EQ(num("failed_msg", {I(-1), S("no engine")}), 0);
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    EXPECT_EQ(num("failed_msg", {I(sp[0]), S("no engine")}), 1);
    char tag[17] = {}, body[64] = {};
    size_t len = 0;
    ASSERT_EQ(esd_recv_frame(sp[1], tag, body, sizeof body, &len, "test"), 1);
    EXPECT_STREQ(body, "no engine");
    close(sp[0]);
    close(sp[1]);
}

}  // namespace
