// Typed remote calls for programs that are not engines: C values in, a call
// payload out, the reply read back into C values. RFC starts on demand (a
// client on any free port with 20 connections) unless the process already
// runs it.
//
// Usage:
//     int32_t ok = 0;
//     const crfc_arg args[] = {crfc_arg::string("greeting"), crfc_arg::string("hello"),
//                              crfc_arg::integer(BT_INTEGER, 3)};
//     if (!crfc_call(router, crfc_result::integer(BT_BOOLEAN, &ok), "router",
//                    "post_message", args, 0)) ...
//
// Results live in the call context of the call's nesting depth until the
// next call at that depth: a call made by a request served during another
// call's wait leaves the outer call's result alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"
#include "rfc/rfc/rfc.h"

// One argument; codes as the script-call seam's (1-10 a 32-bit integer of
// that base type, 11 a double sent as a 32-bit float, 12 a text, 13 a list
// of texts).
class crfc_arg {
  public:
    static crfc_arg integer(uint32_t bt, int32_t v) noexcept;
    static crfc_arg real(double v) noexcept;
    static crfc_arg string(const char* text) noexcept;
    // Nil-ended list of texts.
    static crfc_arg string_list(const char* const* texts) noexcept;

    uint32_t code() const noexcept { return code_; }
    int32_t int_value() const noexcept { return i_; }
    double real_value() const noexcept { return d_; }
    const void* pointer() const noexcept { return p_; }

  private:
    uint32_t code_ = BT_VOID;
    int32_t i_ = 0;
    double d_ = 0.0;
    const void* p_ = nullptr;
};

// Where the result goes: 1-10 a 32-bit word, 11 a double (the float
// widened), 12 a text ("" for an uninitialised string), 13 a list by
// element type (1-10 words ended by 0, 11 floats, 12 texts ended by nil)
// with its count, 17 nothing.
class crfc_result {
  public:
    static crfc_result none() noexcept { return {}; }
    static crfc_result integer(uint32_t bt, int32_t* out) noexcept;
    static crfc_result real(double* out) noexcept;
    static crfc_result string(char** out) noexcept;
    static crfc_result int_list(uint32_t elem_bt, int32_t** out, int32_t* count) noexcept;
    static crfc_result float_list(float** out, int32_t* count) noexcept;
    static crfc_result string_list(char*** out, int32_t* count) noexcept;

    uint32_t type() const noexcept { return type_; }
    uint32_t elem_type() const noexcept { return elem_; }
    void* target() const noexcept { return out_; }
    int32_t* count() const noexcept { return count_; }

  private:
    uint32_t type_ = BT_VOID;
    uint32_t elem_ = 0;
    void* out_ = nullptr;
    int32_t* count_ = nullptr;
};

// One call (Rfc_call's wait): TRUE when it succeeded and the result, of the
// asked base type, was stored. A reply of another type fails without a
// message; RFC's failures leave theirs on the error stack.
int crfc_call(const char* address, const crfc_result& result, const char* module,
              const char* function, std::span<const crfc_arg> args, int wait);

// Starts RFC for a client once: TRUE when it runs (an engine's is used as
// it is). A failed start gives FALSE and is tried again at the next call.
int crfc_rfc_init();
// The serving handler of a client: serves nothing, with an empty reply.
int crfc_client_request(MTXID mtx, const RfcRequest* req, char** reply, size_t* reply_len);

// Tests: forget the start and the call contexts.
void crfc_reset_for_tests();
