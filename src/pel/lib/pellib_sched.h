// The C side of the script module scheduler: the job service the object
// model's binding code waits through, and the exposed function by which the
// scheduler's scripts hand a finished job back to its C continuation.
#pragma once

#include <cstdint>

#include "pel/ccall/ccw.h"

// Installs the service into the object model's job seam (engine start).
void pellib_sched_install();

// Runs the continuation the monitor names, when the monitor is one this
// engine made, still live and for this job; else 3901 and nothing runs.
void Pellib_C_job_monitor(int32_t job, CCallValueCell result, CCallValueCell monitor);

extern const CCALL_ENTRY pellib_sched_rows[];

// Tests: live continuation slots, and forgetting them all.
int pellib_sched_live_slots_for_tests();
void pellib_sched_reset_for_tests();
