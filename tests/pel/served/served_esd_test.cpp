// The real engine under the start daemon: vrx_eng with the session library
// on a database `vrxdb create` made, started by `esd` for a client in this
// process (the daemon's start rows) and through the start service's
// StartEngine (the router services' row). A served echo, a quoted start
// word arriving whole, the engine's standard error in the client's log with
// CR LF, two engines side by side, refused logins, the session's own start
// failure and a library outside the home's lib/.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/child_proc.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/served_daemon.h"
#include "foundation/capture/std_capture.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dval.h"
#include "rfc/crfc/crfc.h"
#include "rfc/crypt/crypt.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_esd.h"
#include "rfc/rfc/rfc_native.h"
#include "rfc/rfc/rfc_state.h"
#include "rfc/services/res.h"

namespace {

std::string me() {
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

std::string programs() { return vrxtest::ProdHome::programs_dir(); }

class ServedEsd : public ::testing::Test {
  protected:
    void SetUp() override {
        d_ = std::make_unique<vrxtest::ServedDaemon>(me());
        ASSERT_TRUE(d_->ready()) << d_->why();
    }
    void TearDown() override { d_.reset(); }
    std::string engine() const { return programs() + "/vrx_eng"; }
    static std::string item(const std::string& lib, const std::string& function = "main") {
        return vrxtest::ServedDaemon::item(lib, function);
    }
    static std::string text_call(const std::string& engine, const char* function,
                                 const std::vector<std::string>& args) {
        std::vector<crfc_arg> a;
        for (const std::string& s : args) a.push_back(crfc_arg::string(s.c_str()));
        char* out = nullptr;
        if (!crfc_call(engine.c_str(), crfc_result::string(&out), "session", function, a, 30))
            return "<failed: " + std::string(emi_empty(0) ? "" : emi_gettop(0)) + ">";
        return out != nullptr ? out : "";
    }
    static int32_t stop(const std::string& engine) {
        int32_t v = -1;
        crfc_call(engine.c_str(), crfc_result::integer(BT_INTEGER, &v), "session", "stop", {}, 30);
        return v;
    }

    std::unique_ptr<vrxtest::ServedDaemon> d_;
};

TEST_F(ServedEsd, ServesTheSessionAndLogsItsStandardErrorWithCrLf) {
    const std::string daemon = d_->start();
    ASSERT_FALSE(daemon.empty());
    std::string engine;
    ASSERT_EQ(d_->connect(daemon, item(d_->served().library()), &engine), 0) << emi_gettop(0);
    ASSERT_FALSE(engine.empty());
    EXPECT_EQ(text_call(engine, "echo", {"a\tb c"}), "a\tb c");
    EXPECT_EQ(text_call(engine, "hello", {"world"}), "hello world");
    EXPECT_NE(text_call(engine, "db_version", {}), "");
    EXPECT_EQ(stop(engine), 0);
    Rfc_free_all_conns();
    EXPECT_TRUE(d_->says("exited with status 0"));
    rfc_esd_join_log_threads();
    // The database's open and close lines, each ended CR LF, no bare LF.
    const std::string log = vrxtest::prod_read_file(d_->log());
    EXPECT_NE(log.find("Opened "), std::string::npos) << log;
    EXPECT_NE(log.find("Closed db " + d_->served().dbdir() + ".\r\n"), std::string::npos) << log;
    for (size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1))
        EXPECT_TRUE(at > 0 && log[at - 1] == '\r') << "bare line feed at " << at << "\n" << log;
}

// A start word in quotes reaches the engine as one word: a library whose
// folder has a blank in its name loads.
TEST_F(ServedEsd, AQuotedStartWordArrivesWhole) {
    const std::string dir = d_->served().home().home() + "/lib/with blank";
    vrxtest::prod_make_dirs(dir);
    const std::string lib = dir + "/vrx_session.a";
    vrxtest::prod_write_file(lib, vrxtest::prod_read_file(d_->served().library()));
    const std::string daemon = d_->start();
    ASSERT_FALSE(daemon.empty());
    std::string engine;
    ASSERT_EQ(d_->connect(daemon, "-l \"" + lib + "\" session main", &engine), 0) << emi_gettop(0);
    EXPECT_EQ(text_call(engine, "args", {"one", "two words"}), "one two words");
    EXPECT_EQ(stop(engine), 0);
    Rfc_free_all_conns();
    EXPECT_TRUE(d_->says("exited with status 0"));
}

TEST_F(ServedEsd, TwoEnginesServeSideBySide) {
    const std::string daemon = d_->start();
    ASSERT_FALSE(daemon.empty());
    std::string a, b;
    ASSERT_EQ(d_->connect(daemon, item(d_->served().library()), &a), 0) << emi_gettop(0);
    ASSERT_EQ(d_->connect(daemon, item(d_->served().library()), &b), 0) << emi_gettop(0);
    ASSERT_NE(a, b);
    EXPECT_EQ(text_call(a, "hello", {"a"}), "hello a");
    EXPECT_EQ(text_call(b, "hello", {"b"}), "hello b");
    EXPECT_EQ(text_call(a, "echo", {"again"}), "again");
    EXPECT_EQ(stop(a), 0);
    EXPECT_EQ(stop(b), 0);
    Rfc_free_all_conns();
    EXPECT_TRUE(d_->says("exited with status 0"));
    EXPECT_TRUE(d_->says("exited with status 0"));
}

// Refusals give 6552 with the daemon's text and leave no connection.
TEST_F(ServedEsd, RefusalsAndTheSessionsOwnFailureGive6552) {
    const std::string daemon = d_->start();
    ASSERT_FALSE(daemon.empty());
    const std::string outside = d_->root() + "/outside.a";
    vrxtest::prod_write_file(outside, vrxtest::prod_read_file(d_->served().library()));
    struct Case {
        const char* name;
        std::string item, user;
        const char* password;
        const char* text;
    } cases[] = {
        {"wrong password", item(d_->served().library()), me(), "wrong", "login refused"},
        {"unknown user", item(d_->served().library()), "mallory", "pw", "login refused"},
        {"library outside lib/", item(outside), me(), "pw", "library not allowed"},
        {"the session fails", item(d_->served().library(), "fail"), me(), "pw",
         "the session was asked to fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emi_clear(0);
        std::string engine;
        testing::internal::CaptureStderr();
        EXPECT_EQ(d_->connect(daemon, c.item, &engine, c.password, c.user), 1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(emi_top(0), 6552);
        EXPECT_NE(std::string(emi_gettop(0)).find(c.text), std::string::npos) << emi_gettop(0);
        EXPECT_EQ(engine, "");
    }
    EXPECT_TRUE(d_->says("exited with status 1"));  // fail's exit code
}

// The start service's StartEngine runs the real engine with the session
// library and streams what it prints: nothing for a function that runs,
// the engine's own message for one the library lacks.
TEST_F(ServedEsd, StartEngineRunsTheEngineWithTheSessionLibrary) {
    const std::string line = d_->start({"--ess-port", "0", "--register"});
    ASSERT_FALSE(line.empty());
    const std::string second = d_->esd().read(true);
    const std::string prefix = "esd: start service on port ";
    ASSERT_EQ(second.rfind(prefix, 0), 0u) << second;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string start =
        engine() + " -d " + d_->served().db() + " -l " + d_->served().library();
    struct Case {
        std::string command;
        std::string output;  // a part of it, "" for none at all
    } cases[] = {
        {start + " session hello world", ""},
        {start + " session no_such_function", "no_such_function"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::string pw = "pw";
        vrx_test::StdCapture capture(1);
        const int r = res_StartEngine(1, host, me().c_str(), pw, c.command.c_str(), nullptr);
        const std::string out = capture.finish();
        EXPECT_EQ(r, RES_OK);
        if (c.output.empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find(c.output), std::string::npos) << out;
        }
    }
}

}  // namespace
