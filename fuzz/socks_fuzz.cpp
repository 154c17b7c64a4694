// Fuzz target of the SOCKS replies: a proxy on loopback that answers each
// connection with the input's bytes (after one byte choosing the setting:
// SOCKS4, SOCKS5, SOCKS5 with user and password, or 4 falling back to 5)
// and then closes. The connect must end with a usable socket or none;
// SOCKS4 succeeds only on its grant byte.
//
// The replay test includes this file with VRX_SOCKS_REPLAY defined.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rfc/rfc/rfc_init.h"
#include "rfc/rfc/rfc_socks.h"
#include "rfc/rfc/rfc_xport.h"
#include "rfc_fuzz_layer.h"

namespace vrx_fuzz {

namespace socks_impl {

inline int g_listener = -1;
inline int g_port = 0;
inline std::string g_answer;
inline std::vector<int> g_accepted;
inline size_t g_hits = 0;  // connects through the proxy, for the replay test

inline bool proxy_listening() {
    if (g_listener >= 0) return true;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
        if (s >= 0) close(s);
        return false;
    }
    g_listener = s;
    g_port = ntohs(a.sin_port);
    return true;
}

// Connects for real, then the proxy's side answers at once and closes its
// writing half, so no read waits.
inline int connect_and_answer(int s, const sockaddr_in& to) {
    const int flags = fcntl(s, F_GETFL);
    fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
    const int r = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const int err = errno;
    fcntl(s, F_SETFL, flags);
    if (r != 0) {
        errno = err;
        return r;
    }
    const int a = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (a >= 0) {
        g_accepted.push_back(a);
        if (!g_answer.empty()) send(a, g_answer.data(), g_answer.size(), MSG_NOSIGNAL);
        shutdown(a, SHUT_WR);
    }
    return 0;
}

}  // namespace socks_impl

inline std::string socks_check(const uint8_t* data, size_t size) {
    using namespace socks_impl;
    if (size == 0 || size > 4096 || !layer_started() || !proxy_listening()) return {};
    Quiet quiet;
    g_answer.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    RfcProxy px;
    px.ip = "127.0.0.1";
    px.port = g_port;
    switch (data[0] % 4) {
        case 0:
            px.kind = 2;
            break;
        case 1:
            px.kind = 3;
            break;
        case 2:
            px.kind = 3;
            px.user = "user";
            std::strncpy(px.password, "secret", sizeof px.password - 1);
            break;
        default:
            px.kind = 1;
            break;
    }
    rfc_set_connect_seam(connect_and_answer);
    int sock = rfc_create_socket(1, 0);
    std::string fault;
    if (sock >= 0) {
        int err = 0;
        sockaddr_in slot{};
        // A TEST-NET destination: nothing is sent there, only to the proxy.
        const int ok = do_connect(&slot, &sock, "192.0.2.1", 7000, px, &err);
        if (ok) ++g_hits;
        if (ok && sock < 0) fault = "connected without a socket";
        if (ok && px.kind == 2 && (g_answer.size() < 2 || g_answer[1] != 90)) {
            fault = "SOCKS4 connected without its grant";
        }
        if (sock >= 0) close(sock);
    }
    rfc_set_connect_seam(nullptr);
    for (int a : g_accepted) close(a);
    g_accepted.clear();
    emi_clear(0);
    return fault;
}

}  // namespace vrx_fuzz

#ifndef VRX_SOCKS_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string err = vrx_fuzz::socks_check(data, size);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::abort();
    }
    return 0;
}
#endif
