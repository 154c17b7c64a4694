// Calls from C into scripting functions by "module:function".
//
// Usage:
//     // void result, two arguments
//     interp_call_va(mtx, interp_result::none(), "engine_startup",
//                    "Eng_init_process_update",
//                    {interp_arg::string("Initializing database..."), interp_arg::integer(1, 40)});
//     // integer result
//     int32_t priv = 0;
//     interp_call_va(mtx, interp_result::integer(1, &priv), "security_manager",
//                    "get_privileges_by_role", {interp_arg::string(role)});
//
// The lower subsystems call scripts through this seam without linking the
// interpreter. What runs a call is the installed runner: the interpreter
// installs itself once it exists; until then (and in tests) a registry of
// C++ callables answers. Either way the contract is the same: the arguments
// live in a call context opened for the call and closed on every path, and
// only the converted result, allocated in the caller's context, outlives it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"

// The most arguments one call can carry.
inline constexpr int INTERP_MAXARGS = 20;

// One typed argument. Codes: 1-10 a 32-bit integer of that base type, 11 a
// double (passed on as a 32-bit float), 12 a UTF-8 text, 13 an array built
// from a C list of the element type, 15 a value cell (its three words are
// copied, the payload is shared).
class interp_arg {
  public:
    static interp_arg integer(uint32_t bt, int32_t v) noexcept;
    static interp_arg real(double v) noexcept;
    static interp_arg string(const char* text) noexcept;
    // 0-ended list of words; element type 1-10.
    static interp_arg int_array(uint32_t elem_bt, const int32_t* words) noexcept;
    // 0.0-ended list of floats.
    static interp_arg float_array(const float* values) noexcept;
    // Nil-ended list of texts.
    static interp_arg string_array(const char* const* texts) noexcept;
    static interp_arg cell(const dval* v) noexcept;

    uint32_t code() const noexcept { return code_; }
    uint32_t elem_type() const noexcept { return elem_; }
    int32_t int_value() const noexcept { return i_; }
    double real_value() const noexcept { return d_; }
    const void* pointer() const noexcept { return p_; }

  private:
    uint32_t code_ = BT_VOID;
    uint32_t elem_ = 0;
    int32_t i_ = 0;
    double d_ = 0.0;
    const void* p_ = nullptr;
};

// Where the converted result goes, all storage in the caller's context:
// types 1-10 the 32-bit payload, 11 a float, 12 a NUL-terminated copy,
// 13 a C list (element types 1-10: words ended by 0; 11: floats without an
// end marker; 12: copies of the texts ended by nil), 17 nothing.
class interp_result {
  public:
    static interp_result none() noexcept { return {}; }
    static interp_result integer(uint32_t bt, int32_t* out) noexcept;
    static interp_result real(float* out) noexcept;
    static interp_result string(char** out) noexcept;
    static interp_result int_array(uint32_t elem_bt, int32_t** out) noexcept;
    static interp_result float_array(float** out) noexcept;
    static interp_result string_array(char*** out) noexcept;

    uint32_t type() const noexcept { return type_; }
    uint32_t elem_type() const noexcept { return elem_; }
    void* target() const noexcept { return out_; }

  private:
    uint32_t type_ = BT_VOID;
    uint32_t elem_ = 0;
    void* out_ = nullptr;
};

// 1 when the function was found and ran and its result (if one was asked
// for) had the requested base type and was converted; 0 otherwise, with the
// messages on the error stack (3001 unknown module, 4305 unknown function,
// 3005 out of memory, or what the function pushed). A 21st argument, an
// array that cannot be built, or a result of another base type fail
// without a message of their own.
int interp_call_va(MTXID result_mtx, const interp_result& result, const char* module,
                   const char* function, std::initializer_list<interp_arg> args = {});
int interp_call_va(MTXID result_mtx, const interp_result& result, const char* module,
                   const char* function, std::span<const interp_arg> args);

// Calls run so far: every run through the seam, and every call the
// interpreter starts from C (a seam call it runs counts twice); it only
// grows. A wait that serves requests watches it to notice that a script call
// ran.
uint64_t interp_call_count();

// ---- runners ----

// One call as a runner sees it. The argument cells and any storage they
// point to live in call_mtx; a result value is built in call_mtx too and
// written to *result (nil when the caller wants none).
struct interp_call_info {
    const char* module;
    const char* function;
    std::span<const dval> args;
    MTXID call_mtx;
    dval* result;
};

// Runs a call: 1 success, 0 failure with its messages pushed. Missing module
// or function: push 3001 / 4305 with the name and return 0.
using interp_runner = std::function<int(const interp_call_info&)>;

// Installs the runner for every later call; an empty one restores the
// registry below.
void interp_set_runner(interp_runner runner);

// ---- the registry of C++ callables ----

// A registered function gets the call as described above.
using interp_native_fn = std::function<int(const interp_call_info&)>;

// Registers module:function (replacing an earlier entry); the module is
// known from then on. 0 for a nil or empty name.
int interp_register(const char* module, const char* function, interp_native_fn fn);
// Makes a module known without any function (its calls give 4305).
int interp_register_module(const char* module);
// Forgets one function (the module stays known); 0 when it was not there.
int interp_unregister(const char* module, const char* function);

// Helpers for callables: set the call's result (when one is wanted) to an
// integral value of base type bt or to a string copied into the call
// context. 1, or 0 when the copy cannot be made.
int interp_set_int_result(const interp_call_info& call, uint32_t bt, int32_t v);
int interp_set_string_result(const interp_call_info& call, const char* text);

// Raises interp_call_count(): the interpreter counts each call from C that
// does not come through the seam.
void interp_count_call();

// ---- prepared calls (request handlers, typed remote calls) ----

// Runs a call whose cells the caller built, through the installed runner or
// the registry; counted like interp_call_va.
int interp_run_call(const interp_call_info& call);
// Whether the runner knows module (function nil) or module:function. The
// registry answers unless a lookup is installed with the runner; a runner
// without one knows every name (its calls push 3001 / 4305 themselves).
using interp_lookup = std::function<int(const char* module, const char* function)>;
void interp_set_lookup(interp_lookup lookup);
int interp_have_function(const char* module, const char* function);
// The conversions of interp_call_va: one argument into a cell whose storage
// lives in mtx (false when it cannot be built), and a result cell into the
// C result (0 for another base type or no memory).
bool interp_arg_to_cell(MTXID mtx, const interp_arg& arg, dval* cell);
int interp_cell_to_result(MTXID result_mtx, const interp_result& want, const dval* res);

// Tests: forgets the registry and the installed runner.
void interp_seam_reset_for_tests();
