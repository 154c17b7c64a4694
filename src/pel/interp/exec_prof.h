// The line profiler: counting mode counts every executed instruction on its
// source line; sampling mode charges the ticks of one sampling thread to the
// instruction that ran while they arrived; ticking mode counts nothing.
//
//     exec_start_profile(0);     // or -10: a tick every 10 ms
//     ... run scripts ...
//     exec_dump_profile(stdout); // bar chart per file and line
#pragma once

#include <cstdint>
#include <cstdio>

#include "pel/interp/exec.h"

int exec_start_profile(int n);
int exec_stop_profile();
int exec_clear_profile();
// Prints nothing when no count was made (or after a clear).
int exec_dump_profile(FILE* stream);

// 1 while the profiler counts or samples.
int exec_prof_active();
// 1 while it is on or a call still has ticks saved.
int exec_prof_calls_pending();

// The dispatch loop's points.
void exec_prof_before(XCON* x);
void exec_prof_after(XCON* x);
void exec_prof_call(XCON* callee);
void exec_prof_end(XCON* callee);

// Tests: a tick source asked after each instruction in sampling mode; what
// it answers arrives as ticks during that instruction. Nil removes it.
void exec_prof_set_tick_source(int (*source)(const XCON* x));
// Tests: the sampling threads running now and started so far.
int exec_prof_threads_running();
int exec_prof_threads_started();
// The counter of a file's line (0 when none).
int64_t exec_prof_count(const char* file, int32_t line);
// Tests: stops the thread and forgets every count.
void exec_prof_reset_for_tests();
