// Running programs: captured runs split without a shell, waits and their
// statuses, background starts with redirections, the options, the
// standard-input rule, the descriptors a child sees, and signal callbacks.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/prod_fixture.h"
#include "foundation/wendal/wd_proc.h"
#include "pel/lib/pellib_run.h"
#include "pellib_fixture.h"
#include "rfc/rfc/callback.h"

namespace {
using pltest::I;
using pltest::S;
using pltest::shim;
using pltest::StrList;

// A file that can't be opened reads as empty text.
std::string slurp(const std::string& f) {
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class RunRows : public ::testing::Test {
  protected:
    // Statuses pushed or parked by one test would otherwise be counted in the next.
    void TearDown() override { callback_reset_for_tests(); }
    vrxtest::ProdTempDir d;
};

TEST_F(RunRows, CapturedCommandLinesSplitWithoutAShell) {
    // Double quotes join words into one argument and are then removed, so both spaces in "a  b"
    // survive. The bar, the redirection sign, the star and $HOME reach echo as ordinary text.
    const struct {
        const char* line;
        const char* out;
    } cases[] = {
        {"/bin/echo \"a  b\" c", "a  b c\n"},
        {"/bin/echo a | b", "a | b\n"},
        {"echo $HOME > x *", "$HOME > x *\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shim("pellib:Pellib_exec_cmd", {S(c.line)}).text(), c.out) << c.line;
    }
}

TEST_F(RunRows, CapturedRunLeavesOtherChildrenStatuses) {
    // Parks a status for a child this run did not start. The captured run must wait for its own
    // pid only, so the stack still holds one entry afterwards.
    callback_push_status_for_tests(4242, 0x100);
    EXPECT_EQ(shim("pellib:Pellib_exec_cmd", {S("/bin/echo x")}).text(), "x\n");
    EXPECT_EQ(callback_stack_size_for_tests(), 1u);
}

TEST_F(RunRows, StartFailuresGiveTheMessageText) {
    testing::internal::CaptureStderr();
    const cctest::Shim missing = shim("pellib:Pellib_exec_cmd", {S("/no/such/prog a")});
    const std::string err = testing::internal::GetCapturedStderr();
    // The message takes the place of the program's output and ends in a newline. It also goes to
    // stderr, so a caller reading only the text still learns of the failure.
    EXPECT_EQ(missing.text(), "Pellib_exec_cmd: Cannot execute command '/no/such/prog a'\n");
    EXPECT_NE(err.find("Pellib_exec_cmd: Cannot execute command '/no/such/prog a'"),
              std::string::npos);

    // Refused before anything starts: the file the command names stays absent.
    const std::string probe = d / "made";
    const std::string line = "echo $HOME/x; touch " + probe;
    testing::internal::CaptureStderr();
    const cctest::Shim home = shim("pellib:Pellib_exec_cmd", {S(line.c_str())});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(home.text(), "Pellib_exec_cmd: Cannot execute command '" + line + "'\n");
    // The refusal shows in errno as EINVAL, while the text is the same message as for a program
    // that doesn't exist.
    EXPECT_EQ(home.err, EINVAL);
    EXPECT_NE(access(probe.c_str(), F_OK), 0);

    testing::internal::CaptureStderr();
    // Calls that answer with a number give -1 when the program can't start, and those that answer
    // with text give the message.
    EXPECT_EQ(shim("pellib:Pellib_exec_system", {S("/no/such/prog")}).num(), -1);
    EXPECT_EQ(shim("pellib:Pellib_exec_system2", {S("/no/such/prog")}).num(), -1);
    // The array holds nothing but its closing null pointer.
    StrList none({});
    EXPECT_EQ(shim("pellib:Pellib_exec_sync", {S("/no/such/prog"), none.arg()}).text(),
              "Pellib_exec_sync: Cannot execute command '/no/such/prog'\n");
    EXPECT_EQ(
        shim("pellib:Pellib_exec_async", {S("/no/such/prog"), none.arg(), S(""), S("")}).num(), -1);
    testing::internal::GetCapturedStderr();
}

TEST_F(RunRows, ProgramAndArrayPassTheArrayUnchanged) {
    // The first entry is the name the program sees, not an argument to print. Nothing is split or
    // expanded, so "a b" stays one argument and $HOME stays as written.
    StrList args({"echo", "a b", "$HOME"});
    EXPECT_EQ(shim("pellib:Pellib_exec_sync", {S("/bin/echo"), args.arg()}).text(), "a b $HOME\n");
}

TEST_F(RunRows, WaitStatusesCarryTheExitCode) {
    // These calls return the raw wait status, not the exit code: exit 3 gives 3 * 256 = 0x300.
    EXPECT_EQ(shim("pellib:Pellib_exec_system", {S("/bin/sh -c \"exit 3\"")}).num(), 0x300);
    EXPECT_EQ(shim("pellib:Pellib_exec_system_hide", {S("/bin/sh -c \"exit 0\"")}).num(), 0);
    EXPECT_EQ(shim("pellib:Pellib_exec_system2", {S("/bin/sh -c \"exit 5\"")}).num(), 0x500);
    StrList args({"sh", "-c", "exit 6"});
    EXPECT_EQ(shim("pellib:Pellib_exec_serial", {S("/bin/sh"), args.arg(), S(""), S("")}).num(),
              0x600);
    // Runs that wait must leave the polling setting at 0 when they return.
    EXPECT_EQ(Callback_get_rfc_polling(), 0);
}

TEST_F(RunRows, BackgroundOutputAndErrorsShareOneFileAndAppendKeeps) {
    const std::string f = d / "log";
    StrList args({"sh", "-c", "echo out; echo err >&2"});
    // Output and errors name the same path and must share one open file. With two separate
    // openings each would write from position 0, and "err" would land on top of "out".
    const int pid =
        shim("pellib:Pellib_exec_async", {S("/bin/sh"), args.arg(), S(f.c_str()), S(f.c_str())})
            .num();
    ASSERT_GT(pid, 0);
    // The child runs on its own, so the file can be read only after it has ended.
    EXPECT_EQ(Callback_wait_child(pid), 0);
    EXPECT_EQ(slurp(f), "out\nerr\n");
    StrList more({"echo", "again"});
    // The append form waits and returns the status, here 0, and adds its line after the two
    // already there.
    const int p2 =
        shim("pellib:Pellib_exec_serial_append", {S("/bin/echo"), more.arg(), S(f.c_str()), S("")})
            .num();
    EXPECT_EQ(p2, 0);
    EXPECT_EQ(slurp(f), "out\nerr\nagain\n");
    // Without append the file is emptied first, so the three earlier lines are gone and only the
    // new one is left.
    const int p3 =
        shim("pellib:Pellib_exec_async_str", {S("/bin/echo \"x  y\""), S(f.c_str()), S("")}).num();
    ASSERT_GT(p3, 0);
    EXPECT_EQ(Callback_wait_child(p3), 0);
    EXPECT_EQ(slurp(f), "x  y\n");
}

TEST(RunOptions, NamesAndFlags) {
    // No names at all gives flags 5, and "hide" alone turns that into 0, unless "show" is there
    // too. "inherit" adds 0x1000. Names match by exact case, so "Hide" is passed over just like
    // "bogus", while append and daemon leave the flags at 5.
    const struct {
        std::vector<const char*> names;
        int32_t bits;
        int flags;
    } cases[] = {
        {{}, 0, 5},
        {{"hide"}, PELLIB_OPT_HIDE, 0},
        {{"hide", "show"}, PELLIB_OPT_HIDE | PELLIB_OPT_SHOW, 5},
        {{"inherit", "Hide", "bogus"}, PELLIB_OPT_INHERIT, 0x1005},
        {{"append", "daemon"}, PELLIB_OPT_APPEND | PELLIB_OPT_DAEMON, 5},
    };
    for (const auto& c : cases) {
        // An empty vector may have a null data pointer, so with a count of 0 the names must not be
        // read.
        const int32_t bits =
            pellib_async_option(c.names.data(), static_cast<int32_t>(c.names.size()));
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(pellib_async_flags(bits), c.flags);
    }
}

// Replaces the engine's standard input with a pipe holding text.
class ScopedStdin {
  public:
    explicit ScopedStdin(const std::string& text) {
        saved_ = dup(0);
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        // Nobody reads yet, so the text must fit in the pipe's buffer or this write would block.
        EXPECT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // With the last write end closed, a reader sees the end of input after the text instead of
        // waiting for more.
        close(p[1]);
        dup2(p[0], 0);
        close(p[0]);
    }
    ~ScopedStdin() {
        // Putting the saved descriptor back over 0 also closes the pipe's read end.
        dup2(saved_, 0);
        close(saved_);
    }

  private:
    int saved_ = -1;
};

TEST_F(RunRows, BackgroundChildrenReadNullUnlessInherit) {
    // Both children start with the same waiting text. The first must take none of it, since the
    // second, started with "inherit", expects it whole.
    ScopedStdin in("console data\n");
    const std::string a = d / "a", b = d / "b";
    StrList cat({"cat"});
    StrList none({});
    StrList inherit({"inherit"});
    const int p1 =
        shim("pellib:Pellib_exec_async_ex", {S("cat"), cat.arg(), S(a.c_str()), S(""), none.arg()})
            .num();
    ASSERT_GT(p1, 0);
    EXPECT_EQ(Callback_wait_child(p1), 0);
    EXPECT_EQ(slurp(a), "");
    const int p2 = shim("pellib:Pellib_exec_async_ex",
                        {S("cat"), cat.arg(), S(b.c_str()), S(""), inherit.arg()})
                       .num();
    ASSERT_GT(p2, 0);
    EXPECT_EQ(Callback_wait_child(p2), 0);
    EXPECT_EQ(slurp(b), "console data\n");
}

TEST_F(RunRows, ChildrenGetNoDescriptorAboveTwo) {
    // Descriptors the engine holds without close-on-exec still stay out.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Neither this file nor the pipe is marked close-on-exec, so a plain exec would hand all three
    // descriptors to the child.
    const int f = open((d / "held").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(f, 0);
    // The shell looks up its own descriptors from 3 to 1023 and prints the number of each open
    // one, so empty output means none got through. The closing true keeps the exit status at 0.
    const std::string out =
        shim("pellib:Pellib_exec_cmd", {S("/bin/sh -c \"for n in $(seq 3 1023); do "
                                          "[ -e /proc/$$/fd/$n ] && echo $n; done; true\"")})
            .text();
    EXPECT_EQ(out, "");
    close(p[0]);
    close(p[1]);
    close(f);
}

TEST_F(RunRows, SignalNotifyRefusesTheChildSignalAndUnknownNumbers) {
    for (int sig : {20, 5}) {
        // Cleared so that an EINVAL seen afterwards comes from this call and not from the round
        // before.
        errno = 0;
        const cctest::Shim r = shim("pellib:Pellib_signal_notify", {I(sig), S("mod"), S("on_sig")});
        // The call itself succeeds, and the refusal shows only in errno.
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.err, EINVAL) << sig;
    }
    const cctest::Shim ok = shim("pellib:Pellib_signal_notify", {I(30), S("mod"), S("on_sig")});
    EXPECT_EQ(ok.err, 0);
}

}  // namespace
