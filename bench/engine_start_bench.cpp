// How fast a served engine starts and answers, beside the smallest program
// that speaks the same start handshake: `vrx_eng -esd N -d <db> -l
// vrx_session.a session main` from spawn to the reply of its first
// session:echo, and `vrx_rfccall --serve -esd N` to its first test:echo, in
// the same run on the same installation; then served calls over one
// connection to each. Counters: ms per start and calls per second of both,
// and the engine's ratio to the baseline (start time, call time). Goals
// (start under 50 ms and at most 10x the baseline, a call at most 2x) are
// read from the counters; nothing is asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fixtures/engine_fixture.h"
#include "fixtures/prod_home.h"
#include "fixtures/served_home.h"
#include "foundation/value/dval.h"
#include "rfc/crfc/crfc.h"
#include "rfc/rfc/rfc.h"

namespace {

using Clock = std::chrono::steady_clock;

// One installation for the run, taken down (router included) at exit.
vrxtest::ServedHome& served() {
    static vrxtest::ServedHome home;
    return home;
}

// One of the two programs measured.
struct Kind {
    const char* module;  // whose echo and stop are called
    const char* stop;
    bool engine;
};
constexpr Kind kEngine{"session", "stop", true};
constexpr Kind kBaseline{"test", "quit", false};

vrxtest::EngineProc start(const Kind& k) {
    return k.engine ? served().start()
                    : served().start({}, vrxtest::ProdHome::programs_dir() + "/vrx_rfccall");
}

bool echo(const vrxtest::EngineProc& e, const Kind& k) {
    char* out = nullptr;
    const crfc_arg args[] = {crfc_arg::string("x")};
    return crfc_call(e.address.c_str(), crfc_result::string(&out), k.module, "echo", args, 30) != 0;
}

void stop(vrxtest::EngineProc& e, const Kind& k) {
    int32_t v = 0;
    crfc_call(e.address.c_str(), crfc_result::integer(BT_INTEGER, &v), k.module, k.stop, {}, 30);
    free_conn(e.address.c_str());
    e.wait();
}

// Spawn to the first echo's reply, in ms; a negative value when it failed.
double start_ms(const Kind& k, std::string* why) {
    const Clock::time_point t0 = Clock::now();
    vrxtest::EngineProc e = start(k);
    if (!e.ok) {
        *why = e.failure + " " + e.stderr_text();
        e.wait();
        return -1;
    }
    const bool ok = echo(e, k);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    stop(e, k);
    if (!ok) *why = std::string(k.module) + ":echo failed";
    return ok ? ms : -1;
}

void BM_EngineStart(benchmark::State& state) {
    if (!served().ready()) {
        state.SkipWithError(served().why().c_str());
        return;
    }
    double engine = 0, baseline = 0;
    for (auto _ : state) {
        std::string why;
        const double a = start_ms(kEngine, &why);
        const double b = a < 0 ? -1 : start_ms(kBaseline, &why);
        if (a < 0 || b < 0) {
            state.SkipWithError(why.c_str());
            return;
        }
        engine += a;
        baseline += b;
        state.SetIterationTime((a + b) / 1000);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["engine_ms_per_start"] = engine / n;
    state.counters["baseline_ms_per_start"] = baseline / n;
    state.counters["start_ratio"] = baseline > 0 ? engine / baseline : 0;
}
BENCHMARK(BM_EngineStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ServedCall(benchmark::State& state) {
    if (!served().ready()) {
        state.SkipWithError(served().why().c_str());
        return;
    }
    vrxtest::EngineProc e = start(kEngine), b = start(kBaseline);
    if (!e.ok || !b.ok) {
        state.SkipWithError(
            ("start failed: " + e.failure + e.stderr_text() + " / " + b.failure + b.stderr_text())
                .c_str());
        return;
    }
    double engine = 0, baseline = 0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        const bool ok1 = echo(e, kEngine);
        const Clock::time_point t1 = Clock::now();
        const bool ok2 = echo(b, kBaseline);
        const Clock::time_point t2 = Clock::now();
        if (!ok1 || !ok2) {
            state.SkipWithError("echo failed");
            break;
        }
        engine += std::chrono::duration<double>(t1 - t0).count();
        baseline += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["engine_calls_per_s"] = engine > 0 ? n / engine : 0;
    state.counters["baseline_calls_per_s"] = baseline > 0 ? n / baseline : 0;
    state.counters["call_ratio"] = baseline > 0 ? engine / baseline : 0;
    stop(e, kEngine);
    stop(b, kBaseline);
}
BENCHMARK(BM_ServedCall)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
