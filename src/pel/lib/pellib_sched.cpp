// Scheduler helpers. Every call into module scheduler goes through the
// interpreter seam in a context of its own. A monitor is a 12-byte binary
// {tag, slot, generation} naming a slot of this file's table, never an
// address, so a script cannot make the engine run code or write memory it
// did not register. Slots of a wait's monitors live until that wait
// returns (a second run overwrites the copied result); other slots die
// once their continuation has run.
#include "pel/lib/pellib_sched.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/value/bnry.h"
#include "foundation/value/interp_seam.h"
#include "foundation/value/script_calls.h"
#include "objmodel/bsm/bsm_jobs.h"

namespace {

constexpr uint32_t kTag = 0x4E4D4C50u;  // "PLMN"
constexpr int32_t kMonitorSize = 12;

struct Slot {
    int32_t job = 0;
    BsmJobContinuation cont;
    uint32_t gen = 0;
    bool used = false;
    bool ran = false;
    int wait = 0;  // the wait that owns it, 0 for none
};

struct SchedState {
    std::vector<Slot> slots;
    int next_wait = 0;
};
SchedState& st() {
    static SchedState s;
    return s;
}

void free_slot(Slot& s) {
    s.used = false;
    s.cont = nullptr;
    s.job = 0;
    s.wait = 0;
    s.ran = false;
}

int new_slot(int32_t job, BsmJobContinuation cont, uint32_t* index, uint32_t* gen) {
    SchedState& s = st();
    size_t k = 0;
    while (k < s.slots.size() && s.slots[k].used) ++k;
    if (k == s.slots.size()) s.slots.emplace_back();
    Slot& slot = s.slots[k];
    slot.used = true;
    slot.job = job;
    slot.cont = std::move(cont);
    slot.gen = slot.gen + 1 == 0 ? 1 : slot.gen + 1;
    *index = static_cast<uint32_t>(k);
    *gen = slot.gen;
    return 1;
}

// The live slot a monitor cell names, or nil.
Slot* monitor_slot(const dval* cell) {
    if (cell == nullptr || dval_get_rawtype(cell) != BT_BINARY) return nullptr;
    if (!(cell->header & dval::INIT) || cell->ptrval.pval == nullptr) return nullptr;
    const bnry* b = static_cast<const bnry*>(cell->ptrval.pval);
    if (bnry_len(b) != kMonitorSize) return nullptr;
    uint32_t w[3];
    std::memcpy(w, bnry_data(b), sizeof w);
    if (w[0] != kTag || w[1] >= st().slots.size()) return nullptr;
    Slot& s = st().slots[w[1]];
    return s.used && s.gen == w[2] ? &s : nullptr;
}

// A context for one scheduler call, closed on every path.
class CallCtx {
  public:
    CallCtx() : id_(mtx_open(__FILE__, __LINE__)) {}
    ~CallCtx() {
        if (id_ != MTXID_BAD) mtx_close(id_);
    }
    CallCtx(const CallCtx&) = delete;
    CallCtx& operator=(const CallCtx&) = delete;
    MTXID id() const { return id_; }

  private:
    MTXID id_;
};

class PellibJobService : public BsmJobService {
  public:
    int32_t create_pseudo_job() override {
        CallCtx m;
        if (m.id() == MTXID_BAD) return 0;
        int32_t job = 0;
        if (!script_call_va(SC_SCHEDULER_CREATE_PSEUDO_JOB, m.id(),
                            interp_result::integer(BT_INTEGER, &job)))
            return 0;
        return job;
    }

    int set_result(int32_t job, const dval* value) override {
        CallCtx m;
        if (m.id() == MTXID_BAD || value == nullptr) return 0;
        // The caller's cell stays as it was: the call gets a copy held as
        // generic.
        dval v;
        dval_copy(value, &v);
        dval_set_generic(&v, 1);
        return script_call_va(SC_SCHEDULER_SET_RESULT, m.id(), interp_result::none(),
                              {interp_arg::integer(BT_INTEGER, job), interp_arg::cell(&v)});
    }

    int set_monitor(int32_t job, BsmJobContinuation cont) override {
        CallCtx m;
        if (m.id() == MTXID_BAD || !cont) return 0;
        uint32_t w[3] = {kTag, 0, 0};
        new_slot(job, std::move(cont), &w[1], &w[2]);
        bnry* b = bnry_create(m.id(), w, kMonitorSize);
        if (b == nullptr) {
            free_slot(st().slots[w[1]]);
            return 0;
        }
        dval mon;
        dval_set(&mon, BT_BINARY, 0x3, m.id(), reinterpret_cast<uintptr_t>(b));
        dval_set_generic(&mon, 1);
        // The scheduler watches a list of jobs: this one alone.
        const int32_t jobs[] = {job, 0};
        const int ok = script_call_va(SC_SCHEDULER_SET_MONITOR, m.id(), interp_result::none(),
                                      {interp_arg::int_array(BT_INTEGER, jobs),
                                       interp_arg::string("C"), interp_arg::cell(&mon)});
        if (!ok) free_slot(st().slots[w[1]]);
        return ok;
    }

    int wait_all(const int32_t* jobs) override {
        CallCtx m;
        if (m.id() == MTXID_BAD || jobs == nullptr) return 0;
        SchedState& s = st();
        const int wait = ++s.next_wait;
        // This wait owns the monitors not yet run on its jobs.
        for (Slot& slot : s.slots) {
            if (!slot.used || slot.ran || slot.wait != 0) continue;
            for (const int32_t* j = jobs; *j != 0; ++j)
                if (*j == slot.job) slot.wait = wait;
        }
        const int ok = script_call_va(SC_SCHEDULER_WAIT_ALL, m.id(), interp_result::none(),
                                      {interp_arg::int_array(BT_INTEGER, jobs)});
        for (Slot& slot : st().slots)
            if (slot.used && slot.wait == wait) free_slot(slot);
        return ok;
    }
};

PellibJobService g_service;

}  // namespace

void pellib_sched_install() { bsm_set_job_service(&g_service); }

void Pellib_C_job_monitor(int32_t job, CCallValueCell result, CCallValueCell monitor) {
    Slot* s = monitor_slot(monitor.cell);
    if (s == nullptr || s->job != job) {
        ccall_argtype_error("Pellib_C_job_monitor");
        return;
    }
    // The continuation may set monitors of its own, which can move the
    // table: run a copy and find the slot again afterwards.
    BsmJobContinuation cont = s->cont;
    const size_t index = static_cast<size_t>(s - st().slots.data());
    const uint32_t gen = s->gen;
    s->ran = true;
    cont(result.cell);
    Slot& after = st().slots[index];
    if (after.used && after.gen == gen && after.wait == 0) free_slot(after);
}

const CCALL_ENTRY pellib_sched_rows[] = {
    CCROW("pellib", Pellib_C_job_monitor, &Pellib_C_job_monitor),
    CCROW_END,
};

int pellib_sched_live_slots_for_tests() {
    return static_cast<int>(
        std::count_if(st().slots.begin(), st().slots.end(), [](const Slot& s) { return s.used; }));
}

void pellib_sched_reset_for_tests() {
    st().slots.clear();
    st().next_wait = 0;
}
