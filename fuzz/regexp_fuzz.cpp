// Fuzz target for the regular-expression compiler and matcher: the input's
// first line is the expression, the rest the subject. Budgets are lowered
// so exponential patterns end quickly; any crash, hang or sanitizer report
// is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/util/aclex.h"
#include "foundation/util/regexp.h"

namespace {
int quiet(int, int32_t, const char*) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        for (int sev = EMI_SEVFIRST; sev <= EMI_SEVLAST; ++sev)
            emi_push_handler(sev, quiet, nullptr, nullptr);
        regexp_globals().max_states = 20000;
        regexp_globals().max_steps = 200000;
        return true;
    }();
    (void)init;
    const std::string in(reinterpret_cast<const char*>(data), size);
    const size_t nl = in.find('\n');
    const std::string expr = in.substr(0, nl).c_str();  // up to a NUL, as a C text
    const std::string subject = nl == std::string::npos ? std::string() : in.substr(nl + 1);

    const MTXID m = mtx_open(__FILE__, __LINE__);
    if (regexp* re = regexp_compile(m, expr.c_str())) {
        const char* t = subject.data();
        const char* end = t + subject.size();
        if (regexp_exec_range(re, t, end, 0)) {
            const char* s = nullptr;
            const char* e = nullptr;
            regexp_get_match(re, &s, &e);
            if (s < t || e > end || s > e) __builtin_trap();
            for (int i = 0; i < regexp_count_subexp(re); ++i) regexp_get_subexp(re, i, &s, &e);
        }
        regexp_exec(re, subject.c_str());
    }
    mtx_close(m);

    // the same expression as a lexer rule; the lexer tries the rule at
    // every position, each try with the full budget, so a short subject
    // keeps the runs fast
    if (expr.size() < 200) {
        const char* rules[] = {expr.c_str(), "T", "[ ]+", "ignore", nullptr};
        if (aclex_rules* lx = aclex_comp_rules(rules)) {
            const std::string head = subject.substr(0, 64);
            aclex_scan* sc = aclex_start_scan(lx, head.c_str());
            for (int i = 0; i < 1000 && aclex_next_token(sc) != nullptr; ++i) aclex_token_text(sc);
            aclex_del_rules(lx);
        }
    }
    emi_clear(0);
    return 0;
}
