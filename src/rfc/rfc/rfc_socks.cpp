// The proxy half of connecting: SOCKS4 and SOCKS5 (with user id and
// password) on the layer's non-blocking stream sockets. Every reply is read
// at its exact length within a time limit on the layer's clock, so a reply
// split across segments reads the same as one and a silent proxy cannot
// hold the wait loop. A failed step says why on standard error.
#define VRX_MODULE_PATH "src/rfc/rfc_socks"
#include "rfc/rfc/rfc_socks.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/wendal/wd_clock.h"
#include "rfc/rfc/rfc_addr.h"
#include "rfc/rfc/rfc_init.h"
#include "rfc/rfc/rfc_xport.h"

namespace {

// Points into the state's own string: use it at once and do not keep it across a change of self.
const char* self() { return rfc_state().self.c_str(); }

// A failed proxy step: shown with or without tracing.
void step_failed(const char* format, ...) __attribute__((format(printf, 1, 2)));
void step_failed(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fflush(stderr);
}

// Waits until the socket is ready for `events` or the step's time is up.
bool wait_ready(int s, short events, int64_t deadline) {
    for (;;) {
        // The remaining time is worked out afresh on each pass and waited for in slices of at most
        // RFC_RETRY_MS. A slice that ends with nothing ready loops again, so only the deadline
        // ends the wait as ETIMEDOUT.
        const int64_t left = deadline - wendal::now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{s, events, 0};
        const int n = rfc_poll_wait(&p, 1, static_cast<int>(std::min<int64_t>(left, RFC_RETRY_MS)));
        if (n < 0) {
            emi_pop(0);
            return false;
        }
        // Ready may also mean an error or a hang-up; the caller's next send or recv finds out
        // which.
        if (n > 0) return true;
    }
}

// All bytes or the count sent before a failure (-1 when none went).
long send_all(int s, const unsigned char* p, size_t n) {
    // One deadline covers the whole buffer, so a peer that accepts a byte at a time cannot stretch
    // the step.
    const int64_t deadline = wendal::now_ms() + RFC_PROXY_STEP_MS;
    size_t off = 0;
    while (off < n) {
        // MSG_DONTWAIT leaves all waiting to wait_ready, where the deadline is kept. MSG_NOSIGNAL
        // makes a closed connection an error return; otherwise SIGPIPE could end the process.
        const ssize_t r = send(s, p + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            off += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_ready(s, POLLOUT, deadline)) {
            continue;
        }
        // A short count is a failure too, so callers compare with the full length: of 9 bytes, 5
        // sent before an error gives 5, and none sent gives -1.
        return off > 0 ? static_cast<long>(off) : -1;
    }
    return static_cast<long>(off);
}

// Exactly n bytes within the step's time: n, 0 when the proxy closed, -1
// on an error or time-out.
long recv_exact(int s, unsigned char* p, size_t n) {
    const int64_t deadline = wendal::now_ms() + RFC_PROXY_STEP_MS;
    size_t off = 0;
    while (off < n) {
        // Asks only for what is still missing: an 8-byte reply that arrives as 3 and 5 bytes takes
        // two passes. Bytes after the reply stay in the socket for its next reader.
        const ssize_t r = recv(s, p + off, n - off, MSG_DONTWAIT);
        if (r > 0) {
            off += static_cast<size_t>(r);
            continue;
        }
        // A close in the middle of a reply also gives 0, not the count read so far.
        if (r == 0) return 0;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(s, POLLIN, deadline)) continue;
        return -1;
    }
    return static_cast<long>(n);
}

// One fixed request and one fixed reply. It leaves the socket open on failure; do_connect decides
// whether to close it or to go on with SOCKS5.
bool socks4(int s, const char* ip, int port) {
    rfc_trace("[%s] connecting to socks 4 proxy %s:%d\n", self(), ip, port);
    in_addr a{};
    if (inet_pton(AF_INET, ip, &a) != 1) {
        // The version 4 request carries an IP only.
        step_failed("[%s] do_connect bad ip address\n", self());
        return false;
    }
    // Version 4, command 1 (connect), then the port with its high byte first: 8080 is 0x1F90 and
    // goes out as 31, 144.
    unsigned char req[9] = {4, 1, static_cast<unsigned char>((port >> 8) & 0xff),
                            static_cast<unsigned char>(port & 0xff)};
    // s_addr is already in network byte order, so its bytes are copied without a swap.
    std::memcpy(req + 4, &a.s_addr, 4);
    // The closing NUL of an empty user id; this request sends no user id even when one is set.
    req[8] = 0;
    const long sent = send_all(s, req, sizeof req);
    if (sent != static_cast<long>(sizeof req)) {
        step_failed("[%s] proxy send rc=%ld failure\n", self(), sent);
        return false;
    }
    unsigned char rep[8];
    const long got = recv_exact(s, rep, sizeof rep);
    if (got != static_cast<long>(sizeof rep)) {
        step_failed("[%s] socks 4 receive rc=%ld failure\n", self(), got);
        return false;
    }
    // 0x5A is the only code that grants the request. The other six bytes are read just to empty
    // the socket of the reply.
    if (rep[0] != 0 || rep[1] != 0x5A) {
        step_failed("[%s] socks 4 receive not 0x5A %.2x\n", self(), rep[1]);
        return false;
    }
    rfc_trace("[%s] socks 4 connected successful\n", self());
    return true;
}

// Up to three exchanges on one connection: the choice of method, the password check if the proxy
// picks it, and the connect request. Each reply must be read whole before the next step, or the
// following one would be read out of place.
bool socks5(int s, const char* dest, int port, const RfcProxy& px) {
    rfc_trace("[%s] connecting to socks 5 proxy %s:%d\n", self(), dest, port);
    // Version 5 with two methods on offer: 0 for no authentication and 2 for user id and password.
    const unsigned char hello[4] = {5, 2, 0, 2};
    if (send_all(s, hello, sizeof hello) != 4) {
        step_failed("[%s] socks 5 send auth failure\n", self());
        return false;
    }
    unsigned char rep[2];
    if (recv_exact(s, rep, 2) != 2 || rep[0] != 5) {
        step_failed("[%s] socks 5 recv auth failure\n", self());
        return false;
    }
    rfc_trace("[%s] socks 5 recv Auth Neogiation protocol=%2X auth=%2X\n", self(), rep[0], rep[1]);
    switch (rep[1]) {
        case 0:
            break;
        case 1:
            step_failed("GSS-API requested but not implemented!\n");
            return false;
        case 2: {
            rfc_trace("[%s] socks 5 server auth is id/password check\n", self());
            // Lengths were bounded to one byte when the settings were read.
            const size_t ulen = px.user.size();
            const size_t plen = std::strlen(px.password);
            std::vector<unsigned char> auth;
            // Reserving the full size keeps the vector from moving as it grows, so the wipe below
            // covers the one buffer this message was built in. User "bob" with password "xyz"
            // makes 3 + 3 + 3 = 9 bytes: 1, 3, bob, 3, xyz.
            auth.reserve(3 + ulen + plen);
            auth.push_back(1);
            auth.push_back(static_cast<unsigned char>(ulen));
            auth.insert(auth.end(), px.user.begin(), px.user.end());
            auth.push_back(static_cast<unsigned char>(plen));
            auth.insert(auth.end(), px.password, px.password + plen);
            const long sent = send_all(s, auth.data(), auth.size());
            // Wiped before the result is looked at, so a failed send clears the password bytes
            // too; the vector keeps its size for the comparison below.
            explicit_bzero(auth.data(), auth.size());
            unsigned char st[2];
            if (sent != static_cast<long>(auth.size()) || recv_exact(s, st, 2) != 2 || st[0] != 1) {
                step_failed("[%s] socks 5 Recv id/pw error\n", self());
                return false;
            }
            rfc_trace("[%s] socks 5 recv id/pws stat protocol=%2X stat=%2X\n", self(), st[0],
                      st[1]);
            if (st[1] != 0) {
                step_failed("[%s] socks 5 id/pw status failure\n", self());
                return false;
            }
            break;
        }
        // The proxy accepts neither of the methods offered.
        case 0xFF:
            step_failed("[%s] socks 5 unsupported authentication\n", self());
            return false;
        default:
            step_failed("[%s] socks 5 protocol error\n", self());
            return false;
    }
    std::vector<unsigned char> req = {5, 1, 0};
    in_addr a{};
    const size_t dlen = std::strlen(dest);
    // A dotted address goes as type 1 with four bytes. Anything else goes as type 3, a length byte
    // and the name, and the proxy resolves it.
    if (inet_pton(AF_INET, dest, &a) == 1) {
        req.push_back(1);
        const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
        req.insert(req.end(), b, b + 4);
    } else {
        // The length has to fit in one byte, and an empty name, which is what do_connect makes of
        // a null ip, has nothing to resolve.
        if (dlen == 0 || dlen > 255) {
            step_failed("[%s] do_connect bad ip address\n", self());
            return false;
        }
        req.push_back(3);
        req.push_back(static_cast<unsigned char>(dlen));
        req.insert(req.end(), dest, dest + dlen);
    }
    req.push_back(static_cast<unsigned char>((port >> 8) & 0xff));
    req.push_back(static_cast<unsigned char>(port & 0xff));
    const long sent = send_all(s, req.data(), req.size());
    rfc_trace("[%s] socks 5 connect cmd rc=%ld protocl=%2x cmd=%2x\n", self(), sent, req[0],
              req[1]);
    if (sent != static_cast<long>(req.size())) {
        step_failed("[%s] socks 5 connect cmd failure\n", self());
        return false;
    }
    unsigned char head[4];
    if (recv_exact(s, head, 4) != 4 || head[0] != 5) {
        step_failed("[%s] socks 5 connect recv failure\n", self());
        return false;
    }
    // This is the proxy's own verdict on reaching the destination; 0 is the only success.
    if (head[1] != 0) {
        step_failed("[%s] proxy reply error %d\n", self(), head[1]);
        return false;
    }
    // The bound address and port follow; their length depends on the type.
    size_t rest = 0;
    if (head[3] == 1) {
        rest = 4 + 2;
    } else if (head[3] == 4) {
        rest = 16 + 2;
    } else if (head[3] == 3) {
        unsigned char n = 0;
        if (recv_exact(s, &n, 1) != 1) {
            step_failed("[%s] socks 5 connect recv failure\n", self());
            return false;
        }
        // A name of 9 bytes leaves 9 + 2 = 11 to read, the 2 being the port.
        rest = static_cast<size_t>(n) + 2;
    } else {
        step_failed("[%s] socks 5 protocol error\n", self());
        return false;
    }
    // Room for the longest case, a 255-byte name and the port. The content is not used, but it
    // must be taken off the socket or it would be read as the first bytes from the destination.
    unsigned char bound[257];
    if (recv_exact(s, bound, rest) != static_cast<long>(rest)) {
        step_failed("[%s] socks 5 connect recv failure\n", self());
        return false;
    }
    rfc_trace("[%s] socks 5 connected successful\n", self());
    return true;
}

// Connects *sock to ip:port directly.
bool plain_connect(sockaddr_in* slot, int sock, const std::string& ip, int port, bool via_proxy,
                   int* err) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) {
        rfc_trace("[%s] do_connect bad ip address\n", self());
        *err = EINVAL;
        return false;
    }
    // Filled in before the attempt, so it holds the address even when the connect fails; through a
    // proxy it is the proxy's address, not the destination's.
    if (slot != nullptr) *slot = to;
    if (!rfc_connect_socket(sock, to, err)) {
        // Only a proxy failure is printed here; a direct one is left to the caller through *err.
        if (via_proxy) std::fprintf(stderr, "CM Korvane: do_connect: %s\n", std::strerror(*err));
        return false;
    }
    return true;
}

// Setting -1 along with the close keeps the caller from closing a descriptor number that may since
// have been given out again.
void drop(int* sock) {
    if (*sock >= 0) close(*sock);
    *sock = -1;
}

}  // namespace

int do_connect(sockaddr_in* slot, int* sock, const char* ip, int port, const RfcProxy& proxy,
               int* err) {
    const std::string dest = ip != nullptr ? ip : "";
    // A local destination is connected to directly whatever the proxy setting. The direct path
    // needs a dotted address, so a name fails there with EINVAL.
    if (proxy.kind == 0 || rfc_ip_is_local(dest.c_str(), true)) {
        return plain_connect(slot, *sock, dest, port, false, err) ? 1 : 0;
    }
    rfc_trace("[%s] do_connect is using proxy\n", self());
    std::string via = proxy.ip;
    in_addr a{};
    if (inet_pton(AF_INET, via.c_str(), &a) != 1) {
        rfc_trace("Proxy is a hostname\n");
        std::vector<std::string> ips;
        std::string canon;
        int herr = 0;
        const RfcResolver& r = rfc_resolver();
        // Only the first address found is used; the others are not tried if it fails.
        if (!r.name_addrs || !r.name_addrs(via, &ips, &canon, &herr) || ips.empty()) {
            rfc_trace("[%s] proxy hostname lookup failed \n", self());
            *err = EHOSTUNREACH;
            return 0;
        }
        via = ips.front();
    }
    // On failure here the socket is not dropped, so it is still the caller's to close.
    if (!plain_connect(slot, *sock, via, proxy.port, true, err)) return 0;
    // Kind 1 tries SOCKS4 first and falls back to SOCKS5, kind 2 stops after SOCKS4, and kind 3
    // skips this block. With kind 1 a host name fails in socks4 before anything is sent and can
    // still succeed through SOCKS5.
    if (proxy.kind == 2 || proxy.kind == 1) {
        if (socks4(*sock, dest.c_str(), port)) return 1;
        if (proxy.kind == 2) {
            drop(sock);
            *err = ECONNREFUSED;
            return 0;
        }
        // The proxy has closed the refused connection: SOCKS5 needs a new one.
        drop(sock);
        *sock = rfc_create_socket(1, 0);
        // *sock now holds a different descriptor from the one passed in, so callers must read it
        // again after the call and not use a saved copy.
        if (*sock < 0) {
            *err = errno;
            return 0;
        }
        if (!plain_connect(slot, *sock, via, proxy.port, true, err)) return 0;
    }
    if (socks5(*sock, dest.c_str(), port, proxy)) return 1;
    // Whatever went wrong in the exchange, a time-out included, is reported as ECONNREFUSED; the
    // detail is only on standard error.
    drop(sock);
    *err = ECONNREFUSED;
    return 0;
}
