// Wendal signals: numbered emulated signals that are made pending (by a real
// signal, wendal_raise, the child check or the alarm) and delivered only at
// safe points: the delivery passes that sleeps, waits and the RFC wait loop
// run. Handlers therefore run on the main thread, never inside a real signal
// handler.
//
// Real signals are routed at first use: SIGINT to 2 (while the console-
// handler flag is clear), SIGTERM 15, SIGUSR1 25, SIGUSR2 26, SIGHUP 27,
// SIGQUIT 28. Their catchers only count the arrival and write a byte to a
// wake-up pipe, so a wait that polls wendal_SignalWakeFd() ends at once. A
// real signal that the process inherited as ignored stays ignored.
//
// Valid numbers are 2, 4, 8, 11, 15 and 22-31; others give errno 22 and -1.
// The table, the emulated mask and delivery belong to the main thread. The
// emulated mask (bit n-1 for signal n) never touches the real one.
#pragma once

#include <cstdint>

using WendalSigFn = void (*)(int sig);
using WendalSigFn2 = void (*)(int sig, int info);  // info: the code given with signal 8

// A handler: the default action, ignore, or a one- or two-argument function.
struct WendalHandler {
    enum Kind : int32_t { Default, Ignore, Fn1, Fn2, Error } kind = Default;
    WendalSigFn fn1 = nullptr;
    WendalSigFn2 fn2 = nullptr;

    constexpr WendalHandler() = default;
    constexpr explicit WendalHandler(Kind k) : kind(k) {}
    constexpr WendalHandler(WendalSigFn f) : kind(f ? Fn1 : Default), fn1(f) {}
    constexpr WendalHandler(WendalSigFn2 f) : kind(f ? Fn2 : Default), fn2(f) {}
    friend constexpr bool operator==(const WendalHandler& a, const WendalHandler& b) {
        return a.kind == b.kind && a.fn1 == b.fn1 && a.fn2 == b.fn2;
    }
};

inline constexpr WendalHandler WENDAL_SIG_DFL{WendalHandler::Default};
inline constexpr WendalHandler WENDAL_SIG_IGN{WendalHandler::Ignore};
inline constexpr WendalHandler WENDAL_SIG_ERR{WendalHandler::Error};  // a refused call

enum : int32_t {
    WENDAL_SA_NOCHILDCALL = 1,  // signal 23 only: a finished child calls no handler
    WENDAL_SA_ONESHOT = 2,      // back to the default before the handler runs
    WENDAL_SA_INTERRUPT = 4,    // a run ends the current sleep or wait
};

struct WendalSigaction {
    WendalHandler handler;
    uint32_t mask = 0;
    int32_t flags = 0;
};

enum : int { WENDAL_SIG_BLOCK = 0, WENDAL_SIG_UNBLOCK = 1, WENDAL_SIG_SETMASK = 2 };

// Sets the handler and drops a pending arrival; the previous handler, or
// WENDAL_SIG_ERR with errno 22.
WendalHandler wendal_signal(int sig, WendalHandler handler);
int wendal_sigaction(int sig, const WendalSigaction* act, WendalSigaction* old);
int wendal_raise(int sig);
int wendal_sigprocmask(int how, const uint32_t* set, uint32_t* old);
uint32_t wendal_sigsetmask(uint32_t mask);
uint32_t wendal_sigblock(uint32_t bits);
int wendal_sighold(int sig);
int wendal_sigrelse(int sig);
int wendal_sigemptyset(uint32_t* set);
int wendal_sigfillset(uint32_t* set);
int wendal_sigaddset(uint32_t* set, int sig);
int wendal_sigdelset(uint32_t* set, int sig);
int wendal_sigismember(const uint32_t* set, int sig);
int wendal_sigpending(uint32_t* set);
int wendal_sigsuspend(uint32_t mask);
int wendal_pause();
// Seconds left of the previous alarm (rounded up), 0 when none; 0 disarms.
int wendal_alarm(int seconds);
void wendal_DeliverSignals();
int wendal_CheckInterrupted();
// Sleeps with delivery passes; 0 after the full time, else the seconds left
// (at least 1) when a handler that interrupts waits ran.
unsigned int wendal_sleep(unsigned int seconds);
// A console handler exists: SIGINT, SIGQUIT, SIGHUP and SIGTERM are left to
// it (routing stops, their real dispositions go back to the default).
void wendal_SetConsoleHandlerFlag();

// The read end of the wake-up pipe (-1 when set-up failed). Waits poll it
// together with what they wait for and then run a delivery pass.
int wendal_SignalWakeFd();
// The child check of each delivery pass (the process table's); null for none.
void wendal_SetChildCheck(void (*check)());
// Adds a hook that runs just before a default action ends the process,
// which skips atexit: for what must be put back or closed first (a
// terminal's settings, an open database). Hooks run last added first; one
// added again stays where it was. 1, or 0 for nil or when four are set.
int wendal_SetEndHook(void (*hook)());

namespace wendal {
// Clears the interrupted count, as every sleep and wait does at its start.
void clear_interrupted();
// Forgets the table, restores the real dispositions and closes the pipe.
void signal_reset_for_tests();
}  // namespace wendal
