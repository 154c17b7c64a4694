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
#include "fixtures/served_home.h"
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
        served_ = std::make_unique<vrxtest::ServedHome>();
        ASSERT_TRUE(served_->ready()) << served_->why();
        root_ = served_->home().root();
        log_ = root_ + "/eng.log";
        env_.push_back(std::make_unique<vrxtest::ProdScopedEnv>("VRX_ENGLOG", log_.c_str()));
        crypt_reset_for_tests();
        rfc_esd_reset_for_tests();
        crypt_set_user_home_for_tests((root_ + "/user").c_str());
        accounts_ = root_ + "/esd.acc";
        const vrxtest::ProdRun r =
            vrxtest::prod_run({programs() + "/esd", "--add-account", accounts_, me()}, "pw\n");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(crfc_rfc_init());
        Rfc_set_request_handler(rfc_native_request);
    }
    void TearDown() override {
        Rfc_free_all_conns();
        rfc_esd_join_log_threads();
        esd_.reset();
        rfc_esd_reset_for_tests();
        crypt_reset_for_tests();
    }
    // The daemon, for the real engine; its address.
    std::string start_esd(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{programs() + "/esd", "--port", "0", "--engine", engine(),
                                      "--accounts",        accounts_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        esd_ = std::make_unique<vrxtest::ChildProc>(argv);
        std::string line = esd_->read(true);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    // Reads the daemon's lines until one holds text.
    bool esd_says(const std::string& text) {
        for (std::string l = esd_->read(true); !l.empty(); l = esd_->read(true))
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string engine() const { return programs() + "/vrx_eng"; }
    std::string item(const std::string& lib, const std::string& function = "main") const {
        return "-l " + lib + " session " + function;
    }
    // A start through the daemon: 0, 1 or -1 as Rfc_connect_esd_engine,
    // and the new engine's address.
    int connect(const std::string& daemon, const std::string& start_item, std::string* engine,
                const char* password = "pw", const std::string& user = me()) {
        std::vector<std::string> before;
        for (const RfcConn& c : rfc_state().table)
            if (c.in_use()) before.push_back(c.address);
        const int rc =
            Rfc_connect_esd_engine(start_item.c_str(), daemon.c_str(), user.c_str(), password,
                                   served_->db().c_str(), "", nullptr, nullptr);
        for (const RfcConn& c : rfc_state().table)
            if (c.in_use() && std::find(before.begin(), before.end(), c.address) == before.end())
                *engine = c.address;
        return rc;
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

    std::unique_ptr<vrxtest::ServedHome> served_;
    std::vector<std::unique_ptr<vrxtest::ProdScopedEnv>> env_;
    std::unique_ptr<vrxtest::ChildProc> esd_;
    std::string root_, log_, accounts_;
};

TEST_F(ServedEsd, ServesTheSessionAndLogsItsStandardErrorWithCrLf) {
    const std::string daemon = start_esd();
    ASSERT_FALSE(daemon.empty());
    std::string engine;
    ASSERT_EQ(connect(daemon, item(served_->library()), &engine), 0) << emi_gettop(0);
    ASSERT_FALSE(engine.empty());
    EXPECT_EQ(text_call(engine, "echo", {"a\tb c"}), "a\tb c");
    EXPECT_EQ(text_call(engine, "hello", {"world"}), "hello world");
    EXPECT_NE(text_call(engine, "db_version", {}), "");
    EXPECT_EQ(stop(engine), 0);
    Rfc_free_all_conns();
    EXPECT_TRUE(esd_says("exited with status 0"));
    rfc_esd_join_log_threads();
    // The database's open and close lines, each ended CR LF, no bare LF.
    const std::string log = vrxtest::prod_read_file(log_);
    EXPECT_NE(log.find("Opened "), std::string::npos) << log;
    EXPECT_NE(log.find("Closed db " + served_->dbdir() + ".\r\n"), std::string::npos) << log;
    for (size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1))
        EXPECT_TRUE(at > 0 && log[at - 1] == '\r') << "bare line feed at " << at << "\n" << log;
}

// A start word in quotes reaches the engine as one word: a library whose
// folder has a blank in its name loads.
TEST_F(ServedEsd, AQuotedStartWordArrivesWhole) {
    const std::string dir = served_->home().home() + "/lib/with blank";
    vrxtest::prod_make_dirs(dir);
    const std::string lib = dir + "/vrx_session.a";
    vrxtest::prod_write_file(lib, vrxtest::prod_read_file(served_->library()));
    const std::string daemon = start_esd();
    ASSERT_FALSE(daemon.empty());
    std::string engine;
    ASSERT_EQ(connect(daemon, "-l \"" + lib + "\" session main", &engine), 0) << emi_gettop(0);
    EXPECT_EQ(text_call(engine, "args", {"one", "two words"}), "one two words");
    EXPECT_EQ(stop(engine), 0);
    Rfc_free_all_conns();
    EXPECT_TRUE(esd_says("exited with status 0"));
}

TEST_F(ServedEsd, TwoEnginesServeSideBySide) {
    const std::string daemon = start_esd();
    ASSERT_FALSE(daemon.empty());
    std::string a, b;
    ASSERT_EQ(connect(daemon, item(served_->library()), &a), 0) << emi_gettop(0);
    ASSERT_EQ(connect(daemon, item(served_->library()), &b), 0) << emi_gettop(0);
    ASSERT_NE(a, b);
    EXPECT_EQ(text_call(a, "hello", {"a"}), "hello a");
    EXPECT_EQ(text_call(b, "hello", {"b"}), "hello b");
    EXPECT_EQ(text_call(a, "echo", {"again"}), "again");
    EXPECT_EQ(stop(a), 0);
    EXPECT_EQ(stop(b), 0);
    Rfc_free_all_conns();
    EXPECT_TRUE(esd_says("exited with status 0"));
    EXPECT_TRUE(esd_says("exited with status 0"));
}

// Refusals give 6552 with the daemon's text and leave no connection.
TEST_F(ServedEsd, RefusalsAndTheSessionsOwnFailureGive6552) {
    const std::string daemon = start_esd();
    ASSERT_FALSE(daemon.empty());
    const std::string outside = root_ + "/outside.a";
    vrxtest::prod_write_file(outside, vrxtest::prod_read_file(served_->library()));
    struct Case {
        const char* name;
        std::string item, user;
        const char* password;
        const char* text;
    } cases[] = {
        {"wrong password", item(served_->library()), me(), "wrong", "login refused"},
        {"unknown user", item(served_->library()), "mallory", "pw", "login refused"},
        {"library outside lib/", item(outside), me(), "pw", "library not allowed"},
        {"the session fails", item(served_->library(), "fail"), me(), "pw",
         "the session was asked to fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emi_clear(0);
        std::string engine;
        testing::internal::CaptureStderr();
        EXPECT_EQ(connect(daemon, c.item, &engine, c.password, c.user), 1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(emi_top(0), 6552);
        EXPECT_NE(std::string(emi_gettop(0)).find(c.text), std::string::npos) << emi_gettop(0);
        EXPECT_EQ(engine, "");
    }
    EXPECT_TRUE(esd_says("exited with status 1"));  // fail's exit code
}

// The start service's StartEngine runs the real engine with the session
// library and streams what it prints: nothing for a function that runs,
// the engine's own message for one the library lacks.
TEST_F(ServedEsd, StartEngineRunsTheEngineWithTheSessionLibrary) {
    const std::string line = start_esd({"--ess-port", "0", "--register"});
    ASSERT_FALSE(line.empty());
    const std::string second = esd_->read(true);
    const std::string prefix = "esd: start service on port ";
    ASSERT_EQ(second.rfind(prefix, 0), 0u) << second;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string start = engine() + " -d " + served_->db() + " -l " + served_->library();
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
