// The server's environment from the registry, server names, and the state
// read from the status utility: fake twstat scripts for the texts and the
// 20 runs, and the stand-in twstat in each state.
#include "vrxdb/server/stlvenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fixtures/prod_home.h"
#include "foundation/os/msg.h"
#include "foundation/prod/prod.h"
#include "stvclient/stv.h"
#include "vrxdb/server/srvcreat.h"

namespace {

using vrxtest::ProdHome;
using vrxtest::ProdMsgCapture;
using vrxtest::ProdScopedEnv;

const char* const kVars[] = {"STOLVARDIR", "STOLVARSERVER", "TWCONFIG", "STOLVARSQLHOSTS",
                             "REGMACHINE"};

// Gives a missing variable a text of its own, so it can be told apart from an empty one and no
// string is built from a null pointer.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
}

// Every variable the library sets is put back afterwards.
class ServerEnv : public ::testing::Test {
  protected:
    // A null value unsets the variable for as long as its ProdScopedEnv lives, here until the
    // fixture is destroyed. The name functions keep their result between calls, so they are reset
    // too.
    ServerEnv() {
        for (const char* v : kVars) saved_.push_back(std::make_unique<ProdScopedEnv>(v, nullptr));
        prod_names_reset_for_tests();
        srvcreat_reset_for_tests();
    }
    std::vector<std::unique_ptr<ProdScopedEnv>> saved_;
};

// Letters become lower case, other characters become '_', a first character that is no letter
// becomes 'a', and the result is cut to 18 characters. "1ST-HOST" thus turns into "ast_host", and
// the 20 letters end at 'r'.
TEST(ServerNames, Normalise) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {{"1ST-HOST", "ast_host"},
                          {"Build_Srv.01", "build_srv_01"},
                          {"ABCDEFGHIJKLMNOPQRST", "abcdefghijklmnopqr"},
                          {"-", "a"},
                          {"", ""}};
    for (const auto& c : cases) {
        // The buffer starts with text in it, so the empty name passes only if an empty string is
        // really written.
        char buf[32] = "x";
        ASSERT_EQ(SrvCreate_ServerNameNorm(c.in, buf, sizeof buf), 1) << c.in;
        EXPECT_STREQ(buf, c.out);
        // An empty name normalises successfully but is not a valid name, so it is left out of this
        // check.
        if (*c.in) {
            EXPECT_EQ(SrvCreate_ServerNameValid(buf), 1) << buf;
        }
    }
    char small[4];
    EXPECT_EQ(SrvCreate_ServerNameNorm(nullptr, small, sizeof small), 0);
    ProdMsgCapture cap;
    // Four letters and the terminator need five bytes. The call fails with a message instead of
    // shortening the name to fit the buffer.
    EXPECT_EQ(SrvCreate_ServerNameNorm("abcd", small, sizeof small), 0);
    EXPECT_EQ(cap.text(MSG_ERROR), "SrvCreate_ServerNameNorm: serverName size is too small.\n");
}

// A valid name starts with a lower-case letter, goes on with lower-case letters, digits or '_',
// and has at most 18 characters; the last bad one has 19.
TEST(ServerNames, Valid) {
    for (const char* good : {"a", "srv_1", "abcdefghijklmnopqr"})
        EXPECT_EQ(SrvCreate_ServerNameValid(good), 1) << good;
    for (const char* bad : {"", "1a", "_a", "Abc", "a-b", "a.b", "abcdefghijklmnopqrs"})
        EXPECT_EQ(SrvCreate_ServerNameValid(bad), 0) << bad;
    EXPECT_EQ(SrvCreate_ServerNameValid(nullptr), 0);
}

TEST_F(ServerEnv, DefaultServerNameIsTheProducts) {
    const char* name = SrvCreate_DefaultServerName();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, prod_GetNormComputerName());
    EXPECT_EQ(SrvCreate_DefaultServerName(), name);  // the same buffer
}

// The second half calls StlvEnv_SetEnv again with a changed registry value, so a variable that is
// already set has to be overwritten.
TEST_F(ServerEnv, SetsAllFive) {
    ProdHome home;
    ASSERT_EQ(StlvEnv_SetEnv(), 1);
    EXPECT_EQ(env("STOLVARDIR"), home.stvdir());
    EXPECT_EQ(env("STOLVARSERVER"), home.server());  // empty value: the computer's
    EXPECT_EQ(env("TWCONFIG"), "twconfig." + home.server());
    EXPECT_NE(env("STOLVARSQLHOSTS"), "<unset>");
    EXPECT_NE(env("REGMACHINE"), "<unset>");

    home.set_env_value("STOLVARSERVER", "abcdefghijklmnop");  // 16 fit
    ASSERT_EQ(StlvEnv_SetEnv(), 1);
    EXPECT_EQ(env("STOLVARSERVER"), "abcdefghijklmnop");
}

// The values are read in order and the first bad one stops the run. With TWCONFIG gone, STOLVARDIR
// and STOLVARSERVER are already set while STOLVARSQLHOSTS is not, so a return of 0 can leave the
// environment partly filled.
TEST_F(ServerEnv, ValueMissingOrTooLong) {
    ProdHome home;
    home.delete_env_value("TWCONFIG");
    {
        ProdMsgCapture cap;
        EXPECT_EQ(StlvEnv_SetEnv(), 0);
        EXPECT_EQ(env("STOLVARDIR"), home.stvdir());
        EXPECT_EQ(env("STOLVARSERVER"), home.server());
        EXPECT_EQ(env("STOLVARSQLHOSTS"), "<unset>");
        EXPECT_TRUE(cap.has(MSG_DEBUG,
                            "Unable to read value \"TWCONFIG\" from "
                            "tree:HKEY_LOCAL_MACHINE\nkey:" +
                                home.env_key() + "\n"));
        EXPECT_EQ(cap.text(MSG_ERROR),
                  "no or bad Stolvar database server installed in the local machine.\n");
    }
    // TWCONFIG is still missing, so a return of 0 alone would prove nothing. The debug line naming
    // STOLVARSERVER shows that the length was the cause.
    home.set_env_value("STOLVARSERVER", "abcdefghijklmnopq");  // 17 do not
    ProdMsgCapture cap;
    EXPECT_EQ(StlvEnv_SetEnv(), 0);
    EXPECT_TRUE(cap.has(MSG_DEBUG, "Unable to read value \"STOLVARSERVER\""));
}

TEST_F(ServerEnv, StateFromTheUtilitysTexts) {
    ProdHome home;
    struct Case {
        const char* out;
        int32_t state;
    };
    // The state is found by looking for known phrases anywhere in the text. "not initialized
    // On-Line" holds two of them and must count as off-line, so that phrase takes precedence over
    // "On-Line".
    const Case cases[] = {
        {"Stolvar Version 9 -- On-Line --", SRV_STATE_ON_LINE},
        {"Stolvar Version 9 -- Quiescent --", SRV_STATE_QUIESCENT},
        {"shared memory not initialized here", SRV_STATE_OFF_LINE},
        {"not initialized On-Line", SRV_STATE_OFF_LINE},
        {"Cannot attach", SRV_STATE_RECOVERY},
        {"-- Initialization --", SRV_STATE_RECOVERY},
        {"-- Fast Recovery --", SRV_STATE_RECOVERY},
        {"-- Shutting Down --", SRV_STATE_RECOVERY},
        {"Changing data structure forms", SRV_STATE_RECOVERY},
    };
    for (const auto& c : cases) {
        // The text goes to standard error here and to standard output in the next test; both are
        // read. It sits inside single quotes in the script, so a case must not contain one.
        home.fake_twstat(std::string("echo '") + c.out + "' >&2");
        int32_t state = -1;
        EXPECT_EQ(SrvState_Get(&state, home.stvdir().c_str()), 1) << c.out;
        EXPECT_EQ(state, c.state) << c.out;
    }
}

TEST_F(ServerEnv, UnknownStateRunsTwentyTimes) {
    ProdHome home;
    std::string count = home.root() + "/runs";
    // A run is logged only when the first argument is "-", so a call with other arguments would
    // not be counted. The final echo gives exit status 0, which the debug text below repeats.
    // "on-line?" matches no phrase because the case of the letters counts.
    home.fake_twstat("[ \"$1\" = - ] && echo run >> '" + count + "'; echo 'on-line?'");
    ProdMsgCapture cap;
    int32_t state = 77;
    EXPECT_EQ(SrvState_Get(&state, home.stvdir().c_str()), 0);
    // On failure the caller's variable keeps its old value.
    EXPECT_EQ(state, 77);
    std::string runs = vrxtest::prod_read_file(count);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 20);
    EXPECT_EQ(cap.text(MSG_ERROR), "Unable to get database server's state.\n");
    EXPECT_TRUE(cap.has(MSG_DEBUG, "Unknown state: on-line?\n"));
    EXPECT_TRUE(cap.has(MSG_DEBUG, "/bin/twstat\" - ==> 0.\non-line?\n"));
}

// The temporary folder has no bin/twstat. A utility that cannot be run ends like an unknown state:
// the same error, a return of 0 and the state left alone.
TEST_F(ServerEnv, UtilityMissing) {
    vrxtest::ProdTempDir tmp;
    ProdMsgCapture cap;
    int32_t state = 77;
    EXPECT_EQ(SrvState_Get(&state, tmp.path().c_str()), 0);
    EXPECT_EQ(state, 77);
    EXPECT_TRUE(cap.has(MSG_ERROR, "Unable to get database server's state.\n"));
}

TEST_F(ServerEnv, StandInInEachState) {
    ProdHome home;
    ASSERT_EQ(StlvEnv_SetEnv(), 1);
    auto state = [&] {
        int32_t s = -1;
        EXPECT_EQ(SrvState_Get(&s, home.stvdir().c_str()), 1);
        return s;
    };
    EXPECT_EQ(state(), SRV_STATE_OFF_LINE);  // no server yet
    ASSERT_TRUE(stv::server::create(home.server()));
    EXPECT_EQ(state(), SRV_STATE_ON_LINE);
    ASSERT_TRUE(stv::server::set_state(home.server(), stv::server::State::Quiescent));
    EXPECT_EQ(state(), SRV_STATE_QUIESCENT);
    ASSERT_TRUE(stv::server::set_state(home.server(), stv::server::State::OffLine));
    EXPECT_EQ(state(), SRV_STATE_OFF_LINE);
    // This state is written straight into the server's state file, not through set_state as the
    // two before it.
    vrxtest::prod_write_file(stv::server::directory(home.server()) + "/state", "Fast Recovery\n");
    EXPECT_EQ(state(), SRV_STATE_RECOVERY);
}

}  // namespace
