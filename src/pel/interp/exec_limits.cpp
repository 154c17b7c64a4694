// The fuzz target's controls of the dispatch loop: a budget that ends runs
// that never stop, and isolation from everything outside the process.
#define VRX_MODULE_PATH "src/pel/exec"
#include "pel/interp/exec_limits.h"

#include "foundation/emi/emi.h"
#include "pel/interp/exec_priv.h"

namespace {
void update() {
    exec_limits_state& s = exec_limits();
    // A budget of 0 still counts as set, since the next check has to run to fail with 4312.
    s.on = s.budget >= 0 || s.isolate;
    exec_diag_update();
}
}  // namespace

exec_limits_state& exec_limits() {
    static exec_limits_state s;
    return s;
}

int exec_limits_check(XCON* x, uint32_t opcode) {
    exec_limits_state& s = exec_limits();
    // Isolation is tested before the budget, so a refused instruction spends nothing.
    if (s.isolate && op_reaches_outside(opcode)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4313, {inst_opcode_name(opcode)});
        return 0;
    }
    if (s.budget < 0) return 1;
    // A budget of n lets n instructions through: 2 becomes 1, then 0, and the third check fails.
    if (s.budget == 0) {
        const OMOD* m = x && x->oset ? omgr_module(x->oset, x->objid) : nullptr;
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4312,
                 {m ? m->name : "(unknown)", x ? x->pc : -1, "instruction budget spent"});
        return 0;
    }
    --s.budget;
    return 1;
}

void exec_set_inst_budget(int64_t n) {
    exec_limits().budget = n < 0 ? -1 : n;
    update();
}

void exec_set_isolation(int on) {
    exec_limits().isolate = on ? 1 : 0;
    update();
}

void exec_limits_reset_for_tests() {
    exec_limits() = exec_limits_state{};
    // The fresh state already has on = 0, so update() has nothing to derive and only the
    // diagnostics need refreshing.
    exec_diag_update();
}
