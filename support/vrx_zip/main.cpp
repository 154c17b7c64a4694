// vrx_zip: the compressor that pack runs. Deflates standard input to
// standard output as one gzip member (RFC 1952) through zlib. The header
// carries mtime 0, no name and OS 3, so equal input gives equal bytes; the
// counterpart is vrx_unzip, and any gzip reader (bsdtar included) undoes it.
//
//   vrx_zip [-1..-9]      (no level means -6)
//
// Exit 0, or 1 with a message: a bad command line, a read or write error, or
// a failed final close (a full disk, a reader gone away).
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "vrx_zip/zip_io.h"

namespace {

int usage() {
    std::fputs("usage: vrx_zip [-1..-9]\n", stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int level = 6;
    if (argc > 2) return usage();
    if (argc == 2) {
        const char* a = argv[1];
        if (a[0] != '-' || a[1] < '1' || a[1] > '9' || a[2] != '\0') return usage();
        level = a[1] - '0';
    }
    // A reader that goes away must give exit 1 with a message, not a signal.
    std::signal(SIGPIPE, SIG_IGN);

    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::fputs("vrx_zip: cannot start the compressor\n", stderr);
        return 1;
    }
    gz_header head{};
    head.time = 0;
    head.os = 3;
    deflateSetHeader(&zs, &head);

    static unsigned char in[1 << 16];
    static unsigned char out[1 << 16];
    int rc = 0;
    for (bool done = false; !done && rc == 0;) {
        long got = vrxzip::read_some(0, in, sizeof in);
        if (got < 0) {
            std::fprintf(stderr, "vrx_zip: read error: %s\n", std::strerror(errno));
            rc = 1;
            break;
        }
        done = got == 0;
        zs.next_in = in;
        zs.avail_in = static_cast<uInt>(got);
        int flush = done ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = out;
            zs.avail_out = sizeof out;
            int z = deflate(&zs, flush);
            if (z == Z_STREAM_ERROR) {
                std::fputs("vrx_zip: compressor error\n", stderr);
                rc = 1;
                break;
            }
            if (!vrxzip::write_all(1, out, sizeof out - zs.avail_out, "vrx_zip")) {
                rc = 1;
                break;
            }
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    if (!vrxzip::close_out(1, "vrx_zip")) rc = 1;
    return rc;
}
