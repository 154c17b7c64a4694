// The client's overhead over raw sqlite3 calls doing the same work on the
// same schema and pragmas: prepared compver-shaped INSERTs (10 000 per unit
// of work) and prepared point SELECTs by id copying all 27 columns out.
// BM_Ratios reports layer/raw for both (goal: under 1.5).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "stvclient/stv.h"

namespace {

// Builds one temporary server holding two databases with the same schema, then times inserts and
// point selects through the stv client on one and through plain sqlite3 calls on the other. Every
// benchmark goes through env(), which constructs the shared Env on first use, so the schema and
// the initial fill are made once per process. Rows added by insert runs stay in the tables for
// whatever runs later; point_id keeps the selects within the initial fill. BM_Ratios does its own
// clocking with seconds() and publishes quotients as counters.
constexpr int kRowsPerWork = 10000;
// Both the size of the initial fill and the modulus in point_id, so that the ids asked for stay
// within the rows loaded by Env.
constexpr int kSelectRows = 100000;

// Run for both databases, so the two schemas cannot differ. The column order here fixes the
// positions that "select *" returns, which layer_select relies on.
const char* kCreate =
    "create table compver (id serial(10001), status varchar(16,6), create_time integer, "
    "modify_time integer, owner varchar(32,12), is_asm integer, is_model integer, subsystem "
    "varchar(48,12), cvtype varchar(16,12), name varchar(155,18), version varchar(32,12), "
    "is_product integer, ui_info text, release integer, has_cvtype integer, has_model integer, "
    "has_super_type integer, acc_key_0 integer, acc_key_1 integer, acc_key_2 integer, acc_key_3 "
    "integer, acc_key_4 integer, acc_key_5 integer, acc_key_6 integer, acc_key_7 integer, "
    "acc_key_8 integer, acc_key_9 integer) extent size 512 next size 1024 lock mode row;";
// The order differs from the table's: release comes before is_product and ui_info here, after them
// in kCreate. Parameter positions in layer_work and raw_work follow this list, result positions
// follow kCreate.
const char* kInsert =
    "insert into compver ( id , status , create_time , modify_time , owner , is_asm , is_model , "
    "subsystem , cvtype , name , version , release , is_product , ui_info , has_cvtype , has_model "
    ", has_super_type , acc_key_0 , acc_key_1 , acc_key_2 , acc_key_3 , acc_key_4 , acc_key_5 , "
    "acc_key_6 , acc_key_7 , acc_key_8 , acc_key_9 ) values ( ? , ? , ? , ? , ? , ? , ? , ? , ? , "
    "? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? )";
const char* kSelect = "select * from compver where id = ?";

struct Env {
    std::string root;
    std::string raw_file;
    sqlite3* raw = nullptr;
    sqlite3_stmt* raw_insert = nullptr;
    sqlite3_stmt* raw_select = nullptr;
    // Shared by both sides and never reset. The cv_name index is unique and the other three of its
    // columns get constant values, so each inserted row needs a fresh name: the first layer fill
    // takes name0 to name99999, the raw fill goes on from name100000.
    int next_name = 0;

    Env() {
        std::string tmpl = "/tmp/stvbench.XXXXXX";
        // mkdtemp overwrites the X characters in place, so it needs a writable buffer and not a
        // literal.
        root = ::mkdtemp(tmpl.data());
        stv::register_runtime();
        stv::put_env("STOLVARDIR=" + root);
        stv::put_env("STOLVARSERVER=bench");
        stv::server::create("bench");
        // The statements after "create database" name no database, so they depend on the new one
        // being current. "layer" comes last for that reason: ins and sel are prepared below
        // without naming a database either.
        for (const char* db : {"raw", "layer"}) {
            stv::execute_immediate(std::string("create database ") + db + " with log");
            stv::execute_immediate(kCreate);
            stv::execute_immediate("create unique index cv_id on compver (id)");
            stv::execute_immediate(
                "create unique index cv_name on compver (name, cvtype, subsystem, version)");
        }
        raw_file = stv::server::database_file("bench", "raw");
        // The raw side: the same file format, schema and pragmas, no layer.
        sqlite3_open_v2(raw_file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr);
        // synchronous belongs to the connection, not to the file, so it has to be set on this
        // handle. With WAL and FULL the log is synced at every commit, which makes the commit part
        // of the measured cost.
        sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                     nullptr);
        sqlite3_prepare_v3(
            raw,
            "INSERT INTO compver (id, status, create_time, modify_time, owner, is_asm, "
            "is_model, subsystem, cvtype, name, version, release, is_product, ui_info, "
            "has_cvtype, has_model, has_super_type, acc_key_0, acc_key_1, acc_key_2, "
            "acc_key_3, acc_key_4, acc_key_5, acc_key_6, acc_key_7, acc_key_8, "
            "acc_key_9) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?)",
            -1, SQLITE_PREPARE_PERSISTENT, &raw_insert, nullptr);
        sqlite3_prepare_v3(raw, "SELECT * FROM compver WHERE id = ?", -1, SQLITE_PREPARE_PERSISTENT,
                           &raw_select, nullptr);
        stv::prepare("ins", kInsert);
        stv::prepare("sel", kSelect);
        // The point selects read from 100 000 rows on both sides.
        layer_work(kSelectRows);
        raw_work(kSelectRows);
    }
    // Statements are finalized before their connection is closed, and both sides let go of their
    // files before the directory is removed. The error_code overload keeps a failed removal from
    // throwing out of a destructor.
    ~Env() {
        sqlite3_finalize(raw_insert);
        sqlite3_finalize(raw_select);
        sqlite3_close_v2(raw);
        stv::testing::reset_for_tests();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // Puts all rows into one transaction, so a unit of work pays for a single commit however many
    // rows it has.
    void layer_work(int rows) {
        stv::begin_work();
        std::string ui(40, 'u');
        for (int k = 0; k < rows; ++k) {
            std::string name = "name" + std::to_string(next_name++);
            // Values stand in kInsert's order. The first is the serial id, passed as 0 here where
            // the raw side binds null; 17 entries are listed, and the loop below sets the
            // remaining ten, acc_key_0 to acc_key_9.
            stv::In in[27] = {stv::In::integer(0),
                              stv::In::varchar("225"),
                              stv::In::integer(k),
                              stv::In::integer(k),
                              stv::In::varchar("owner"),
                              stv::In::integer(0),
                              stv::In::integer(0),
                              stv::In::varchar("subsystem"),
                              stv::In::varchar("file"),
                              stv::In::varchar(name),
                              stv::In::varchar("1.0"),
                              stv::In::integer(10001),
                              stv::In::integer(0),
                              stv::In::text(ui),
                              stv::In::integer(101),
                              stv::In::integer(101),
                              stv::In::null_of(stv::Type::Integer)};
            for (int a = 17; a < 27; ++a) in[a] = stv::In::null_of(stv::Type::Integer);
            stv::execute("ins", in);
        }
        stv::commit_work();
    }

    void raw_work(int rows) {
        // IMMEDIATE takes the write lock at once instead of at the first insert.
        sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        std::string ui(40, 'u');
        for (int k = 0; k < rows; ++k) {
            std::string name = "name" + std::to_string(next_name++);
            sqlite3_stmt* s = raw_insert;
            sqlite3_bind_null(s, 1);
            sqlite3_bind_text(s, 2, "225", 3, SQLITE_STATIC);
            sqlite3_bind_int(s, 3, k);
            sqlite3_bind_int(s, 4, k);
            sqlite3_bind_text(s, 5, "owner", 5, SQLITE_STATIC);
            sqlite3_bind_int(s, 6, 0);
            sqlite3_bind_int(s, 7, 0);
            sqlite3_bind_text(s, 8, "subsystem", 9, SQLITE_STATIC);
            sqlite3_bind_text(s, 9, "file", 4, SQLITE_STATIC);
            // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds because name
            // lives until after the step and reset, and every parameter is bound again before the
            // next step.
            sqlite3_bind_text(s, 10, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
            sqlite3_bind_text(s, 11, "1.0", 3, SQLITE_STATIC);
            sqlite3_bind_int(s, 12, 10001);
            sqlite3_bind_int(s, 13, 0);
            sqlite3_bind_blob(s, 14, ui.data(), static_cast<int>(ui.size()), SQLITE_STATIC);
            sqlite3_bind_int(s, 15, 101);
            sqlite3_bind_int(s, 16, 101);
            // Parameters count from 1, so 17 to 27 are has_super_type and the ten acc_key columns,
            // the same eleven nulls as in[16] to in[26] in layer_work.
            for (int a = 17; a <= 27; ++a) sqlite3_bind_null(s, a);
            sqlite3_step(s);
            sqlite3_reset(s);
        }
        sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    }

    int64_t layer_select(int id, stv::Row& row) {
        stv::In in[] = {stv::In::integer(id)};
        stv::execute_into("sel", in, row);
        // The same work as the raw side: the text columns' lengths.
        int64_t sum = 0;
        // Zero-based positions of the text columns in kCreate's order. A row whose name has eight
        // characters gives 3 + 5 + 9 + 4 + 8 + 3 + 40 = 72, to which the id is added.
        for (int c : {1, 4, 7, 8, 9, 10, 12}) sum += static_cast<int64_t>(row.bytes(c).size());
        return sum + row.integer(0);
    }

    // Copies every column out, as the layer does into its row.
    int64_t raw_select_one(int id, std::vector<int64_t>& ints, std::string& data) {
        sqlite3_stmt* s = raw_select;
        sqlite3_bind_int(s, 1, id);
        int64_t sum = 0;
        if (sqlite3_step(s) == SQLITE_ROW) {
            int n = sqlite3_column_count(s);
            // The caller passes the same ints and data each time, so after the first row their
            // capacity is normally reused and no allocation is timed.
            ints.resize(static_cast<size_t>(n));
            data.clear();
            for (int c = 0; c < n; ++c) {
                switch (sqlite3_column_type(s, c)) {
                    case SQLITE_INTEGER:
                        ints[static_cast<size_t>(c)] = sqlite3_column_int64(s, c);
                        break;
                    case SQLITE_FLOAT:
                        ints[static_cast<size_t>(c)] =
                            static_cast<int64_t>(sqlite3_column_double(s, c));
                        break;
                    case SQLITE_NULL:
                        break;
                    // Takes text and blobs alike; ui_info arrives as a blob because raw_work binds
                    // it as one.
                    default: {
                        const void* p = sqlite3_column_blob(s, c);
                        int len = sqlite3_column_bytes(s, c);
                        data.append(static_cast<const char*>(p), static_cast<size_t>(len));
                        sum += len;
                    }
                }
            }
        }
        // Needed before the next bind, which SQLite refuses on a statement that has been stepped
        // but not reset; it also ends the read.
        sqlite3_reset(s);
        return sum + (ints.empty() ? 0 : ints[0]);
    }
};

Env& env() {
    static Env e;
    return e;
}

// Scatters lookups instead of walking the index in order. 7919 shares no factor with 100 000, so
// 100 000 consecutive k reach each id from 10001 to 110000 once: k = 1 gives 17920, k = 13 gives
// 10001 + 2947 = 12948.
int point_id(int64_t k) { return 10001 + static_cast<int>((k * 7919) % kSelectRows); }

void BM_Insert_Layer(benchmark::State& st) {
    env();  // set-up outside the timing
    for (auto _ : st) env().layer_work(kRowsPerWork);
    st.SetItemsProcessed(st.iterations() * kRowsPerWork);
}
BENCHMARK(BM_Insert_Layer)->Unit(benchmark::kMillisecond);

void BM_Insert_Raw(benchmark::State& st) {
    env();  // set-up outside the timing
    for (auto _ : st) env().raw_work(kRowsPerWork);
    st.SetItemsProcessed(st.iterations() * kRowsPerWork);
}
BENCHMARK(BM_Insert_Raw)->Unit(benchmark::kMillisecond);

void BM_Select_Layer(benchmark::State& st) {
    env();  // set-up outside the timing
    stv::Row row;
    int64_t k = 0;
    for (auto _ : st) benchmark::DoNotOptimize(env().layer_select(point_id(k++), row));
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Select_Layer);

void BM_Select_Raw(benchmark::State& st) {
    env();  // set-up outside the timing
    std::vector<int64_t> ints;
    std::string data;
    int64_t k = 0;
    for (auto _ : st) benchmark::DoNotOptimize(env().raw_select_one(point_id(k++), ints, data));
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Select_Raw);

template <class F>
double seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Both sides in turn on the same workloads; counters are layer/raw.
void BM_Ratios(benchmark::State& st) {
    Env& e = env();
    double li = 0, ri = 0, ls = 0, rs = 0;
    stv::Row row;
    std::vector<int64_t> ints;
    std::string data;
    for (auto _ : st) {
        li += seconds([&] { e.layer_work(kRowsPerWork); });
        ri += seconds([&] { e.raw_work(kRowsPerWork); });
        ls += seconds([&] {
            // k restarts at 0 for each side, so both look up the same 20 000 ids.
            for (int k = 0; k < 20000; ++k)
                benchmark::DoNotOptimize(e.layer_select(point_id(k), row));
        });
        rs += seconds([&] {
            for (int k = 0; k < 20000; ++k)
                benchmark::DoNotOptimize(e.raw_select_one(point_id(k), ints, data));
        });
    }
    st.counters["insert_ratio"] = li / ri;
    st.counters["select_ratio"] = ls / rs;
}
// The fixed count bounds the work at 30 000 inserts and 60 000 selects per side.
BENCHMARK(BM_Ratios)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
