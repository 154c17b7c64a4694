// The calls from C into the product's scripting functions (repevent,
// scheduler, eisattr, eiserr, engine_startup, eisacs, security_manager and
// the remote-call callbacks), as one table: script_calls.def. Callers on
// every floor above this one make their call through script_call_va, which
// takes the module and function from the row and holds the caller's
// argument and result kinds against it; the session library's stubs are
// held against the same rows by test.
//
// Usage:
//     script_call_va(SC_ENGINE_STARTUP_PROGRESS, mtx, interp_result::none(),
//                    {interp_arg::string(text), interp_arg::integer(BT_INTEGER, 40)});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "foundation/mtx/mtx.h"
#include "foundation/value/interp_seam.h"

// What a row's argument or result is, as the scripts declare it.
enum script_kind : uint8_t {
    SK_VOID,
    SK_INTEGER,
    SK_BOOLEAN,
    SK_STRING,
    SK_COMPVER,
    SK_GENERIC,
    SK_INT_ARRAY,     // array(integer)
    SK_STRING_ARRAY,  // array(string)
};

enum script_call_id : uint8_t {
#define SCRIPT_CALL(id, ...) SC_##id,
#include "foundation/value/script_calls.def"
#undef SCRIPT_CALL
    SC_COUNT
};

inline constexpr int SCRIPT_CALL_MAXARGS = 6;

struct script_call {
    const char* module;    // nil: the script names it
    const char* function;  // nil: the script names it
    script_kind result;
    const char* where;  // the caller and what it sends
    int nargs;
    script_kind args[SCRIPT_CALL_MAXARGS];
};

std::span<const script_call> script_calls();
const script_call& script_call_row(script_call_id id);

// The base type a kind is declared with, and its element type (0 unless an
// array); the listing language's name of the kind ("array(integer)").
uint32_t script_kind_bt(script_kind k);
uint32_t script_kind_elem(script_kind k);
const char* script_kind_name(script_kind k);

// Whether an argument or a wanted result has the row's kind. A generic
// parameter takes any argument.
bool script_kind_takes(script_kind k, const interp_arg& arg);
bool script_kind_gives(script_kind k, const interp_result& result);

// interp_call_va for one row: its module and function (a callback's from
// the caller), after asserting that the caller sends what the row says; a
// caller that disagrees with its row is a fault of this program, never of
// its input.
int script_call_va(script_call_id id, MTXID result_mtx, const interp_result& result,
                   std::initializer_list<interp_arg> args = {});
int script_call_va(script_call_id id, MTXID result_mtx, const interp_result& result,
                   std::span<const interp_arg> args);
int script_callback_va(script_call_id id, const char* module, const char* function,
                       MTXID result_mtx, const interp_result& result,
                       std::initializer_list<interp_arg> args);
