// Kill and interrupt: vrxdb in its own process group is killed (SIGKILL)
// at every line it writes under VRX_DEBUG, or interrupted (SIGINT to the
// group) while a child runs. Whatever the point, the source is untouched
// (its directory, its dump, its protection, it opens exclusively), a dump
// or pack target is the older file or the whole new one, and a load,
// unpack or copy target is absent or protected and, after delete, the
// command succeeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/prod_fixture.h"
#include "stvclient/stv.h"
#include "vrxdb/dump/dump_fixture.h"

namespace {

using dump_fixture::DumpEnv;
using dump_fixture::exists;
using dump_fixture::Outcome;
using dump_fixture::tree;
using dump_fixture::vrxdb;
using vrxtest::prod_read_file;
using vrxtest::prod_write_file;

// Starts vrxdb with standard output and error on one pipe; reads lines.
struct LineRun {
    pid_t pid = -1;
    int fd = -1;
    std::string buffer;
    LineRun(const std::vector<std::string>& words, const std::string& err_file) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        // Standard error goes to the file too, through the pipe's writer.
        pid = dump_fixture::vrxdb_start(words, -1, p[1], err_file);
        close(p[1]);
        fd = p[0];
    }
    ~LineRun() {
        if (fd >= 0) close(fd);
    }
    // Reads until `lines` line ends were seen (or the end); their count.
    int read_lines(int lines) {
        int seen = 0;
        for (char c : buffer) seen += c == '\n';
        char chunk[256];
        while (seen < lines) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) seen += chunk[i] == '\n';
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        return seen;
    }
};

class DumpKill : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("VRX_DEBUG", "1", 1);
        env_ = std::make_unique<DumpEnv>();
        ASSERT_TRUE(env_->ready()) << env_->why();
        ASSERT_EQ(env_->make_source("A"), "");
        A = env_->dir("A");
        root = env_->dbs();
        unsetenv("VRX_DEBUG");
        dump_ = vrxdb({"dump", A, "/t", "-"}).out;
        ASSERT_FALSE(dump_.empty());
        tree_ = tree(A);
        dmp_ = root + "/a.dmp";
        prod_write_file(dmp_, dump_);
    }
    void TearDown() override {
        unsetenv("VRX_DEBUG");
        env_.reset();
    }
    void expect_source_untouched(const std::string& where) {
        EXPECT_EQ(tree(A), tree_) << where;
        EXPECT_FALSE(exists(A + "/db/DBLOCK")) << where;
        ASSERT_TRUE(stv::connect("A@" + env_->server(), stv::Open::Exclusive)) << where;
        stv::disconnect();
    }
    // The number of lines a whole run writes under VRX_DEBUG, after which
    // `undo` puts the world back.
    int lines_of(const std::vector<std::string>& words) {
        setenv("VRX_DEBUG", "1", 1);
        LineRun run(words, "");
        const int n = run.read_lines(1 << 30);
        EXPECT_EQ(dump_fixture::wait_group(run.pid), 0) << run.buffer;
        unsetenv("VRX_DEBUG");
        return n;
    }
    // Kills the group after `line` lines; the outcome's text so far.
    std::string kill_at(const std::vector<std::string>& words, int line, int sig) {
        setenv("VRX_DEBUG", "1", 1);
        LineRun run(words, "");
        run.read_lines(line);
        kill(-run.pid, sig);
        run.read_lines(1 << 30);
        last_code_ = dump_fixture::wait_group(run.pid);
        unsetenv("VRX_DEBUG");
        return run.buffer;
    }
    // The new database's end state after a kill, its recovery and a rerun.
    void expect_recoverable(const std::string& name, const std::vector<std::string>& words,
                            const std::string& where) {
        const std::string d = env_->dir(name);
        if (exists(d)) {
            // Unless the kill came after the run had finished.
            // Unprotected only when whole (the kill came after the work) or
            // before it was a database at all (no DBINFO yet).
            if (!exists(d + "/db/DBLOCK") && exists(d + "/db/DBINFO")) {
                EXPECT_EQ(vrxdb({"dump", d, "/t", "-"}).out, dump_) << where;
            }
            const std::string names = prod_read_file(d + "/db/stolvardb");
            if (!names.empty()) {
                EXPECT_EQ(names.rfind(name + "@", 0), 0u) << where;
            }
            if (env_->server_has(name)) {
                const Outcome del = vrxdb({"delete", d, "/y"});
                EXPECT_EQ(del.code, 0) << where << del.err;
            }
            std::filesystem::remove_all(d);
        } else if (env_->server_has(name)) {
            // Killed between the server's create and nothing else: drop it.
            EXPECT_EQ(vrxdb({"drop", name + "@" + env_->server(), "/y"}).code, 0) << where;
        }
        setenv("VRX_DEBUG", "1", 1);
        const Outcome again = vrxdb(words);
        unsetenv("VRX_DEBUG");
        EXPECT_EQ(again.code, 0) << where << again.out << again.err;
        EXPECT_EQ(vrxdb({"delete", d, "/y"}).code, 0) << where;
        EXPECT_FALSE(env_->server_has(name)) << where;
        expect_source_untouched(where);
    }

    std::unique_ptr<DumpEnv> env_;
    std::string A, root, dump_, tree_, dmp_;
    int last_code_ = 0;
};

TEST_F(DumpKill, DumpAndPackAtEveryLine) {
    for (const char* cmd : {"dump", "pack"}) {
        const std::string target = root + "/" + cmd + ".out";
        prod_write_file(target, "older\n");
        const std::vector<std::string> words = {cmd, A, "/t", target};
        const int n = lines_of(words);
        ASSERT_GT(n, 3);
        const std::string whole = prod_read_file(target);
        ASSERT_NE(whole, "older\n");
        for (int k = 0; k < n; ++k) {
            prod_write_file(target, "older\n");
            kill_at(words, k, SIGKILL);
            const std::string where = std::string(cmd) + " at line " + std::to_string(k);
            // The older file, or (killed after the rename) a whole new one.
            const std::string now = prod_read_file(target);
            if (now != "older\n") {
                if (std::string(cmd) == "dump") {
                    EXPECT_EQ(now, whole) << where;
                } else {
                    EXPECT_EQ(vrxtest::prod_run({env_->util("bsdtar"), "tf", target}).status, 0)
                        << where;
                }
            }
            EXPECT_FALSE(exists(A + "/DBdump.Z")) << where;
            EXPECT_EQ(tree(A), tree_) << where;
            // A killed run leaves its private folder beside the target.
            for (const std::string& f : dump_fixture::private_folders(root))
                std::filesystem::remove_all(root + "/" + f);
        }
        expect_source_untouched(cmd);
    }
}

TEST_F(DumpKill, LoadUnpackCopyAtSampledLines) {
    const std::string vpk = root + "/a.vpk";
    ASSERT_EQ(vrxdb({"pack", A, "/t", vpk}).code, 0);
    struct Case {
        const char* name;
        std::vector<std::string> words;
    } cases[] = {
        {"L", {"load", dmp_, "/t", env_->dir("L")}},
        {"U", {"unpack", vpk, "/t", env_->dir("U")}},
        {"C", {"copy", A, env_->dir("C")}},
    };
    for (const Case& c : cases) {
        const int n = lines_of(c.words);
        ASSERT_EQ(vrxdb({"delete", env_->dir(c.name), "/y"}).code, 0);
        ASSERT_GT(n, 3);
        // Every line would take long: a spread of points, the ends included.
        const int step = n > 12 ? n / 12 : 1;
        for (int k = 0; k < n; k += step) {
            kill_at(c.words, k, SIGKILL);
            expect_recoverable(c.name, c.words,
                               std::string(c.name) + " killed at line " + std::to_string(k));
        }
    }
}

TEST_F(DumpKill, InterruptWhileAChildRuns) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* at;
    } cases[] = {
        {"P", {"pack", A, "/t", root + "/p.vpk"}, "About to execute command"},
        {"L", {"load", dmp_, "/t", env_->dir("L")}, "Loading database."},
        {"C", {"copy", A, env_->dir("C")}, "Dumping data from"},
    };
    for (const Case& c : cases) {
        setenv("VRX_DEBUG", "1", 1);
        LineRun run(c.words, "");
        for (int lines = 1; run.buffer.find(c.at) == std::string::npos; ++lines) {
            if (run.read_lines(lines) < lines) break;
        }
        kill(-run.pid, SIGINT);
        run.read_lines(1 << 30);
        const int code = dump_fixture::wait_group(run.pid);
        unsetenv("VRX_DEBUG");
        EXPECT_TRUE(code == 1 || code == 0) << c.name << run.buffer;
        if (std::string(c.name) == "P") {
            // Step two's checkpoint sees the interrupt, if the child did not.
            EXPECT_EQ(code, 1) << run.buffer;
            EXPECT_NE(run.buffer.find("The pack of database " + A + " has failed.\n"),
                      std::string::npos)
                << run.buffer;
            EXPECT_TRUE(dump_fixture::private_folders(root).empty()) << run.buffer;
            if (code == 1) {
                EXPECT_FALSE(exists(root + "/p.vpk"));
            }
        } else if (code == 1) {
            EXPECT_FALSE(exists(env_->dir(c.name))) << c.name << run.buffer;
            EXPECT_FALSE(env_->server_has(c.name)) << c.name;
        } else {
            EXPECT_EQ(vrxdb({"delete", env_->dir(c.name), "/y"}).code, 0);
        }
        expect_source_untouched(c.name);
    }
}

}  // namespace

namespace {

// A writer for a pipe: the test feeds part of a text, then stops.
struct Feed {
    int read_end = -1, write_end = -1;
    Feed() {
        int p[2];
        if (pipe2(p, O_CLOEXEC) == 0) {
            read_end = p[0];
            write_end = p[1];
        }
    }
    ~Feed() {
        if (read_end >= 0) close(read_end);
        if (write_end >= 0) close(write_end);
    }
    void write_all(const std::string& text) {
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = write(write_end, text.data() + at, text.size() - at);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
};

TEST_F(DumpKill, HeldRunsKilled) {
    // Pack to "-" into a pipe the test stops reading.
    {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        prod_write_file(A + "/lib/noise.bin", std::string(1 << 20, '\0') + tree_);
        const pid_t pid = dump_fixture::vrxdb_start({"pack", A, "/t", "-"}, -1, p[1], root + "/e");
        close(p[1]);
        char c;
        ASSERT_EQ(read(p[0], &c, 1), 1);
        kill(-pid, SIGKILL);
        char chunk[65536];
        while (read(p[0], chunk, sizeof chunk) > 0) {
        }
        close(p[0]);
        dump_fixture::wait_group(pid);
        unlink((A + "/lib/noise.bin").c_str());
        expect_source_untouched("pack held");
    }
    // load and unpack from standard input fed half-way.
    const std::string vpk = root + "/a.vpk";
    ASSERT_EQ(vrxdb({"pack", A, "/t", vpk}).code, 0);
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string data;
    } cases[] = {
        {"L", {"load", "-", "/t", env_->dir("L")}, dump_},
        {"U", {"unpack", "-", "/t", env_->dir("U")}, prod_read_file(vpk)},
    };
    for (const Case& c : cases) {
        Feed feed;
        const pid_t pid = dump_fixture::vrxdb_start(c.words, feed.read_end, -1, root + "/e");
        close(feed.read_end);
        feed.read_end = -1;
        feed.write_all(c.data.substr(0, c.data.size() / 2));
        kill(-pid, SIGKILL);
        close(feed.write_end);
        feed.write_end = -1;
        dump_fixture::wait_group(pid);
        const std::string file = c.name == std::string("L") ? dmp_ : vpk;
        std::vector<std::string> again = c.words;
        again[1] = file;
        expect_recoverable(c.name, again, std::string(c.name) + " held");
    }
    // copy, while a test connection's open write on compver makes the
    // locked dump wait.
    ASSERT_TRUE(stv::connect("A@" + env_->server(), stv::Open::Shared));
    ASSERT_TRUE(stv::begin_work());
    ASSERT_TRUE(stv::execute_immediate("update compver set owner = owner where id = 101"));
    setenv("VRX_DEBUG", "1", 1);
    LineRun run({"copy", A, env_->dir("C")}, "");
    for (int lines = 1; run.buffer.find("Dumping data from") == std::string::npos; ++lines) {
        if (run.read_lines(lines) < lines) break;
    }
    unsetenv("VRX_DEBUG");
    kill(-run.pid, SIGKILL);
    run.read_lines(1 << 30);
    dump_fixture::wait_group(run.pid);
    ASSERT_TRUE(stv::rollback_work());
    stv::disconnect();
    const std::string C = env_->dir("C");
    ASSERT_TRUE(exists(C)) << run.buffer;
    EXPECT_TRUE(exists(C + "/db/DBLOCK"));
    EXPECT_EQ(prod_read_file(C + "/db/stolvardb").rfind("C@", 0), 0u);
    expect_recoverable("C", {"copy", A, C}, "copy held");
}

}  // namespace
