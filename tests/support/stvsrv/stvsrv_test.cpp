// stvsrv: twstat under either name and in each state, twmode's moves, and
// the server's service (on-line, quiescent, initialising) ended by twmode.
#include "stvsrv/stvsrv.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "fixtures/prod_fixture.h"
#include "fixtures/prod_home.h"
#include "services/svcctl.h"
#include "stvclient/stv.h"

using vrxtest::ProdRun;

namespace {

// What twstat prints when there is no server. The version comes from the program's own header, so
// a new version needs no change here.
const std::string kLine =
    std::string("Stolvar Version ") + stvsrv::kVersion + " -- not initialized --\n";

TEST(Twstat, AnswersUnderEitherName) {
    vrxtest::ProdTempDir tmp;
    // The folder name holds a space, so the program has to cope with such a path when it is
    // started through the link.
    std::string link = tmp.path() + "/stv dir/bin/twstat";
    vrxtest::prod_make_dirs(tmp.path() + "/stv dir/bin");
    ASSERT_EQ(symlink(vrxtest::prod_stvsrv().c_str(), link.c_str()), 0);

    // The same executable is reached in two ways: here the name it was started under selects
    // twstat, below the first argument does.
    ProdRun r = vrxtest::prod_run({link, "-"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kLine);
    r = vrxtest::prod_run({vrxtest::prod_stvsrv(), "twstat", "-"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kLine);
}

TEST(Twstat, Misuse) {
    // No name at all, an unknown name, and a known name with a wrong option. Each must exit 2,
    // with the usage on stderr and nothing on stdout for a caller to mistake for a state.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{vrxtest::prod_stvsrv()},
          std::vector<std::string>{vrxtest::prod_stvsrv(), "nosuch"},
          std::vector<std::string>{vrxtest::prod_stvsrv(), "twstat", "-x"}}) {
        ProdRun r = vrxtest::prod_run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
}

}  // namespace

// --- the server's state, modes and service ------------------------------------------

namespace {

using vrxtest::ProdHome;
using vrxtest::ProdScopedEnv;

// An installation whose server the utilities find through the registry;
// the test process sees the same folders through its own environment.
class Server : public ::testing::Test {
  protected:
    Server()
        : stvdir_("STOLVARDIR", home_.stvdir().c_str()),
          twconfig_("TWCONFIG", ("twconfig." + home_.server()).c_str()),
          server_("STOLVARSERVER", nullptr) {}
    // A test may leave its service running, so the process is killed and its end awaited here. The
    // members are destroyed after this body, so the installation's folder goes when the process no
    // longer uses it. Without a registered service the open fails and there is nothing to stop.
    ~Server() override {
        SvcHandle m = nullptr, s = nullptr;
        svcctl_open_manager(nullptr, 0, &m);
        if (svcctl_open_service(m, home_.server().c_str(), 0, &s) == SVC_OK) {
            int pid = 0;
            if (svcctl_pid(s, &pid) == SVC_OK) kill(pid, SIGKILL);
            svcctl_close(s);
            svcctl_wait_stopped(home_.server().c_str());
        }
        svcctl_close(m);
    }
    std::string bin(const char* name) const { return home_.stvdir() + "/bin/" + name; }
    std::string twstat() const { return vrxtest::prod_run({bin("twstat"), "-"}).out; }
    static std::string line(const std::string& state) {
        return std::string("Stolvar Version ") + stvsrv::kVersion + " -- " + state + " --\n";
    }
    // Sets the state by writing the file directly, with no server process involved. The server's
    // folder must exist, so create() has to come first.
    void write_state(const std::string& text) const {
        vrxtest::prod_write_file(stv::server::directory(home_.server()) + "/state", text);
    }
    // Registers the server's service as the server library does.
    SvcHandle register_service() {
        SvcHandle m = nullptr, s = nullptr;
        EXPECT_EQ(svcctl_open_manager(nullptr, 0, &m), SVC_OK);
        // The program's path is quoted because the installation folder has a space in its name;
        // the server's name follows as an argument.
        std::string image = "\"" + bin("stvsrv") + "\" service " + home_.server();
        SvcConfig c{home_.server().c_str(), nullptr, 0x10, 3, 1, image.c_str(), nullptr, nullptr};
        EXPECT_EQ(svcctl_create(m, c, &s), SVC_OK);
        // The manager handle was needed just for creating the service. The returned service handle
        // belongs to the caller, who closes it.
        svcctl_close(m);
        return s;
    }
    // Starts the service with one argument or, for a null arg, with none, then waits until the
    // start has been decided. It returns the state found then, which need not be running: a start
    // that fails is left for the caller to judge.
    uint32_t start(SvcHandle s, const char* arg) {
        const char* args[] = {arg};
        EXPECT_EQ(svcctl_start(s, arg ? 1 : 0, args), SVC_OK);
        EXPECT_EQ(svcctl_wait_start_done(home_.server().c_str()), SVC_OK);
        SvcStatus st;
        EXPECT_EQ(svcctl_query(s, &st), SVC_OK);
        return st.current_state;
    }

    // Must stay ahead of the environment members: they are built from its paths, and members are
    // initialised in the order of declaration.
    ProdHome home_;
    ProdScopedEnv stvdir_, twconfig_, server_;
};

TEST_F(Server, TwstatInEachState) {
    EXPECT_EQ(twstat(), line("not initialized"));  // no server
    ASSERT_TRUE(stv::server::create(home_.server()));
    // Creating the server is enough; no state has been written by the test yet.
    EXPECT_EQ(twstat(), line("On-Line"));
    write_state("quiescent\n");
    EXPECT_EQ(twstat(), line("Quiescent"));
    // A server that is off-line gives the same line as no server at all, so twstat's output can't
    // tell the two apart.
    write_state("off-line\n");
    EXPECT_EQ(twstat(), line("not initialized"));
    // This text comes out as written, while "quiescent" above was turned into its display form.
    write_state("Fast Recovery\n");
    EXPECT_EQ(twstat(), line("Fast Recovery"));
}

TEST_F(Server, TwmodeMovesTheState) {
    ASSERT_TRUE(stv::server::create(home_.server()));
    struct Case {
        const char* before;  // state file text, "" for none (on-line)
        const char* mode;
        int status;
        const char* out;
        const char* after;  // twstat's state
    };
    // -my needs a quiescent server and -uy one that is on-line, while -ky works from both. A
    // refusal exits 1 with its reason on stdout and leaves the state as it was: "off-line" with
    // -my still reads "not initialized" afterwards.
    const Case cases[] = {
        {"quiescent\n", "-my", 0, "", "On-Line"},
        {"", "-my", 1, "System not quiescent\n", "On-Line"},
        {"off-line\n", "-my", 1, "System not quiescent\n", "not initialized"},
        {"", "-uy", 0, "", "Quiescent"},
        {"quiescent\n", "-uy", 1, "System not on-line\n", "Quiescent"},
        {"", "-ky", 0, "", "not initialized"},
        {"quiescent\n", "-ky", 0, "", "not initialized"},
    };
    std::string state_file = stv::server::directory(home_.server()) + "/state";
    for (const auto& c : cases) {
        // Removes what the previous case left behind, so that each starts from its own state and
        // an empty before really means no file.
        unlink(state_file.c_str());
        if (*c.before) write_state(c.before);
        ProdRun r = vrxtest::prod_run({bin("twmode"), c.mode});
        EXPECT_EQ(r.status, c.status) << c.before << c.mode;
        EXPECT_EQ(r.out, c.out) << c.before << c.mode;
        EXPECT_EQ(twstat(), line(c.after)) << c.before << c.mode;
    }
    // A missing, an unknown and a doubled mode are errors of usage with status 2, apart from the 1
    // of a move that the state forbids.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{bin("twmode")},
                                                {bin("twmode"), "-x"},
                                                {bin("twmode"), "-my", "-uy"}}) {
        ProdRun r = vrxtest::prod_run(bad);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: twmode"), std::string::npos);
    }
}

TEST_F(Server, ServiceOnLineAndQuiescent) {
    ASSERT_TRUE(stv::server::create(home_.server()));
    SvcHandle s = register_service();
    EXPECT_EQ(start(s, nullptr), SVC_RUNNING);
    EXPECT_EQ(twstat(), line("On-Line"));
    SvcStatus st;
    ASSERT_EQ(svcctl_stop(s, &st), SVC_OK);
    // The stop request may return before the process has ended. Waiting makes sure that twstat and
    // the second start below meet a service that is really down.
    ASSERT_EQ(svcctl_wait_stopped(home_.server().c_str()), SVC_OK);
    EXPECT_EQ(twstat(), line("not initialized"));

    EXPECT_EQ(start(s, "-sy"), SVC_RUNNING);
    EXPECT_EQ(twstat(), line("Quiescent"));
    // Closing the handle doesn't end the service, which is still running at this point; the
    // fixture's destructor does that.
    svcctl_close(s);
}

TEST_F(Server, ServiceInitialisesAndTwmodeEndsIt) {
    // Written before the start, since the service reads the root dbspace's name from it. The
    // comment line and the comment behind the value have to be skipped: the path checked below
    // contains plain "rootspace". No create() is called in this test, because starting with -isy
    // sets the server up.
    home_.write("../stv dir/etc/twconfig." + home_.server(),
                "# root\nROOTNAME   rootspace   # the root dbspace\n");
    SvcHandle s = register_service();
    EXPECT_EQ(start(s, "-isy"), SVC_RUNNING);
    EXPECT_EQ(twstat(), line("Quiescent"));
    std::string db = stv::server::database_file(home_.server(), "sysmaster");
    EXPECT_NE(db.find("/spaces/rootspace/sysmaster.db"), std::string::npos) << db;

    // Here twmode acts on a live service, not just on a state file as in the table of moves.
    ProdRun r = vrxtest::prod_run({bin("twmode"), "-my"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(twstat(), line("On-Line"));
    // A database made now stands beside sysmaster.
    ASSERT_TRUE(stv::server::create_dbspace(home_.server(), "vrx"));

    // With a service running, -ky has to end the process as well as change the state.
    r = vrxtest::prod_run({bin("twmode"), "-ky"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    SvcStatus st;
    ASSERT_EQ(svcctl_query(s, &st), SVC_OK);
    EXPECT_EQ(st.current_state, SVC_STOPPED);  // -ky waited for the end
    EXPECT_EQ(twstat(), line("not initialized"));
    svcctl_close(s);
}

TEST_F(Server, ServiceWithoutAServerEndsUnreported) {
    SvcHandle s = register_service();
    // The service is registered but its server was never created. The start request itself is
    // accepted, which start() checks; what must not happen is that it reaches running.
    EXPECT_NE(start(s, nullptr), SVC_RUNNING);
    // The state returned by start() may still be a passing one, so the final state is asked for
    // after this wait.
    ASSERT_EQ(svcctl_wait_stopped(home_.server().c_str()), SVC_OK);
    SvcStatus st;
    ASSERT_EQ(svcctl_query(s, &st), SVC_OK);
    EXPECT_EQ(st.current_state, SVC_STOPPED);
    svcctl_close(s);
    for (const std::vector<std::string>& bad : {std::vector<std::string>{bin("stvsrv"), "service"},
                                                {bin("stvsrv"), "service", home_.server(), "-x"}}) {
        ProdRun r = vrxtest::prod_run(bad);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: stvsrv service"), std::string::npos);
    }
    // A malformed name exits 1 with a message of its own, against 2 for the wrong command lines
    // above.
    ProdRun r = vrxtest::prod_run({bin("stvsrv"), "service", "Bad-Name"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad server name"), std::string::npos);
}

}  // namespace
