// Shared pieces of the C-call tests: a clean runtime with the interpreter
// loaded from listings, and a direct fixture that runs the bridge on a
// stack of its own (for full stacks and long loops).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../interp/interp_helpers.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "pel/ccall/ccall.h"
#include "pel/ccall/ccall_registry.h"
#include "pel/interp/exec.h"
#include "pel/interp/xstk.h"
#include "pel/obj/link.h"

namespace cctest {

class CcallTest : public interptest::InterpTest {
  protected:
    void SetUp() override {
        InterpTest::SetUp();
        ccall_reset_for_tests();
    }
    void TearDown() override {
        ccall_set_test_rows(nullptr);
        ccall_reset_for_tests();
        InterpTest::TearDown();
    }
    std::string top_text() { return emi_empty(0) ? "" : emi_gettop(0); }
};

// The bridge on a stack of its own: push arguments, then call.
struct Direct {
    MTXID m = mtx_open(__FILE__, __LINE__);
    XSTK* stk = xstk_create(m);
    XCON* x = exec_new_xcon(m, 0, stk);
    LINK* link = link_new(m, LT_CFUNC, 0, 0);
    ~Direct() { mtx_close(m); }
    void push_int(int32_t v) {
        dval c{};
        dval_set(&c, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(v));
        *xstk_push_void(stk) = c;
    }
    void push_string(const char* t) {
        dval c{};
        dval_set(&c, BT_STRING, (dval::INIT | dval::ABSP) >> 16, m, 0);
        c.ptrval.pval = dstr_create(m, t, 0);
        *xstk_push_void(stk) = c;
    }
    int call(const char* mod, const char* fn, int argc, uint32_t mode, int discard = 0) {
        return ccall_invoke(x, link, mod, fn, argc, mode, discard);
    }
    dval* top() { return xstk_top(stk); }
};

}  // namespace cctest
