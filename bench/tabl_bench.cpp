// Tables on their own, without the interpreter: n keys added, every key
// looked up, then every key deleted, through tabl_lookup and tabl_delete.
// Integer keys take the same (i * 7919) mod 1000003 as the interpreter's
// table listings; string keys are those numbers' decimal texts. The time
// per key should not grow with n.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/tabl.h"

namespace {

// Times whole table lifetimes: make_keys prepares the keys once, outside the timed loop, and each
// iteration of BM_Table starts from an empty table made by table_of, adds, finds and deletes every
// key, then frees the table. The handle from mtx_open serves the tables and string keys alike, so
// it is closed only after the loop.
struct Keys {
    int32_t m;
    std::vector<dval> cells;
};

// The key and value cells serve only as type patterns for the interned prototype that the table
// points to. The flag constants sit in the upper bits, hence the shift by 16 before they are
// passed.
dval table_of(int32_t m, uint32_t key_bt) {
    dval k{};
    dval v{};
    dval_set(&k, key_bt, 0, key_bt == BT_STRING ? m : MTXID_BAD, 0);
    dval_set(&v, BT_INTEGER, 0, MTXID_BAD, 0);
    dval t{};
    dval_set(&t, BT_TABLE, dval::ABSP >> 16, m, 0);
    t.ptrval.pval = const_cast<dval*>(dutl_intern_proto(&k, &v));
    return t;
}

std::vector<dval> make_keys(int32_t m, uint32_t key_bt, int32_t n) {
    std::vector<dval> out(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        // 1000003 is prime and i + 1 stays below it, so no key is zero or repeated: i = 126 gives
        // 1005713 mod 1000003 = 5710.
        const int32_t k = static_cast<int32_t>((static_cast<int64_t>(i + 1) * 7919) % 1000003);
        dval& c = out[static_cast<size_t>(i)];
        if (key_bt == BT_STRING) {
            const std::string text = std::to_string(k);
            dstr* s = dstr_create(m, text.c_str(), static_cast<int32_t>(text.size()));
            dval_set(&c, BT_STRING, (dval::INIT | dval::ABSP) >> 16, m, 0);
            c.ptrval.pval = s;
        } else {
            dval_set(&c, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(k));
        }
    }
    return out;
}

void BM_Table(benchmark::State& state, uint32_t key_bt) {
    const auto n = static_cast<int32_t>(state.range(0));
    const int32_t m = mtx_open(__FILE__, __LINE__);
    const std::vector<dval> keys = make_keys(m, key_bt, n);
    for (auto _ : state) {
        dval t = table_of(m, key_bt);
        for (int32_t i = 0; i < n; ++i) {
            // The last argument 1 adds a missing key and yields its value cell to fill; the 0
            // further down only searches, so null there means a lost key.
            dval* v = tabl_lookup(&t, &keys[static_cast<size_t>(i)], 1);
            if (v == nullptr) {
                state.SkipWithError("adding a key failed");
                return;
            }
            dval_set(v, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(i));
        }
        int64_t sum = 0;
        for (int32_t i = 0; i < n; ++i) {
            const dval* v = tabl_lookup(&t, &keys[static_cast<size_t>(i)], 0);
            if (v == nullptr) {
                state.SkipWithError("a key was lost");
                return;
            }
            sum += v->ptrval.ival;
        }
        benchmark::DoNotOptimize(sum);
        for (int32_t i = 0; i < n; ++i) tabl_delete(m, &t, &keys[static_cast<size_t>(i)], nullptr);
        if (tabl_size(&t) != 0) {
            state.SkipWithError("keys were left after deleting them all");
            return;
        }
        dutl_free(&t);
    }
    // An inverted rate is seconds per key: 100 000 keys over 10 iterations in 0.5 s show as 500
    // ns, covering one add, one lookup and one delete.
    state.counters["time_per_key"] =
        benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    mtx_close(m);
}

BENCHMARK_CAPTURE(BM_Table, integer, BT_INTEGER)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Table, string, BT_STRING)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
