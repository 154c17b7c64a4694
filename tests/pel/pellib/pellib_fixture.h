// Calls pellib rows through their registry wrappers, with the string-array
// and value-cell arguments the shared shim lacks.
#pragma once

#include <string>
#include <vector>

#include "pel/ccall/shim_fixture.h"

namespace pltest {

using cctest::Arg;
using cctest::I;
using cctest::S;
using cctest::shim;

// Keeps a nil-ended vector alive for one string-array argument.
struct StrList {
    std::vector<std::string> texts;
    std::vector<char*> ptrs;
    explicit StrList(std::vector<std::string> t) : texts(std::move(t)) {
        for (std::string& s : texts) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    Arg arg() {
        Arg a{CCT_STRINGARRAY, {}};
        a.v.v.p = ptrs.data();
        a.v.len = static_cast<int32_t>(texts.size());
        return a;
    }
};

inline Arg V(dval* cell) {
    Arg a{CCT_DVAL, {}};
    a.v.cell = cell;
    return a;
}

}  // namespace pltest
