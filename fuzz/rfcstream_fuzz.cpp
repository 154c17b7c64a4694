// Fuzz target of the TCP side of the RFC layer: an accepted peer (a
// socketpair stands in for the TCP socket) whose bytes arrive in chunks the
// fuzzer chooses, through the address-header reader and then read_cmsg,
// with the real dispatcher and serving. Input: one flag byte (bit 0: the
// peer is trusted), then chunks of a length byte (0 means 256) and bytes.
// Checked: only whole frames are dispatched, exactly the bytes after the
// header in their order, and no complete frame is left buffered.
//
// The replay test includes this file with VRX_RFCSTREAM_REPLAY defined.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "foundation/wendal/wd_clock.h"
#include "rfc/rfc/rfc_call.h"
#include "rfc/rfc/rfc_conn.h"
#include "rfc/rfc/rfc_trust.h"
#include "rfc/rfc/rfc_xport.h"
#include "rfc_fuzz_layer.h"

namespace vrx_fuzz {

namespace rfcstream_impl {

struct Run {
    int sock = -1;
    std::string dispatched;
    std::string fault;
};
inline Run* g_run = nullptr;
inline size_t g_hits = 0;  // frames dispatched, for the replay test

inline int index_of(int sock) {
    const RfcState& st = rfc_state();
    for (size_t i = 0; i < st.table.size(); ++i) {
        if (st.table[i].in_use() && st.table[i].sock == sock) return static_cast<int>(i + 1);
    }
    return 0;
}

inline bool pending(int sock) {
    const RfcState& st = rfc_state();
    return std::any_of(st.pending.begin(), st.pending.end(),
                       [sock](const RfcPendingPeer& p) { return p.sock == sock; });
}

inline void discard(int s) {
    char buf[4096];
    while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace rfcstream_impl

inline std::string rfcstream_check(const uint8_t* data, size_t size) {
    using namespace rfcstream_impl;
    if (!layer_started() || size == 0) return {};
    Quiet quiet;
    const bool trusted = (data[0] & 1) != 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return {};
    RfcState& st = rfc_state();
    RfcPendingPeer p;
    p.sock = sv[0];
    p.ip = trusted ? 0x7F000001u : 0x7F000002u;
    p.since_ms = wendal::now_ms();
    st.pending.push_back(p);

    Run run;
    run.sock = sv[0];
    g_run = &run;
    rfc_set_dispatch([](RfcConn* e, const char* m, size_t len, const RfcSource& src, int* bad) {
        if (!whole_frame(m, len)) g_run->fault = "a part frame was dispatched";
        g_run->dispatched.append(m, len);
        ++g_hits;
        return recv_msg(e, m, len, src, bad);
    });

    std::string sent;
    size_t at = 1;
    bool closed = false;
    while (at < size && !closed) {
        size_t n = data[at++];
        if (n == 0) n = 256;
        n = std::min(n, size - at);
        if (send(sv[1], data + at, n, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(n))
            break;
        sent.append(reinterpret_cast<const char*>(data + at), n);
        at += n;
        if (pending(sv[0])) {
            rfc_read_pending(sv[0]);
            if (const int i = index_of(sv[0]); i != 0) rfc_conn_at(i)->peer_ip = p.ip;
        }
        if (const int i = index_of(sv[0]); i != 0) {
            read_cmsg(i);
            const RfcConn* e = rfc_conn_at(i);
            if (index_of(sv[0]) == i && rfc_has_frame(*e))
                run.fault = "a whole frame left buffered";
        }
        closed = !pending(sv[0]) && index_of(sv[0]) == 0;
        discard(sv[1]);
        emi_clear(0);
    }
    // The peer goes: its connection with it.
    shutdown(sv[1], SHUT_WR);
    if (const int i = index_of(sv[0]); i != 0) read_cmsg(i);
    if (pending(sv[0])) rfc_read_pending(sv[0]);
    if (const int i = index_of(sv[0]); i != 0) rfc_close_connection(i);
    closed = !pending(sv[0]) && index_of(sv[0]) == 0;
    if (!closed) run.fault = "the peer's socket outlived its end";
    rfc_set_dispatch(nullptr);
    g_run = nullptr;
    close(sv[1]);
    emi_clear(0);

    if (run.fault.empty() && !g_handler_fault.empty()) run.fault = g_handler_fault;
    g_handler_fault.clear();
    if (!run.fault.empty()) return run.fault;
    // What was dispatched follows the address header, byte for byte.
    int32_t alen = 0;
    if (!run.dispatched.empty()) {
        if (!rfc_check_address_header(sent.data(), sent.size(), &alen)) {
            return "dispatched without an address header";
        }
        const std::string_view after =
            std::string_view(sent).substr(RFC_ADDR_HEADER_LEN + static_cast<size_t>(alen));
        if (after.substr(0, run.dispatched.size()) != run.dispatched) {
            return "dispatched bytes differ from the stream";
        }
    }
    return {};
}

}  // namespace vrx_fuzz

#ifndef VRX_RFCSTREAM_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string err = vrx_fuzz::rfcstream_check(data, size);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::abort();
    }
    return 0;
}
#endif
