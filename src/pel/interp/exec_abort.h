// The abort report: the source position of a failing instruction, one
// report per frame that a failure leaves, so the reports form a backtrace,
// and the source lookup the profiler shares.
#pragma once

#include <cstdint>

#include "pel/interp/exec.h"

// The file and line of an instruction of a module through its SREF
// segment; "?" and 0 when no record covers it. The file text lives in the
// module's strings (or is static).
struct exec_srcpos {
    const char* file;
    int32_t line;
};
exec_srcpos exec_source_position(OSET* set, int32_t objid, int32_t pc);

// "PElmar execution aborted in module %s, file %s, line %d": pushed as
// notice 4301, or, while a route sends log lines elsewhere than standard
// error, written there with the GMT stamp. Opens no descriptor.
void exec_abort_report(XCON* x);
