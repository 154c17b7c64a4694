// The contract every script-callable C function sits behind: the type
// codes, the argument and result records, and the one wrapper template
// that stores the exposed name, checks the count and the codes, calls the
// function and stores its result. A module table spells each row once:
//
//     CCROW("Path", Path_Ccall_AddName, &Path_AddName)
//
// gives the registered text "Path:Path_Ccall_AddName" and the wrapper
// instance, whose argument and result codes are deduced from the C types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"

struct bnry;

enum : uint8_t {
    CCT_NONE = 0,
    CCT_INT = 1,
    CCT_FLOAT = 2,
    CCT_STRING = 3,
    CCT_BINARY = 4,
    CCT_INTARRAY = 8,
    CCT_FLOATARRAY = 9,
    CCT_STRINGARRAY = 10,
    CCT_DVAL = 11,
    CCT_BINARRAY = 12,
    // An array whose elements have no C form: no wrapper declares it.
    CCT_NOFORM = 0xFF,
};

inline constexpr int CCALL_MAXARGS = 10;

// One argument: the C value, the script cell it came from (resolved) and,
// for arrays, the element count.
struct CCallValue {
    union {
        int32_t i;
        float f;
        void* p;
    } v;
    dval* cell;
    int32_t len;
};

// What a wrapper fills: its exposed name first, then the result.
struct CCallResult {
    const char* name;
    uint8_t code;
    union {
        int32_t i;
        float f;
        const void* p;
    } v;
    int32_t len;
    MTXID mtx;  // the calling execution context's
};

// Argument views of the array codes; the data ends with 0 or nil as well.
struct CCallIntArray {
    const int32_t* data;
    int32_t count;
};
struct CCallStrArray {
    char* const* data;
    int32_t count;
};
// Code 3 with the script's cell, for the rare function that answers
// through its string argument (through the value library, never in place).
struct CCallStringCell {
    const char* text;
    dval* cell;
};
// Code 11: a table (also one held as generic), or any table, generic or
// composite cell. The C function may change the script's value in place.
struct CCallTable {
    dval* cell;
};
struct CCallValueCell {
    dval* cell;
};
// Array results: a 0-ended word list and a nil-ended text list that the
// bridge copies into the script's context at once.
struct CCallIntList {
    const int32_t* data;
};
struct CCallStrList {
    const char* const* data;
};
// A text result with its byte length, so NUL bytes read from a file stay.
struct CCallText {
    const char* data;
    int32_t len;
};

int ccall_argc_error(const char* name);     // 3900, returns 0
int ccall_argtype_error(const char* name);  // 3901, returns 0
void ccall_set_result(CCallResult* r, uint8_t code, int32_t word);
void ccall_set_result_ptr(CCallResult* r, uint8_t code, const void* p);
void ccall_set_result_text(CCallResult* r, const char* text, int32_t len);
// Whether a code-11 cell holds a table (directly or held as generic).
int ccall_cell_is_table(const dval* cell);

// ---- the template ----
template <size_t N>
struct ccw_name {
    char text[N];
    constexpr ccw_name(const char (&s)[N]) {
        for (size_t k = 0; k < N; ++k) text[k] = s[k];
    }
};

template <typename T, typename = void>
struct ccw_arg;  // no C form: a compile error in the row

template <typename T>
struct ccw_arg<T, std::enable_if_t<std::is_integral_v<T> && sizeof(T) == 4>> {
    static constexpr uint8_t code = CCT_INT;
    static bool ok(const CCallValue&) { return true; }
    static T get(const CCallValue& v) { return static_cast<T>(v.v.i); }
};
template <>
struct ccw_arg<const char*> {
    static constexpr uint8_t code = CCT_STRING;
    static bool ok(const CCallValue&) { return true; }
    static const char* get(const CCallValue& v) { return static_cast<const char*>(v.v.p); }
};
template <>
struct ccw_arg<CCallStringCell> {
    static constexpr uint8_t code = CCT_STRING;
    static bool ok(const CCallValue&) { return true; }
    static CCallStringCell get(const CCallValue& v) {
        return {static_cast<const char*>(v.v.p), v.cell};
    }
};
template <>
struct ccw_arg<bnry*> {
    static constexpr uint8_t code = CCT_BINARY;
    static bool ok(const CCallValue&) { return true; }
    static bnry* get(const CCallValue& v) { return static_cast<bnry*>(v.v.p); }
};
template <>
struct ccw_arg<CCallIntArray> {
    static constexpr uint8_t code = CCT_INTARRAY;
    static bool ok(const CCallValue&) { return true; }
    static CCallIntArray get(const CCallValue& v) {
        return {static_cast<const int32_t*>(v.v.p), v.len};
    }
};
template <>
struct ccw_arg<CCallStrArray> {
    static constexpr uint8_t code = CCT_STRINGARRAY;
    static bool ok(const CCallValue&) { return true; }
    static CCallStrArray get(const CCallValue& v) {
        return {static_cast<char* const*>(v.v.p), v.len};
    }
};
template <>
struct ccw_arg<CCallTable> {
    static constexpr uint8_t code = CCT_DVAL;
    static bool ok(const CCallValue& v) { return ccall_cell_is_table(v.cell) != 0; }
    static CCallTable get(const CCallValue& v) { return {v.cell}; }
};
template <>
struct ccw_arg<CCallValueCell> {
    static constexpr uint8_t code = CCT_DVAL;
    static bool ok(const CCallValue&) { return true; }
    static CCallValueCell get(const CCallValue& v) { return {v.cell}; }
};

template <typename R, typename = void>
struct ccw_res;
template <>
struct ccw_res<void> {
    static constexpr uint8_t code = CCT_NONE;
};
template <typename R>
struct ccw_res<R, std::enable_if_t<std::is_integral_v<R> && sizeof(R) == 4>> {
    static constexpr uint8_t code = CCT_INT;
    static void put(CCallResult* r, R v) { ccall_set_result(r, code, static_cast<int32_t>(v)); }
};
template <>
struct ccw_res<const char*> {
    static constexpr uint8_t code = CCT_STRING;
    static void put(CCallResult* r, const char* v) { ccall_set_result_ptr(r, code, v); }
};
template <>
struct ccw_res<CCallText> {
    static constexpr uint8_t code = CCT_STRING;
    static void put(CCallResult* r, CCallText v) { ccall_set_result_text(r, v.data, v.len); }
};
template <>
struct ccw_res<const bnry*> {
    static constexpr uint8_t code = CCT_BINARY;
    static void put(CCallResult* r, const bnry* v) { ccall_set_result_ptr(r, code, v); }
};
template <>
struct ccw_res<CCallIntList> {
    static constexpr uint8_t code = CCT_INTARRAY;
    static void put(CCallResult* r, CCallIntList v) { ccall_set_result_ptr(r, code, v.data); }
};
template <>
struct ccw_res<CCallStrList> {
    static constexpr uint8_t code = CCT_STRINGARRAY;
    static void put(CCallResult* r, CCallStrList v) { ccall_set_result_ptr(r, code, v.data); }
};

template <auto Fn>
struct ccw_sig;
template <typename R, typename... A, R (*Fn)(A...)>
struct ccw_sig<Fn> {
    static constexpr int nargs = static_cast<int>(sizeof...(A));
    static constexpr uint8_t codes[sizeof...(A) + 1] = {ccw_arg<std::decay_t<A>>::code..., 0};
    static constexpr uint8_t result = ccw_res<R>::code;
};

using ccall_wrapper = int (*)(CCallResult* r, int argc, const uint8_t* codes,
                              const CCallValue* vals);

template <ccw_name Name, auto Fn>
struct ccw_impl;
template <ccw_name Name, typename R, typename... A, R (*Fn)(A...)>
struct ccw_impl<Name, Fn> {
    template <size_t... K>
    static int run(CCallResult* r, const CCallValue* vals, std::index_sequence<K...>) {
        if constexpr (std::is_void_v<R>) {
            Fn(ccw_arg<std::decay_t<A>>::get(vals[K])...);
        } else {
            ccw_res<R>::put(r, Fn(ccw_arg<std::decay_t<A>>::get(vals[K])...));
        }
        return 1;
    }
    static int wrap(CCallResult* r, int argc, const uint8_t* codes, const CCallValue* vals) {
        r->name = Name.text;
        if (argc != static_cast<int>(sizeof...(A))) return ccall_argc_error(Name.text);
        constexpr uint8_t want[sizeof...(A) + 1] = {ccw_arg<std::decay_t<A>>::code..., 0};
        constexpr bool (*oks[sizeof...(A) + 1])(const CCallValue&) = {
            &ccw_arg<std::decay_t<A>>::ok..., nullptr};
        for (size_t k = 0; k < sizeof...(A); ++k) {
            if (codes[k] != want[k] || !oks[k](vals[k])) return ccall_argtype_error(Name.text);
        }
        return run(r, vals, std::index_sequence_for<A...>{});
    }
};

// The wrapper of one row (named <exposed>_ccw in the design; no symbol).
template <ccw_name Name, auto Fn>
int ccw(CCallResult* r, int argc, const uint8_t* codes, const CCallValue* vals) {
    return ccw_impl<Name, Fn>::wrap(r, argc, codes, vals);
}

// Row flags.
enum : uint32_t {
    CCF_NOTRACE = 1,      // nothing of the call goes into the trace
    CCF_HIDE_RESULT = 2,  // the trace leaves the returned value out
};

// One registry row; a table ends with a row whose text is nil.
struct CCALL_ENTRY {
    const char* text;  // "module:exposed"
    ccall_wrapper wrapper;
    const uint8_t* argcodes;
    int nargs;
    uint8_t result;
    uint32_t flags;
};

#define CCROW_F(mod, name, fn, flags)                                           \
    CCALL_ENTRY {                                                               \
        mod ":" #name, &ccw<#name, fn>, ccw_sig<fn>::codes, ccw_sig<fn>::nargs, \
            ccw_sig<fn>::result, flags                                          \
    }
#define CCROW(mod, name, fn) CCROW_F(mod, name, fn, 0u)
#define CCROW_END \
    CCALL_ENTRY { nullptr, nullptr, nullptr, 0, 0, 0 }
