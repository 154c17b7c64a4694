// The privilege word a served request runs with: from a trusted peer (this
// process, on 127.0.0.1) session:priv answers the word the caller's request
// carried, whatever it is.
#include <gtest/gtest.h>

#include <cstdint>

#include "fixtures/served_home.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dval.h"
#include "rfc/crfc/crfc.h"
#include "rfc/rfc/rfc.h"

namespace {

TEST(EngineServedPrivilege, ATrustedPeerGetsTheWordItSent) {
    vrxtest::ServedHome served;
    ASSERT_TRUE(served.ready()) << served.why();
    vrxtest::EngineProc e = served.start();
    ASSERT_TRUE(e.ok) << e.failure << "\n" << e.stderr_text();
    for (const int32_t word : {0, 0x61, 0x7fffffff, -1}) {
        SCOPED_TRACE(word);
        Rfc_set_active_privilege(word);
        int32_t got = 12345;
        ASSERT_TRUE(crfc_call(e.address.c_str(), crfc_result::integer(BT_INTEGER, &got), "session",
                              "priv", {}, 30))
            << (emi_empty(0) ? "" : emi_gettop(0));
        EXPECT_EQ(got, word);
    }
    Rfc_set_active_privilege(0);
    int32_t v = -1;
    ASSERT_TRUE(crfc_call(e.address.c_str(), crfc_result::integer(BT_INTEGER, &v), "session",
                          "stop", {}, 30));
    EXPECT_EQ(v, 0);
    Rfc_free_all_conns();
    EXPECT_EQ(e.wait(), 0);
    EXPECT_EQ(e.stderr_text(), "");
}

}  // namespace
