// The call trace: the trace flag and the traced-function list, the one-time
// set-up at the first execution context, the value formats of trace lines,
// the filter that keeps password-carrying calls out of the log, and the
// writers of the "calling" and "return from" lines for script functions,
// built-in methods, remote calls and C calls.
//
//     exec_start_ftrace("m:f");                 // trace one function
//     if (exec_trace_wanted("m", "f")) ...      // flag or list, and the filter
//
// Lines go through Pelio_log_message on standard error (the personal log's
// route when one is set). A trace line never fails a call.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"
#include "pel/interp/exec.h"

int exec_start_trace();
int exec_stop_trace();
int exec_trace_is_set();
// 1 when added; 0 with 4303 for a name that is not known.
int exec_start_ftrace(const char* name);
int exec_stop_ftrace(const char* name);
int exec_ftrace_is_set(const char* name);
// A nil-ended array of copies of the listed names in mtx; nil with 4310.
char** exec_traced_funcs(MTXID mtx);
int exec_set_trace_length(int n);
int exec_get_trace_length();
int exec_start_dump();
int exec_stop_dump();
int exec_dump_is_set();

// The command line's trace switch with the module:function of its command;
// the set-up adds that name to the list.
void exec_set_trace_switch(const char* modfunc);

// The set-up of the first execution context (env, switch, signal 25).
void exec_trace_setup();

// Whether a call of module:function is traced: the flag or the list, and
// the filter. For built-in methods the module is the receiver type name.
int exec_trace_wanted(const char* module, const char* function);
// The filter alone: 0 for the calls whose arguments may hold passwords.
int exec_trace_allowed(const char* module, const char* function);

// The value format of a trace line appended to out; x resolves stack and
// segment pointers (nil: only absolute ones).
void exec_trace_value(std::string* out, XCON* x, const dval* c);

// 1 while a call may be traced or a traced frame is open: the loop then
// calls the call hooks.
int exec_trace_calls_pending();

// Script function calls (the interpreter's hooks).
void exec_trace_fcall(XCON* callee);
void exec_trace_fret(XCON* callee, const dval* result);
void exec_trace_fend(XCON* callee);

// Built-in methods: 1 when the call line was written, and then the return
// line must follow. receiver_bt is 7, 4, 13 or 14.
int exec_trace_method_call(XCON* x, uint32_t receiver_bt, uint32_t subop, const dval* receiver,
                           const dval* args, int nargs);
void exec_trace_method_return(XCON* x, uint32_t receiver_bt, uint32_t subop, const dval* receiver,
                              const dval* args, int nargs, const dval* result);

// Remote calls: "calling remote m:f(...)" and "return from f[: result]".
int exec_trace_remote_call(XCON* x, const char* module, const char* function, const dval* args,
                           int nargs);
void exec_trace_remote_return(XCON* x, const char* function, const dval* result);

// C calls, under the pseudo-module "C", written only while the flag is on.
int exec_trace_ccall_call(XCON* x, const char* function, const dval* args, int nargs);
void exec_trace_ccall_return(XCON* x, const char* function, const dval* args, int nargs,
                             const dval* result);

// The hook table of the trace, profiler and abort report.
const exec_diag_hooks* exec_diag_defaults();

// Tests: forgets the trace state (flag, list, depth, switch, set-up).
void exec_trace_reset_for_tests();
