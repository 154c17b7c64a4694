// One real engine under load: 50 client processes (copies of this test
// program) each call session:call_back with a token of their own, and the
// engine calls each back at "caller" (the client's session:hello), 20
// rounds, by TCP, by datagrams, and half and half. Every answer must carry
// its own caller's token; afterwards no client keeps a reply record, the
// engine's descriptors and standard error are as before, and session:stop
// ends it with 0.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/self_child.h"
#include "fixtures/served_home.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dval.h"
#include "foundation/value/interp_seam.h"
#include "rfc/crfc/crfc.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_native.h"
#include "rfc/rfc/rfc_state.h"

namespace {

constexpr const char* kFlag = "SERVED_LOAD_CLIENT";
constexpr int kClients = 50;
constexpr int kRounds = 20;

int open_descriptors(const std::string& pid) {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + pid + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

std::string g_token;

// The client's side: "run ADDRESS TOKEN tcp|udp ROUNDS" answers
// "R <good rounds> <replies left> <descriptor change> <first bad answer>".
void client_run(const std::string& arg) {
    std::istringstream in(arg);
    std::string address, mode;
    int rounds = 0;
    in >> address >> g_token >> mode >> rounds;
    const int fds_before = open_descriptors("self");
    int good = 0;
    std::string bad = "-";
    if (mode == "tcp" && !Rfc_connect(address.c_str(), nullptr, nullptr)) bad = "no-connection";
    // call_back answers what the engine's remote call gave, held as
    // generic: the call asks for a generic result in the text form.
    vrx::ScopedMtx ctx;
    dval cell{};
    interp_arg_to_cell(ctx.id(), interp_arg::string(g_token.c_str()), &cell);
    const dstr* arg_text = dutl_dval2asc_raw(ctx.id(), nullptr, &cell);
    std::string payload = Rfc_make_call_header(0, BT_GENERIC, "session", "call_back");
    payload.append(dstr_text(arg_text), static_cast<size_t>(dstr_len(arg_text)));
    const std::string want = "hello " + g_token + " from " + g_token;
    for (int i = 0; i < rounds && bad == "-"; ++i) {
        char* reply = nullptr;
        size_t len = 0;
        if (Rfc_call(ctx.id(), address.c_str(), 30, payload.data(), payload.size(), &reply, &len) &&
            reply != nullptr && std::string(reply, len).find(want) != std::string::npos) {
            ++good;
        } else {
            bad = reply != nullptr ? std::string(reply, len)
                  : emi_empty(0)   ? "failed"
                                   : emi_gettop(0);
            for (char& c : bad)
                if (c == ' ' || c == '\n') c = '_';
        }
    }
    const size_t left = rfc_state().replies.size();
    Rfc_free_all_conns();
    const int fds_after = open_descriptors("self");
    vrxtest::write_all(4, "R " + std::to_string(good) + " " + std::to_string(left) + " " +
                              std::to_string(fds_after - fds_before) + " " + bad + "\n");
}

void serve_client() {
    if (!crfc_rfc_init()) std::_Exit(3);
    Rfc_set_request_handler(rfc_native_request);
    // What the engine calls back: the name it was given and this client's
    // own token, so a callback that reached another client shows.
    interp_register("session", "hello", [](const interp_call_info& c) {
        const std::string text = std::string("hello ") + rfc_arg_text(c, 0) + " from " + g_token;
        return interp_set_string_result(c, text.c_str());
    });
    vrxtest::serve_lines(3, [](const std::string& cmd, const std::string& arg) {
        if (cmd == "run") client_run(arg);
    });
    std::_Exit(0);
}

class ClientEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (std::getenv(kFlag) != nullptr) serve_client();
    }
};

[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ClientEnvironment);

struct Outcome {
    int good = -1, left = -1, fd_change = -1;
    std::string bad;
};

Outcome read_outcome(vrxtest::SelfChild& c) {
    Outcome o;
    std::string line;
    if (!c.read_line(line) || line.rfind("R ", 0) != 0) {
        o.bad = "no answer: " + line;
        return o;
    }
    std::istringstream in(line.substr(2));
    in >> o.good >> o.left >> o.fd_change >> o.bad;
    return o;
}

TEST(ServedLoad, FiftyClientsCallBackThroughOneEngine) {
    vrxtest::ServedHome served;
    ASSERT_TRUE(served.ready()) << served.why();
    ASSERT_TRUE(crfc_rfc_init());
    vrxtest::EngineProc e = served.start();
    ASSERT_TRUE(e.ok) << e.failure << e.stderr_text();
    const std::string pid = std::to_string(e.pid);
    char* out = nullptr;
    const crfc_arg ping[] = {crfc_arg::string("ping")};
    ASSERT_TRUE(
        crfc_call(e.address.c_str(), crfc_result::string(&out), "session", "echo", ping, 30))
        << emi_gettop(0);
    const std::string err_before = e.stderr_text();
    const int fds_before = open_descriptors(pid);

    for (const char* mode : {"tcp", "udp", "mixed"}) {
        SCOPED_TRACE(mode);
        std::vector<std::unique_ptr<vrxtest::SelfChild>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<vrxtest::SelfChild>(kFlag, true));
            ASSERT_TRUE(clients.back()->started());
        }
        for (int i = 0; i < kClients; ++i) {
            const std::string m =
                std::string(mode) == "mixed" ? (i % 2 ? "udp" : "tcp") : std::string(mode);
            clients[static_cast<size_t>(i)]->send_line("run " + e.address + " t" +
                                                       std::to_string(i) + "x" + mode + " " + m +
                                                       " " + std::to_string(kRounds));
        }
        for (int i = 0; i < kClients; ++i) {
            const Outcome o = read_outcome(*clients[static_cast<size_t>(i)]);
            EXPECT_EQ(o.good, kRounds) << "client " << i << ": " << o.bad;
            EXPECT_EQ(o.left, 0) << "client " << i;
            EXPECT_EQ(o.fd_change, 0) << "client " << i;
        }
        for (auto& c : clients) EXPECT_EQ(c->wait_exit(), 0);
    }
    // The engine has seen the clients go once it answers twice more.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(
            crfc_call(e.address.c_str(), crfc_result::string(&out), "session", "echo", ping, 30));
    EXPECT_EQ(open_descriptors(pid), fds_before);
    EXPECT_EQ(e.stderr_text(), err_before);
    int32_t v = -1;
    ASSERT_TRUE(crfc_call(e.address.c_str(), crfc_result::integer(BT_INTEGER, &v), "session",
                          "stop", {}, 30));
    EXPECT_EQ(v, 0);
    free_conn(e.address.c_str());
    EXPECT_EQ(e.wait(), 0) << e.stderr_text();
}

}  // namespace
