// The job service seen through a real script scheduler: the interpreter
// runs the scheduler listing, whose wait_all hands the job's result to the
// engine's monitor by a C call. The result reaches the waiter whole after
// the scheduler's call has ended, a continuation runs once, and a monitor
// the script forges is refused with 3901 while nothing runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/pel_asm.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dstr.h"
#include "objmodel/bsm/bsm_jobs.h"
#include "pel/interp/interp_helpers.h"
#include "pel/lib/pellib_sched.h"

namespace {

// Whether the stack held the message; the stack is emptied.
bool drained_with(int32_t msg) {
    bool found = false;
    while (!emi_empty(0)) found = emi_pop(0) == msg || found;
    return found;
}

class SchedListing : public ::testing::Test {
  protected:
    void SetUp() override {
        interptest::reset_runtime(&set_);
        interptest::load_listings(&set_, {"scheduler.pasm"});
        pellib_sched_install();
        waiter_ = mtx_open(__FILE__, __LINE__);
    }
    void TearDown() override {
        pellib_sched_reset_for_tests();
        bsm_set_job_service(nullptr);
        interptest::reset_runtime(&set_);
    }
    int32_t script_int(const char* fn) {
        const MTXID m = mtx_open(__FILE__, __LINE__);
        dval r{};
        const int ok = interp_call(m, set_, -1, "scheduler", fn, nullptr, 1, &r);
        const int32_t v = ok == 1 ? r.ptrval.ival : -1;
        mtx_close(m);
        return v;
    }
    // A string result set from a context that is gone before the wait.
    void set_string(int32_t job, const char* text) {
        const MTXID m = mtx_open(__FILE__, __LINE__);
        dval v{};
        dval_set(&v, BT_STRING, (dval::INIT | dval::ABSP) >> 16, m,
                 reinterpret_cast<uintptr_t>(dstr_create(m, text, 0)));
        ASSERT_EQ(pellib_set_result(job, &v), 1) << emi_gettop(0);
        EXPECT_FALSE(dval_is_generic(&v));
        mtx_close(m);
    }

    OSET* set_ = nullptr;
    MTXID waiter_ = MTXID_BAD;
};

TEST_F(SchedListing, AWaitGetsTheResultWholeThroughTheScript) {
    const int32_t job = pellib_create_pseudo_job();
    ASSERT_EQ(job, 1) << emi_gettop(0);
    const std::string text(5000, 'r');
    set_string(job, text.c_str());
    dval r{};
    dval_set(&r, BT_VOID, 0, waiter_, 0);
    ASSERT_EQ(pellib_wait_job(job, &r), 1) << emi_gettop(0);
    EXPECT_EQ(script_int("wait_count"), 1);
    ASSERT_EQ(dval_get_rawtype(&r), BT_STRING);
    EXPECT_EQ(std::string(dstr_getstr(&r)), text);
    EXPECT_EQ(pellib_sched_live_slots_for_tests(), 0);
}

TEST_F(SchedListing, AContinuationRunsOnceAndAForgedMonitorRunsNothing) {
    const int32_t job = pellib_create_pseudo_job();
    ASSERT_NE(job, 0);
    set_string(job, "done");
    std::vector<std::string> seen;
    ASSERT_EQ(
        pellib_set_monitor(job, [&](const dval* res) { seen.emplace_back(dstr_getstr(res)); }), 1);
    const int32_t jobs[] = {job, 0};
    ASSERT_EQ(pellib_wait_jobs(jobs, nullptr), 1) << emi_gettop(0);
    EXPECT_EQ(seen, std::vector<std::string>{"done"});
    // The slot went once its continuation ran: the script's kept monitor
    // is now stale, and so is an integer in its place.
    emi_clear(0);
    pellib_wait_jobs(jobs, nullptr);
    EXPECT_TRUE(drained_with(3901));
    // The refused C call ends the script that made it.
    EXPECT_EQ(script_int("forge"), -1);
    EXPECT_TRUE(drained_with(3901));
    EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
