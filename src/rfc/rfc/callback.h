// Script callbacks for emulated signals and finished children. Events are
// noted by Wendal signal handlers (which run at safe points on the main
// thread) and the scripting functions are called later, once per pass of
// the RFC wait loop, as one-way remote calls to the process itself.
//
// Usage (an engine's start-up):
//     Rfc_set_loop_hook(Callback_deliver);
//     Callback_catch_children();
//     Callback_signal_notify(25, "mymod", "on_usr1");   // calls on_usr1(25, 25)
//     Callback_process_notify(pid, "mymod", "on_exit");  // calls on_exit(pid, status)
#pragma once

#include <sys/types.h>

#include <cstddef>

inline constexpr size_t CALLBACK_STACK_MAX = 128;  // unclaimed child statuses

// Registers module:function for signal sig, or with an empty module removes
// the registration. 1; 0 with errno 22 for 23 and for numbers the signal
// layer refuses (nothing is registered then).
int Callback_signal_notify(int sig, const char* module, const char* function);
// Registers module:function for the child's exit, taking a status already
// noted for it; an empty module removes. 1, or 0 when memory ran out (15300).
int Callback_process_notify(pid_t pid, const char* module, const char* function);
// Installs the child-exit handler (signal 23).
int Callback_catch_children();
// Waits for one child while serving signals (and RFC with polling on): its
// exit status word; 0xff00 when it is no child of this process.
int Callback_wait_child(pid_t pid);
void Callback_clear_child_stack();
// Forgets the stack entries of a pid (a new child may reuse it).
void Callback_forget_child(pid_t pid);
void Callback_set_rfc_polling(int on);
int Callback_get_rfc_polling();
// The wait loop's per-pass hook: delivers what is pending. 1.
int Callback_deliver();

// Tests: the child-status stack's size, pushing onto it as the child-exit
// handler does, and a clean module.
size_t callback_stack_size_for_tests();
void callback_push_status_for_tests(pid_t pid, int status);
void callback_reset_for_tests();
