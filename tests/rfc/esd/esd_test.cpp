// The engine start: the real esd with the real engine serving the
// "engine" listing (accounts, start, log, refusals, stop, callbacks), a fake daemon on raw sockets
// for the handshake's failure paths, the frames and the log copy, and the engine's answer on a
// handed-down socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/engine_served_lib.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/prod_home.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/interp_seam.h"
#include "foundation/wendal/wd_proc.h"
#include "rfc/crypt/crypt.h"
#include "rfc/rfc/rfc_esd.h"
#include "rfc/rfc/rfc_msg.h"
#include "rfc/rfc/rfc_xport.h"
#include "rfc/rfc_testing.h"

namespace {

using vrxtest::prod_read_file;

// Threads of this process.
int rfctest_threads() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// The thread count once it has come down to `want`, or what it is after 2 s:
// a thread that has returned may still be listed for a moment.
int rfctest_threads_settled(int want) {
    int n = rfctest_threads();
    for (int i = 0; i < 200 && n > want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = rfctest_threads();
    }
    return n;
}
using vrxtest::prod_write_file;

// The raw text form of an integer argument.
std::string int_text(int32_t v) {
    vrx::ScopedMtx ctx;
    dval cell{};
    interp_arg_to_cell(ctx.id(), interp_arg::integer(BT_INTEGER, v), &cell);
    dstr* s = dutl_dval2asc_raw(ctx.id(), nullptr, &cell);
    return s != nullptr ? std::string(dstr_text(s), static_cast<size_t>(dstr_len(s))) : "";
}

std::string str_text(const char* v) {
    vrx::ScopedMtx ctx;
    dval cell{};
    interp_arg_to_cell(ctx.id(), interp_arg::string(v), &cell);
    dstr* s = dutl_dval2asc_raw(ctx.id(), nullptr, &cell);
    return s != nullptr ? std::string(dstr_text(s), static_cast<size_t>(dstr_len(s))) : "";
}

int32_t int_of(const std::string& text) {
    vrx::ScopedMtx ctx;
    dval cell{};
    if (dutl_asc2dval_raw(ctx.id(), text.data(), text.data() + text.size(), &cell) == nullptr) {
        return -1;
    }
    return cell.ptrval.ival;
}

// The text of a string's raw form.
std::string text_of(const std::string& raw) {
    vrx::ScopedMtx ctx;
    dval cell{};
    if (dutl_asc2dval_raw(ctx.id(), raw.data(), raw.data() + raw.size(), &cell) == nullptr) {
        return "";
    }
    const char* text = dstr_getstr(&cell);
    return text != nullptr ? text : "";
}

std::string bin(const char* name) { return vrxtest::ProdHome::programs_dir() + "/" + name; }

// Runs a program with stdin text; its exit status and output.
int run(const std::vector<std::string>& args, const std::string& in, std::string* out) {
    int ip[2], op[2];
    if (pipe2(ip, O_CLOEXEC) != 0 || pipe2(op, O_CLOEXEC) != 0) return -1;
    std::vector<char*> av;
    for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    const pid_t pid = wendal::spawn_redirected(args[0], av.data(), ip[0], op[1], op[1]);
    close(ip[0]);
    close(op[1]);
    if (write(ip[1], in.data(), in.size()) < 0) {
    }
    close(ip[1]);
    char b[512];
    ssize_t n;
    while ((n = read(op[0], b, sizeof b)) > 0) out->append(b, static_cast<size_t>(n));
    close(op[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A running esd: its address from its first output line; the rest of its
// output stays readable.
class EsdProcess {
  public:
    EsdProcess(const std::vector<std::string>& args) {
        int op[2];
        if (pipe2(op, O_CLOEXEC) != 0) return;
        std::vector<char*> av;
        for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        pid_ = wendal::spawn_redirected(args[0], av.data(), -1, op[1], op[1]);
        close(op[1]);
        out_ = op[0];
        std::string line;
        if (pid_ > 0 && read_line(&line)) address_ = line;
    }
    ~EsdProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            wait_exit();
        }
        if (out_ >= 0) close(out_);
    }
    // False at the end of the output, or when no byte comes in 30 s: a
    // line that never comes fails the test instead of hanging it.
    bool read_line(std::string* line) {
        line->clear();
        char c;
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0 || read(out_, &c, 1) != 1) return false;
            if (c == '\n') return true;
            *line += c;
        }
    }
    // Reads output lines until one holds text.
    bool wait_for(const std::string& text) {
        std::string line;
        while (read_line(&line)) {
            seen_ += line + "\n";
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    int wait_exit() {
        int st = 0;
        waitpid(pid_, &st, 0);
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // The pid in the last "started engine N" line, or -1.
    pid_t started_pid() {
        if (!wait_for("started engine")) return -1;
        const size_t at = seen_.rfind("started engine ");
        return static_cast<pid_t>(std::atoi(seen_.c_str() + at + 15));
    }
    bool running() {
        int st = 0;
        return waitpid(pid_, &st, WNOHANG) == 0;
    }
    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }
    const std::string& seen() const { return seen_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::string address_, seen_;
};

std::vector<std::string> g_events;
int note_event(void*, const char* address, const char* event) {
    g_events.push_back(std::string(event) + " " + address);
    return 1;
}

class EsdTest : public rfctest::RfcTest {
  protected:
    void SetUp() override {
        RfcTest::SetUp();
        signal(SIGPIPE, SIG_IGN);
        crypt_reset_for_tests();
        rfc_esd_reset_for_tests();
        user_ = home_->root() + "/user";
        vrxtest::prod_make_dirs(user_);
        crypt_set_user_home_for_tests(user_.c_str());
        set_env("HOME", user_.c_str());
        set_env("VRX_IP_ALT", "127.0.0.1");
        log_ = home_->root() + "/eng.log";
        set_env("VRX_ENGLOG", log_.c_str());
        home_->install_program(bin("javahelper"), "jre/bin/javaw");
        accounts_ = home_->root() + "/acc";
        std::string why;
        lib_ = vrxtest::install_engine_served(home_->home(), &why);
        ASSERT_FALSE(lib_.empty()) << why;
    }
    void TearDown() override {
        // Engines end with their client's connection, and their output
        // connections (the log threads') with them.
        Rfc_free_all_conns();
        rfc_esd_reset_for_tests();
        crypt_reset_for_tests();
        RfcTest::TearDown();
    }
    void add_account(const std::string& user, const std::string& pw) {
        std::string out;
        ASSERT_EQ(run({bin("esd"), "--add-account", accounts_, user}, pw + "\n", &out), 0) << out;
    }
    std::unique_ptr<EsdProcess> start_esd(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{bin("esd"),     "--port",     "0",      "--engine",
                                      bin("vrx_eng"), "--accounts", accounts_};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<EsdProcess>(args);
    }
    // A start item serving the "engine" library: its function and words.
    std::string item(const std::string& rest) const { return "-l " + lib_ + " engine " + rest; }
    // Starts engine:<rest> through the daemon as alice: 0, 1 or -1.
    int start_engine(const EsdProcess& esd, const std::string& rest) {
        return Rfc_connect_esd_engine(item(rest).c_str(), esd.address().c_str(), "alice", "pw", "",
                                      "", note_event, nullptr);
    }
    // Calls engine:function at address with raw argument text: the reply.
    std::string call(const std::string& address, const char* function, const std::string& args,
                     int basetype = 15) {
        vrx::ScopedMtx ctx;
        std::string payload = Rfc_make_call_header(0, basetype, "engine", function);
        payload += args;
        char* reply = nullptr;
        size_t len = 0;
        if (!Rfc_call(ctx.id(), address.c_str(), 30, payload.data(), payload.size(), &reply,
                      &len)) {
            return "<failed>";
        }
        return reply != nullptr ? std::string(reply, len) : "";
    }
    std::string engine_of(std::vector<std::string>* events) {
        return events->empty() ? "" : events->back();
    }
    std::string user_, log_, accounts_, lib_;
};

// The engine's address from the connection table after a start.
std::string connected_engine() {
    for (const RfcConn& c : rfc_state().table) {
        if (c.in_use()) return c.address;
    }
    return "";
}

TEST_F(EsdTest, AddAccountReadsThePasswordFromStdinAndWritesAnOwnerOnlyFile) {
    add_account("alice", "s3cret");
    struct stat sb {};
    ASSERT_EQ(stat(accounts_.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    const std::string text = prod_read_file(accounts_);
    EXPECT_EQ(text.rfind("alice:pbkdf2-sha256:100000:", 0), 0u) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    add_account("bob", "other");
    add_account("alice", "changed");
    const std::string again = prod_read_file(accounts_);
    EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 2);
    std::string out;
    EXPECT_NE(run({bin("esd"), "--add-account", accounts_, "bad:name"}, "pw\n", &out), 0);
    EXPECT_EQ(run({bin("esd"), "--add-account", accounts_}, "", &out), 2);
    EXPECT_EQ(run({bin("esd"), "--help"}, "", &out), 0);
}

TEST_F(EsdTest, RefusesAnAccountFileOthersCanRead) {
    add_account("alice", "pw");
    ASSERT_EQ(chmod(accounts_.c_str(), 0644), 0);
    std::string out;
    EXPECT_EQ(run({bin("esd"), "--port", "0", "--engine", bin("vrx_eng"), "--accounts", accounts_},
                  "", &out),
              1);
    EXPECT_NE(out.find("mode 0600"), std::string::npos) << out;
}

TEST_F(EsdTest, StartsAnEngineAndConnectsToIt) {
    add_account("alice", "pw");
    auto esd = start_esd();
    ASSERT_FALSE(esd->address().empty());
    EXPECT_EQ(esd->address().rfind("localhost:", 0), 0u);
    EXPECT_NE(esd->address().find(":127.0.0.1"), std::string::npos);
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    // A database folder the engine accepts: its DBINFO names the path.
    const std::string db = home_->root() + "/data/db";
    vrxtest::prod_make_dirs(db);
    prod_write_file(db + "/DBINFO", "DBPATH=" + db + "\n");
    g_events.clear();
    ASSERT_EQ(Rfc_connect_esd_engine(item("serve \"two words\"").c_str(), esd->address().c_str(),
                                     "alice", "pw", db.c_str(), "client.log", note_event, nullptr),
              0)
        << top_text();
    const std::string engine = connected_engine();
    ASSERT_FALSE(engine.empty());
    EXPECT_EQ(call(engine, "echo", "l5,hello", BT_STRING), "l5,hello");
    // The words in this order, one a line, the quoted one whole.
    const std::string argv = "\n" + text_of(call(engine, "argv", "", BT_STRING));
    size_t at = 0;
    for (const std::string& w :
         {std::string("-esd"), std::string("3"), std::string("-d"), db, std::string("engine"),
          std::string("serve"), std::string("two words")}) {
        const size_t next = argv.find("\n" + w + "\n", at);
        EXPECT_NE(next, std::string::npos) << w << " in " << argv;
        if (next != std::string::npos) at = next;
    }
    // The engine's temporary folder, beside the database folder.
    struct stat temp {};
    EXPECT_EQ(stat((home_->root() + "/data/temp").c_str(), &temp), 0);
    EXPECT_EQ(call(engine, "stop", "", BT_INTEGER), int_text(1));
    EXPECT_TRUE(esd->wait_for("exited with status 0"));
    rfc_esd_join_log_threads();
    const std::string log = prod_read_file(log_);
    // The engine's first line, its address, as the engine printed it.
    const size_t at_line = log.find("engine ");
    ASSERT_NE(at_line, std::string::npos) << log;
    const size_t end = log.find("\r\n", at_line);
    ASSERT_NE(end, std::string::npos) << log;
    const std::string printed = log.substr(at_line + 7, end - at_line - 7);
    EXPECT_TRUE(Rfc_addrs_equal(printed.c_str(), engine.c_str())) << printed << " / " << engine;
    EXPECT_EQ(log.find("\n\n"), std::string::npos);
    struct stat sb {};
    ASSERT_EQ(stat(log_.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

int connect_to(const std::string& address) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(Rfc_get_addr_port(address.c_str())));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    return connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? s : -1;
}

// A client of our own sends environment entries the layer never sends
// (there are no product preferences): only well-named ones reach the
// engine, and never VRX_HOME or LD_*.
TEST_F(EsdTest, TheEngineEnvironmentTakesOnlySafeClientEntries) {
    add_account("alice", "pw");
    auto esd = start_esd();
    ASSERT_TRUE(crypt_load_keys());
    const int c1 = connect_to(esd->address());
    ASSERT_GE(c1, 0);
    char tag[17], body[1024];
    size_t n = 0;
    ASSERT_EQ(esd_send_str(c1, "!STDOUT!", ""), 1);
    ASSERT_EQ(esd_recv_frame(c1, tag, body, sizeof body, &n, "id"), 1);
    EXPECT_EQ(n, 16u);
    const int c2 = connect_to(esd->address());
    ASSERT_EQ(esd_send_str(c2, "!ENGINE!", body), 1);
    char sync[7] = {};
    ASSERT_EQ(recv(c2, sync, 6, MSG_WAITALL), 6);
    EXPECT_STREQ(sync, "ready\n");
    for (const std::string& item :
         {item("main"), std::string(), std::string(), std::string("alice")})
        esd_send_str(c1, "!ENGINE!", item.c_str());
    ASSERT_EQ(crypt_esd_send_password(c1, "pw"), 1);
    for (const char* e : {"LD_PRELOAD=/tmp/x.so", "ESD_TEST_VALUE=passed", "VRX_HOME=/elsewhere",
                          "BAD-NAME=1", "9LIVES=1", ""}) {
        esd_send_str(c1, "!ENGINE!", e);
    }
    ASSERT_EQ(esd_recv_frame(c1, tag, body, sizeof body, &n, "ack"), 1);
    EXPECT_STREQ(tag, "!WEBUIE!");
    EXPECT_STREQ(body, "!FINISH!");
    const pid_t pid = esd->started_pid();
    ASSERT_GT(pid, 0);
    std::string env = prod_read_file("/proc/" + std::to_string(pid) + "/environ");
    std::replace(env.begin(), env.end(), '\0', '\n');
    env = "\n" + env;
    EXPECT_NE(env.find("\nESD_TEST_VALUE=passed\n"), std::string::npos);
    EXPECT_EQ(env.find("\nLD_PRELOAD="), std::string::npos);
    EXPECT_EQ(env.find("VRX_HOME=/elsewhere"), std::string::npos);
    EXPECT_EQ(env.find("BAD-NAME"), std::string::npos);
    EXPECT_EQ(env.find("9LIVES"), std::string::npos);
    close(c1);
    close(c2);
    EXPECT_TRUE(esd->wait_for("exited"));
}

TEST_F(EsdTest, TwoStartsRunSideBySide) {
    add_account("alice", "pw");
    auto esd = start_esd();
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    ASSERT_EQ(start_engine(*esd, "serve a"), 0);
    const std::string first = connected_engine();
    ASSERT_EQ(start_engine(*esd, "serve b"), 0);
    std::vector<std::string> engines;
    for (const RfcConn& c : rfc_state().table) {
        if (c.in_use()) engines.push_back(c.address);
    }
    ASSERT_EQ(engines.size(), 2u);
    EXPECT_EQ(call(engines[0], "add", int_text(2) + int_text(3), BT_INTEGER), int_text(5));
    EXPECT_EQ(call(engines[1], "add", int_text(4) + int_text(3), BT_INTEGER), int_text(7));
    EXPECT_NE(text_of(call(engines[0], "argv", "", BT_STRING))
                  .find(first == engines[0] ? "\na\n" : "\nb\n"),
              std::string::npos);
    Rfc_free_all_conns();
    EXPECT_TRUE(esd->wait_for("exited"));
    EXPECT_TRUE(esd->wait_for("exited"));
}

TEST_F(EsdTest, RefusedLoginsAndFailedEnginesGive6552) {
    add_account("alice", "pw");
    auto esd = start_esd();
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    struct Case {
        std::string item;
        const char* user;
        const char* pw;
        const char* text;
    } cases[] = {
        {item("main"), "alice", "wrong", "login refused"},
        {item("main"), "mallory", "pw", "login refused"},
        {item("fail disk full"), "alice", "pw", "disk full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        emi_reset_for_tests();
        testing::internal::CaptureStderr();
        EXPECT_EQ(Rfc_connect_esd_engine(c.item.c_str(), esd->address().c_str(), c.user, c.pw, "",
                                         "", note_event, nullptr),
                  1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(emi_top(0), 6552);
        EXPECT_NE(top_text().find(c.text), std::string::npos) << top_text();
        EXPECT_TRUE(connected_engine().empty());
    }
    EXPECT_TRUE(esd->wait_for("refused"));
    EXPECT_TRUE(esd->wait_for("exited with status 1"));  // the fail item's exit code
}

// Engines run as the daemon's user, so the libraries a start item names
// must lie below $VRX_HOME/lib, links resolved.
TEST_F(EsdTest, LibrariesOnlyFromTheInstallation) {
    add_account("alice", "pw");
    const std::string lib = home_->home() + "/lib";
    vrxtest::prod_make_dirs(lib);
    prod_write_file(lib + "/ok.a", "x");
    prod_write_file(home_->root() + "/outside.a", "x");
    ASSERT_EQ(symlink((home_->root() + "/outside.a").c_str(), (lib + "/link.a").c_str()), 0);
    auto esd = start_esd();
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    for (const std::string& item :
         {"engine main -l " + home_->root() + "/outside.a", "engine main -ls " + lib + "/link.a",
          "engine main /l " + lib + "/../outside.a", "engine main -l " + lib + "/missing.a",
          "engine main -l " + lib + "/ok.a /ls relative.a"}) {
        SCOPED_TRACE(item);
        emi_reset_for_tests();
        testing::internal::CaptureStderr();
        EXPECT_EQ(Rfc_connect_esd_engine(item.c_str(), esd->address().c_str(), "alice", "pw", "",
                                         "", note_event, nullptr),
                  1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(emi_top(0), 6552);
        EXPECT_NE(top_text().find("library not allowed"), std::string::npos) << top_text();
        EXPECT_TRUE(connected_engine().empty());
    }
    // A path through a real folder and back up stays inside: the engine
    // loads the library there.
    prod_write_file(lib + "/ok.a", prod_read_file(lib_));
    const std::string good = "-l " + lib + "/link/../ok.a engine main";
    prod_write_file(lib + "/link/placeholder", "");
    ASSERT_EQ(Rfc_connect_esd_engine(good.c_str(), esd->address().c_str(), "alice", "pw", "", "",
                                     note_event, nullptr),
              0)
        << top_text();
    const std::string engine = connected_engine();
    ASSERT_FALSE(engine.empty());
    EXPECT_NE(text_of(call(engine, "argv", "", BT_STRING)).find("\n" + lib + "/link/../ok.a\n"),
              std::string::npos);
    EXPECT_EQ(call(engine, "stop", "", BT_INTEGER), int_text(1));
    EXPECT_TRUE(esd->wait_for("exited with status 0"));
}

TEST_F(EsdTest, NoDaemonGivesMinusOne) {
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    // A port nobody listens on: one just closed.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);
    close(s);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        Rfc_connect_esd_engine("engine", addr.c_str(), "alice", "pw", "", "", nullptr, nullptr),
        -1);
    testing::internal::GetCapturedStderr();
}

TEST_F(EsdTest, TerminateStopsTheDaemonOnlyFromATrustedPeer) {
    add_account("alice", "pw");
    auto esd = start_esd();
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    // From 127.0.0.2 (not this host's address, not listed) it only closes.
    const int port = Rfc_get_addr_port(esd->address().c_str());
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(esd_send_str(s, "!ENDNOW!", "!ENDNOW!"), 1);
    EXPECT_TRUE(esd->wait_for("untrusted"));
    close(s);
    EXPECT_TRUE(esd->running());
    EXPECT_EQ(Rfc_terminate_esd(esd->address().c_str()), 1);
    EXPECT_EQ(esd->wait_exit(), 0);
}

TEST_F(EsdTest, BindsTheGivenAddressAndWritesTheAddressFile) {
    add_account("alice", "pw");
    const std::string adr = home_->root() + "/esd.adr";
    EsdProcess esd({bin("esd"), "--port", "0", "--bind", "127.0.0.2", "--engine", bin("vrx_eng"),
                    "--accounts", accounts_, "--addr-file", adr});
    ASSERT_EQ(esd.address().rfind("127.0.0.2:", 0), 0u) << esd.address();
    EXPECT_EQ(prod_read_file(adr), esd.address() + "\n");
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    EXPECT_EQ(Rfc_terminate_esd(esd.address().c_str()), 1);
    EXPECT_EQ(esd.wait_exit(), 0);
    std::string out;
    EXPECT_EQ(
        run({bin("esd"), "--port", "70000", "--engine", "x", "--accounts", accounts_}, "", &out),
        2);
    EXPECT_EQ(run({bin("esd"), "--port", "0", "--engine", "x", "--accounts", accounts_,
                   "--step-seconds", "0"},
                  "", &out),
              2);
}

// ---- a fake daemon on raw sockets ----

// Listens on 127.0.0.1; serve(c1) runs in a thread for the first
// connection; the second connection (C2), when one comes, is given too.
class FakeDaemon {
  public:
    using Script = std::function<void(FakeDaemon&, int c1)>;
    explicit FakeDaemon(Script script) : script_(std::move(script)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        listen(fd_, 4);
        socklen_t len = sizeof sin;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
        address_ = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
        thread_ = std::thread([this] {
            const int c1 = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            script_(*this, c1);
            close(c1);
            if (c2_ >= 0) close(c2_);
        });
    }
    ~FakeDaemon() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int accept_c2() {
        c2_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return c2_;
    }
    // Reads one frame; its tag.
    static std::string frame(int s) {
        char tag[17], body[2048];
        size_t n = 0;
        return esd_recv_frame(s, tag, body, sizeof body, &n, "fake") ? tag : "";
    }
    static void send_raw(int s, const std::string& bytes) {
        send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Step 1 and 3: the id, then C2's id frame and the sync text.
    void id_and_sync(int c1, const std::string& sync = "ready\n") {
        frame(c1);
        esd_send_str(c1, "!STDOUT!", "0123456789abcdef");
        const int c2 = accept_c2();
        frame(c2);
        send_raw(c2, sync);
    }
    const std::string& address() const { return address_; }

  private:
    Script script_;
    int fd_ = -1;
    int c2_ = -1;
    std::string address_;
    std::thread thread_;
};

// ---- the daemon while clients misbehave ----

// The points a raw client of the daemon stops at.
enum class Stall { Silent, NoOutput, AfterItems, AfterKeys, HalfKey };

struct RawStart {
    int c1 = -1, c2 = -1;
    std::string step;  // the daemon's name of the step it waits in
    ~RawStart() {
        if (c1 >= 0) close(c1);
        if (c2 >= 0) close(c2);
    }
};

// A client at the daemon up to `at`, having read all the daemon sent so
// far. The items are sent as they are given.
void start_until(const std::string& address, Stall at, RawStart* r,
                 const std::vector<std::string>& items = {"engine main", "", "", "alice"}) {
    r->c1 = connect_to(address);
    ASSERT_GE(r->c1, 0);
    r->step = "the first frame";
    if (at == Stall::Silent) return;
    char tag[17], body[4096];
    size_t n = 0;
    ASSERT_EQ(esd_send_str(r->c1, "!STDOUT!", ""), 1);
    ASSERT_EQ(esd_recv_frame(r->c1, tag, body, sizeof body, &n, "id"), 1);
    r->step = "the output connection";
    if (at == Stall::NoOutput) return;
    r->c2 = connect_to(address);
    ASSERT_EQ(esd_send_str(r->c2, "!ENGINE!", body), 1);
    char sync[7] = {};
    ASSERT_EQ(recv(r->c2, sync, 6, MSG_WAITALL), 6);
    for (const std::string& item : items)
        ASSERT_EQ(esd_send_str(r->c1, "!ENGINE!", item.c_str()), 1);
    r->step = "the password exchange";
    if (at == Stall::AfterItems) return;
    const unsigned char *pub = nullptr, *priv = nullptr;
    size_t pub_len = 0, priv_len = 0;
    crypt_key_pair_for_tests(&pub, &pub_len, &priv, &priv_len);
    if (at == Stall::HalfKey) {
        const std::string head = "!WEBUIE!" + std::string(8 - std::to_string(pub_len).size(), '0') +
                                 std::to_string(pub_len);
        ASSERT_EQ(send(r->c1, head.data(), head.size(), MSG_NOSIGNAL), 16);
        ASSERT_EQ(send(r->c1, pub, pub_len / 2, MSG_NOSIGNAL), static_cast<ssize_t>(pub_len / 2));
        return;
    }
    ASSERT_EQ(esd_send_msg(r->c1, "!WEBUIE!", pub, pub_len), 1);
    ASSERT_EQ(esd_recv_frame(r->c1, tag, body, sizeof body, &n, "key"), 1);
    EXPECT_STREQ(tag, "!WEBUIE!");
}

// The body of the !FAILED! frame the client reads next, or what came instead.
std::string failed_text(int s) {
    char tag[17], body[4096];
    size_t n = 0;
    if (!esd_recv_frame(s, tag, body, sizeof body, &n, "answer")) return "<no frame>";
    return std::strcmp(tag, "!FAILED!") == 0 ? std::string(body, n) : std::string("<") + tag + ">";
}

const Stall kStalls[] = {Stall::Silent, Stall::NoOutput, Stall::AfterItems, Stall::AfterKeys,
                         Stall::HalfKey};

// One client stalled at each step of the start: another starts its engine
// at once all the same.
TEST_F(EsdTest, AClientStalledAtAnyStepHoldsUpNoOtherStart) {
    add_account("alice", "pw");
    auto esd = start_esd();
    ASSERT_TRUE(crypt_load_keys());
    std::vector<std::unique_ptr<RawStart>> stalled;
    for (Stall at : kStalls) {
        stalled.push_back(std::make_unique<RawStart>());
        start_until(esd->address(), at, stalled.back().get());
    }
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(start_engine(*esd, "serve x"), 0) << top_text();
    const std::string engine = connected_engine();
    ASSERT_FALSE(engine.empty());
    EXPECT_EQ(call(engine, "add", int_text(2) + int_text(3), BT_INTEGER), int_text(5));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(call(engine, "stop", "", BT_INTEGER), int_text(1));
    EXPECT_TRUE(esd->wait_for("exited with status 0"));
}

// Past its step's deadline a stalled client is told so and closed.
TEST_F(EsdTest, EachStepHasADeadline) {
    add_account("alice", "pw");
    auto esd = start_esd({"--step-seconds", "2"});
    ASSERT_TRUE(crypt_load_keys());
    std::vector<std::unique_ptr<RawStart>> stalled;
    for (Stall at : kStalls) {
        stalled.push_back(std::make_unique<RawStart>());
        start_until(esd->address(), at, stalled.back().get());
    }
    for (const auto& r : stalled) {
        SCOPED_TRACE(r->step);
        EXPECT_EQ(failed_text(r->c1), "timed out waiting for " + r->step);
        char b;
        EXPECT_EQ(recv(r->c1, &b, 1, 0), 0);  // closed
    }
}

// Connections that never say anything take a bounded table: a full one
// cuts its oldest, and a new client is still served.
TEST_F(EsdTest, SilentConnectionsCannotFillTheDaemon) {
    add_account("alice", "pw");
    auto esd = start_esd();
    std::vector<int> silent;
    for (int i = 0; i < 300; ++i) {
        const int s = connect_to(esd->address());
        ASSERT_GE(s, 0);
        silent.push_back(s);
    }
    EXPECT_EQ(failed_text(silent[0]), "too many clients waiting");
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    ASSERT_EQ(start_engine(*esd, "serve x"), 0) << top_text();
    EXPECT_EQ(call(connected_engine(), "stop", "", BT_INTEGER), int_text(1));
    for (int s : silent) close(s);
}

// Every frame the daemon refuses is answered with the reason, the long
// ones too.
TEST_F(EsdTest, RefusedFramesAreAnsweredWithTheReason) {
    add_account("alice", "pw");
    auto esd = start_esd();
    struct Case {
        const char* name;
        std::function<void(int c1)> send;  // after the output connection
        const char* reason;
    } cases[] = {
        {"a 10000-byte start item",
         [](int c1) { esd_send_str(c1, "!ENGINE!", std::string(10000, 'i').c_str()); },
         "the start item is too long (10000 bytes, at most 4095)"},
        {"a 100000-byte user",
         [](int c1) {
             for (int i = 0; i < 3; ++i) esd_send_str(c1, "!ENGINE!", "");
             esd_send_str(c1, "!ENGINE!", std::string(100000, 'u').c_str());
         },
         "the user is too long (100000 bytes, at most 4095)"},
        {"a letter in the length", [](int c1) { FakeDaemon::send_raw(c1, "!ENGINE!0000x001a"); },
         "the start item has no length of eight digits"},
        {"another tag",
         [](int c1) {
             esd_send_str(c1, "!ENGINE!", "engine main");
             esd_send_str(c1, "!STDOUT!", "");
         },
         "the log is no !ENGINE! frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawStart r;
        start_until(esd->address(), Stall::AfterItems, &r, {});
        c.send(r.c1);
        EXPECT_EQ(failed_text(r.c1), c.reason);
    }
    // The handshake reports what the daemon answered an item too long.
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    for (const std::string& user : {std::string(100000, 'u'), std::string(5000, 'u')}) {
        SCOPED_TRACE(user.size());
        emi_reset_for_tests();
        testing::internal::CaptureStderr();
        EXPECT_EQ(Rfc_connect_esd_engine(item("main").c_str(), esd->address().c_str(), user.c_str(),
                                         "pw", "", "", note_event, nullptr),
                  1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(emi_top(0), 6552);
        EXPECT_NE(top_text().find("the user is too long (" + std::to_string(user.size())),
                  std::string::npos)
            << top_text();
    }
    // At the first frame, and an output connection nobody waits for.
    struct First {
        std::string bytes;
        const char* reason;
    } firsts[] = {
        {"!STDOUT!00010000" + std::string(10000, 's'),
         "the first frame is too long (10000 bytes, at most 4095)"},
        {"!BOGUS!!00000000", "unknown first frame !BOGUS!!"},
        {"!ENGINE!000000160123456789abcdef", "no start waits for this output connection"},
    };
    for (const First& f : firsts) {
        SCOPED_TRACE(f.reason);
        const int s = connect_to(esd->address());
        FakeDaemon::send_raw(s, f.bytes);
        EXPECT_EQ(failed_text(s), f.reason);
        close(s);
    }
}

// Names and items reach the daemon's output escaped: a user name cannot
// make a line of its own.
TEST_F(EsdTest, TheDaemonsLinesEscapeWhatClientsSend) {
    add_account("alice", "pw");
    auto esd = start_esd();
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    const std::string forged = "x\nesd: started engine 1 for root (start forged)\x1b[2K\\";
    testing::internal::CaptureStderr();
    EXPECT_EQ(Rfc_connect_esd_engine(item("main").c_str(), esd->address().c_str(), forged.c_str(),
                                     "pw", "", "", note_event, nullptr),
              1);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(esd->wait_for("refused"));
    EXPECT_NE(esd->seen().find("for x\\x0aesd: started engine 1 for root (start forged)"
                               "\\x1b[2K\\x5c refused\n"),
              std::string::npos)
        << esd->seen();
    EXPECT_EQ(esd->seen().find("\nesd: started engine 1"), std::string::npos);
}

// The database item names a database folder: an absolute path of a folder
// holding DBINFO. Nothing is made for any other.
TEST_F(EsdTest, TheDatabaseItemMustNameADatabaseFolder) {
    add_account("alice", "pw");
    const std::string root = home_->root();
    vrxtest::prod_make_dirs(root + "/nodbinfo/db");
    prod_write_file(root + "/plain", "x");
    auto esd = start_esd();
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    struct Case {
        std::string database, words, reason;
    } cases[] = {
        {"made/by/client/db", "", "database made/by/client/db is no absolute path"},
        {root + "/made/by/client/db", "",
         "database " + root + "/made/by/client/db: " + std::strerror(ENOENT)},
        {root + "/plain", "", "database " + root + "/plain is no folder"},
        {root + "/nodbinfo/db", "", "database " + root + "/nodbinfo/db holds no DBINFO"},
        {"", " -d " + root + "/made/db", "database " + root + "/made/db: " + std::strerror(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        emi_reset_for_tests();
        testing::internal::CaptureStderr();
        EXPECT_EQ(
            Rfc_connect_esd_engine((item("main") + c.words).c_str(), esd->address().c_str(),
                                   "alice", "pw", c.database.c_str(), "", note_event, nullptr),
            1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(emi_top(0), 6552);
        EXPECT_NE(top_text().find(c.reason), std::string::npos) << top_text();
    }
    struct stat sb {};
    EXPECT_NE(stat((root + "/made").c_str(), &sb), 0);
    EXPECT_NE(stat((root + "/nodbinfo/temp").c_str(), &sb), 0);
    // The engine itself makes its temporary folder only beside a database
    // folder it can use.
    std::string out;
    EXPECT_NE(run({bin("vrx_eng"), "-d", root + "/made/by/hand/db", "engine", "main"}, "", &out),
              0);
    EXPECT_NE(stat((root + "/made").c_str(), &sb), 0) << out;
}

// The exit line tells an exit code from a signal.
TEST_F(EsdTest, TheExitLineNamesTheCodeOrTheSignal) {
    add_account("alice", "pw");
    auto esd = start_esd();
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    ASSERT_EQ(start_engine(*esd, "serve x"), 0) << top_text();
    const pid_t pid = esd->started_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(esd->wait_for("engine " + std::to_string(pid) + " killed by signal 9"));
}

TEST_F(EsdTest, HandshakeFailuresCloseEverything) {
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    struct Case {
        const char* name;
        FakeDaemon::Script script;
        int msgno;
        const char* text;  // in standard error or the message
    } cases[] = {
        {"failed at step 2",
         [](FakeDaemon&, int c1) {
             FakeDaemon::frame(c1);
             esd_send_str(c1, "!FAILED!", "no licence");
         },
         6552, "no licence"},
        {"unknown tag",
         [](FakeDaemon&, int c1) {
             FakeDaemon::frame(c1);
             esd_send_str(c1, "!BOGUS!!", "x");
         },
         0, ""},
        {"body of 1024 into 1024",
         [](FakeDaemon&, int c1) {
             FakeDaemon::frame(c1);
             esd_send_msg(c1, "!STDOUT!", std::string(1024, 'x').data(), 1024);
         },
         0, "message length 1024 too long"},
        {"negative length",
         [](FakeDaemon&, int c1) {
             FakeDaemon::frame(c1);
             FakeDaemon::send_raw(c1, "!STDOUT!-0000001");
         },
         0, "bad message length\n"},
        {"letter in length",
         [](FakeDaemon&, int c1) {
             FakeDaemon::frame(c1);
             FakeDaemon::send_raw(c1, "!STDOUT!12a45678");
         },
         0, "bad message length\n"},
        {"C2 closed before a line feed",
         [](FakeDaemon& d, int c1) {
             FakeDaemon::frame(c1);
             esd_send_str(c1, "!STDOUT!", "0123456789abcdef");
             const int c2 = d.accept_c2();
             FakeDaemon::frame(c2);
             FakeDaemon::send_raw(c2, "read");
             shutdown(c2, SHUT_WR);
             char b[16];
             while (recv(c1, b, sizeof b, 0) > 0) {
             }
         },
         0, "Failed to read ESD sync message"},
        {"a 3-byte key frame",
         [](FakeDaemon& d, int c1) {
             d.id_and_sync(c1);
             for (int i = 0; i < 5; ++i) FakeDaemon::frame(c1);  // 4 items, our key
             esd_send_msg(c1, "!WEBUIE!", "abc", 3);
             char b[16];
             while (recv(c1, b, sizeof b, 0) > 0) {
             }
         },
         0, "unable to read key"},
        {"failed after the password",
         [](FakeDaemon& d, int c1) {
             d.id_and_sync(c1);
             for (int i = 0; i < 4; ++i) FakeDaemon::frame(c1);
             char pw[1024];
             ASSERT_TRUE(crypt_recv_password(c1, pw, sizeof pw));
             EXPECT_EQ(FakeDaemon::frame(c1), "!ENGINE!");  // the empty environment
             esd_send_str(c1, "!STDOUT!", "not the engine");
         },
         0, ""},
    };
    ASSERT_TRUE(crypt_load_keys());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emi_reset_for_tests();
        const int fds = rfctest::fd_count();
        const int threads = rfctest_threads();
        std::string err;
        {
            FakeDaemon d(c.script);
            testing::internal::CaptureStderr();
            EXPECT_EQ(Rfc_connect_esd_engine("engine", d.address().c_str(), "u", "p", "", "",
                                             nullptr, nullptr),
                      1);
            err = testing::internal::GetCapturedStderr();
        }
        rfc_esd_join_log_threads();
        if (c.msgno != 0) {
            EXPECT_EQ(emi_top(0), c.msgno);
            EXPECT_NE(top_text().find(c.text), std::string::npos) << top_text();
        } else if (*c.text != '\0') {
            EXPECT_NE(err.find(c.text), std::string::npos) << err;
        }
        EXPECT_EQ(rfctest::fd_count(), fds);
        EXPECT_EQ(rfctest_threads_settled(threads), threads);
        EXPECT_TRUE(connected_engine().empty());
    }
}

// Each wait of the layer cut to a few milliseconds: 30 of them end the
// sync read of a daemon that never sends its line feed.
int poll_short(pollfd* fds, nfds_t n, int ms) { return ::poll(fds, n, ms < 5 ? ms : 5); }

TEST_F(EsdTest, TheSyncReadEndsAfterThirtyWaitsWithoutALineFeed) {
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    rfc_set_poll_seam(poll_short);
    std::string err;
    {
        FakeDaemon d([](FakeDaemon& d, int c1) {
            FakeDaemon::frame(c1);
            esd_send_str(c1, "!STDOUT!", "0123456789abcdef");
            const int c2 = d.accept_c2();
            FakeDaemon::frame(c2);
            FakeDaemon::send_raw(c2, "rea");  // and no more
            char b[16];
            while (recv(c1, b, sizeof b, 0) > 0) {
            }
        });
        testing::internal::CaptureStderr();
        EXPECT_EQ(Rfc_connect_esd_engine("engine", d.address().c_str(), "u", "p", "", "", nullptr,
                                         nullptr),
                  1);
        err = testing::internal::GetCapturedStderr();
    }
    rfc_set_poll_seam(nullptr);
    EXPECT_NE(err.find("Failed to read ESD sync message: " + std::string(std::strerror(ETIMEDOUT))),
              std::string::npos)
        << err;
}

TEST_F(EsdTest, ALogThatCannotBeOpenedGives6553WithTheOpensErrno) {
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    const std::string bad = home_->root() + "/no such dir/eng.log";
    set_env("VRX_ENGLOG", bad.c_str());
    const int fds = rfctest::fd_count();
    {
        FakeDaemon d([](FakeDaemon& d, int c1) {
            d.id_and_sync(c1);
            char b[16];
            while (recv(c1, b, sizeof b, 0) > 0) {
            }
        });
        EXPECT_EQ(Rfc_connect_esd_engine("engine", d.address().c_str(), "u", "p", "", "", nullptr,
                                         nullptr),
                  1);
    }
    EXPECT_EQ(emi_top(0), 6553);
    EXPECT_NE(top_text().find(bad), std::string::npos) << top_text();
    EXPECT_NE(top_text().find("errno = " + std::to_string(ENOENT)), std::string::npos)
        << top_text();
    EXPECT_EQ(rfctest::fd_count(), fds);
}

// A script's callbacks in the real engine, served over RFC: a signal and a
// child's exit come back as calls of engine:note, handed out by cb_events.
// The child-exit signal itself cannot be registered: no event of it comes.
TEST_F(EsdTest, TheEngineDeliversSignalAndChildCallbacks) {
    EsdProcess engine({bin("vrx_eng"), "-l", lib_, "engine", "alone"});
    ASSERT_EQ(engine.address().rfind("engine ", 0), 0u) << engine.address();
    const std::string addr = engine.address().substr(7);
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    const std::string note = str_text("engine") + str_text("note");
    // Scripts name signals by the script library's numbers: 30 is the
    // user signal the engine receives as SIGUSR1, 20 the child-exit signal.
    EXPECT_EQ(call(addr, "cb_signal", int_text(30) + note, BT_INTEGER), int_text(1));
    EXPECT_EQ(call(addr, "cb_signal", int_text(20) + note, BT_INTEGER), int_text(1));
    const int32_t child = int_of(call(
        addr, "cb_spawn", str_text("/bin/sh") + str_text("-c") + str_text("exit 6"), BT_INTEGER));
    ASSERT_GT(child, 0);
    EXPECT_EQ(call(addr, "cb_child", int_text(child) + note, BT_INTEGER), int_text(1));
    ASSERT_EQ(kill(engine.pid(), SIGUSR1), 0);
    std::string events;
    for (int i = 0; i < 2000; ++i) {
        events += text_of(call(addr, "cb_events", "", BT_STRING));
        if (events.find(std::to_string(child) + " 1536") != std::string::npos &&
            events.find("25 25") != std::string::npos) {
            break;
        }
        usleep(1000);
    }
    EXPECT_NE(events.find("25 25"), std::string::npos) << events;
    EXPECT_NE(events.find(std::to_string(child) + " 1536"), std::string::npos) << events;
    EXPECT_EQ(events.find("23 23"), std::string::npos) << events;
    const std::string priv = call(addr, "priv", "", BT_ARRAY);
    EXPECT_NE(priv.find(Rfc_self_addr()), std::string::npos) << priv;
    EXPECT_EQ(call(addr, "stop", "", BT_INTEGER), int_text(1));
    EXPECT_EQ(engine.wait_exit(), 0);
}

TEST(EsdFrames, GoldenBytesAndLogCopy) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(esd_send_str(sv[0], "!ENGINE!", ""), 1);
    ASSERT_EQ(esd_send_str(sv[0], "!STDOUT!", "abc"), 1);
    char b[64] = {};
    ASSERT_EQ(recv(sv[1], b, sizeof b, 0), 35);
    EXPECT_EQ(std::string(b, 35), "!ENGINE!00000000!STDOUT!00000003abc");
    // The log copy: CR before each LF, NULs dropped, all of every chunk.
    char path[] = "/tmp/esdlogXXXXXX";
    const int log = mkstemp(path);
    ASSERT_GE(log, 0);
    const std::string out("a\nb x\0y\n", 8);
    send(sv[0], out.data(), out.size(), 0);
    close(sv[0]);
    rfc_esd_log_copy(sv[1], log);  // closes both
    EXPECT_EQ(prod_read_file(path), "a\r\nb xy\r\n");
    unlink(path);
}

// The daemon's way of starting an engine: one kept descriptor as 3, the
// given environment, nothing else inherited (not even a descriptor without
// close-on-exec).
TEST(EsdSpawn, KeepsOneDescriptorAsThreeAndUsesTheGivenEnvironment) {
    int keep[2], out[2];
    ASSERT_EQ(pipe2(keep, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const int stray = dup2(out[1], 50);  // inheritable
    ASSERT_EQ(stray, 50);
    const char* script =
        "echo kept >&3; for f in 4 5 50; do [ -e /proc/self/fd/$f ] && echo leaked $f; done; "
        "echo \"$ONLY\"";
    char* const argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                          const_cast<char*>(script), nullptr};
    char* const envp[] = {const_cast<char*>("ONLY=this"), nullptr};
    const pid_t pid = wendal::spawn_redirected("/bin/sh", argv, -1, out[1], out[1], keep[1], envp);
    ASSERT_GT(pid, 0);
    close(keep[1]);
    close(out[1]);
    close(stray);
    int st = 0;
    waitpid(pid, &st, 0);
    char b[256] = {};
    EXPECT_EQ(read(keep[0], b, sizeof b), 5);
    EXPECT_STREQ(b, "kept\n");
    std::string text;
    ssize_t n;
    while ((n = read(out[0], b, sizeof b)) > 0) text.append(b, static_cast<size_t>(n));
    EXPECT_EQ(text, "this\n");
    close(keep[0]);
    close(out[0]);
    // A standard descriptor cannot be the kept one: dup2 onto 0-2 would end it.
    EXPECT_EQ(wendal::spawn_redirected("/bin/true", argv, -1, -1, -1, 1, nullptr), -1);
}

// ---- the engine side ----

int poll_nothing(pollfd* fds, nfds_t n, int) {
    for (nfds_t i = 0; i < n; ++i) fds[i].revents = 0;
    return 0;
}

TEST_F(EsdTest, EngineAnswersOnTheHandedDownSocket) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const std::string client = "client:4711:127.0.0.1";
    const std::string hdr = rfc_make_address_header(client);
    send(sv[1], hdr.data(), hdr.size(), 0);
    Rfc_set_daemon_sock(sv[0]);
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    g_events.clear();
    ASSERT_TRUE(Rfc_listen(0, note_event, nullptr));
    EXPECT_TRUE(fcntl(sv[0], F_GETFD) & FD_CLOEXEC);
    char b[256] = {};
    const ssize_t n = recv(sv[1], b, sizeof b, MSG_DONTWAIT);
    ASSERT_GT(n, 24);
    const std::string got(b, static_cast<size_t>(n));
    EXPECT_EQ(got.substr(0, 24), "!WEBUIE!00000008!FINISH!");
    EXPECT_EQ(got.substr(24), rfc_make_address_header(Rfc_self_addr()));
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0], "connected " + client);
    EXPECT_TRUE(Rfc_connected(client.c_str()));
    close(sv[1]);
}

TEST_F(EsdTest, ASilentPeerLeavesTheEngineListening) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Rfc_set_daemon_sock(sv[0]);
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    rfc_set_poll_seam(poll_nothing);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Rfc_listen(0, note_event, nullptr));
    testing::internal::GetCapturedStderr();
    rfc_set_poll_seam(nullptr);
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);  // closed
    EXPECT_TRUE(rfc_state().listening);
    close(sv[1]);
}

TEST_F(EsdTest, ADaemonSocketThatIsNoSocketIsLeftAlone) {
    Rfc_set_daemon_sock(1);
    ASSERT_TRUE(Rfc_init(0, 0, 20));
    EXPECT_FALSE(Rfc_listen(0, note_event, nullptr));
    EXPECT_EQ(emi_top(0), 6548);
    EXPECT_NE(top_text().find(std::to_string(ENOTSOCK)), std::string::npos) << top_text();
    EXPECT_NE(fcntl(1, F_GETFD), -1);  // standard output still open
    EXPECT_FALSE(rfc_state().listening);
}

}  // namespace
