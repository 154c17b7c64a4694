// Console input while real remote calls arrive: this process listens on
// loopback and serves between polls through the default pass of the wait
// loop, and the vrx_rfccall program, run as a child, makes the calls.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fixtures/child_proc.h"
#include "foundation/value/dval.h"
#include "foundation/value/interp_seam.h"
#include "pel/lib/pelio_console.h"
#include "pelio_fixture.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_native.h"

using namespace pelt;

namespace {

// Where the feed request writes; the watchdog thread reads it too.
std::atomic<int> g_writer{-1};

class PelioConsoleRfc : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("VRX_IP_ALT", "127.0.0.1", 1);
        saved_ = ::dup(0);
        ASSERT_GE(saved_, 0);
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::dup2(p[0], 0);
        ::close(p[0]);
        g_writer = p[1];
        pelio_console_set_serve(nullptr);
        interp_register("test", "feed", [](const interp_call_info& c) {
            const std::string s = rfc_arg_text(c, 0);
            if (::write(g_writer, s.data(), s.size()) != static_cast<ssize_t>(s.size())) return 0;
            return interp_set_int_result(c, BT_INTEGER, 1);
        });
        interp_register("test", "interrupt", [](const interp_call_info& c) {
            pelio::Pelio_interrupt_fgetsnb();
            return interp_set_int_result(c, BT_INTEGER, 1);
        });
        Rfc_set_request_handler(rfc_native_request);
        ASSERT_TRUE(Rfc_init(0, 0, 64));
        ASSERT_TRUE(Rfc_listen(0, nullptr, nullptr));
        addr_ = Rfc_self_addr();
        // Only a safety net: a call that never comes fails the test after
        // 20 s with a line of its own instead of hanging the read.
        watchdog_ = std::thread([this] {
            std::unique_lock<std::mutex> l(m_);
            if (!cv_.wait_for(l, std::chrono::seconds(20), [this] { return over_; })) {
                const char w[] = "watchdog\n";
                (void)!::write(g_writer, w, sizeof w - 1);
            }
        });
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> l(m_);
            over_ = true;
        }
        cv_.notify_all();
        if (watchdog_.joinable()) watchdog_.join();
        Rfc_free_all_conns();
        pelio_console_reset_for_tests();
        ::dup2(saved_, 0);
        ::close(saved_);
        ::close(g_writer);
        g_writer = -1;
    }
    std::unique_ptr<vrxtest::ChildProc> call(const std::string& function,
                                             const std::string& arg) const {
        std::vector<std::string> args{vrxtest::support_program("vrx_rfccall"), addr_, "test",
                                      function};
        if (!arg.empty()) args.push_back(arg);
        args.insert(args.end(), {"-t", "int", "-w", "15"});
        return std::make_unique<vrxtest::ChildProc>(args);
    }
    static std::string fgetsnb() { return text(shim("pelio:Pelio_fgetsnb", {I(1)})); }

    int saved_ = -1;
    std::string addr_;
    std::thread watchdog_;
    std::mutex m_;
    std::condition_variable cv_;
    bool over_ = false;
};

TEST_F(PelioConsoleRfc, ServedRequestCompletesTheLine) {
    ASSERT_EQ(::write(g_writer, "ab", 2), 2);
    auto caller = call("feed", "s:c\n");
    ASSERT_TRUE(caller->started());
    EXPECT_EQ(fgetsnb(), "abc\n");
    EXPECT_EQ(caller->read(false), "1\n");
}

TEST_F(PelioConsoleRfc, InterruptRequestEndsTheRead) {
    ASSERT_EQ(::write(g_writer, "half", 4), 4);
    auto caller = call("interrupt", "");
    ASSERT_TRUE(caller->started());
    EXPECT_EQ(fgetsnb(), "");
    EXPECT_EQ(caller->read(false), "1\n");
    // What was typed stays for the next read.
    ASSERT_EQ(::write(g_writer, " line\n", 6), 6);
    EXPECT_EQ(fgetsnb(), "half line\n");
}

// The same on a terminal: keys typed on the master, a feed request typing
// the rest, an interrupt request ending the next read, and the terminal
// left as it was found.
TEST_F(PelioConsoleRfc, OnATerminal) {
    if (::access("/dev/ptmx", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/ptmx";
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::dup2(slave, 0);
    ::close(slave);
    termios before{};
    ASSERT_EQ(::tcgetattr(0, &before), 0);
    const int pipe_writer = g_writer;
    g_writer = master;
    ASSERT_EQ(::write(master, "ab", 2), 2);
    {
        auto caller = call("feed", "s:c\r");
        testing::internal::CaptureStdout();
        EXPECT_EQ(fgetsnb(), "abc\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "abc\n");
        EXPECT_EQ(caller->read(false), "1\n");
    }
    {
        auto caller = call("interrupt", "");
        testing::internal::CaptureStdout();
        EXPECT_EQ(fgetsnb(), "");
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(caller->read(false), "1\n");
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(0, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
    g_writer = pipe_writer;
    ::close(master);
}

}  // namespace
