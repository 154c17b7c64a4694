// The interpreter: execution contexts, the dispatch loop, operand decoding
// and pointer values, and the calls between script functions.
//
//     exec_set_objset(set);                 // once; installs the seam runner
//     XCON* x = exec_new_xcon(call_mtx, objid, stack);
//     exec_call(x, &fcall, 1);              // runs a function to its FRET
//
// Script-to-script calls add no C frames: the callee's context goes on a
// frame array whose entries never move, the loop continues in the callee
// and its FRET finishes the call.
#pragma once

#include <cstdint>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"
#include "pel/interp/omgr.h"
#include "pel/interp/xstk.h"
#include "pel/obj/inst.h"
#include "pel/obj/link.h"

inline constexpr uint32_t XCON_SIGNATURE = 0x58434f4e;
inline constexpr int32_t EXEC_MAXFRAMES = 65535;
inline constexpr int EXEC_MAXNEST = 200;

struct XCON {
    OSET* oset;
    int32_t objid;
    XSTK* stk;
    int32_t fbase;  // index of the first cell above the arguments
    OSEG* code;
    int32_t pc;  // instruction index
    MTXID mtx;   // opened on first use; the call context for the outermost
    XCON* caller;
    uint32_t signature;
    // What the call that made this context needs at its return.
    int32_t nargs;
    int pfcall;
    int locked;  // the code segment of objid was locked for the call
    int owns_mtx;
};

// Location kinds of a decoded operand.
enum { OL_IMMEDIATE = 1, OL_STACK = 2, OL_SEGMENT = 3, OL_ABSOLUTE = 4 };

struct OPND {
    int loc;
    dval* cell;
    int32_t objid;
    int32_t segref;
    int32_t stkidx;  // stack cell index for OL_STACK
    int tmp;         // cell is a temporary copy of the stack cell
};

int exec_set_objset(OSET* set);
OSET* exec_get_objset();
// The set, or nil before exec_set_objset.
OSET* exec_peek_objset();
// nil until an instruction runs.
XCON* exec_current_xcon();
void exec_set_current_xcon(XCON* x);

XCON* exec_new_xcon(MTXID mtx, int32_t objid, XSTK* stk);
XSTK* exec_xcon_xstk(const XCON* x);
int32_t exec_xcon_objid(const XCON* x);
// The record of the current instruction.
const INST* exec_xcon_pc(const XCON* x);
int exec_xcon_set_pc(XCON* x, const INST* i);
MTXID exec_xcon_mtx(XCON* x);
int exec_free_xcon(XCON* x);

// Runs from the context's pc until its FRET (1) or a failure (0).
int exec_run(XCON* x);
// Runs one FCALL/PFCALL instruction with the caller's stack as it stands.
int exec_call(XCON* caller, const INST* call, int check);

int exec_operand(OPND* d, XCON* x, const INST* i, int pop, int uninit);
int exec_stack_operand(OPND* d, XCON* x, int32_t ptr, int pop, int uninit);
dval* exec_deref(XCON* x, dval* cell);
int exec_push_pointer(XCON* x, const OPND* d, int reg);
int exec_pop_cells(XSTK* s, int32_t n);
int exec_track_pointers();
int exec_move_pointers(const void* old_first, const void* old_last, const void* new_first);
int exec_invalidate_pointers(const void* first, const void* last);

// Link resolution; 1 or 0 with 4304/4305/4314.
int exec_link_func(OSET* set, int32_t objid, LINK* l, const char* modname, const char* funcname);
int exec_link_data(OSET* set, int32_t objid, LINK* l);

// The diagnostics hooks of the trace and profiler; nil does nothing.
struct exec_diag_hooks {
    void (*first_context)();
    void (*before_inst)(XCON* x);
    void (*after_inst)(XCON* x);
    void (*call)(XCON* callee);
    // result: the cell handed to the caller, nil for PFCALL or a failure;
    // called while the arguments still stand.
    void (*ret)(XCON* callee, const dval* result);
    void (*end)(XCON* callee);  // every frame's end, also when unwinding
    void (*position)(XCON* x);
};
void exec_set_diag_hooks(const exec_diag_hooks* h);

// Nesting of calls from C while a script runs (200 at most).
int exec_nest_enter();
void exec_nest_leave();

// What a nested call saves and restores around itself.
struct exec_saved {
    XCON* current;
    dval tmp[MAX_TMP_DVALS];
    int nexttmp;
    int npopped;
    dval* popped[4];
    int32_t frame_base;
};
void exec_save(exec_saved* s);
void exec_restore(const exec_saved* s);

// Tests: uninstalls the runner and the pointer hooks, forgets the set.
void exec_reset_for_tests();
