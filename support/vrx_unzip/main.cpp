// vrx_unzip: the decompressor that unpack runs. Inflates gzip members
// (RFC 1952) from standard input to standard output through zlib, one after
// another as `gzip -d` reads concatenated members.
//
//   vrx_unzip             (no arguments)
//
// Exit 0, or 1 with a message: an argument, empty input, a bad header, a cut
// stream, a wrong CRC or length, trailing bytes that are not a member, or a
// read, write or close error.
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "vrx_zip/zip_io.h"

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "vrx_unzip: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char**) {
    if (argc != 1) {
        std::fputs("usage: vrx_unzip\n", stderr);
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);

    z_stream zs{};
    // 15 + 16: gzip wrapping only, so a zlib or raw stream is refused.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return fail("cannot start the decompressor");

    static unsigned char in[1 << 16];
    static unsigned char out[1 << 16];
    bool any_input = false;
    bool in_member = false;  // bytes of a member seen and its end not yet reached
    int rc = 0;
    for (;;) {
        long got = vrxzip::read_some(0, in, sizeof in);
        if (got < 0) {
            std::fprintf(stderr, "vrx_unzip: read error: %s\n", std::strerror(errno));
            rc = 1;
            break;
        }
        if (got == 0) {
            if (!any_input)
                rc = fail("empty input");
            else if (in_member)
                rc = fail("unexpected end of input");
            break;
        }
        any_input = true;
        zs.next_in = in;
        zs.avail_in = static_cast<uInt>(got);
        while (zs.avail_in > 0 && rc == 0) {
            in_member = true;
            zs.next_out = out;
            zs.avail_out = sizeof out;
            int z = inflate(&zs, Z_NO_FLUSH);
            if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) {
                rc = fail(zs.msg ? zs.msg : "corrupt input");
                break;
            }
            if (!vrxzip::write_all(1, out, sizeof out - zs.avail_out, "vrx_unzip")) {
                rc = 1;
                break;
            }
            if (z == Z_STREAM_END) {
                // The member and its trailer are whole; what follows must be
                // another member.
                in_member = false;
                inflateReset(&zs);
            }
        }
        if (rc != 0) break;
        // Output still pending inside zlib for this input.
        while (in_member && rc == 0) {
            zs.next_out = out;
            zs.avail_out = sizeof out;
            int z = inflate(&zs, Z_NO_FLUSH);
            if (z == Z_BUF_ERROR) break;
            if (z != Z_OK && z != Z_STREAM_END) {
                rc = fail(zs.msg ? zs.msg : "corrupt input");
                break;
            }
            if (!vrxzip::write_all(1, out, sizeof out - zs.avail_out, "vrx_unzip")) rc = 1;
            if (z == Z_STREAM_END) {
                in_member = false;
                inflateReset(&zs);
            }
            if (zs.avail_out != 0) break;
        }
        if (rc != 0) break;
    }
    inflateEnd(&zs);
    if (!vrxzip::close_out(1, "vrx_unzip")) rc = 1;
    return rc;
}
