// The dispatch loop: fetches each instruction, makes the checks its opcode
// row can express, calls the diagnostics hooks and dispatches through one
// switch generated from the opcode table. Also the execution contexts, the
// frame array and the process-wide interpreter state.
#define VRX_MODULE_PATH "src/pel/exec"
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dutl.h"
#include "pel/interp/exec_limits.h"
#include "pel/interp/exec_priv.h"
#include "pel/interp/exec_prof.h"
#include "pel/interp/exec_trace.h"
#include "pel/interp/interp.h"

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

void exec_set_diag_hooks(const exec_diag_hooks* h) { st().diag = h ? *h : exec_diag_hooks{}; }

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

int exec_run(XCON* entry) {
    check_xcon(entry);
    ExecState& s = st();
    XCON* x = entry;
    for (;;) {
        s.current = x;
        int r = EXEC_FAIL;
        const INST* i = nullptr;
        if (x->code == nullptr || x->pc < 0 || x->pc >= x->code->used) {
            exec_bad(x, R_PC);
            goto fail;
        }
        i = reinterpret_cast<const INST*>(x->code->data) + x->pc;
        {
            const uint32_t op = inst_opcode(i);
            if (op >= INST_NOPCODES) {
                exec_bad(x, R_OPCODE);
                goto fail;
            }
            const exec_row& row = exec_rows[op];
            if (!(row.modes & (1u << ((inst_admode(i) >> 4) & 7u)))) {
                exec_bad(x, R_MODE);
                goto fail;
            }
            if (exec_avail(x) < row.cells) {
                exec_bad(x, R_CELLS);
                goto fail;
            }
            if (exec_limits_on() && !exec_limits_check(x, op)) goto fail;
            dval_tmp_reset();
            s.npopped = 0;
            if (s.diag.before_inst) s.diag.before_inst(x);
            switch (static_cast<Op>(op)) {
#define OPCODE(code, id, name, handler, modes, flags, cells, reach, part) \
    case Op::id:                                                          \
        r = handler(x, i);                                                \
        break;
#include "pel/obj/opcodes.def"
#undef OPCODE
            }
            exec_release_popped();
            if (s.diag.after_inst) s.diag.after_inst(x);
        }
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
void exec_trace_call(XCON* callee) {
    if (st().diag.call) st().diag.call(callee);
}
void exec_trace_return(XCON* callee, const dval* result) {
    if (st().diag.ret) st().diag.ret(callee, result);
}
void exec_trace_end(XCON* callee) {
    if (st().diag.end) st().diag.end(callee);
}

int exec_unsupported(XCON* x, const INST* i) {
    (void)x;
    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4313, {inst_opcode_name(inst_opcode(i))});
    return EXEC_FAIL;
}

void exec_reset_for_tests() {
    st() = ExecState{};
    exec_trace_reset_for_tests();
    exec_prof_reset_for_tests();
    exec_limits_reset_for_tests();
    dval_set_pointer_hooks(nullptr);
    interp_set_runner(nullptr);
    interp_reset_for_tests();
}
