// The consistency checker against raw sqlite3 on the same file, both sides
// in one run. Data: the dump/load benchmark's database of 100,000 component
// versions made through the object store (tests/tools/dump_data.h), and one
// of 1,000 for a quick smoke run.
//
// Ours: the checker's transaction in-process through the program's
// functions: begin work, the five share locks, every check and repair,
// commit (the open, the release line and the statistics stay outside).
// Baseline: one sqlite3 connection on the database file running
// PRAGMA integrity_check and the same checks as SQL: null and newline
// tests, each reference as a NOT EXISTS anti-join, chain heads and tails
// per owner by GROUP BY, parents not bound in their assembly, multiple
// roots, duplicate site bindings, assemblies without a root, unused keys
// per slot.
// Counters: each side's seconds and the ratio ours/sqlite3 (goal: at most
// 1.2 at 100,000); the real program's whole run as a child (it reads the
// administrator record from the router this benchmark starts) and the share
// of it that the full statistics plan takes, timed in-process after the
// checker; the findings of both sides; the baseline's integrity_check time.
// A run in which the program or either side failed reports nothing.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_child.h"
#include "db/dbutil/dbutil.h"
#include "fixtures/dbutil_fixture.h"
#include "foundation/os/msg.h"
#include "stvclient/stv.h"
#include "tools/dbchk/dbchk.h"
#include "tools/dump_data.h"
#include "tools/tool_router.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The report is not what is measured.
void quiet(const void*, unsigned int) {}

// The builder's data as the checker sees it has a site without info per
// version, the type without a type, and every binding of a project as a
// root. Made consistent: sites take their tag as info, the type names
// itself, and each project's bindings hang one below the other (a version
// below the one 100 before it, in the same project) from one root.
bool make_clean(const std::string& file) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    for (const char* sql :
         {"begin", "update bsite set info = tag where info is null",
          "update compver set has_cvtype = id where has_cvtype = 0",
          "update compver set has_model = id where has_model = 0",
          "update bind set has_parent = has_child - 100 where has_parent = has_asm and exists "
          "(select 1 from bind p where p.has_child = bind.has_child - 100 and p.has_asm = "
          "bind.has_asm)",
          "commit"})
        ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

struct World {
    dbutil_fixture::DbuEnv env;
    // The program reads the administrator record from the router.
    tooltest::ToolRouter router{env.prod().home()};
    std::string refchk;
    std::map<int, std::string> dbs;  // versions -> database name

    World() {
        refchk = env.prod().install_program(std::string(VRX_BUILD_DIR) + "/bin/vrxdb_refchk_stv",
                                            "bin/dbutil/vrxdb_refchk_stv");
        stv::register_runtime();
    }
    // The database of that many versions, "" when it could not be made.
    std::string db(int versions) {
        auto it = dbs.find(versions);
        if (it != dbs.end()) return it->second;
        const std::string name = "chk" + std::to_string(versions);
        // Filled in a child, so this process keeps no state of the build.
        const pid_t pid = fork();
        if (pid == 0) {
            const bool ok =
                dump_data::create_database(name, true) && dump_data::fill_bulk(versions);
            stv::disconnect();
            _exit(ok ? 0 : 1);
        }
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) != pid || st != 0 || !make_clean(env.db_file(name)))
            return "";
        return dbs[versions] = name;
    }
};

World& world() { return bench_child::world<World>(); }

// Steps 5 to 7 of the program on an open database: the error count, or -1.
int checker_transaction() {
    if (!stv::begin_work()) return -1;
    for (const char* table : {"attrib", "bind", "bsite", "compver", "relate"})
        if (!stv::execute_immediate(std::string(" lock table ") + table + " in share mode"))
            return -1;
    for (int (*check)() :
         {dbchk_load_identifiers, dbchk_attrib, dbchk_bsite, dbchk_compver, dbchk_assemblies,
          dbchk_control, dbchk_relate, dbchk_bind, dbchk_acckeys})
        if (!check()) {
            stv::rollback_work();
            return -1;
        }
    if (!stv::commit_work()) return -1;
    const int n = dbchk_error_count();
    dbchk_release();
    return n;
}

// The baseline's checks; each gives a count of findings.
const char* const kChecks[] = {
    "PRAGMA integrity_check",
    // Nulls and newlines, one scan per table as the checker reads them.
    "select coalesce(sum((name is null) + (ifnull(instr(name, char(10)), 0) > 0) + (modify_time is "
    "null) + "
    "(is_attr_of is null) + (has_attype is null)), 0) from attrib",
    "select coalesce(sum((info is null) + (ifnull(instr(info, char(10)), 0) > 0) + (is_bsite_of is "
    "null) + "
    "(has_bstype is null)), 0) from bsite",
    "select coalesce(sum((status is null) + (ifnull(instr(status, char(10)), 0) > 0) + "
    "(create_time is null) "
    "+ (modify_time is null) + (owner is null) + (ifnull(instr(owner, char(10)), 0) > 0) + (is_asm "
    "is null) "
    "+ (is_model is null) + (subsystem is null) + (ifnull(instr(subsystem, char(10)), 0) > 0) + "
    "(cvtype is "
    "null) + (ifnull(instr(cvtype, char(10)), 0) > 0) + (name is null) + (ifnull(instr(name, "
    "char(10)), 0) > 0) + "
    "(version is null) + (ifnull(instr(version, char(10)), 0) > 0) + (has_cvtype is null) + "
    "(has_model is "
    "null)), 0) from compver",
    "select coalesce(sum((ifnull(instr(name, char(10)), 0) > 0) + (from_cv is null) + (to_cv is "
    "null)), 0) "
    "from relate",
    "select coalesce(sum((has_asm is null) + (has_parent is null) + (has_child is null) + "
    "(has_bound_bs is null) + (create_time is null) + (sync_time is null) + (wa_time is null)), "
    "0) from bind",
    "select count(*) from control",
    // References.
    "select count(*) from attrib a where a.is_attr_of is not null and not exists (select 1 from "
    "compver c where c.id = a.is_attr_of)",
    "select count(*) from attrib a where a.has_attype is not null and not exists (select 1 from "
    "compver c where c.id = a.has_attype)",
    "select count(*) from bsite b where b.is_bsite_of is not null and not exists (select 1 from "
    "compver c where c.id = b.is_bsite_of)",
    "select count(*) from bsite b where b.has_bstype is not null and not exists (select 1 from "
    "compver c where c.id = b.has_bstype)",
    "select count(*) from bsite b where b.has_next_bs >= 0 and not exists (select 1 from bsite n "
    "where n.id = b.has_next_bs)",
    "select count(*) from compver v where v.has_cvtype is not null and not exists (select 1 from "
    "compver c where c.id = v.has_cvtype)",
    "select count(*) from compver v where v.has_model is not null and not exists (select 1 from "
    "compver c where c.id = v.has_model)",
    "select count(*) from compver v where v.has_super_type is not null and not exists (select 1 "
    "from compver c where c.id = v.has_super_type)",
    "select count(*) from relate r where r.from_cv is not null and not exists (select 1 from "
    "compver c where c.id = r.from_cv)",
    "select count(*) from relate r where r.to_cv is not null and not exists (select 1 from "
    "compver c where c.id = r.to_cv)",
    "select count(*) from bind b where b.has_asm is not null and not exists (select 1 from "
    "compver c where c.id = b.has_asm)",
    "select count(*) from bind b where b.has_parent is not null and not exists (select 1 from "
    "compver c where c.id = b.has_parent)",
    "select count(*) from bind b where b.has_child is not null and not exists (select 1 from "
    "compver c where c.id = b.has_child)",
    "select count(*) from bind b where b.has_bound_bs is not null and not exists (select 1 from "
    "bsite s where s.id = b.has_bound_bs)",
    // Chains: one head and one tail per owner.
    "select count(*) from (select b.is_bsite_of, sum(b.has_next_bs is null or b.has_next_bs < 0) "
    "as tails, sum(not exists (select 1 from bsite n where n.is_bsite_of = b.is_bsite_of and "
    "n.has_next_bs = b.id)) as heads from bsite b where b.is_bsite_of in (select id from compver) "
    "group by b.is_bsite_of having heads <> 1 or tails <> 1)",
    // Assemblies.
    "select count(*) from bind b join compver a on a.id = b.has_asm and a.is_asm <> 0 where "
    "b.has_parent <> b.has_asm and not exists (select 1 from bind p where p.has_asm = b.has_asm "
    "and p.has_child = b.has_parent)",
    "select count(*) from (select b.has_asm from bind b join compver a on a.id = b.has_asm and "
    "a.is_asm <> 0 where b.has_parent = b.has_asm group by b.has_asm having count(*) > 1)",
    "select coalesce(sum(n - 1), 0) from (select count(*) as n from bind b join compver a on a.id "
    "= b.has_asm and a.is_asm <> 0 group by b.has_asm, b.has_bound_bs having n > 1)",
    "select count(*) from (select b.has_asm from bind b join compver a on a.id = b.has_asm and "
    "a.is_asm <> 0 group by b.has_asm having sum(b.has_parent = b.has_asm) = 0)",
};

// One count of the statement's first row (integrity_check: 0 when "ok").
long long scalar(sqlite3* db, const std::string& sql, const char* text = nullptr) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return -1;
    if (text != nullptr) sqlite3_bind_text(st, 1, text, -1, SQLITE_STATIC);
    long long n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        n = sql.rfind("PRAGMA", 0) == 0
                ? (t != nullptr && std::string(reinterpret_cast<const char*>(t)) == "ok" ? 0 : 1)
                : sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return n;
}

// The baseline's findings (as the checker counts them, and the unused keys
// apart), or -1.
long long baseline(const std::string& file, double& integrity_s) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    long long total = 0;
    bool ok = sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const char* sql : kChecks) {
        const auto t0 = Clock::now();
        const long long n = scalar(db, sql);
        if (sql == kChecks[0]) integrity_s = since(t0);
        if (n < 0) ok = false;
        // control is read, never reported.
        if (std::string(sql).find("from control") == std::string::npos) total += n;
    }
    for (int k = 0; k <= dbu_get_max_acckeys(); ++k) {
        const std::string col = "acc_key_" + std::to_string(k);
        if (scalar(db,
                   "select count(*) from acckeys where attr_name = ? and not exists (select * "
                   "from compver where acc_key = " +
                       col + " and " + col + " is not null)",
                   dbu_get_acc_key_name(k)) < 0)
            ok = false;
    }
    ok = sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    sqlite3_close(db);
    return ok ? total : -1;
}

void BM_Refchk(benchmark::State& state) {
    World& w = world();
    const std::string db = w.db(static_cast<int>(state.range(0)));
    if (db.empty()) {
        state.SkipWithError("the database could not be made");
        return;
    }
    const std::string conn = w.env.conn(db);
    for (auto _ : state) {
        // The program first, so the in-process statistics run as its do:
        // on tables analysed once before.
        const bench_child::Child prog = bench_child::run({w.refchk, conn}, "", "/dev/null");
        Msg_SetOutput(quiet);
        dbchk::reset_for_tests();
        int ours_n = -1;
        double ours = 0, stats = 0;
        if (dbu_open_db(conn.c_str(), 0) && dbu_set_lock_mode(0)) {
            const auto t0 = Clock::now();
            ours_n = checker_transaction();
            ours = since(t0);
            // The program's step 8: the full statistics plan.
            const auto t1 = Clock::now();
            dbu_update_statistics(1);
            stats = since(t1);
        }
        dbu_close();
        Msg_SetOutput(nullptr);
        const auto t2 = Clock::now();
        double integrity = 0;
        const long long base_n = baseline(w.env.db_file(db), integrity);
        const double base = since(t2);
        if (ours_n < 0 || base_n < 0 || !prog.ok()) {
            const std::string why = prog.ok() ? std::string("a check failed")
                                              : bench_child::failure({{"vrxdb_refchk_stv", &prog}});
            state.SkipWithError(why.c_str());
            break;
        }
        const double whole = prog.seconds;
        state.SetIterationTime(ours);
        state.counters["ours_s"] = ours;
        state.counters["sqlite3_s"] = base;
        state.counters["ratio"] = base > 0 ? ours / base : 0;
        state.counters["sqlite3_integrity_s"] = integrity;
        state.counters["ours_findings"] = ours_n;
        state.counters["sqlite3_findings"] = static_cast<double>(base_n);
        state.counters["program_s"] = whole;
        state.counters["stats_s"] = stats;
        state.counters["stats_share"] = whole > 0 ? stats / whole : 0;
    }
}

BENCHMARK(BM_Refchk)->Arg(1000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return bench_child::main_with_world<World>(argc, argv); }
