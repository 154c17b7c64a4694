// Calls between script functions: the frame array, the call instruction's
// two halves (entering the callee, and finishing at its FRET), the result
// cell, the argument-modified check, link resolution and CCALL.
#define VRX_MODULE_PATH "src/pel/exec"
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dutl.h"
#include "pel/ccall/ccall.h"
#include "pel/interp/exec_priv.h"
#include "pel/interp/interp.h"
#include "pel/obj/dsym.h"
#include "pel/obj/fsym.h"
#include "pel/obj/msym.h"

namespace {

// Frames per chunk. Frame index 2050 is slot 2 of chunk 2, as 2050 / 1024 is 2 with remainder 2.
constexpr size_t kChunk = 1024;

// Argument cells as they stood before a checked call, starting at stack index first. They are raw
// copies for comparison and own nothing.
struct ArgCheck {
    XCON* callee = nullptr;
    int32_t n = 0;
    int32_t first = 0;
    dval cells[INTERP_MAXARGS];
};

// State shared by all calls. The first used frames are live and end in reverse order; call_base is
// the value of used from which the depth limit is counted. The check pointer refers to a record on
// the C++ stack of a running exec_call, which restores the earlier pointer before it returns.
struct CallState {
    std::vector<std::unique_ptr<XCON[]>> chunks;
    int32_t used = 0;
    int32_t call_base = 0;
    ArgCheck* check = nullptr;
};

// Constant-initialised: every call reaches it, with no guard to test.
constinit CallState g_calls;

inline CallState& cs() { return g_calls; }

// Frames come from a pool of chunks that only grows: a frame's storage is
// reused by the next call at its depth.
[[gnu::noinline]] void grow_frames(CallState& s, size_t chunk) {
    while (s.chunks.size() <= chunk) s.chunks.push_back(std::make_unique<XCON[]>(kChunk));
}

// Each chunk is a separate allocation, so growing the vector moves only the chunk pointers. XCON
// pointers held by running calls stay valid.
inline XCON* frame_at(CallState& s, int32_t i) {
    const size_t n = static_cast<size_t>(i);
    if (s.chunks.size() <= n / kChunk) [[unlikely]]
        grow_frames(s, n / kChunk);
    return &s.chunks[n / kChunk][n % kChunk];
}

// Goes from the reference to a symbol record, from there to a name index, and from there to the
// text in the strings segment of the same module. Null comes back when a segment or record is
// absent or the reference names a different segment.
const char* symbol_name(OSET* set, int32_t objid, int32_t segid, int32_t ref) {
    OSEG* strings = omgr_seg(set, objid, OSID_STRINGS);
    OSEG* seg = omgr_seg(set, objid, segid);
    if (strings == nullptr || seg == nullptr || oseg_ref_segid(ref) != segid) return nullptr;
    void* rec = oseg_elem_ref(seg, ref);
    if (rec == nullptr) return nullptr;
    int32_t name = -1;
    if (segid == OSID_MSYM) name = msym_name(static_cast<MSYM*>(rec));
    if (segid == OSID_FSYM) name = fsym_name(static_cast<FSYM*>(rec));
    if (segid == OSID_DSYM) name = dsym_name(static_cast<DSYM*>(rec));
    return oseg_name(strings, name);
}

// The lsym_seg argument selects function or data symbols for the second name. With no frame passed
// in, a failure is reported against the current one.
bool link_names(OSET* set, int32_t objid, const LINK* l, int32_t lsym_seg, const char** mod,
                const char** fn) {
    *mod = symbol_name(set, objid, OSID_MSYM, link_msym(l));
    *fn = symbol_name(set, objid, lsym_seg, link_lsym(l));
    if (*mod == nullptr || *fn == nullptr) {
        exec_bad(exec_current_xcon(), R_SYMBOL);
        return false;
    }
    return true;
}

// A resolved link stays good while its module's slot holds the generation
// it was resolved in: then it is neither looked up nor checked again.
bool link_stale(OSET* set, const LINK* l) {
    if (!link_is_linked(l)) return true;
    // The slot index is checked against nextent, and the slot for null, before the generations are
    // compared. A module replaced in the same slot shows up as a different generation.
    const int32_t t = link_target_module(l);
    return t < 0 || t >= set->nextent || set->slots[static_cast<size_t>(t)] == nullptr ||
           l->generation != set->generations[static_cast<size_t>(t)];
}

// The result of a FRET whose operand is a plain cell (no pointer to follow,
// no storage to move, no modifier): its words; false for the full steps.
bool plain_result(XCON* callee, const INST* fret, dval* out) {
    const uint32_t adm = inst_admode(fret);
    if (adm & (AMF_OFF | AMF_INX)) return false;
    XSTK* s = callee->stk;
    int64_t idx = 0;
    switch ((adm >> 4) & 7u) {
        case AMT_STACK: {
            const int32_t w = inst_operand(fret);
            // Stack operands count down from the top: with depth 10, operand 2 gives index 7.
            // Negative operands are taken as 0.
            idx = static_cast<int64_t>(s->depth) - 1 - (w < 0 ? 0 : w);
            if (idx < 0) return false;
            break;
        }
        case AMT_FRAME:
            idx = static_cast<int64_t>(callee->fbase) + inst_operand(fret);
            // Arguments lie directly below fbase, so with fbase 20 and three arguments the lowest
            // index accepted is 17.
            if (idx < callee->fbase - callee->nargs || idx >= s->depth) return false;
            break;
        default:
            return false;
    }
    const dval* c = &s->cells[idx];
    // Cells with storage behind them, and pointers not wrapped as generic, go back to result_cell,
    // which decides between copying, moving and pointing.
    if (!(c->header & dval::INIT) || (c->header & (dval::ABSP | dval::RELP)) ||
        (c->header & (dval::BT_MASK | dval::GENERIC)) == (BT_POINTER << dval::BT_SHIFT))
        return false;
    *out = *c;
    return true;
}

void print_modified(const ArgCheck& c, XCON* x) {
    for (int32_t k = 0; k < c.n; ++k) {
        const dval& b = c.cells[k];
        const dval& a = x->stk->cells[c.first + k];
        // Cells uninitialised before the call are skipped. The comparison covers the words of the
        // cell itself, not the contents a pointer leads to.
        if (!(b.header & dval::INIT) || std::memcmp(&a, &b, sizeof a) == 0) continue;
        std::fprintf(stderr, "Error -- argument %d has been modified\n", k + 1);
        std::fprintf(stderr, "DVAL dump (before - after):\n");
        std::fprintf(stderr, "filler: %X %X\n", b.header & 0xFFFFu, a.header & 0xFFFFu);
        std::fprintf(stderr, "flags: %X %X\n", (b.header >> 16) & 0x7Fu, (a.header >> 16) & 0x7Fu);
        std::fprintf(stderr, "generic: %X %X\n", (b.header >> 23) & 1u, (a.header >> 23) & 1u);
        std::fprintf(stderr, "basetype: %X %X\n", b.header >> 24, a.header >> 24);
        std::fprintf(stderr, "utlval: %X %X\n", static_cast<unsigned>(b.utlval),
                     static_cast<unsigned>(a.utlval));
        std::fprintf(stderr, "ptrval: %llX %llX\n", static_cast<unsigned long long>(b.ptrval.word),
                     static_cast<unsigned long long>(a.ptrval.word));
        std::fflush(stderr);
        // Only what the report pushes is printed; the caller's frames stay.
        const int tag = etag_new();
        exec_report_position(x);
        emi_flush(tag);
        etag_free(tag);
    }
}

// The cell a returning function hands its caller (steps of the result).
int result_cell(XCON* callee, const INST* fret, dval* out, int32_t* stack_target) {
    const uint32_t cls = (inst_admode(fret) >> 4) & 7u;
    if (cls == 0 || (cls == AMT_IMMEDIATE && inst_mode(fret) == 0)) {
        dval_set(out, BT_GENERIC, dval::INIT >> 16, MTXID_BAD, 0);
        return 1;
    }
    if (plain_result(callee, fret, out)) return 1;
    OPND d;
    if (!exec_operand(&d, callee, fret, 0, 0)) return 0;
    const dval* c = d.cell;
    if (!(c->header & (dval::ABSP | dval::RELP))) {
        *out = *c;
        return 1;
    }
    XCON* caller = callee->caller;
    dval p{};
    switch (d.loc) {
        case OL_STACK: {
            const int32_t idx = d.stkidx;
            // The cell belongs to the callee or its direct caller, or the caller is the outermost
            // frame, so the result is handed over as a value rather than as a pointer into the
            // stack.
            if (caller->caller == nullptr || idx >= caller->fbase) {
                // The contents go to the caller's mtx, since exec_end_frame may close the
                // callee's.
                const MTXID m = exec_xcon_mtx(caller);
                if (m == MTXID_BAD) return 0;
                dval* real = &callee->stk->cells[idx];
                *out = dval{};
                // Cells below the callee's base, such as arguments, and relative cells are copied,
                // leaving the originals in place. The callee's own cells are about to vanish and
                // can be moved.
                if (idx < callee->fbase || (real->header & dval::RELP))
                    return exec_copy(callee, m, real, out);
                return dutl_move(m, real, out);
            }
            // The cell lies in an older frame that outlives this return, so a relative pointer is
            // enough. Its offset depends on where the result lands, which exec_finish_call knows
            // only after the pops.
            dval_set(&p, BT_POINTER, (dval::INIT | dval::RELP) >> 16, MTXID_BAD, 0);
            *stack_target = idx;
            break;
        }
        case OL_SEGMENT:
            p = exec_sinx_pointer(callee->oset, d.objid, d.segref);
            break;
        default:
            dval_set(&p, BT_POINTER, (dval::INIT | dval::ABSP) >> 16, MTXID_BAD, 0);
            p.ptrval.pval = d.cell;
            break;
    }
    *out = p;
    return 1;
}

}  // namespace

// Finds the callee's code and sets up its frame without running it. The target is either an offset
// within the caller's code or an instruction reference, direct or through a link. On null the
// error has been reported and no frame or lock is left behind; the caller's pc is untouched either
// way.
XCON* exec_begin_call(XCON* caller, const INST* i, int check) {
    (void)check;
    CallState& s = cs();
    OSET* set = caller->oset;
    const int32_t argc = static_cast<int32_t>(inst_argbyte(i));
    if (exec_avail(caller) < argc) return exec_bad(caller, R_CELLS), nullptr;
    // Depth is counted from call_base, not from zero: with a base of 30 and 35 frames in use, the
    // depth is 5.
    if (s.used - s.call_base >= EXEC_MAXFRAMES) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1200);
        return nullptr;
    }
    int32_t objid = caller->objid;
    int32_t entry = -1;
    OSEG* code = nullptr;
    bool locked = false;
    if (((inst_admode(i) >> 4) & 7u) == AMT_RELATIVE) {
        const int64_t t = static_cast<int64_t>(caller->pc) + inst_operand(i);
        if (caller->code == nullptr || t < 0 || t >= caller->code->used)
            return exec_bad(caller, R_PC), nullptr;
        entry = static_cast<int32_t>(t);
        code = caller->code;
    } else {
        int32_t ref = inst_operand(i);
        if (oseg_ref_segid(ref) == OSID_LINK) {
            OSEG* links = omgr_seg(set, objid, OSID_LINK);
            LINK* l = links ? static_cast<LINK*>(oseg_elem_ref(links, ref)) : nullptr;
            if (l == nullptr) return exec_bad(caller, R_SEG), nullptr;
            if (link_get_linktype(l) != LT_FUNC) return exec_bad(caller, R_LINK), nullptr;
            if (link_stale(set, l)) {
                // Cleared before resolving, so that a failed lookup cannot leave the old target
                // marked as good.
                link_set_linked(l, 0);
                if (!exec_link_func(set, objid, l, nullptr, nullptr)) return nullptr;
            }
            // Checked again because exec_link_func also succeeds, without linking, when a module
            // has no __INIT__ of its own.
            if (!link_is_linked(l) || link_target_loc(l) == -1) {
                emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4305, {"(unknown)"});
                return nullptr;
            }
            objid = link_target_module(l);
            ref = link_target_loc(l);
        } else if (ref == -1) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4305, {"(unknown)"});
            return nullptr;
        }
        if (oseg_ref_segid(ref) != OSID_INST) return exec_bad(caller, R_SEG), nullptr;
        // This lock is held for the life of the frame and given back by exec_end_frame. A bad
        // entry index has to release it here, as no frame exists yet to do so.
        code = lockseg(set, objid, OSID_INST);
        if (code == nullptr) return nullptr;
        locked = true;
        entry = oseg_ref_index(ref);
        if (entry >= code->used) {
            unlockseg(set, objid, OSID_INST);
            return exec_bad(caller, R_SEG), nullptr;
        }
    }
    // The frame is taken only after the last check that can fail. Its storage may have served an
    // earlier call, hence the full reset.
    XCON* c = frame_at(s, s.used++);
    *c = XCON{};
    c->oset = set;
    c->objid = objid;
    c->stk = caller->stk;
    // The arguments are already on the stack, so the base is the current depth. With depth 12 and
    // three arguments, they sit at 9 to 11 and the callee's own cells start at 12.
    c->fbase = caller->stk->depth;
    c->code = code;
    c->pc = entry;
    c->mtx = MTXID_BAD;
    c->caller = caller;
    c->signature = XCON_SIGNATURE;
    c->nargs = argc;
    c->pfcall = inst_op(i) == Op::PFCALL;
    c->locked = locked;
    exec_trace_call(c);
    return c;
}

// Releases what the frame holds and gives back its slot. It has to be the newest frame, because
// used is simply counted down.
void exec_end_frame(XCON* c) {
    CallState& s = cs();
    exec_trace_end(c);
    // The module may have left the set during the call, and then there is no segment to unlock.
    if (c->locked && omgr_module(c->oset, c->objid) != nullptr)
        unlockseg(c->oset, c->objid, OSID_INST);
    if (c->owns_mtx && c->mtx != MTXID_BAD) mtx_close(c->mtx);
    c->signature = 0;
    VRX_ASSERT(s.used > 0 && frame_at(s, s.used - 1) == c);
    --s.used;
}

// Runs while the callee's pc still stands on its FRET, whose operand names the result. The order
// matters: the result is taken out first, then the stack is cut back, the arguments are popped,
// the result is pushed, and last the frame ends.
int exec_finish_call(XCON* callee) {
    XCON* caller = callee->caller;
    XSTK* stk = callee->stk;
    const INST* fret = reinterpret_cast<const INST*>(callee->code->data) + callee->pc;
    dval res{};
    int32_t target = -1;
    int ok = 1;
    if (!callee->pfcall) ok = result_cell(callee, fret, &res, &target);
    if (!ok) exec_report_position(callee);
    // This drops the callee's cells without visiting them, so anything still needed must already
    // be in res or lie below the base.
    stk->depth = callee->fbase;
    ArgCheck* chk = cs().check;
    if (ok && chk != nullptr && chk->callee == callee) print_modified(*chk, callee);
    // Traced before the arguments go: the line shows them as after the call.
    exec_trace_return(callee, !ok || callee->pfcall ? nullptr
                              : target >= 0         ? &stk->cells[target]
                                                    : &res);
    // An outermost caller keeps its arguments on the stack, and its pc is not advanced below
    // either.
    if (caller->caller != nullptr) exec_pop_cells(stk, callee->nargs);
    if (ok && !callee->pfcall) {
        // The offset is relative to the slot the result is pushed into: target 5 with depth 12
        // gives -7.
        if (target >= 0) res.ptrval.rel = target - stk->depth;
        if (exec_push(caller, &res) == nullptr) {
            exec_free_cell(&res);
            ok = 0;
        }
    }
    exec_end_frame(callee);
    if (ok && caller->caller != nullptr) ++caller->pc;
    return ok;
}

// Runs the callee to its end before returning, unlike exec_fcall. With check set, the argument
// cells are recorded after the frame is made and before any of its code runs.
int exec_call(XCON* caller, const INST* i, int check) {
    CallState& s = cs();
    ArgCheck chk;
    // Checked calls can nest, so the outer record is put back on leaving. The inner one is a local
    // and must not stay reachable from the shared state.
    ArgCheck* saved = s.check;
    XCON* callee = exec_begin_call(caller, i, check);
    if (callee == nullptr) return 0;
    if (check) {
        chk.callee = callee;
        chk.n = callee->nargs < INTERP_MAXARGS ? callee->nargs : INTERP_MAXARGS;
        chk.first = callee->fbase - callee->nargs;
        for (int32_t k = 0; k < chk.n; ++k) chk.cells[k] = caller->stk->cells[chk.first + k];
        s.check = &chk;
    }
    int ok = exec_run(callee);
    // A failed run has no FRET to finish, so the frame is ended without taking a result or popping
    // the arguments.
    if (!ok)
        exec_end_frame(callee);
    else
        ok = exec_finish_call(callee);
    s.check = saved;
    return ok;
}

// Starts a fresh depth count at the frames now in use. The returned value must be passed to
// exec_leave_call_base, innermost first when these are nested.
int32_t exec_enter_call_base() {
    const int32_t old = cs().call_base;
    cs().call_base = cs().used;
    return old;
}
void exec_leave_call_base(int32_t old) { cs().call_base = old; }

bool exec_link_names(OSET* set, int32_t objid, const LINK* l, const char** mod, const char** fn) {
    return link_names(set, objid, l, OSID_FSYM, mod, fn);
}

// Only makes the new frame current. The caller's pc stays on this instruction until
// exec_finish_call moves it past.
int exec_fcall(XCON* x, const INST* i) {
    XCON* c = exec_begin_call(x, i, 0);
    if (c == nullptr) return EXEC_FAIL;
    exec_set_current_xcon(c);
    return EXEC_CALL;
}

int exec_fret(XCON* x, const INST* i) {
    (void)x;
    (void)i;
    return EXEC_RET;
}

// Fills in a link from the given names, or from the link's symbols if either name is null. The
// target module is initialised before its symbols are searched. The linked mark is set last, after
// target and generation are in place.
int exec_link_func(OSET* set, int32_t objid, LINK* l, const char* modname, const char* funcname) {
    if (modname == nullptr || funcname == nullptr) {
        if (!link_names(set, objid, l, OSID_FSYM, &modname, &funcname)) return 0;
    }
    const int32_t target = getobjid(set, modname);
    if (target < 0) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4304, {modname});
        return 0;
    }
    if (!interp_run_init(set, target, modname)) return 0;
    const bool init = std::strcmp(funcname, "__INIT__") == 0;
    // The tag picks up messages from the two segment fetches only, which tells an unreadable
    // segment from a function that is not there.
    const int tag = etag_new();
    OSEG* fsyms = omgr_seg(set, target, OSID_FSYM);
    OSEG* strings = omgr_seg(set, target, OSID_STRINGS);
    // A segment that could not be read (a replaced library) says why.
    const bool read_failed = tag != 0 && !emi_empty(tag);
    etag_free(tag);
    if (read_failed) return 0;
    FSYM* f = fsyms && strings ? fsym_find(fsyms, strings, funcname, init ? 1 : 0) : nullptr;
    // The symbol of another module's function that this one calls has no
    // code here: a module importing m:__INIT__ has none of its own.
    if (f != nullptr && oseg_ref_segid(fsym_inst(f)) != OSID_INST) f = nullptr;
    if (f == nullptr) {
        // A module need not have an __INIT__, so this counts as success, but the link stays
        // unlinked and callers have to test for that.
        if (init) return 1;
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4305, {funcname});
        return 0;
    }
    link_set_target_module(l, target);
    link_set_target_loc(l, fsym_inst(f));
    l->generation = omgr_generation(set, target);
    link_set_linked(l, 1);
    return 1;
}

// The same steps as exec_link_func, but the names always come from the link and a missing symbol
// is always an error.
int exec_link_data(OSET* set, int32_t objid, LINK* l) {
    const char* modname = nullptr;
    const char* name = nullptr;
    if (!link_names(set, objid, l, OSID_DSYM, &modname, &name)) return 0;
    const int32_t target = getobjid(set, modname);
    if (target < 0) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4304, {modname});
        return 0;
    }
    if (!interp_run_init(set, target, modname)) return 0;
    OSEG* dsyms = omgr_seg(set, target, OSID_DSYM);
    OSEG* strings = omgr_seg(set, target, OSID_STRINGS);
    DSYM* d = dsyms && strings ? dsym_find(dsyms, strings, name) : nullptr;
    if (d == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4314, {name, modname});
        return 0;
    }
    link_set_target_module(l, target);
    link_set_target_loc(l, dsym_loc(d));
    l->generation = omgr_generation(set, target);
    link_set_linked(l, 1);
    return 1;
}

// The whole call happens inside ccall_invoke, with no script frame made for it. The pc moves on
// only if that succeeds, so after a failure it still marks the call.
int exec_ccall(XCON* x, const INST* i) {
    const int32_t ref = inst_operand(i);
    if (oseg_ref_segid(ref) != OSID_LINK) return exec_bad(x, R_SEG);
    OSEG* links = omgr_seg(x->oset, x->objid, OSID_LINK);
    LINK* l = links ? static_cast<LINK*>(oseg_elem_ref(links, ref)) : nullptr;
    if (l == nullptr) return exec_bad(x, R_SEG);
    if (link_get_linktype(l) != LT_CFUNC) return exec_bad(x, R_LINK);
    const int32_t argc = static_cast<int32_t>(inst_argbyte(i));
    if (exec_avail(x) < argc) return exec_bad(x, R_CELLS);
    // A resolved link carries its names: the symbols are not read again.
    const char* mod = link_is_linked(l) ? link_modname(l) : nullptr;
    const char* fn = link_is_linked(l) ? link_funcname(l) : nullptr;
    if ((mod == nullptr || fn == nullptr) &&
        !link_names(x->oset, x->objid, l, OSID_FSYM, &mod, &fn))
        return EXEC_FAIL;
    if (!ccall_invoke(x, l, mod, fn, argc, inst_mode(i), inst_op(i) == Op::PCCALL))
        return EXEC_FAIL;
    ++x->pc;
    return EXEC_NEXT;
}
