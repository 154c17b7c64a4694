// The script I/O library's stream layer: handles through the C-call stream
// table, and one buffer over descriptor 0 that every read of standard input
// goes through, so no read loses bytes another has buffered.
#pragma once

#include <cstdio>
#include <string>

namespace pelio_stream {
// The stream of a handle (1-3 are the standard streams); nil when not live.
FILE* get(int h);
// Up to max bytes of one line, the line end included; false at the end or
// for a handle not live.
bool read_line(int h, size_t max, std::string* out);
// Up to count bytes: what one read returns for standard input, up to count
// or the end for other streams; the buffer grows as data arrives.
bool read_bytes(int h, size_t count, std::string* out);
// Standard input's buffer: bytes already taken from descriptor 0.
std::string& stdin_buffer();
// Reads once from descriptor 0 into the buffer; the bytes read, 0 at the
// end, -1 on error.
long fill_stdin();
void reset_for_tests();
}  // namespace pelio_stream
