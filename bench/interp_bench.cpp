// The interpreter next to Lua 5.4 on four small programs, each written
// twice with one algorithm, the same n and the same checksum: the listings
// in bench/pel/ and the scripts in bench/lua/. Our side is the process's
// CPU time around interp_call_va, after loading and one warm-up call with
// a small n; the Lua side is what `lua5.4 <script> <n>` reports of
// os.clock() around its loop, run in the same benchmark run.
//
// Each program runs five times in the one process, both sides each time;
// the report gives the median (and mean, spread) of the counters.
//
// Goal: ratio (pel_s / lua_s) at most 4 for int_loop, calls and table and
// at most 2 for str_concat. Nothing is asserted; a checksum that differs is
// reported as an error of the benchmark. Without lua5.4 on PATH the Lua
// side is skipped and said so.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/mfil.h"
#include "foundation/value/interp_seam.h"
#include "pel/interp/exec.h"
#include "pel/interp/interp.h"
#include "pel/interp/omgr.h"
#include "pel/obj/olib.h"
#include "pelasm/pelasm.h"

extern char** environ;

namespace {

struct Program {
    const char* name;
    int32_t n;
    int32_t warm_n;
};

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Loads bench/pel/<name>.pel into the one object set of the process.
bool load(const std::string& name, std::string* why) {
    static OSET* set = nullptr;
    if (set == nullptr) {
        set = omgr_newset(MTXID_BAD);
        exec_set_objset(set);
    }
    const std::string mem = std::string(MFIL_MEMPREFIX) + "bench_" + name;
    if (omgr_havelib(set, mem.c_str())) return true;
    const MTXID m = mtx_open(__FILE__, __LINE__);
    const pelasm::Result r = pelasm::assemble_file(
        m, std::string(VRX_SOURCE_DIR) + "/bench/pel/" + name + ".pel", pelasm::Options{});
    const bool ok = r.image != nullptr && olib_write(r.image, mem.c_str()) == 1;
    *why = r.diagnostics;
    mtx_close(m);
    return ok && omgr_addlib(set, mem.c_str()) == 1;
}

bool run_pel(const char* module, int32_t n, int32_t* checksum) {
    const MTXID m = mtx_open(__FILE__, __LINE__);
    const int ok = interp_call_va(m, interp_result::integer(1, checksum), module, "run",
                                  {interp_arg::integer(1, n)});
    if (!ok) emi_flush(0);
    mtx_close(m);
    return ok == 1;
}

// Runs lua5.4 on the script; false when it cannot be started.
bool run_lua(const std::string& script, int32_t n, long long* checksum, double* seconds) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    const std::string nt = std::to_string(n);
    char* argv[] = {const_cast<char*>("lua5.4"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(nt.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "lua5.4", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    std::string out;
    char buf[256];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    return std::sscanf(out.c_str(), "%lld %lf", checksum, seconds) == 2;
}

void BM_InterpVersusLua(benchmark::State& state, Program p) {
    std::string why;
    if (!load(p.name, &why)) {
        state.SkipWithError(("cannot load the listing: " + why).c_str());
        return;
    }
    int32_t warm = 0;
    if (!run_pel(p.name, p.warm_n, &warm)) {
        state.SkipWithError("the warm-up call failed");
        return;
    }
    for (auto _ : state) {
        int32_t sum = 0;
        const double t0 = cpu_seconds();
        const bool ok = run_pel(p.name, p.n, &sum);
        const double pel_s = cpu_seconds() - t0;
        if (!ok) {
            state.SkipWithError("the call failed");
            return;
        }
        state.counters["pel_s"] = pel_s;
        long long lua_sum = 0;
        double lua_s = 0;
        const std::string script = std::string(VRX_SOURCE_DIR) + "/bench/lua/" + p.name + ".lua";
        if (!run_lua(script, p.n, &lua_sum, &lua_s)) {
            state.SetLabel("lua5.4 missing or failed: Lua side skipped");
            continue;
        }
        state.counters["lua_s"] = lua_s;
        state.counters["ratio"] = lua_s > 0 ? pel_s / lua_s : 0;
        if (lua_sum != sum) {
            state.SkipWithError(
                ("checksums differ: " + std::to_string(sum) + " against " + std::to_string(lua_sum))
                    .c_str());
            return;
        }
        state.SetLabel("checksum " + std::to_string(sum));
    }
}

BENCHMARK_CAPTURE(BM_InterpVersusLua, int_loop, Program{"int_loop", 10000000, 1000})
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InterpVersusLua, str_concat, Program{"str_concat", 1000000, 1000})
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InterpVersusLua, table, Program{"table", 200000, 1000})
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InterpVersusLua, calls, Program{"calls", 30, 10})
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// ---- tables against their size ----
// bench/pel/table_scale.pel at 100,000 and at 1,000,000 keys in one
// iteration (each checked against its Lua twin's checksum). Goal: growth
// (the 1,000,000-key time over ten times the 100,000-key time) at most 3,
// which a table whose lookups cost the same at any size meets.

bool scale_run(benchmark::State& state, int32_t n, double* seconds) {
    int32_t sum = 0;
    const double t0 = cpu_seconds();
    const bool ok = run_pel("table_scale", n, &sum);
    *seconds = cpu_seconds() - t0;
    if (!ok) {
        state.SkipWithError("the call failed");
        return false;
    }
    long long lua_sum = 0;
    double lua_s = 0;
    const std::string script = std::string(VRX_SOURCE_DIR) + "/bench/lua/table_scale.lua";
    if (run_lua(script, n, &lua_sum, &lua_s) && lua_sum != sum) {
        state.SkipWithError(("checksums differ at " + std::to_string(n) + ": " +
                             std::to_string(sum) + " against " + std::to_string(lua_sum))
                                .c_str());
        return false;
    }
    return true;
}

void BM_TableScale(benchmark::State& state) {
    std::string why;
    if (!load("table_scale", &why)) {
        state.SkipWithError(("cannot load the listing: " + why).c_str());
        return;
    }
    int32_t warm = 0;
    if (!run_pel("table_scale", 1000, &warm)) {
        state.SkipWithError("the warm-up call failed");
        return;
    }
    for (auto _ : state) {
        double small_s = 0;
        double large_s = 0;
        if (!scale_run(state, 100000, &small_s) || !scale_run(state, 1000000, &large_s)) return;
        state.counters["keys100k_s"] = small_s;
        state.counters["keys1M_s"] = large_s;
        state.counters["growth"] = small_s > 0 ? large_s / (10 * small_s) : 0;
    }
}

BENCHMARK(BM_TableScale)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
