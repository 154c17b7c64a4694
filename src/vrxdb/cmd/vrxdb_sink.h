// The administration command's two message sinks and the streams they write
// to. The split sink sends plain messages to the output stream and the rest
// to the error stream (backup's /outfile points both at one file); the
// stderr sink sends everything to standard error, for the subcommands whose
// standard output or input carries data. Both flush after every message, so
// the lines of the children that later run come after vrxdb's own.
#pragma once

#include <cstdio>

#include "foundation/os/msg.h"

void vrxdb_set_streams(FILE* out, FILE* err);
FILE* vrxdb_out_stream();
FILE* vrxdb_err_stream();

void vrxdb_print_split(const void* text, unsigned int type);
void vrxdb_print_stderr(const void* text, unsigned int type);

// Msg_SetOutput with a record of what a subcommand installed (NULL: none).
void vrxdb_install_sink(Msg_Output_t sink);
Msg_Output_t vrxdb_installed_sink();

void vrxdb_sink_reset_for_tests();
