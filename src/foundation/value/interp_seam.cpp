// The script-call seam: builds the argument cells of a call in a call
// context of its own, hands them to the installed runner (the interpreter,
// or the registry of C++ callables), converts the result into the caller's
// context and closes the call context on every path.
#define VRX_MODULE_PATH "src/util/interp_seam"
#include "foundation/value/interp_seam.h"

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "foundation/value/interp_seam_array.h"

namespace {

// All changeable state of the seam except the call counter, kept together so that one reset
// returns it to an empty registry with nothing installed.
struct InterpSeamState {
    // module -> function -> callable; a module with an empty map is known.
    std::map<std::string, std::map<std::string, interp_native_fn, std::less<>>, std::less<>>
        registry;
    // Empty means that calls are answered from the registry.
    interp_runner runner;
    // Consulted by interp_have_function alone; running a call does not look at it.
    interp_lookup lookup;
    void reset_for_tests() {
        registry.clear();
        runner = nullptr;
        lookup = nullptr;
    }
};

// The static is built on first use, so a registration made during another file's static
// initialisation already finds a constructed registry.
InterpSeamState& state() {
    static InterpSeamState s;
    return s;
}

// Outside the state: it only grows, also across a test's reset.
uint64_t g_call_count = 0;

// dval_set takes the header flags shifted down by 16 bits: a flag at header bit 23, for instance,
// is passed as 0x80.
constexpr uint32_t kInitFlag = dval::INIT >> 16;
// For cells whose payload is a string created in the call context; plain numbers use kInitFlag
// alone, with MTXID_BAD as their context.
constexpr uint32_t kOwnedFlags = (dval::INIT | dval::ABSP) >> 16;

// The runner used when none is installed. The module is looked up before the function, so an
// unknown module gives 3001 whatever the function is, while a known module without that function
// gives 4305. The transparent std::less<> lets find take a string_view without building a
// std::string.
int registry_run(const interp_call_info& call) {
    auto& reg = state().registry;
    auto m = reg.find(std::string_view(call.module));
    if (m == reg.end()) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3001, {call.module});
        return 0;
    }
    auto f = m->second.find(std::string_view(call.function));
    if (f == m->second.end()) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4305, {call.function});
        return 0;
    }
    // A copy: the callable may change the registry while it runs.
    interp_native_fn fn = f->second;
    return fn(call);
}

// Turns one argument into a cell. On false nothing usable is in the cell and the call must be
// given up; storage already made for earlier arguments belongs to call_mtx and goes with it.
bool push_arg(MTXID call_mtx, const interp_arg& a, dval* cell) {
    const uint32_t code = a.code();
    // The integral base types share one payload form, so a single range test serves them all and
    // the code itself becomes the cell's type.
    if (code >= BT_INTEGER && code <= BT_TIME) {
        dval_set(cell, code, kInitFlag, MTXID_BAD, static_cast<uint32_t>(a.int_value()));
        return true;
    }
    switch (code) {
        case BT_FLOAT: {
            // Sets type and flags with a zero word first, then stores the float through its own
            // union member, so its bits are kept and not converted to an integer.
            dval_set(cell, BT_FLOAT, kInitFlag, MTXID_BAD, 0);
            cell->ptrval.fval = static_cast<float>(a.real_value());
            return true;
        }
        case BT_STRING: {
            const char* text = static_cast<const char*>(a.pointer());
            // A nil text is passed as an empty string. The string is created before the cell is
            // set, so a failed creation never leaves a cell marked initialised without a payload.
            dstr* s = dstr_create(call_mtx, text ? text : "", 0);
            if (s == nullptr) return false;
            dval_set(cell, BT_STRING, kOwnedFlags, call_mtx, 0);
            cell->ptrval.pval = s;
            return true;
        }
        case BT_ARRAY:
            return vrx::seam::build_array_arg(call_mtx, a.elem_type(), a.pointer(), cell) != 0;
        // The cell keeps the type of the value it was given; BT_GENERIC is only the argument's
        // code here. The payload is shared, so the caller's value must stay alive until the call
        // is over.
        case BT_GENERIC: {
            const dval* v = static_cast<const dval*>(a.pointer());
            VRX_ASSERT(v != nullptr);
            dval_copy(v, cell);
            return true;
        }
        default:
            VRX_ASSERT(!"argument type code");
    }
    return false;
}

// Converts the result cell into the C target. The base type must match exactly: an integer result
// does not satisfy a request for a float. On each failure path here the target is left unwritten,
// so a caller's preset default survives.
int result_to_c(MTXID result_mtx, const interp_result& want, const dval* res) {
    const uint32_t type = want.type();
    if (dval_get_basetype(res) != type) return 0;
    if (type >= BT_INTEGER && type <= BT_TIME) {
        *static_cast<int32_t*>(want.target()) = res->ptrval.ival;
        return 1;
    }
    if (type == BT_FLOAT) {
        *static_cast<float*>(want.target()) = res->ptrval.fval;
        return 1;
    }
    if (type == BT_STRING) {
        // An uninitialised or nil string becomes an empty text, so success always hands the caller
        // a string of its own and never nil.
        const char* text = "";
        if ((res->header & dval::INIT) && res->ptrval.pval != nullptr) text = dstr_getstr(res);
        // The length includes the terminator: "abc" copies 4 bytes. The copy is needed because the
        // cell's string lives in the call context, which closes when interp_call_va returns.
        auto* copy = static_cast<char*>(mtx_copy(result_mtx, text, std::strlen(text) + 1));
        if (copy == nullptr) return 0;
        *static_cast<char**>(want.target()) = copy;
        return 1;
    }
    // interp_call_va has asserted the type range, so only BT_ARRAY is left at this point.
    return vrx::seam::array_result_to_c(result_mtx, want.elem_type(), res, want.target());
}

}  // namespace

interp_arg interp_arg::integer(uint32_t bt, int32_t v) noexcept {
    interp_arg a;
    a.code_ = bt;
    a.i_ = v;
    return a;
}
// The double is kept in full here and narrowed to a float in push_arg.
interp_arg interp_arg::real(double v) noexcept {
    interp_arg a;
    a.code_ = BT_FLOAT;
    a.d_ = v;
    return a;
}
// Only the pointer is kept, here as in the array and cell forms; the text must stay valid until
// push_arg has read it.
interp_arg interp_arg::string(const char* text) noexcept {
    interp_arg a;
    a.code_ = BT_STRING;
    a.p_ = text;
    return a;
}
// The element type travels beside the list because the bare pointer does not tell how
// build_array_arg must read it.
interp_arg interp_arg::int_array(uint32_t elem_bt, const int32_t* words) noexcept {
    interp_arg a;
    a.code_ = BT_ARRAY;
    a.elem_ = elem_bt;
    a.p_ = words;
    return a;
}
interp_arg interp_arg::float_array(const float* values) noexcept {
    interp_arg a;
    a.code_ = BT_ARRAY;
    a.elem_ = BT_FLOAT;
    a.p_ = values;
    return a;
}
interp_arg interp_arg::string_array(const char* const* texts) noexcept {
    interp_arg a;
    a.code_ = BT_ARRAY;
    a.elem_ = BT_STRING;
    a.p_ = texts;
    return a;
}
interp_arg interp_arg::cell(const dval* v) noexcept {
    interp_arg a;
    a.code_ = BT_GENERIC;
    a.p_ = v;
    return a;
}

// Only the address is stored; result_to_c writes through it after a successful call, so it must
// outlive the call.
interp_result interp_result::integer(uint32_t bt, int32_t* out) noexcept {
    interp_result r;
    r.type_ = bt;
    r.out_ = out;
    return r;
}
interp_result interp_result::real(float* out) noexcept {
    interp_result r;
    r.type_ = BT_FLOAT;
    r.out_ = out;
    return r;
}
interp_result interp_result::string(char** out) noexcept {
    interp_result r;
    r.type_ = BT_STRING;
    r.out_ = out;
    return r;
}
interp_result interp_result::int_array(uint32_t elem_bt, int32_t** out) noexcept {
    interp_result r;
    r.type_ = BT_ARRAY;
    r.elem_ = elem_bt;
    r.out_ = out;
    return r;
}
interp_result interp_result::float_array(float** out) noexcept {
    interp_result r;
    r.type_ = BT_ARRAY;
    r.elem_ = BT_FLOAT;
    r.out_ = out;
    return r;
}
interp_result interp_result::string_array(char*** out) noexcept {
    interp_result r;
    r.type_ = BT_ARRAY;
    r.elem_ = BT_STRING;
    r.out_ = out;
    return r;
}

int interp_call_va(MTXID result_mtx, const interp_result& result, const char* module,
                   const char* function, std::initializer_list<interp_arg> args) {
    // The explicit span selects the other overload; passing the list itself would call this one
    // again.
    return interp_call_va(result_mtx, result, module, function,
                          std::span<const interp_arg>(args.begin(), args.size()));
}

int interp_call_va(MTXID result_mtx, const interp_result& result, const char* module,
                   const char* function, std::span<const interp_arg> args) {
    VRX_ASSERT(module != nullptr && function != nullptr);
    const uint32_t rtype = result.type();
    VRX_ASSERT((rtype >= BT_INTEGER && rtype <= BT_ARRAY) || rtype == BT_VOID);
    VRX_ASSERT(rtype == BT_VOID || result.target() != nullptr);
    VRX_ASSERT(rtype != BT_ARRAY ||
               (result.elem_type() >= BT_INTEGER && result.elem_type() <= BT_STRING));

    // Arguments and result are built in this context. It stays open until the function returns, so
    // result_to_c can still read the result while copying it into result_mtx.
    vrx::ScopedMtx ctx;
    if (ctx.id() == MTXID_BAD) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3005);
        return 0;
    }
    std::array<dval, INTERP_MAXARGS> cells{};
    size_t n = 0;
    for (const interp_arg& a : args) {
        // Tested before the cell is written: with 20 cells filled, a 21st argument finds n at 20
        // and the call fails without running.
        if (n == cells.size()) return 0;
        if (!push_arg(ctx.id(), a, &cells[n])) return 0;
        ++n;
    }

    dval res{};
    // Starts as an uninitialised void. A callable that returns 1 without setting a result leaves
    // it so, and result_to_c then refuses it because void is not the type asked for.
    dval_set(&res, BT_VOID, 0, MTXID_BAD, 0);
    interp_call_info call{module, function, std::span<const dval>(cells.data(), n), ctx.id(),
                          rtype == BT_VOID ? nullptr : &res};
    if (!interp_run_call(call)) return 0;
    if (rtype == BT_VOID) return 1;
    return result_to_c(result_mtx, result, &res);
}

uint64_t interp_call_count() { return g_call_count; }

void interp_set_runner(interp_runner runner) { state().runner = std::move(runner); }

// Indexing the outer map creates the module when it is new, and assignment replaces an existing
// function.
int interp_register(const char* module, const char* function, interp_native_fn fn) {
    if (module == nullptr || *module == '\0' || function == nullptr || *function == '\0') return 0;
    state().registry[module][function] = std::move(fn);
    return 1;
}

int interp_register_module(const char* module) {
    if (module == nullptr || *module == '\0') return 0;
    // Indexing alone inserts an empty map for a new module and leaves the functions of a known one
    // in place.
    state().registry[module];
    return 1;
}

int interp_unregister(const char* module, const char* function) {
    if (module == nullptr || function == nullptr) return 0;
    auto& reg = state().registry;
    auto m = reg.find(std::string_view(module));
    if (m == reg.end()) return 0;
    auto f = m->second.find(std::string_view(function));
    if (f == m->second.end()) return 0;
    m->second.erase(f);
    return 1;
}

// Returns 1 also when the caller wants no result, so a callable can end with this call without
// testing for that. A negative value keeps its 32 bits: -1 is stored as 0xFFFFFFFF.
int interp_set_int_result(const interp_call_info& call, uint32_t bt, int32_t v) {
    VRX_ASSERT(bt >= BT_INTEGER && bt <= BT_TIME);
    if (call.result == nullptr) return 1;
    dval_set(call.result, bt, kInitFlag, MTXID_BAD, static_cast<uint32_t>(v));
    return 1;
}

int interp_set_string_result(const interp_call_info& call, const char* text) {
    if (call.result == nullptr) return 1;
    dstr* s = dstr_create(call.call_mtx, text ? text : "", 0);
    if (s == nullptr) return 0;
    dval_set(call.result, BT_STRING, kOwnedFlags, call.call_mtx, 0);
    call.result->ptrval.pval = s;
    return 1;
}

void interp_count_call() { ++g_call_count; }

// Counts before running, so failed calls and unknown names count too.
int interp_run_call(const interp_call_info& call) {
    VRX_ASSERT(call.module != nullptr && call.function != nullptr);
    ++g_call_count;
    // A copy, so that a runner which installs another one while it runs does not destroy the
    // function object being executed.
    interp_runner runner = state().runner;
    return runner ? runner(call) : registry_run(call);
}

void interp_set_lookup(interp_lookup lookup) { state().lookup = std::move(lookup); }

// Asks in a fixed order: the lookup if installed, then the mere presence of a runner, and the
// registry last. A nil module is refused before any of them.
int interp_have_function(const char* module, const char* function) {
    if (module == nullptr) return 0;
    if (state().lookup) return state().lookup(module, function);
    if (state().runner) return 1;
    auto& reg = state().registry;
    auto m = reg.find(std::string_view(module));
    if (m == reg.end()) return 0;
    return function == nullptr || m->second.count(std::string_view(function)) != 0;
}

bool interp_arg_to_cell(MTXID mtx, const interp_arg& arg, dval* cell) {
    return push_arg(mtx, arg, cell);
}

int interp_cell_to_result(MTXID result_mtx, const interp_result& want, const dval* res) {
    return result_to_c(result_mtx, want, res);
}

void interp_seam_reset_for_tests() { state().reset_for_tests(); }
