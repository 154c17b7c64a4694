// Every way an engine ends closes the database it opened. Twenty sessions
// that the real start daemon started on a database `vrxdb create` made end
// in each way a client can end them (a table of end ways), and the engine
// log the client copies holds as many "Closed db" lines as "Opened" ones,
// with each engine's exit status as the daemon reports it; so does the log
// of a client program that ends right after its call. Beside them,
// the engine run by hand: session db_version answers the database's
// version, a script's exit closes the database too, and a database error
// ends the run with a non-zero status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/child_proc.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/served_daemon.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dval.h"
#include "rfc/crfc/crfc.h"
#include "rfc/crypt/crypt.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_esd.h"
#include "rfc/rfc/rfc_native.h"
#include "rfc/rfc/rfc_state.h"

namespace {

// The daemon's account; every engine runs as the daemon's own user.
constexpr const char* kUser = "alice";

std::string programs() { return vrxtest::ProdHome::programs_dir(); }

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The ways a client ends its session.
enum class End {
    Stop,             // session:stop, then the connection is freed
    Close,            // the client closes its socket cleanly
    Reset,            // the client resets it (SO_LINGER 0)
    ResetMidRequest,  // reset while the engine waits for the client inside a request
    KilledMidWait,    // the process holding the socket is killed in that wait
    Term,             // SIGTERM to the engine
    Interrupt,        // SIGINT
    Hangup,           // SIGHUP
};

struct Way {
    const char* name;
    End end;
    int status;  // the engine's exit code
};

// A signal's default action ends the engine with 3.
constexpr Way kWays[] = {
    {"session:stop", End::Stop, 0},
    {"clean close", End::Close, 0},
    {"reset", End::Reset, 0},
    {"reset mid-request", End::ResetMidRequest, 0},
    {"client killed mid-wait", End::KilledMidWait, 0},
    {"SIGTERM", End::Term, 3},
    {"SIGINT", End::Interrupt, 3},
    {"SIGHUP", End::Hangup, 3},
};

class EngineExit : public ::testing::Test {
  protected:
    void SetUp() override {
        d_ = std::make_unique<vrxtest::ServedDaemon>(kUser);
        ASSERT_TRUE(d_->ready()) << d_->why();
    }
    void TearDown() override { d_.reset(); }

    // Reads the daemon's lines up to the next "started engine" one: its pid,
    // -1 when none came. Exit lines on the way are kept.
    pid_t next_started() {
        for (std::string l = d_->esd().read(true); !l.empty(); l = d_->esd().read(true)) {
            note_exit(l);
            int pid = 0;
            if (std::sscanf(l.c_str(), "esd: started engine %d", &pid) == 1) return pid;
        }
        return -1;
    }
    void note_exit(const std::string& line) {
        int pid = 0, status = 0;
        if (std::sscanf(line.c_str(), "esd: engine %d exited with status %d", &pid, &status) == 2)
            exits_[pid] = status;
    }

    // A session through the daemon: the engine's address, "" on failure.
    std::string connect(const std::string& daemon) {
        std::string engine;
        if (d_->connect(daemon, vrxtest::ServedDaemon::item(d_->served().library()), &engine) != 0)
            return "";
        return engine;
    }

    static int sock_of(const std::string& engine) {
        for (const RfcConn& c : rfc_state().table)
            if (c.in_use() && c.address == engine) return c.sock;
        return -1;
    }

    // Drops this process's hold on the socket without a FIN: the number
    // then names /dev/null until the entry is freed. With reset, closing it
    // sends a reset.
    static void let_go(int sock, bool reset) {
        if (reset) {
            const linger l{1, 0};
            setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null_fd, sock);
        close(null_fd);
    }

    // session:call_back one way: the engine calls this process back and
    // waits for an answer; true once its call has arrived here unread.
    static bool engine_waits_on(const std::string& engine, int sock) {
        crfc_call(engine.c_str(), crfc_result::none(), "session", "call_back",
                  std::vector<crfc_arg>{crfc_arg::string("x")}, -1);
        pollfd p{sock, POLLIN, 0};
        return poll(&p, 1, 20000) == 1;
    }

    void end(const Way& w, const std::string& engine, pid_t pid) {
        const int sock = sock_of(engine);
        ASSERT_GE(sock, 0);
        switch (w.end) {
            case End::Stop: {
                int32_t v = -1;
                EXPECT_TRUE(crfc_call(engine.c_str(), crfc_result::integer(BT_INTEGER, &v),
                                      "session", "stop", {}, 30))
                    << emi_gettop(0);
                EXPECT_EQ(v, 0);
                break;
            }
            case End::Close:
                break;
            case End::Reset:
                let_go(sock, true);
                break;
            case End::ResetMidRequest:
                ASSERT_TRUE(engine_waits_on(engine, sock));
                let_go(sock, true);
                break;
            case End::KilledMidWait: {
                const pid_t holder = fork();
                ASSERT_GE(holder, 0);
                if (holder == 0) {
                    for (;;) pause();
                }
                ASSERT_TRUE(engine_waits_on(engine, sock));
                let_go(sock, false);
                kill(holder, SIGKILL);
                int st = 0;
                waitpid(holder, &st, 0);
                break;
            }
            case End::Term:
            case End::Interrupt:
            case End::Hangup:
                // The signal alone ends it: the connection goes only after.
                kill(pid, w.end == End::Term ? SIGTERM : w.end == End::Interrupt ? SIGINT : SIGHUP);
                EXPECT_TRUE(ended(pid)) << "engine " << pid;
                break;
        }
        free_conn(engine.c_str());
    }

    // Reads the daemon's lines until it reports the engine's end.
    bool ended(pid_t pid) {
        while (exits_.count(pid) == 0) {
            const std::string l = d_->esd().read(true);
            if (l.empty()) return false;
            note_exit(l);
        }
        return true;
    }

    std::unique_ptr<vrxtest::ServedDaemon> d_;
    std::map<pid_t, int> exits_;  // the exit codes the daemon reports
};

TEST_F(EngineExit, EveryEndOfTwentySessionsClosesTheDatabase) {
    const std::string daemon = d_->start();
    ASSERT_FALSE(daemon.empty());
    constexpr int kSessions = 20;
    std::vector<std::pair<pid_t, const Way*>> engines;
    for (int k = 0; k < kSessions; ++k) {
        const Way& w = kWays[k % std::size(kWays)];
        SCOPED_TRACE(std::string(w.name) + ", session " + std::to_string(k));
        const std::string engine = connect(daemon);
        ASSERT_FALSE(engine.empty()) << emi_gettop(0);
        const pid_t pid = next_started();
        ASSERT_GT(pid, 0);
        // The database is open once the engine answers.
        EXPECT_EQ(crfc_call(engine.c_str(), crfc_result::none(), "session", "echo",
                            std::vector<crfc_arg>{crfc_arg::string("up")}, 30),
                  1);
        end(w, engine, pid);
        engines.emplace_back(pid, &w);
    }
    Rfc_free_all_conns();
    for (const auto& [pid, w] : engines) {
        ASSERT_TRUE(ended(pid)) << w->name << ": engine " << pid << " did not end";
        EXPECT_EQ(exits_[pid], w->status) << w->name;
    }
    rfc_esd_join_log_threads();
    const std::string log = vrxtest::prod_read_file(d_->log());
    EXPECT_EQ(count(log, "Opened "), static_cast<size_t>(kSessions)) << log;
    EXPECT_EQ(count(log, "Closed db " + d_->served().dbdir() + ".\r\n"),
              static_cast<size_t>(kSessions))
        << log;
}

// vrx_rfccall ends right after its call, and with it the session; the
// engine's last lines reach the log it copies all the same.
TEST_F(EngineExit, AClientThatEndsAtOnceStillLogsTheClose) {
    const std::string daemon = d_->start();
    ASSERT_FALSE(daemon.empty());
    constexpr int kRuns = 5;
    for (int k = 0; k < kRuns; ++k) {
        const vrxtest::ProdRun r = vrxtest::prod_run(
            {programs() + "/vrx_rfccall", "--esd", daemon, "--user", kUser, "--database",
             d_->served().db(), "--start", "-l " + d_->served().library() + " session main",
             "session", "hello", "s:world"},
            "pw\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "hello world\n");
    }
    const std::string log = vrxtest::prod_read_file(d_->log());
    EXPECT_EQ(count(log, "Opened "), static_cast<size_t>(kRuns)) << log;
    EXPECT_EQ(count(log, "Closed db "), static_cast<size_t>(kRuns)) << log;
}

// `vrx_eng -d DIR/db -l LIB session db_version`: the database's version on
// a line of its own between the open and close lines, status 0.
TEST_F(EngineExit, TheDirectRunAnswersTheDatabaseVersion) {
    const vrxtest::ProdRun r =
        vrxtest::prod_run({programs() + "/vrx_eng", "-d", d_->served().db(), "-l",
                           d_->served().library(), "session", "db_version"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const size_t rel = r.out.find(" Release ");
    ASSERT_NE(rel, std::string::npos) << r.out;
    const std::string version = r.out.substr(rel + 9, r.out.find(' ', rel + 9) - rel - 9);
    EXPECT_FALSE(version.empty());
    const size_t line = r.out.find("\n" + version + "\n");
    ASSERT_NE(line, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Closed db " + d_->served().dbdir() + ".\n", line), std::string::npos)
        << r.out;
}

// A start function that ends the engine through clib:Clib_exit while the
// session's database is open: the exit status is the script's, and the
// database is closed on the way out.
constexpr const char* kExiter = R"(.module exiter
.source "exiter.pasm"
.func main() : integer
    FCALL SEG session:need_database
    JUMP false failed
    PUSH IMM integer 7
    PCCALL.1 SEG clib:Clib_exit -> void
failed:
    PUSH IMM integer 1
    FRET STK 0
.endfunc
)";

TEST_F(EngineExit, AScriptsExitClosesTheDatabase) {
    const std::string listing = d_->root() + "/exiter.pasm";
    const std::string lib = d_->root() + "/exiter.a";
    vrxtest::prod_write_file(listing, kExiter);
    const vrxtest::ProdRun a =
        vrxtest::prod_run({programs() + "/vrx_pel", "--archive", "-o", lib, listing});
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    const vrxtest::ProdRun r =
        vrxtest::prod_run({programs() + "/vrx_eng", "-d", d_->served().db(), "-l",
                           d_->served().library(), "-l", lib, "exiter", "main"});
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_EQ(count(r.out, "Opened "), 1u) << r.out;
    EXPECT_EQ(count(r.out, "Closed db " + d_->served().dbdir() + ".\n"), 1u) << r.out;
}

// A run that hits a database error says why on standard error and ends
// with 1, never 0.
TEST_F(EngineExit, ADatabaseErrorEndsTheRunWithOne) {
    const std::string empty = d_->root() + "/dbs/nothing";
    vrxtest::prod_make_dirs(empty + "/db");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string reason;  // a part of standard error
    } cases[] = {
        {"no -d", {}, "Illegal command line argument(s)"},
        {"no DBINFO", {"-d", empty + "/db"}, "Cannot open DBINFO file"},
        {"server database gone", {"-d", d_->served().db()}, "Stolvar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "server database gone") {
            ASSERT_EQ(unlink(d_->served().db_file().c_str()), 0);
        }
        std::vector<std::string> argv{programs() + "/vrx_eng", "-l", d_->served().library()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"session", "db_version"});
        const vrxtest::ProdRun r = vrxtest::prod_run(argv);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Opened "), std::string::npos) << r.out;
    }
}

}  // namespace
