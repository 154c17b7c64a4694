// Type methods of the object model through the real compile driver: the
// first run compiles and stores the object code, a later run reuses the
// module, a fresh engine loads the stored code without compiling, and a
// rewritten attribute reloads into the same slot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/dbi/dbat.h"
#include "fixtures/om_fixture.h"
#include "fixtures/prod_home.h"
#include "foundation/base/byteorder.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "objmodel/am/am.h"
#include "objmodel/am/am_loader.h"
#include "pel/engine/amac/amac.h"
#include "pel/interp/exec.h"
#include "pel/interp/interp.h"

namespace {

constexpr const char* kSource =
    ".func objectname(v: compver) : string\n"
    "    PUSH SEG \"shown\"\n"
    "    FRET STK 0\n"
    ".endfunc\n";

class MethodRowsTest : public om_fixture::OmTest {
  protected:
    void SetUp() override {
        OmTest::SetUp();
        m_ = build_root_model();
        vrxtest::ProdHomeOptions o;
        o.seed_registry = false;
        home_ = std::make_unique<vrxtest::ProdHome>(o);
        home_->install_vrx_pel();
        set_ = omgr_newset(MTXID_BAD);
        exec_set_objset(set_);
        amac_reset_for_tests();
        ASSERT_EQ(amac_install(), 1);
    }
    void TearDown() override {
        am_set_method_loader(nullptr);
        amac_reset_for_tests();
        exec_reset_for_tests();
        interp_reset_for_tests();
        delete set_;
        set_ = nullptr;
        home_.reset();
        OmTest::TearDown();
    }
    std::string run(ATTRID at, CVID cv) {
        AmFrame f(mtx_);
        f.push_int(BT_CV, cv);
        dval res{};
        if (!Am_run_method(at, "objectname", f.args(), mtx_, &res))
            return std::string("<failed> ") + emi_gettop(0);
        return dval_get_rawtype(&res) == BT_STRING ? dstr_getstr(&res) : "<not a string>";
    }
    int32_t loaded(ATTRID at) { return getobjid(set_, ("attr:" + std::to_string(at.id)).c_str()); }

    om_fixture::RootModel m_;
    std::unique_ptr<vrxtest::ProdHome> home_;
    OSET* set_ = nullptr;
};

TEST_F(MethodRowsTest, CompileStoreReuseReloadAndStaleReload) {
    const CVID cv = make_version("a", m_.file_t);
    const ATTRID at = add_method(m_.file_t, "objectname", kSource);
    EXPECT_EQ(run(at, cv), "shown");
    const int32_t id = loaded(at);
    ASSERT_GE(id, 0);
    // The stored code is the module's own, prefix and all.
    ASSERT_TRUE(dbat_has_binval(at));
    const std::span<const unsigned char> code = amac_module_code(id);
    const unsigned char* stored = dbat_binval(at);
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(vrx::load_be32(stored), code.size() - 4);
    EXPECT_TRUE(std::equal(code.begin(), code.end(), stored));

    // From here on a compile would fail: only the stored code can serve.
    ASSERT_EQ(unlink((home_->home() + "/bin/vrx_pel").c_str()), 0);
    EXPECT_EQ(run(at, cv), "shown");
    EXPECT_EQ(loaded(at), id);

    // Another engine: nothing loaded, the stored code loads.
    amac_drop(at.id);
    EXPECT_EQ(loaded(at), -1);
    EXPECT_EQ(run(at, cv), "shown");
    EXPECT_EQ(loaded(at), id);

    // The attribute changed after the load: the stale module goes with a
    // warning and the stored code reloads into the same slot.
    begin();
    ASSERT_TRUE(dbat_set_modtime(at, 2100000000));
    ASSERT_TRUE(commit());
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(at, cv), "shown");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: Reloading module attr:" + std::to_string(at.id) + " !!!\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(loaded(at), id);
}

TEST_F(MethodRowsTest, SourceThatDoesNotCompileStoresNothing) {
    const CVID cv = make_version("a", m_.file_t);
    const ATTRID at = add_method(m_.file_t, "objectname", ".func objectname(\n");
    testing::internal::CaptureStderr();
    EXPECT_NE(run(at, cv).find("Error in compilation of method 'objectname'."), std::string::npos);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Pelmar compile failed!!\n"), std::string::npos) << err;
    EXPECT_FALSE(dbat_has_binval(at));
    EXPECT_EQ(loaded(at), -1);
}

}  // namespace
