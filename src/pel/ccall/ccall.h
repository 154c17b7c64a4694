// The C-call bridge: runs a CCALL or PCCALL instruction. It resolves the
// link once through the registry, checks and converts the arguments, calls
// the row's wrapper, converts its result and replaces the arguments on the
// stack by it. The trace goes through hooks that default to off.
#pragma once

#include <cstdint>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"
#include "pel/ccall/ccw.h"

struct XCON;
struct LINK;

// 1 when the wrapper ran (and pushed its result unless discard); 0 with
// its message pushed. mode is the instruction's ccmode.
int ccall_invoke(XCON* x, LINK* link, const char* modname, const char* funcname, int argc,
                 uint32_t mode, int discard);

using ccall_bridge_fn = int (*)(XCON* x, LINK* link, const char* modname, const char* funcname,
                                int argc, uint32_t mode, int discard);
// Tests: a bridge of their own in place of the registry; nil restores it.
void ccall_set_bridge_for_tests(ccall_bridge_fn fn);

// One argument into its code and value; arrays are built in mtx. 0 when
// an array cannot be built.
int ccall_from_dval(MTXID mtx, dval* cell, uint8_t* code, CCallValue* value);
// The result as a value cell in the result's context; 0 with 3903/3904
// (or an allocation message) pushed.
int ccall_to_dval(const CCallResult* r, uint32_t ccmode, dval* out);

// Ends the running script with 3906 after the current C call returns.
void ccall_request_abort();

// The trace's C-call lines (pseudo-module "C"). call answers 1 when it
// wrote the entry line; ret gets nil for a result kept out of the trace.
struct ccall_trace_hooks {
    int (*call)(XCON* x, const char* function, const dval* args, int nargs);
    void (*ret)(XCON* x, const char* function, const dval* args, int nargs, const dval* result);
};
// Nil restores the default: the interpreter's trace writers, which write
// only while the trace is on for the call.
void ccall_set_trace_hooks(const ccall_trace_hooks* hooks);

// The errno the last C function left (put back before the next one runs).
int ccall_saved_errno();

// Tests: forgets the abort flag, the saved errno and the hooks.
void ccall_reset_for_tests();
