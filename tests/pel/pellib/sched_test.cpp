// The scheduler helpers against a fake module scheduler of seam callables:
// results copied deep, waits of several jobs and of none, monitors run
// twice, forged monitors refused, the caller's generic bit kept, and a
// missing scheduler.
#include <map>
#include <string>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/value/bnry.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/interp_seam.h"
#include "objmodel/bsm/bsm_jobs.h"
#include "pel/lib/pellib_sched.h"
#include "pellib_fixture.h"

namespace {
using pltest::I;
using pltest::shim;
using pltest::V;

// Takes every code off queue 0, so a second call reports only what was raised since the first.
std::vector<int32_t> drain() {
    std::vector<int32_t> out;
    while (!emi_empty(0)) out.push_back(emi_pop(0));
    return out;
}

// Keeps what set_monitor and set_result hand it; wait_all runs every
// monitor whose job has a result, with the result built in a context that
// closes when wait_all returns.
class FakeScheduler {
  public:
    FakeScheduler() {
        mtx_ = mtx_open(__FILE__, __LINE__);
        // The callables capture this object, so it must stay where it is and outlive their
        // registration.
        interp_register("scheduler", "create_pseudo_job", [this](const interp_call_info& c) {
            // Jobs are numbered from 1, which leaves 0 free to mean failure and to end a job list.
            return interp_set_int_result(c, BT_INTEGER, ++next_);
        });
        interp_register("scheduler", "set_monitor", [this](const interp_call_info& c) {
            EXPECT_EQ(c.args.size(), 3u);
            // An array holding the one job.
            EXPECT_EQ(dval_get_rawtype(&c.args[0]), BT_ARRAY);
            EXPECT_EQ(dary_size(&c.args[0]), 1);
            // Array slots count from 1, so this is the first and only element.
            const int32_t job = dary_slot(dary_record(&c.args[0]), 1)->ptrval.ival;
            EXPECT_STREQ(dstr_getstr(&c.args[1]), "C");
            EXPECT_TRUE(dval_is_generic(&c.args[2]));
            dval m{};
            // The monitor is needed later, in wait_all, so it is copied into the context that
            // lives as long as the scheduler.
            dutl_copy(mtx_, &c.args[2], &m);
            monitors.push_back({job, m});
            return 1;
        });
        interp_register("scheduler", "set_result", [this](const interp_call_info& c) {
            // Noted from the argument itself, before copying, because the test asks what the
            // scheduler was handed.
            result_generic = dval_is_generic(&c.args[1]);
            dval v{};
            dutl_copy(mtx_, &c.args[1], &v);
            results[c.args[0].ptrval.ival] = v;
            return 1;
        });
        interp_register("scheduler", "wait_all", [this](const interp_call_info&) {
            ++waits;
            // Closing this context before returning means a waiter that kept a pointer into the
            // result, instead of copying it deep, would be left with freed memory.
            const MTXID m = mtx_open(__FILE__, __LINE__);
            for (int round = 0; round < runs_per_wait; ++round) {
                for (auto& [job, mon] : monitors) {
                    auto it = results.find(job);
                    // A job without a result is passed over, so wait_all can return although that
                    // job's monitor never ran.
                    if (it == results.end()) continue;
                    dval r{};
                    dutl_copy(m, &it->second, &r);
                    shim("pellib:Pellib_C_job_monitor", {I(job), V(&r), V(&mon)});
                }
                // Runs after the loop over the monitors, so it may change the results for the next
                // round without disturbing the walk.
                if (during_wait) during_wait();
            }
            mtx_close(m);
            return 1;
        });
    }
    ~FakeScheduler() {
        // The callables go before the context they copy into is closed.
        interp_seam_reset_for_tests();
        mtx_close(mtx_);
    }
    void set_string(int32_t job, const char* text) {
        // Puts the result straight into the map, as if the job had finished, without going through
        // set_result.
        dval v{};
        dval_set(&v, BT_STRING, (dval::INIT | dval::ABSP) >> 16, mtx_,
                 reinterpret_cast<uintptr_t>(dstr_create(mtx_, text, 0)));
        results[job] = v;
    }
    void set_int(int32_t job, int32_t n) {
        dval v{};
        dval_set(&v, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(n));
        results[job] = v;
    }

    std::vector<std::pair<int32_t, dval>> monitors;
    std::map<int32_t, dval> results;
    int waits = 0;
    int runs_per_wait = 1;
    // Stays at -1 until set_result is called, which keeps "not called" apart from a bit of 0 or 1.
    int result_generic = -1;
    std::function<void()> during_wait;
    MTXID mtx_ = MTXID_BAD;

  private:
    int32_t next_ = 0;
};

class SchedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The scheduler is a member, so its callables are registered before this runs. They also
        // outlast TearDown, because members are destroyed after it.
        pellib_sched_install();
        emi_clear(0);
        waiter_ = mtx_open(__FILE__, __LINE__);
    }
    void TearDown() override {
        pellib_sched_reset_for_tests();
        bsm_set_job_service(nullptr);
        mtx_close(waiter_);
        emi_clear(0);
    }
    dval cell() {
        dval c{};
        // Starts as an empty cell tied to the waiter's own context, so a result copied into it
        // stays valid after the scheduler's context has closed.
        dval_set(&c, BT_VOID, 0, waiter_, 0);
        return c;
    }
    FakeScheduler sched;
    MTXID waiter_ = MTXID_BAD;
};

TEST_F(SchedTest, WaitJobKeepsAStringResultAfterTheSchedulerCall) {
    const int32_t job = pellib_create_pseudo_job();
    ASSERT_EQ(job, 1);
    sched.set_string(job, "the result");
    dval r = cell();
    ASSERT_EQ(pellib_wait_job(job, &r), 1);
    ASSERT_EQ(dval_get_rawtype(&r), BT_STRING);
    EXPECT_STREQ(dstr_getstr(&r), "the result");
    // The wait's monitor went with the wait.
    EXPECT_EQ(pellib_sched_live_slots_for_tests(), 0);
}

TEST_F(SchedTest, WaitJobsOfTwoAndOfNone) {
    const int32_t a = pellib_create_pseudo_job(), b = pellib_create_pseudo_job();
    sched.set_int(a, 7);
    sched.set_int(b, 8);
    dval ra = cell(), rb = cell();
    // The job list ends with 0 and the cell list with a null pointer, and the two run in step.
    const int32_t jobs[] = {a, b, 0};
    dval* const cells[] = {&ra, &rb, nullptr};
    ASSERT_EQ(pellib_wait_jobs(jobs, cells), 1);
    EXPECT_EQ(ra.ptrval.ival, 7);
    EXPECT_EQ(rb.ptrval.ival, 8);

    const int32_t empty[] = {0};
    const size_t before = sched.monitors.size();
    // An empty list still goes to the scheduler once, raising the waits from 1 to 2, but sets no
    // monitor. The cell list may then be null.
    EXPECT_EQ(pellib_wait_jobs(empty, nullptr), 1);
    EXPECT_EQ(sched.waits, 2);
    EXPECT_EQ(sched.monitors.size(), before);
}

TEST_F(SchedTest, ASecondRunDuringTheWaitOverwrites) {
    const int32_t job = pellib_create_pseudo_job();
    sched.set_int(job, 1);
    sched.runs_per_wait = 2;
    // The first round delivers 1, the result then becomes 2, and the second round delivers that. A
    // wait's monitor therefore stays usable until the wait returns, and the last result wins.
    sched.during_wait = [&] { sched.set_int(job, 2); };
    dval r = cell();
    ASSERT_EQ(pellib_wait_job(job, &r), 1);
    EXPECT_EQ(r.ptrval.ival, 2);
}

TEST_F(SchedTest, SetMonitorRunsOnceWithTheResult) {
    const int32_t job = pellib_create_pseudo_job();
    int runs = 0;
    int32_t seen = 0;
    ASSERT_EQ(pellib_set_monitor(job,
                                 [&](const dval* r) {
                                     ++runs;
                                     seen = r->ptrval.ival;
                                 }),
              1);
    EXPECT_EQ(pellib_sched_live_slots_for_tests(), 1);
    sched.set_int(job, 42);
    sched.runs_per_wait = 2;
    // This job never gets a result. Waiting for it only drives the scheduler, whose two rounds try
    // the first job's monitor twice.
    const int32_t other = pellib_create_pseudo_job();
    dval r = cell();
    EXPECT_EQ(pellib_wait_job(other, &r), 1);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, 42);
    // The second run found the slot gone.
    EXPECT_EQ(drain(), (std::vector<int32_t>{3901}));
    EXPECT_EQ(pellib_sched_live_slots_for_tests(), 0);
}

TEST_F(SchedTest, ForgedMonitorsAreRefusedAndNothingRuns) {
    const int32_t job = pellib_create_pseudo_job();
    int runs = 0;
    ASSERT_EQ(pellib_set_monitor(job, [&](const dval*) { ++runs; }), 1);
    ASSERT_EQ(sched.monitors.size(), 1u);
    // The genuine monitor, as the scheduler received it. Paired with another job number it must
    // fail, because a monitor is good only for the job it was set for.
    dval real = sched.monitors[0].second;
    dval res{};
    dval_set(&res, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, 0);

    dval integer{};
    dval_set(&integer, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, 5);
    const unsigned char noise[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    dval random{};
    dval_set(&random, BT_BINARY, 0x3, sched.mtx_,
             reinterpret_cast<uintptr_t>(bnry_create(sched.mtx_, noise, 12)));
    const struct {
        const char* what;
        int32_t job;
        dval* mon;
    } cases[] = {
        {"an integer", job, &integer},
        {"random bytes", job, &random},
        {"another job", job + 1, &real},
    };
    for (const auto& c : cases) {
        shim("pellib:Pellib_C_job_monitor", {I(c.job), V(&res), V(c.mon)});
        // Each forged call raises exactly one 3901, and draining here keeps one case from showing
        // up in the next.
        EXPECT_EQ(drain(), (std::vector<int32_t>{3901})) << c.what;
    }
    EXPECT_EQ(runs, 0);
    // The refusals have not used up the slot, so the genuine pair still runs the callback once.
    shim("pellib:Pellib_C_job_monitor", {I(job), V(&res), V(&real)});
    EXPECT_EQ(runs, 1);
    // Spent: the same monitor again is refused.
    shim("pellib:Pellib_C_job_monitor", {I(job), V(&res), V(&real)});
    EXPECT_EQ(drain(), (std::vector<int32_t>{3901}));
    EXPECT_EQ(runs, 1);
}

TEST_F(SchedTest, AWaitsSlotDiesWhenTheWaitReturns) {
    const int32_t job = pellib_create_pseudo_job();
    sched.set_int(job, 3);
    dval r = cell();
    ASSERT_EQ(pellib_wait_job(job, &r), 1);
    // The scheduler's copy of the monitor outlives the wait, as a late or repeated delivery would
    // have it.
    dval spent = sched.monitors.back().second;
    dval res = cell();
    dval other = cell();
    // Accepting this call would write through a slot whose wait has returned and whose cell may be
    // gone, so it has to end in 3901.
    shim("pellib:Pellib_C_job_monitor", {I(job), V(&other), V(&spent)});
    EXPECT_EQ(drain(), (std::vector<int32_t>{3901}));
    EXPECT_EQ(dval_get_rawtype(&res), BT_VOID);
}

TEST_F(SchedTest, SetResultKeepsTheCallersGenericBit) {
    const int32_t job = pellib_create_pseudo_job();
    dval v{};
    dval_set(&v, BT_INTEGER, dval::INIT >> 16, MTXID_BAD, 9);
    ASSERT_EQ(pellib_set_result(job, &v), 1);
    // The scheduler must see the value marked generic, while the caller's own cell comes back with
    // the bit still 0.
    EXPECT_EQ(sched.result_generic, 1);
    EXPECT_EQ(dval_is_generic(&v), 0);
}

TEST(SchedMissing, NoSchedulerModuleGives3001) {
    // Removes whatever is registered, so that the call finds no scheduler module whichever tests
    // ran before.
    interp_seam_reset_for_tests();
    pellib_sched_install();
    emi_clear(0);
    EXPECT_EQ(pellib_create_pseudo_job(), 0);
    EXPECT_EQ(drain(), (std::vector<int32_t>{3001}));
    // This test has no fixture to clean up after it, so it removes the job service itself.
    bsm_set_job_service(nullptr);
}

}  // namespace
