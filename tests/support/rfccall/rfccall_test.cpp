// The router stand-in and vrx_rfccall as real processes on loopback: the
// demonstration's steps, the wire of one raw request, registrations that
// go with their connection, and 50 callers calling back at once.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/child_proc.h"
#include "fixtures/prod_fixture.h"
#include "rfc/crfc/crfc.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/rfc/rfc.h"

namespace {

std::string bin(const char* name) { return vrxtest::support_program(name); }

using Child = vrxtest::ChildProc;

// Each test works in its own temporary folder, where the router keeps its address file. Addresses
// have the form host:port:ip. start_router returns the router's, a server started with --serve
// prints its own, and call() puts one of them first on the command line of a fresh vrx_rfccall
// process. Two tests leave call() aside for the part they measure: one writes the request bytes
// itself, the other registers from inside the test process.
class RfcCallProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set in the test process before a router, server or caller is started, so that one
        // setting holds for them and for the client library used in process.
        setenv("VRX_IP_ALT", "127.0.0.1", 1);
        // The router's address file is etc/_router.adr under this folder, so etc is made before a
        // test starts the router.
        vrxtest::prod_make_dirs(tmp.path() + "/etc");
    }
    // Starts the router and waits for its address file.
    std::string start_router(std::unique_ptr<Child>* r) {
        return vrxtest::start_router(tmp.path(), r);
    }
    // Puts the program's path in front and a -w 15 at the end, so callers give just the address,
    // module, function, arguments and options. A test of a bad command line has to call prod_run
    // itself, as the added -w would change what is being tested.
    static vrxtest::ProdRun call(std::vector<std::string> args) {
        args.insert(args.begin(), bin("vrx_rfccall"));
        args.insert(args.end(), {"-w", "15"});
        return vrxtest::prod_run(args);
    }
    vrxtest::ProdTempDir tmp;
};

TEST_F(RfcCallProgramTest, Demonstration) {
    std::unique_ptr<Child> router;
    const std::string a = start_router(&router);
    ASSERT_FALSE(a.empty());
    // Both passes talk to the same router process, and -u is the one difference between their
    // command lines.
    for (bool udp : {false, true}) {
        std::vector<std::string> post{a,         "router", "post_message", "s:greeting",
                                      "s:hello", "i:3",    "-t",           "bool"};
        std::vector<std::string> get{a, "router", "get_message", "s:greeting", "i:1"};
        if (udp) {
            post.push_back("-u");
            get.push_back("-u");
        }
        // With -t bool a true result is printed as 1.
        EXPECT_EQ(call(post).out, "1\n");
        vrxtest::ProdRun r = call(get);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "hello\n");
    }
    // A missing post: an empty reply, so the call fails.
    EXPECT_EQ(call({a, "router", "get_message", "s:none", "i:1"}).status, 1);
    // The server picks its own address and prints it, so reading that line both tells where to
    // call and waits until the server has got that far.
    Child server({bin("vrx_rfccall"), "--serve"});
    const std::string s = server.read(true);
    ASSERT_FALSE(s.empty());
    for (const char* mode : {"", "-u"}) {
        std::vector<std::string> args{s, "test", "call_back", "s:rfccall", "s:echo", "s:hi"};
        // An empty mode is left out altogether. Pushed as it is, it would reach the program as one
        // more, empty argument.
        if (*mode != '\0') args.push_back(mode);
        vrxtest::ProdRun r = call(args);
        EXPECT_EQ(r.out, "hi\n") << r.err;
    }
    EXPECT_EQ(call({s, "test", "add", "i:2", "i:3", "-t", "int"}).out, "5\n");
    EXPECT_EQ(call({s, "test", "echo", "l:a", "l:b", "-t", "list"}).out, "a\nb\n");
    // 0.1 has no exact 32-bit float, and the nearest one shows as 0.100000001 at nine significant
    // digits. The text therefore proves that the value went through single precision.
    EXPECT_EQ(call({s, "test", "echo", "f:0.1", "-t", "float"}).out, "0.100000001\n");
    EXPECT_EQ(call({s, "test", "fail"}).status, 1);
    // Exit status 2 marks a wrong command line, against 1 for a call that was made and failed.
    EXPECT_EQ(vrxtest::prod_run({bin("vrx_rfccall"), "x"}).status, 2);
    EXPECT_EQ(router->stop(SIGTERM), 0);
    // Looked at after stop() has returned, when the router has ended and must have taken its
    // address file with it.
    EXPECT_NE(access((tmp.path() + "/etc/_router.adr").c_str(), F_OK), 0);
    // The second server is still reachable with the router gone, because s is its own address and
    // needs no lookup.
    EXPECT_EQ(call({s, "test", "quit", "-t", "int"}).out, "1\n");
}

TEST_F(RfcCallProgramTest, RawRequestToTheRouter) {
    std::unique_ptr<Child> router;
    const std::string a = start_router(&router);
    const int port = std::stoi(a.substr(a.find(':') + 1));
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The address the sender claims to have. The test opens no listener on port 40001, so the
    // reply has to come back on the connection that carried the request.
    const std::string me = "localhost:40001:127.0.0.1";
    std::string body = "1,,0,request,rfc," + me + ";0mrouter,get_help_url,0,,";
    // The closing NUL belongs to the body and is added before the size is taken: 68 characters and
    // the NUL give 69.
    body.push_back('\0');
    char prefix[16];
    // "!RFC!," is 6 characters, the padded number 8 and the semicolon 1, so the prefix is 15 long,
    // here "!RFC!,00000069;". With its terminator it fills the 16-byte array exactly.
    std::snprintf(prefix, sizeof prefix, "!RFC!,%08d;", static_cast<int>(body.size()));
    std::string addr_header = "!RFC_ADDRESS!";
    char n[16];
    std::snprintf(n, sizeof n, "%08d;", static_cast<int>(me.size()));
    // The address header comes first with its own length, 25 for this address, so "00000025;". The
    // prefix is copied by length to keep its terminator off the wire.
    const std::string wire = addr_header + n + me + std::string(prefix, 15) + body;
    ASSERT_EQ(send(s, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    std::string want = "1,,0,reply,rfc," + a + ";l21,http://localhost:8080";
    want.push_back('\0');
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // One recv may return just part of the reply, so pieces are gathered until prefix and body are
    // complete. The short poll lets the loop look at its deadline five times a second.
    while (got.size() < 15 + want.size() && std::chrono::steady_clock::now() < until) {
        pollfd f{s, POLLIN, 0};
        if (poll(&f, 1, 200) <= 0) continue;
        char buf[512];
        const ssize_t k = recv(s, buf, sizeof buf, 0);
        if (k <= 0) break;
        got.append(buf, static_cast<size_t>(k));
    }
    close(s);
    // Must stop the test here, since substr(15) throws on a shorter string. The reply's own prefix
    // is skipped, not compared.
    ASSERT_GE(got.size(), 15u);
    EXPECT_EQ(got.substr(15), want);
}

TEST_F(RfcCallProgramTest, RegistrationGoesWithItsConnection) {
    std::unique_ptr<Child> router;
    const std::string a = start_router(&router);
    // The register call below takes no address. VRX_HOME leads the library to the folder with the
    // router's address file.
    setenv("VRX_HOME", tmp.path().c_str(), 1);
    // The library keeps its state in globals of this process, so what an earlier test left is
    // dropped before the first call.
    pelrfc_reset_for_tests();
    crfc_reset_for_tests();
    const PelrfcProcInfo info{"engine", "alice", nullptr, nullptr};
    ASSERT_TRUE(pelrfc_router_register(&info));
    // Already connected: the connection is used again.
    ASSERT_TRUE(pelrfc_router_register(&info));
    EXPECT_TRUE(pelrfc_router_connected());
    RouterAttr*** regs = pelrfc_query_all(&info);
    ASSERT_NE(regs, nullptr);
    ASSERT_NE(regs[0], nullptr);
    // A null pointer ends the list. Two register calls over one connection must therefore have
    // left a single registration.
    EXPECT_EQ(regs[1], nullptr);
    EXPECT_STREQ(regs[0][2]->name, "address");
    EXPECT_STREQ(regs[0][2]->value, Rfc_self_addr());
    EXPECT_STREQ(pelrfc_get_help_url(), "http://localhost:8080");
    ASSERT_TRUE(pelrfc_router_disconnect());
    // Another process asks once the router has seen the connection go.
    std::string out = "x";
    // out starts as "x" so that the loop runs at least once. It ends at the first empty list or
    // after 100 calls.
    for (int i = 0; i < 100 && !out.empty(); ++i) {
        out = call({a, "router", "query_all_new", "l:process", "l:engine", "-t", "list"}).out;
    }
    EXPECT_EQ(out, "");
    Rfc_free_all_conns();
}

TEST_F(RfcCallProgramTest, FiftyCallersCallBackAtOnce) {
    Child server({bin("vrx_rfccall"), "--serve"});
    const std::string s = server.read(true);
    ASSERT_FALSE(s.empty());
    const std::string fd_dir = "/proc/" + std::to_string(server.pid()) + "/fd";
    // Counts the directory entries of the server's fd folder. "." and ".." are counted too, but in
    // both samples alike, so comparing them stays exact. A folder that can't be opened counts as
    // 0.
    const auto fds = [&fd_dir] {
        int n = 0;
        DIR* d = opendir(fd_dir.c_str());
        while (d != nullptr && readdir(d) != nullptr) ++n;
        if (d != nullptr) closedir(d);
        return n;
    };
    // Taken after the address has been read, so the descriptors the server opens to listen are
    // already part of the count.
    const int before = fds();
    for (const char* mode : {"tcp", "udp", "mixed"}) {
        std::vector<std::unique_ptr<Child>> callers;
        for (int i = 0; i < 50; ++i) {
            // In the mixed round odd numbers use udp and even ones tcp, 25 of each.
            const bool udp = std::string(mode) == "udp" || (std::string(mode) == "mixed" && i % 2);
            std::vector<std::string> args{bin("vrx_rfccall"),
                                          s,
                                          "test",
                                          "call_back",
                                          "s:rfccall",
                                          "s:echo",
                                          "s:token" + std::to_string(i),
                                          "-w",
                                          "30"};
            if (udp) args.push_back("-u");
            callers.push_back(std::make_unique<Child>(args));
        }
        // Reading begins once the 50 processes have been started, so their calls overlap. The
        // token differs per caller: an answer delivered to the wrong one would show up as a wrong
        // number.
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(callers[i]->read(false), "token" + std::to_string(i) + "\n") << mode << i;
        }
    }
    // The callers' connections have gone; give the server a pass to see it.
    for (int i = 0; i < 100 && fds() != before; ++i) {
        // Up to 100 waits of 50 ms, so the server has about five seconds to close its side.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(fds(), before);
}

}  // namespace
