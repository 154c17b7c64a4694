// Quoting and splitting of command lines, starting real children with
// redirection and capture, wait statuses, the process table and the child
// exit signal. The children are /bin/sh, /bin/true and testprog_args, which
// reports its arguments, descriptors and signal state.
#include "foundation/os/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/os/env.h"
#include "foundation/wendal/wd_proc.h"
#include "foundation/wendal/wd_signal.h"
#include "foundation/wendal/wd_tmpdir.h"

namespace {

// The path is joined by literal concatenation, so VRX_BUILD_DIR must expand to a string literal.
const std::string kTestProg = VRX_BUILD_DIR "/bin/testprog_args";

// The process, signal and environment state behind the reset calls outlives a single test. It is
// reset on both sides, so a test that stops at a failed ASSERT does not hand running children or
// handlers on to the next one.
class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wendal::process_reset_for_tests();
        wendal::signal_reset_for_tests();
        vrx::env_detail::reset_for_tests();
        // mkdtemp writes the chosen name over the six X's, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/vrx_proc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string rm = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(rm.c_str()), 0);
        wendal::process_reset_for_tests();
        wendal::signal_reset_for_tests();
        // Children inherit the environment, so an exit code left behind here would change the
        // status of later testprog_args runs.
        unsetenv("VRX_TESTPROG_EXIT");
        unsetenv("VRX_TESTPROG_STDERR");
        vrx::env_detail::reset_for_tests();
    }
    std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
    std::string dir_;
};

// A file that cannot be opened reads as an empty string. The callers therefore compare with
// non-empty text or check for emptiness first, otherwise a missing file could pass for an empty
// one.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before a child or the library opens it.
    std::ofstream(path, std::ios::binary) << text;
}

// What testprog_args says about itself, in the order it printed it. The mask and the SIGINT state
// stay as text, "0" for an empty mask and "dfl" for the default action.
struct Report {
    std::vector<std::string> args;
    std::vector<int> fds;
    std::string mask;
    std::string sigint;
};

// Turns pairs of hex digits back into bytes, so "612062" becomes "a b". An odd last digit is
// dropped, and a pair that does not start with a hex digit makes std::stoi throw.
std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Each line is chosen by its leading key; rfind with position 0 matches only at the start of the
// line. An "arg " line with nothing after it still adds an argument, the empty string, so empty
// arguments are counted. Lines with other keys are ignored.
Report parse_report(const std::string& text) {
    Report r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("arg ", 0) == 0) r.args.push_back(unhex(line.substr(4)));
        if (line.rfind("fd ", 0) == 0) r.fds.push_back(std::stoi(line.substr(3)));
        if (line.rfind("mask ", 0) == 0) r.mask = line.substr(5);
        if (line.rfind("sigint ", 0) == 0) r.sigint = line.substr(7);
    }
    return r;
}

std::string command_line(const std::vector<std::string>& args) {
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) line += ' ';
        // An empty argument comes back as a pair of quotes, so it keeps its place in the line
        // instead of vanishing between two spaces. The result is copied at once, so the loop does
        // not rely on the pointer outliving the next call.
        line += wendal_QuoteArg(args[i].c_str());
    }
    return line;
}

// The reverse of command_line. The count goes in as the largest number of arguments allowed and
// comes out as the number found; 63 leaves one of the 64 slots for the closing null pointer.
std::vector<std::string> split_back(const std::string& line) {
    std::vector<char*> vec(64);
    std::vector<char> text(line.size() + 64);
    int count = 63;
    EXPECT_EQ(Wendal_cmd_to_Argv(line.c_str(), &count, vec.data(), text.data(), text.size()), 1)
        << line;
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.emplace_back(vec[static_cast<std::size_t>(i)]);
    EXPECT_EQ(vec[static_cast<std::size_t>(count)], nullptr);
    return out;
}

std::vector<std::string> random_vector(std::mt19937& rng) {
    // Separators, the quoting characters, plain letters, a two-byte UTF-8 character and two
    // characters special to a shell. The entries are strings because one of them is longer than a
    // byte.
    static const std::string alphabet[] = {" ", "\t", "\"", "\\", "a", "b", "\xc3\xa9", "'", "$"};
    // pick must span exactly the nine alphabet entries, so its upper bound changes with the table.
    // A length of 0 is allowed on purpose, to produce empty arguments.
    std::uniform_int_distribution<int> count(1, 6), len(0, 7), pick(0, 8);
    std::vector<std::string> v;
    int n = count(rng);
    for (int i = 0; i < n; ++i) {
        std::string a;
        int l = len(rng);
        for (int k = 0; k < l; ++k) a += alphabet[pick(rng)];
        v.push_back(a);
    }
    return v;
}

// Quotes go around an argument only if it is empty or holds a blank or tab. Backslashes are
// doubled only where a quote follows: two backslashes and a quote become five backslashes and a
// quote, four for the pair and one for the quote itself. A trailing backslash is doubled in "a b\"
// because the closing quote comes next, but stays single in "end\", which gets no quotes.
TEST_F(ProcessTest, QuotingCases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"}, {"a b", "\"a b\""},         {"tab\there", "\"tab\there\""},
        {"a\"b", "a\\\"b"}, {"\\\\\"", "\\\\\\\\\\\""}, {"a\\\\b", "a\\\\b"},
        {"", "\"\""},       {"a b\\", "\"a b\\\\\""},   {"a b\\\\", "\"a b\\\\\\\\\""},
        {"end\\", "end\\"},
    };
    for (const auto& c : cases) EXPECT_STREQ(wendal_QuoteArg(c.in), c.out) << c.in;
    EXPECT_EQ(wendal_QuoteArg(nullptr), nullptr);
}

TEST_F(ProcessTest, RandomVectorsQuoteAndSplitBackUnchanged) {
    // The seed is fixed so that a failing round can be repeated.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> v = random_vector(rng);
        std::string line = command_line(v);
        ASSERT_EQ(split_back(line), v) << line;
    }
    // The splitter's own rule for "" inside quotes.
    EXPECT_EQ(split_back("\"a\"\"b c"), (std::vector<std::string>{"a\"b", "c"}));
}

TEST_F(ProcessTest, SplitterRefusesWhatDoesNotFit) {
    std::vector<char*> vec(8);
    std::vector<char> text(64);
    // Room for two arguments, while the line holds three.
    int count = 2;
    EXPECT_EQ(Wendal_cmd_to_Argv("a b c", &count, vec.data(), text.data(), text.size()), 0);
    count = 7;
    // The text needs 4 bytes for "abc" and 4 for "def", terminators included, so 7 is one byte
    // short and 8 in the next call fits exactly.
    EXPECT_EQ(Wendal_cmd_to_Argv("abc def", &count, vec.data(), text.data(), 7), 0);
    EXPECT_EQ(Wendal_cmd_to_Argv("abc def", &count, vec.data(), text.data(), 8), 1);
    EXPECT_EQ(count, 2);
    // The self form prepends the program's own path, whose length depends on
    // where the tree was checked out.
    count = 7;
    std::vector<char> self_text(8192);
    ASSERT_EQ(wendal_cmd_to_Argv_self("x \"y z\"", &count, vec.data(), self_text.data(),
                                      self_text.size()),
              1);
    // The program's own path, then x, then the quoted pair as one argument, which puts it at index
    // 2.
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(vec[2], "y z");
}

TEST_F(ProcessTest, RandomVectorsReachTheChildExactly) {
    std::mt19937 rng(77);
    // Far fewer rounds than the pure quoting test, because each one starts two real children.
    for (int round = 0; round < 15; ++round) {
        std::vector<std::string> v = random_vector(rng);
        // As one command line.
        std::vector<std::string> full{kTestProg};
        full.insert(full.end(), v.begin(), v.end());
        int status = -1;
        const char* out = wendal_exec_capture(command_line(full).c_str(), nullptr, &status, 0,
                                              WENDAL_LAUNCH_DEFAULT);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(parse_report(out).args, full);
        // As an argument vector: argv[0] is replaced by the command.
        std::vector<char*> argv{const_cast<char*>("ignored")};
        // The vector points into the strings of v, so v must stay unchanged until the call has
        // returned.
        for (auto& a : v) argv.push_back(a.data());
        argv.push_back(nullptr);
        out =
            wendal_exec_capture(kTestProg.c_str(), argv.data(), &status, 0, WENDAL_LAUNCH_DEFAULT);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(parse_report(out).args, full);
    }
}

TEST_F(ProcessTest, WaitStatusesAreUnixShaped) {
    // The exit code sits in the high byte, so 3 gives 0x0300 and 255 gives 0xff00.
    EXPECT_EQ(process_exec_system("sh -c \"exit 3\""), 0x0300);
    // A program that ran and returned an error still leaves errno at 0; the value 1 is reserved
    // for one that could not be started.
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(process_exec_system("true"), 0);
    ASSERT_EQ(Env_Set("VRX_TESTPROG_EXIT", "255"), 1);
    EXPECT_EQ(process_exec_system(kTestProg.c_str()), 0xff00);
    Env_Unset("VRX_TESTPROG_EXIT");
    // Killed by a signal: never 0.
    EXPECT_EQ(process_exec_system("sh -c \"kill -9 $$\""), 0xff00);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("exit 7"),
                    nullptr};
    EXPECT_EQ(process_exec_argv(argv), 0x0700);
}

TEST_F(ProcessTest, MissingProgramGivesMinusOneWithErrno1) {
    // errno is cleared before each checked call, so a value left by the previous one cannot
    // satisfy the check.
    errno = 0;
    EXPECT_EQ(process_exec_system("no_such_program_zz -x"), -1);
    EXPECT_EQ(errno, 1);
    errno = 0;
    EXPECT_EQ(process_exec_system_redirect("no_such_program_zz", at("o").c_str(), nullptr), -1);
    EXPECT_EQ(errno, 1);
    errno = 0;
    EXPECT_EQ(process_exec_capture("no_such_program_zz"), nullptr);
    EXPECT_EQ(errno, 1);
    errno = 0;
    EXPECT_EQ(process_exec_system(""), -1);
    EXPECT_EQ(errno, 1);
    EXPECT_EQ(wendal_spawn_async("/no/such/file", nullptr, 0), -1);
    // A failed start must not leave an entry in the table, or a later wait for any child would
    // look for one that never ran.
    EXPECT_EQ(wendal::process_table_used(), 0);
}

TEST_F(ProcessTest, ProgramsAreNotLookedUpInTheCurrentDirectory) {
    std::string prog = at("vrx_t_local_prog");
    write_file(prog, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Copied into a string, since the pointer from getenv may not survive the change of PATH
    // below.
    std::string saved = std::getenv("PATH");
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // By Unix convention an empty PATH entry means the current directory. This value has one at
    // the start, one in the middle and one at the end, and the lookup must pass over all three.
    ASSERT_EQ(Env_Set("PATH", ":/usr/bin::/bin:"), 1);
    errno = 0;
    EXPECT_EQ(wendal_spawn_async("vrx_t_local_prog", nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    int status = -1;
    EXPECT_EQ(wendal_system("true", nullptr, &status, 0), 1);  // the rest of PATH still works
    EXPECT_EQ(status, 0);
    // A name with a slash is used as a path and skips the PATH search, so the same script starts
    // this way.
    EXPECT_EQ(wendal_system("./vrx_t_local_prog", nullptr, &status, 0), 1);
    Env_Set("PATH", saved.c_str());
    // Leave the private directory before TearDown removes it.
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(ProcessTest, OutputAndErrorUnderOneNameShareADescriptor) {
    std::string f = at("both");
    // The old text is longer than the new output, so a file that was not emptied would show a
    // leftover tail.
    write_file(f, "old content that is longer than the output\n");
    // One shared descriptor means one file offset, so the lines follow each other in the order
    // written. Two separate opens would both begin at offset 0 and overwrite each other.
    EXPECT_EQ(
        process_exec_system_redirect("sh -c \"echo o; echo e >&2; echo o2\"", f.c_str(), f.c_str()),
        0);
    EXPECT_EQ(read_file(f), "o\ne\no2\n");
    // Separate files each get their own stream.
    EXPECT_EQ(process_exec_system_redirect("sh -c \"echo o; echo e >&2\"", at("out").c_str(),
                                           at("err").c_str()),
              0);
    EXPECT_EQ(read_file(at("out")), "o\n");
    EXPECT_EQ(read_file(at("err")), "e\n");
}

TEST_F(ProcessTest, AppendingKeepsWhatWasThere) {
    std::string f = at("log");
    write_file(f, "first\n");
    // The fifth argument selects appending; 0 there would replace the content.
    pid_t pid = wendal_Process_Spawn("sh -c \"echo second; echo third >&2\"", nullptr, f.c_str(),
                                     f.c_str(), 1, 0);
    ASSERT_GT(pid, 0);
    // The child runs on its own after the spawn, so the file may be read only once the wait has
    // returned.
    EXPECT_EQ(wendal_Process_WaitPid(pid), 0);
    EXPECT_EQ(read_file(f), "first\nsecond\nthird\n");
}

// Output to a device replaces nothing: the null device is not emptied.
TEST_F(ProcessTest, OutputToTheNullDeviceRuns) {
    for (int append : {0, 1}) {
        const pid_t pid = wendal_Process_Spawn("sh -c \"echo out; echo err >&2\"", nullptr,
                                               "/dev/null", "/dev/null", append, 0);
        ASSERT_GT(pid, 0) << append << ": " << std::strerror(errno);
        EXPECT_EQ(wendal_Process_WaitPid(pid), 0);
    }
}

TEST_F(ProcessTest, FailingErrorFileLeavesAnExistingOutputFile) {
    std::string out = at("out"), bad_err = at("no/such/dir/err");
    write_file(out, "keep me\n");
    // Replacing, mode 0, is the harder case: if the output file were emptied before the error file
    // had been opened, its content would be lost although nothing ran.
    for (int append : {1, 0}) {
        errno = 0;
        EXPECT_EQ(wendal_Process_Spawn("true", nullptr, out.c_str(), bad_err.c_str(), append, 0),
                  -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(read_file(out), "keep me\n") << append;
    }
    // An output file that this call created goes again.
    std::string fresh = at("fresh");
    EXPECT_EQ(wendal_Process_Spawn("true", nullptr, fresh.c_str(), bad_err.c_str(), 0, 0), -1);
    EXPECT_NE(access(fresh.c_str(), F_OK), 0);
    EXPECT_EQ(wendal::process_table_used(), 0);
}

TEST_F(ProcessTest, ChildGetsOnlyItsRedirectionsAndAnEmptyMask) {
    int leak = open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
    // A number below 3 would be one of the standard descriptors, which the child is meant to have,
    // and the check would prove nothing.
    ASSERT_GE(leak, 3);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    // A signal mask passes through fork and exec, so the child reports 0 only if the launcher
    // clears it.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    signal(SIGPIPE, SIG_IGN);
    const char* out = process_exec_capture(kTestProg.c_str());
    // The mask and the descriptor are put back before the first ASSERT, so an early return cannot
    // leave signals blocked for later tests.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(leak);
    ASSERT_NE(out, nullptr);
    Report r = parse_report(out);
    EXPECT_EQ(r.fds, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(r.mask, "0");
    EXPECT_EQ(r.sigint, "dfl");
}

TEST_F(ProcessTest, CaptureTakesOutputAndError) {
    int status = -1;
    const char* out =
        wendal_exec_capture("sh -c \"echo o; echo e >&2; exit 3\"", nullptr, &status, 0, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "o\ne\n");
    EXPECT_EQ(status, 0x0300);
    out = process_exec_capture("true");
    ASSERT_NE(out, nullptr);
    // Null means failure, so a child that prints nothing must give an empty string instead.
    EXPECT_STREQ(out, "");
    EXPECT_EQ(errno, 0);
    // No quote follows directly after these backslashes, so the splitter passes them on and printf
    // makes the control characters. CR LF is reduced to LF, while the lone CR at the end stays.
    out = process_exec_capture("printf \"a\\r\\nb\\r\"");
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "a\nb\r");
    // With the keep-file flag the private file stays for the caller.
    out = wendal_exec_capture("sh -c \"echo kept\"", nullptr, &status, 1, 0);
    ASSERT_NE(out, nullptr);
    std::string name = out;
    EXPECT_EQ(name.rfind(std::string(wendal_PrivateTempDir()) + "/WD", 0), 0u) << name;
    EXPECT_EQ(read_file(name), "kept\n");
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(name.c_str());
}

TEST_F(ProcessTest, UnreadableCaptureIsAFailureAndTheFileGoes) {
    // The child finds its capture file through its own standard output and
    // leaves the name behind for the test.
    struct Case {
        const char* act;
        int err;
        bool needs_non_root;
    } cases[] = {
        {"rm -f \\\"$f\\\"", ENOENT, false},
        {"chmod 0 \\\"$f\\\"", EACCES, true},
    };
    const std::string record = at("capture_name");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.act);
        // Root can read a file whatever its mode, so the chmod case would not fail there.
        if (c.needs_non_root && geteuid() == 0) continue;
        // The lookup names the shell by $$ because inside $(...) standard output is a pipe, not
        // the capture file. The escaped quotes around $f survive the splitter and reach the shell
        // as plain quotes.
        std::string cmd = "sh -c \"echo out; f=$(readlink /proc/$$/fd/1); echo \\\"$f\\\" > '" +
                          record + "'; " + c.act + "\"";
        errno = 0;
        int status = -1;
        EXPECT_EQ(wendal_exec_capture(cmd.c_str(), nullptr, &status, 0, 0), nullptr);
        EXPECT_EQ(errno, c.err);
        // The child itself ended well; only reading its output failed, so the status is still
        // reported.
        EXPECT_EQ(status, 0);
        std::string name = read_file(record);
        ASSERT_FALSE(name.empty());
        // Drops the newline that echo added. The check above matters, as pop_back on an empty
        // string is undefined.
        name.pop_back();
        EXPECT_EQ(name.rfind(std::string(wendal_PrivateTempDir()) + "/WD", 0), 0u) << name;
        EXPECT_NE(access(name.c_str(), F_OK), 0) << name;
    }
}

TEST_F(ProcessTest, CreateCommandQuotesAndRefusesWhatDoesNotFit) {
    char buf[128];
    ASSERT_EQ(
        process_create_command(buf, sizeof buf, "/opt/Program Files/x", "a", {"-d", "two words"}),
        buf);
    EXPECT_STREQ(buf, "\"/opt/Program Files/x/a\" -d \"two words\"");
    EXPECT_EQ(errno, 0);
    ASSERT_EQ(process_create_command(buf, sizeof buf, nullptr, "prog", {}), buf);
    EXPECT_STREQ(buf, "prog");

    char small[10];
    errno = 0;
    EXPECT_EQ(process_create_command(small, sizeof small, nullptr, "prog", {"abcdefgh"}), nullptr);
    EXPECT_EQ(errno, 3);

    // Fits by its plain length, not once quoted: refused, nothing beyond.
    char guarded[16];
    std::memset(guarded, '#', sizeof guarded);
    errno = 0;
    // Unquoted, the line would take 10 characters and a terminator, which fits in 12. Each of the
    // three quotes gains a backslash, so 13 characters and a terminator are needed, exactly the 14
    // given below.
    EXPECT_EQ(process_create_command(guarded, 12, nullptr, "prog", {"a\"\"\"b"}), nullptr);
    EXPECT_EQ(errno, 3);
    for (std::size_t i = 12; i < sizeof guarded; ++i) EXPECT_EQ(guarded[i], '#');
    ASSERT_EQ(process_create_command(guarded, 14, nullptr, "prog", {"a\"\"\"b"}), guarded);
    EXPECT_STREQ(guarded, "prog a\\\"\\\"\\\"b");
}

TEST_F(ProcessTest, WaitpidOptionsAndEmptyTable) {
    int status = 0;
    errno = 0;
    EXPECT_EQ(wendal_waitpid(-1, &status, 0), -1);
    EXPECT_EQ(errno, ECHILD);
    pid_t pid = wendal_spawn_async("sleep 1000", nullptr, 0);
    ASSERT_GT(pid, 0);
    // With WENDAL_WNOHANG, 0 means the child is still running, while -1 means that no such child
    // is in the table.
    EXPECT_EQ(wendal_waitpid(pid, &status, WENDAL_WNOHANG), 0);
    EXPECT_EQ(wendal_waitpid(-1, &status, WENDAL_WNOHANG), 0);
    errno = 0;
    EXPECT_EQ(wendal_waitpid(pid + 100000, &status, WENDAL_WNOHANG), -1);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    struct rusage ru;
    // The non-zero fill shows whether the call really writes the structure.
    std::memset(&ru, 0x5a, sizeof ru);
    // This wait blocks, because the child may not have ended yet when kill returns.
    EXPECT_EQ(wendal_wait4(pid, &status, 0, &ru), pid);
    EXPECT_EQ(status, 0xff00);
    EXPECT_EQ(ru.ru_utime.tv_sec, 0);
    EXPECT_EQ(wendal::process_table_used(), 0);
}

TEST_F(ProcessTest, ManyChildrenAreStartedAndReaped) {
    // All are started before any is reaped, so the table has to hold 1100 entries at once.
    // Unreaped children keep their process ids, so no id can occur twice.
    constexpr int kChildren = 1100;
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = wendal_spawn_async("/bin/true", nullptr, 0);
        ASSERT_GT(pid, 0) << i;
        pids.push_back(pid);
    }
    EXPECT_EQ(wendal::process_table_used(), kChildren);
    std::vector<pid_t> reaped;
    for (int i = 0; i < kChildren; ++i) {
        int status = -1;
        pid_t pid = wendal_wait(&status);
        ASSERT_GT(pid, 0) << i;
        EXPECT_EQ(status, 0);
        reaped.push_back(pid);
    }
    // Children may be reaped in another order than they were started, so both lists are sorted
    // before the comparison.
    std::sort(pids.begin(), pids.end());
    std::sort(reaped.begin(), reaped.end());
    EXPECT_EQ(reaped, pids);
    EXPECT_EQ(wendal::process_table_used(), 0);
    EXPECT_EQ(wendal_wait(nullptr), -1);
}

// At namespace scope because a signal handler is a plain function pointer and cannot carry a test
// object.
int g_child_signals = 0;
void count_child_signal(int) { ++g_child_signals; }

TEST_F(ProcessTest, HeldChildSignalIsDeliveredOnceOnRelease) {
    g_child_signals = 0;
    ASSERT_FALSE(wendal_signal(23, count_child_signal) == WENDAL_SIG_ERR);
    ASSERT_EQ(wendal_sighold(23), 0);
    pid_t a = wendal_spawn_async("true", nullptr, 0);
    pid_t b = wendal_spawn_async("true", nullptr, 0);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Block until both are zombies without reaping them (the table must).
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(a), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(b), &info, WEXITED | WNOWAIT), 0);
    // Each pass looks at one running child.
    for (int i = 0; i < 4; ++i) wendal_DeliverSignals();
    EXPECT_EQ(g_child_signals, 0);
    int status = -1;
    // Holding the signal does not hold back the statuses; both children can be reaped meanwhile.
    EXPECT_EQ(wendal_waitpid(a, &status, WENDAL_WNOHANG), a);
    EXPECT_EQ(wendal_waitpid(b, &status, WENDAL_WNOHANG), b);
    EXPECT_EQ(g_child_signals, 0);
    ASSERT_EQ(wendal_sigrelse(23), 0);
    wendal_DeliverSignals();
    // Two exits under a held signal leave one pending delivery, not two. That delivery uses it up,
    // so the next pass adds nothing.
    EXPECT_EQ(g_child_signals, 1);
    wendal_DeliverSignals();
    EXPECT_EQ(g_child_signals, 1);
}

TEST_F(ProcessTest, TempCaptureNameIsPrivateAndNew) {
    const char* a = wendal_TempCaptureName();
    ASSERT_NE(a, nullptr);
    // Copied before the second call, so the comparison does not depend on the first pointer
    // staying valid.
    std::string first = a;
    std::string second = wendal_TempCaptureName();
    EXPECT_NE(first, second);
    struct stat st;
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    // The file already exists and is empty, which reserves the name against other callers.
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(first.c_str());
    unlink(second.c_str());
    EXPECT_EQ(wendal_getpid(), getpid());
}

}  // namespace
