// Wendal signals: pending and delivery at passes, the emulated mask, handler
// flags, the alarm on a fake clock, real signals routed through the wake-up
// pipe, and the default actions in child processes.
#include "foundation/wendal/wd_signal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "foundation/wendal/wd_clock.h"
#include "foundation/wendal/wd_ident.h"

namespace {

// Drives the emulated signal layer through its public calls and checks what each delivery pass
// does. Time comes from g_now, which moves when a test adds to it or a wait runs fake_wait, so
// alarms and sleeps end without real waiting. The recording handlers append to g_calls, which a
// test compares after wendal_DeliverSignals or a sleeping call has run them. The fixture resets
// the signal state before and after each test, and cases that end the process run in a child.
int64_t g_now = 0;
int64_t fake_now() { return g_now; }
// Ignores its first argument and adds the whole timeout to the clock, so a wait looks as if it ran
// its full length with nothing waking it early.
void fake_wait(int, int ms) { g_now += ms; }
const wendal::Clock kFake = {fake_now, fake_wait};

std::vector<int> g_calls;
void record(int sig) { g_calls.push_back(sig); }
// Packs both arguments into one number: signal 25 with info 0 becomes 2500, which cannot be
// mistaken for the 25 that record would push.
void record2(int sig, int info) { g_calls.push_back(sig * 100 + info); }
void say(int sig) { std::fprintf(stderr, "handled %d\n", sig); }

class WendalSignalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wendal::signal_reset_for_tests();
        wendal::set_clock(&kFake);
        // The clock and the call list are globals that outlive a test, so each test must start
        // them afresh.
        g_now = 1000000;
        g_calls.clear();
    }
    void TearDown() override {
        wendal::signal_reset_for_tests();
        wendal::set_clock(nullptr);
    }
    // A failed ASSERT in here returns from this helper, not from the test that called it; the test
    // runs on with the failure recorded.
    static void set(int sig, WendalHandler h, int32_t flags, uint32_t mask = 0) {
        WendalSigaction a;
        a.handler = h;
        a.flags = flags;
        a.mask = mask;
        ASSERT_EQ(wendal_sigaction(sig, &a, nullptr), 0);
    }
    // The zero timeout makes poll answer at once: 1 when the wake-up descriptor has something to
    // read, 0 when it has nothing.
    static bool wake_readable() {
        struct pollfd p = {wendal_SignalWakeFd(), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
};

// Two raises while the signal is held leave one pending bit, so the release brings one call and
// the last pass finds nothing more.
TEST_F(WendalSignalTest, HeldSignalDeliveredOnceOnRelease) {
    wendal_signal(23, record);
    ASSERT_EQ(wendal_sighold(23), 0);
    ASSERT_EQ(wendal_raise(23), 0);
    ASSERT_EQ(wendal_raise(23), 0);
    wendal_DeliverSignals();
    EXPECT_TRUE(g_calls.empty());
    uint32_t pending = 0;
    ASSERT_EQ(wendal_sigpending(&pending), 0);
    // Signal n sits in bit n - 1 of a mask, so 23 shows as bit 22.
    EXPECT_EQ(pending, 1u << 22);
    ASSERT_EQ(wendal_sigrelse(23), 0);
    wendal_DeliverSignals();
    wendal_DeliverSignals();
    EXPECT_EQ(g_calls, std::vector<int>{23});
}

TEST_F(WendalSignalTest, ChildSignalWithNoCallFlagRunsNoHandler) {
    set(23, record, WENDAL_SA_NOCHILDCALL);
    wendal_raise(23);
    wendal_DeliverSignals();
    EXPECT_TRUE(g_calls.empty());
    uint32_t pending = 0;
    wendal_sigpending(&pending);
    // The pass used up the arrival although no handler ran; it does not stay pending for later.
    EXPECT_EQ(pending, 0u);
    // The same flag means nothing on another signal.
    set(26, record, WENDAL_SA_NOCHILDCALL);
    wendal_raise(26);
    wendal_DeliverSignals();
    EXPECT_EQ(g_calls, std::vector<int>{26});
}

// Both ways of setting a handler discard an arrival that came before them, even when the handler
// is the one already in place.
TEST_F(WendalSignalTest, SettingHandlerAgainDropsPending) {
    wendal_signal(25, record);
    wendal_raise(25);
    EXPECT_EQ(wendal_signal(25, record), WendalHandler(record));
    wendal_DeliverSignals();
    EXPECT_TRUE(g_calls.empty());
    wendal_raise(25);
    set(25, record2, 0);
    wendal_DeliverSignals();
    EXPECT_TRUE(g_calls.empty());
    wendal_raise(25);
    wendal_DeliverSignals();
    // 25 * 100 + 0: record2 ran once, for the raise made after it was set, with an info of 0.
    EXPECT_EQ(g_calls, std::vector<int>{2500});
}

TEST_F(WendalSignalTest, OneShotAlarmThenDefaultEndsProcess) {
    // Each 1 s alarm rings inside its 2 s sleep. The first runs say, after which the one-shot flag
    // leaves the default in place; the second therefore prints the alarm text and ends the child
    // with status 3.
    EXPECT_EXIT(
        {
            set(24, say, WENDAL_SA_ONESHOT);
            wendal_alarm(1);
            wendal_sleep(2);
            wendal_alarm(1);
            wendal_sleep(2);
            std::fputs("not reached\n", stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(3), "^handled 24\nAlarm clock\n$");
}

TEST_F(WendalSignalTest, AlarmAnswersSecondsLeft) {
    EXPECT_EQ(wendal_alarm(10), 0);
    g_now += 6000;
    // 6 of the 10 seconds are gone, so 4 are left. The same call arms a new 10 s alarm, which the
    // next step measures.
    EXPECT_EQ(wendal_alarm(10), 4);
    g_now += 500;
    EXPECT_EQ(wendal_alarm(0), 10);  // 9.5 s left, rounded up
    EXPECT_EQ(wendal_alarm(0), 0);
    wendal_signal(24, record);
    wendal_alarm(2);
    // One millisecond short of the 2 s deadline, where a pass must not ring yet; the next step
    // reaches it exactly.
    g_now += 1999;
    wendal_DeliverSignals();
    EXPECT_TRUE(g_calls.empty());
    g_now += 1;
    wendal_DeliverSignals();
    EXPECT_EQ(g_calls, std::vector<int>{24});
    EXPECT_EQ(wendal_alarm(0), 0);  // disarmed when it rang
}

TEST_F(WendalSignalTest, RealSigtermInterruptsSleepAtOnce) {
    set(15, record, WENDAL_SA_INTERRUPT);
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_TRUE(g_calls.empty());  // nothing runs inside the real handler
    EXPECT_TRUE(wake_readable());
    const int64_t before = g_now;
    // The signal came before the sleep began, so the sleep runs the handler and hands back all 5
    // seconds as unslept, without moving the clock.
    EXPECT_EQ(wendal_sleep(5), 5u);
    EXPECT_EQ(g_now, before);
    EXPECT_EQ(g_calls, std::vector<int>{15});
    // The sleep has also emptied the wake-up pipe; a byte left there would wake a later wait for a
    // signal already delivered.
    EXPECT_FALSE(wake_readable());
    wendal_DeliverSignals();
    EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(WendalSignalTest, SleepRunsFullTimeWithoutSignals) {
    const int64_t before = g_now;
    EXPECT_EQ(wendal_sleep(3), 0u);
    EXPECT_EQ(g_now - before, 3000);
}

TEST_F(WendalSignalTest, HandlerWithoutInterruptFlagLetsSleepContinue) {
    wendal_signal(26, record);
    wendal_raise(26);
    const int64_t before = g_now;
    // The handler runs during the sleep, yet without the interrupt flag the sleep still uses its
    // full 1000 ms and answers 0.
    EXPECT_EQ(wendal_sleep(1), 0u);
    EXPECT_EQ(g_now - before, 1000);
    EXPECT_EQ(g_calls, std::vector<int>{26});
}

TEST_F(WendalSignalTest, PauseEndsWithInterruptedCall) {
    set(31, record, WENDAL_SA_INTERRUPT);
    wendal_raise(31);
    errno = 0;
    EXPECT_EQ(wendal_pause(), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(g_calls, std::vector<int>{31});

    // sigsuspend lets a held signal through and restores the mask.
    wendal_sighold(31);
    wendal_raise(31);
    // The empty mask holds just for this call, which lets the held 31 through; afterwards the mask
    // reads bit 30 again.
    EXPECT_EQ(wendal_sigsuspend(0), -1);
    EXPECT_EQ(g_calls.size(), 2u);
    uint32_t mask = 0;
    wendal_sigprocmask(WENDAL_SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(mask, 1u << 30);
    // The interruption that ended the call leaves no mark behind for a later check.
    EXPECT_EQ(wendal_CheckInterrupted(), 0);
}

// Records the signal and the mask in force while the handler runs, then raises the same signal and
// starts a pass from inside. If the signal were not held, that pass would enter this function
// again without end.
void nested(int sig) {
    g_calls.push_back(sig);
    uint32_t mask = 0;
    wendal_sigprocmask(WENDAL_SIG_SETMASK, nullptr, &mask);
    g_calls.push_back(static_cast<int>(mask));
    wendal_raise(sig);
    wendal_DeliverSignals();  // the signal itself is held while its handler runs
}

TEST_F(WendalSignalTest, HandlerRunsUnderItsMask) {
    set(27, nested, 0, 1u << 27);
    wendal_raise(27);
    wendal_DeliverSignals();
    // Bit 26 is signal 27 itself, added while its handler runs; bit 27 is signal 28, from the mask
    // given with the action.
    EXPECT_EQ(g_calls, (std::vector<int>{27, static_cast<int>((1u << 26) | (1u << 27))}));
    // Starts at 7 so that a call that wrote nothing could not pass for an empty mask.
    uint32_t mask = 7;
    wendal_sigprocmask(WENDAL_SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(mask, 0u);
    g_calls.clear();
    wendal_signal(27, record);  // drops the arrival raised inside the handler
    wendal_DeliverSignals();
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(WendalSignalTest, MaskCalls) {
    EXPECT_EQ(wendal_sigblock(1u << 1), 0u);
    // Both calls answer the mask from before the change, so this one returns the bit blocked just
    // above.
    EXPECT_EQ(wendal_sigsetmask(0), 1u << 1);
    uint32_t set = 0;
    const uint32_t add = 1u << 14;
    EXPECT_EQ(wendal_sigprocmask(WENDAL_SIG_BLOCK, &add, nullptr), 0);
    EXPECT_EQ(wendal_sigprocmask(WENDAL_SIG_UNBLOCK, &add, &set), 0);
    // The old mask is taken before the unblock, so it still holds the added bit.
    EXPECT_EQ(set, add);
    errno = 0;
    EXPECT_EQ(wendal_sigprocmask(3, &add, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(wendal_sigprocmask(WENDAL_SIG_BLOCK, nullptr, nullptr), -1);

    ASSERT_EQ(wendal_sigemptyset(&set), 0);
    for (int s = 1; s <= 31; ++s) {
        // The list leaves out 1, 3, 5, 9, 16 and 21, which InvalidNumbersRefused expects the other
        // calls to reject.
        if (s == 2 || s == 4 || s == 8 || s == 11 || s == 15 || s >= 22) {
            EXPECT_EQ(wendal_sigismember(&set, s), 0) << s;
        }
    }
    ASSERT_EQ(wendal_sigaddset(&set, 15), 0);
    EXPECT_EQ(set, 1u << 14);
    ASSERT_EQ(wendal_sigfillset(&set), 0);
    ASSERT_EQ(wendal_sigdelset(&set, 15), 0);
    EXPECT_EQ(wendal_sigismember(&set, 15), 0);
    EXPECT_EQ(wendal_sigismember(&set, 22), 1);
}

TEST_F(WendalSignalTest, InvalidNumbersRefused) {
    uint32_t set = 0;
    // These cover both edges of the range, a negative number, and gaps inside 1 to 31.
    for (int bad : {0, 1, 3, 5, 9, 16, 21, 32, -1}) {
        errno = 0;
        EXPECT_EQ(wendal_raise(bad), -1) << bad;
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(wendal_signal(bad, record), WENDAL_SIG_ERR);
        EXPECT_EQ(wendal_sigaction(bad, nullptr, nullptr), -1);
        EXPECT_EQ(wendal_sighold(bad), -1);
        EXPECT_EQ(wendal_sigaddset(&set, bad), -1);
    }
    EXPECT_EQ(set, 0u);
    EXPECT_EQ(wendal_signal(15, WENDAL_SIG_ERR), WENDAL_SIG_ERR);
}

TEST_F(WendalSignalTest, IgnoredAndDefaultIgnoredSignals) {
    wendal_signal(26, WENDAL_SIG_IGN);
    // 26 is ignored by request; 11, 23, 29 and 30 are still on their default, which for them does
    // nothing.
    for (int s : {11, 23, 26, 29, 30}) wendal_raise(s);
    wendal_DeliverSignals();  // none of these ends the process
    uint32_t pending = 0;
    wendal_sigpending(&pending);
    EXPECT_EQ(pending, 0u);
    WendalSigaction old;
    // A null new action makes the call a query that changes nothing.
    ASSERT_EQ(wendal_sigaction(26, nullptr, &old), 0);
    EXPECT_EQ(old.handler, WENDAL_SIG_IGN);
}

int g_checks = 0;
// Raises 23 on its second call alone, so the pass in which the handler runs tells how often the
// check was called.
void child_check() {
    if (++g_checks == 2) wendal_raise(23);
}

TEST_F(WendalSignalTest, ChildCheckRunsEachPass) {
    g_checks = 0;
    wendal_signal(23, record);
    wendal_SetChildCheck(child_check);
    wendal_DeliverSignals();
    EXPECT_TRUE(g_calls.empty());
    wendal_DeliverSignals();
    // The check raised 23 during this same pass and the handler has already run, so the check
    // comes before delivery.
    EXPECT_EQ(g_calls, std::vector<int>{23});
    wendal_SetChildCheck(nullptr);
    wendal_DeliverSignals();
    EXPECT_EQ(g_checks, 2);
}

TEST_F(WendalSignalTest, RealSignalsRouteToTheirNumbers) {
    const struct {
        int real, emulated;
    } routes[] = {{SIGINT, 2},   {SIGTERM, 15}, {SIGUSR1, 25},
                  {SIGUSR2, 26}, {SIGHUP, 27},  {SIGQUIT, 28}};
    for (const auto& r : routes) wendal_signal(r.emulated, record);
    for (const auto& r : routes) {
        // Two real arrivals of one signal before a pass merge into one call, as emulated raises
        // do.
        ASSERT_EQ(raise(r.real), 0);
        ASSERT_EQ(raise(r.real), 0);
    }
    wendal_DeliverSignals();
    EXPECT_EQ(g_calls, (std::vector<int>{2, 15, 25, 26, 27, 28}));
}

TEST_F(WendalSignalTest, UnhandledSigusr1EndsProcess) {
    // Status 3 shows that the emulated default ended the child; the system's own default for
    // SIGUSR1 would have killed it by signal.
    EXPECT_EXIT(
        {
            wendal_DeliverSignals();
            raise(SIGUSR1);
            wendal_DeliverSignals();
            _exit(0);
        },
        ::testing::ExitedWithCode(3), "^Signal 25\n$");
}

TEST_F(WendalSignalTest, DefaultEndFlushesStdio) {
    // With stderr fully buffered, the text reaches the parent only if the default end flushes
    // stdio, as _exit does not. The buffer is static because the stream still uses it at that
    // time.
    EXPECT_EXIT(
        {
            static char buf[256];
            setvbuf(stderr, buf, _IOFBF, sizeof buf);
            std::fputs("buffered", stderr);
            wendal_raise(27);
            wendal_DeliverSignals();
            _exit(0);
        },
        ::testing::ExitedWithCode(3), "^buffered$");
}

void end_a() { std::fputs("a", stderr); }
void end_b() { std::fputs("b", stderr); }

// Every end hook runs before the default action ends the process, the last
// added first; one added twice runs once.
TEST_F(WendalSignalTest, EndHooksRunLastAddedFirst) {
    // Adding answers 1, also for a hook already present, and null answers 0. end_b was added last
    // and writes first, hence "ba"; status 10 would mean that one of these answers was wrong.
    EXPECT_EXIT(
        {
            if (wendal_SetEndHook(end_a) != 1 || wendal_SetEndHook(end_b) != 1 ||
                wendal_SetEndHook(end_a) != 1 || wendal_SetEndHook(nullptr) != 0)
                _exit(10);
            wendal_raise(15);
            wendal_DeliverSignals();
            _exit(0);
        },
        ::testing::ExitedWithCode(3), "^ba$");
}

TEST_F(WendalSignalTest, ConsoleFlagStopsRoutingInterrupt) {
    // Status 10 would mean that routing did not work before the flag, and 11 that the child
    // outlived the real SIGINT. Death by SIGINT shows that the raised 2 was ignored and the system
    // default was back.
    EXPECT_EXIT(
        {
            wendal_signal(2, record);
            raise(SIGINT);
            wendal_DeliverSignals();
            if (g_calls != std::vector<int>{2}) _exit(10);
            wendal_signal(2, WENDAL_SIG_DFL);
            wendal_SetConsoleHandlerFlag();
            wendal_raise(2);  // the default for 2 is now to ignore it
            wendal_DeliverSignals();
            raise(SIGINT);  // back to the system's own default
            _exit(11);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(WendalSignalTest, InheritedIgnoreIsKept) {
    // SIGHUP is ignored before the first pass, and that pass must not take it over: the raise
    // leaves nothing pending and the child exits with 0.
    EXPECT_EXIT(
        {
            signal(SIGHUP, SIG_IGN);
            wendal_DeliverSignals();
            raise(SIGHUP);
            uint32_t pending = 0;
            wendal_sigpending(&pending);
            wendal_DeliverSignals();
            _exit(pending == 0 ? 0 : 10);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(WendalSignalTest, ConsoleFlagBeforeSetupRoutesNoConsoleSignal) {
    // With the flag set first, the handler recorded for 15 gets no real SIGTERM, so the system
    // default kills the child.
    EXPECT_EXIT(
        {
            wendal_SetConsoleHandlerFlag();
            wendal_signal(15, record);
            raise(SIGTERM);
            _exit(10);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

#ifndef NDEBUG
// The table and delivery belong to the main thread; debug builds check it.
TEST_F(WendalSignalTest, DeliveryOffMainThreadAsserts) {
    // The failed assertion aborts the whole child from the second thread, so the join does not
    // matter. The pattern leaves the expression and the line number open.
    EXPECT_DEATH(
        {
            std::thread t([] { wendal_DeliverSignals(); });
            t.join();
        },
        "Assertion failed: .*, file wendal/src/wd_signal, line [0-9]+");
}
#endif

}  // namespace
