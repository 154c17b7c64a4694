// The object store's state instance and its clock.
#define VRX_MODULE_PATH "src/dbi/db_admin"
#include "db/dbi/db_admin.h"

void DbiState::reset_for_tests() {
    // The hooks are moved aside because the assignment below resets every field to its default,
    // the test clock and generator included; without this the registered stores would lose their
    // hooks.
    std::vector<dbs_cache_hooks> keep = std::move(hooks);
    *this = DbiState{};
    hooks = std::move(keep);
}

DbiState& dbi_state() {
    static DbiState s;
    return s;
}

int64_t dbi_now() {
    auto& s = dbi_state();
    return s.now_fn ? static_cast<int64_t>(s.now_fn()) : static_cast<int64_t>(std::time(nullptr));
}

void dbi_set_clock_for_tests(time_t (*now)()) { dbi_state().now_fn = now; }

void dbi_set_rand_for_tests(int (*rand)()) { dbi_state().rand_fn = rand; }
