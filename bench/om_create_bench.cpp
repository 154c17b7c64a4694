// What the object model adds to a create. Each iteration times 1,000
// versions through each path, once the table holds 1,000, 10,000 or
// 100,000 versions (filled untimed through the store):
// - store: the rows the object-model path writes, through the store layer
//   directly in one transaction (the create of the store benchmark, the
//   status, one string attribute row);
// - object model: Cvm_create of a file in the root model in one script
//   level, with access control on (status table, rules that never audit,
//   a user and role), the type's dflt_status applied through the status
//   change, repevent answered by a counting stub, and one string attribute
//   through Am_attr_create_setval.
// The client holds one connection per process and opening another
// database empties every cache of the object model, so both paths write
// to one database and grow it alike.
//
// Goals: "ratio" (object model over store) at most 1.5 at every size; the
// object model's time per object at 100,000 within 1.2x its time at 1,000
// ("om_growth", with "store_growth" beside it for what SQLite adds).
// The client's log lines per object of each path are counted in an untimed
// batch. Nothing is asserted.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "create_workload.h"
#include "db/dbi/dbt.h"
#include "fixtures/om_fixture.h"
#include "fixtures/root_model.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dstr.h"
#include "foundation/value/interp_seam.h"
#include "objmodel/acs/acs.h"
#include "objmodel/acs/acs_load.h"
#include "objmodel/acs/acs_session.h"
#include "objmodel/am/am_ops.h"
#include "objmodel/cvm/cvm_life.h"
#include "objmodel/mgrs/mgrs.h"

namespace {

constexpr int kBatch = 1000;
const om_fixture::RootModel kRoot;

const char* user() { return "alice"; }
const char* role() { return "developer"; }
int32_t word() { return -1; }

struct Bench {
    std::string root;
    MTXID mtx = MTXID_BAD;
    int next = 0;
    long events = 0;
    std::string working;  // the stored text of the default status

    Bench() {
        root = create_workload::make_server("vrx_ombench", "osrv");
        create_workload::make_database("omdb");
        dbcv_cache_alloc();
        mtx = mtx_open(__FILE__, __LINE__);
        if (!om_fixture::write_root_model(
                kRoot, [](const std::string& sql) { return stv::execute_immediate(sql); })) {
            std::abort();
        }
        // repevent answered by a counter; nothing else is called.
        interp_set_runner([this](const interp_call_info&) {
            ++events;
            return 1;
        });
        acs_set_session_fns(user, role, word);
        // Settings first, with the checks off.
        if (!set_text(kRoot.admin, "role_definitions", "developer = PRIVILEGE_CREATE_OBJECTS\n") ||
            !set_text(kRoot.admin, "security_root", "10: */*: *: : yes: never;\n") ||
            !set_text(kRoot.file_t, "dflt_status", "working") ||
            !om_fixture::load_status_tables(om_fixture::StatusTables::standard()) ||
            !Acs_init_secur(kRoot.admin)) {
            std::fprintf(stderr, "set-up failed: %s\n", emi_gettop(0));
            std::abort();
        }
        Acs_enable(1);
        working = std::to_string(Acs_status_to_int("working"));
        const int32_t level = dbt_start();
        stv::In in[] = {stv::In::varchar("rel1")};
        stv::execute_static("insert into release ( name ) values ( ? )", in);
        dbt_commit(level);
    }
    ~Bench() {
        mtx_close(mtx);
        stv::disconnect();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    bool string_value(const char* text, dval* v) {
        dstr* s = dstr_create(mtx, text, 0);
        if (s == nullptr) return false;
        dval_set(v, BT_STRING, (dval::INIT | dval::ABSP) >> 16, mtx, 0);
        v->ptrval.pval = s;
        dval_set_generic(v, 1);
        return true;
    }
    bool set_text(CVID cv, const char* name, const char* text) {
        dval v{};
        return string_value(text, &v) &&
               Am_attr_create_setval(cv, name, mtx, kRoot.attype_of("string"), &v);
    }

    std::string name() { return "object_" + std::to_string(next++); }

    // The rows of one object-model create through the store.
    void store_batch() {
        const int32_t level = dbt_start();
        for (int i = 0; i < kBatch; ++i) {
            const std::string n = name();
            const CVID cv = create_workload::store_create(n, kRoot.file_t, kRoot.model, "rel1");
            if (cv <= 0 || !dbcv_set_status(cv, working) ||
                dbat_create(cv, "note", kRoot.attype_of("string"), DBAT_STRING, n, n, 0, 0).id ==
                    0) {
                std::abort();
            }
        }
        dbt_commit(level);
    }

    void om_batch() {
        const int32_t level = Mgrs_start_tx();
        for (int i = 0; i < kBatch; ++i) {
            const std::string n = name();
            const CVID cv = Cvm_create("om", "file", n.c_str(), "1", kRoot.model);
            dval v{};
            if (cv <= 0 || !string_value(n.c_str(), &v) ||
                !Am_attr_create_setval(cv, "note", mtx, kRoot.attype_of("string"), &v)) {
                std::fprintf(stderr, "create failed: %s\n", emi_gettop(0));
                std::abort();
            }
        }
        if (!Mgrs_commit_tx(level)) std::abort();
        mtx_close(mtx);  // the strings of the batch
        mtx = mtx_open(__FILE__, __LINE__);
    }

    int64_t versions() {
        stv::Row row;
        if (!stv::select_one("select count(*) from compver", {}, row)) return -1;
        return row.integer(0);
    }

    // Store rows until the table holds n versions.
    void fill_to(int64_t n) {
        int64_t have = versions();
        while (have < n) {
            const int64_t chunk = std::min<int64_t>(n - have, 5000);
            const int32_t level = dbt_start();
            for (int64_t i = 0; i < chunk; ++i) {
                const std::string nm = name();
                const CVID cv =
                    create_workload::store_create(nm, kRoot.file_t, kRoot.model, "rel1");
                if (cv <= 0 || !dbcv_set_status(cv, working) ||
                    dbat_create(cv, "note", kRoot.attype_of("string"), DBAT_STRING, nm, nm, 0, 0)
                            .id == 0) {
                    std::abort();
                }
            }
            dbt_commit(level);
            have += chunk;
        }
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

std::map<int64_t, double> g_om_us, g_store_us;

long peak_rss_bytes() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss * 1024L;
}

void BM_ObjectModelVersusStore(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const int64_t size = state.range(0);
    double store_s = 0, om_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench().fill_to(size);
        state.ResumeTiming();
        const auto t0 = clock::now();
        bench().store_batch();
        const auto t1 = clock::now();
        const auto t2 = clock::now();
        bench().om_batch();
        const auto t3 = clock::now();
        store_s += std::chrono::duration<double>(t1 - t0).count();
        om_s += std::chrono::duration<double>(t3 - t2).count();
    }
    const double objects = static_cast<double>(state.iterations()) * kBatch;
    const double store_us = store_s * 1e6 / objects, om_us = om_s * 1e6 / objects;
    g_store_us[size] = store_us;
    g_om_us[size] = om_us;
    state.counters["store_us_per_object"] = store_us;
    state.counters["om_us_per_object"] = om_us;
    state.counters["ratio"] = om_us / store_us;
    if (g_om_us.count(1000) && size != 1000) {
        state.counters["om_growth"] = om_us / g_om_us[1000];
        state.counters["store_growth"] = store_us / g_store_us[1000];
    }
    // Client calls and backend actions per object, from an untimed batch
    // of each path with the client's log on.
    long lines = 0;
    stv::testing::set_log([&lines](std::string_view) { ++lines; });
    bench().store_batch();
    state.counters["store_client_lines_per_object"] = static_cast<double>(lines) / kBatch;
    lines = 0;
    bench().om_batch();
    state.counters["om_client_lines_per_object"] = static_cast<double>(lines) / kBatch;
    stv::testing::set_log(nullptr);
    const int64_t versions = bench().versions();
    state.counters["peak_rss_bytes_per_object"] =
        versions > 0 ? static_cast<double>(peak_rss_bytes()) / static_cast<double>(versions) : 0;
}

BENCHMARK(BM_ObjectModelVersusStore)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
