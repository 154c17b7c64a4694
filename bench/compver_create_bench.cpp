// What a component-version create through the object store costs next to
// raw SQLite. Workload: 10,000 creates in transactions of 1,000, distinct
// names, one existing release name. Baseline: the same 14 values (the
// release as its id) through one prepared statement with bound values,
// into a database of the same schema and 40 indexes made from the
// catalogues, with the client's WAL and synchronous settings.
//
// Goal: the store at most 2x the baseline (counter "ratio" of
// BM_StoreVersusRaw). Nothing is asserted.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "create_workload.h"
#include "db/dbi/dbt.h"

namespace {

// Must be a multiple of kPerTransaction: the batches loop kRows / kPerTransaction times (10000 /
// 1000 = 10), and a remainder would be dropped while the item counts still use kRows.
constexpr int kRows = 10000;
constexpr int kPerTransaction = 1000;

// Both sides of the comparison. The store side works on the client's current database, storedb;
// the raw side has its own SQLite handle on the file of rawdb. Rows are not deleted between
// batches, so both tables grow as the benchmarks run.
struct Databases {
    std::string root;
    std::string raw_file;
    int32_t release_id = 0;
    sqlite3* raw = nullptr;
    sqlite3_stmt* raw_insert = nullptr;
    int next_name = 0;

    Databases() {
        root = create_workload::make_server("vrx_cvbench", "bsrv");
        make("rawdb");
        // Ends the client's use of rawdb before SQLite opens its file directly. storedb is made
        // afterwards because make leaves its database current, and the release insert and
        // store_batch rely on that.
        stv::disconnect();
        raw_file = stv::server::database_file("bsrv", "rawdb");
        make("storedb");
        const stv::In in[] = {stv::In::varchar("rel1")};
        stv::execute_static("insert into release ( name ) values ( ? )", in);
        release_id = stv::status().second;
        dbcv_cache_alloc();
        open_raw();
    }
    ~Databases() {
        // The statement goes before its connection: sqlite3_close refuses with SQLITE_BUSY while
        // one is left. Both sides let go of their files before the directory is removed, and the
        // error_code form reports a failed removal without throwing from the destructor.
        sqlite3_finalize(raw_insert);
        sqlite3_close(raw);
        stv::disconnect();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    static void make(const std::string& name) { create_workload::make_database(name); }

    void open_raw() {
        // Without SQLITE_OPEN_CREATE a wrong path fails here instead of giving an empty database.
        if (sqlite3_open_v2(raw_file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            std::abort();
        // synchronous belongs to the connection, so it is set on this handle. With FULL in WAL
        // mode each commit syncs the log, 10 times per raw batch.
        sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                     nullptr);
        const char* sql =
            "insert into compver (subsystem, cvtype, name, version, owner, status, create_time, "
            "modify_time, is_asm, is_model, is_product, has_cvtype, has_model, release) values "
            "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        if (sqlite3_prepare_v2(raw, sql, -1, &raw_insert, nullptr) != SQLITE_OK) std::abort();
    }

    // One counter serves both sides, so no name repeats: with BM_StoreVersusRaw alone, the first
    // store batch takes object_0 to object_9999 and the raw batch starts at object_10000.
    std::string name() { return "object_" + std::to_string(next_name++); }

    void store_batch() {
        for (int t = 0; t < kRows / kPerTransaction; ++t) {
            int32_t level = dbt_start();
            for (int i = 0; i < kPerTransaction; ++i) {
                std::string n = name();
                if (!create_workload::store_create(n, 10001, 10002, "rel1")) std::abort();
            }
            dbt_commit(level);
        }
    }

    void raw_batch() {
        auto text = [&](int col, const std::string& v) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes; v is often a temporary that is gone
            // before sqlite3_step runs.
            sqlite3_bind_text(raw_insert, col, v.data(), static_cast<int>(v.size()),
                              SQLITE_TRANSIENT);
        };
        for (int t = 0; t < kRows / kPerTransaction; ++t) {
            sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            for (int i = 0; i < kPerTransaction; ++i) {
                text(1, "subsys");
                text(2, "file");
                text(3, name());
                text(4, "1");
                text(5, "owner");
                text(6, "225");
                sqlite3_bind_int(raw_insert, 7, 1000);
                sqlite3_bind_int(raw_insert, 8, 1000);
                sqlite3_bind_int(raw_insert, 9, 0);
                sqlite3_bind_int(raw_insert, 10, 0);
                sqlite3_bind_int(raw_insert, 11, 0);
                sqlite3_bind_int(raw_insert, 12, 10001);
                sqlite3_bind_int(raw_insert, 13, 10002);
                sqlite3_bind_int(raw_insert, 14, release_id);
                if (sqlite3_step(raw_insert) != SQLITE_DONE) std::abort();
                // A statement that has been stepped must be reset before it can be bound again.
                sqlite3_reset(raw_insert);
            }
            sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        }
    }
};

Databases& dbs() {
    static Databases d;
    return d;
}

void BM_DbcvCreate(benchmark::State& state) {
    for (auto _ : state) dbs().store_batch();
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RawSqliteInsert(benchmark::State& state) {
    for (auto _ : state) dbs().raw_batch();
    state.SetItemsProcessed(state.iterations() * kRows);
}

// Both workloads in each iteration; the counters give rows per second of
// each and their ratio (store time over raw time).
void BM_StoreVersusRaw(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    double store_s = 0, raw_s = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        dbs().store_batch();
        auto t1 = clock::now();
        dbs().raw_batch();
        auto t2 = clock::now();
        store_s += std::chrono::duration<double>(t1 - t0).count();
        raw_s += std::chrono::duration<double>(t2 - t1).count();
    }
    double rows = static_cast<double>(state.iterations()) * kRows;
    state.counters["store_rows_per_s"] = rows / store_s;
    state.counters["raw_rows_per_s"] = rows / raw_s;
    // A ratio of summed times, not a mean of ratios: 1.5 s against 1.0 s over three iterations
    // gives 1.5.
    state.counters["ratio"] = store_s / raw_s;
}

BENCHMARK(BM_DbcvCreate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawSqliteInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoreVersusRaw)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
