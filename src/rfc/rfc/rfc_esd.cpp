// Engine start daemon frames. Reads take exactly the bytes a frame
// announces within a time limit on the injectable clock, and the length
// field must be eight digits, so a bad or short frame fails cleanly; the
// body never overruns the caller's buffer.
#include "rfc/rfc/rfc_esd.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/wendal/wd_clock.h"

namespace {

constexpr size_t kHeader = 16;
constexpr int kSendRetries = 30;

// The count sent, or -1 after an error with nothing sent.
long send_all(int sock, const char* p, size_t n, int* err) {
    size_t off = 0;
    int waits = 0;
    while (off < n) {
        const ssize_t r = send(sock, p + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            off += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++waits <= kSendRetries) {
            pollfd pf{sock, POLLOUT, 0};
            poll(&pf, 1, 1000);
            continue;
        }
        *err = r < 0 ? errno : EPIPE;
        return off > 0 ? static_cast<long>(off) : -1;
    }
    return static_cast<long>(off);
}

// Exactly n bytes: n, the count before the peer closed, or -1.
long recv_exact(int sock, char* p, size_t n) {
    const int64_t deadline = wendal::now_ms() + ESD_READ_MS;
    size_t off = 0;
    while (off < n) {
        const ssize_t r = recv(sock, p + off, n - off, MSG_DONTWAIT);
        if (r > 0) {
            off += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) return static_cast<long>(off);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return off > 0 ? static_cast<long>(off) : -1;
        const int64_t left = deadline - wendal::now_ms();
        if (left <= 0) return off > 0 ? static_cast<long>(off) : -1;
        wendal::wait_fd_ms(sock, static_cast<int>(std::min<int64_t>(left, 1000)));
    }
    return static_cast<long>(off);
}

}  // namespace

int esd_send_msg(int sock, const char* tag, const void* body, size_t len) {
    char header[kHeader + 1];
    if (tag == nullptr || std::strlen(tag) != 8 || len > 99999999) return 0;
    std::snprintf(header, sizeof header, "%s%08zu", tag, len);
    int err = 0;
    if (send_all(sock, header, kHeader, &err) != static_cast<long>(kHeader)) {
        std::fprintf(stderr, "failed to send header '%s', (%d)\n", header, err);
        return 0;
    }
    if (len > 0 &&
        send_all(sock, static_cast<const char*>(body), len, &err) != static_cast<long>(len)) {
        std::fprintf(stderr, "failed to send message of length %d, (%d)\n", static_cast<int>(len),
                     err);
        return 0;
    }
    return 1;
}

int esd_send_str(int sock, const char* tag, const char* text) {
    const char* t = text != nullptr ? text : "";
    return esd_send_msg(sock, tag, t, std::strlen(t));
}

int esd_recv_frame(int sock, char* tag, char* body, size_t size, size_t* len, const char* label) {
    const char* l = label != nullptr ? label : "";
    if (len != nullptr) *len = 0;
    if (size > 0) body[0] = '\0';
    char header[kHeader];
    const long got = recv_exact(sock, header, kHeader);
    if (got != static_cast<long>(kHeader)) {
        std::fprintf(stderr, "vrx_esd %s, get message length bytes failed, rc = %d\n", l,
                     static_cast<int>(got));
        return 0;
    }
    size_t b = 0;
    for (size_t i = 8; i < kHeader; ++i) {
        if (header[i] < '0' || header[i] > '9') {
            std::fprintf(stderr, "vrx_esd %s, bad message length '%.8s'\n", l, header + 8);
            return 0;
        }
        b = b * 10 + static_cast<size_t>(header[i] - '0');
    }
    if (b + 1 > size) {
        std::fprintf(stderr, "vrx_esd %s, message length %d too long\n", l, static_cast<int>(b));
        return 0;
    }
    std::memcpy(tag, header, 8);
    tag[8] = '\0';
    if (b > 0) {
        const long r = recv_exact(sock, body, b);
        if (r != static_cast<long>(b)) {
            std::fprintf(stderr, "vrx_esd %s, rc = %d\n", l, static_cast<int>(r));
            std::memset(body, 0, b);
            return 0;
        }
    }
    body[b] = '\0';
    if (len != nullptr) *len = b;
    return 1;
}

int esd_recv_msg(int sock, char* body, size_t size, size_t* len, const char* label) {
    char tag[17];
    return esd_recv_frame(sock, tag, body, size, len, label);
}
