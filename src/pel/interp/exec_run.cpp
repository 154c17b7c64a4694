// The dispatch loop: fetches each instruction, makes the checks its opcode
// row can express, calls the diagnostics hooks and dispatches through one
// switch generated from the opcode table. Also the execution contexts, the
// frame array and the process-wide interpreter state.
//
// The loop is quiet unless diagnostics are on: one word says whether the
// profiler or a test's hooks want each instruction; while it is clear the
// hooks are not called, and the commonest instructions on plain integer
// cells run in the loop itself (under a limit too, charged one by one). Those fast forms take only
// the case in which the handler could not fail and would leave exactly that result; anything else
// (another kind, a pointer, a modifier, a count at its limit) goes to the handler, which checks and
// reports as always.
#define VRX_MODULE_PATH "src/pel/exec"
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dutl.h"
#include "pel/interp/exec_limits.h"
#include "pel/interp/exec_priv.h"
#include "pel/interp/exec_prof.h"
#include "pel/interp/exec_trace.h"
#include "pel/interp/interp.h"

int exec_call_diag = 0;

const exec_row exec_rows[INST_NOPCODES] = {
#define OPCODE(code, id, name, handler, modes, flags, cells, reach, part) \
    {name, modes, flags, cells},
#include "pel/obj/opcodes.def"
#undef OPCODE
};

namespace {

constexpr const char* kReasons[] = {
#define X(id, text) text,
    EXEC_REASONS(X)
#undef X
};

struct ExecState {
    OSET* set = nullptr;
    XCON* current = nullptr;
    bool first_done = false;
    int nesting = 0;
    dval* popped[4] = {};
    int npopped = 0;
    exec_diag_hooks diag = *exec_diag_defaults();
    // Some hook wants every instruction: the loop then runs each one
    // through its handler with the hooks around it.
    int inst_diag = 0;
    // A limit is set: each instruction is charged before it runs, fast
    // forms one at a time.
    int limits = 0;
};

ExecState& st() {
    static ExecState s;
    return s;
}

int hook_track() { return exec_track_pointers(); }
int hook_move(const void* a, const void* b, const void* c) { return exec_move_pointers(a, b, c); }
int hook_invalidate(const void* a, const void* b) { return exec_invalidate_pointers(a, b); }

void check_xcon(const XCON* x) { VRX_ASSERT(x != nullptr && x->signature == XCON_SIGNATURE); }

}  // namespace

int exec_set_objset(OSET* set) {
    VRX_ASSERT(st().set == nullptr);
    st().set = set;
    static const dval_pointer_hooks hooks{hook_track, hook_move, hook_invalidate};
    dval_set_pointer_hooks(&hooks);
    interp_install_runner();
    return 1;
}

OSET* exec_get_objset() {
    VRX_ASSERT(st().set != nullptr);
    return st().set;
}

OSET* exec_peek_objset() { return st().set; }

XCON* exec_current_xcon() { return st().current; }
void exec_set_current_xcon(XCON* x) { st().current = x; }

void exec_set_diag_hooks(const exec_diag_hooks* h) {
    st().diag = h ? *h : exec_diag_hooks{};
    exec_diag_update();
}

void exec_diag_update() {
    ExecState& s = st();
    const exec_diag_hooks* d = exec_diag_defaults();
    // The default hooks are the profiler's, which do nothing while it is
    // off; hooks of a test's own always run.
    const bool own = (s.diag.before_inst && s.diag.before_inst != d->before_inst) ||
                     (s.diag.after_inst && s.diag.after_inst != d->after_inst);
    const bool prof = exec_prof_active() && (s.diag.before_inst || s.diag.after_inst);
    s.inst_diag = own || prof ? 1 : 0;
    s.limits = exec_limits_on();
    const bool own_calls = (s.diag.call && s.diag.call != d->call) ||
                           (s.diag.ret && s.diag.ret != d->ret) ||
                           (s.diag.end && s.diag.end != d->end);
    exec_call_diag = own_calls || exec_trace_calls_pending() || exec_prof_calls_pending() ? 1 : 0;
}

XCON* exec_new_xcon(MTXID mtx, int32_t objid, XSTK* stk) {
    if (!st().first_done) {
        st().first_done = true;
        if (st().diag.first_context) st().diag.first_context();
    }
    XCON* x = static_cast<XCON*>(mtx_alloc(mtx, sizeof(XCON)));
    if (x == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4310);
        return nullptr;
    }
    *x = XCON{};
    x->oset = st().set;
    x->objid = objid;
    x->stk = stk;
    x->fbase = 0;
    x->pc = -1;
    x->mtx = mtx;
    x->signature = XCON_SIGNATURE;
    return x;
}

XSTK* exec_xcon_xstk(const XCON* x) {
    check_xcon(x);
    return x->stk;
}
int32_t exec_xcon_objid(const XCON* x) {
    check_xcon(x);
    return x->objid;
}
const INST* exec_xcon_pc(const XCON* x) {
    check_xcon(x);
    if (x->code == nullptr || x->pc < 0 || x->pc >= x->code->used) return nullptr;
    return reinterpret_cast<const INST*>(x->code->data) + x->pc;
}
int exec_xcon_set_pc(XCON* x, const INST* i) {
    check_xcon(x);
    x->pc = x->code ? static_cast<int32_t>(i - reinterpret_cast<const INST*>(x->code->data)) : -1;
    return 1;
}

MTXID exec_xcon_mtx(XCON* x) {
    check_xcon(x);
    if (x->mtx != MTXID_BAD) return x->mtx;
    MTXID m = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (m == MTXID_BAD) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4310);
        return MTXID_BAD;
    }
    x->mtx = m;
    x->owns_mtx = 1;
    return m;
}

MTXID exec_fmtx(XCON* x) { return exec_xcon_mtx(x); }

int exec_free_xcon(XCON* x) {
    check_xcon(x);
    x->signature = 0;
    return 1;
}

const char* exec_reason_text(exec_reason r) { return kReasons[r]; }

int exec_bad(XCON* x, exec_reason r) { return exec_bad_text(x, exec_reason_text(r)); }

int exec_bad_text(XCON* x, const char* reason) {
    const char* mod = "(unknown)";
    if (x != nullptr && x->oset != nullptr) {
        if (OMOD* m = omgr_module(x->oset, x->objid)) mod = m->name;
    }
    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4312, {mod, x ? x->pc : -1, reason});
    return EXEC_FAIL;
}

void exec_note_popped(dval* tmp) {
    ExecState& s = st();
    if (s.npopped < 4) s.popped[s.npopped++] = tmp;
}

void exec_claim(OPND* d) {
    ExecState& s = st();
    for (int k = 0; k < s.npopped; ++k)
        if (s.popped[k] == d->cell) s.popped[k] = nullptr;
}

void exec_release_popped() {
    ExecState& s = st();
    for (int k = 0; k < s.npopped; ++k)
        if (s.popped[k] != nullptr) exec_free_cell(s.popped[k]);
    s.npopped = 0;
}

int exec_nest_enter() {
    if (st().nesting >= EXEC_MAXNEST) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1200);
        return 0;
    }
    ++st().nesting;
    return 1;
}
void exec_nest_leave() { --st().nesting; }

void exec_save(exec_saved* s) {
    s->current = st().current;
    std::memcpy(s->tmp, dval_state().tmp, sizeof s->tmp);
    s->nexttmp = dval_state().nexttmp;
    s->npopped = st().npopped;
    std::memcpy(s->popped, st().popped, sizeof s->popped);
    st().npopped = 0;
}

void exec_restore(const exec_saved* s) {
    st().current = s->current;
    std::memcpy(dval_state().tmp, s->tmp, sizeof s->tmp);
    dval_state().nexttmp = s->nexttmp;
    st().npopped = s->npopped;
    std::memcpy(st().popped, s->popped, sizeof s->popped);
}

namespace {

constexpr uint32_t kTypeBits = dval::BT_MASK | dval::GENERIC;

// The loop's checks of a row in one word: address-mode classes in the low
// half, the cells it needs above the frame in the high half. Every opcode
// byte has a word; one that is no opcode admits no mode.
constexpr uint32_t kGate[256] = {
#define OPCODE(code, id, name, handler, modes, flags, cells, reach, part) \
    (modes) | (static_cast<uint32_t>(cells) << 16),
#include "pel/obj/opcodes.def"
#undef OPCODE
};
constexpr uint32_t kIntCell = BT_INTEGER << dval::BT_SHIFT;
constexpr uint32_t kBoolCell = BT_BOOLEAN << dval::BT_SHIFT;

// An initialised integer that is no generic; it is not a pointer either.
inline bool plain_int(const dval* c) {
    return (c->header & (kTypeBits | dval::INIT)) == (kIntCell | dval::INIT);
}

inline void set_scalar(dval* c, uint32_t type, uint32_t v) {
    c->header = type | dval::INIT;
    c->utlval = MTXID_BAD;
    c->ptrval.word = v;
}

// What the fast forms keep of the running frame, in locals: the stack's
// cells (which never move) and depth, the frame's bounds and the instruction
// index. The depth goes back to the stack when the fast forms stop; a local
// is not reloaded after every cell written.
struct Quiet {
    dval* cells;
    int32_t depth;
    int32_t fbase;
    int32_t lowest;  // the first argument
    int32_t used;    // instructions of the code segment
    int32_t pc;
};

// The frame cell of a FRM operand without modifiers, inside the frame; nil
// otherwise (the handler then decodes and reports).
inline dval* frame_cell(Quiet& q, const INST* i, uint32_t adm) {
    if (adm & (AMF_OFF | AMF_INX)) return nullptr;
    const int64_t idx = static_cast<int64_t>(q.fbase) + inst_operand(i);
    if (idx < q.lowest || idx >= q.depth) return nullptr;
    return &q.cells[idx];
}

// The integer an IMM integer or a FRM cell holding one reads, in *v;
// false for every other operand.
inline bool int_operand(Quiet& q, const INST* i, uint32_t* v) {
    const uint32_t adm = inst_admode(i);
    switch ((adm >> 4) & 7u) {
        case AMT_IMMEDIATE:
            if (inst_mode(i) != BT_INTEGER) return false;
            *v = static_cast<uint32_t>(inst_operand(i));
            return true;
        case AMT_FRAME: {
            const dval* c = frame_cell(q, i, adm);
            if (c == nullptr || !plain_int(c)) return false;
            *v = static_cast<uint32_t>(c->ptrval.ival);
            return true;
        }
        default:
            return false;
    }
}

// The fast forms; false leaves everything as it was for the handler.
inline bool fast_push(Quiet& q, const INST* i) {
    const uint32_t adm = inst_admode(i);
    const dval* c = nullptr;
    switch ((adm >> 4) & 7u) {
        case AMT_IMMEDIATE: {
            uint32_t v = 0;
            if (!int_operand(q, i, &v) || q.depth >= XSTK_MAXCELLS) return false;
            set_scalar(&q.cells[q.depth++], kIntCell, v);
            ++q.pc;
            return true;
        }
        case AMT_FRAME:
            c = frame_cell(q, i, adm);
            // A word copy: no storage, no pointer to follow.
            if (c && (!(c->header & dval::INIT) || (c->header & (dval::ABSP | dval::RELP)) ||
                      (c->header & kTypeBits) == (BT_POINTER << dval::BT_SHIFT)))
                c = nullptr;
            break;
        default:
            break;
    }
    if (c == nullptr || q.depth >= XSTK_MAXCELLS) return false;
    q.cells[q.depth++] = *c;
    ++q.pc;
    return true;
}

template <Op op>
inline bool fast_binop(Quiet& q, const INST* i) {
    uint32_t a = 0;
    if (!int_operand(q, i, &a)) return false;
    dval* top = &q.cells[q.depth - 1];
    if (!plain_int(top) || (top->header & dval::ABSP)) return false;
    uint32_t b = static_cast<uint32_t>(top->ptrval.ival);
    if (inst_argbyte(i) == 1) std::swap(a, b);
    uint32_t v = 0;
    if (exec_int_binop(op, a, b, &v) != 1) return false;
    if (op == Op::NPADD) {
        if (q.depth >= XSTK_MAXCELLS) return false;
        top = &q.cells[q.depth++];
    }
    set_scalar(top, kIntCell, v);
    ++q.pc;
    return true;
}

template <Op op>
inline bool fast_compare(Quiet& q, const INST* i) {
    uint32_t operand = 0;
    if (!int_operand(q, i, &operand)) return false;
    dval* top = &q.cells[q.depth - 1];
    if (!plain_int(top) || (top->header & dval::ABSP)) return false;
    int32_t a = static_cast<int32_t>(operand), b = top->ptrval.ival;
    if (inst_argbyte(i) == 1) std::swap(a, b);
    bool v = false;
    switch (op) {
        case Op::LESS:
            v = a < b;
            break;
        case Op::GTR:
            v = a > b;
            break;
        case Op::LEQ:
            v = a <= b;
            break;
        case Op::GEQ:
            v = a >= b;
            break;
        case Op::EQUAL:
            v = a == b;
            break;
        default:
            v = a != b;
            break;
    }
    set_scalar(top, kBoolCell, v ? 1u : 0u);
    ++q.pc;
    return true;
}

inline bool fast_jump(Quiet& q, const INST* i) {
    const int64_t target = static_cast<int64_t>(q.pc) + inst_operand(i);
    if (target < 0 || target >= q.used) return false;
    const uint32_t cond = inst_argbyte(i);
    bool jump = true;
    if (cond == JC_TRUE || cond == JC_FALSE) {
        if (q.depth - q.fbase < 1) return false;
        const dval* t = &q.cells[q.depth - 1];
        if ((t->header & (kTypeBits | dval::INIT)) != (kBoolCell | dval::INIT) ||
            (t->header & dval::ABSP))
            return false;
        const bool b = t->ptrval.ival != 0;
        jump = cond == JC_TRUE ? b : !b;
        --q.depth;
    } else if (cond != JC_ALWAYS) {
        return false;
    }
    q.pc = jump ? static_cast<int32_t>(target) : q.pc + 1;
    return true;
}

// The integer frame cell (initialised or not) a FRM place names; nil
// otherwise.
inline dval* int_place(Quiet& q, const INST* i) {
    const uint32_t adm = inst_admode(i);
    if (((adm >> 4) & 7u) != AMT_FRAME) return nullptr;
    dval* c = frame_cell(q, i, adm);
    return c && (c->header & kTypeBits) == kIntCell ? c : nullptr;
}

template <Op op>
inline bool fast_assign(Quiet& q, const INST* i) {
    dval* dst = int_place(q, i);
    if (dst == nullptr) return false;
    dval* src = &q.cells[q.depth - 1];
    if ((src->header & kTypeBits) != kIntCell || (src->header & dval::ABSP)) return false;
    if (src->header & dval::RELP) return false;
    // A scalar's words move; the target keeps its slot bits (the value
    // library's rule for every kind without storage).
    if (src != dst) {
        dst->header = kIntCell | (src->header & dval::INIT) | (dst->header & dval::SLOT_MASK);
        dst->utlval = src->utlval;
        dst->ptrval.word = src->ptrval.word;
    }
    if (op == Op::PASSIGN) --q.depth;
    ++q.pc;
    return true;
}

template <Op op>
inline bool fast_incdec(Quiet& q, const INST* i) {
    dval* c = int_place(q, i);
    if (c == nullptr) return false;
    const bool push = op == Op::INC || op == Op::DEC;
    if (push && q.depth >= XSTK_MAXCELLS) return false;
    const uint32_t step = inst_argbyte(i), v = static_cast<uint32_t>(c->ptrval.ival);
    c->ptrval.word = op == Op::INC || op == Op::PINC ? v + step : v - step;
    c->header |= dval::INIT;
    if (push) {
        dval* t = &q.cells[q.depth++];
        *t = *c;
        t->utlval = MTXID_BAD;
    }
    ++q.pc;
    return true;
}

// The fast form of the instruction when it has one and its case holds.
inline bool fast_step(Quiet& q, const INST* i, Op op) {
    // Each form is made for its opcode: the operation is no second switch.
    switch (op) {
        case Op::PUSH:
            return fast_push(q, i);
#define FAST(id, form) \
    case Op::id:       \
        return form<Op::id>(q, i);
            FAST(ADD, fast_binop)
            FAST(NPADD, fast_binop)
            FAST(SUB, fast_binop)
            FAST(MUL, fast_binop)
            FAST(DIV, fast_binop)
            FAST(MOD, fast_binop)
            FAST(AND, fast_binop)
            FAST(OR, fast_binop)
            FAST(XOR, fast_binop)
            FAST(LESS, fast_compare)
            FAST(GTR, fast_compare)
            FAST(LEQ, fast_compare)
            FAST(GEQ, fast_compare)
            FAST(EQUAL, fast_compare)
            FAST(NEQ, fast_compare)
            FAST(ASSIGN, fast_assign)
            FAST(PASSIGN, fast_assign)
            FAST(INC, fast_incdec)
            FAST(PINC, fast_incdec)
            FAST(DEC, fast_incdec)
            FAST(PDEC, fast_incdec)
#undef FAST
        case Op::JUMP:
            return fast_jump(q, i);
        default:
            return false;
    }
}

}  // namespace

int exec_run(XCON* entry) {
    check_xcon(entry);
    ExecState& s = st();
    DvalState& ds = dval_state();
    XCON* x = entry;
    for (;;) {
        s.current = x;
        int r = EXEC_FAIL;
        const OSEG* seg = x->code;
        if (seg == nullptr || x->pc < 0 || x->pc >= seg->used) {
            exec_bad(x, R_PC);
            goto fail;
        }
        {
            const INST* i = reinterpret_cast<const INST*>(seg->data) + x->pc;
            uint32_t op = inst_opcode(i);
            if (op >= INST_NOPCODES) {
                exec_bad(x, R_OPCODE);
                goto fail;
            }
            const exec_row& row = exec_rows[op];
            if (!(row.modes & (1u << ((inst_admode(i) >> 4) & 7u)))) {
                exec_bad(x, R_MODE);
                goto fail;
            }
            if (x->stk->depth - x->fbase < row.cells) {
                exec_bad(x, R_CELLS);
                goto fail;
            }
            if (s.limits && !exec_limits_check(x, op)) goto fail;
            if (!s.inst_diag) {
                // Quiet: the fast forms run from locals until one does not
                // apply; that instruction then takes the full path below.
                XSTK* stk = x->stk;
                Quiet q{stk->cells, stk->depth, x->fbase, x->fbase - x->nargs, seg->used, x->pc};
                const INST* code = reinterpret_cast<const INST*>(seg->data);
                // The fast forms go on while the next index is below stop: under
                // a limit they stop after one.
                const uint32_t stop = s.limits ? 0u : static_cast<uint32_t>(seg->used);
                bool ran = false;
                // The instruction the fast forms stopped at passed the checks
                // above (and no limit is set): its handler runs here.
                bool gated = false;
                const INST* n = i;
                uint32_t nop = op;
                while (fast_step(q, n, static_cast<Op>(nop))) {
                    ran = true;
                    gated = false;
                    if (static_cast<uint32_t>(q.pc) >= stop) break;
                    n = code + q.pc;
                    nop = inst_opcode(n);
                    const uint32_t gate = kGate[nop];
                    if (!(gate & (1u << ((inst_admode(n) >> 4) & 7u))) ||
                        q.depth - q.fbase < static_cast<int32_t>(gate >> 16))
                        break;
                    gated = true;
                }
                if (ran) {
                    stk->depth = q.depth;
                    x->pc = q.pc;
                    if (!gated) continue;
                    i = n;
                    op = nop;
                }
                if (static_cast<Op>(op) == Op::FCALL) {
                    // Entering the callee decodes no operand.
                    if (ds.nexttmp) ds.nexttmp = 0;
                    XCON* c = exec_begin_call(x, i, 0);
                    if (c == nullptr) goto fail;
                    s.current = x = c;
                    continue;
                }
                if (static_cast<Op>(op) == Op::FRET) {
                    // The result is decoded at the return: it takes temporaries.
                    if (ds.nexttmp) ds.nexttmp = 0;
                    r = EXEC_RET;
                    goto done;
                }
            } else if (s.diag.before_inst) {
                s.diag.before_inst(x);
            }
            if (ds.nexttmp) ds.nexttmp = 0;
            s.npopped = 0;
            switch (static_cast<Op>(op)) {
#define OPCODE(code, id, name, handler, modes, flags, cells, reach, part) \
    case Op::id:                                                          \
        r = handler(x, i);                                                \
        break;
#include "pel/obj/opcodes.def"
#undef OPCODE
            }
            if (s.npopped) exec_release_popped();
            if (s.inst_diag && s.diag.after_inst) s.diag.after_inst(x);
        }
    done:
        switch (r) {
            case EXEC_NEXT:
                continue;
            case EXEC_CALL:
                x = s.current;  // the callee
                continue;
            case EXEC_RET: {
                if (x == entry) {
                    s.current = nullptr;
                    return 1;
                }
                XCON* caller = x->caller;
                const int ok = exec_finish_call(x);
                x = caller;
                if (!ok) goto fail;
                continue;
            }
            default:
                break;
        }
    fail:
        // Unwind to the entry, each frame reporting its position.
        if (s.diag.position) s.diag.position(x);
        while (x != entry) {
            XCON* caller = x->caller;
            exec_end_frame(x);
            x = caller;
            if (s.diag.position) s.diag.position(x);
        }
        s.current = nullptr;
        return 0;
    }
}

void exec_report_position(XCON* x) {
    if (st().diag.position) st().diag.position(x);
}
void exec_diag_call(XCON* callee) {
    if (st().diag.call) st().diag.call(callee);
}
void exec_diag_return(XCON* callee, const dval* result) {
    if (st().diag.ret) st().diag.ret(callee, result);
}
void exec_diag_end(XCON* callee) {
    if (st().diag.end) st().diag.end(callee);
}

int exec_unsupported(XCON* x, const INST* i) {
    (void)x;
    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4313, {inst_opcode_name(inst_opcode(i))});
    return EXEC_FAIL;
}

void exec_reset_for_tests() {
    st() = ExecState{};
    exec_call_diag = 0;
    exec_trace_reset_for_tests();
    exec_prof_reset_for_tests();
    exec_limits_reset_for_tests();
    dval_set_pointer_hooks(nullptr);
    interp_set_runner(nullptr);
    interp_reset_for_tests();
}
