// The line profiler of the interpreter. Counts live per source file in
// insertion order (the dump's file order), one counter per line, the
// array growing by 100 lines. The sampling thread is the only code that
// runs off the main thread: it waits on a condition variable and raises an
// atomic tick count, which the main thread takes after each instruction.
// Each call saves the tick count found on entry and the frame's end puts it
// back, so a calling instruction is charged only with its own ticks.
#define VRX_MODULE_PATH "src/pel/exec"
#include "pel/interp/exec_prof.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/emi/emi.h"
#include "pel/interp/exec_abort.h"
#include "pel/interp/exec_priv.h"

namespace {

// The sign of the argument to exec_start_profile picks the mode: 0 counts, a negative number
// samples, a positive one ticks. MODE_TICK starts no thread, so ticks arrive there only from a
// source function that has been set.
enum { MODE_COUNT = 0, MODE_SAMPLE = 1, MODE_TICK = 2 };
constexpr int32_t kGrow = 100;

// A line number is the direct index into lines. Slot 0 also takes instructions whose line is
// negative.
struct FileCounts {
    std::string file;
    std::vector<int64_t> lines;
};

// Once the thread runs, m guards interval_ms and changed. The thread is declared last so that it
// is destroyed first: its destructor stops and joins while cv and m still exist.
struct Sampler {
    std::mutex m;
    std::condition_variable_any cv;
    int interval_ms = 0;
    bool changed = false;
    std::jthread thread;
};

// The sampling thread touches only ticks and sampler; the other fields belong to the main thread
// and need no lock.
struct ProfState {
    int on = 0;
    int mode = MODE_COUNT;
    std::atomic<int> ticks{0};
    bool have_counts = false;
    std::vector<FileCounts> files;
    // Maps a file name to its position in files. Both are cleared together, otherwise a position
    // would point at the wrong entry.
    std::unordered_map<std::string, size_t> index;
    int32_t last_line = -1;
    int32_t last_index = -1;
    // The instruction running now (sampling): module and index.
    int32_t run_objid = -1;
    int32_t run_pc = -1;
    struct Saved {
        XCON* frame;
        int ticks;
    };
    // A stack with the innermost call at the back. Counting mode adds nothing to it.
    std::vector<Saved> saved;
    int (*source)(const XCON*) = nullptr;
    int started = 0;
    Sampler sampler;
};

ProfState& ps() {
    static ProfState s;
    return s;
}

// The lock is held except during the wait. A changed interval makes the wait return true, and a
// full new interval begins without a tick; a timeout returns false and gives one tick.
void sample_loop(std::stop_token stop, Sampler* sm, std::atomic<int>* ticks) {
    std::unique_lock lk(sm->m);
    while (!stop.stop_requested()) {
        const auto wait = std::chrono::milliseconds(sm->interval_ms);
        if (sm->cv.wait_for(lk, stop, wait, [sm] { return sm->changed; })) {
            sm->changed = false;
            continue;
        }
        // A stop request also ends the wait with false, so without this test it would be counted
        // as a tick.
        if (stop.stop_requested()) break;
        ticks->fetch_add(1, std::memory_order_relaxed);
    }
}

void stop_sampler() {
    Sampler& sm = ps().sampler;
    if (!sm.thread.joinable()) return;
    sm.thread.request_stop();
    sm.cv.notify_all();
    sm.thread.join();
    sm.thread = std::jthread{};
}

// Going from 10 ms to 20 ms while the thread runs wakes it, drops the wait in progress and waits
// 20 ms afresh; started rises only for a new thread.
void start_sampler(int ms) {
    Sampler& sm = ps().sampler;
    if (sm.thread.joinable()) {
        {
            std::lock_guard lk(sm.m);
            sm.interval_ms = ms;
            sm.changed = true;
        }
        sm.cv.notify_all();
        return;
    }
    // No lock is needed here, since the thread that reads these fields does not exist yet.
    sm.interval_ms = ms;
    sm.changed = false;
    sm.thread = std::jthread(sample_loop, &sm, &ps().ticks);
    ++ps().started;
}

// Adds n to the line of instruction pc of module objid.
void count(OSET* set, int32_t objid, int32_t pc, int64_t n) {
    ProfState& s = ps();
    const exec_srcpos pos = exec_source_position(set, objid, pc);
    try {
        auto it = s.index.find(pos.file);
        if (it == s.index.end()) {
            s.files.push_back({pos.file, std::vector<int64_t>(kGrow, 0)});
            it = s.index.emplace(pos.file, s.files.size() - 1).first;
        }
        std::vector<int64_t>& lines = s.files[it->second].lines;
        const int32_t line = pos.line < 0 ? 0 : pos.line;
        if (static_cast<size_t>(line) >= lines.size())
            lines.resize((static_cast<size_t>(line) / kGrow + 1) * kGrow, 0);
        lines[static_cast<size_t>(line)] += n;
        s.have_counts = true;
    } catch (const std::bad_alloc&) {
        // The profiler's points return nothing, so running out of memory is reported at once and
        // the script goes on without this count.
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4310);
        emi_flush(0);
        return;
    }
    s.last_line = pos.line;
    s.last_index = pc;
}

}  // namespace

// Earlier counts are kept and added to. The mode and on must be set before exec_diag_update, which
// reads them to decide whether the loop calls the profiler at all.
int exec_start_profile(int n) {
    ProfState& s = ps();
    s.on = 1;
    s.mode = n == 0 ? MODE_COUNT : n < 0 ? MODE_SAMPLE : MODE_TICK;
    // One thread at most: a second start only changes its interval.
    if (s.mode == MODE_SAMPLE) start_sampler(-n);
    exec_diag_update();
    return 1;
}

int exec_stop_profile() {
    ps().on = 0;
    stop_sampler();
    exec_diag_update();
    return 1;
}

int exec_prof_active() { return ps().on; }
// Stays 1 after a stop while calls are open, so that their ends still reach exec_prof_end and
// remove their entries.
int exec_prof_calls_pending() { return ps().on || !ps().saved.empty(); }

int exec_clear_profile() {
    ProfState& s = ps();
    s.files.clear();
    s.index.clear();
    s.have_counts = false;
    s.last_line = s.last_index = -1;
    return 1;
}

// The first pass finds the total and the largest counter over all files, so bars of different
// files share one scale.
int exec_dump_profile(FILE* stream) {
    const ProfState& s = ps();
    if (!s.have_counts) return 1;
    int64_t total = 0, largest = 0;
    for (const FileCounts& f : s.files)
        for (int64_t c : f.lines) {
            total += c;
            if (c > largest) largest = c;
        }
    // Also keeps the divisions by largest and total below from dividing by zero.
    if (total == 0) return 1;
    for (const FileCounts& f : s.files) {
        bool any = false;
        for (int64_t c : f.lines) any = any || c != 0;
        if (!any) continue;
        std::fprintf(stream, "Source file: %s\n", f.file.c_str());
        for (size_t line = 0; line < f.lines.size(); ++line) {
            const int64_t c = f.lines[line];
            if (c == 0) continue;
            std::fprintf(stream, " %4d: ", static_cast<int>(line));
            // The largest counter gets 80 stars: with a largest of 200, a count of 50 gives 20
            // stars, and a count of 1 gives none though its line is still printed.
            int64_t b = c * 80 / largest;
            for (; b >= 10; b -= 10) std::fputs("**********", stream);
            for (; b > 0; --b) std::fputc('*', stream);
            std::fprintf(stream, " (%lld: %3.2f)\n", static_cast<long long>(c),
                         static_cast<double>(c) * 100.0 / static_cast<double>(total) + 0.005);
        }
    }
    std::fflush(stream);
    return 1;
}

// Runs before the handler, while pc still names the instruction. Sampling drops ticks that came
// between instructions and notes the position, because the handler may move pc before
// exec_prof_after charges it.
void exec_prof_before(XCON* x) {
    ProfState& s = ps();
    if (!s.on) return;
    if (s.mode == MODE_COUNT) {
        count(x->oset, x->objid, x->pc, 1);
        return;
    }
    s.ticks.store(0, std::memory_order_relaxed);
    s.run_objid = x->objid;
    s.run_pc = x->pc;
}

void exec_prof_after(XCON* x) {
    ProfState& s = ps();
    if (!s.on || s.mode == MODE_COUNT) return;
    if (s.source != nullptr) s.ticks.fetch_add(s.source(x), std::memory_order_relaxed);
    // Reading and clearing in one step loses no tick that the sampling thread adds in between.
    const int n = s.ticks.exchange(0, std::memory_order_relaxed);
    if (n > 0) count(x->oset, s.run_objid, s.run_pc, n);
}

void exec_prof_call(XCON* callee) {
    ProfState& s = ps();
    if (!s.on) return;
    if (s.mode == MODE_COUNT) {
        s.last_line = s.last_index = -1;
        return;
    }
    s.saved.push_back({callee, s.ticks.load(std::memory_order_relaxed)});
}

// Frames entered while the profiler was off or counting have no entry, hence the comparison with
// the innermost one. The store discards the ticks left from the callee.
void exec_prof_end(XCON* callee) {
    ProfState& s = ps();
    if (s.saved.empty() || s.saved.back().frame != callee) return;
    s.ticks.store(s.saved.back().ticks, std::memory_order_relaxed);
    s.saved.pop_back();
    // After a stop, the last entry gone is what lets the call points be switched off.
    if (s.saved.empty()) exec_diag_update();
}

void exec_prof_set_tick_source(int (*source)(const XCON* x)) { ps().source = source; }
int exec_prof_threads_running() { return ps().sampler.thread.joinable() ? 1 : 0; }
int exec_prof_threads_started() { return ps().started; }

int64_t exec_prof_count(const char* file, int32_t line) {
    const ProfState& s = ps();
    auto it = s.index.find(file);
    if (it == s.index.end() || line < 0) return 0;
    const auto& lines = s.files[it->second].lines;
    return static_cast<size_t>(line) < lines.size() ? lines[static_cast<size_t>(line)] : 0;
}

// The thread is stopped first, so it cannot raise ticks again after they are cleared.
void exec_prof_reset_for_tests() {
    stop_sampler();
    ProfState& s = ps();
    exec_clear_profile();
    s.on = 0;
    s.mode = MODE_COUNT;
    s.ticks.store(0);
    s.saved.clear();
    s.source = nullptr;
    s.started = 0;
    s.run_objid = s.run_pc = -1;
    exec_diag_update();
}
