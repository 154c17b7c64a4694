// The Wendal layer's debug trace: lines appended to WD.LOG in the private
// temporary directory, only while the trace is on (VRX_DEBUG set at the
// first use, or wendal_SetDebug). The trace may hold whole command lines, so
// the file is the owner's alone (0600) and never followed through a link.
#pragma once

int wendal_IsDebug();
void wendal_SetDebug();

// Writes "hh:mm:ss: <message>" (at most 4086 characters of message). The
// message-box flag is accepted and ignored: nothing ever waits for a user.
void wendal_Trace(int msgbox, const char* format, ...) __attribute__((format(printf, 2, 3)));

namespace wendal {
void trace_reset_for_tests();
}
