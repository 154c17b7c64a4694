// Stream helpers shared by the object-file readers and writers: exact reads,
// the bytes left in a stream (checked before anything is allocated), and
// strict decimal fields of archive headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/os/mfil.h"

namespace objio {

// True when exactly n bytes were read.
bool read_exact(MFIL* s, void* buf, size_t n);
// True when exactly n bytes were written.
bool write_exact(MFIL* s, const void* buf, size_t n);
// Bytes between the position and the end; -1 when the stream cannot tell.
int64_t bytes_left(MFIL* s);
// Total length of the stream; -1 when it cannot tell.
int64_t stream_size(MFIL* s);
// A decimal field of digits followed only by blanks (at least one digit);
// false for anything else or a value above INT32_MAX.
bool parse_decimal(std::string_view field, int64_t* out);
// The mode for writing a library: memory files know "w" only.
const char* write_mode(const char* path);

}  // namespace objio
