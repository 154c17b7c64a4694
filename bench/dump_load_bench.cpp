// The dump writer and the loader against the sqlite3 command line, both
// sides in one run. Data: databases of 10,000, 100,000 and (dump only)
// 1,000,000 component versions made through the object store
// (tests/tools/dump_data.h), each with a string, a 2 KB text and a
// 512-byte binary attribute, a binding site, a binding into one of 100
// projects and a relation.
//
// Dump: vrxdb_dump_stv to a file against "sqlite3 <file> .dump" to a file.
// Load: vrxdb_load_stv into an empty database plus the index step of the
// administration command's load, against "sqlite3 new.db '.read dump.sql'".
// Counters: each side's seconds, the ratio ours/sqlite3 (goal: at most 1.0
// at 100,000) and each child's own peak RSS (goal: the peak at 1,000,000
// at most 1.25x the one at 10,000). A run whose child failed reports
// nothing. Without the sqlite3 program the benchmarks skip with a message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_child.h"
#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "fixtures/dbutil_fixture.h"
#include "tools/dump_data.h"
#include "tools/tool_router.h"

namespace {

using bench_child::Child;
using bench_child::run;

bool have_sqlite3() { return run({"sqlite3", "-version"}, "", "/dev/null").status == 0; }

struct World {
    dbutil_fixture::DbuEnv env;
    // The tools read the administrator record from the router.
    tooltest::ToolRouter router{env.prod().home()};
    std::string dump, load;
    std::map<int, std::string> sources;  // versions -> database name
    int next = 0;

    World() {
        env.prod().write("etc/dbschema.ver", "0110\n");
        dump = env.prod().install_program(std::string(VRX_BUILD_DIR) + "/bin/vrxdb_dump_stv",
                                          "bin/dbutil/vrxdb_dump_stv");
        load = env.prod().install_program(std::string(VRX_BUILD_DIR) + "/bin/vrxdb_load_stv",
                                          "bin/dbutil/vrxdb_load_stv");
        stv::register_runtime();
    }
    std::string file(const std::string& name) { return env.prod().root() + "/" + name; }

    // The database of that many versions, "" when it could not be made.
    std::string source(int versions) {
        auto it = sources.find(versions);
        if (it != sources.end()) return it->second;
        const std::string db = "src" + std::to_string(versions);
        // Filled in a child, so this process keeps no state of the build.
        const pid_t pid = fork();
        if (pid == 0) {
            const bool ok = dump_data::create_database(db, true) && dump_data::fill_bulk(versions);
            stv::disconnect();
            _exit(ok ? 0 : 1);
        }
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) != pid || st != 0) return "";
        return sources[versions] = db;
    }
    // An empty database with the object tables, "" when it could not be made.
    std::string fresh() {
        const std::string db = "dst" + std::to_string(next++);
        const bool ok = dump_data::create_database(db, false);
        stv::disconnect();
        return ok ? db : "";
    }
};

World& world() { return bench_child::world<World>(); }

void report(benchmark::State& state, const Child& ours, const Child& base) {
    state.SetIterationTime(ours.seconds);
    state.counters["ours_s"] = ours.seconds;
    state.counters["sqlite3_s"] = base.seconds;
    state.counters["ratio"] = base.seconds > 0 ? ours.seconds / base.seconds : 0;
    state.counters["ours_peak_kb"] = static_cast<double>(ours.peak_kb);
    state.counters["sqlite3_peak_kb"] = static_cast<double>(base.peak_kb);
}

void BM_Dump(benchmark::State& state) {
    if (!have_sqlite3()) {
        state.SkipWithError("the sqlite3 program is missing (Debian package sqlite3)");
        return;
    }
    World& w = world();
    const std::string db = w.source(static_cast<int>(state.range(0)));
    if (db.empty()) {
        state.SkipWithError("the source database could not be made");
        return;
    }
    const std::string file = w.env.db_file(db);
    for (auto _ : state) {
        const Child ours = run({w.dump, w.env.conn(db)}, "", w.file("ours.dmp"));
        const Child base = run({"sqlite3", file, ".dump"}, "", w.file("base.sql"));
        if (!ours.ok() || !base.ok()) {
            const std::string why =
                bench_child::failure({{"vrxdb_dump_stv", &ours}, {"sqlite3 .dump", &base}});
            state.SkipWithError(why.c_str());
            break;
        }
        report(state, ours, base);
    }
}

void BM_Load(benchmark::State& state) {
    if (!have_sqlite3()) {
        state.SkipWithError("the sqlite3 program is missing (Debian package sqlite3)");
        return;
    }
    World& w = world();
    const std::string db = w.source(static_cast<int>(state.range(0)));
    if (db.empty() || !run({w.dump, w.env.conn(db)}, "", w.file("ours.dmp")).ok() ||
        !run({"sqlite3", w.env.db_file(db), ".dump"}, "", w.file("base.sql")).ok()) {
        state.SkipWithError("the dumps to load could not be made");
        return;
    }
    for (auto _ : state) {
        const std::string ours_db = w.fresh();
        if (ours_db.empty()) {
            state.SkipWithError("an empty database could not be made");
            break;
        }
        Child ours = run({w.load, w.env.conn(ours_db)}, w.file("ours.dmp"), "");
        // The administration command's index step after the loader.
        const auto t0 = std::chrono::steady_clock::now();
        if (!dbu_open_db(w.env.conn(ours_db).c_str(), 1) || !indexm_create_all_indexes())
            ours.status = -1;
        dbu_close();
        ours.seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const std::string base_file = w.file("base_" + std::to_string(w.next) + ".db");
        const Child base = run({"sqlite3", base_file, ".read " + w.file("base.sql")}, "", "");
        if (!ours.ok() || !base.ok()) {
            const std::string why = bench_child::failure(
                {{"vrxdb_load_stv and the indexes", &ours}, {"sqlite3 .read", &base}});
            state.SkipWithError(why.c_str());
            break;
        }
        report(state, ours, base);
    }
}

BENCHMARK(BM_Dump)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);
BENCHMARK(BM_Load)->Arg(10000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return bench_child::main_with_world<World>(argc, argv); }
