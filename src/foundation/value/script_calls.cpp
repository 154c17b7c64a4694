// The table of calls from C into scripts (script_calls.def) and the call
// that holds a caller to its row.
#include "foundation/value/script_calls.h"

#include <iterator>

#include "foundation/base/vrx_assert.h"
#include "foundation/value/dval.h"

namespace {

// Evaluated at compile time for kRows, so a row with more than SCRIPT_CALL_MAXARGS kinds writes
// past args and does not compile. Unused slots stay zero, which is SK_VOID: two kinds give nargs 2
// and four void slots.
constexpr script_call make_row(const char* module, const char* function, script_kind result,
                               const char* where, std::initializer_list<script_kind> args) {
    script_call c{module, function, result, where, static_cast<int>(args.size()), {}};
    int i = 0;
    for (script_kind k : args) c.args[i++] = k;
    return c;
}

// The enum script_call_id expands the same list in the same order, which is why an id can index
// this table directly.
constexpr script_call kRows[] = {
#define SCRIPT_CALL(id, module, function, result, where, ...) \
    make_row(module, function, result, where, {__VA_ARGS__}),
#include "foundation/value/script_calls.def"
#undef SCRIPT_CALL
};
static_assert(std::size(kRows) == SC_COUNT);

// elem is 0 for a kind that is not an array, and the comparisons below then skip the element type.
struct KindRow {
    uint32_t bt, elem;
    const char* name;
};
// Indexed by script_kind, so the rows must stand in the order of that enum.
constexpr KindRow kKinds[] = {
    {BT_VOID, 0, "void"},
    {BT_INTEGER, 0, "integer"},
    {BT_BOOLEAN, 0, "boolean"},
    {BT_STRING, 0, "string"},
    {BT_CV, 0, "compver"},
    {BT_GENERIC, 0, "generic"},
    {BT_ARRAY, BT_INTEGER, "array(integer)"},
    {BT_ARRAY, BT_STRING, "array(string)"},
};
// Proves the number of rows, not their order; a new kind must take the same place in both lists.
static_assert(std::size(kKinds) == SK_STRING_ARRAY + 1);

// The count is asserted before the loop, because the loop indexes the caller's arguments by the
// row's nargs.
void check(const script_call& row, const interp_result& result, std::span<const interp_arg> args) {
    VRX_ASSERT(script_kind_gives(row.result, result));
    VRX_ASSERT(static_cast<int>(args.size()) == row.nargs);
    for (int i = 0; i < row.nargs; ++i) VRX_ASSERT(script_kind_takes(row.args[i], args[i]));
}

}  // namespace

std::span<const script_call> script_calls() { return kRows; }

const script_call& script_call_row(script_call_id id) {
    VRX_ASSERT(id < SC_COUNT);
    return kRows[id];
}

uint32_t script_kind_bt(script_kind k) { return kKinds[k].bt; }
uint32_t script_kind_elem(script_kind k) { return kKinds[k].elem; }
const char* script_kind_name(script_kind k) { return kKinds[k].name; }

// Integral kinds are not interchangeable: an argument of BT_INTEGER does not fit SK_BOOLEAN. For
// arrays both types count: an integer list offered to SK_STRING_ARRAY matches BT_ARRAY but fails
// on the element type.
bool script_kind_takes(script_kind k, const interp_arg& arg) {
    if (k == SK_GENERIC) return true;
    if (arg.code() == BT_GENERIC) return false;  // a cell of any kind
    return arg.code() == kKinds[k].bt && (kKinds[k].elem == 0 || arg.elem_type() == kKinds[k].elem);
}

// Unlike for arguments, SK_GENERIC is no wildcard here; the wanted type must equal the kind's own.
bool script_kind_gives(script_kind k, const interp_result& result) {
    return result.type() == kKinds[k].bt &&
           (kKinds[k].elem == 0 || result.elem_type() == kKinds[k].elem);
}

int script_call_va(script_call_id id, MTXID result_mtx, const interp_result& result,
                   std::span<const interp_arg> args) {
    const script_call& row = script_call_row(id);
    // A row without a module is a callback row, whose names come from the caller; it must go
    // through script_callback_va.
    VRX_ASSERT(row.module != nullptr);
    check(row, result, args);
    return interp_call_va(result_mtx, result, row.module, row.function, args);
}

int script_call_va(script_call_id id, MTXID result_mtx, const interp_result& result,
                   std::initializer_list<interp_arg> args) {
    // The explicit span leads to the overload that does the checking instead of back into this
    // one.
    return script_call_va(id, result_mtx, result, std::span<const interp_arg>(args));
}

int script_callback_va(script_call_id id, const char* module, const char* function,
                       MTXID result_mtx, const interp_result& result,
                       std::initializer_list<interp_arg> args) {
    const script_call& row = script_call_row(id);
    // The reverse of the test in script_call_va: a row that names its module cannot be redirected
    // to another function here.
    VRX_ASSERT(row.module == nullptr);
    check(row, result, args);
    return interp_call_va(result_mtx, result, module, function, args);
}
