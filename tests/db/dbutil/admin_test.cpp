// The administration helpers that run outside programs: the lock notice to
// the client program and the load pipeline (decompressor, loader, then all
// indexes). Fake programs in the temporary product tree record their
// argument vector, their standard input and where their standard output
// goes, and exit with a chosen status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "db/dbutil/stvdbut.h"
#include "fixtures/dbutil_fixture.h"
#include "fixtures/prod_fixture.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "stvclient/stv.h"

namespace {

using dbutil_fixture::DbuEnv;
using dbutil_fixture::write_script;
using vrxtest::ProdMsgCapture;

// Checks the Stvdbut_ helpers by what the programs they start have received, which messages they
// print and how they leave the database. fake() writes a script into the product home; its notes
// under rec_ are read with rec() and recorded(), and lines() splits an argument file that holds
// one argument per line. ProdMsgCapture collects the messages, and index_count() opens the
// database afresh to see whether a load got as far as its indexes. Each test has its own DbuEnv,
// but the interrupt flag and the open database are shared by the whole process, so TearDown resets
// both.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class AdminTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = std::make_unique<DbuEnv>();
        rec_ = env_->prod().root() + "/rec";
        vrxtest::prod_make_dirs(rec_);
    }
    // Also runs after a failed ASSERT, so a test may stop with the flag set or a database open.
    // The database is closed while its environment still exists; the environment goes last.
    void TearDown() override {
        interrupt_ClearFlag();
        if (dbu_is_open()) dbu_close();
        env_.reset();
    }

    // A program that records its arguments, input and output target under
    // rec/<tag>.* and exits with `status`.
    std::string fake(const std::string& rel, const std::string& tag, int status,
                     const std::string& then = "") {
        const std::string p = env_->home() + "/" + rel;
        const std::string r = rec_ + "/" + tag;
        // $$ stays the script's own process id inside $( ), so readlink sees the script's output
        // and not the pipe of the substitution. A given `then` replaces the default cat, and that
        // script records its input only if `then` does so. Paths stand in single quotes and must
        // not contain one.
        write_script(p, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + r + ".args'\n" +
                            "o=$(readlink /proc/$$/fd/1)\nprintf '%s\\n' \"$o\" > '" + r +
                            ".stdout'\n" + (then.empty() ? "cat > '" + r + ".stdin'\n" : then) +
                            "exit " + std::to_string(status));
        return p;
    }
    std::string rec(const std::string& tag, const char* what) {
        return vrxtest::prod_read_file(rec_ + "/" + tag + "." + what);
    }
    // The script writes its .args file first, so the file's presence shows that the program was
    // started.
    bool recorded(const std::string& tag) {
        return std::filesystem::exists(rec_ + "/" + tag + ".args");
    }
    // -1 means the database could not be opened, which keeps that apart from a database with no
    // indexes. Closes again, so a load can follow.
    long index_count(const std::string& db) {
        if (dbu_open_db(env_->conn(db).c_str(), 0) != 1) return -1;
        const long n = dbu_fetch_long_val("select count(*) from sysindices");
        dbu_close();
        return n;
    }

    std::unique_ptr<DbuEnv> env_;
    std::string rec_;
};

TEST_F(AdminTest, LockNoticeReachesTheClientProgram) {
    const std::string vrx = fake("bin/vrx", "vrx", 0);
    ProdMsgCapture msgs;
    Stvdbut_send_lock_message("/data/dbs/udb", "dump");
    EXPECT_TRUE(msgs.has(MSG_PLAIN, "Sending the locking database message.\n"));
    EXPECT_FALSE(msgs.has(MSG_ERROR, ""));
    EXPECT_EQ(
        lines(rec("vrx", "args")),
        (std::vector<std::string>{"message", "-d", "?udb",
                                  "\"The udb database is being locked for the dump command.\""}));
    // The client program's output is thrown away, not mixed with the caller's.
    EXPECT_EQ(rec("vrx", "stdout"), "/dev/null\n");
    bool shown = false;
    for (const auto& m : msgs.messages())
        shown = shown ||
                (m.type == MSG_DEBUG && m.text.rfind("About to execute command: " + vrx, 0) == 0);
    EXPECT_TRUE(shown);
}

TEST_F(AdminTest, LockNoticeKeepsShellCharactersInOneElement) {
    fake("bin/vrx", "vrx", 0);
    // No '/' in a last name: the command would touch a file in the current directory.
    const std::string marker = "vrx_dbutil_pwned_" + std::to_string(getpid());
    // A shell would split this name at ; and | and run the touch. Passed as one element of an
    // argument vector, it arrives unchanged, quotes and backquotes included.
    const std::string db = "db;$(touch " + marker + ") `id` |&\"'";
    Stvdbut_send_lock_message(("/data/dbs/" + db).c_str(), "check");
    EXPECT_EQ(lines(rec("vrx", "args")),
              (std::vector<std::string>{"message", "-d", "?" + db,
                                        "\"The " + db +
                                            " database is being locked for the check "
                                            "command.\""}));
    // The file would be here if the name had ever been run as a command.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(AdminTest, LockNoticeFailuresOnlyPrint) {
    ProdMsgCapture msgs;
    Stvdbut_send_lock_message("/data/dbs/udb", "dump");
    EXPECT_EQ(msgs.text(MSG_ERROR), "The file " + env_->home() + "/bin/vrx does not exist.\n");
    // Now the program exists but exits with 3, which gives the second message.
    fake("bin/vrx", "vrx", 3);
    msgs.clear();
    Stvdbut_send_lock_message("/data/dbs/udb", "dump");
    EXPECT_EQ(msgs.text(MSG_ERROR), "Cannot send database lock message.\n");
}

TEST_F(AdminTest, LoadCompressedDump) {
    ASSERT_TRUE(env_->create_database("ldb"));
    // tee keeps the packed input for the check while sed marks each line, so "plain:" in the
    // loader's input proves that it came through the decompressor.
    fake("bin/util/vrx_unzip", "unzip", 0, "tee '" + rec_ + "/unzip.stdin' | sed 's/^/plain:/'\n");
    const std::string loader = fake("bin/dbutil/vrxdb_load_stv", "load", 0);
    const std::string dump = env_->prod().root() + "/DBdump.Z";
    vrxtest::prod_write_file(dump, "packed line 1\npacked line 2\n");
    ProdMsgCapture msgs;
    // The last argument, 1, says that the dump is compressed.
    ASSERT_EQ(Stvdbut_load("/data/dbs/ldb", env_->server().c_str(), dump.c_str(), 1), 1)
        << msgs.text(MSG_ERROR);
    EXPECT_TRUE(msgs.has(MSG_PLAIN, "Loading database.\n"));
    EXPECT_TRUE(msgs.has(MSG_PLAIN, "Successfully created indices.\n"));
    EXPECT_EQ(rec("unzip", "args"), "");
    EXPECT_EQ(rec("unzip", "stdin"), "packed line 1\npacked line 2\n");
    // The loader is told the connection name, not the path that was passed in.
    EXPECT_EQ(lines(rec("load", "args")), (std::vector<std::string>{env_->conn("ldb")}));
    EXPECT_EQ(rec("load", "stdin"), "plain:packed line 1\nplain:packed line 2\n");
    // The load closes the database it opened for the indexes.
    EXPECT_EQ(dbu_is_open(), 0);
    // Left open at the end of the test; TearDown closes it.
    ASSERT_EQ(dbu_open_db(env_->conn("ldb").c_str(), 0), 1);
    int bad = 0, missing = 0;
    EXPECT_EQ(indexm_check_all_indexes(&bad, &missing), 1);
    EXPECT_EQ(bad + missing, 0);
}

TEST_F(AdminTest, LoadFromFileAndFromStandardInput) {
    ASSERT_TRUE(env_->create_database("ldb"));
    fake("bin/dbutil/vrxdb_load_stv", "load", 0);
    const std::string dump = env_->prod().root() + "/dump.txt";
    vrxtest::prod_write_file(dump, "dump text\n");
    ASSERT_EQ(Stvdbut_load("/data/dbs/ldb", env_->server().c_str(), dump.c_str(), 0), 1);
    EXPECT_EQ(rec("load", "stdin"), "dump text\n");
    // A load that succeeds leaves all 40 indexes, a failed one none.
    EXPECT_EQ(index_count("ldb"), 40);

    // From "stdin": the loader reads the caller's own input.
    ASSERT_TRUE(env_->create_database("ldb2"));
    const std::string input = env_->prod().root() + "/input.txt";
    vrxtest::prod_write_file(input, "piped dump\n");
    // Keeps the real standard input, so it can be put back after the call.
    const int saved = dup(0);
    const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    // The copy made by dup2 has no close-on-exec flag, so the loader inherits it as its input,
    // while the descriptor from open() would not pass to it.
    dup2(in, 0);
    close(in);
    const int r = Stvdbut_load("/data/dbs/ldb2", env_->server().c_str(), "stdin", 0);
    // Put back before the result is checked, so a failing ASSERT cannot leave later tests reading
    // this file.
    dup2(saved, 0);
    close(saved);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(rec("load", "stdin"), "piped dump\n");
    // The script overwrites its notes on each run, so these belong to the second load.
    EXPECT_EQ(lines(rec("load", "args")), (std::vector<std::string>{env_->conn("ldb2")}));
    EXPECT_EQ(index_count("ldb2"), 40);
}

TEST_F(AdminTest, FailingStageFailsTheLoad) {
    ASSERT_TRUE(env_->create_database("ldb"));
    // The decompressor passes on three bytes and exits with 1, while the loader ends with 0. The
    // load must fail all the same, so the last program's status is not enough.
    fake("bin/util/vrx_unzip", "unzip", 1, "head -c 3\n");
    fake("bin/dbutil/vrxdb_load_stv", "load", 0);
    const std::string dump = env_->prod().root() + "/DBdump.Z";
    vrxtest::prod_write_file(dump, "packed\n");
    ProdMsgCapture msgs;
    EXPECT_EQ(Stvdbut_load("/data/dbs/ldb", env_->server().c_str(), dump.c_str(), 1), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR), "Cannot load database.\n");
    // The index step is not reached after a failed stage.
    EXPECT_EQ(index_count("ldb"), 0);

    // Now the loader itself fails. The dump is passed as uncompressed, so the decompressor has no
    // part in it.
    fake("bin/dbutil/vrxdb_load_stv", "load", 2);
    msgs.clear();
    EXPECT_EQ(Stvdbut_load("/data/dbs/ldb", env_->server().c_str(), dump.c_str(), 0), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR), "Cannot load database.\n");
    EXPECT_EQ(index_count("ldb"), 0);
}

TEST_F(AdminTest, InterruptCancelsTheLoad) {
    ASSERT_TRUE(env_->create_database("ldb"));
    fake("bin/dbutil/vrxdb_load_stv", "load", 0);
    // Set before the call, so the load is cancelled before its program starts.
    interrupt_SetFlag();
    ProdMsgCapture msgs;
    EXPECT_EQ(Stvdbut_load("/data/dbs/ldb", env_->server().c_str(), "stdin", 0), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR), "Database load canceled.\n");
    EXPECT_FALSE(recorded("load"));
    // Cleared before the database is opened for counting.
    interrupt_ClearFlag();
    EXPECT_EQ(index_count("ldb"), 0);
}

TEST_F(AdminTest, LoadNeedsItsPrograms) {
    ProdMsgCapture msgs;
    // No "ldb" was created in this test, yet the message names the missing program: the programs
    // are checked before the database matters.
    EXPECT_EQ(Stvdbut_load("/data/dbs/ldb", env_->server().c_str(), "stdin", 0), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR),
              "The file " + env_->home() + "/bin/dbutil/vrxdb_load_stv does not exist.\n");
    fake("bin/dbutil/vrxdb_load_stv", "load", 0);
    msgs.clear();
    // The loader is there now, but a compressed dump also needs the decompressor.
    EXPECT_EQ(Stvdbut_load("/data/dbs/ldb", env_->server().c_str(), "stdin", 1), 0);
    EXPECT_EQ(msgs.text(MSG_ERROR),
              "The file " + env_->home() + "/bin/util/vrx_unzip does not exist.\n");
    // Both programs are looked for before either starts, so the loader has not run.
    EXPECT_FALSE(recorded("load"));
}

TEST_F(AdminTest, LockAndUnlockThroughTheConnectionName) {
    ASSERT_TRUE(env_->create_database("kdb"));
    // Takes the connection name itself, with no database opened beforehand, and returns the
    // transaction level that holds the locks.
    const int level = Stvdbut_lock_db(env_->conn("kdb").c_str());
    ASSERT_EQ(level, 1);
    EXPECT_EQ(env_->count("LOCK S"), 6) << env_->log_text();
    // Needs the level returned by the lock call; ending it releases the locks and brings the level
    // back to 0.
    EXPECT_EQ(Stvdbut_unlock_db(level), 1);
    EXPECT_EQ(dbu_tx_level(), 0);
}

}  // namespace
