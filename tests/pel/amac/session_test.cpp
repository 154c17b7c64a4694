// The session library as the build assembles it: every module loads and the
// served functions that need no C-call module run.
#include <gtest/gtest.h>

#include <string>

#include "pel/interp/interp_helpers.h"

namespace {

class SessionTest : public interptest::InterpTest {
  protected:
    void SetUp() override {
        InterpTest::SetUp();
        interptest::load_session_library(&set_);
    }
    std::string call_text(const char* function, std::initializer_list<interp_arg> args) {
        vrx::ScopedMtx m;
        char* out = nullptr;
        if (!interp_call_va(m.id(), interp_result::string(&out), "session", function, args))
            return std::string("failed: ") + emi_gettop(0);
        return out;
    }
};

TEST_F(SessionTest, TheLibraryHoldsSessionAndTheProductStubs) {
    for (const char* m : {"session", "eisacs", "eisattr", "eiserr", "engine_startup", "repevent",
                          "scheduler", "security_manager"})
        EXPECT_GE(getobjid(set_, m), 0) << m;
}

TEST_F(SessionTest, ServedFunctionsWithoutCCallsAnswer) {
    EXPECT_EQ(call_text("hello", {interp_arg::string("world")}), "hello world");
    EXPECT_EQ(call_text("args", {interp_arg::string("a b"), interp_arg::string("c")}), "a b c");
    vrx::ScopedMtx m;
    int32_t v = -1;
    EXPECT_EQ(interp_call_va(m.id(), interp_result::integer(BT_INTEGER, &v), "session", "stop"), 1);
    EXPECT_EQ(v, 0);
    char* out = nullptr;
    EXPECT_EQ(interp_call_va(m.id(), interp_result::string(&out), "session", "echo",
                             {interp_arg::string("x\ty")}),
              1)
        << emi_gettop(0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "x\ty");
}

// The rfc rows answer: the privilege, and a failure message that finds no
// daemon socket on descriptor 3 here.
TEST_F(SessionTest, FunctionsOnTheRfcModuleRun) {
    for (const char* f : {"priv", "fail"}) {
        vrx::ScopedMtx m;
        int32_t v = -1;
        EXPECT_EQ(interp_call_va(m.id(), interp_result::integer(BT_INTEGER, &v), "session", f), 1)
            << f << ": " << emi_gettop(0);
        EXPECT_EQ(v, std::string(f) == "fail" ? 1 : 0) << f;
    }
}

// With no database open the store says why; db_version, which opens the
// one set_database named, fails when none was named, so a client or a run
// of the engine sees a failure, never an empty version.
TEST_F(SessionTest, DbiFunctionsRunWithoutADatabase) {
    {
        vrx::ScopedMtx m;
        emi_clear(0);
        EXPECT_EQ(interp_call_va(m.id(), interp_result::none(), "session", "hold"), 1);
        EXPECT_EQ(emi_top(0), 14517) << emi_gettop(0);
    }
    vrx::ScopedMtx m;
    emi_clear(0);
    char* out = nullptr;
    EXPECT_EQ(interp_call_va(m.id(), interp_result::string(&out), "session", "db_version"), 0);
    bool named = false;
    for (; !emi_empty(0); emi_pop(0)) named = named || emi_top(0) == 2901;
    EXPECT_TRUE(named) << "no 2901 on the stack";
}

}  // namespace
