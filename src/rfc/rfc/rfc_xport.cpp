// The RFC transport. Sockets are non-blocking and close-on-exec whatever
// the start-up flag says: an accepted socket waits in a bounded pool of its
// own until its address header has arrived, a connection keeps the bytes
// that arrived (never more) until a frame is complete, and sends give up
// after bounded retries. A peer's failure closes that peer's connection; only failures of
// the layer's own sockets and callbacks are reported to the wait.
#define VRX_MODULE_PATH "src/rfc/rfc_xport"
#include "rfc/rfc/rfc_xport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/emi/emi.h"
#include "foundation/wendal/wd_clock.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_addr.h"
#include "rfc/rfc/rfc_call.h"
#include "rfc/rfc/rfc_conn.h"
#include "rfc/rfc/rfc_init.h"
#include "rfc/rfc/rfc_msg.h"
#include "rfc/rfc/rfc_socks.h"
#include "rfc/rfc/rfc_trust.h"

namespace {

// Size of one read from a connection; read_cmsg takes a shorter read as a sign that the kernel's
// buffer is empty.
constexpr size_t kScratch = 65536;
// Writing to a closed peer gives EPIPE instead of a SIGPIPE that would end the process, and a full
// buffer gives EAGAIN instead of blocking.
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
// Bounds on the whole length handed to rfc_xport_send for a connection; a message outside them is
// not sent and the connection is closed.
constexpr size_t kTcpMin = 16;
constexpr size_t kTcpMax = 100000014;

// Points into the layer's state and is good only until the own address changes, so use it at once
// and do not keep it.
const char* self() { return rfc_state().self.c_str(); }

// Takes host byte order, as addresses are kept throughout this layer.
std::string dotted(uint32_t ip) {
    in_addr a{};
    a.s_addr = htonl(ip);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

void peer_of(int sock, uint32_t* ip, uint16_t* port, uint32_t* local) {
    // When a lookup fails its outputs keep their old values, so callers must set them beforehand.
    // rfc_accept starts ip at 0 and takes a 0 afterwards as a sign to use the address from
    // accept4.
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&sin), &len) == 0) {
        *ip = ntohl(sin.sin_addr.s_addr);
        *port = ntohs(sin.sin_port);
    }
    len = sizeof sin;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&sin), &len) == 0) {
        *local = ntohl(sin.sin_addr.s_addr);
    }
}

void no_delay(int sock) {
    const int one = 1;
    // A refusal is reported but the socket is still used: the option only saves small messages
    // from being held back.
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        rfc_push_flush(2, VRX_MODULE_PATH, __LINE__, 6554, {"TCP_NODELAY", sock});
    }
}

// Room freed: accepting goes on when it had stopped.
void resume_accepting() {
    RfcState& st = rfc_state();
    // Acts only if the layer still listens and the listener had been taken out of the watched set,
    // so the usual close passes through without a message.
    if (st.listening && st.list_sock >= 0 && !rfc_set_has(st.watched, st.list_sock)) {
        rfc_set_add(&st.watched, st.list_sock);
        rfc_push_flush(4, VRX_MODULE_PATH, __LINE__, 6527);
    }
}

void drop_pending(size_t i) {
    RfcState& st = rfc_state();
    // Closes the socket and removes its entry, which moves later entries down and invalidates
    // references into the pool. A loop must look at index i again after this call.
    close(st.pending[i].sock);
    st.pending.erase(st.pending.begin() + static_cast<std::ptrdiff_t>(i));
    resume_accepting();
}

// Shown text of a refused header: printable, bounded.
std::string shown(std::string_view text) {
    std::string s(text.substr(0, 640));
    // The result is passed on with c_str(), where a NUL would cut off the rest of the text.
    for (char& c : s) {
        if (c == '\0') c = ' ';
    }
    return s;
}

// Waits for writability before a send retry; false when the wait failed.
bool wait_writable(int sock) {
    pollfd p{sock, POLLOUT, 0};
    // A poll that timed out also counts as true: the caller then tries the send again, and its
    // retry counter sets the limit.
    return rfc_poll_wait(&p, 1, RFC_RETRY_MS) >= 0;
}

// Gives 0 only when the connection's callback refused the "lost" event. The error is left on the
// stack, and the caller decides whether to flush it.
int close_or_6511(int index) {
    if (rfc_close_connection(index)) return 1;
    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6511);
    return 0;
}

// Dispatches one message: of the connection conn (nil: a datagram).
int dispatch_one(const RfcConnRef* conn, const char* msg, size_t len, const RfcSource& src) {
    // Errors raised by the dispatch are flushed here rather than passed up, so a peer's bad
    // message does not end the wait. The result is 0 only when closing the connection fails.
    const int tag = etag_new();
    int bad = 0;
    const int ok = rfc_dispatch(conn != nullptr ? conn->get() : nullptr, msg, len, src, &bad);
    if (bad || !ok)
        rfc_flush_tag(tag);
    else if (tag != 0)
        etag_free(tag);
    // A bad message closes its connection, unless that went in the dispatch.
    if (!bad || conn == nullptr || conn->get() == nullptr) return 1;
    // The first tag is already used up, so the errors of the close need another.
    const int tag2 = etag_new();
    const int closed = close_or_6511(conn->index);
    rfc_flush_tag(tag2);
    return closed;
}

}  // namespace

// ---- seams ----

void rfc_set_dispatch(RfcDispatchFn fn) { rfc_state().dispatch = std::move(fn); }
// entry is null for a datagram. Without an installed handler the message goes to recv_msg.
int rfc_dispatch(RfcConn* entry, const char* msg, size_t len, const RfcSource& src, int* bad) {
    // A copy: the handler may install another while it runs.
    RfcDispatchFn fn = rfc_state().dispatch;
    return fn ? fn(entry, msg, len, src, bad) : recv_msg(entry, msg, len, src, bad);
}
void rfc_set_reply_stored(RfcReplyStoredFn fn) { rfc_state().reply_stored = std::move(fn); }
// True once a reply to seq is held. Rfc_wait asks this after the ping sweep and after serving each
// pass; an installed function replaces the count.
int rfc_reply_stored(int32_t seq) {
    RfcReplyStoredFn fn = rfc_state().reply_stored;
    return fn ? fn(seq) : rfc_count_replies(seq) > 0;
}
void rfc_set_poll_seam(RfcPollFn fn) { rfc_state().poll_seam = std::move(fn); }
void rfc_set_connect_seam(RfcConnectFn fn) { rfc_state().connect_seam = std::move(fn); }

// Returns the number of ready descriptors, 0 for a time-out, or -1 with 6546 pushed.
int rfc_poll_wait(pollfd* fds, nfds_t n, int timeout_ms) {
    const RfcState& st = rfc_state();
    // Each retry after an interruption polls for the full time-out again. With 1000 ms, an
    // interruption at 1.5 s compares 1 > 1 and polls once more; one at 2 s compares 2 > 1 and
    // returns 0, like a time-out.
    const int64_t first = wendal::now_ms();
    for (;;) {
        const int r = st.poll_seam ? st.poll_seam(fds, n, timeout_ms) : poll(fds, n, timeout_ms);
        if (r >= 0) return r;
        const int err = errno;
        if (err != EINTR) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6546, {err});
            return -1;
        }
        // Interrupted: retried until more whole seconds than asked have passed.
        if ((wendal::now_ms() - first) / 1000 > timeout_ms / 1000) return 0;
    }
}

// ---- connections ----

int rfc_event(RfcEventFn cb, void* arg, const std::string& address, const char* event) {
    // No callback counts as consent. One that returns 0 is a failure of the layer's own: the 0
    // travels up through the readers and ends the wait.
    if (cb == nullptr) return 1;
    rfc_trace("[%s] Calling callback function ...\n", self());
    if (cb(arg, address.c_str(), event)) return 1;
    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6509);
    return 0;
}

// Enters a connected socket into the table and returns its number. On 0 the socket has not been
// closed and still belongs to the caller; *cb_failed tells a refusing callback from a table
// without room.
int rfc_new_connection(const char* address, int sock, RfcEventFn cb, void* arg, bool* cb_failed) {
    RfcState& st = rfc_state();
    if (cb_failed != nullptr) *cb_failed = false;
    // An address has one live entry, so a new connection replaces the older one. The old callback
    // hears "dropped" here and "lost" from the close.
    if (const int old = rfc_find_conn(address); old != 0) {
        RfcConn* e = rfc_conn_at(old);
        if (!rfc_event(e->cb, e->cb_arg, e->address, "dropped")) {
            if (cb_failed != nullptr) *cb_failed = true;
            return 0;
        }
        if (!close_or_6511(old)) {
            if (cb_failed != nullptr) *cb_failed = true;
            return 0;
        }
    }
    const int index = rfc_conn_add(address, sock, cb, arg);
    if (index == 0) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6520);
        return 0;
    }
    // The addresses are read once and kept in the entry, from where read_cmsg hands them to the
    // dispatch as the source of each message.
    RfcConn* e = rfc_conn_at(index);
    if (sock >= 0) peer_of(sock, &e->peer_ip, &e->peer_port, &e->local_ip);
    rfc_trace("[%s] new connection (#%d) on %d: %s\n", st.self.c_str(), index, sock,
              e->address.c_str());
    return index;
}

// Closing an empty entry succeeds, so a caller need not know whether the connection has already
// gone. The result is 0 only if the callback refuses.
int rfc_close_connection(int index) {
    RfcConn* e = rfc_conn_at(index);
    if (e == nullptr || !e->in_use()) return 1;
    rfc_trace("[%s] connection lost: %s\n", self(), e->address.c_str());
    // The address now leads to another entry. Freeing by address would take that newer connection,
    // so this entry goes alone and without a "lost" event.
    if (rfc_find_conn(e->address.c_str()) != index) {
        rfc_drop_stale(index);
        return 1;
    }
    // Copied before free_conn, which gives up the entry. The callback runs last and finds the
    // connection already gone, so it may connect to the address again.
    const std::string addr = e->address;
    const RfcEventFn cb = e->cb;
    void* arg = e->cb_arg;
    free_conn(addr.c_str());
    return rfc_event(cb, arg, addr, "lost");
}

// Removes an entry whose address leads to a different one, and tells whether it did. Callers skip
// the entry on true, since its socket is closed by then.
bool rfc_drop_stale(int index) {
    RfcState& st = rfc_state();
    RfcConn* e = rfc_conn_at(index);
    if (e == nullptr || !e->in_use()) return false;
    const int tag = etag_new();
    const bool stale = rfc_find_conn(e->address.c_str()) != index;
    if (!stale) {
        if (tag != 0) etag_free(tag);
        return false;
    }
    emi_clear(tag);
    // Pushed while the address is still there; it is cleared further down.
    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6534, {e->address});
    rfc_flush_tag(tag);
    if (e->sock >= 0) {
        // Both sets must lose the number before the close, because the system gives it to the next
        // socket opened.
        rfc_set_remove(&st.watched, e->sock);
        rfc_set_remove(&st.conn_socks, e->sock);
        close(e->sock);
    }
    // Swapping with an empty vector gives the memory back, which clear() would not do; a large
    // message may have grown it.
    std::vector<char>().swap(e->partial);
    e->consumed = 0;
    e->expected_length = 0;
    e->address.clear();
    e->sock = -1;
    // The slot can be used again, and the new generation tells its next connection from this one.
    ++e->generation;
    --st.in_use;
    resume_accepting();
    return true;
}

// Returns 0 only for an accept error that is neither passing nor a lack of descriptors; the wait
// then ends with 6544.
int rfc_accept() {
    RfcState& st = rfc_state();
    // Only established peers count: a waiting socket takes no entry.
    if (st.in_use >= static_cast<int>(st.table.size())) {
        const int tag = etag_new();
        // Room is made before accepting. If the table cannot grow, the listener leaves the watched
        // set, as it would otherwise stay readable and make each poll return at once;
        // resume_accepting brings it back.
        if (!rfc_grow_table()) {
            emi_clear(tag);
            if (tag != 0) etag_free(tag);
            rfc_push_flush(2, VRX_MODULE_PATH, __LINE__, 6530,
                           std::to_string(st.table.size()).c_str());
            rfc_stop_accepting();
            return 1;
        }
        if (tag != 0) etag_free(tag);
    }
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    // The flags are set in the accept itself, since on Linux an accepted socket does not inherit
    // non-blocking mode from the listener.
    const int s = accept4(st.list_sock, reinterpret_cast<sockaddr*>(&peer), &plen,
                          SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
        const int err = errno;
        // These belong to the one connection or to the network, not to the listener: the attempt
        // is forgotten and accepting goes on.
        switch (err) {
            case EINTR:
            case EAGAIN:
            case ECONNABORTED:
            case EPROTO:
            case ENETDOWN:
            case ENETUNREACH:
            case EHOSTUNREACH:
            case EHOSTDOWN:
            case ENONET:
            case ENOPROTOOPT:
            case EOPNOTSUPP:
                return 1;
            // Out of descriptors. The waiting connection would keep the listener readable, so
            // accepting stops until a close frees one.
            case EMFILE:
            case ENFILE:
                rfc_push_flush(2, VRX_MODULE_PATH, __LINE__, 6500, {err});
                rfc_stop_accepting();
                return 1;
            default:
                emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6500, {err});
                return 0;
        }
    }
    no_delay(s);
    RfcPendingPeer p;
    p.sock = s;
    uint32_t local = 0;
    uint32_t ip = 0;
    uint16_t port = 0;
    peer_of(s, &ip, &port, &local);
    // A peer that has already hung up can make getpeername fail; the address accept4 filled in is
    // used then.
    p.ip = ip != 0 ? ip : ntohl(peer.sin_addr.s_addr);
    p.port = port;
    p.local_ip = local;
    // Start of the time allowed for the address header; rfc_expire_pending measures from here.
    p.since_ms = wendal::now_ms();
    // A full pool loses its oldest: silent sockets cannot keep out the next.
    if (st.pending.size() >= RFC_PENDING_MAX) {
        rfc_trace("[%s] closing the oldest of %zu connections awaiting their address header\n",
                  self(), st.pending.size());
        // New sockets are added at the back, so the front is the one that has waited longest.
        close(st.pending.front().sock);
        st.pending.pop_front();
    }
    st.pending.push_back(std::move(p));
    return 1;
}

bool rfc_claim_allowed(uint32_t ip, std::string_view claim) {
    // A trusted peer may claim any address, another only one that lists its own IP. The 0 asks for
    // the TCP rule.
    return rfc_peer_trusted(ip, 0) || rfc_claim_lists_peer(claim, ip) != 0;
}

// Reads as much of the address header as has arrived and, once it is complete and accepted, turns
// the waiting socket into a connection. Bytes read so far stay in the pool entry between passes. A
// refused or vanished peer gives 1; 0 means that a callback refused.
int rfc_read_pending(int sock) {
    RfcState& st = rfc_state();
    auto it = std::find_if(st.pending.begin(), st.pending.end(),
                           [sock](const RfcPendingPeer& p) { return p.sock == sock; });
    // The socket may have been dropped since the wait collected its number.
    if (it == st.pending.end()) return 1;
    size_t i = static_cast<size_t>(it - st.pending.begin());
    RfcPendingPeer& p = st.pending[i];
    int32_t alen = 0;
    // A header checked on an earlier pass: its length again.
    if (p.got.size() >= RFC_ADDR_HEADER_LEN) {
        rfc_check_address_header(p.got.data(), RFC_ADDR_HEADER_LEN, &alen);
    }
    for (;;) {
        // Only the header's own bytes: what follows is the first frame's.
        size_t want = RFC_ADDR_HEADER_LEN - std::min(p.got.size(), RFC_ADDR_HEADER_LEN);
        // First the fixed header is asked for, then the address. If the header announces 40 bytes
        // and 25 of them are here, want is 15; at 40 it is 0 and the loop ends. Reading further
        // would swallow the start of the first frame, which read_cmsg expects in the socket.
        if (want == 0) want = RFC_ADDR_HEADER_LEN + static_cast<size_t>(alen) - p.got.size();
        if (want == 0) break;
        char buf[RFC_ADDR_HEADER_LEN + RFC_PEER_ADDR_MAX];
        const ssize_t n = recv(sock, buf, want, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
        if (n <= 0) {
            // A peer that closes, resets or times out before finishing is ordinary and goes
            // without a message; other errors are reported. Either way the socket is dropped.
            if (n < 0 && errno != ECONNRESET && errno != ETIMEDOUT) {
                rfc_push_flush(2, VRX_MODULE_PATH, __LINE__, 6540,
                               p.got.size() < RFC_ADDR_HEADER_LEN ? "reading rfc_address header"
                                                                  : "reading rfc_address");
            }
            drop_pending(i);
            return 1;
        }
        p.got.append(buf, static_cast<size_t>(n));
        // The size is exactly this once, because the first phase asks for no more than the header,
        // so the check is made as soon as the length is known.
        if (p.got.size() == RFC_ADDR_HEADER_LEN) {
            // A longer address than an entry holds is refused like a bad one.
            if (!rfc_check_address_header(p.got.data(), p.got.size(), &alen) ||
                static_cast<size_t>(alen) > RFC_ENTRY_ADDR_MAX) {
                rfc_push_flush(2, VRX_MODULE_PATH, __LINE__, 6506, shown(p.got).c_str());
                drop_pending(i);
                return 1;
            }
        }
    }
    // Copied out of the pool, since the entry it comes from is erased before the address is used
    // for the last time.
    const std::string addr = p.got.substr(RFC_ADDR_HEADER_LEN);
    rfc_trace("[%s] read tcp address message on %d: [%s]\n", self(), sock, addr.c_str());
    if (!rfc_addr_alphabet(addr) || addr.find(':') == std::string::npos) {
        rfc_push_flush(2, VRX_MODULE_PATH, __LINE__, 6506, shown(p.got).c_str());
        drop_pending(i);
        return 1;
    }
    // An untrusted peer may claim only an address that lists its own IP.
    if (!rfc_peer_trusted(p.ip, 0) && !rfc_claim_lists_peer(addr, p.ip)) {
        rfc_push_flush(2, VRX_MODULE_PATH, __LINE__, 6506, shown(addr).c_str());
        drop_pending(i);
        return 1;
    }
    // Erased without closing: the socket passes to the connection. The reference p must not be
    // used after this.
    st.pending.erase(st.pending.begin() + static_cast<std::ptrdiff_t>(i));
    const int tag = etag_new();
    bool cb_failed = false;
    const int index =
        rfc_new_connection(addr.c_str(), sock, st.accept_cb, st.accept_arg, &cb_failed);
    if (index == 0) {
        // The table did not take the socket, so it is closed here. A refusing callback ends the
        // wait with its error kept; a lack of room costs only this peer.
        close(sock);
        if (cb_failed) {
            if (tag != 0) etag_free(tag);
            return 0;
        }
        rfc_flush_tag(tag);
        resume_accepting();
        return 1;
    }
    if (tag != 0) etag_free(tag);
    RfcConn* e = rfc_conn_at(index);
    // The callback may still refuse the new peer. The entry is then freed without a "lost" event,
    // as the connection was never announced.
    if (!rfc_event(e->cb, e->cb_arg, e->address, "connected")) {
        free_conn(addr.c_str());
        return 0;
    }
    rfc_trace("[%s] accepting connection on %d from %s\n", self(), sock, addr.c_str());
    return 1;
}

void rfc_expire_pending() {
    RfcState& st = rfc_state();
    const int64_t now = wendal::now_ms();
    for (size_t i = 0; i < st.pending.size();) {
        // i moves on only past entries that stay; after a drop the next entry has slid into the
        // same place.
        if (now - st.pending[i].since_ms < RFC_HEADER_MS) {
            ++i;
            continue;
        }
        rfc_push_flush(2, VRX_MODULE_PATH, __LINE__, 6537);
        drop_pending(i);
    }
}

bool rfc_has_frame(const RfcConn& e) {
    int32_t len = 0;
    // Bytes before consumed belong to frames already taken and do not count.
    const size_t have = e.partial.size() - e.consumed;
    if (have < RFC_FRAME_PREFIX_LEN) return false;
    // A bad prefix counts: reading it closes the connection.
    if (!rfc_check_prefix(e.partial.data() + e.consumed, have, &len)) return true;
    return have >= RFC_FRAME_PREFIX_LEN + static_cast<size_t>(len);
}

// Takes what has arrived, dispatches each complete frame and closes the connection if the peer has
// gone. A peer's failure still returns 1; 0 means that a callback refused. It can be entered again
// for the same connection from a wait nested in the dispatch, so all progress is kept in the
// entry.
int read_cmsg(int index) {
    RfcState& st = rfc_state();
    const RfcConnRef ref = rfc_conn_ref(index);
    RfcConn* e = ref.get();
    if (e == nullptr || e->sock < 0) return 1;
    const int sock = e->sock;
    rfc_trace("[%s] reading message on %d\n", self(), sock);
    // One buffer serves all connections. That works because its bytes are copied into the entry
    // before anything is dispatched.
    if (st.scratch.size() < kScratch) st.scratch.resize(kScratch);

    // What the kernel holds, in bounded rounds so that one busy peer cannot
    // hold the pass; the entry grows only by what arrived.
    bool gone = false;
    int err = 0;
    size_t arrived = 0;
    // Sixteen rounds of a 64 KiB buffer take at most 1 MiB from one connection in a call; the rest
    // leaves the socket readable for the next pass.
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = recv(sock, st.scratch.data(), st.scratch.size(), MSG_DONTWAIT);
        if (n > 0) {
            e->partial.insert(e->partial.end(), st.scratch.data(), st.scratch.data() + n);
            arrived += static_cast<size_t>(n);
            // A short read has emptied the socket, which saves a further call that would only
            // return EAGAIN.
            if (static_cast<size_t>(n) < st.scratch.size()) break;
            continue;
        }
        if (n == 0) {
            // Only noted here: complete frames that came before the end are dispatched first, and
            // the close follows.
            gone = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == ECONNRESET || errno == ETIMEDOUT) {
            gone = true;
        } else {
            err = errno;
        }
        break;
    }
    if (st.dump && (gone || err != 0)) {
        rfc_trace("[%s]: recv returned %d, errno = %d\n", self(), gone && err == 0 ? 0 : -1, err);
    }
    if (arrived > 0) {
        const int32_t now = rfc_now();
        // A frame was under way and more than 3 s went by without input. The test must come before
        // input_time is renewed.
        if (e->expected_length > 0 && now - e->input_time > 3) {
            std::fprintf(stderr, " Warning!! -- Socket %d [%s]'s input stopped for %d seconds.\n",
                         sock, e->address.c_str(), static_cast<int>(now - e->input_time));
        }
        e->input_time = now;
    }

    // Complete frames are taken from the consumed offset on, and count as
    // taken before they are dispatched, so a wait nested in the dispatch
    // reads the connection's next one. The bytes taken go once at the end.
    const RfcSource src{e->peer_ip, e->peer_port, e->local_ip, 0};
    for (;;) {
        // Looked up again in each round, because the last dispatch may have closed the connection
        // or grown the table and moved its entries.
        e = ref.get();
        if (e == nullptr) return 1;
        const size_t at = e->consumed;
        const size_t have = e->partial.size() - at;
        if (have < RFC_FRAME_PREFIX_LEN) {
            // Until the prefix is whole, only its missing bytes can be counted; the body's length
            // is not known yet.
            e->expected_length = have > 0 ? static_cast<int32_t>(RFC_FRAME_PREFIX_LEN - have) : 0;
            // 0 is between frames, 1 inside a prefix, 3 inside a body. The error report at the end
            // picks its wording by this.
            e->read_state = have > 0 ? 1 : 0;
            break;
        }
        const char* frame = e->partial.data() + at;
        int32_t len = 0;
        if (!rfc_check_prefix(frame, have, &len)) {
            rfc_push_flush(2, VRX_MODULE_PATH, __LINE__, 6505,
                           shown(std::string_view(frame, RFC_FRAME_PREFIX_LEN)).c_str());
            // After a bad prefix there is no telling where the next frame starts, so the
            // connection cannot be read on and is closed.
            const int tag = etag_new();
            const int closed = close_or_6511(index);
            rfc_flush_tag(tag);
            return closed;
        }
        rfc_trace("[%s] read tcp message header on %d: [%.15s]\n", self(), sock, frame);
        const size_t total = RFC_FRAME_PREFIX_LEN + static_cast<size_t>(len);
        if (have < total) {
            // With a total of 500 bytes and 120 here, 380 are still expected. The bytes stay in
            // the buffer until a later call completes the frame.
            e->expected_length = static_cast<int32_t>(total - have);
            e->bytes_read = static_cast<int32_t>(have);
            e->read_state = 3;
            break;
        }
        // A copy: the nested wait may append to the buffer and move it.
        const std::string msg(frame, total);
        // The nested wait starts at this offset. On return the loop reads the offset afresh, so a
        // frame taken in there is not dispatched twice.
        e->consumed = at + total;
        e->expected_length = 0;
        e->bytes_read = 0;
        e->read_state = 0;
        if (st.dump) {
            rfc_trace("[%s] read tcp message on %d: [%s]\n", self(), sock,
                      rfc_trace_text(msg.data(), msg.size()).c_str());
        }
        if (!dispatch_one(&ref, msg.data(), msg.size(), src)) return 0;
    }
    // Three frames of 100 bytes and 40 of a fourth leave consumed at 300; one erase moves the 40
    // to the front. A nested call may have done this already, and consumed is then 0.
    if (e->consumed > 0) {
        e->partial.erase(e->partial.begin(),
                         e->partial.begin() + static_cast<std::ptrdiff_t>(e->consumed));
        e->consumed = 0;
    }
    if (gone) {
        // A frame cut off by the peer goes with the connection.
        const int tag = etag_new();
        // The close goes by number and passes over an entry that is no longer in use.
        const int closed = close_or_6511(index);
        rfc_flush_tag(tag);
        return closed;
    }
    if (err != 0) {
        const int tag = etag_new();
        // Pushed before the close, while the entry still has its state and address.
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6540,
                 {e->read_state == 3   ? "finishing reading message body"
                  : e->read_state == 1 ? "finishing reading message header"
                                       : "reading message header"});
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6539, {err, e->address});
        const int closed = close_or_6511(index);
        rfc_flush_tag(tag);
        return closed;
    }
    return 1;
}

// Takes one datagram per call. Dropped ones return 1; 0 is left for a failure of the layer's own
// socket, or of the dispatch.
int rfc_read_udp() {
    RfcState& st = rfc_state();
    char buf[RFC_UDP_MAX + 1];
    sockaddr_in from{};
    // The buffer is one byte longer than what may be received, which leaves room for the NUL
    // written after the message.
    iovec iov{buf, RFC_UDP_MAX};
    // Receives the IP_PKTINFO data, from which the local address and interface of the datagram are
    // taken. The alignment is needed because the bytes are read as cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // MSG_TRUNC makes the call return the datagram's real length even when it was cut to the
        // buffer, so the check below can recognise one that was too long.
        n = recvmsg(st.msg_sock, &mh, MSG_TRUNC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // The poll can report a datagram that is gone by the time it is read; that is no error.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6541, {errno});
        return 0;
    }
    RfcSource src;
    src.ip = ntohl(from.sin_addr.s_addr);
    src.port = ntohs(from.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            // Copied rather than cast, as CMSG_DATA need not be aligned for the structure.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            src.ifindex = info.ipi_ifindex;
            src.local_ip = ntohl(info.ipi_addr.s_addr);
        }
    }
    const size_t len = static_cast<size_t>(n);
    // A datagram's source can be forged: none from elsewhere is read.
    if (!rfc_datagram_accepted(src.ip)) {
        rfc_trace(
            "[%s] dropped udp message of %ld bytes from %s:%d: datagrams are taken only "
            "from 127.0.0.1\n",
            self(), static_cast<long>(n), dotted(src.ip).c_str(), static_cast<int>(src.port));
        return 1;
    }
    // Only a whole frame counts: not cut, nothing after it, its NUL at the end.
    int32_t body = 0;
    // The order of the tests matters: the last byte is looked at only after the length is known to
    // fit the buffer and to hold at least the prefix.
    if (len > RFC_UDP_MAX || !rfc_check_prefix(buf, len, &body) ||
        len != RFC_FRAME_PREFIX_LEN + static_cast<size_t>(body) || buf[len - 1] != '\0') {
        rfc_trace("[%s] dropped udp message of %ld bytes from %s\n", self(), static_cast<long>(n),
                  dotted(src.ip).c_str());
        return 1;
    }
    buf[len] = '\0';
    if (st.dump) {
        rfc_trace("[%s] read udp message on %d: [%s]\n", self(), st.msg_sock,
                  rfc_trace_text(buf, len).c_str());
    }
    // An untrusted datagram (where a test's rule makes one) must name its
    // source, IP and port, as its sender.
    if (!rfc_peer_trusted(src.ip, 1)) {
        std::vector<std::string_view> f;
        // The text to split leaves out the prefix in front and the closing NUL.
        const std::string_view rest(buf + RFC_FRAME_PREFIX_LEN, len - RFC_FRAME_PREFIX_LEN - 1);
        if (parse_msg(rest, ",,,,,;", &f) && !rfc_sender_is_source(f[5], src.ip, src.port)) {
            rfc_trace("[%s] dropped udp message from %s:%d: the sender does not name it\n", self(),
                      dotted(src.ip).c_str(), static_cast<int>(src.port));
            rfc_push_flush(2, VRX_MODULE_PATH, __LINE__, 6507, shown(f[5]).c_str());
            return 1;
        }
    }
    // There is no connection to close, so a bad datagram costs no more than its flushed errors.
    return dispatch_one(nullptr, buf, len, src);
}

// ---- sending ----

long rfc_recv(int sock, char* buf, size_t len, int mode) {
    // In mode 1 the call waits until len bytes are here; in other modes it returns what it has
    // when the socket runs dry. A full read gives len, an error -1, and a peer that has gone 0 in
    // mode 1 and -2 otherwise.
    size_t got = 0;
    int retries = 0;
    while (got < len) {
        const size_t ask = std::min(len - got, size_t{15360});
        const ssize_t n = recv(sock, buf + got, ask, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<size_t>(n);
            if (retries > 3) {
                const int index = [sock] {
                    for (size_t i = 0; i < rfc_state().table.size(); ++i) {
                        if (rfc_state().table[i].sock == sock) return static_cast<int>(i + 1);
                    }
                    return 0;
                }();
                std::fprintf(
                    stderr, "[%s]: partial information received ... resumed after %d seconds!!\n",
                    index != 0 ? rfc_conn_at(index)->address.c_str() : "Unknown", retries - 1);
            }
            // The limit is on tries in a row without data, so a slow sender that keeps sending is
            // not given up.
            retries = 0;
            continue;
        }
        const int err = n == 0 ? 0 : errno;
        rfc_trace("[%s]: recv returned %d, errno = %d\n", self(), static_cast<int>(n), err);
        if (n == 0 || err == ECONNRESET || err == ETIMEDOUT) return mode == 1 ? 0 : -2;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // Counts the waits below, each of at most RFC_RETRY_MS.
            if (++retries > RFC_RETRIES) {
                std::fprintf(stderr, "read would block on socket %d\n", sock);
                return -1;
            }
            if (mode != 1) return static_cast<long>(got);
            pollfd p{sock, POLLIN, 0};
            if (rfc_poll_wait(&p, 1, RFC_RETRY_MS) < 0) return -1;
            continue;
        }
        if (err == EINTR) continue;
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6538, {err});
        return -1;
    }
    return static_cast<long>(len);
}

// The header must be the first thing sent on a connection, as the other side takes no frame before
// it. On failure the socket stays open and is left to the caller.
int rfc_write_addr(int sock) {
    const std::string h = rfc_make_address_header(rfc_state().self);
    rfc_trace("[%s] writing [%s] via tcp on %d\n", self(), h.c_str(), sock);
    size_t off = 0;
    int retries = 0;
    while (off < h.size()) {
        const ssize_t n = send(sock, h.data() + off, h.size() - off, kSendFlags);
        if (n > 0) {
            off += static_cast<size_t>(n);
            retries = 0;
            continue;
        }
        const int err = n == 0 ? EPIPE : errno;
        if (err == EINTR) continue;
        // Evaluated from left to right: only a full buffer counts as a retry, and only a retry
        // within the limit waits.
        if ((err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) && ++retries <= RFC_RETRIES &&
            wait_writable(sock)) {
            continue;
        }
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6551, {err});
        return 0;
    }
    return 1;
}

int rfc_dest_socket(const char* dest, int* sock, sockaddr_in* sin, int* tcp) {
    RfcState& st = rfc_state();
    // Turns a null destination into an empty string, which has no colon and is refused below.
    const std::string d = dest != nullptr ? dest : "";
    const size_t colon = d.find(':');
    if (colon == std::string::npos) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6502, {std::string_view(d).substr(0, 600)});
        return 0;
    }
    // An open connection is preferred, and *sin is then left alone. Without one the message goes
    // out through the datagram socket.
    const int index = rfc_find_conn(dest);
    if (index != 0) {
        *sock = rfc_conn_at(index)->sock;
        *tcp = 1;
        return 1;
    }
    *tcp = 0;
    *sock = st.msg_sock;
    // A known address skips the resolver, which could block.
    if (auto it = st.addrtbl.find(d); it != st.addrtbl.end()) {
        *sin = it->second;
        return 1;
    }
    RfcAddrParts parts;
    if (!rfc_split_addr(d, &parts) || parts.port < 1 || parts.port > 65535) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6502, {std::string_view(d).substr(0, 600)});
        return 0;
    }
    std::string ip;
    const std::string first = d.substr(0, colon);
    // The address to use is, in this order, a dotted first part, the first address the resolver
    // has for that name, or the first IP listed in the destination itself.
    if (rfc_is_dotted(first)) {
        ip = first;
    } else {
        std::vector<std::string> ips;
        std::string canon;
        int herr = 0;
        const RfcResolver& r = rfc_resolver();
        if (r.name_addrs && r.name_addrs(first, &ips, &canon, &herr) && !ips.empty()) {
            ip = ips.front();
        } else {
            rfc_trace("No ip address found for %s\n", first.c_str());
            if (!parts.ips.empty()) ip = parts.ips.front();
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(parts.port));
    if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6502, {std::string_view(d).substr(0, 600)});
        return 0;
    }
    // The cache keeps the newest addresses.
    if (st.addrtbl.size() >= RFC_ADDRTBL_MAX && !st.addrtbl_order.empty()) {
        // The map and the order list must hold the same keys. Each key is added once, after the
        // lookup above has missed, so removing the front of the list removes one entry from the
        // map.
        st.addrtbl.erase(st.addrtbl_order.front());
        st.addrtbl_order.pop_front();
    }
    st.addrtbl[d] = a;
    st.addrtbl_order.push_back(d);
    *sin = a;
    return 1;
}

// Sends one finished message over the connection or as a datagram. On a connection it retries a
// full buffer a bounded number of times, then treats the peer as lost.
int rfc_xport_send(const char* dest, const char* msg, size_t len, int no_numbering) {
    RfcState& st = rfc_state();
    int sock = -1, tcp = 0;
    sockaddr_in sin{};
    if (!rfc_dest_socket(dest, &sock, &sin, &tcp)) return 0;
    if (st.dump) {
        rfc_trace("[%s] sending [%s] to %s via %s on %d\n", self(),
                  rfc_trace_text(msg, len).c_str(), dest, tcp ? "tcp" : "udp", sock);
    }
    if (!tcp) {
        if (len > RFC_UDP_MAX) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6550);
            return 0;
        }
        // A datagram counts as sent whatever becomes of it.
        sendto(sock, msg, len, kSendFlags, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
        return 1;
    }
    const int index = rfc_find_conn(dest);
    // Result of a send whose peer has gone: with no_numbering set it counts as sent, otherwise the
    // caller gets 6528 and 0. A callback that refuses the close gives 0 in both cases.
    const auto lost_peer = [&]() {
        if (!close_or_6511(index)) return 0;
        if (no_numbering) return 1;
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6528);
        return 0;
    };
    if (len < kTcpMin || len > kTcpMax) {
        rfc_push_flush(2, VRX_MODULE_PATH, __LINE__, 6549);
        close_or_6511(index);
        return 0;
    }
    size_t off = 0;
    int retries = 0;
    while (off < len) {
        // The kernel may take part of the message, and the next round goes on from off. The retry
        // only polls and serves nothing, so no other message can get in between the parts.
        const ssize_t n = send(sock, msg + off, len - off, kSendFlags);
        if (n > 0) {
            off += static_cast<size_t>(n);
            retries = 0;
            continue;
        }
        // A send that takes nothing is handled as a full buffer here, whereas rfc_write_addr
        // handles it as a closed peer.
        const int err = n == 0 ? EAGAIN : errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ENOMEM) {
            if (++retries <= RFC_RETRIES) {
                if (!wait_writable(sock)) return 0;
                continue;
            }
            std::fprintf(stderr, "write would block to socket %d\n", sock);
            RfcConn* e = rfc_conn_at(index);
            // The peer is connected but takes nothing: its callback hears "dropped", then "lost"
            // from the close.
            if (!rfc_event(e->cb, e->cb_arg, e->address, "dropped")) return 0;
            return lost_peer();
        }
        // The peer has gone, which is no fault of the layer; other errors are reported with 6551
        // before the close.
        if (err == EPIPE || err == ECONNRESET || err == EINVAL) return lost_peer();
        if (err == EINTR) continue;
        rfc_push_flush(2, VRX_MODULE_PATH, __LINE__, 6551, {err});
        close_or_6511(index);
        return 0;
    }
    return 1;
}

// Builds the message and sends it. If it cannot be built nothing goes out, and the connection
// stays as it was.
int rfc_send_msg(const char* dest, const char* legacy_text, long legacy_num, const char* type,
                 const char* cls, const char* payload, size_t payload_len, int32_t seq,
                 int no_numbering) {
    std::string msg;
    if (!rfc_build_msg(dest, legacy_text, legacy_num, type, cls, payload, payload_len, seq,
                       no_numbering, &msg, nullptr)) {
        return 0;
    }
    return rfc_xport_send(dest, msg.data(), msg.size(), no_numbering);
}

namespace {

// One try: a connected socket (through the proxy when one applies), or -1
// with the reason in *err; -2 when no socket could be made.
int try_connect(const std::string& ip, int port, int* err) {
    // do_connect gets the address of s and can change it, hence the test before the close.
    int s = rfc_create_socket(1, 0);
    if (s < 0) {
        *err = errno;
        return -2;
    }
    rfc_trace("[%s] trying to connect to %s on %d\n", self(), ip.c_str(), s);
    if (!do_connect(nullptr, &s, ip.c_str(), port, rfc_state().proxy, err)) {
        if (s >= 0) close(s);
        return -1;
    }
    return s;
}

}  // namespace

// Starts the connect and waits for its end, returning 1, or 0 with the reason in *err. The socket
// is left to the caller in both cases.
int rfc_connect_socket(int s, const sockaddr_in& to, int* err) {
    const RfcState& st = rfc_state();
    int r;
    do {
        r = st.connect_seam ? st.connect_seam(s, to)
                            : connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return 1;
    if (errno != EINPROGRESS) {
        *err = errno;
        return 0;
    }
    // At most 10 s on the layer's clock for the handshake.
    const int64_t start = wendal::now_ms();
    for (;;) {
        const int64_t left = RFC_CONNECT_MS - (wendal::now_ms() - start);
        if (left <= 0) {
            *err = ETIMEDOUT;
            return 0;
        }
        pollfd p{s, POLLOUT, 0};
        // Polls in slices of at most RFC_RETRY_MS and no longer than the time left: with 200 ms to
        // go, it waits 200 ms or less.
        const int n = rfc_poll_wait(&p, 1, static_cast<int>(std::min<int64_t>(left, RFC_RETRY_MS)));
        if (n < 0) {
            emi_pop(0);
            *err = errno;
            return 0;
        }
        if (n == 0) continue;
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        // A failed handshake makes the socket writable too, so SO_ERROR has to tell success from
        // failure.
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
        if (soerr == 0) return 1;
        *err = soerr;
        return 0;
    }
}

// Returns a connected socket that the caller must enter or close, or -1. It makes no table entry
// itself.
int rfc_do_connect(const char* dest) {
    RfcState& st = rfc_state();
    // Room in the table is secured first, so no handshake is made for a connection that could not
    // be entered.
    if (st.in_use >= static_cast<int>(st.table.size())) {
        const int tag = etag_new();
        if (!rfc_grow_table()) {
            emi_clear(tag);
            if (tag != 0) etag_free(tag);
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6530, {st.table.size()});
            return -1;
        }
        if (tag != 0) etag_free(tag);
    }
    if (!st.started) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6503);
        return -1;
    }
    // An empty destination and the layer's own address are refused without an error being pushed.
    if (dest == nullptr || *dest == '\0' || Rfc_addrs_equal(dest, st.self.c_str())) return -1;
    RfcAddrParts parts;
    if (!rfc_parse_addr(dest, &parts)) return -1;
    // A second connection to the same address would make rfc_new_connection drop the first, so it
    // is refused here.
    if (Rfc_connected(dest)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6503);
        return -1;
    }
    if (parts.port < 1 || parts.port > 65535) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6502, {dest});
        return -1;
    }
    std::vector<std::string> tries;
    if (!parts.host.empty()) {
        std::vector<std::string> ips;
        std::string canon;
        int herr = 0;
        const RfcResolver& r = rfc_resolver();
        // The resolver's first address for the host name is tried first, then the IPs listed in
        // the destination in their order. A failed lookup leaves just the listed ones.
        if (r.name_addrs && r.name_addrs(parts.host, &ips, &canon, &herr) && !ips.empty()) {
            tries.push_back(ips.front());
        }
    }
    tries.insert(tries.end(), parts.ips.begin(), parts.ips.end());
    // This is the reason reported when there was no address to try; otherwise it is that of the
    // last try.
    int err = ECONNREFUSED;
    for (const std::string& ip : tries) {
        const int s = try_connect(ip, parts.port, &err);
        if (s == -2) return -1;  // no socket: 6548 is pushed
        if (s >= 0) {
            no_delay(s);
            return s;
        }
    }
    emi_push(4, VRX_MODULE_PATH, __LINE__, 0, 6512, {err});
    return -1;
}

int Rfc_connect(const char* address, RfcEventFn cb, void* arg) {
    rfc_trace("[%s] Rfc_connect received maddr %s\n", self(), address != nullptr ? address : "");
    const int s = rfc_do_connect(address);
    if (s < 0) return 0;
    // Entered before the header is written, so that a failed write can be undone through the
    // entry.
    const int index = rfc_new_connection(address, s, cb, arg);
    if (index == 0) {
        close(s);
        return 0;
    }
    if (!rfc_write_addr(s)) {
        // The socket belongs to the entry by now, so the entry is freed instead of closing the
        // socket directly. The callback hears nothing, as the caller learns of the failure from
        // the 0.
        free_conn(rfc_conn_at(index)->address.c_str());
        return 0;
    }
    return 1;
}
