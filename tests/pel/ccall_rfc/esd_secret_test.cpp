// The start-daemon row against the real esd starting the real engine on
// the "engine" listing, and
// the two rows that carry a password: kept out of the trace and out of
// every output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "fixtures/engine_served_lib.h"
#include "fixtures/prod_home.h"
#include "rfc/crypt/crypt.h"
#include "rfc/rfc/rfc_esd.h"
#include "rfc_fixture.h"

namespace {

using namespace rfcrows;

// Tests the row that has a daemon start an engine and connect to it, and checks that the password
// given to that row and to the password-writing row does not leak. The fixture builds a temporary
// home, installs the engine listing there and starts the rfc layer; each test then starts a daemon
// with one account. A successful call leaves one callback block, counted by ccg_rfc_block_count,
// which must go when the engine is lost or the call fails. The last test turns on tracing, dumps
// and debug output before it searches them for the password.
constexpr const char* kPassword = "Pw-7q2-Secret";

// Global because the hooks are plain functions without a context argument of their own; the trace
// test clears it before installing them.
std::vector<std::string> g_traced;
int trace_call(XCON*, const char* function, const dval*, int) {
    g_traced.push_back(function);
    return 1;
}
void trace_ret(XCON*, const char* function, const dval*, int, const dval*) {
    // The entry still contains the function name, so a search for a name finds returns as well as
    // calls.
    g_traced.push_back(std::string(function) + " returned");
}
const ccall_trace_hooks kHooks{trace_call, trace_ret};

std::string closed_address() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &me.sin_addr);
    // The port is still 0 here, so the kernel picks a free one, and getsockname reads it back.
    // Closing the socket leaves a port on which nothing listens.
    bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me);
    socklen_t l = sizeof me;
    getsockname(s, reinterpret_cast<sockaddr*>(&me), &l);
    close(s);
    return "localhost:" + std::to_string(ntohs(me.sin_port)) + ":127.0.0.1";
}

// esd --add-account with the password on its standard input: the exit
// status.
int add_account(const std::string& esd, const std::string& accounts) {
    int in[2];
    // Close-on-exec keeps the pipe's write end out of the child, which would otherwise hold its
    // own input open and never see the end of it. The duplicate on descriptor 0 does not carry the
    // flag and survives the exec.
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words{esd, "--add-account", accounts, "alice"};
    std::vector<char*> av;
    for (std::string& w : words) av.push_back(w.data());
    av.push_back(nullptr);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, esd.c_str(), &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    const std::string line = std::string(kPassword) + "\n";
    // A short write counts as not sent. If the child has already gone, the write returns an error,
    // because SetUp ignores SIGPIPE.
    const bool sent =
        r == 0 && write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(in[1]);
    int st = 0;
    // The child is waited for even when the password was not sent, so none is left behind. The
    // result is -1 for a failed spawn, wait or write and for a child ended by a signal.
    if (r != 0 || waitpid(pid, &st, 0) != pid) return -1;
    return sent && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The first connection in use: the engine the daemon handed down.
std::string connected_engine() {
    for (const RfcConn& c : rfc_state().table)
        if (c.in_use()) return c.address;
    return "";
}

class EsdRows : public RfcRows {
  protected:
    void SetUp() override {
        RfcRows::SetUp();
        signal(SIGPIPE, SIG_IGN);
        crypt_reset_for_tests();
        rfc_esd_reset_for_tests();
        vrxtest::ProdHomeOptions o;
        o.seed_registry = false;
        home_ = std::make_unique<vrxtest::ProdHome>(o);
        user_ = home_->root() + "/user";
        vrxtest::prod_make_dirs(user_);
        // This setting and HOME below both point to the temporary user directory, so the .vrxrc
        // file is written there and not in the home of whoever runs the tests.
        crypt_set_user_home_for_tests(user_.c_str());
        env_.push_back(std::make_unique<vrxtest::ProdScopedEnv>("HOME", user_.c_str()));
        log_ = home_->root() + "/eng.log";
        env_.push_back(std::make_unique<vrxtest::ProdScopedEnv>("VRX_ENGLOG", log_.c_str()));
        home_->install_program(vrxtest::ProdHome::programs_dir() + "/javahelper", "jre/bin/javaw");
        accounts_ = home_->root() + "/acc";
        std::string why;
        // An empty path means that the installation failed, with the reason in why.
        lib_ = vrxtest::install_engine_served(home_->home(), &why);
        ASSERT_FALSE(lib_.empty()) << why;
        ASSERT_EQ(num("init", {I(0), I(0), I(20)}), 1) << stack_text();
    }
    void TearDown() override {
        ccall_set_trace_hooks(nullptr);
        Rfc_free_all_conns();
        // The log lies under home_, so the log threads are joined before that directory goes at
        // the end.
        rfc_esd_join_log_threads();
        rfc_esd_reset_for_tests();
        crypt_reset_for_tests();
        RfcRows::TearDown();
        home_.reset();
    }
    // The daemon with one account; its address.
    std::unique_ptr<vrxtest::ChildProc> start_esd(std::string* addr) {
        const std::string esd = program("esd");
        // The account is added before the daemon starts, since the daemon is given the same
        // accounts file. The caller must keep the returned process object for as long as it needs
        // the daemon.
        EXPECT_EQ(add_account(esd, accounts_), 0);
        return start({esd, "--port", "0", "--engine", program("vrx_eng"), "--accounts", accounts_},
                     addr);
    }
    // The row gives 0 when the engine is connected, -1 when the daemon cannot be reached and 1 for
    // a malformed callback text.
    int esd_row(const std::string& daemon, const char* spec) {
        return num("esd", {S("-l " + lib_ + " engine main"), S(daemon), S("alice"), S(kPassword),
                           S(""), S(""), S(spec)});
    }
    std::unique_ptr<vrxtest::ProdHome> home_;
    std::string user_, log_, accounts_, lib_;
};

TEST_F(EsdRows, BlockLivesUntilTheEngineIsLost) {
    std::string daemon;
    auto esd = start_esd(&daemon);
    ASSERT_FALSE(daemon.empty());
    ASSERT_EQ(esd_row(daemon, "cb:conn"), 0) << stack_text();
    EXPECT_EQ(ccg_rfc_block_count(), 1u);
    const std::string engine = connected_engine();
    ASSERT_FALSE(engine.empty());
    // Serving the loop while the engine is alive must not free the block.
    run("loop", {I(-1)});
    EXPECT_EQ(ccg_rfc_block_count(), 1u);
    // Asks the engine to stop over its own connection; the loss that follows reaches the callback,
    // and only then is the block expected to be gone.
    str("call2", {S(engine), S("engine"), S("stop"), L({}), I(30)});
    ASSERT_TRUE(serve_until("conn", "lost", -2, 5));
    EXPECT_EQ(ccg_rfc_block_count(), 0u);
}

TEST_F(EsdRows, FailuresFreeTheBlock) {
    emi_clear(0);
    EXPECT_EQ(esd_row(closed_address(), "cb:conn"), -1);
    EXPECT_EQ(ccg_rfc_block_count(), 0u);
    // A malformed callback text is not success: 1, and nothing connected.
    std::string daemon;
    auto esd = start_esd(&daemon);
    EXPECT_EQ(esd_row(daemon, "cb"), 1);
    EXPECT_EQ(connected_engine(), "");
    EXPECT_EQ(ccg_rfc_block_count(), 0u);
}

TEST_F(EsdRows, PasswordRowsStayOutOfTheTraceAndEveryOutput) {
    std::string daemon;
    auto esd = start_esd(&daemon);
    g_traced.clear();
    ccall_set_trace_hooks(&kHooks);
    // Dump and debug output are switched on so that the searches below cover the most talkative
    // mode.
    Rfc_set_dump(1);
    crypt_set_debug(1);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int started = esd_row(daemon, "cb:conn");
    const int written = num("write_pw", {S("db1"), S(kPassword)});
    // A row without a password serves as the control: its name in the trace proves that the hooks
    // were working, so the absence of the other two means something.
    num("priv");
    // Both captures end before the first check, so failure messages are not swallowed by them.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    Rfc_set_dump(0);
    crypt_set_debug(0);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(written, 1);
    // The hooks saw the other rows, never these two.
    EXPECT_NE(std::find(g_traced.begin(), g_traced.end(), "Prfc_get_active_privilege"),
              g_traced.end());
    for (const std::string& t : g_traced) {
        EXPECT_EQ(t.find("Prfc_rfc_connect_esd_engine"), std::string::npos) << t;
        EXPECT_EQ(t.find("Prfc_vrxrc_write_password"), std::string::npos) << t;
    }
    EXPECT_EQ(out.find(kPassword), std::string::npos);
    EXPECT_EQ(err.find(kPassword), std::string::npos);
    struct stat sb {};
    ASSERT_EQ(stat((user_ + "/.vrxrc").c_str(), &sb), 0);
    // Only the owner may read or write the password file.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(vrxtest::prod_read_file(user_ + "/.vrxrc").find(kPassword), std::string::npos);
    const std::string engine = connected_engine();
    // Skipped when no engine is connected, as the earlier EXPECT checks do not end the test.
    if (!engine.empty()) str("call2", {S(engine), S("engine"), S("stop"), L({}), I(30)});
    serve_until("conn", "lost", -2, 5);
    // Joining the log threads first makes sure they have finished writing before the log is
    // searched.
    rfc_esd_join_log_threads();
    EXPECT_EQ(vrxtest::prod_read_file(log_).find(kPassword), std::string::npos);
}

}  // namespace
