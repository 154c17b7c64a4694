// Checked descriptor I/O shared by vrx_zip and vrx_unzip (see zip_io.h).
#include "vrx_zip/zip_io.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vrxzip {

// A signal that interrupts the read only restarts it; other errors return -1 with errno untouched
// for the caller's message.
long read_some(int fd, unsigned char* buf, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

bool write_all(int fd, const unsigned char* buf, std::size_t size, const char* who) {
    while (size > 0) {
        // write may take only part of the buffer, so the loop moves on by n and tries again with
        // the rest.
        ssize_t n = ::write(fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so it is reported as EIO instead of a stale code.
            std::fprintf(stderr, "%s: write error: %s\n", who, std::strerror(n < 0 ? errno : EIO));
            return false;
        }
        buf += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool close_out(int fd, const char* who) {
    // EINTR counts as closed: Linux has already released the descriptor, and a second close could
    // hit another one.
    if (::close(fd) != 0 && errno != EINTR) {
        std::fprintf(stderr, "%s: write error: %s\n", who, std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace vrxzip
