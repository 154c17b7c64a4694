// The script library's switches for the interpreter's call trace and line
// profiler, and the abort of the running script.
#pragma once

#include <cstdint>

#include "pel/ccall/ccw.h"

void Pellib_start_dump();
void Pellib_stop_dump();
int32_t Pellib_dump_is_set();
void Pellib_start_trace();
void Pellib_stop_trace();
int32_t Pellib_trace_is_set();
int32_t Pellib_start_ftrace(const char* name);
int32_t Pellib_stop_ftrace(const char* name);
int32_t Pellib_ftrace_is_set(const char* name);
CCallStrList Pellib_traced_funcs();
void Pellib_set_trace_length(int32_t n);
int32_t Pellib_get_trace_length();
void Pellib_start_profile(int32_t n);
void Pellib_stop_profile();
void Pellib_clear_profile();
void Pellib_dump_profile(int32_t unused, int32_t stream);
int32_t Pellib_mtx_dump(int32_t id, const char* text);
void Pellib_trace_abort();

extern const CCALL_ENTRY pellib_diag_rows[];
