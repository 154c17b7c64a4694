// The script library's running of other programs: captured runs, waits,
// background starts with redirected output, waits that serve remote calls,
// and callbacks for signals and child exits. No function here names a
// command interpreter: a command line is split into words, its first word
// found in PATH.
#pragma once

#include <cstdint>

#include "pel/ccall/ccw.h"

// Background start options.
enum : int32_t {
    PELLIB_OPT_INHERIT = 0x1,
    PELLIB_OPT_APPEND = 0x2,
    PELLIB_OPT_SHOW = 0x100,
    PELLIB_OPT_HIDE = 0x200,
    PELLIB_OPT_DAEMON = 0x10000,
};

// The option bits of the named options (whole, case-sensitive; others are
// ignored).
int32_t pellib_async_option(const char* const* names, int32_t count);
// The Wendal start flags of option bits: window value in the low byte
// (0 for "hide" without "show", else 5), 0x1000 for "inherit".
int pellib_async_flags(int32_t options);
// Prints "<name>: Cannot execute command '<cmd>'" and the system's error
// text on standard error.
void pellib_perror_exec(const char* name, const char* command);

const char* Pellib_exec_cmd(const char* command);
const char* Pellib_exec_cmd_input(const char* command, const char* input);
int32_t Pellib_exec_pipe(const char* command, const char* text);
int32_t Pellib_exec_system(const char* command);
int32_t Pellib_exec_system_hide(const char* command);
int32_t Pellib_exec_system2(const char* command);
const char* Pellib_exec_sync(const char* program, CCallStrArray args);
int32_t Pellib_exec_async(const char* program, CCallStrArray args, const char* out,
                          const char* err);
int32_t Pellib_exec_async_daemon(const char* program, CCallStrArray args, const char* out,
                                 const char* err);
int32_t Pellib_exec_async_append(const char* program, CCallStrArray args, const char* out,
                                 const char* err);
int32_t Pellib_exec_async_hide(const char* program, CCallStrArray args, const char* out,
                               const char* err);
int32_t Pellib_exec_async_ex(const char* program, CCallStrArray args, const char* out,
                             const char* err, CCallStrArray options);
int32_t Pellib_exec_async_str(const char* command, const char* out, const char* err);
int32_t Pellib_exec_serial(const char* program, CCallStrArray args, const char* out,
                           const char* err);
int32_t Pellib_exec_serial_append(const char* program, CCallStrArray args, const char* out,
                                  const char* err);
void Pellib_signal_notify(int32_t sig, const char* module, const char* function);
void Pellib_process_notify(int32_t pid, const char* module, const char* function);

extern const CCALL_ENTRY pellib_run_rows[];
