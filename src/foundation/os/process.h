// process: builds quoted command lines and runs them, waiting for the child:
// plainly, with its output in files, capturing its output, or from an
// argument vector. Children never go through a shell (see wd_proc.h).
// Reports through errno: 3 a command line that does not fit the buffer, 1 a
// program that could not be run, 0 after success; a child's own failure is
// only in its wait status ((exit code & 0xff) << 8).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>

// Writes the program (joined to directory when one is given) and each
// argument, quoted and separated by one blank, into buffer. Null with errno
// 3 when the quoted text would not fit; nothing is then written.
char* process_create_command(char* buffer, std::size_t size, const char* directory,
                             const char* program, std::span<const char* const> args);
char* process_create_command(char* buffer, std::size_t size, const char* directory,
                             const char* program, std::initializer_list<const char*> args);

int process_exec_system(const char* command_line);
// Both files are created or truncated; the same name shares one file.
int process_exec_system_redirect(const char* command_line, const char* out_file,
                                 const char* err_file);
// argv[0] is the program; the vector ends with a null.
int process_exec_argv(char* const argv[]);
// The output, also kept as the last captured output until the next call.
const char* process_exec_capture(const char* command_line);
