// Message output: the printf-style entry through which the platform code and
// the tools print user-facing messages. A message is formatted once and handed
// whole to one replaceable sink, which picks stream and prefix by type.
//
// Types 0-5 carry 8-bit (UTF-8) text: 0 debug (standard error, only when
// VRX_DEBUG was set at the first message), 1 plain on standard output,
// 2 "WARNING:  ", 3 "ERROR:  ", 4 "FATAL ERROR:  " and 5 plain, all on
// standard error. Types 6-11 are the same six for char16_t text; the sink
// receives a `const char16_t*` through the same pointer and the default sink
// writes it as UTF-8. No newline is added.
#pragma once

#include <cstddef>
#include <cstdint>

// The text points at char for types 0-5 (and any unknown type), at char16_t
// for types 6-11. It has been formatted already: a sink never uses it as a
// format again.
using Msg_Output_t = void (*)(const void* text, unsigned int type);

enum : unsigned int {
    MSG_DEBUG = 0,
    MSG_PLAIN = 1,
    MSG_WARNING = 2,
    MSG_ERROR = 3,
    MSG_FATAL = 4,
    MSG_STDERR = 5,
    MSG_WIDE = 6,  // add to a narrow type for its wide twin
};

// Formats with printf rules and sends (text, type) to the current sink. The
// type is passed through unchecked. Formats are string literals of our code.
void Msg_Print(unsigned int type, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The same for a 16-bit format. Conversions follow printf, with %s and %c
// taking char16_t text (as the wide printf family does) and %hs a narrow
// UTF-8 text.
void Msg_PrintW(unsigned int type, const char16_t* format, ...);

// Replaces the current sink; a null sink restores the default.
void Msg_SetOutput(Msg_Output_t sink);

// The default sink. Flushes standard output and then standard error after
// every message.
void Msg_DefaultOutput(const void* text, unsigned int type);

// Sends a text file through the sink in pieces of 1025 bytes: full pieces go
// as type 1 (caller's type 1) or 5, the last piece with the caller's type.
void Msg_PrintFile(unsigned int type, const char* filename);

// The same for a file of 16-bit (UTF-16LE) characters, in pieces of 1025
// characters.
void Msg_PrintFileW(unsigned int type, const char* filename);

namespace msg {
// Test hooks: replace the heap used for message buffers (null restores
// malloc/free), and forget the sink, the allocator and the latched debug flag.
using Alloc_t = void* (*)(size_t);
using Free_t = void (*)(void*);
void set_allocator(Alloc_t alloc, Free_t free);
void reset_for_tests();
}  // namespace msg
