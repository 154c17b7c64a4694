// Calls pelio rows through their wrappers as a script's call does, with
// binary and string-cell arguments besides the plain ones.
#pragma once

#include <string>

#include "foundation/mtx/mtx.h"
#include "foundation/value/bnry.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dval.h"
#include "pel/ccall/shim_fixture.h"

namespace pelt {
using cctest::Arg;
using cctest::I;
using cctest::S;
using cctest::shim;

inline MTXID test_mtx() {
    static MTXID m = mtx_open(__FILE__, __LINE__);
    return m;
}
inline Arg B(const std::string& bytes) {
    Arg a{CCT_BINARY, {}};
    a.v.v.p = bnry_create(test_mtx(), bytes.data(), static_cast<int32_t>(bytes.size()));
    return a;
}
// The bytes of a binary result.
inline std::string bin(const cctest::Shim& s) {
    const auto* b = static_cast<const bnry*>(s.r.v.p);
    if (s.r.code != CCT_BINARY || b == nullptr) return "";
    return std::string(reinterpret_cast<const char*>(bnry_data(b)),
                       static_cast<size_t>(bnry_len(b)));
}
// A text result with its length, NUL bytes included.
inline std::string text(const cctest::Shim& s) {
    if (s.r.code != CCT_STRING || s.r.v.p == nullptr) return "";
    const char* p = static_cast<const char*>(s.r.v.p);
    return s.r.len > 0 ? std::string(p, static_cast<size_t>(s.r.len)) : std::string(p);
}

// A script's string variable.
struct StrCell {
    dval cell{};
    explicit StrCell(const std::string& v) {
        dval_set(&cell, BT_STRING, (dval::INIT | dval::ABSP) >> 16, test_mtx(), 0);
        cell.ptrval.pval = dstr_create(test_mtx(), v.data(), static_cast<int32_t>(v.size()));
    }
    const dstr* rec() const { return static_cast<const dstr*>(cell.ptrval.pval); }
    std::string value() const { return std::string(dstr_text(rec()), dstr_len(rec())); }
    Arg arg() {
        Arg a{CCT_STRING, {}};
        a.v.v.p = const_cast<char*>(dstr_text(rec()));
        a.v.cell = &cell;
        return a;
    }
};
}  // namespace pelt
