// Fuzz target of the RFC datagram reader: each input, after one flag byte
// (bit 0: sent from 127.0.0.2 rather than 127.0.0.1), is sent as one
// datagram, "@@@@@" replaced by the sending port, to the layer's own port
// on loopback and read by rfc_read_udp. A call waits for reply 7 from a
// socket of this process. Checked: only whole frames are dispatched, none
// from 127.0.0.2; a reply is filed only from the call's destination; a
// served request's record holds what the handler checks. Numbered requests
// are not served, so no answer leaves for a fuzzed address.
//
// The replay test includes this file with VRX_RFCUDP_REPLAY defined.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rfc/rfc/rfc_call.h"
#include "rfc/rfc/rfc_trust.h"
#include "rfc/rfc/rfc_xport.h"
#include "rfc_fuzz_layer.h"

namespace vrx_fuzz {

namespace rfcudp_impl {

struct Sender {
    int sock = -1;
    int port = 0;
};

inline Sender sender_on(const char* ip) {
    Sender s;
    s.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    socklen_t l = sizeof a;
    if (s.sock < 0 || bind(s.sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s.sock, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
        if (s.sock >= 0) close(s.sock);
        return {};
    }
    s.port = ntohs(a.sin_port);
    return s;
}

inline std::string g_fault;
inline int g_dest_port = 0;
inline size_t g_hits = 0;  // datagrams dispatched, for the replay test

}  // namespace rfcudp_impl

inline std::string rfcudp_check(const uint8_t* data, size_t size) {
    using namespace rfcudp_impl;
    if (!layer_started() || size == 0) return {};
    static const Sender here = sender_on("127.0.0.1");
    static const Sender other = sender_on("127.0.0.2");
    if (here.sock < 0 || other.sock < 0) return {};
    Quiet quiet;
    const Sender& from = (data[0] & 1) != 0 ? other : here;
    g_fault.clear();
    g_dest_port = here.port;
    const std::string dest = "dest:" + std::to_string(here.port) + ":127.0.0.1";
    rfc_allow_replies(dest.c_str(), 7);
    rfc_set_dispatch([](RfcConn* e, const char* m, size_t len, const RfcSource& src, int* bad) {
        ++g_hits;
        if (!whole_frame(m, len)) g_fault = "a part datagram was dispatched";
        RfcMsgView v;
        const bool parsed = rfc_parse_msg(m, len, &v) != 0;
        emi_clear(0);
        if (src.ip != 0x7F000001u) g_fault = "a datagram from another host was dispatched";
        if (parsed && v.type == "request" && v.seq != 0) return 1;
        const int before = rfc_count_replies(7);
        const int r = recv_msg(e, m, len, src, bad);
        if (rfc_count_replies(7) > before && (src.ip != 0x7F000001u || src.port != g_dest_port)) {
            g_fault = "a reply from elsewhere was filed";
        }
        return r;
    });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(Rfc_get_addr_port(Rfc_self_addr())));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // "@@@@@" stands for the sending port, which no input can know, in five
    // digits so that the frame's length still holds.
    std::string d(reinterpret_cast<const char*>(data + 1), size - 1);
    char port[8];
    std::snprintf(port, sizeof port, "%05d", from.port);
    for (size_t at; (at = d.find("@@@@@")) != std::string::npos;) d.replace(at, 5, port);
    d.resize(std::min(d.size(), RFC_UDP_MAX + 8));
    if (sendto(from.sock, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >=
        0) {
        rfc_read_udp();
    }
    rfc_set_dispatch(nullptr);
    rfc_delete_replies(7);
    if (g_fault.empty() && !g_handler_fault.empty()) g_fault = g_handler_fault;
    g_handler_fault.clear();
    emi_clear(0);
    // Answers to unnumbered requests are not sent; drop whatever came back.
    char buf[2048];
    while (recv(here.sock, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    while (recv(other.sock, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    return g_fault;
}

}  // namespace vrx_fuzz

#ifndef VRX_RFCUDP_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string err = vrx_fuzz::rfcudp_check(data, size);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::abort();
    }
    return 0;
}
#endif
