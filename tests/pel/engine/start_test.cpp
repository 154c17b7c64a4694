// The engine fixture's start on a connection the test made: vrx_eng takes
// the socket of -esd, and a function that never listens ends the start
// without an answer while the engine's status and messages still arrive.
#include <gtest/gtest.h>

#include "fixtures/engine_fixture.h"
#include "fixtures/pel_asm.h"
#include "fixtures/prod_fixture.h"
#include "rfc/rfc/rfc_state.h"

namespace {

TEST(EngineStart, FunctionThatNeverListensGivesNoAnswer) {
    vrxtest::ProdTempDir tmp;
    const std::string lib = tmp / "eng.a";
    const std::string f = vrxtest::pel_fixture_dir();
    ASSERT_EQ(vrxtest::prod_run({vrxtest::prod_build_path("bin/vrx_pel"), "--archive", "-o", lib,
                                 f + "/engine.pasm"})
                  .status,
              0);
    vrxtest::EngineOptions o;
    o.lib = lib;
    vrxtest::EngineProc e = vrxtest::start_engine({"eng", "seven"}, o);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.failure, "no start answer");
    EXPECT_EQ(e.wait(), 7);

    // A missing module: the engine's messages are in its standard error.
    e = vrxtest::start_engine({"session", "main"}, o);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.wait(), 1);
    EXPECT_NE(e.stderr_text().find("unknown module name: session"), std::string::npos)
        << e.stderr_text();
    rfc_state().reset_for_tests();
}

}  // namespace
