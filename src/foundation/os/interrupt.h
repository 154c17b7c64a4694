// interrupt: turns console events into a flag that long-running work tests
// between steps. SIGINT is event 0 (Ctrl-C), SIGQUIT 1 (Ctrl-Break), SIGHUP 2
// (the console closed) and SIGTERM 6 (shutdown); event 5 (log-off) has no
// source on Linux.
//
// interrupt_Install must run on the main thread before any other thread
// starts: it blocks the four signals (later threads inherit the mask) and
// starts, once, a thread that waits for them and calls the installed
// handlers, last installed first, until one answers 1. Handlers therefore run
// on that thread, as console handlers do; they only print and set the flag.
// When none answers 1 the signal takes its default action, ending the
// process as the system would.
#pragma once

using interrupt_Handler_t = int (*)(int event);

inline constexpr int CTRL_C_EVENT = 0;
inline constexpr int CTRL_BREAK_EVENT = 1;
inline constexpr int CTRL_CLOSE_EVENT = 2;
inline constexpr int CTRL_LOGOFF_EVENT = 5;
inline constexpr int CTRL_SHUTDOWN_EVENT = 6;

// Prints the banner naming the event, sets the flag and answers 1.
int interrupt_CtrlHandler(int event);
// The same (one star fewer) for events 0, 1 and 6 only; others answer 0.
int interrupt_CtrlHandlerShort(int event);

// 1 on success, 0 when the handler thread cannot be started.
int interrupt_Install(interrupt_Handler_t handler);
int interrupt_Remove(interrupt_Handler_t handler);

void interrupt_SetFlag();
void interrupt_ClearFlag();
int interrupt_IsSet();

// Ctrl-C is ignored from now on (children inherit that); the other events
// still reach the handlers.
void interrupt_IgnoreCtrlC();
