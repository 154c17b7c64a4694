// What the benchmarks share: a child program's wall time, exit status and
// its own peak RSS; and the one fixture ("world") a benchmark program builds
// on first use and destroys after its runs, so the daemons it started stop
// and the folders it made go.
//
// The peak is taken by /usr/bin/time around the child. wait4's figure for a
// child of this process would not be the child's own: the kernel carries
// the old memory's high-water mark across exec, so a program spawned from
// a large benchmark reports at least the benchmark's peak. time's own child
// starts small.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace bench_child {

struct Child {
    double seconds = 0;
    long peak_kb = 0;  // 0: not measured (no /usr/bin/time)
    int status = -1;   // -1: not started or killed
    std::string err;   // the end of its standard error
    bool ok() const { return status == 0; }
};

inline const char* kTime = "/usr/bin/time";

// Runs argv (looked up in PATH); in and out name files for standard input
// and output (out is created or emptied), empty keeps this process's.
// The end of standard error is kept for the reason of a failure.
inline Child run(const std::vector<std::string>& argv, const std::string& in = "",
                 const std::string& out = "") {
    std::vector<std::string> full;
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string report = dir + "/vrx_bench_peak_XXXXXX", errors = dir + "/vrx_bench_err_XXXXXX";
    const int efd = mkstemp(errors.data());
    int rfd = -1;
    if (access(kTime, X_OK) == 0 && (rfd = mkstemp(report.data())) >= 0) {
        close(rfd);
        full = {kTime, "-f", "%M", "-o", report};
    }
    full.insert(full.end(), argv.begin(), argv.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!in.empty()) posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    if (!out.empty())
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (efd >= 0)
        posix_spawn_file_actions_adddup2(&fa, efd, 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> v;
    for (const auto& a : full) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    Child c;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, v[0], &fa, nullptr, v.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    if (efd >= 0) {
        char buf[1024];
        const off_t end = lseek(efd, 0, SEEK_END);
        const off_t from = end > static_cast<off_t>(sizeof buf) ? end - sizeof buf : 0;
        const ssize_t n = pread(efd, buf, sizeof buf, from);
        if (n > 0) c.err.assign(buf, static_cast<size_t>(n));
        close(efd);
        unlink(errors.c_str());
    }
    if (rfd >= 0) {
        // time writes "Command exited with non-zero status N" before the
        // figure when the child failed: the figure is the last line.
        if (FILE* f = std::fopen(report.c_str(), "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, f) != nullptr) c.peak_kb = std::atol(line);
            std::fclose(f);
        }
        unlink(report.c_str());
    }
    return c;
}

// Why a run reports nothing: the first failed child's name, status and
// the end of its standard error.
inline std::string failure(std::initializer_list<std::pair<const char*, const Child*>> children) {
    for (const auto& [name, c] : children)
        if (!c->ok())
            return std::string(name) + " exited with " + std::to_string(c->status) + ": " + c->err;
    return "";
}

// The benchmark program's fixture: made on first use, destroyed by main
// after the runs (a function-local static would be destroyed after the
// statics it uses).
template <class World>
std::unique_ptr<World>& world_slot() {
    static std::unique_ptr<World> w;
    return w;
}
template <class World>
World& world() {
    auto& w = world_slot<World>();
    if (!w) w = std::make_unique<World>();
    return *w;
}

// main of a benchmark program with a world.
template <class World>
int main_with_world(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    world_slot<World>().reset();
    return 0;
}

}  // namespace bench_child
