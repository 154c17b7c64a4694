// Fuzz target of loading and running images: the input is an object
// library in a memory file. It is added to a fresh object set (segments
// read lazily) and to a second one that loads everything at once; every
// function with code and at most four formals is then called through
// interp_call with the argument check on, with arguments made from its
// formals' prototypes. A failed call must leave a message (or print one),
// and no call may leave a context open beyond the set's and its modules';
// after each call the error stack is emptied.
//
// The run is bounded by the interpreter's test controls: an instruction
// budget, a ceiling on the bytes the memory contexts hand out, and
// isolation from everything outside the process. The trace is on, routed
// to /dev/null, so the value formats run on whatever the code builds.
//
// The replay test includes this file with VRX_INTERP_REPLAY defined.
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_interp_fuzz -malloc_limit_mb=512 fuzz/corpus/interp
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/mfil.h"
#include "foundation/util/pelio_log.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dval.h"
#include "foundation/value/interp_seam.h"
#include "pel/interp/exec.h"
#include "pel/interp/exec_limits.h"
#include "pel/interp/exec_trace.h"
#include "pel/interp/interp.h"
#include "pel/obj/dsym.h"
#include "pel/obj/fsym.h"
#include "pel/obj/ilst.h"
#include "pel/obj/oimg.h"
#include "pel/obj/olib.h"
#include "pel/obj/oseg.h"
#include "pel/obj/tspc.h"

namespace vrx_fuzz {

namespace {

constexpr const char* kLib = "$_754_$interpfuzz";
constexpr int64_t kBudget = 20000;
constexpr size_t kCeiling = 64u << 20;
constexpr int kMaxFormals = 4;
constexpr int kMaxCalls = 256;

FILE* null_stream() {
    static FILE* f = std::fopen("/dev/null", "we");
    return f;
}
FILE* to_null(FILE* given) { return null_stream() ? null_stream() : given; }

// Messages printed at once (a bad pattern, running out of memory) count as
// the reason of a failure; they are not shown.
int g_printed = 0;
int count_printed(int, int32_t, const char*) {
    ++g_printed;
    return 0;
}

void reset_runtime(OSET** set) {
    exec_reset_for_tests();
    interp_seam_reset_for_tests();
    omgr_reset_for_tests();
    delete *set;
    *set = nullptr;
    mtx_test_set_ceiling(0);
    mfil_globals().reset_for_tests();
    mtx_reset_for_tests();
    emi_reset_for_tests();
    dval_state().reset_for_tests();
    dutl_state().reset_for_tests();
    oimg_state().reset_for_tests();
    oseg_state().reset_for_tests();
    pelio_reset_for_tests();
}

// The prototypes of a function's formals; false when they cannot be had
// or there are more than four.
bool formal_protos(OSET* set, int32_t objid, const FSYM* f, std::vector<const dval*>* out) {
    OSEG* ilst = omgr_seg(set, objid, OSID_ILST);
    OSEG* dsyms = omgr_seg(set, objid, OSID_DSYM);
    OSEG* tspcs = omgr_seg(set, objid, OSID_TSPC);
    OSEG* data = omgr_seg(set, objid, OSID_DVAL);
    if (!ilst || !dsyms || !tspcs || !data) return false;
    int32_t ref = fsym_flst(f);
    for (int k = 0; k <= kMaxFormals; ++k) {
        const int32_t* e = static_cast<const int32_t*>(oseg_elem_ref(ilst, ref));
        if (e == nullptr) return false;
        if (*e == -1) return true;
        if (k == kMaxFormals) return false;
        const DSYM* d = static_cast<const DSYM*>(oseg_elem_ref(dsyms, *e));
        const TSPC* t = d ? static_cast<const TSPC*>(oseg_elem_ref(tspcs, dsym_tspec(d))) : nullptr;
        const dval* p =
            t ? static_cast<const dval*>(oseg_elem_ref(data, tspc_dvalinx(t))) : nullptr;
        if (p == nullptr) return false;
        out->push_back(p);
        ref = oseg_ref_add(ref, 1);
    }
    return false;
}

// An argument for a formal: 0, 0.0, "", the uninitialised container of the
// prototype, or a void for generic. False for kinds that have no such value.
bool push_arg(PELARGS* a, const dval* p) {
    const uint32_t bt = dval_get_basetype(p);
    if (dval_is_generic(p) || bt == BT_GENERIC) return interp_push_int(a, 0, BT_VOID);
    if (bt >= BT_INTEGER && bt <= BT_TIME) return interp_push_int(a, 0, bt);
    if (bt == BT_FLOAT) return interp_push_float(a, 0.0);
    if (bt == BT_STRING) return interp_push_string(a, "");
    if ((bt == BT_ARRAY || bt == BT_TABLE || bt == BT_BINARY) && !(p->header & dval::INIT)) {
        dval c = *p;
        return interp_push_dval(a, &c);
    }
    return false;
}

struct Target {
    std::string module, function;
    int32_t objid;
};

std::vector<Target> targets(OSET* set) {
    std::vector<Target> out;
    for (int32_t id = 0; id < static_cast<int32_t>(set->slots.size()); ++id) {
        OMOD* m = set->slots[static_cast<size_t>(id)];
        if (m == nullptr) continue;
        OSEG* fsyms = omgr_seg(set, id, OSID_FSYM);
        OSEG* strings = omgr_seg(set, id, OSID_STRINGS);
        if (fsyms == nullptr || strings == nullptr) continue;
        for (int32_t k = 0; k < fsyms->used; ++k) {
            const FSYM* f = reinterpret_cast<const FSYM*>(fsyms->data) + k;
            if (oseg_ref_segid(fsym_inst(f)) != OSID_INST) continue;
            const char* name = oseg_name(strings, fsym_name(f));
            if (name == nullptr) continue;
            out.push_back({m->name, name, id});
        }
    }
    emi_clear(0);
    return out;
}

// With check_contexts, a call may leave open no context beyond those the
// first call left (the set's, its modules' and the call cache's).
std::string call_all(OSET* set, bool check_contexts) {
    int calls = 0;
    size_t open_after_first = 0;
    for (const Target& t : targets(set)) {
        if (++calls > kMaxCalls) break;
        OSEG* fsyms = omgr_seg(set, t.objid, OSID_FSYM);
        OSEG* strings = omgr_seg(set, t.objid, OSID_STRINGS);
        const FSYM* f =
            fsyms && strings ? fsym_find(fsyms, strings, t.function.c_str(), 1) : nullptr;
        std::vector<const dval*> protos;
        if (f == nullptr || !formal_protos(set, t.objid, f, &protos)) {
            emi_clear(0);
            continue;
        }
        const MTXID res_mtx = mtx_open(__FILE__, __LINE__);
        PELARGS* a = interp_new_args(res_mtx);
        bool ok = a != nullptr;
        for (const dval* p : protos) ok = ok && push_arg(a, p);
        if (ok) {
            exec_set_inst_budget(kBudget);
            mtx_test_set_ceiling(kCeiling);
            dval res{};
            g_printed = 0;
            const int r = interp_call(res_mtx, set, t.objid, t.module.c_str(), t.function.c_str(),
                                      a, 1, &res);
            mtx_test_set_ceiling(0);
            exec_set_inst_budget(-1);
            if (!r && emi_empty(0) && g_printed == 0)
                return "a failed call of " + t.module + ":" + t.function + " left no message";
        }
        emi_clear(0);
        if (a != nullptr) interp_free_args(a);
        if (res_mtx != MTXID_BAD) mtx_close(res_mtx);
        const size_t open = mtx_test_open_count();
        if (open_after_first == 0) open_after_first = open;
        if (check_contexts && open > open_after_first)
            return "a call of " + t.module + ":" + t.function + " left a context open";
    }
    return {};
}

void controls_on() {
    for (int sev = EMI_SEVFIRST; sev <= EMI_SEVLAST; ++sev)
        emi_push_handler(sev, count_printed, nullptr, nullptr);
    exec_set_isolation(1);
    pelio_set_route(to_null);
    exec_start_trace();
}

}  // namespace

// "" when loading and running behave, else what went wrong.
std::string interp_check(const uint8_t* data, size_t size) {
    OSET* set = nullptr;
    reset_runtime(&set);
    std::string err;
    if (size > 0x7FFFFFF || !mfil_put_bulk(kLib, data, static_cast<int32_t>(size))) {
        reset_runtime(&set);
        return err;
    }
    // Segments on first use.
    set = omgr_newset(MTXID_BAD);
    exec_set_objset(set);
    controls_on();
    if (omgr_addlib(set, kLib)) err = call_all(set, false);
    emi_clear(0);
    // Everything at once, in a set of its own.
    std::vector<unsigned char> bytes(data, data + size);
    reset_runtime(&set);
    if (err.empty() && mfil_put_bulk(kLib, bytes.data(), static_cast<int32_t>(bytes.size()))) {
        set = omgr_newset(MTXID_BAD);
        exec_set_objset(set);
        controls_on();
        const MTXID m = mtx_open(__FILE__, __LINE__);
        if (OLIB* lib = olib_open(m, kLib)) {
            MFIL* s = nullptr;
            bool added = true;
            int members = 0;
            // The library closes itself after its last member.
            while (const char* name = olib_next(lib, &s)) {
                added = added && omgr_addmod(set, nullptr, kLib, name, mfil_tell(s), 1);
                if (!added || ++members == 64) {
                    olib_close(lib);
                    break;
                }
            }
            emi_clear(0);
            if (members > 0) err = call_all(set, true);
        }
        emi_clear(0);
    }
    reset_runtime(&set);
    return err;
}

}  // namespace vrx_fuzz

#ifndef VRX_INTERP_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string err = vrx_fuzz::interp_check(data, size);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::abort();
    }
    return 0;
}
#endif
