// What the exec_* files share: the handler contract, the opcode rows, the
// reasons of message 4312 and the small stack helpers.
#pragma once

#include <cstdint>

#include "foundation/value/dutl.h"
#include "pel/interp/exec.h"

// Handler results.
enum { EXEC_FAIL = 0, EXEC_NEXT = 1, EXEC_CALL = 2, EXEC_RET = 3 };

// Address-mode classes accepted by a row.
enum : uint32_t {
    M_UNK = 1u << 0,
    M_IMM = 1u << 1,
    M_STK = 1u << 2,
    M_FRM = 1u << 3,
    M_REL = 1u << 4,
    M_SEG = 1u << 5,
    M_PLACE = M_STK | M_FRM | M_SEG,
    M_DATA = M_IMM | M_PLACE,
    M_ANY = M_UNK | M_DATA | M_REL,
};
enum : uint32_t { D_READ = 1, D_UNINIT = 2, D_WRITE = 4 };

struct exec_row {
    const char* name;
    uint32_t modes;
    uint32_t flags;
    int32_t cells;
};
extern const exec_row exec_rows[INST_NOPCODES];

// Reasons of 4312, one table.
#define EXEC_REASONS(X)                               \
    X(R_PC, "instruction outside the code segment")   \
    X(R_OPCODE, "not an opcode")                      \
    X(R_MODE, "address mode not accepted")            \
    X(R_CELLS, "too few cells above the frame")       \
    X(R_IMM, "immediate of that kind")                \
    X(R_STK, "stack operand beyond the depth")        \
    X(R_FRM, "frame operand outside the frame")       \
    X(R_SEG, "segment reference outside its segment") \
    X(R_LINK, "link of the wrong kind")               \
    X(R_SYMBOL, "symbol naming no record")            \
    X(R_OFF, "member offset outside a composite")     \
    X(R_INX, "index on a value that has no elements") \
    X(R_INDEX, "index that is not an integer")        \
    X(R_PTR, "pointer cell without a kind")           \
    X(R_PTR2, "pointer to a pointer")                 \
    X(R_GONE, "pointer into a module that is gone")   \
    X(R_KIND, "operand of the wrong kind")            \
    X(R_COND, "jump condition")                       \
    X(R_COUNT, "count outside its range")             \
    X(R_TEMP, "write to a temporary")                 \
    X(R_SUBOP, "sub-operation")                       \
    X(R_CAST, "conversion between these kinds")

enum exec_reason {
#define X(id, text) id,
    EXEC_REASONS(X)
#undef X
};

// Pushes 4312 for the running instruction; returns EXEC_FAIL.
int exec_bad(XCON* x, exec_reason r);
// The same with a reason text of the caller's.
int exec_bad_text(XCON* x, const char* reason);
const char* exec_reason_text(exec_reason r);

// Handlers.
#define OPCODE(code, id, name, handler, modes, flags, cells, reach, part) \
    int handler(XCON* x, const INST* i);
#include "pel/obj/opcodes.def"
#undef OPCODE

// Recomputes the loop's word that says whether the hooks or limits want
// every instruction; called when the hooks, the profiler or a limit change.
void exec_diag_update();

// Decodes the instruction's operand with its row's flags (pop for reads).
int exec_row_operand(OPND* d, XCON* x, const INST* i);
// A popped stack operand owns its payload until the instruction ends;
// claiming it (the payload moved elsewhere) keeps it from being freed.
void exec_claim(OPND* d);
void exec_note_popped(dval* tmp);
void exec_release_popped();

// Stack helpers for handlers.
inline int32_t exec_avail(const XCON* x) { return x->stk->depth - x->fbase; }
inline dval* exec_top(XCON* x) { return &x->stk->cells[x->stk->depth - 1]; }
inline dval* exec_below(XCON* x, int32_t n) { return &x->stk->cells[x->stk->depth - 1 - n]; }
// The function's context (opened on first use); MTXID_BAD with 4310.
MTXID exec_fmtx(XCON* x);
// Frees what an owning cell holds (not pointers). Inline: every pop and
// replacement asks.
inline int exec_owns(const dval* c) {
    if ((c->header & (dval::BT_MASK | dval::GENERIC)) == (BT_POINTER << dval::BT_SHIFT)) return 0;
    return (c->header & dval::INIT) && (c->header & dval::ABSP) && c->ptrval.pval != nullptr;
}
inline void exec_free_cell(dval* c) {
    if (exec_owns(c)) dutl_free(c);
}
// Pushes a copy of the cell's words; nil with 1200.
inline dval* exec_push(XCON* x, const dval* c) {
    XSTK* s = x->stk;
    dval* slot = s->depth < XSTK_MAXCELLS ? &s->cells[s->depth++] : xstk_push_void(s);
    if (slot != nullptr) *slot = *c;
    return slot;
}
// Replaces the top cell, freeing what it owned.
inline void exec_replace_top(XCON* x, const dval* c) {
    dval* t = exec_top(x);
    exec_free_cell(t);
    *t = *c;
}
// Deep copy into mtx with the value library's asserted pairs checked.
int exec_copy(XCON* x, MTXID mtx, const dval* src, dval* dst);

// A pointer to a module's data cell: the segment reference in the low word,
// the slot's generation in the high word and the object id in utlval, so a
// module removed (and its slot reused) is noticed at the follow.
dval exec_sinx_pointer(OSET* set, int32_t objid, int32_t segref);
// 1 when the pointer's module is the one it was made in.
int exec_sinx_current(OSET* set, const dval* p);

// Array and table methods (exec_array.cpp): the receiver fetched with the
// method's own uninitialised rule, then its arguments followed and checked
// against the method table's row. args[k] is the k-th argument (first
// deepest); recv is the container cell itself, never a temporary.
struct tinst_meth;
int exec_container_receiver(XCON* x, const INST* i, uint32_t bt, int uninit, dval** recv);
int exec_container_args(XCON* x, const tinst_meth* m, const dval* recv, int nargs, dval** args);
// Pops the argument cells and pushes the result when push is set (freeing
// it otherwise); moves the pc on.
int exec_finish_method(XCON* x, int32_t popped, bool push, dval* res);

// The trace of one array or table method (exec_trace.cpp): the call line
// once receiver and arguments stand, the return line by done() before the
// arguments are popped; a method that fails between the two only lowers the
// trace depth again.
class exec_method_trace {
  public:
    exec_method_trace(XCON* x, uint32_t bt, uint32_t code, const dval* recv, dval* const* args,
                      int nargs);
    ~exec_method_trace();
    exec_method_trace(const exec_method_trace&) = delete;
    exec_method_trace& operator=(const exec_method_trace&) = delete;
    void done(const dval* result);

  private:
    XCON* x_;
    uint32_t bt_, code_;
    const dval* recv_;
    dval args_[9] = {};  // shallow views for the line, TINST_MAXARGS of them
    int nargs_;
    bool open_ = false;
};
// An integer operation in uint32_t, so overflow wraps (INT32_MIN / -1
// gives INT32_MIN, its remainder 0): 1 with *v, 0 for a division by zero,
// -1 for an opcode that is no integer operation.
inline int exec_int_binop(Op op, uint32_t a, uint32_t b, uint32_t* v) {
    switch (op) {
        case Op::ADD:
        case Op::NPADD:
            *v = a + b;
            return 1;
        case Op::SUB:
            *v = a - b;
            return 1;
        case Op::MUL:
            *v = a * b;
            return 1;
        case Op::DIV:
        case Op::MOD: {
            if (b == 0) return 0;
            const int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
            if (sa == INT32_MIN && sb == -1)
                *v = op == Op::DIV ? a : 0;
            else
                *v = static_cast<uint32_t>(op == Op::DIV ? sa / sb : sa % sb);
            return 1;
        }
        case Op::AND:
            *v = a & b;
            return 1;
        case Op::OR:
            *v = a | b;
            return 1;
        case Op::XOR:
            *v = a ^ b;
            return 1;
        default:
            return -1;
    }
}

inline dval exec_int_cell(uint32_t bt, int32_t v) {
    dval r{};
    dval_set(&r, bt, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(v));
    return r;
}

// Calls (exec_call.cpp).
// The module and function names of a function link's symbols; false with
// 4312 pushed.
bool exec_link_names(OSET* set, int32_t objid, const LINK* l, const char** mod, const char** fn);
XCON* exec_begin_call(XCON* caller, const INST* i, int check);
int exec_finish_call(XCON* callee);
void exec_end_frame(XCON* callee);
// The diagnostics points (nothing until the trace fills the hooks). Every
// call passes the calls' points: they test one word before the hooks.
void exec_report_position(XCON* x);
// Set while the trace, the profiler or a test's hooks want the calls.
extern int exec_call_diag;
void exec_diag_call(XCON* callee);
void exec_diag_return(XCON* callee, const dval* result);
void exec_diag_end(XCON* callee);
inline void exec_trace_call(XCON* callee) {
    if (exec_call_diag) exec_diag_call(callee);
}
inline void exec_trace_return(XCON* callee, const dval* result) {
    if (exec_call_diag) exec_diag_return(callee, result);
}
inline void exec_trace_end(XCON* callee) {
    if (exec_call_diag) exec_diag_end(callee);
}
// Frames of one call from C count from its base.
int32_t exec_enter_call_base();
void exec_leave_call_base(int32_t old);
