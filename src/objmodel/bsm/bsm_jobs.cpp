// The job seam of the binding-site manager (bsm_jobs.h): forwards to the
// installed scheduler service; without one each call fails as a call into
// a missing script module does.
#define VRX_MODULE_PATH "src/bsm/bsm_jobs"
#include "objmodel/bsm/bsm_jobs.h"

#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/value/dutl.h"

namespace {

BsmJobService* g_service = nullptr;

BsmJobService* service() {
    if (g_service == nullptr) emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3001, {"scheduler"});
    return g_service;
}

}  // namespace

void bsm_set_job_service(BsmJobService* s) { g_service = s; }

int32_t pellib_create_pseudo_job() {
    BsmJobService* s = service();
    return s ? s->create_pseudo_job() : 0;
}

int pellib_set_result(int32_t job, dval* value) {
    BsmJobService* s = service();
    if (s == nullptr || value == nullptr) return 0;
    const int generic = dval_is_generic(value);
    dval_set_generic(value, 1);
    const int rc = s->set_result(job, value) ? 1 : 0;
    dval_set_generic(value, generic);
    return rc;
}

int pellib_set_monitor(int32_t job, BsmJobContinuation cont) {
    BsmJobService* s = service();
    return s && cont ? (s->set_monitor(job, std::move(cont)) ? 1 : 0) : 0;
}

int pellib_wait_job(int32_t job, dval* result) {
    const int32_t jobs[2] = {job, 0};
    dval* const results[2] = {result, nullptr};
    return pellib_wait_jobs(jobs, results);
}

int pellib_wait_jobs(const int32_t* jobs, dval* const* results) {
    BsmJobService* s = service();
    if (s == nullptr || jobs == nullptr) return 0;
    // The copying monitors: each result lands in its cell when its job ends.
    for (int i = 0; jobs[i] != 0; ++i) {
        dval* cell = results ? results[i] : nullptr;
        if (cell == nullptr) continue;
        // A deep copy into the context the cell names: the scheduler's
        // call frees the result's payload when it returns.
        if (!s->set_monitor(jobs[i], [cell](const dval* r) {
                if (r) dutl_copy(dval_get_utlval(cell), r, cell);
            })) {
            return 0;
        }
    }
    return s->wait_all(jobs) ? 1 : 0;
}
