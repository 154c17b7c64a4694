// Child-exit and signal callbacks registered by scripts, delivered through
// the RFC layer's call to the engine itself: an async child's status, a
// status parked before registration surviving a captured run, and a real
// SIGUSR1.
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "foundation/value/interp_seam.h"
#include "foundation/wendal/wd_proc.h"
#include "foundation/wendal/wd_signal.h"
#include "pellib_fixture.h"
#include "rfc/rfc/callback.h"
#include "rfc/rfc/rfc_native.h"
#include "rfc/rfc_testing.h"

namespace {
using pltest::I;
using pltest::S;
using pltest::shim;
using pltest::StrList;

// Holds the two integers of each callback in order of arrival. It outlives a single test, so SetUp
// has to clear it.
std::vector<std::pair<int, int>> g_calls;

class NotifyRows : public rfctest::RfcTest {
  protected:
    void SetUp() override {
        RfcTest::SetUp();
        wendal::process_reset_for_tests();
        wendal::signal_reset_for_tests();
        callback_reset_for_tests();
        interp_seam_reset_for_tests();
        g_calls.clear();
        // Stands in for the script function. It gets a pid and wait status for a child, or two
        // signal numbers for a signal.
        interp_register("nt", "note", [](const interp_call_info& c) {
            g_calls.emplace_back(rfc_arg_int(c, 0), rfc_arg_int(c, 1));
            return 1;
        });
        ASSERT_TRUE(Rfc_init(0, 0, 20));
        // Callbacks travel as a call to the engine itself, so this handler must be in place before
        // note can be reached.
        Rfc_set_request_handler(rfc_native_request);
    }
    void TearDown() override {
        // Children are closed first, while the callback and process state they belong to still
        // exists.
        wendal_Process_CloseAll();
        callback_reset_for_tests();
        wendal::process_reset_for_tests();
        wendal::signal_reset_for_tests();
        interp_seam_reset_for_tests();
        RfcTest::TearDown();
    }
    // Delivery passes until n callbacks came (the child ends on its own).
    static bool deliver_until(size_t n) {
        // Up to 20000 passes with a sleep of 100 microseconds give the child at least two seconds.
        // The final comparison is for equality, so a surplus callback fails as well.
        for (int i = 0; i < 20000 && g_calls.size() < n; ++i) {
            Callback_deliver();
            usleep(100);
        }
        return g_calls.size() == n;
    }
    static bool passes_until_stack(size_t n) {
        for (int i = 0; i < 20000 && callback_stack_size_for_tests() < n; ++i) {
            // Uses the signal pass alone and not Callback_deliver, so the status is collected and
            // stays parked on the stack.
            wendal_DeliverSignals();
            usleep(100);
        }
        return callback_stack_size_for_tests() == n;
    }
    static int start(const char* script) {
        // The array carries its own first argument, "sh", apart from the program path. The two
        // empty texts ask for no redirection.
        StrList args({"sh", "-c", script});
        return shim("pellib:Pellib_exec_async", {S("/bin/sh"), args.arg(), S(""), S("")}).num();
    }
};

TEST_F(NotifyRows, AnAsyncChildsExitReachesItsCallback) {
    const int pid = start("exit 3");
    ASSERT_GT(pid, 0);
    shim("pellib:Pellib_process_notify", {I(pid), S("nt"), S("note")});
    ASSERT_TRUE(deliver_until(1));
    // A wait status holds the exit code in its second byte, so exit 3 arrives as 3 * 256 = 0x300.
    EXPECT_EQ(g_calls[0], std::make_pair(pid, 0x300));
}

TEST_F(NotifyRows, ACapturedRunKeepsAParkedStatus) {
    const int pid = start("exit 2");
    ASSERT_GT(pid, 0);
    // The status must be parked before echo runs, otherwise the test would not show that a
    // captured run waits for its own child only.
    ASSERT_TRUE(passes_until_stack(1));
    EXPECT_EQ(shim("pellib:Pellib_exec_cmd", {S("/bin/echo x")}).text(), "x\n");
    shim("pellib:Pellib_process_notify", {I(pid), S("nt"), S("note")});
    ASSERT_TRUE(deliver_until(1));
    EXPECT_EQ(g_calls[0], std::make_pair(pid, 0x200));
}

TEST_F(NotifyRows, ScriptSignal30IsSigusr1AndRefusalsKeepChildCallbacks) {
    shim("pellib:Pellib_signal_notify", {I(30), S("nt"), S("note")});
    // The refused registration must not disturb the handling of child exits, which the second half
    // of the test proves with a real child.
    EXPECT_EQ(shim("pellib:Pellib_signal_notify", {I(20), S("nt"), S("note")}).err, EINVAL);
    // A signal sent to the own process is normally handled before kill returns, so a single
    // delivery pass is enough.
    kill(getpid(), SIGUSR1);
    Callback_deliver();
    ASSERT_EQ(g_calls.size(), 1u);
    // The callback gets 25 twice, not the 30 it was registered under.
    EXPECT_EQ(g_calls[0], std::make_pair(25, 25));
    const int pid = start("exit 1");
    shim("pellib:Pellib_process_notify", {I(pid), S("nt"), S("note")});
    // The signal's entry is still in g_calls, so the child's callback is the second.
    ASSERT_TRUE(deliver_until(2));
    EXPECT_EQ(g_calls[1], std::make_pair(pid, 0x100));
}

}  // namespace
