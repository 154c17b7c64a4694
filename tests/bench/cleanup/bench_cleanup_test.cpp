// The benchmarks that start daemons and build databases, each run at its
// smallest size: it exits 0, every process it started has ended, and the
// temporary folder it worked in is empty again. This process is the
// subreaper of what the benchmark leaves behind, so a daemon that outlives
// it (its parent gone) becomes a child here and is seen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Case {
    const char* program;
    const char* filter;  // the smallest size
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.program; }

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        v.push_back(e.path().string());
    return v;
}

class BenchCleanup : public ::testing::TestWithParam<Case> {};

TEST_P(BenchCleanup, StopsWhatItStartsAndRemovesWhatItMakes) {
    const Case& c = GetParam();
    const std::string program = std::string(VRX_BUILD_DIR) + "/bin/" + c.program;
    if (access(program.c_str(), X_OK) != 0)
        GTEST_SKIP() << c.program << " is not built here (benchmarks are off in this build)";
    char tmpl[] = VRX_BUILD_DIR "/tmp/bench_cleanup_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr) << std::strerror(errno);
    const std::string tmp = tmpl;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_text.emplace_back(*e);
    env_text.push_back("TMPDIR=" + tmp);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string filter = std::string("--benchmark_filter=") + c.filter;
    const std::string out = tmp + "/../" + std::string(c.program) + ".out";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Its own process group, so what it leaves can be ended as one.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, &attr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    std::string log;
    if (FILE* f = std::fopen(out.c_str(), "re")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, n);
        std::fclose(f);
    }
    std::remove(out.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << log;
    EXPECT_EQ(log.find("ERROR OCCURRED"), std::string::npos) << log;
    EXPECT_NE(log.find("BM_"), std::string::npos) << "no benchmark ran:\n" << log;

    // Whatever the benchmark started and did not stop is now our child.
    const pid_t left = waitpid(-1, nullptr, WNOHANG);
    EXPECT_TRUE(left == -1 && errno == ECHILD) << "a process it started is still running";
    if (left == 0) kill(-pid, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    EXPECT_EQ(entries(tmp), std::vector<std::string>{}) << "left under TMPDIR";
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
}

INSTANTIATE_TEST_SUITE_P(Benches, BenchCleanup,
                         ::testing::Values(Case{"bench_dump_load_bench", "/10000/"},
                                           Case{"bench_vrxdb_pack_bench", "/10000/"},
                                           Case{"bench_refchk_bench", "/1000/"}),
                         [](const auto& info) {
                             std::string n = info.param.program;
                             return n.substr(6);
                         });

}  // namespace
