// process (redirections and pipes): runs programs from argument vectors with
// standard input from a file, standard output into a file (or the null
// device), and two programs joined by a pipe, waiting for every child. This
// is what the administration helpers need in place of command lines run
// under a shell: no element of a vector is ever parsed again, so a name
// holding blanks, quotes or shell characters stays one argument.
//
// Children start as in wd_proc.h: posix_spawn, a program without '/' looked
// up in PATH (empty elements skipped), nothing but 0-2 inherited, an empty
// signal mask and default dispositions (an ignored SIGINT stays ignored).
// Wait statuses are (exit code & 0xff) << 8; a child killed by a signal
// gives 0xff00. Reports through errno: 1 a program could not be run or a
// file could not be opened, 22 a bad argument, 0 after success.
#pragma once

// Runs argv (argv[0] the program, ended by a null). in_file: standard input
// from that file; out_file: standard output into it, created or truncated;
// null keeps the caller's stream. The child's wait status, or -1.
int process_exec_argv_redirect(char* const argv[], const char* in_file, const char* out_file);

// The descriptor forms: in_fd becomes the child's standard input and out_fd
// its standard output (-1 keeps the caller's stream). The descriptors stay
// the caller's, open, whatever the outcome; the children get them only as 0
// and 1. Otherwise as the name forms above and below, which wrap them.
int process_exec_argv_redirect_fd(char* const argv[], int in_fd, int out_fd);
int process_exec_pipe_fd(char* const first[], char* const second[], int in_fd, int out_fd,
                         int statuses[2]);

// Runs first | second: first reads in_file (or the caller's input), second
// writes out_file (or the caller's output). statuses (may be null) receives
// each child's wait status, -1 for one that did not start. Returns 0 when
// both exited 0, else the status of the first stage that did not (or -1
// when a stage could not be started; a started stage is still waited for).
int process_exec_pipe(char* const first[], char* const second[], const char* in_file,
                      const char* out_file, int statuses[2]);

// The command-line form of a pipeline for display only: each element quoted
// as the command lines of process_create_command, "<" and the input file,
// "|" between the stages, ">" and the output file. second, in_file and
// out_file may be null. Valid until the next call.
const char* process_pipeline_display(char* const first[], char* const second[], const char* in_file,
                                     const char* out_file);
