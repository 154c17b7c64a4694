// Checked descriptor I/O for the compression stand-ins: reads that retry on
// EINTR, writes that finish or say why, and a final close that is checked
// (a full disk may only show there).
#pragma once

#include <cerrno>
#include <cstddef>

namespace vrxzip {

// Bytes read (0 at end of input), or -1 with errno.
long read_some(int fd, unsigned char* buf, std::size_t size);
// Writes every byte; on failure prints "<who>: write error: <reason>".
bool write_all(int fd, const unsigned char* buf, std::size_t size, const char* who);
// Closes standard output; on failure (some file systems report a full disk
// only here) prints the reason.
bool close_out(int fd, const char* who);

}  // namespace vrxzip
