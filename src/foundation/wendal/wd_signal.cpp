// Wendal signals. Real catchers touch only lock-free atomic counters and the
// wake-up pipe; everything else (the table, the mask, handlers, default
// actions) runs in delivery passes on the main thread.
#define VRX_MODULE_PATH "wendal/src/wd_signal"
#include "foundation/wendal/wd_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "foundation/base/main_thread.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/wendal/wd_clock.h"
#include "foundation/wendal/wd_ident.h"

namespace {

// One slot per emulated signal number. The pending count collapses on delivery: three arrivals
// before a pass give one handler call, since deliver() zeroes it.
struct Entry {
    WendalHandler handler;
    int32_t pending = 0;
    int32_t info = 0;
    uint32_t mask = 0;
    int32_t flags = 0;
};

struct Route {
    int real;
    int emulated;
    bool console;  // left to the console handler once it exists
};

constexpr Route kRoutes[] = {
    {SIGINT, 2, true},    {SIGTERM, 15, true}, {SIGUSR1, 25, false},
    {SIGUSR2, 26, false}, {SIGHUP, 27, true},  {SIGQUIT, 28, true},
};

// Written by the real catchers; read and cleared by delivery passes.
std::atomic<int32_t> g_arrived_real[32];
std::atomic<uint32_t> g_arrivals{0};
// The catcher's own copy of the pipe's write end, atomic because a real signal can read it at any
// instant. It is -1 before setup() and after a reset, and the catcher then skips the write.
std::atomic<int> g_wake_write{-1};
// An atomic that used a lock could deadlock when the signal interrupts the thread holding it, so
// the catcher depends on these two asserts.
static_assert(std::atomic<int32_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// Main-thread state. The catcher touches none of it, so plain fields are enough.
struct SignalState {
    bool set_up = false;
    bool setup_failed = false;
    Entry table[32];
    uint32_t mask = 0;
    bool console_flag = false;
    // Counts finished handlers that had WENDAL_SA_INTERRUPT. wendal_CheckInterrupted() turns it
    // into a single yes and clears it.
    int32_t interrupted = 0;
    int64_t alarm_ms = 0;  // 0: disarmed
    int wake_read = -1;
    void (*child_check)() = nullptr;
    // Run last added first: the engine's database close and the
    // console's terminal restore both need their turn.
    void (*end_hooks[4])() = {};
    // This array and saved are indexed by the real signal number, while table uses the emulated
    // one.
    bool routed[32] = {};
    struct sigaction saved[32];

    void reset_for_tests();
};

SignalState g_sig;

// Besides refusing unknown numbers, this keeps table indexes below 32 and the shift in bit() in
// range.
bool valid(int sig) {
    return sig == 2 || sig == 4 || sig == 8 || sig == 11 || sig == 15 || (sig >= 22 && sig <= 31);
}

uint32_t bit(int sig) { return 1u << (sig - 1); }

// Runs inside a real signal, so it is limited to lock-free atomics and write(). SIGUSR1, for
// example, adds one to slot 25, and collect() moves it on later.
void catcher(int real) {
    const int saved = errno;
    for (const Route& r : kRoutes) {
        if (r.real == real) g_arrived_real[r.emulated].fetch_add(1, std::memory_order_relaxed);
    }
    g_arrivals.fetch_add(1, std::memory_order_relaxed);
    const int fd = g_wake_write.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char b = 1;
        if (write(fd, &b, 1) < 0) {
            // A full pipe already wakes every waiter.
        }
    }
    // The signal may land between a failed call and its caller's look at errno, so the write must
    // leave no trace there.
    errno = saved;
}

void route(const Route& r) {
    struct sigaction old;
    if (sigaction(r.real, nullptr, &old) != 0) return;
    if (old.sa_handler == SIG_IGN) return;  // ignored by whoever started us: keep it so
    struct sigaction sa = {};
    sa.sa_handler = catcher;
    // Interrupted system calls that can restart do so. Waits are ended by the byte in the pipe
    // instead.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(r.real, &sa, &g_sig.saved[r.real]) == 0) g_sig.routed[r.real] = true;
}

// Gives the real signal back the disposition it had before it was routed.
void unroute(int real) {
    // Only signals that route() took over are put back, so one inherited as ignored is left alone.
    if (!g_sig.routed[real]) return;
    sigaction(real, &g_sig.saved[real], nullptr);
    g_sig.routed[real] = false;
}

// Runs once, from whichever public call comes first. A failure is remembered, and later calls fail
// with ENOMEM without trying again.
bool setup() {
    if (g_sig.set_up) return true;
    if (g_sig.setup_failed) {
        errno = ENOMEM;
        return false;
    }
    VRX_ASSERT_MAIN_THREAD();
    int fds[2];
    // Non-blocking matters at both ends: collect() reads until the pipe is empty, and the catcher
    // must not hang on a full one. Close-on-exec keeps both ends out of programs started by exec.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        g_sig.setup_failed = true;
        errno = ENOMEM;
        return false;
    }
    g_sig.wake_read = fds[0];
    // Stored before any catcher is installed, so the first real arrival can already wake a waiter.
    g_wake_write.store(fds[1]);
    for (auto& e : g_sig.table) e = Entry{};
    for (const Route& r : kRoutes) {
        if (!(r.console && g_sig.console_flag)) route(r);
    }
    g_sig.set_up = true;
    return true;
}

// Moves real arrivals into the table and empties the wake-up pipe.
void collect() {
    char buf[64];
    // Drain the pipe before taking the counts. A signal landing in between leaves its byte behind
    // and costs at most one needless wake-up. In the reverse order its byte could be swallowed
    // while its count stayed uncollected, and the next wait would sleep on.
    while (read(g_sig.wake_read, buf, sizeof buf) > 0) {
    }
    for (const Route& r : kRoutes) {
        // Reading and clearing in one step loses no arrival that comes between the two.
        const int32_t n = g_arrived_real[r.emulated].exchange(0, std::memory_order_relaxed);
        if (n > 0) g_sig.table[r.emulated].pending += n;
    }
}

[[noreturn]] void end_process() {
    // Hooks fill the slots from 0 upwards, so walking down runs the last added first.
    for (int k = 3; k >= 0; --k)
        if (g_sig.end_hooks[k] != nullptr) g_sig.end_hooks[k]();
    // _exit() does not flush stdio buffers, so output still held there is written out here.
    std::fflush(nullptr);
    _exit(3);
}

void default_action(int sig) {
    switch (sig) {
        case 11:
        case 23:
        case 29:
        case 30:
            return;
        case 24:
            std::fputs("Alarm clock\n", stderr);
            end_process();
        case 25:
        case 26:
            std::fprintf(stderr, "Signal %d\n", sig);
            end_process();
        case 2:
            // With a console handler present, an emulated 2 from wendal_raise() has no default
            // effect either.
            if (g_sig.console_flag) return;
            end_process();
        case 4:
        case 8:
        case 15:
        case 22:
        case 27:
        case 28:
        case 31:
            end_process();
        default:
            std::fprintf(stderr, "Unknown signal %d -- ignored\n", sig);
            return;
    }
}

void deliver(int sig) {
    Entry& e = g_sig.table[sig];
    // Handler, flags and info are copied first because the handler may itself call wendal_signal()
    // or wendal_sigaction() and overwrite this entry.
    const WendalHandler h = e.handler;
    const int32_t flags = e.flags;
    const int32_t info = e.info;
    e.pending = 0;  // an arrival while the handler runs counts for the next pass
    e.info = 0;
    switch (h.kind) {
        case WendalHandler::Ignore:
        case WendalHandler::Error:
            return;
        case WendalHandler::Default:
            default_action(sig);
            return;
        case WendalHandler::Fn1:
        case WendalHandler::Fn2:
            break;
    }
    // Done before the call, so a handler that installs itself again is not undone afterwards.
    if (flags & WENDAL_SA_ONESHOT) e.handler = WENDAL_SIG_DFL;
    if (sig == 23 && (flags & WENDAL_SA_NOCHILDCALL)) return;
    const uint32_t saved = g_sig.mask;
    // The signal's own bit is added, so a handler that sleeps, and so runs a nested delivery pass,
    // is not entered again for the same signal.
    g_sig.mask |= e.mask | bit(sig);
    if (h.kind == WendalHandler::Fn1) {
        h.fn1(sig);
    } else {
        h.fn2(sig, info);
    }
    // Puts back the mask from before the call, so changes the handler made to the mask do not
    // outlast it.
    g_sig.mask = saved;
    if (flags & WENDAL_SA_INTERRUPT) ++g_sig.interrupted;
}

int einval() {
    errno = EINVAL;
    return -1;
}

void SignalState::reset_for_tests() {
    // Real dispositions go back before the pipe is closed, so no catcher can write to a closed or
    // reused descriptor.
    for (const Route& r : kRoutes) {
        if (routed[r.real]) sigaction(r.real, &saved[r.real], nullptr);
        routed[r.real] = false;
        g_arrived_real[r.emulated].store(0);
    }
    const int w = g_wake_write.exchange(-1);
    if (w >= 0) close(w);
    if (wake_read >= 0) close(wake_read);
    g_arrivals.store(0);
    *this = SignalState{};
}

}  // namespace

WendalHandler wendal_signal(int sig, WendalHandler handler) {
    if (!valid(sig) || handler.kind == WendalHandler::Error) {
        errno = EINVAL;
        return WENDAL_SIG_ERR;
    }
    if (!setup()) return WENDAL_SIG_ERR;
    Entry& e = g_sig.table[sig];
    const WendalHandler old = e.handler;
    // Clears mask and flags too, so settings from an earlier wendal_sigaction() do not carry over
    // to the new handler.
    e = Entry{};
    e.handler = handler;
    return old;
}

int wendal_sigaction(int sig, const WendalSigaction* act, WendalSigaction* old) {
    if (!valid(sig)) return einval();
    if (act != nullptr && act->handler.kind == WendalHandler::Error) return einval();
    if (!setup()) return -1;
    Entry& e = g_sig.table[sig];
    if (old != nullptr) {
        old->handler = e.handler;
        old->mask = e.mask;
        old->flags = e.flags;
    }
    // With a null act this is a pure query and pending arrivals are kept.
    if (act != nullptr) {
        e.handler = act->handler;
        e.mask = act->mask;
        e.flags = act->flags;
        e.pending = 0;
        e.info = 0;
    }
    return 0;
}

// Only marks the signal. Its handler or default action runs in the next delivery pass that finds
// it unblocked.
int wendal_raise(int sig) {
    if (!valid(sig)) return einval();
    if (!setup()) return -1;
    g_arrivals.fetch_add(1, std::memory_order_relaxed);
    ++g_sig.table[sig].pending;
    return 0;
}

int wendal_sigprocmask(int how, const uint32_t* set, uint32_t* old) {
    if (how != WENDAL_SIG_BLOCK && how != WENDAL_SIG_UNBLOCK && how != WENDAL_SIG_SETMASK) {
        return einval();
    }
    // A null set is accepted only with WENDAL_SIG_SETMASK, where it means reading the mask without
    // changing it.
    if (set == nullptr && how != WENDAL_SIG_SETMASK) return einval();
    if (!setup()) return -1;
    if (old != nullptr) *old = g_sig.mask;
    if (set == nullptr) return 0;
    if (how == WENDAL_SIG_BLOCK) g_sig.mask |= *set;
    if (how == WENDAL_SIG_UNBLOCK) g_sig.mask &= ~*set;
    if (how == WENDAL_SIG_SETMASK) g_sig.mask = *set;
    return 0;
}

uint32_t wendal_sigsetmask(uint32_t mask) {
    // There is no way to report an error here, and the mask changes even when set-up fails.
    setup();
    const uint32_t old = g_sig.mask;
    g_sig.mask = mask;
    return old;
}

uint32_t wendal_sigblock(uint32_t bits) {
    setup();
    const uint32_t old = g_sig.mask;
    g_sig.mask |= bits;
    return old;
}

int wendal_sighold(int sig) {
    if (!valid(sig)) return einval();
    if (!setup()) return -1;
    g_sig.mask |= bit(sig);
    return 0;
}

int wendal_sigrelse(int sig) {
    if (!valid(sig)) return einval();
    if (!setup()) return -1;
    g_sig.mask &= ~bit(sig);
    return 0;
}

int wendal_sigemptyset(uint32_t* set) {
    if (set == nullptr) return einval();
    *set = 0;
    return 0;
}

int wendal_sigfillset(uint32_t* set) {
    if (set == nullptr) return einval();
    *set = 0xFFFFFFFFu;
    return 0;
}

int wendal_sigaddset(uint32_t* set, int sig) {
    if (set == nullptr || !valid(sig)) return einval();
    *set |= bit(sig);
    return 0;
}

int wendal_sigdelset(uint32_t* set, int sig) {
    if (set == nullptr || !valid(sig)) return einval();
    *set &= ~bit(sig);
    return 0;
}

int wendal_sigismember(const uint32_t* set, int sig) {
    if (set == nullptr || !valid(sig)) return einval();
    return (*set & bit(sig)) != 0 ? 1 : 0;
}

int wendal_sigpending(uint32_t* set) {
    if (set == nullptr) return einval();
    if (!setup()) return -1;
    // Brings in real arrivals not yet in the table. Blocked and unblocked signals are both
    // reported, and their bits are added to what the set already holds.
    collect();
    for (int s = 1; s < 32; ++s) {
        if (g_sig.table[s].pending > 0) *set |= bit(s);
    }
    return 0;
}

int wendal_pause() {
    if (!setup()) return -1;
    // A full second returns 0 and the loop goes on. Only a handler with WENDAL_SA_INTERRUPT makes
    // the sleep return at least 1 and ends the pause.
    while (wendal_sleep(1) == 0) {
    }
    errno = EINTR;
    return -1;
}

int wendal_sigsuspend(uint32_t mask) {
    if (!setup()) return -1;
    const uint32_t saved = g_sig.mask;
    g_sig.mask = mask;
    wendal_pause();
    g_sig.mask = saved;
    errno = EINTR;
    return -1;
}

int wendal_alarm(int seconds) {
    if (!setup()) return -1;
    const int64_t now = wendal::now_ms();
    int left = 0;
    if (g_sig.alarm_ms != 0 && g_sig.alarm_ms > now) {
        // Rounds up: 2500 ms left gives 3499 / 1000 = 3, and 1 ms left gives 1, so a running alarm
        // is never reported as 0.
        left = static_cast<int>((g_sig.alarm_ms - now + 999) / 1000);
    }
    g_sig.alarm_ms = seconds > 0 ? now + static_cast<int64_t>(seconds) * 1000 : 0;
    return left;
}

void wendal_DeliverSignals() {
    if (!setup()) return;
    VRX_ASSERT_MAIN_THREAD();
    // The child check and the alarm come before the scan, so what they raise can be delivered in
    // this same pass.
    if (g_sig.child_check != nullptr) g_sig.child_check();
    if (g_sig.alarm_ms != 0 && wendal::now_ms() >= g_sig.alarm_ms) {
        // Disarmed first, otherwise every later pass would raise 24 again.
        g_sig.alarm_ms = 0;
        wendal_raise(24);
    }
    collect();
    // Goes in ascending order. If the handler of 8 raises 15, that is delivered in this pass,
    // while a raised 2 waits for the next one. Blocked signals stay pending.
    for (int s = 1; s < 32; ++s) {
        if (g_sig.table[s].pending > 0 && (g_sig.mask & bit(s)) == 0) deliver(s);
    }
}

int wendal_CheckInterrupted() {
    wendal_DeliverSignals();
    if (g_sig.interrupted == 0) return 0;
    g_sig.interrupted = 0;
    return 1;
}

void wendal_SetConsoleHandlerFlag() {
    // The flag also covers a call made before set-up: setup() then leaves the console signals
    // unrouted.
    g_sig.console_flag = true;
    for (const Route& r : kRoutes) {
        if (r.console) unroute(r.real);
    }
}

int wendal_SignalWakeFd() { return setup() ? g_sig.wake_read : -1; }

void wendal_SetChildCheck(void (*check)()) { g_sig.child_check = check; }

int wendal_SetEndHook(void (*hook)()) {
    if (hook == nullptr) return 0;
    // Slots fill from the front without gaps, so a duplicate is found before the first free slot
    // is reached.
    for (auto*& h : g_sig.end_hooks) {
        if (h == hook) return 1;
        if (h == nullptr) {
            h = hook;
            return 1;
        }
    }
    return 0;
}

namespace wendal {
void clear_interrupted() { g_sig.interrupted = 0; }
void signal_reset_for_tests() { g_sig.reset_for_tests(); }
}  // namespace wendal

unsigned int wendal_sleep(unsigned int seconds) {
    if (seconds == 0) return 0;
    int64_t remaining = static_cast<int64_t>(seconds) * 1000;
    // A handler that ran before this call must not cut the new sleep short.
    wendal::clear_interrupted();
    for (;;) {
        if (remaining <= 0) return 0;
        if (wendal_CheckInterrupted()) {
            // Whole seconds, rounded down but at least 1: 2600 ms left gives 2, and 400 ms gives
            // 1, so an interrupted sleep differs from a completed one.
            const int64_t left = remaining / 1000;
            return left > 0 ? static_cast<unsigned int>(left) : 1;
        }
        const int64_t start = wendal::now_ms();
        // Short slices keep delivery passes coming, since a finished child or a due alarm is only
        // noticed inside a pass.
        wendal::wait_ms(static_cast<int>(std::min<int64_t>(100, remaining)));
        // Charges the time that really passed, so a wait that ends early or late does not distort
        // the total.
        remaining -= wendal::now_ms() - start;
    }
}
