// The Net, res and Unix_ruserok rows over the remote-execution client and
// the start-service lookup.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fixtures/prod_fixture.h"
#include "pel/ccall/CCG_Net.h"
#include "pel/ccall/CCG_res.h"
#include "pel/ccall/ccall_registry.h"
#include "rfc/services/net.h"
#include "rfc/services/wd_rnet.h"

namespace {

// Calls the functions behind the Net and res rows directly, then looks rows up in the registry by
// their text to check that they exist and, for Net, that they carry the no-trace flag. Stored
// passwords and remote-client settings belong to the process, not to a test, so TearDown clears
// both; the store test counts additions up to the limit and therefore has to start from an empty
// store.
class NetRows : public ::testing::Test {
  protected:
    void TearDown() override {
        net_reset_for_tests();
        wendal_rnet_settings() = WendalRnetSettings();
    }
};

TEST_F(NetRows, PortsAndThePasswordStore) {
    EXPECT_EQ(Net::Net_Ccall_GetPort("shell", "tcp"), 514);
    EXPECT_EQ(Net::Net_Ccall_GetPort("exec", "tcp"), 512);
    errno = 0;
    EXPECT_EQ(Net::Net_Ccall_GetPort("exec", "udp"), 0);
    EXPECT_EQ(errno, ENOENT);
    // Fills the store to its limit, so the next add has to return 0 and the valid indexes end at
    // NET_MAX_PASSWORDS - 1.
    for (int i = 0; i < NET_MAX_PASSWORDS; ++i) {
        ASSERT_EQ(Net::Net_Ccall_AddEncodedPassword(("ENC" + std::to_string(i)).c_str()), 1);
    }
    EXPECT_EQ(Net::Net_Ccall_AddEncodedPassword("ELEVENTH"), 0);
    EXPECT_STREQ(Net::Net_Ccall_GetEncodedPassword(3), "ENC3");
    EXPECT_STREQ(Net::Net_Ccall_GetEncodedPassword(NET_MAX_PASSWORDS), "");
    EXPECT_STREQ(Net::Net_Ccall_GetEncodedPassword(-1), "");
    // Every Net row is kept out of the trace.
    for (const char* row : {"Net:Net_Ccall_GetPort", "Net:Net_Ccall_AddEncodedPassword",
                            "Net:Net_Ccall_GetEncodedPassword"}) {
        const CCALL_ENTRY* e = ccall_find(row);
        ASSERT_NE(e, nullptr) << row;
        EXPECT_NE(e->flags & CCF_NOTRACE, 0u) << row;
    }
}

// Without a router the lookup finds nothing: 0, not res_CheckEss's 2.
TEST_F(NetRows, CheckEssWithoutARouter) {
    // The home is a new temporary directory, so details of a router installed on the machine
    // cannot be picked up.
    vrxtest::ProdTempDir t;
    vrxtest::ProdScopedEnv home("VRX_HOME", t.path().c_str());
    EXPECT_EQ(res::res_Ccall_CheckEss("hosta"), 0);
    EXPECT_NE(ccall_find("res:res_Ccall_CheckEss"), nullptr);
    EXPECT_NE(ccall_find("unix:Unix_ruserok"), nullptr);
}

}  // namespace
