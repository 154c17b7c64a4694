// Fuzz target of the engine start daemon's frames, both directions: the
// input, after one byte that picks the reader's buffer size and whether
// the tag is kept, arrives on a socket whose writer then closes, and is
// read frame by frame until a read fails. Every frame read must fit its
// buffer, only a frame that does not fit is refused as too long, and
// sending it again must give back the bytes it was read from.
//
// The replay test includes this file with VRX_ESDFRAME_REPLAY defined.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rfc/rfc/rfc_esd.h"
#include "rfc_fuzz_layer.h"

namespace vrx_fuzz {

namespace esdframe_impl {

// The sizes the handshake and the daemon read into, and a few edges.
inline size_t g_hits = 0;  // frames read, for the replay test
constexpr size_t kSizes[] = {1, 2, 16, 17, 256, 1024, 1025, 4096, 65536};

inline std::string drain(int s) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace esdframe_impl

inline std::string esdframe_check(const uint8_t* data, size_t size) {
    using namespace esdframe_impl;
    if (size == 0 || size > 100000) return {};
    Quiet quiet;
    const size_t cap = kSizes[(data[0] & 0x7F) % (sizeof kSizes / sizeof kSizes[0])];
    const bool with_tag = (data[0] & 0x80) != 0;
    int in[2], out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return {};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
        close(in[0]);
        close(in[1]);
        return {};
    }
    std::string fault;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (send(in[1], input.data(), input.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(input.size())) {
        shutdown(in[1], SHUT_WR);
        std::vector<char> body(cap + 8, '\x5A');
        std::string again;
        for (int frames = 0; frames < 64 && fault.empty(); ++frames) {
            char tag[17];
            std::memset(tag, '\x5A', sizeof tag);
            size_t len = 12345;
            const int r = with_tag ? esd_read_frame(in[0], tag, body.data(), cap, &len)
                                   : esd_recv_msg(in[0], body.data(), cap, &len, "fuzz");
            if (r == ESD_FRAME_TOO_LONG && len + 1 <= cap) fault = "a fitting frame refused";
            if (r != ESD_FRAME_OK && body[cap] != '\x5A') fault = "read past the buffer";
            if (r != ESD_FRAME_OK) break;
            ++g_hits;
            if (len + 1 > cap || body[len] != '\0') fault = "frame body outside its buffer";
            if (body[cap] != '\x5A') fault = "read past the buffer";
            if (with_tag && (tag[8] != '\0' || std::strlen(tag) > 8)) fault = "tag not ended";
            const std::string t = with_tag ? std::string(tag, 8) : input.substr(again.size(), 8);
            if (t.size() == 8 && fault.empty()) {
                // Tags with a NUL cannot be given to the sender: compare the rest.
                if (t.find('\0') != std::string::npos) break;
                if (!esd_send_msg(out[1], t.c_str(), body.data(), len)) fault = "resend failed";
                again += drain(out[0]);
            }
        }
        if (fault.empty() && input.compare(0, again.size(), again) != 0) {
            fault = "a frame resent differs from what was read";
        }
    }
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    return fault;
}

}  // namespace vrx_fuzz

#ifndef VRX_ESDFRAME_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string err = vrx_fuzz::esdframe_check(data, size);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::abort();
    }
    return 0;
}
#endif
