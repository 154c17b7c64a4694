// vrx_rfccall against the real start daemon: a call on an engine the daemon
// starts for it (the real engine serving the "engine" listing, or
// vrx_rfccall itself as a server), the
// password on standard input only, and the session ending with the program.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/child_proc.h"
#include "fixtures/engine_served_lib.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/prod_home.h"

namespace {

std::string bin(const char* name) { return vrxtest::support_program(name); }

class RfcCallEsdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vrxtest::ProdHomeOptions o;
        o.seed_registry = false;
        home = std::make_unique<vrxtest::ProdHome>(o);
        // The password exchange's keys come from the Java helper.
        home->install_program(bin("javahelper"), "jre/bin/javaw");
        const std::string user = home->root() + "/user";
        vrxtest::prod_make_dirs(user);
        env.push_back(std::make_unique<vrxtest::ProdScopedEnv>("HOME", user.c_str()));
        env.push_back(std::make_unique<vrxtest::ProdScopedEnv>("VRX_IP_ALT", "127.0.0.1"));
        env.push_back(std::make_unique<vrxtest::ProdScopedEnv>(
            "VRX_ENGLOG", (home->root() + "/eng.log").c_str()));
        accounts = home->root() + "/esd.acc";
        ASSERT_EQ(
            vrxtest::prod_run({bin("esd"), "--add-account", accounts, "alice"}, "pw\n").status, 0);
        std::string why;
        lib = vrxtest::install_engine_served(home->home(), &why);
        ASSERT_FALSE(lib.empty()) << why;
        // A database folder the engine accepts: its DBINFO names the path.
        db = home->root() + "/data/db";
        vrxtest::prod_make_dirs(db);
        vrxtest::prod_write_file(db + "/DBINFO", "DBPATH=" + db + "\n");
    }
    // A start item serving the "engine" library: its function and words.
    std::string item(const std::string& rest) const { return "-l " + lib + " engine " + rest; }
    // Starts the daemon for engine program; its address ("" when it failed).
    std::string start_esd(const std::string& engine) {
        esd = std::make_unique<vrxtest::ChildProc>(std::vector<std::string>{
            bin("esd"), "--port", "0", "--engine", engine, "--accounts", accounts});
        std::string line = esd->read(true);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    // Reads the daemon's lines until one holds text.
    bool esd_says(const std::string& text) {
        for (std::string line = esd->read(true); !line.empty(); line = esd->read(true)) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    vrxtest::ProdRun call(const std::string& daemon, const std::string& start,
                          const std::vector<std::string>& rest,
                          const std::string& input = "pw\n") const {
        std::vector<std::string> args{bin("vrx_rfccall"), "--esd", daemon,       "--user", "alice",
                                      "--start",          start,   "--database", db};
        args.insert(args.end(), rest.begin(), rest.end());
        return vrxtest::prod_run(args, input);
    }
    std::unique_ptr<vrxtest::ProdHome> home;
    std::vector<std::unique_ptr<vrxtest::ProdScopedEnv>> env;
    std::string accounts, lib, db;
    std::unique_ptr<vrxtest::ChildProc> esd;
};

TEST_F(RfcCallEsdTest, CallsAnEngineTheDaemonStartsAndEndsItsSession) {
    const std::string d = start_esd(bin("vrx_eng"));
    ASSERT_FALSE(d.empty());
    vrxtest::ProdRun r = call(d, item("main"), {"engine", "echo", "s:hello"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello\n");
    // The engine ends with its client.
    EXPECT_TRUE(esd_says("exited with status 0"));
    // The engine's command line, one word a line: the quoted word whole.
    r = call(d, item("serve \"two words\""), {"engine", "argv"});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t at = 0;
    for (const std::string& w : {std::string("\n-esd\n"), "\n-d\n" + db + "\n",
                                 std::string("\nengine\nserve\ntwo words\n")}) {
        const size_t next = r.out.find(w, at);
        EXPECT_NE(next, std::string::npos) << w << " in " << r.out;
        if (next != std::string::npos) at = next;
    }
    EXPECT_EQ(call(d, item("main"), {"engine", "add", "i:2", "i:3", "-t", "int"}, "pw\r\n").out,
              "5\n");
    EXPECT_TRUE(esd_says("exited with status 0"));
}

TEST_F(RfcCallEsdTest, ServesAsAnEngineTheDaemonStarts) {
    const std::string d = start_esd(bin("vrx_rfccall"));
    ASSERT_FALSE(d.empty());
    vrxtest::ProdRun r = call(d, "--serve", {"test", "add", "i:2", "i:3", "-t", "int"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "5\n");
    r = call(d, "--serve", {"test", "call_back", "s:rfccall", "s:echo", "s:back"});
    EXPECT_EQ(r.out, "back\n") << r.err;
    // Each server went with its client.
    EXPECT_TRUE(esd_says("exited with status 0"));
    EXPECT_TRUE(esd_says("exited with status 0"));
}

TEST_F(RfcCallEsdTest, FailuresSayWhy) {
    const std::string d = start_esd(bin("vrx_eng"));
    ASSERT_FALSE(d.empty());
    struct Case {
        const char* name;
        std::string input, item;
        std::vector<std::string> rest;
        int status;
        const char* err;  // part of standard error
    };
    const std::string long_pw(2000, 'p');
    const Case cases[] = {
        {"wrong password", "nope\n", item("main"), {"engine", "echo", "s:x"}, 1, "vrx_rfccall:"},
        {"no password", "", item("main"), {"engine", "echo", "s:x"}, 1, "standard input"},
        {"long password", long_pw + "\n", item("main"), {"engine", "echo"}, 1, "standard input"},
        {"engine fails", "pw\n", item("fail no db"), {"engine", "echo"}, 1, "vrx_rfccall:"},
        {"call fails", "pw\n", item("main"), {"engine", "none"}, 1, ""},
        {"datagrams", "pw\n", item("main"), {"engine", "echo", "-u"}, 2, "-u"},
        {"no function", "pw\n", item("main"), {"engine"}, 2, "MODULE"},
    };
    for (const Case& c : cases) {
        const vrxtest::ProdRun r = call(d, c.item, c.rest, c.input);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
    }
    // The password never shows.
    EXPECT_EQ(call(d, item("main"), {"engine", "echo"}, "nope\n").err.find("nope"),
              std::string::npos);
    // Options missing, unknown, or a daemon that is not there.
    const std::string rfccall = bin("vrx_rfccall");
    EXPECT_EQ(vrxtest::prod_run({rfccall, "--esd", d, "--user", "alice", "engine", "echo"}, "pw\n")
                  .status,
              2);
    EXPECT_EQ(
        vrxtest::prod_run({rfccall, "--esd", d, "--bogus", "x", "engine", "echo"}, "pw\n").status,
        2);
    EXPECT_EQ(vrxtest::prod_run({rfccall, "--esd"}, "pw\n").status, 2);
    esd->stop(SIGTERM);
    const vrxtest::ProdRun gone = call(d, item("main"), {"engine", "echo"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("cannot reach the start daemon"), std::string::npos) << gone.err;
    for (const char* n : {"x", "-1", "3x", ""}) {
        EXPECT_EQ(vrxtest::prod_run({rfccall, "--serve", "-esd", n}).status, 2) << n;
    }
}

}  // namespace
