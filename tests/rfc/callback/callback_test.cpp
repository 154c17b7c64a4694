// Script callbacks against the real signal layer and process table, with
// delivery through the RFC layer's call to itself: child statuses parked and
// claimed, the spawn hook, coalesced and repeated signals, the stack's
// limit, waits, refused numbers, privileges, a callback changing the list,
// the alarm and a real SIGUSR1.
#include "rfc/rfc/callback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/value/interp_seam.h"
#include "foundation/wendal/wd_clock.h"
#include "foundation/wendal/wd_proc.h"
#include "foundation/wendal/wd_signal.h"
#include "rfc/rfc/rfc_native.h"
#include "rfc/rfc_testing.h"

namespace {

struct Call {
    int a, b;
    int32_t privilege;
    bool operator==(const Call& o) const { return a == o.a && b == o.b; }
};

std::vector<Call> g_calls;

int64_t g_now = 0;
int64_t fake_now() { return g_now; }
void fake_wait(int, int ms) { g_now += ms; }
const wendal::Clock kFake{fake_now, fake_wait};

class CallbackTest : public rfctest::RfcTest {
  protected:
    void SetUp() override {
        RfcTest::SetUp();
        wendal::process_reset_for_tests();
        wendal::signal_reset_for_tests();
        callback_reset_for_tests();
        interp_seam_reset_for_tests();
        g_calls.clear();
        interp_register("cbt", "note", [](const interp_call_info& c) {
            g_calls.push_back({rfc_arg_int(c, 0), rfc_arg_int(c, 1), Rfc_get_active_privilege()});
            return 1;
        });
        // Removes the registration for the signal 27 while delivery runs.
        interp_register("cbt", "drop27", [](const interp_call_info& c) {
            g_calls.push_back({rfc_arg_int(c, 0), -27, 0});
            return Callback_signal_notify(27, "", "");
        });
        ASSERT_TRUE(Rfc_init(0, 0, 20));
        Rfc_set_request_handler(rfc_native_request);
    }
    void TearDown() override {
        wendal::set_clock(nullptr);
        wendal_Process_CloseAll();
        callback_reset_for_tests();
        wendal::process_reset_for_tests();
        wendal::signal_reset_for_tests();
        interp_seam_reset_for_tests();
        RfcTest::TearDown();
    }
    static pid_t spawn(std::vector<std::string> words) {
        std::vector<char*> av;
        for (std::string& w : words) av.push_back(w.data());
        av.push_back(nullptr);
        return wendal_spawn_async(av[0], av.data(), WENDAL_LAUNCH_DEFAULT);
    }
    static pid_t exiting(int code) {
        return spawn({"/bin/sh", "-c", "exit " + std::to_string(code)});
    }
    static pid_t sleeper() { return spawn({"/bin/sleep", "100"}); }
    // Delivery passes until the stack holds n statuses (children end on
    // their own time; each pass looks at one).
    static bool passes_until_stack(size_t n) {
        for (int i = 0; i < 20000 && callback_stack_size_for_tests() < n; ++i) {
            wendal_DeliverSignals();
            usleep(100);
        }
        return callback_stack_size_for_tests() == n;
    }
    static bool deliver_until(size_t calls) {
        for (int i = 0; i < 20000 && g_calls.size() < calls; ++i) {
            Callback_deliver();
            usleep(100);
        }
        return g_calls.size() == calls;
    }
};

TEST_F(CallbackTest, ChildrenEndedBeforeOrAfterRegistrationAllGetTheirCallback) {
    ASSERT_TRUE(Callback_catch_children());
    const pid_t a = exiting(3), b = exiting(4);
    ASSERT_TRUE(passes_until_stack(2));
    const pid_t c = sleeper();
    for (pid_t p : {a, b, c}) EXPECT_EQ(Callback_process_notify(p, "cbt", "note"), 1);
    EXPECT_EQ(callback_stack_size_for_tests(), 0u);
    kill(c, SIGKILL);
    ASSERT_TRUE(deliver_until(3));
    std::vector<Call> want{{a, 0x300, 0}, {b, 0x400, 0}, {c, 0xff00, 0}};
    for (const Call& w : want) {
        EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), w), g_calls.end()) << w.a;
    }
    // Child records go after their delivery.
    Callback_deliver();
    EXPECT_EQ(g_calls.size(), 3u);
}

TEST_F(CallbackTest, AParkedStatusSurvivesOtherRegistrationsAndWaits) {
    ASSERT_TRUE(Callback_catch_children());
    const pid_t a = exiting(7);
    ASSERT_TRUE(passes_until_stack(1));
    const pid_t b = sleeper();
    EXPECT_EQ(Callback_process_notify(b, "cbt", "note"), 1);
    EXPECT_EQ(callback_stack_size_for_tests(), 1u);
    const pid_t d = exiting(9);
    EXPECT_EQ(Callback_wait_child(d), 0x900);
    EXPECT_EQ(callback_stack_size_for_tests(), 1u);
    // Waiting on a child already reaped into the stack returns at once.
    EXPECT_EQ(Callback_wait_child(a), 0x700);
    EXPECT_EQ(callback_stack_size_for_tests(), 0u);
    // A pid that is no child of ours.
    EXPECT_EQ(Callback_wait_child(1), 0xff00);
    EXPECT_EQ(Callback_process_notify(b, "", ""), 1);
    kill(b, SIGKILL);
}

pid_t g_started = 0;
void note_started(pid_t pid) { g_started = pid; }

int last_pid() {
    FILE* f = std::fopen("/proc/sys/kernel/ns_last_pid", "r");
    int n = -1;
    if (f != nullptr) {
        if (std::fscanf(f, "%d", &n) != 1) n = -1;
        std::fclose(f);
    }
    return n;
}

// Stale statuses for the pids the next child may get: once it starts, its
// own is forgotten, so registering it does not fire at once.
TEST_F(CallbackTest, TheSpawnHookForgetsAStaleStatusOfThePid) {
    wendal_SetChildStarted(note_started);
    const pid_t first = sleeper();
    EXPECT_EQ(g_started, first);
    kill(first, SIGKILL);
    EXPECT_EQ(Callback_wait_child(first), 0xff00);
    ASSERT_TRUE(Callback_catch_children());
    const int last = last_pid();
    if (last < 0) GTEST_SKIP() << "no ns_last_pid";
    constexpr int kSpan = 100;
    for (int p = last + 1; p <= last + kSpan; ++p) callback_push_status_for_tests(p, 0x100);
    const pid_t s = sleeper();
    if (s <= last || s > last + kSpan) GTEST_SKIP() << "pid " << s << " outside the span";
    EXPECT_EQ(callback_stack_size_for_tests(), static_cast<size_t>(kSpan));
    EXPECT_EQ(Callback_process_notify(s, "cbt", "note"), 1);
    Callback_deliver();
    EXPECT_TRUE(g_calls.empty());
    kill(s, SIGKILL);
    ASSERT_TRUE(deliver_until(1));
    EXPECT_EQ(g_calls[0], (Call{s, 0xff00, 0}));
    Callback_clear_child_stack();
}

TEST_F(CallbackTest, TwoDeliveryPassesGiveTwoCallsWithTheSignalTwice) {
    ASSERT_EQ(Callback_signal_notify(26, "cbt", "other"), 1);
    ASSERT_EQ(Callback_signal_notify(26, "cbt", "note"), 1);  // one record, second function
    wendal_raise(26);
    wendal_DeliverSignals();
    wendal_raise(26);
    Callback_deliver();
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0], (Call{26, 26, 0}));
    EXPECT_EQ(g_calls[1], (Call{26, 26, 0}));
    // Signal records stay; removed, nothing more comes.
    wendal_raise(26);
    Callback_deliver();
    EXPECT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(Callback_signal_notify(26, "", ""), 1);
    wendal_raise(26);
    Callback_deliver();
    EXPECT_EQ(g_calls.size(), 3u);
}

TEST_F(CallbackTest, TheStackEmptiesWithAWarningBeforeThe129thStatus) {
    for (int i = 1; i <= 128; ++i) callback_push_status_for_tests(100000 + i, 0);
    EXPECT_EQ(callback_stack_size_for_tests(), 128u);
    testing::internal::CaptureStderr();
    callback_push_status_for_tests(200000, 0x200);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: SIGCHLD stack full, clearing.\n");
    EXPECT_EQ(callback_stack_size_for_tests(), 1u);
    EXPECT_EQ(Callback_wait_child(200000), 0x200);
    Callback_clear_child_stack();
}

TEST_F(CallbackTest, RefusesTheChildSignalAndUnknownNumbers) {
    for (int sig : {23, 40, 0, 1}) {
        SCOPED_TRACE(sig);
        errno = 0;
        EXPECT_EQ(Callback_signal_notify(sig, "cbt", "note"), 0);
        EXPECT_EQ(errno, EINVAL);
    }
    wendal_raise(23);
    Callback_deliver();
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(CallbackTest, TheRegistrationsPrivilegeIsUsedThenRestored) {
    Rfc_set_active_privilege(8195);
    ASSERT_EQ(Callback_signal_notify(27, "cbt", "note"), 1);
    Rfc_set_active_privilege(3);
    wendal_raise(27);
    Callback_deliver();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].privilege, 8195);
    EXPECT_EQ(Rfc_get_active_privilege(), 3);
}

TEST_F(CallbackTest, ACallbackMayRemoveAnotherRecord) {
    ASSERT_EQ(Callback_signal_notify(27, "cbt", "note"), 1);
    ASSERT_EQ(Callback_signal_notify(26, "cbt", "drop27"), 1);  // newest: delivered first
    wendal_raise(27);
    wendal_raise(26);
    Callback_deliver();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].b, -27);
    wendal_raise(27);
    Callback_deliver();
    EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(CallbackTest, TheAlarmAndARealSigusr1AreDelivered) {
    wendal::set_clock(&kFake);
    ASSERT_EQ(Callback_signal_notify(24, "cbt", "note"), 1);
    ASSERT_EQ(Callback_signal_notify(25, "cbt", "note"), 1);
    wendal_alarm(2);
    g_now += 2000;
    Callback_deliver();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], (Call{24, 24, 0}));
    kill(getpid(), SIGUSR1);
    Callback_deliver();
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1], (Call{25, 25, 0}));
}

// A call served during a wait waits for a child of its own: the inner wait
// gets its child's status and the outer one keeps waiting for its own,
// whether the outer child ends after the inner wait or during it. The outer
// child ends when the fifo it reads from is opened and closed.
struct Nested {
    pid_t outer = 0;
    std::string fifo;
    bool outer_ends_first = false;
    int inner_status = -1;
};
Nested g_nested;

pid_t spawn_words(std::vector<std::string> words) {
    std::vector<char*> av;
    for (std::string& w : words) av.push_back(w.data());
    av.push_back(nullptr);
    return wendal_spawn_async(av[0], av.data(), WENDAL_LAUNCH_DEFAULT);
}

void release_outer() {
    const int fd = open(g_nested.fifo.c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
}

void wait_inside(int) {
    Nested& n = g_nested;
    if (n.outer_ends_first) {
        release_outer();
        siginfo_t info{};
        // Ended but not reaped: the inner wait's passes reap it.
        waitid(P_PID, static_cast<id_t>(n.outer), &info, WEXITED | WNOWAIT);
    }
    n.inner_status = Callback_wait_child(spawn_words({"/bin/sh", "-c", "exit 7"}));
    if (!n.outer_ends_first) release_outer();
}

TEST_F(CallbackTest, NestedWaitsEachGetTheirOwnChildsStatus) {
    const std::string fifo = testing::TempDir() + "/cbt_fifo_" + std::to_string(getpid());
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (bool caught : {false, true}) {
        for (bool first : {false, true}) {
            SCOPED_TRACE(std::string(caught ? "children caught" : "no handler") +
                         (first ? ", outer ends first" : ", inner ends first"));
            if (caught) {
                ASSERT_TRUE(Callback_catch_children());
            }
            g_nested = Nested{spawn_words({"/bin/sh", "-c", "read x < \"$0\"; exit 3", fifo}), fifo,
                              first, -1};
            ASSERT_GT(g_nested.outer, 0);
            wendal_signal(26, wait_inside);
            wendal_raise(26);
            EXPECT_EQ(Callback_wait_child(g_nested.outer), 0x300);
            EXPECT_EQ(g_nested.inner_status, 0x700);
            EXPECT_EQ(callback_stack_size_for_tests(), 0u);
            wendal::signal_reset_for_tests();
            callback_reset_for_tests();
        }
    }
    unlink(fifo.c_str());
}

TEST_F(CallbackTest, WaitingKeepsServingWithPollingOn) {
    Callback_set_rfc_polling(1);
    EXPECT_EQ(Callback_get_rfc_polling(), 1);
    EXPECT_EQ(Callback_wait_child(exiting(2)), 0x200);
    Callback_set_rfc_polling(0);
}

}  // namespace
