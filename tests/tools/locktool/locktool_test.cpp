// The lock tool on a real server: the command's exit status passes
// through; a writer waits while the command runs and completes after it;
// a held write on relate stops the tool at that lock; a copy of the
// database file made by the command holds every committed row without the
// log; the command's output alone is on standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixtures/dbutil_fixture.h"
#include "fixtures/prod_fixture.h"
#include "fixtures/stv_fixture.h"
#include "foundation/os/msg.h"
#include "stvclient/stv.h"
#include "tools/dblock/dblock.h"
#include "tools/tool_router.h"

// POSIX leaves this declaration to the program. posix_spawn gets it so that the tool runs with the
// environment of the test.
extern char** environ;

namespace {

using dbutil_fixture::DbuEnv;

// The one row of the test database. The waiting update looks for its id 10001, and the relate row
// inserted further down carries the same id.
const char* kCompver =
    "insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, "
    "subsystem, cvtype, name, version, has_cvtype, has_model) values (10001, 'ok', 1, 1, 'me', 0, "
    "0, 'sub', 'T', 'one', '1', 10001, 10001)";

// Most tests run the installed tool as a child process. Two call dblock_main inside the test
// process instead, because the lock wait limit, the log hook and the injected fault are set there.
class LockToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stv::register_runtime();
        ASSERT_TRUE(env_.create_database("locked"));
        ASSERT_TRUE(stv::connect(env_.conn("locked"), stv::Open::Shared));
        ASSERT_TRUE(stv::execute_immediate(kCompver));
        // The row must be committed and the connection gone before the tool starts, so that this
        // process holds nothing the tool would have to wait for.
        ASSERT_TRUE(stv::disconnect());
        tool_ = env_.prod().install_program(vrxtest::prod_build_path("bin/dblock_stv"),
                                            "bin/dblock_stv");
    }
    vrxtest::ProdRun run(const std::string& command) {
        return vrxtest::prod_run({tool_, env_.conn("locked"), command});
    }
    // A child connected to the database, its log on.
    void connect_child(stv_fixture::Child& child) {
        // The order counts: the child needs its environment before it registers and connects, and
        // its log on before the wait that the log has to show.
        for (const std::string& cmd :
             {"env STOLVARDIR=" + env_.home() + "/stolvar", "env STOLVARSERVER=" + env_.server(),
              std::string("register"), std::string("log")})
            ASSERT_TRUE(child.call(cmd).ok) << cmd;
        ASSERT_TRUE(child.call("connect " + env_.conn("locked")).ok);
    }
    // Must stay declared before router_, which is built from its home directory.
    DbuEnv env_;
    tooltest::ToolRouter router_{env_.home()};  // the tool programs' administrator record
    std::string tool_;
};

TEST_F(LockToolTest, CommandStatusPassesThrough) {
    struct Case {
        const char* command;
        int status;  // -1: any non-zero
    };
    // "kill -9 $$" makes the shell kill itself, which leaves no exit status to pass on, so just a
    // non-zero result is asked for. 127 is the shell's own status for a command it cannot find.
    for (const Case& c :
         {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -9 $$", -1}, Case{"nosuchcmd", 127}}) {
        const vrxtest::ProdRun r = run(c.command);
        if (c.status < 0)
            EXPECT_NE(r.status, 0) << c.command;
        else
            EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.err;
        EXPECT_NE(r.err.find("opening database " + env_.conn("locked") + "...\n"),
                  std::string::npos);
        EXPECT_NE(r.err.find("locking tables...\n"), std::string::npos);
    }
}

TEST_F(LockToolTest, OnlyTheCommandWritesStandardOutput) {
    const vrxtest::ProdRun r = run("echo from the command");
    EXPECT_EQ(r.status, 0) << r.err;
    // An exact match, so a single progress line of the tool on this stream would fail the test.
    EXPECT_EQ(r.out, "from the command\n");
}

TEST_F(LockToolTest, UsageDoesNotOpenTheDatabase) {
    // The database is valid and just the command is missing. The arguments must be checked before
    // the open, as the absent "opening database" line shows.
    const vrxtest::ProdRun r = vrxtest::prod_run({tool_, env_.conn("locked")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("usage: " + tool_ + " <dbname> <command>\n"), std::string::npos);
    EXPECT_EQ(r.err.find("opening database"), std::string::npos);
    EXPECT_EQ(r.out, "");
}

TEST_F(LockToolTest, OpenFailureExitsOne) {
    const vrxtest::ProdRun r = vrxtest::prod_run({tool_, "nosuch@" + env_.server(), "echo never"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to select database nosuch@"), std::string::npos);
    // No output also means that the command was not run after the failed open.
    EXPECT_EQ(r.out, "");
}

// Reads one line from a fifo, with a watchdog; "" when nothing came.
std::string read_fifo_line(const std::string& path) {
    // With O_NONBLOCK the open returns at once even when nobody has the fifo open for writing. A
    // plain open would block there, out of reach of the time limit.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string got;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in steps of 200 ms brings the loop back to its time limit of 20 seconds. A
        // failed poll is simply tried again.
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read of 0 bytes means that there is no writer at the moment, so the loop goes on and
        // does not take it for the end.
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
}

TEST_F(LockToolTest, WritersWaitWhileTheCommandRuns) {
    vrxtest::ProdTempDir tmp;
    // Two fifos steer the command: a line on ready tells that it has started, and its read from go
    // keeps it running until the test writes there.
    const std::string ready = tmp / "ready", go = tmp / "go";
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    const std::string command = "echo locked > '" + ready + "'; read x < '" + go + "'; exit 4";
    std::vector<std::string> args = {tool_, env_.conn("locked"), command};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The tool is started without waiting for it, since the test has to act while the command is
    // still running.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    // The command runs after the locks are taken, so this line proves that they are held. An
    // update sent earlier could slip through before them.
    EXPECT_EQ(read_fifo_line(ready), "locked\n");
    stv_fixture::Child child;
    connect_child(child);
    // Sent without waiting for the answer, which cannot come until the tool lets go of its locks.
    // It is collected by child.reply() below.
    child.send("exec update compver set status = 'new' where id = 10001");
    EXPECT_TRUE(child.wait_log("WAIT"));
    // The command ends: the tool rolls back and the writer goes on.
    int fd = ::open(go.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The LF completes the line that the shell's read waits for, and the command goes on to exit
    // 4.
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    const stv_fixture::Child::Reply r = child.reply();
    EXPECT_TRUE(r.ok) << r.sqlcode;
    EXPECT_EQ(child.call("one select status from compver where id = 10001").value, "new");
}

TEST_F(LockToolTest, AHeldWriteOnRelateStopsTheToolAtThatLock) {
    stv_fixture::Child child;
    connect_child(child);
    // The open transaction keeps the write lock on relate until the rollback at the end of the
    // test.
    ASSERT_TRUE(child.call("begin").ok);
    ASSERT_TRUE(child.call("exec insert into relate values ('uses', 10001, 10001, 1)").ok);
    // With a limit of 200 ms the tool's lock request fails instead of waiting for a transaction
    // that ends after the tool has returned.
    stv::testing::set_lock_wait_limit(std::chrono::milliseconds(200));
    std::vector<std::string> log;
    stv::testing::set_log([&log](std::string_view l) { log.emplace_back(l); });
    vrxtest::ProdMsgCapture msgs;
    std::string db = env_.conn("locked");
    char prog[] = "dblock_stv";
    char cmd[] = "echo never";
    char* argv[] = {prog, db.data(), cmd, nullptr};
    EXPECT_EQ(dblock_main(3, argv), 1);
    // The limit and the hook belong to the whole test process, and the hook writes to the local
    // log. Both are put back before the checks so that later tests do not run with them.
    stv::testing::set_lock_wait_limit(std::chrono::milliseconds(-1));
    stv::testing::set_log(nullptr);
    EXPECT_TRUE(msgs.has(MSG_ERROR, "lock relate failed (-243)\n"));
    EXPECT_TRUE(msgs.has(MSG_ERROR, "ISAM ("));
    bool waited = false;
    for (const std::string& l : log)
        waited = waited || l.find("WAIT S relate") != std::string::npos;
    EXPECT_TRUE(waited);
    EXPECT_FALSE(stv::is_connected());
    EXPECT_TRUE(child.call("rollback").ok);
}

TEST_F(LockToolTest, AFailedCheckpointRunsNoCommand) {
    vrxtest::ProdTempDir tmp;
    // The command would create this file, so its absence afterwards shows that the command was not
    // run.
    const std::string marker = tmp / "ran";
    // Makes the checkpoint fail with -111 and the ISAM code -106, the two numbers expected in the
    // messages below.
    stv::testing::inject({"", stv::testing::Op::Checkpoint, -111, -106});
    vrxtest::ProdMsgCapture msgs;
    std::string db = env_.conn("locked");
    std::string cmd = "touch '" + marker + "'";
    char prog[] = "dblock_stv";
    char* argv[] = {prog, db.data(), cmd.data(), nullptr};
    EXPECT_EQ(dblock_main(3, argv), 1);
    stv::testing::clear_faults();
    EXPECT_TRUE(msgs.has(MSG_ERROR, "checkpoint failed (-111)\n"));
    EXPECT_TRUE(msgs.has(MSG_ERROR, "ISAM (-106)\n"));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
    EXPECT_FALSE(stv::is_connected());
}

TEST_F(LockToolTest, ACopyMadeUnderTheLocksHoldsCommittedRows) {
    stv_fixture::Child child;
    connect_child(child);
    ASSERT_TRUE(child.call("exec insert into release (id, name) values (10001, 'committed')").ok);
    // The row sits in the log while the child keeps its connection.
    struct stat st;
    ASSERT_EQ(::stat((env_.db_file("locked") + "-wal").c_str(), &st), 0);
    // The log must hold something at this point. With an empty log the row would already be in the
    // main file, and the copy would prove nothing about the tool.
    ASSERT_GT(st.st_size, 0);
    vrxtest::ProdTempDir tmp;
    const std::string copy = tmp / "copy.db";
    // cp takes the main file alone, without the -wal file beside it. The row is in the copy just
    // when the tool's checkpoint has moved it into the main file before the command runs.
    const vrxtest::ProdRun r = run("cp '" + env_.db_file("locked") + "' '" + copy + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM release WHERE id = 10001", -1, &q, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "committed");
    sqlite3_finalize(q);
    sqlite3_close_v2(db);
}

}  // namespace
