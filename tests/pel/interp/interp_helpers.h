// Shared pieces of the interpreter tests: a clean runtime per test, an
// object set loaded from example listings, and calls by name.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/pel_asm.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/mfil.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/interp_seam.h"
#include "pel/interp/exec.h"
#include "pel/interp/interp.h"
#include "pel/obj/oimg.h"
#include "pel/obj/oseg.h"

namespace interptest {

// Forgets the object set and every runtime module's state.
inline void reset_runtime(OSET** set) {
    exec_reset_for_tests();
    interp_seam_reset_for_tests();
    omgr_reset_for_tests();
    delete *set;
    *set = nullptr;
    mfil_globals().reset_for_tests();
    mtx_reset_for_tests();
    emi_reset_for_tests();
    dval_state().reset_for_tests();
    dutl_state().reset_for_tests();
    oimg_state().reset_for_tests();
    oseg_state().reset_for_tests();
}

// Assembles fixture listings into memory libraries and loads them, making
// the set (and the seam runner) on first use.
inline void load_listings(OSET** set, const std::vector<std::string>& listings) {
    if (*set == nullptr) {
        *set = omgr_newset(MTXID_BAD);
        exec_set_objset(*set);
    }
    for (const std::string& l : listings) {
        const std::string mem = std::string(MFIL_MEMPREFIX) + l;
        std::string diag;
        // The product stubs live with the session library.
        const std::string dir =
            l.rfind("stubs/", 0) == 0 ? vrxtest::pel_support_dir() : vrxtest::pel_fixture_dir();
        ASSERT_TRUE(vrxtest::pel_assemble_file(dir + "/" + l, mem, &diag)) << diag;
        ASSERT_EQ(omgr_addlib(*set, mem.c_str()), 1);
    }
}

// A fresh set holding the session library as the build assembled it.
inline void load_session_library(OSET** set) {
    *set = omgr_newset(MTXID_BAD);
    exec_set_objset(*set);
    ASSERT_EQ(omgr_addlib(*set, VRX_BUILD_DIR "/lib/vrx_session.a"), 1);
}

class InterpTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    void reset() { reset_runtime(&set_); }
    void load(const std::vector<std::string>& listings) { load_listings(&set_, listings); }
    void load_text(const std::string& name, const std::string& text) {
        if (set_ == nullptr) {
            set_ = omgr_newset(MTXID_BAD);
            exec_set_objset(set_);
        }
        const std::string mem = std::string(MFIL_MEMPREFIX) + name;
        std::string diag;
        ASSERT_TRUE(vrxtest::pel_assemble_text(text, mem, &diag)) << diag;
        ASSERT_EQ(omgr_addlib(set_, mem.c_str()), 1);
    }
    // Calls module:function with the check on; the result in res_mtx.
    bool call(const char* module, const char* function, PELARGS* args = nullptr) {
        if (res_mtx_ == MTXID_BAD) res_mtx_ = mtx_open(__FILE__, __LINE__);
        res_ = dval{};
        return interp_call(res_mtx_, set_, -1, module, function, args, 1, &res_) == 1;
    }
    std::string text(const dval& v) {
        if (dval_get_basetype(&v) != BT_STRING) return "<not a string>";
        return dstr_getstr(&v);
    }
    // The failing instruction's message, below the position notices (4301)
    // that each frame the failure left pushed.
    int32_t top_error() {
        while (emi_top(0) == 4301) emi_pop(0);
        return emi_top(0);
    }

    OSET* set_ = nullptr;
    MTXID res_mtx_ = MTXID_BAD;
    dval res_{};
};

}  // namespace interptest
