// The C-call bridge: resolution through the registry, argument and result
// conversion, the abort flag, the saved errno and the trace hooks. Array
// arguments live in a scratch context closed when the call returns, so a
// loop of calls does not grow the execution context.
#define VRX_MODULE_PATH "src/pel/ccalls"
#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/value/bnry.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "pel/ccall/ccall.h"
#include "pel/ccall/ccall_registry.h"
#include "pel/interp/exec.h"
#include "pel/interp/exec_trace.h"
#include "pel/obj/link.h"

namespace {
struct BridgeState {
    ccall_bridge_fn test_bridge = nullptr;
    int abort_requested = 0;
    int saved_errno = 0;
    ccall_trace_hooks hooks{exec_trace_ccall_call, exec_trace_ccall_return};
    bool traced = false;
};
BridgeState g;

// The shared empty text of a nil string; no wrapper writes into it.
char g_empty_text[1] = {0};
// These two stand in for a nil list in both directions: an empty array argument and a nil array
// result. Each holds just its end mark, so a reader that walks to the end stops at once.
const int32_t kNoWords[1] = {0};
const char* const kNoTexts[1] = {nullptr};

// Relies on the integer-like base types being numbered without a gap from BT_INTEGER to BT_TIME.
bool is_int_kind(uint32_t bt) { return bt >= BT_INTEGER && bt <= BT_TIME; }

int array_arg(MTXID mtx, dval* cell, uint8_t* code, CCallValue* value) {
    if (!(cell->header & dval::INIT) || cell->ptrval.pval == nullptr) {
        // An array never filled is an empty one.
        const uint32_t ebt = dary_elem_bt(cell);
        *code = is_int_kind(ebt) ? CCT_INTARRAY : ebt == BT_STRING ? CCT_STRINGARRAY : CCT_NOFORM;
        value->v.p = *code == CCT_INTARRAY ? static_cast<void*>(const_cast<int32_t*>(kNoWords))
                                           : static_cast<void*>(const_cast<char**>(kNoTexts));
        value->len = 0;
        return 1;
    }
    const uint32_t ebt = dary_elem_bt(cell);
    int32_t n = 0;
    if (is_int_kind(ebt)) {
        *code = CCT_INTARRAY;
        value->v.p = dutl_array_to_scalars(mtx, cell, &n);
    } else if (ebt == BT_FLOAT) {
        *code = CCT_FLOATARRAY;
        value->v.p = dutl_array_to_floats(mtx, cell, &n);
    } else if (ebt == BT_STRING) {
        *code = CCT_STRINGARRAY;
        value->v.p = dutl_array_to_strings(mtx, cell, &n);
    } else if (ebt == BT_BINARY) {
        *code = CCT_BINARRAY;
        value->v.p = dutl_array_to_ptrs(mtx, cell, &n);
    } else {
        // Arrays of containers have no C form: the wrapper answers 3901.
        *code = CCT_NOFORM;
        // Still a success: returning 0 here would stop the call before the wrapper could report
        // the bad argument by name.
        value->v.p = nullptr;
        return 1;
    }
    value->len = n;
    // A nil block counts as a failed build, so even an array without elements has to come back as
    // a non-nil block.
    return value->v.p != nullptr;
}

// The constant 0 lets callers report and fail in one return statement.
int push_msg(int sev, int line, int no, const char* arg) {
    if (arg != nullptr) {
        emi_push(sev, VRX_MODULE_PATH, line, 0, no, {arg});
    } else {
        emi_push(sev, VRX_MODULE_PATH, line, 0, no);
    }
    return 0;
}
}  // namespace

void ccall_set_bridge_for_tests(ccall_bridge_fn fn) { g.test_bridge = fn; }
void ccall_request_abort() { g.abort_requested = 1; }
int ccall_saved_errno() { return g.saved_errno; }
// The struct is copied, so the caller's need not stay alive. Either member may be nil;
// ccall_invoke tests each before calling it.
void ccall_set_trace_hooks(const ccall_trace_hooks* hooks) {
    g.hooks = hooks != nullptr ? *hooks : BridgeState{}.hooks;
}
void ccall_reset_for_tests() {
    // The test bridge survives the reset; only its own setter changes it.
    const ccall_bridge_fn keep = g.test_bridge;
    g = BridgeState{};
    g.test_bridge = keep;
}

int ccall_argc_error(const char* name) { return push_msg(1, __LINE__, 3900, name); }
int ccall_argtype_error(const char* name) { return push_msg(1, __LINE__, 3901, name); }
void ccall_set_result(CCallResult* r, uint8_t code, int32_t word) {
    r->code = code;
    r->v.i = word;
}
// A plain const char* result comes through here and so reaches dstr_create with length 0, while a
// CCallText brings its byte count.
void ccall_set_result_ptr(CCallResult* r, uint8_t code, const void* p) {
    r->code = code;
    r->v.p = p;
    r->len = 0;
}
void ccall_set_result_text(CCallResult* r, const char* text, int32_t len) {
    r->code = CCT_STRING;
    r->v.p = text;
    r->len = text != nullptr && len > 0 ? len : 0;
}
int ccall_cell_is_table(const dval* cell) {
    return cell != nullptr && (cell->header >> dval::BT_SHIFT) == BT_TABLE;
}

// Only arrays are built in mtx. Binaries and code-11 values hand over the script's own pointer or
// cell, so what the C function changes there is changed for the script.
int ccall_from_dval(MTXID mtx, dval* cell, uint8_t* code, CCallValue* value) {
    value->cell = cell;
    value->len = 0;
    value->v.p = nullptr;
    const uint32_t bt = dval_get_basetype(cell);
    if (is_int_kind(bt)) {
        *code = CCT_INT;
        value->v.i = cell->ptrval.ival;
    } else if (bt == BT_FLOAT) {
        *code = CCT_FLOAT;
        value->v.f = cell->ptrval.fval;
    } else if (bt == BT_STRING) {
        *code = CCT_STRING;
        value->v.p = (cell->header & dval::ABSP) && cell->ptrval.pval != nullptr
                         ? const_cast<char*>(dstr_getstr(cell))
                         : g_empty_text;
    } else if (bt == BT_BINARY) {
        *code = CCT_BINARY;
        value->v.p = cell->ptrval.pval;
    } else if (bt == BT_ARRAY) {
        return array_arg(mtx, cell, code, value);
    } else if (bt == BT_TABLE || bt == BT_GENERIC || bt == BT_COMP) {
        *code = CCT_DVAL;
        value->v.p = cell;
    } else {
        *code = CCT_NOFORM;
    }
    return 1;
}

int ccall_to_dval(const CCallResult* r, uint32_t ccmode, dval* out) {
    // The low byte of ccmode holds the expected type: bit 0x80 marks an array and the lower seven
    // bits give the base type, so 0x80 | BT_STRING is an array of strings.
    const uint32_t mode = ccmode & 0xFF;
    const bool is_array = (mode & 0x80) != 0;
    const uint32_t bt = mode & 0x7F;
    const MTXID m = r->mtx;
    *out = dval{};
    auto bad = [&](int no) { return push_msg(1, __LINE__, no, r->name ? r->name : ""); };
    switch (r->code) {
        case CCT_NONE:
            return bad(3903);
        case CCT_INT:
            // The word is stored under the type the instruction expects, so one C int can become
            // any of the integer-like types. It owns no memory, hence MTXID_BAD.
            if (is_array || !is_int_kind(bt)) return bad(3904);
            dval_set(out, bt, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(r->v.i));
            return 1;
        case CCT_FLOAT:
            if (is_array || bt != BT_FLOAT) return bad(3904);
            dval_set(out, BT_FLOAT, dval::INIT >> 16, MTXID_BAD, 0);
            out->ptrval.fval = r->v.f;
            return 1;
        case CCT_STRING: {
            if (is_array || bt != BT_STRING) return bad(3904);
            const char* t = static_cast<const char*>(r->v.p);
            // Text and binaries are copied into the caller's context, so the C function may return
            // a static buffer or one of its arguments.
            dstr* s = dstr_create(m, t != nullptr ? t : "", t != nullptr ? r->len : 0);
            if (s == nullptr) return 0;
            dval_set(out, BT_STRING, (dval::INIT | dval::ABSP) >> 16, m, 0);
            out->ptrval.pval = s;
            return 1;
        }
        case CCT_BINARY: {
            if (is_array || bt != BT_BINARY) return bad(3904);
            const auto* b = static_cast<const bnry*>(r->v.p);
            bnry* copy = b != nullptr ? bnry_dup(m, b) : bnry_create(m, nullptr, 0);
            if (copy == nullptr) return 0;
            dval_set(out, BT_BINARY, (dval::INIT | dval::ABSP) >> 16, m, 0);
            out->ptrval.pval = copy;
            return 1;
        }
        case CCT_INTARRAY: {
            // A bare BT_ARRAY takes integers, and 0x80 | BT_TIME takes times. Anything else
            // becomes 0, which is_int_kind has to refuse.
            const uint32_t ebt = !is_array && bt == BT_ARRAY ? BT_INTEGER : is_array ? bt : 0;
            if (!is_int_kind(ebt)) return bad(3904);
            const auto* w = static_cast<const uint32_t*>(r->v.p);
            return dutl_array_from_scalars(m, w ? w : reinterpret_cast<const uint32_t*>(kNoWords),
                                           ebt, out);
        }
        case CCT_STRINGARRAY: {
            if (!(bt == BT_STRING && is_array) && !(bt == BT_ARRAY && !is_array)) return bad(3904);
            const auto* t = static_cast<const char* const*>(r->v.p);
            return dutl_array_from_strings(m, t ? t : kNoTexts, out);
        }
        default:
            return bad(3904);
    }
}

int ccall_invoke(XCON* x, LINK* link, const char* modname, const char* funcname, int argc,
                 uint32_t mode, int discard) {
    // A test bridge takes over the whole call before the link is read or resolved.
    if (g.test_bridge != nullptr)
        return g.test_bridge(x, link, modname, funcname, argc, mode, discard);
    const CCALL_ENTRY* row = static_cast<const CCALL_ENTRY*>(link_cfunc(link));
    if (!link_is_linked(link) || row == nullptr) {
        VRX_ASSERT(modname != nullptr || link_is_linked(link));
        const std::string mod = modname != nullptr ? modname : link_modname(link);
        const std::string fn = funcname != nullptr ? funcname : link_funcname(link);
        const std::string text = mod + ":" + fn;
        row = ccall_find(text.c_str());
        // A failed lookup leaves the link unresolved, so the next run of the instruction searches
        // again.
        if (row == nullptr) return push_msg(1, __LINE__, 3902, text.c_str());
        link_set_cfunc(link, const_cast<CCALL_ENTRY*>(row));
        link_set_linked(link, 1);
        if (link_modname(link) == nullptr) link_set_modname(link, modname);
        if (link_funcname(link) == nullptr) link_set_funcname(link, funcname);
    }
    // codes and vals below have CCALL_MAXARGS places, so 10 arguments pass and 11 must stop here.
    if (argc > CCALL_MAXARGS) return push_msg(1, __LINE__, 3905, nullptr);
    const MTXID m = exec_xcon_mtx(x);
    if (m == MTXID_BAD) return 0;
    // Needs a colon in every row text, which CCROW puts there: "Path:Path_Ccall_AddName" gives
    // "Path_Ccall_AddName".
    const char* exposed = std::strchr(row->text, ':') + 1;
    XSTK* stk = exec_xcon_xstk(x);
    // The arguments are the top argc cells, first one deepest: with depth 7 and argc 3 they are
    // cells 4 to 6. The flag is tested first, so an untraced row never reaches the hook.
    const bool traced = g.hooks.call != nullptr && !(row->flags & CCF_NOTRACE) &&
                        g.hooks.call(x, exposed, &stk->cells[stk->depth - argc], argc) != 0;

    uint8_t codes[CCALL_MAXARGS] = {};
    CCallValue vals[CCALL_MAXARGS] = {};
    CCallResult res{};
    {
        // The inner block ends the scratch context before the result is converted, so a C function
        // must not return a pointer into an array argument built there.
        vrx::ScopedMtx scratch(m);
        if (scratch.id() == MTXID_BAD) return push_msg(2, __LINE__, 4310, nullptr);
        for (int k = 0; k < argc; ++k) {
            dval* c = exec_deref(x, &stk->cells[stk->depth - argc + k]);
            if (c == nullptr) return 0;
            if (!(c->header & dval::INIT)) return push_msg(2, __LINE__, 3907, nullptr);
            if (!ccall_from_dval(scratch.id(), c, &codes[k], &vals[k])) return 0;
        }
        res.code = CCT_NONE;
        res.mtx = m;
        // The interpreter's own library calls may change errno between two C calls. Swapping it in
        // and out around the wrapper lets a script see the value its last C function left.
        errno = g.saved_errno;
        const int ok = row->wrapper(&res, argc, codes, vals);
        g.saved_errno = errno;
        // This and the other failure exits before the pop leave the arguments on the stack.
        if (!ok) return 0;
    }
    // The template's wrapper answers 0 only before it calls the C function, so an abort requested
    // by that function does get here. The flag is cleared first so that it ends one run only.
    if (g.abort_requested) {
        g.abort_requested = 0;
        return push_msg(0, __LINE__, 3906, nullptr);
    }
    const dval* shown = nullptr;
    if (discard || (mode & 0xFF) == BT_VOID) {
        exec_pop_cells(stk, argc);
    } else {
        dval out{};
        // Conversion comes before the pop because the result may point into an argument, such as a
        // string handed straight back.
        if (!ccall_to_dval(&res, mode, &out)) return 0;
        exec_pop_cells(stk, argc);
        dval* slot = xstk_push_void(stk);
        if (slot == nullptr) {
            // The stack did not take the value over, so its copied text, binary or array is
            // released here.
            dutl_free(&out);
            return 0;
        }
        *slot = out;
        shown = slot;
    }
    // The return line is written only if the entry line was. The arguments are already popped, so
    // none are passed, and shown is nil for a void or discarded result.
    if (traced && g.hooks.ret != nullptr)
        g.hooks.ret(x, exposed, nullptr, 0, (row->flags & CCF_HIDE_RESULT) ? nullptr : shown);
    return 1;
}
