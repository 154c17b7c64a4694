// Waits that serve remote calls while a script's child runs: a real peer
// (the vrx_rfccall program) calls a function registered here, over
// loopback, while exec_system2 or exec_serial waits for a child blocked on
// a FIFO that only the served call opens. exec_system serves nothing, so a
// one-way call its child sends is served after it returns; a wait nested
// in a served call keeps its own child's status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/child_proc.h"
#include "fixtures/prod_fixture.h"
#include "foundation/value/dval.h"
#include "foundation/value/interp_seam.h"
#include "foundation/wendal/wd_proc.h"
#include "foundation/wendal/wd_signal.h"
#include "pel/pellib/pellib_fixture.h"
#include "rfc/rfc/callback.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_native.h"

namespace {
using cctest::S;
using cctest::shim;
using pltest::StrList;

// What the served functions did, in order, with the statuses they saw.
std::vector<std::string> g_log;
std::string g_fifo;
std::string g_inner_command;
int g_inner_status = -1;

// Opens the FIFO for writing, which releases the child reading it. The
// child opens its end soon after it starts; a child that never does fails
// the call after a bound instead of hanging the test.
bool release(const std::string& fifo) {
    int fd = -1;
    for (int i = 0; i < 20000 && fd < 0; ++i) {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno != ENXIO) return false;
        if (fd < 0) ::usleep(1000);
    }
    if (fd < 0) return false;
    const bool ok = ::write(fd, "go\n", 3) == 3;
    ::close(fd);
    return ok;
}

class ServedWaits : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("VRX_IP_ALT", "127.0.0.1", 1);
        g_log.clear();
        g_inner_status = -1;
        g_fifo = d_ / "fifo";
        ASSERT_EQ(::mkfifo(g_fifo.c_str(), 0600), 0);
        interp_register("test", "release", [](const interp_call_info& c) {
            g_log.emplace_back("release");
            return interp_set_int_result(c, BT_INTEGER, release(g_fifo) ? 1 : 0);
        });
        interp_register("test", "note", [](const interp_call_info& c) {
            g_log.emplace_back(std::string("note ") + rfc_arg_text(c, 0));
            return interp_set_int_result(c, BT_INTEGER, 1);
        });
        // Waits for a child of its own, then releases the outer one.
        interp_register("test", "nested", [](const interp_call_info& c) {
            g_inner_status = shim("pellib:Pellib_exec_system2", {S(g_inner_command.c_str())}).num();
            g_log.emplace_back("nested");
            return interp_set_int_result(c, BT_INTEGER, release(g_fifo) ? 1 : 0);
        });
        Rfc_set_request_handler(rfc_native_request);
        ASSERT_TRUE(Rfc_init(0, 0, 64));
        ASSERT_TRUE(Rfc_listen(0, nullptr, nullptr));
        addr_ = Rfc_self_addr();
    }
    void TearDown() override {
        Rfc_free_all_conns();
        wendal_Process_CloseAll();
        callback_reset_for_tests();
        wendal::process_reset_for_tests();
        wendal::signal_reset_for_tests();
        interp_seam_reset_for_tests();
        unsetenv("VRX_IP_ALT");
    }
    // A peer calling test:<function>; -w -1 makes the call one-way.
    std::vector<std::string> call_args(const std::string& function, const std::string& arg,
                                       bool one_way) const {
        std::vector<std::string> a{vrxtest::support_program("vrx_rfccall"), addr_, "test",
                                   function};
        if (!arg.empty()) a.push_back(arg);
        if (one_way) {
            a.insert(a.end(), {"-t", "none", "-w", "-1"});
        } else {
            a.insert(a.end(), {"-t", "int", "-w", "15"});
        }
        return a;
    }
    std::unique_ptr<vrxtest::ChildProc> call(const std::string& function) const {
        return std::make_unique<vrxtest::ChildProc>(call_args(function, "", false));
    }
    // A shell line that waits for the FIFO's writer, then exits with `code`.
    std::string blocked(int code) const {
        return "read x < " + g_fifo + "; exit " + std::to_string(code);
    }

    vrxtest::ProdTempDir d_;
    std::string addr_;
};

TEST_F(ServedWaits, APeersCallServedDuringTheWaitReleasesTheChild) {
    const struct {
        const char* row;
        int code;
    } rows[] = {
        {"pellib:Pellib_exec_system2", 0},
        {"pellib:Pellib_exec_serial", 4},
        {"pellib:Pellib_exec_serial_append", 0},
    };
    for (const auto& r : rows) {
        g_log.clear();
        auto peer = call("release");
        ASSERT_TRUE(peer->started());
        int status = -1;
        const std::string line = blocked(r.code);
        if (std::string(r.row) == "pellib:Pellib_exec_system2") {
            status = shim(r.row, {S(("/bin/sh -c \"" + line + "\"").c_str())}).num();
        } else {
            StrList args({"sh", "-c", line});
            status = shim(r.row, {S("/bin/sh"), args.arg(), S(""), S("")}).num();
        }
        EXPECT_EQ(status, r.code << 8) << r.row;
        EXPECT_EQ(g_log, std::vector<std::string>{"release"}) << r.row;
        EXPECT_EQ(peer->read(false), "1\n") << r.row;
        // The polling flag is the caller's again.
        EXPECT_EQ(Callback_get_rfc_polling(), 0) << r.row;
    }
}

TEST_F(ServedWaits, ExecSystemServesNothingAndTheOneWayCallComesAfter) {
    // The child makes its one-way call and ends; nothing is served while
    // exec_system waits for it.
    std::string line;
    for (const std::string& w : call_args("note", "s:from-child", true)) line += w + " ";
    const int status = shim("pellib:Pellib_exec_system", {S(line.c_str())}).num();
    g_log.emplace_back("returned");
    EXPECT_EQ(status, 0);
    // Each wait ends once a call has run; the bound only stops a lost call.
    for (int pass = 0; pass < 3 && g_log.size() < 2; ++pass)
        Rfc_wait(nullptr, 0, RFC_WAIT_ANY_PELMAR);
    EXPECT_EQ(g_log, (std::vector<std::string>{"returned", "note from-child"}));
}

TEST_F(ServedWaits, AWaitNestedInAServedCallKeepsItsOwnChildsStatus) {
    g_inner_command = "/bin/sh -c \"exit 7\"";
    auto peer = call("nested");
    ASSERT_TRUE(peer->started());
    const int outer =
        shim("pellib:Pellib_exec_system2", {S(("/bin/sh -c \"" + blocked(3) + "\"").c_str())})
            .num();
    EXPECT_EQ(outer, 0x300);
    EXPECT_EQ(g_inner_status, 0x700);
    EXPECT_EQ(g_log, std::vector<std::string>{"nested"});
    EXPECT_EQ(peer->read(false), "1\n");
}

}  // namespace
