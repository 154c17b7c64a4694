// interrupt: the console-event flag and the thread that turns SIGINT,
// SIGQUIT, SIGHUP and SIGTERM into console events. The signals stay blocked
// everywhere and are taken by sigwait on one thread, so handlers run in
// ordinary thread context and may print.
#define VRX_MODULE_PATH "src/os/interrupt"
#include "foundation/os/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/base/vrx_assert.h"
#include "foundation/os/msg.h"
#include "foundation/wendal/wd_signal.h"

namespace {

// The two atomics are read and written without the lock; mu guards handlers and thread_started.
struct InterruptState {
    std::atomic<int> flag{0};
    std::atomic<bool> ignore_ctrl_c{false};
    std::mutex mu;
    std::vector<interrupt_Handler_t> handlers;
    bool thread_started = false;
};

InterruptState& state() {
    static InterruptState s;
    return s;
}

// Returns either a literal or buf itself, so buf must outlive the use of the result. Sixteen bytes
// hold any 32-bit number: the longest, -2147483648, takes 12 with its NUL.
const char* event_name(int event, char* buf, std::size_t size) {
    switch (event) {
        case CTRL_C_EVENT:
            return "CTRL_C_EVENT";
        case CTRL_BREAK_EVENT:
            return "CTRL_BREAK_EVENT";
        case CTRL_CLOSE_EVENT:
            return "CTRL_CLOSE_EVENT";
        case CTRL_LOGOFF_EVENT:
            return "CTRL_LOGOFF_EVENT";
        case CTRL_SHUTDOWN_EVENT:
            return "CTRL_SHUTDOWN_EVENT";
        default:
            std::snprintf(buf, size, "%d", event);
            return buf;
    }
}

sigset_t console_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&set, sig);
    return set;
}

// SIGTERM, the one signal of the set without its own case, takes the default branch.
int event_of(int sig) {
    switch (sig) {
        case SIGINT:
            return CTRL_C_EVENT;
        case SIGQUIT:
            return CTRL_BREAK_EVENT;
        case SIGHUP:
            return CTRL_CLOSE_EVENT;
        default:
            return CTRL_SHUTDOWN_EVENT;
    }
}

// Order matters: the default disposition must be back before the signal is unblocked and raised,
// and raise() targets the calling thread, where the signal is still blocked. If the process
// survives, it exits with the shell's convention, e.g. 128 + 15 = 143 for SIGTERM.
[[noreturn]] void default_action(int sig) {
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);  // only when the default did not end the process
}

void wait_for_events() {
    InterruptState& s = state();
    sigset_t set = console_signals();
    while (true) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        // A blocked SIGINT stays pending even while ignored: drop it here.
        if (sig == SIGINT && s.ignore_ctrl_c.load()) continue;
        // Handlers run from a copy, outside the lock, so one may itself call interrupt_Install or
        // interrupt_Remove without deadlock. A handler removed after the copy can still get this
        // event.
        std::vector<interrupt_Handler_t> handlers;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            handlers = s.handlers;
        }
        bool handled = false;
        // Newest handler first, stopping at the first that returns exactly 1; any other value
        // passes the event on.
        for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it) {
            handled = (*it)(event_of(sig)) == 1;
        }
        if (!handled) default_action(sig);
    }
}

}  // namespace

int interrupt_CtrlHandler(int event) {
    char buf[16];
    Msg_Print(MSG_PLAIN, "\n*************** Caught %s ***************\n",
              event_name(event, buf, sizeof buf));
    interrupt_SetFlag();
    return 1;
}

// Declines close and logoff events, so a SIGHUP goes on to older handlers or ends in the default
// action.
int interrupt_CtrlHandlerShort(int event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_SHUTDOWN_EVENT) {
        return 0;
    }
    char buf[16];
    Msg_Print(MSG_PLAIN, "\n************** Caught %s **************\n",
              event_name(event, buf, sizeof buf));
    interrupt_SetFlag();
    return 1;
}

int interrupt_Install(interrupt_Handler_t handler) {
#ifndef NDEBUG
    VRX_ASSERT(gettid() == getpid());
#endif
    InterruptState& s = state();
    wendal_SetConsoleHandlerFlag();
    // The signal layer gave the signals their old dispositions back.
    if (s.ignore_ctrl_c.load()) signal(SIGINT, SIG_IGN);
    sigset_t set = console_signals();
    // Must come before the thread starts: a new thread inherits its creator's mask, and sigwait
    // needs the signals blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.thread_started) {
        try {
            std::thread(wait_for_events).detach();
        } catch (...) {
            return 0;
        }
        s.thread_started = true;
    }
    // A null handler only sets up the signals and the thread. The same handler may be registered
    // more than once.
    if (handler != nullptr) s.handlers.push_back(handler);
    return 1;
}

int interrupt_Remove(interrupt_Handler_t handler) {
    InterruptState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Searches from the newest end, so with {A, B, A} removing A leaves {A, B}.
    auto it = std::find(s.handlers.rbegin(), s.handlers.rend(), handler);
    if (it == s.handlers.rend()) return 0;
    // A reverse iterator's base() points one element past it, hence the step with next().
    s.handlers.erase(std::next(it).base());
    return 1;
}

void interrupt_SetFlag() { state().flag.store(1); }
void interrupt_ClearFlag() { state().flag.store(0); }
int interrupt_IsSet() { return state().flag.load(); }

// The atomic makes the waiting thread drop SIGINT, and interrupt_Install reads it to set SIG_IGN
// again.
void interrupt_IgnoreCtrlC() {
    state().ignore_ctrl_c.store(true);
    signal(SIGINT, SIG_IGN);
}
