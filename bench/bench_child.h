// A benchmark's child program: its wall time, peak RSS (wait4) and exit
// status, with standard input and output redirected to files or kept.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace bench_child {

struct Child {
    double seconds = 0;
    long peak_kb = 0;
    int status = -1;  // -1: not started or killed
};

// Runs argv (looked up in PATH); in and out name files for standard input
// and output (out is created or emptied), empty keeps this process's.
// Standard error goes to the null device.
inline Child run(const std::vector<std::string>& argv, const std::string& in = "",
                 const std::string& out = "") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!in.empty()) posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    if (!out.empty())
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> v;
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    Child c;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, v[0], &fa, nullptr, v.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return c;
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c.peak_kb = ru.ru_maxrss;
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return c;
}

}  // namespace bench_child
