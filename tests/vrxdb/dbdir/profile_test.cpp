// The administration command runs in the tools' profile: after its start-up
// the error stack prints nothing and a table's text form reads as nil.
#include "foundation/base/profile.h"

#include <gtest/gtest.h>

#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dutl.h"
#include "vrxdb/cmd/vrxdb_main.h"

namespace {

TEST(VrxdbProfile, FlushPrintsNothingAndTablesReadAsNil) {
    vrx_set_profile(VRX_PROFILE_ENGINE);
    vrxdb_main_reset_for_tests();
    char name[] = "vrxdb";
    char* argv[] = {name, nullptr};
    {
        vrx_test::StdCapture out(1);
        EXPECT_EQ(vrxdb_main(1, argv), 1);  // the general usage
        out.finish();
    }
    ASSERT_TRUE(vrx_tools_profile());
    {
        vrx_test::StdCapture out(1), err(2);
        emi_push(3, "src/vrxdb/test", __LINE__, 0, 2910, {"x"});
        EXPECT_EQ(emi_flush(0), 0);
        EXPECT_EQ(out.finish() + err.finish(), "");
    }
    const int32_t m = mtx_open(__FILE__, __LINE__);
    dval cell{};
    EXPECT_EQ(dutl_asc2dval(m, "n0,-1Qm1,1Am1,1L", &cell), nullptr);
    EXPECT_EQ(emi_empty(0), 1);
    mtx_close(m);
    vrx_set_profile(VRX_PROFILE_ENGINE);
    vrxdb_main_reset_for_tests();
}

}  // namespace
