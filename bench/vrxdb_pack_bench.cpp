// vrxdb pack and unpack against SQLite's own tools, both sides in one run,
// on databases of 10,000, 100,000 and (pack only) 1,000,000 component
// versions made through the object store (tests/tools/dump_data.h) in a
// fixture installation.
//
// Pack: "vrxdb pack A /t a.vpk" against "sqlite3 A.db '.backup b.db'" plus
// "gzip -6 b.db". Unpack: "vrxdb unpack a.vpk /t B" against
// "gzip -dc a.sql.gz | sqlite3 n.db" (the sqlite3 .dump made untimed: rows
// re-inserted and indexes rebuilt, as unpack does); the page copy
// ("gzip -dc b.db.gz > c.db" plus ".restore") is reported beside it as the
// physical floor. Counters: seconds, ratios (goal: at most 1.5 at 100,000),
// vrxdb's own peak RSS, which covers every child it waited for (goal: the
// peak at 1,000,000 at most 1.25x the one at 10,000), and the pack's size
// beside the gzipped file's. A run whose child failed reports nothing;
// without sqlite3 or gzip the benchmarks skip with a message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_child.h"
#include "fixtures/prod_fixture.h"
#include "stvclient/stv.h"
#include "tools/dump_data.h"
#include "vrxdb/dump/dump_fixture.h"

namespace {

using bench_child::Child;

// Runs argv with standard input and output on the null device.
Child run(const std::vector<std::string>& argv) {
    return bench_child::run(argv, "/dev/null", "/dev/null");
}

// A fixed pipeline of this benchmark's own through the shell; $1.. are args.
Child sh(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

bool have_tools() {
    return run({"sqlite3", "-version"}).status == 0 && run({"gzip", "--version"}).status == 0;
}

long size_of(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

struct World {
    dump_fixture::DumpEnv env;
    std::map<int, std::string> sources;  // versions -> database directory
    std::string vrxdb = vrxtest::prod_build_path("bin/vrxdb");
    int next = 0;

    std::string file(const std::string& name) const { return env.dbs() + "/" + name; }
    // The database directory of that many versions, "" when it could not
    // be made.
    std::string source(int versions) {
        auto it = sources.find(versions);
        if (it != sources.end()) return it->second;
        const std::string name = "s" + std::to_string(versions);
        const std::string dir = env.dir(name);
        if (!run({vrxdb, "create", dir}).ok()) return "";
        // Filled in a child, so this process stays small.
        const pid_t pid = fork();
        if (pid == 0) {
            const bool ok = stv::connect(name + "@" + env.server(), stv::Open::Shared) &&
                            dump_data::fill_bulk(versions);
            stv::disconnect();
            _exit(ok ? 0 : 1);
        }
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) != pid || st != 0) return "";
        return sources[versions] = dir;
    }
    std::string db_file(const std::string& dir) {
        return stv::server::database_file(env.server(),
                                          std::filesystem::path(dir).filename().string());
    }
};

World& world() { return bench_child::world<World>(); }

void counters(benchmark::State& state, const Child& ours, const Child& base) {
    state.SetIterationTime(ours.seconds);
    state.counters["ours_s"] = ours.seconds;
    state.counters["base_s"] = base.seconds;
    state.counters["ratio"] = base.seconds > 0 ? ours.seconds / base.seconds : 0;
    state.counters["ours_peak_kb"] = static_cast<double>(ours.peak_kb);
}

void BM_Pack(benchmark::State& state) {
    if (!have_tools()) {
        state.SkipWithError("sqlite3 or gzip is missing (Debian packages sqlite3, gzip)");
        return;
    }
    World& w = world();
    const int n = static_cast<int>(state.range(0));
    const std::string dir = w.source(n);
    if (dir.empty()) {
        state.SkipWithError("the source database could not be made");
        return;
    }
    const std::string db = w.db_file(dir);
    const std::string vpk = w.file("a" + std::to_string(n) + ".vpk");
    const std::string copy = w.file("b" + std::to_string(n) + ".db");
    for (auto _ : state) {
        const Child ours = run({w.vrxdb, "pack", dir, "/t", vpk});
        std::filesystem::remove(copy);
        std::filesystem::remove(copy + ".gz");
        Child base = run({"sqlite3", db, ".backup '" + copy + "'"});
        const Child zip = run({"gzip", "-6", copy});
        base.seconds += zip.seconds;
        if (!ours.ok() || !base.ok() || !zip.ok()) {
            const std::string why = bench_child::failure(
                {{"vrxdb pack", &ours}, {"sqlite3 .backup", &base}, {"gzip", &zip}});
            state.SkipWithError(why.c_str());
            break;
        }
        counters(state, ours, base);
        state.counters["pack_bytes"] = static_cast<double>(size_of(vpk));
        state.counters["gzip_bytes"] = static_cast<double>(size_of(copy + ".gz"));
    }
}

void BM_Unpack(benchmark::State& state) {
    if (!have_tools()) {
        state.SkipWithError("sqlite3 or gzip is missing (Debian packages sqlite3, gzip)");
        return;
    }
    World& w = world();
    const int n = static_cast<int>(state.range(0));
    const std::string dir = w.source(n);
    if (dir.empty()) {
        state.SkipWithError("the source database could not be made");
        return;
    }
    const std::string db = w.db_file(dir);
    const std::string tag = std::to_string(n);
    const std::string vpk = w.file("u" + tag + ".vpk"), sql = w.file("a" + tag + ".sql.gz");
    const std::string page = w.file("p" + tag + ".db");
    if (run({w.vrxdb, "pack", dir, "/t", vpk}).status != 0 ||
        sh("sqlite3 \"$1\" .dump | gzip -6 > \"$2\"", {db, sql}).status != 0 ||
        run({"sqlite3", db, ".backup '" + page + "'"}).status != 0 ||
        run({"gzip", "-6", "-f", page}).status != 0) {
        state.SkipWithError("the inputs could not be made");
        return;
    }
    for (auto _ : state) {
        const std::string target = w.env.dir("u" + std::to_string(w.next++));
        const Child ours = run({w.vrxdb, "unpack", vpk, "/t", target});
        const std::string fresh = w.file("n" + std::to_string(w.next) + ".db");
        const Child base = sh("gzip -dc \"$1\" | sqlite3 \"$2\"", {sql, fresh});
        const std::string c = w.file("c" + std::to_string(w.next) + ".db");
        Child floor = sh("gzip -dc \"$1\" > \"$2\"", {page + ".gz", c});
        const Child restore = run({"sqlite3", c + "2", ".restore '" + c + "'"});
        floor.seconds += restore.seconds;
        if (!ours.ok() || !base.ok() || !floor.ok() || !restore.ok()) {
            const std::string why = bench_child::failure({{"vrxdb unpack", &ours},
                                                          {"sqlite3 <dump", &base},
                                                          {"gzip -dc", &floor},
                                                          {"sqlite3 .restore", &restore}});
            state.SkipWithError(why.c_str());
            break;
        }
        counters(state, ours, base);
        state.counters["page_copy_s"] = floor.seconds;
        run({w.vrxdb, "delete", target, "/y"});
        std::filesystem::remove(fresh);
        std::filesystem::remove(c);
        std::filesystem::remove(c + "2");
    }
}

BENCHMARK(BM_Pack)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);
BENCHMARK(BM_Unpack)->Arg(10000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return bench_child::main_with_world<World>(argc, argv); }
