// Calls one registry row's wrapper directly, as the bridge would, with
// integer and string arguments.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "pel/ccall/ccall_registry.h"

namespace cctest {

struct Arg {
    uint8_t code;
    CCallValue v;
};
inline Arg I(int32_t i) {
    Arg a{CCT_INT, {}};
    a.v.v.i = i;
    return a;
}
inline Arg S(const char* s) {
    Arg a{CCT_STRING, {}};
    a.v.v.p = const_cast<char*>(s);
    return a;
}

struct Shim {
    CCallResult r{};
    int ok = 0;
    int err = 0;  // errno as the function left it
    std::string text() const {
        return r.code == CCT_STRING && r.v.p ? static_cast<const char*>(r.v.p) : "";
    }
    int32_t num() const { return r.v.i; }
};

inline Shim shim(const char* text, std::vector<Arg> args = {}) {
    Shim s;
    const CCALL_ENTRY* e = ccall_find(text);
    EXPECT_NE(e, nullptr) << text;
    if (e == nullptr) return s;
    std::vector<uint8_t> codes;
    std::vector<CCallValue> vals;
    for (const Arg& a : args) {
        codes.push_back(a.code);
        vals.push_back(a.v);
    }
    errno = 0;
    s.ok = e->wrapper(&s.r, static_cast<int>(args.size()), codes.data(), vals.data());
    s.err = errno;
    return s;
}

}  // namespace cctest
