// The RFC transport: accepting and connecting stream sockets, the address
// header of a new connection, reading frames from many connections in
// pieces, datagrams, choosing TCP or UDP for a destination, sending with
// bounded retries and the connection events. Every socket is non-blocking,
// so no peer can hold the one thread of the wait loop.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstddef>
#include <cstdint>

#include "rfc/rfc/rfc_state.h"

inline constexpr int RFC_RETRIES = 30;           // would-block retries of a send
inline constexpr int RFC_RETRY_MS = 1000;        // each waits this long
inline constexpr int RFC_HEADER_MS = 10000;      // an address header must arrive in this
inline constexpr int RFC_CONNECT_MS = 10000;     // per IP tried
inline constexpr size_t RFC_UDP_MAX = 1400;      // datagram bytes
inline constexpr size_t RFC_ADDRTBL_MAX = 1024;  // cached socket addresses

// ---- seams (tests and the next layers) ----

// The message handler of the wait loop; nil restores the default, recv_msg
// (replies filed, requests served).
void rfc_set_dispatch(RfcDispatchFn fn);
int rfc_dispatch(RfcConn* entry, const char* msg, size_t len, const RfcSource& src, int* bad);
// Whether a reply to seq is stored; nil restores the default (the reply
// records).
void rfc_set_reply_stored(RfcReplyStoredFn fn);
int rfc_reply_stored(int32_t seq);
// poll(2) of the layer; nil restores the system's.
void rfc_set_poll_seam(RfcPollFn fn);
// connect(2) of the layer's connects; nil restores the system's.
void rfc_set_connect_seam(RfcConnectFn fn);

// Polls with the retry rule of interrupted waits: the ready count, or -1
// with 6546.
int rfc_poll_wait(pollfd* fds, nfds_t n, int timeout_ms);

// ---- connections ----

// Reports an event to a connection's callback: FALSE with 6509 when the
// callback fails; TRUE without one.
int rfc_event(RfcEventFn cb, void* arg, const std::string& address, const char* event);
// Registers a connection; an existing one to the address is reported
// "dropped", then closed. The 1-based index, or 0 (*cb_failed tells that a
// callback failed rather than the registration).
int rfc_new_connection(const char* address, int sock, RfcEventFn cb, void* arg,
                       bool* cb_failed = nullptr);
// Frees the entry and reports "lost": the callback's result.
int rfc_close_connection(int index);
// Frees an in-use entry whose address is no longer registered: 6534, its
// socket closed. TRUE when it was such an entry.
bool rfc_drop_stale(int index);

// Whether a peer at ip (host byte order) may claim the address: trusted,
// or the claim lists that IP.
bool rfc_claim_allowed(uint32_t ip, std::string_view claim);

// Accepts one connection into the pending list: FALSE (6500) only for a
// failure of the listening socket.
int rfc_accept();
// Advances the address header of the pending socket: FALSE when the
// "connected" callback failed (6509).
int rfc_read_pending(int sock);
// Closes pending sockets whose header took longer than 10 s (6537).
void rfc_expire_pending();
// Reads what arrived on a connection and dispatches the complete frames:
// FALSE only when a callback of the connection failed.
int read_cmsg(int index);
// Whether the entry holds a complete frame not yet dispatched.
bool rfc_has_frame(const RfcConn& e);
// Reads and dispatches one datagram: FALSE with 6541 when the datagram
// socket fails.
int rfc_read_udp();

// ---- sending ----

// Receives up to len bytes (mode 1: waits for the rest, 1000 ms per retry,
// 30 retries; mode 0: what is there). The count, 0 (mode 1) or -2 (mode 0)
// when the peer is gone, -1 on an error (6538).
long rfc_recv(int sock, char* buf, size_t len, int mode);
// Sends the own address header on a new connection.
int rfc_write_addr(int sock);
// The transport for a destination: a connection's socket (*tcp TRUE) or
// the datagram socket with the destination's cached socket address.
int rfc_dest_socket(const char* dest, int* sock, sockaddr_in* sin, int* tcp);
// Sends a whole message to dest.
int rfc_xport_send(const char* dest, const char* msg, size_t len, int no_numbering);
// Builds a message and sends it.
int rfc_send_msg(const char* dest, const char* legacy_text, long legacy_num, const char* type,
                 const char* cls, const char* payload, size_t payload_len, int32_t seq,
                 int no_numbering);
// Connects the non-blocking socket s to `to` within 10 s on the layer's
// clock: 1, or 0 with the reason in *err (the socket stays open).
int rfc_connect_socket(int s, const sockaddr_in& to, int* err);
// Connects a stream socket to the destination, each IP tried in turn: the
// socket, or -1.
int rfc_do_connect(const char* dest);
