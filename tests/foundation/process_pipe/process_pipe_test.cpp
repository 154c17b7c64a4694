// Argument-vector runs with redirections and two-stage pipes: real children
// (the shell as a small recording program), files in a private directory,
// exit and signal statuses, and arguments that hold shell characters.
#include "foundation/os/process_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Commands are passed as argument vectors, so a shell takes part only where a test names one. Each
// test works in a directory of its own, which is removed with all its content afterwards.
class ProcessPipeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vrx_pipe_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // A vector whose strings live in the test.
    struct Argv {
        std::vector<std::string> args;
        std::vector<char*> ptrs;
        explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
            for (std::string& s : args) ptrs.push_back(s.data());
            ptrs.push_back(nullptr);
        }
        char* const* get() { return ptrs.data(); }
    };
    Argv sh(const std::string& script, std::vector<std::string> extra = {}) {
        // After -c and the script, the next word becomes $0. The extra arguments therefore start
        // at $1, and "$@" holds just those.
        std::vector<std::string> a = {"/bin/sh", "-c", script, "sh"};
        a.insert(a.end(), extra.begin(), extra.end());
        return Argv(a);
    }

    static long write_fd(int fd, const char* text) {
        // The leading :: is needed because the fixture's own write member would otherwise hide the
        // system call.
        return static_cast<long>(::write(fd, text, std::strlen(text)));
    }

    std::string dir_;
};

TEST_F(ProcessPipeTest, InputFromFileOutputIntoFile) {
    write("in", "line one\nline two\n");
    // Longer than the input, so a missing truncation would leave a visible tail.
    write("out", "old content that must go away entirely\n");
    Argv cat({"cat"});  // found in PATH
    EXPECT_EQ(process_exec_argv_redirect(cat.get(), path("in").c_str(), path("out").c_str()), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(read("out"), "line one\nline two\n");
}

TEST_F(ProcessPipeTest, ArgumentsStayWholeAndStatusesCarryTheExitCode) {
    // If a shell ever parsed these, the second one would create the file "pwned", which the last
    // check looks for. The empty string shows that an argument without content is not dropped.
    const std::vector<std::string> tricky = {
        "a b", "$(touch " + path("pwned") + ")", ";|&<>", "\"quoted\"", "", "`id`"};
    Argv rec = sh("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; exit 7", tricky);
    // The exit code sits in the high byte: 7 << 8 is 0x0700.
    EXPECT_EQ(process_exec_argv_redirect(rec.get(), nullptr, path("out").c_str()), 7 << 8);
    std::string want;
    for (const std::string& t : tricky) want += "[" + t + "]\n";
    EXPECT_EQ(read("out"), want);
    EXPECT_FALSE(std::filesystem::exists(path("pwned")));
}

TEST_F(ProcessPipeTest, NullDeviceAndOnlyStandardDescriptors) {
    // It stays open during the run, so a launcher that let it through would add its number to the
    // child's list.
    int spare = open("/dev/null", O_RDONLY);  // not close-on-exec: still never inherited
    ASSERT_GE(spare, 0);
    Argv fds = sh("ls /proc/$$/fd");
    EXPECT_EQ(process_exec_argv_redirect(fds.get(), "/dev/null", path("fds").c_str()), 0);
    close(spare);
    EXPECT_EQ(read("fds"), "0\n1\n2\n");
    Argv where =
        sh("o=$(readlink /proc/$$/fd/1); i=$(readlink /proc/$$/fd/0); "
           "printf '%s\\n%s\\n' \"$o\" \"$i\" > \"$1\"",
           {path("where")});
    EXPECT_EQ(process_exec_argv_redirect(where.get(), "/dev/null", "/dev/null"), 0);
    EXPECT_EQ(read("where"), "/dev/null\n/dev/null\n");
}

TEST_F(ProcessPipeTest, SignalAndStartFailures) {
    Argv killed = sh("kill -9 $$");
    // Death by a signal has the same status as exit code 255.
    EXPECT_EQ(process_exec_argv_redirect(killed.get(), nullptr, nullptr), 0xff00);
    Argv missing({path("no-such-program")});
    EXPECT_EQ(process_exec_argv_redirect(missing.get(), nullptr, nullptr), -1);
    EXPECT_EQ(errno, 1);
    Argv cat({"cat"});
    // An input file that cannot be opened counts as a failed start, with the same errno as a
    // missing program; EINVAL is kept for a null vector.
    EXPECT_EQ(process_exec_argv_redirect(cat.get(), path("no-such-input").c_str(), nullptr), -1);
    EXPECT_EQ(errno, 1);
    EXPECT_EQ(process_exec_argv_redirect(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(ProcessPipeTest, TwoStagePipe) {
    write("in", "abc\n");
    Argv up({"tr", "a-z", "A-Z"});
    // The second stage saves its input in one file and prints "done" into another, so what came
    // through the pipe and where the output went are checked separately.
    Argv rec = sh("cat > \"$1\"; echo done", {path("got")});
    // Starting values that no check accepts, so a status that was never stored is noticed.
    int st[2] = {9, 9};
    EXPECT_EQ(process_exec_pipe(up.get(), rec.get(), path("in").c_str(), path("out").c_str(), st),
              0);
    EXPECT_EQ(st[0], 0);
    EXPECT_EQ(st[1], 0);
    EXPECT_EQ(read("got"), "ABC\n");
    EXPECT_EQ(read("out"), "done\n");
}

TEST_F(ProcessPipeTest, PipeFailsWhenAnyStageFails) {
    write("in", "abc\n");
    // The first stage reads its input to the end before it fails. The second succeeds, so the
    // result of the pipeline has to come from the first.
    Argv bad_first = sh("cat >/dev/null; exit 3");
    Argv good = sh("cat > /dev/null");
    int st[2];
    EXPECT_EQ(process_exec_pipe(bad_first.get(), good.get(), path("in").c_str(), nullptr, st),
              3 << 8);
    EXPECT_EQ(st[1], 0);
    // The first stage here writes nothing into the pipe, so the early exit of the second cannot
    // break it and only 4 << 8 remains as the failure.
    Argv bad_second = sh("exit 4");
    EXPECT_EQ(process_exec_pipe(good.get(), bad_second.get(), path("in").c_str(), nullptr, st),
              4 << 8);
    // A second stage that cannot start: the first is still waited for (it
    // ends on the broken pipe) and the pipeline fails.
    Argv writer = sh("yes");
    Argv missing({path("no-such-program")});
    EXPECT_EQ(process_exec_pipe(writer.get(), missing.get(), nullptr, nullptr, st), -1);
    EXPECT_EQ(errno, 1);
    EXPECT_NE(st[0], -1);
    // -1 marks a stage that never started, which no exit status can equal.
    EXPECT_EQ(st[1], -1);
}

TEST_F(ProcessPipeTest, DisplayForm) {
    Argv a({"/opt/x/vrx", "message", "-d", "?db", "\"The db notice.\""});
    const std::string line = process_pipeline_display(a.get(), nullptr, nullptr, "/dev/null");
    // Only the plain words at the start are compared exactly; how the argument with spaces and
    // quotes is shown is left open.
    EXPECT_EQ(line.rfind("/opt/x/vrx message -d ?db ", 0), 0u) << line;
    EXPECT_NE(line.find("> /dev/null"), std::string::npos) << line;
    Argv b({"/u/vrx_unzip"});
    Argv c({"/d/vrxdb_load_stv", "db@srv"});
    // The input file is shown with the first stage, before the bar.
    EXPECT_EQ(std::string(process_pipeline_display(b.get(), c.get(), "/dumps/x.Z", nullptr)),
              "/u/vrx_unzip < /dumps/x.Z | /d/vrxdb_load_stv db@srv");
    Argv d({"/p/a b"});
    EXPECT_NE(std::string(process_pipeline_display(d.get(), nullptr, nullptr, nullptr)), "/p/a b");
}

}  // namespace

namespace {

TEST_F(ProcessPipeTest, DescriptorFormsLeaveTheDescriptorsOpen) {
    write("in", "one\ntwo\n");
    // Both descriptors close on exec, so the children can use them only as duplicates on 0 and 1.
    const int in = open(path("in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    Argv count = sh("wc -l");
    EXPECT_EQ(process_exec_argv_redirect_fd(count.get(), in, out), 0);
    // The caller's descriptors are still open and usable: a second run appends.
    ASSERT_EQ(lseek(in, 0, SEEK_SET), 0);
    Argv upper = sh("tr a-z A-Z");
    Argv tail = sh("tail -n 1; exit 4");
    int statuses[2] = {7, 7};
    // tail passes on only "TWO" and exits with 4, and that status becomes the result although the
    // first stage ended with 0.
    EXPECT_EQ(process_exec_pipe_fd(upper.get(), tail.get(), in, out, statuses), 4 << 8);
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], 4 << 8);
    EXPECT_EQ(write_fd(out, "end\n"), 4);
    close(in);
    close(out);
    EXPECT_EQ(read("out"), "2\nTWO\nend\n");

    // -1 keeps the caller's stream; a bad descriptor or vector is EINVAL.
    Argv ok = sh("exit 0");
    EXPECT_EQ(process_exec_argv_redirect_fd(ok.get(), -1, -1), 0);
    errno = 0;
    // Only -1 has the special meaning; other negative numbers are refused before anything is
    // started.
    EXPECT_EQ(process_exec_argv_redirect_fd(ok.get(), -2, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(process_exec_pipe_fd(ok.get(), nullptr, -1, -1, statuses), -1);
    EXPECT_EQ(errno, EINVAL);
    // A valid vector whose program does not exist is a failed start, errno 1, and not EINVAL.
    Argv none({dir_ + "/no such program"});
    EXPECT_EQ(process_exec_argv_redirect_fd(none.get(), -1, -1), -1);
    EXPECT_EQ(errno, 1);
}

}  // namespace
