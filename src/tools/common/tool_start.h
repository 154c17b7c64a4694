// The one start-up path of every database tool: the tools' run-time
// profile, the program name as called, SIGPIPE ignored, the message sink
// the tool needs and the socket layer started. Exit statuses go through
// tool_exit so they fit Linux's 8-bit status.
#pragma once

enum ToolSink {
    TOOL_SINK_STDERR = 0,   // every message on standard error (data on stdout/stdin)
    TOOL_SINK_DEFAULT = 1,  // message output's default sink
};

void tool_start(int argc, char** argv, ToolSink sink);

// argv[0] as the program was called; "" before tool_start.
const char* tool_program_name();

// The status for exit() or main's return.
int tool_exit(int result);
