// Fuzz target of the frames the key helper speaks on its pipes (five
// decimal digits, then the bytes): the input, after one byte that picks
// the reader's buffer size, is what the helper wrote before it closed its
// end; frames are read until a read fails. Each frame must fit its buffer
// and, written again, give back the bytes it was read from.
//
// The replay test includes this file with VRX_JAVAPIPE_REPLAY defined.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rfc/crypt/crypt.h"
#include "rfc_fuzz_layer.h"

namespace vrx_fuzz {

namespace javapipe_impl {

inline size_t g_hits = 0;  // frames read, for the replay test
constexpr size_t kSizes[] = {0, 1, 4, 64, 512, 4096, 99999};

inline std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

}  // namespace javapipe_impl

inline std::string javapipe_check(const uint8_t* data, size_t size) {
    using namespace javapipe_impl;
    // A pipe holds 64 KiB: the writer must not wait for the reader.
    if (size == 0 || size > 60000) return {};
    Quiet quiet;
    const size_t cap = kSizes[data[0] % (sizeof kSizes / sizeof kSizes[0])];
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return {};
    if (pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(in[0]);
        close(in[1]);
        return {};
    }
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string fault;
    if (write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size())) {
        close(in[1]);
        in[1] = -1;
        std::vector<unsigned char> buf(cap + 1, 0x5A);
        std::string again;
        for (int frames = 0; frames < 64 && fault.empty(); ++frames) {
            size_t n = cap;
            if (!crypt_read_msg(in[0], buf.data(), &n)) break;
            ++g_hits;
            if (n > cap) fault = "frame longer than its buffer";
            if (buf[cap] != 0x5A) fault = "read past the buffer";
            if (fault.empty() && !crypt_write_msg(out[1], buf.data(), n)) fault = "rewrite failed";
            again += drain(out[0]);
        }
        if (fault.empty() && input.compare(0, again.size(), again) != 0) {
            fault = "a frame written again differs from what was read";
        }
    }
    for (int fd : {in[0], in[1], out[0], out[1]}) {
        if (fd >= 0) close(fd);
    }
    return fault;
}

}  // namespace vrx_fuzz

#ifndef VRX_JAVAPIPE_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string err = vrx_fuzz::javapipe_check(data, size);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::abort();
    }
    return 0;
}
#endif
