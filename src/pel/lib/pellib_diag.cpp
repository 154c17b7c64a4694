// Trace, profile and abort rows: thin forwards to the interpreter's
// diagnostics. The profile goes to a stream of the stream table; a handle
// that is not live writes nothing.
#include "pel/lib/pellib_diag.h"

#include <cerrno>

#include "pel/ccall/ccall.h"
#include "pel/ccall/ccall_handles.h"
#include "pel/interp/exec_prof.h"
#include "pel/interp/exec_trace.h"
#include "pel/lib/pellib_shared.h"

// Hands each script request to the interpreter's own trace, dump and profile functions and keeps
// no state of its own. Function names that arrive as nil are passed on as empty texts. The list of
// traced functions is built in the library's temporary context, and the profile is written through
// a handle looked up at the time of the call.
void Pellib_start_dump() { exec_start_dump(); }
void Pellib_stop_dump() { exec_stop_dump(); }
int32_t Pellib_dump_is_set() { return exec_dump_is_set(); }
void Pellib_start_trace() { exec_start_trace(); }
void Pellib_stop_trace() { exec_stop_trace(); }
int32_t Pellib_trace_is_set() { return exec_trace_is_set(); }
int32_t Pellib_start_ftrace(const char* name) { return exec_start_ftrace(name ? name : ""); }
int32_t Pellib_stop_ftrace(const char* name) { return exec_stop_ftrace(name ? name : ""); }
int32_t Pellib_ftrace_is_set(const char* name) { return exec_ftrace_is_set(name ? name : ""); }

CCallStrList Pellib_traced_funcs() {
    // Stands in when there is no context or no list, so the caller receives a list with just its
    // end marker instead of a nil pointer. It is static because the pointer outlives this call.
    static const char* const kNone[] = {nullptr};
    const MTXID m = pellib_get_tmpmtxid();
    char** list = m != MTXID_BAD ? exec_traced_funcs(m) : nullptr;
    return {list ? list : kNone};
}

void Pellib_set_trace_length(int32_t n) { exec_set_trace_length(n); }
int32_t Pellib_get_trace_length() { return exec_get_trace_length(); }
void Pellib_start_profile(int32_t n) { exec_start_profile(n); }
void Pellib_stop_profile() { exec_stop_profile(); }
void Pellib_clear_profile() { exec_clear_profile(); }

// The first argument is ignored; the output goes wherever the second one points.
void Pellib_dump_profile(int32_t, int32_t stream) {
    FILE* fp = ccall_stream_get(stream);
    if (fp == nullptr) {
        // The function returns nothing, so errno is the only sign of a dead handle.
        errno = EBADF;
        return;
    }
    exec_dump_profile(fp);
    // Flushing pushes the report out of the stdio buffer at once, even if the script leaves the
    // stream open.
    std::fflush(fp);
}

// Writes nothing and answers 1 whatever it is given.
int32_t Pellib_mtx_dump(int32_t, const char*) { return 1; }

void Pellib_trace_abort() { ccall_request_abort(); }

// The end marker closes the table, so new rows go above it.
const CCALL_ENTRY pellib_diag_rows[] = {
    CCROW("pellib", Pellib_start_dump, &Pellib_start_dump),
    CCROW("pellib", Pellib_stop_dump, &Pellib_stop_dump),
    CCROW("pellib", Pellib_dump_is_set, &Pellib_dump_is_set),
    CCROW("pellib", Pellib_start_trace, &Pellib_start_trace),
    CCROW("pellib", Pellib_stop_trace, &Pellib_stop_trace),
    CCROW("pellib", Pellib_trace_is_set, &Pellib_trace_is_set),
    CCROW("pellib", Pellib_start_ftrace, &Pellib_start_ftrace),
    CCROW("pellib", Pellib_stop_ftrace, &Pellib_stop_ftrace),
    CCROW("pellib", Pellib_ftrace_is_set, &Pellib_ftrace_is_set),
    CCROW("pellib", Pellib_traced_funcs, &Pellib_traced_funcs),
    CCROW("pellib", Pellib_set_trace_length, &Pellib_set_trace_length),
    CCROW("pellib", Pellib_get_trace_length, &Pellib_get_trace_length),
    CCROW("pellib", Pellib_start_profile, &Pellib_start_profile),
    CCROW("pellib", Pellib_stop_profile, &Pellib_stop_profile),
    CCROW("pellib", Pellib_clear_profile, &Pellib_clear_profile),
    CCROW("pellib", Pellib_dump_profile, &Pellib_dump_profile),
    CCROW("pellib", Pellib_mtx_dump, &Pellib_mtx_dump),
    CCROW("pellib", Pellib_trace_abort, &Pellib_trace_abort),
    CCROW_END,
};
