// Calls from C: argument frames, the call cache (module:function to a
// function link, re-resolved when its slot's generation changed), the call
// itself with the formal-argument check, __INIT__ once per module, and the
// runner that the script-call seam hands its calls to.
#define VRX_MODULE_PATH "src/pel/interp"
#include "pel/interp/interp.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/interp_seam_array.h"
#include "pel/interp/exec_priv.h"
#include "pel/obj/dsym.h"
#include "pel/obj/fsym.h"
#include "pel/obj/tspc.h"
#include "rfc/rfc/rfc.h"

namespace {

// The link is allocated in InterpState::cache_mtx and the entry holds just a pointer to it, so
// erasing an entry does not free its link; interp_uncache_module does both.
struct CacheEntry {
    LINK* link;
};

// The two text buffers are separate so that the pointer one by-name function returned survives a
// call that fills the other.
struct InterpState {
    MTXID cache_mtx = MTXID_BAD;
    std::unordered_map<std::string, CacheEntry> cache;
    std::string local_text;   // interp_call_by_name_local's result
    std::string remote_text;  // interp_call_by_name's result
};

InterpState& st() {
    static InterpState s;
    return s;
}

// Copies the cell itself, not what its pointer refers to, so pushed text or arrays must outlive
// the frame's use. A full frame is left unchanged.
bool add_cell(PELARGS* a, const dval& c) {
    if (a->numargs >= INTERP_MAXARGS) return false;
    a->cells[a->numargs++] = c;
    return true;
}

// The prototype cells of a function's formal parameters.
bool formals(OSET* set, int32_t objid, int32_t entry, std::vector<const dval*>* out) {
    OSEG* fsyms = omgr_seg(set, objid, OSID_FSYM);
    OSEG* ilst = omgr_seg(set, objid, OSID_ILST);
    OSEG* dsyms = omgr_seg(set, objid, OSID_DSYM);
    OSEG* tspcs = omgr_seg(set, objid, OSID_TSPC);
    OSEG* data = omgr_seg(set, objid, OSID_DVAL);
    if (!fsyms || !ilst || !dsyms || !tspcs || !data) return false;
    FSYM* f = fsym_by_inst(fsyms, entry);
    if (f == nullptr) return false;
    // The chain runs from the function symbol to a list in ILST, whose elements index DSYM; each
    // DSYM names a TSPC, and that names the prototype cell in DVAL.
    int32_t ref = fsym_flst(f);
    // The bound stops a list that lacks its -1 end mark. The end mark needs a pass of its own, so
    // at most 255 formals are accepted.
    for (int guard = 0; guard < 256; ++guard) {
        const int32_t* e = static_cast<const int32_t*>(oseg_elem_ref(ilst, ref));
        // Reaching -1 is the successful end; running off the segment gives a null element and
        // fails.
        if (e == nullptr || *e == -1) return e != nullptr;
        DSYM* d = static_cast<DSYM*>(oseg_elem_ref(dsyms, *e));
        TSPC* t = d ? static_cast<TSPC*>(oseg_elem_ref(tspcs, dsym_tspec(d))) : nullptr;
        const dval* p =
            t ? static_cast<const dval*>(oseg_elem_ref(data, tspc_dvalinx(t))) : nullptr;
        if (p == nullptr) return false;
        out->push_back(p);
        ref = oseg_ref_add(ref, 1);
    }
    return false;
}

}  // namespace

// The frame gets a context of its own, linked under parent when one is given. With MTXID_BAD as
// parent nothing else is tied to it, so the caller must use interp_free_args.
PELARGS* interp_new_args(MTXID parent) {
    MTXID m = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (m == MTXID_BAD || (parent != MTXID_BAD && !mtx_link(parent, m))) {
        if (m != MTXID_BAD) mtx_close(m);
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3005);
        return nullptr;
    }
    PELARGS* a = static_cast<PELARGS*>(mtx_alloc(m, sizeof(PELARGS)));
    if (a == nullptr) {
        mtx_close(m);
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3005);
        return nullptr;
    }
    std::memset(a, 0, sizeof *a);
    a->mtx = m;
    return a;
}

// The frame lives inside the context it names, so this frees the frame together with the strings
// and arrays pushed into it. The pointer is dead afterwards.
void interp_free_args(PELARGS* a) {
    if (a != nullptr) mtx_close(a->mtx);
}

MTXID interp_args_mtx(const PELARGS* a) { return a->mtx; }

int interp_push_dval(PELARGS* a, const dval* cell) { return add_cell(a, *cell); }

int interp_push_int(PELARGS* a, int32_t v, uint32_t bt) {
    // Callers of the lower subsystems pass 15 for "no value": a generic void.
    if (bt == BT_GENERIC) return interp_push_gnrc_int(a, 0, BT_VOID);
    VRX_ASSERT((bt >= BT_INTEGER && bt <= BT_TIME) || bt == BT_VOID);
    dval c{};
    // dval_set takes the header flags shifted down by 16 bits, hence the shift on INIT here and in
    // the other push functions.
    dval_set(&c, bt, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(v));
    return add_cell(a, c);
}

int interp_push_gnrc_int(PELARGS* a, int32_t v, uint32_t bt) {
    VRX_ASSERT((bt >= BT_INTEGER && bt <= BT_TIME) || bt == BT_VOID);
    dval c{};
    dval_set(&c, bt, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(v));
    // The generic mark is added after dval_set, so the cell keeps its real base type beside it.
    c.header |= dval::GENERIC;
    return add_cell(a, c);
}

int interp_push_float(PELARGS* a, double v) {
    dval c{};
    dval_set(&c, BT_FLOAT, dval::INIT >> 16, MTXID_BAD, 0);
    // The argument is narrowed to single precision, so a double with more digits is rounded here.
    c.ptrval.fval = static_cast<float>(v);
    return add_cell(a, c);
}

int interp_push_string(PELARGS* a, const char* text) {
    // Testing for room first means a refused push leaves no unused string behind in the frame's
    // context.
    if (a->numargs >= INTERP_MAXARGS) return 0;
    dstr* s = dstr_create(a->mtx, text ? text : "", 0);
    if (s == nullptr) return 0;
    dval c{};
    dval_set(&c, BT_STRING, (dval::INIT | dval::ABSP) >> 16, a->mtx, 0);
    c.ptrval.pval = s;
    return add_cell(a, c);
}

namespace {
// No element count is passed, so build_array_arg has to find the length from the list itself. The
// array it builds belongs to the frame's context.
int push_list(PELARGS* a, uint32_t bt, const void* list) {
    if (a->numargs >= INTERP_MAXARGS) return 0;
    dval c{};
    if (!vrx::seam::build_array_arg(a->mtx, bt, list, &c)) return 0;
    return add_cell(a, c);
}
}  // namespace

int interp_push_int_array(PELARGS* a, const int32_t* words, uint32_t bt) {
    return push_list(a, bt, words);
}
int interp_push_float_array(PELARGS* a, const float* values) {
    return push_list(a, BT_FLOAT, values);
}
int interp_push_string_array(PELARGS* a, const char* const* texts) {
    return push_list(a, BT_STRING, texts);
}

int interp_push_array(PELARGS* a, const dval* array) {
    // An array that was never initialised has no elements to spread: nothing is pushed and the
    // call still succeeds.
    if (!(array->header & dval::INIT)) return 1;
    dval plain = *array;
    // The mark is cleared on a copy, so the caller's array keeps its header.
    plain.header &= ~dval::GENERIC;
    const int32_t n = dary_size(&plain);
    DARY* rec = dary_record(&plain);
    for (int32_t k = 0; k < n; ++k) {
        // Slots count from 1 while k counts from 0: an array of three pushes slots 1, 2 and 3 as
        // three arguments.
        dval c = *dary_slot(rec, k + 1);
        c.header &= ~dval::GENERIC;
        // Cells already added stay in the frame. With two places left and three elements, two are
        // pushed and the result is 0.
        if (!add_cell(a, c)) return 0;
    }
    return 1;
}

int interp_call(MTXID result_mtx, OSET* set, int32_t objid, const char* module,
                const char* function, PELARGS* args, int check, dval* result) {
    interp_count_call();
    // A refused entry returns before Leave exists, so exec_nest_leave runs just for calls that got
    // in.
    if (!exec_nest_enter()) return 0;
    vrx::ScopedMtx call;
    exec_saved saved;
    exec_save(&saved);
    const int32_t base = exec_enter_call_base();
    // Undoes the call base, the saved execution state and the nesting count on each return below.
    // It is declared after call and so destroyed first, while the context holding the stack and
    // the execution record is still open.
    struct Leave {
        exec_saved* s;
        int32_t base;
        ~Leave() {
            exec_leave_call_base(base);
            exec_restore(s);
            exec_nest_leave();
        }
    } leave{&saved, base};
    if (call.id() == MTXID_BAD) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3005);
        return 0;
    }
    // A negative objid means look the module up by name. With a valid objid the name may be null
    // and is taken from the slot, because the cache key needs it.
    if (objid < 0) {
        VRX_ASSERT(module != nullptr);
        objid = getobjid(set, module);
        if (objid < 0) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3001, {module});
            return 0;
        }
    } else if (module == nullptr) {
        module = omgr_modname(set, objid);
    }
    XSTK* stk = xstk_create(call.id());
    XCON* x0 = stk ? exec_new_xcon(call.id(), objid, stk) : nullptr;
    if (x0 == nullptr) return 0;

    InterpState& s = st();
    // Links must outlive the call, so they get a context opened on first use and linked to no
    // parent, instead of the call's own.
    if (s.cache_mtx == MTXID_BAD) {
        s.cache_mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
        if (s.cache_mtx == MTXID_BAD) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3005);
            return 0;
        }
    }
    std::string key = std::string(module) + ":" + function;
    auto it = s.cache.find(key);
    LINK* link = it != s.cache.end() ? it->second.link : nullptr;
    // The test follows the module the link points into, not objid. If the link was made at
    // generation 1 and omgr_delmod raised the slot to 2, it is resolved again, even when a new
    // module already sits in that slot.
    const bool stale = link == nullptr || omgr_module(set, link_target_module(link)) == nullptr ||
                       link->generation != omgr_generation(set, link_target_module(link));
    if (stale) {
        if (link == nullptr) {
            link = link_new(s.cache_mtx, LT_FUNC, -1, -1);
            if (link == nullptr) {
                emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3005);
                return 0;
            }
        }
        // Clearing the flag first lets the test after exec_link_func tell a fresh resolution from
        // one left over in a cached link.
        link_set_linked(link, 0);
        if (!exec_link_func(set, objid, link, module, function)) {
            // Just a link made in this call is freed. A cached one stays, since its map entry
            // still points at it.
            if (it == s.cache.end()) mtx_free(s.cache_mtx, link);
            return 0;
        }
        if (!link_is_linked(link)) {  // "__INIT__" of a module without one
            if (it == s.cache.end()) mtx_free(s.cache_mtx, link);
            if (result) dval_set(result, BT_VOID, dval::INIT >> 16, MTXID_BAD, 0);
            return 1;
        }
        // The entry is added after resolution succeeded, so a failed lookup leaves no new key in
        // the cache.
        if (it == s.cache.end()) s.cache.emplace(key, CacheEntry{link});
    }
    // Read after the stale branch, because resolving again may have changed both values.
    const int32_t target = link_target_module(link);
    const int32_t entry = link_target_loc(link);
    const int32_t n = args ? args->numargs : 0;
    if (args != nullptr && check) {
        std::vector<const dval*> fs;
        // When the formals cannot be read the list is empty: a call without arguments passes and
        // the first argument given is refused with 3004.
        if (!formals(set, target, entry, &fs)) fs.clear();
        for (int32_t k = 0; k < n; ++k) {
            if (k >= static_cast<int32_t>(fs.size())) {
                emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3004);
                return 0;
            }
            // Work on a copy, so a cast or generic mark does not alter the caller's frame.
            dval c = args->cells[k];
            const dval* p = fs[static_cast<size_t>(k)];
            // A generic formal takes a value of whatever type; it is just marked generic. Other
            // formals need a compatible type or an existing cast, whose result is made in the
            // call's context.
            if (dval_is_generic(p) || dval_get_basetype(p) == BT_GENERIC) {
                c.header |= dval::GENERIC;
            } else if (!dutl_compatible(&c, p)) {
                dval* r = dutl_cast_exists(&c, p) ? dutl_cast(call.id(), &c, p, 1) : nullptr;
                if (r == nullptr) {
                    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3003);
                    return 0;
                }
                c = *r;
            }
            if (!xstk_push(stk, &c, 1)) return 0;
        }
        // With three formals and two arguments both are already pushed when 2 < 3 fails; they
        // vanish with the call's stack.
        if (n < static_cast<int32_t>(fs.size())) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3002);
            return 0;
        }
    } else if (args != nullptr) {
        if (!xstk_push(stk, args->cells, n)) return 0;
    }
    // The call is started by an instruction built here instead of one from a code segment. Its
    // opcode depends on whether the caller wants a result, and its operand is the entry found
    // through the link.
    INST inst{};
    inst_set_opcode(&inst, result ? 49 : 50);
    inst_set_argbyte(&inst, static_cast<uint32_t>(n));
    inst_set_admode(&inst, AMT_SEGMENT << 4);
    inst_set_operand(&inst, entry);
    // The record was created for objid, but entry is a location in the link's target module, so
    // the two must be brought together before exec_call.
    x0->objid = target;
    if (!exec_call(x0, &inst, 1)) return 0;
    if (result != nullptr) {
        if (stk->depth == 0) {
            dval_set(result, BT_VOID, dval::INIT >> 16, MTXID_BAD, 0);
        } else {
            dval* top = &stk->cells[stk->depth - 1];
            dval* v = exec_deref(x0, top);
            if (v == nullptr) return 0;
            *result = dval{};
            // A dereferenced value belongs to something else and is copied. A stack cell that owns
            // data or holds a relative pointer is moved to result_mtx, since the stack goes away
            // with this call. Other cells are complete in themselves.
            if (v != top) {
                if (!exec_copy(x0, result_mtx, v, result)) return 0;
            } else if (exec_owns(top) || (top->header & dval::RELP)) {
                if (!dutl_move(result_mtx, top, result)) return 0;
            } else {
                *result = *top;
            }
        }
    }
    return 1;
}

int interp_run_init(OSET* set, int32_t objid, const char* module) {
    if (omgr_get_initdone(set, objid)) return 1;
    // Set before the call, so that a call back into the module while __INIT__ runs does not start
    // it again. It also stays set when __INIT__ fails.
    omgr_set_initdone(set, objid, 1);
    vrx::ScopedMtx ctx;
    if (ctx.id() == MTXID_BAD) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3005);
        return 0;
    }
    return interp_call(ctx.id(), set, objid, module, "__INIT__", nullptr, 0, nullptr);
}

int interp_uncache_module(const char* module) {
    InterpState& s = st();
    // The colon is part of the prefix, so removing "abc" matches "abc:f" but not "abcd:f".
    const std::string prefix = std::string(module) + ":";
    for (auto it = s.cache.begin(); it != s.cache.end();) {
        if (it->first.compare(0, prefix.size(), prefix) == 0) {
            // The link is freed before the erase, because the entry holds the pointer to it.
            mtx_free(s.cache_mtx, it->second.link);
            it = s.cache.erase(it);
        } else {
            ++it;
        }
    }
    return 1;
}

namespace {

bool is_array(const dval* v) {
    if (v == nullptr || dval_get_rawtype(v) != BT_ARRAY) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3003);
        return false;
    }
    return true;
}

}  // namespace

const char* interp_call_by_name_local(const char* module, const char* function, const dval* args) {
    if (!is_array(args)) return nullptr;
    vrx::ScopedMtx ctx;
    if (ctx.id() == MTXID_BAD) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3005);
        return nullptr;
    }
    PELARGS* a = interp_new_args(ctx.id());
    if (a == nullptr || !interp_push_array(a, args)) return nullptr;
    dval res{};
    if (!interp_call(ctx.id(), exec_get_objset(), -1, module, function, a, 1, &res)) return nullptr;
    dstr* t = dutl_dval2asc(ctx.id(), nullptr, &res);
    if (t == nullptr) return nullptr;
    // The text was made in ctx, which closes on return, so it is copied into the static buffer
    // first.
    st().local_text.assign(dstr_text(t), static_cast<size_t>(dstr_len(t)));
    return st().local_text.c_str();
}

const char* interp_call_by_name(const char* address, const char* module, const char* function,
                                const dval* args, int wait) {
    std::string& out = st().remote_text;
    // Cleared up front so that each early return of the remote path answers "" and not the
    // previous reply.
    out.clear();
    // The null test comes first because strcmp and the address comparison need a real string.
    const bool self = address == nullptr || *address == '\0' || std::strcmp(address, "self") == 0 ||
                      Rfc_addrs_equal(address, Rfc_self_addr());
    // This path answers from the other buffer and may return null, unlike the remote path. With a
    // nonzero wait even the own address goes through Rfc_call.
    if (wait == 0 && self) return interp_call_by_name_local(module, function, args);
    if (!is_array(args)) return out.c_str();
    vrx::ScopedMtx ctx;
    if (ctx.id() == MTXID_BAD) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3005);
        return out.c_str();
    }
    std::string payload = Rfc_make_call_header(0, BT_GENERIC, module, function);
    if (args->header & dval::INIT) {
        dval plain = *args;
        plain.header &= ~dval::GENERIC;
        const int32_t n = dary_size(&plain);
        DARY* rec = dary_record(&plain);
        for (int32_t k = 0; k < n; ++k) {
            dval c = *dary_slot(rec, k + 1);
            c.header &= ~dval::GENERIC;
            dstr* t = dutl_dval2asc_raw(ctx.id(), nullptr, &c);
            if (t == nullptr) return out.c_str();
            // Arguments follow the call header in slot order, appended by length and with no
            // separator added here.
            payload.append(dstr_text(t), static_cast<size_t>(dstr_len(t)));
        }
    }
    char* reply = nullptr;
    size_t rlen = 0;
    if (Rfc_call(ctx.id(), address ? address : "", wait, payload.data(), payload.size(), &reply,
                 &rlen) &&
        reply != nullptr) {
        // The reply is copied by length before ctx closes.
        out.assign(reply, rlen);
    }
    return out.c_str();
}

// The runner copies the caller's cells into a frame, looks the module up by name in the current
// object set and calls with check 0, so arguments are neither cast nor counted against the
// formals.
void interp_install_runner() {
    interp_set_runner([](const interp_call_info& c) -> int {
        PELARGS* a = interp_new_args(c.call_mtx);
        if (a == nullptr) return 0;
        for (const dval& v : c.args)
            if (!interp_push_dval(a, &v)) {
                interp_free_args(a);
                return 0;
            }
        const int ok =
            interp_call(c.call_mtx, exec_get_objset(), -1, c.module, c.function, a, 0, c.result);
        interp_free_args(a);
        return ok;
    });
}

// cache_mtx returns to MTXID_BAD, so the next interp_call opens a new cache context. Text pointers
// handed out earlier become invalid.
void interp_reset_for_tests() { st() = InterpState{}; }
