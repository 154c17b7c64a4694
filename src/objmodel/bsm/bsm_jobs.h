// The scheduler's jobs as the binding-site manager uses them: pseudo jobs
// whose result a C++ step sets, monitors that run a continuation when a
// job ends, and waits for one job or a list. The scripting scheduler lies
// above this floor, so it is reached through a service installed at
// start-up; with none installed every operation pushes 3001 naming
// "scheduler" and answers 0.
//
// Usage:
//     int32_t j = pellib_create_pseudo_job();
//     if (j == 0) return 0;
//     pellib_set_monitor(pre, [=](const dval* r) { ... pellib_set_result(j, &v); });
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/value/dval.h"

// Runs once with the ended job's result cell. It captures its data by
// value.
using BsmJobContinuation = std::function<void(const dval* result)>;

class BsmJobService {
  public:
    virtual ~BsmJobService() = default;
    // A job id, 0 on failure.
    virtual int32_t create_pseudo_job() = 0;
    virtual int set_result(int32_t job, const dval* value) = 0;
    virtual int set_monitor(int32_t job, BsmJobContinuation cont) = 0;
    // Runs the scheduler until the jobs (0-ended) have ended; 1 when the
    // call succeeded.
    virtual int wait_all(const int32_t* jobs) = 0;
};

// Installs the service (nil: the default). The caller keeps it alive.
void bsm_set_job_service(BsmJobService* service);

// 0 when the job cannot be created.
int32_t pellib_create_pseudo_job();
// 1/0; the cell's generic flag is as before afterwards.
int pellib_set_result(int32_t job, dval* value);
int pellib_set_monitor(int32_t job, BsmJobContinuation cont);
// Copies the job's result into the cell when it ends; 1 when the wait call
// succeeded.
int pellib_wait_job(int32_t job, dval* result);
// results runs parallel to the 0-ended jobs (a cell per job, or nil).
int pellib_wait_jobs(const int32_t* jobs, dval* const* results);
