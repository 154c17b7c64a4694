// Test-only controls of the dispatch loop for the fuzz target: an
// instruction budget (spent: 4312 "instruction budget spent") and an
// isolation switch under which the instructions that reach outside the
// process (the X_OUT rows of opcodes.def: CCALL, PCCALL, RFCALL, PRFCALL,
// CV, BSITE) fail with 4313.
// Both are off unless a test sets them; the loop then pays one test.
#pragma once

#include <cstdint>

#include "pel/interp/exec.h"

struct exec_limits_state {
    int on = 0;           // some control is set
    int64_t budget = -1;  // instructions left; below 0: none
    int isolate = 0;
};
exec_limits_state& exec_limits();

inline int exec_limits_on() { return exec_limits().on; }
// 1 when the instruction may run; 0 with its message pushed.
int exec_limits_check(XCON* x, uint32_t opcode);

// n < 0 removes the budget.
void exec_set_inst_budget(int64_t n);
void exec_set_isolation(int on);
void exec_limits_reset_for_tests();
