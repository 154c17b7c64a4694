// The engine's main function: prepares the process, loads the libraries
// named on the command line, registers the request handler, points the
// session at a database folder and runs one script function, whose result
// becomes the exit status. vrx_eng's main only calls pelintr_main, so tests
// can run the steps in-process too.
#pragma once

// The exit status (0-255).
int pelintr_main(int argc, char** argv);

// The memory contexts' retry callback: retries one allocation every 10
// seconds for about five minutes, then lets it fail.
int pelintr_out_of_memory();

// The command line's trace switch: 1 once -t was given.
int pelintr_trace_switch();

// Tests: forgets the trace switch and the out-of-memory episode.
void pelintr_reset_for_tests();
