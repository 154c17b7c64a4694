// The object store's process-wide state: the one connection, the switches
// read from the environment, the database version, the nested-transaction
// counters, the store's own random generator and clock, and the cache hooks
// that later stores register. One instance; the engine has one thread.
//
// The operations live in dbs.h (connection), dbt.h (transactions), dbad.h
// (start-up, failures, retries, fetch helpers), dbfperm.h (ownership) and
// dbs_hooks.h (the cache-hook registry).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// One store's cache hooks (see dbs_hooks.h).
struct dbs_cache_hooks {
    std::string name;
    int order = 0;
    std::function<int()> at_open;
    std::function<void()> another_database;
    std::function<void()> work_rolled_back;
    std::function<void()> clear_caches;  // dbs_clear_caches
};

struct DbiState {
    // ---- connection ----
    bool db_is_open = false;
    std::string db_path;    // as given to dbs_open, a trailing "/db" removed
    std::string conn_name;  // db@server of the open (or last opened) database
    // The connection the caches and the version text belong to: the last
    // one opened. Empty before the first open.
    std::string cache_conn_name;
    bool verbose = false;
    bool trace = false;
    int32_t iso_level = 1;
    std::string db_version;
    bool db_version_read = false;

    // ---- transactions ----
    int32_t tx_level = 0;
    bool cancel_pending = false;
    bool committing = false;
    int64_t tx_start = 0;
    int32_t warn_seconds = -1;  // -1 not read yet, 0 off

    // ---- generator and clock ----
    uint32_t rand_next = 1;
    int (*rand_fn)() = nullptr;    // tests: replaces the generator
    time_t (*now_fn)() = nullptr;  // tests: replaces time()

    // ---- results valid until the next call ----
    std::string mode_value;

    // ---- counters that tests read ----
    int fetch_grows = 0;  // list growths of the fetch helpers

    // ---- cache hooks, kept across reset_for_tests (registrations are
    // program structure; dbs_hooks_clear_for_tests drops them) ----
    std::vector<dbs_cache_hooks> hooks;

    void reset_for_tests();
};

DbiState& dbi_state();

// Seconds since 1970 from the store's clock.
int64_t dbi_now();

// Tests: replace the clock and the generator (nil restores them).
void dbi_set_clock_for_tests(time_t (*now)());
void dbi_set_rand_for_tests(int (*rand)());
