// The remote function call layer's contract: addresses, the connection
// table, start-up and listening, the call header and the session's active
// privilege. One layer per process, used from the main thread only.
//
// Usage:
//     if (!Rfc_init(0, 1, 20)) { emi_flush(0); ... }   // any free port
//     Rfc_listen(0, on_event, arg);
//     const char* me = Rfc_self_addr();                // host:port:ip...
//
// Text results live in buffers of the layer that the next call of the same
// operation overwrites; callers copy what they keep. Failures push one
// catalogue message (6500-6554) and return failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/mtx/mtx.h"

// Connection event callback: (argument, peer address, "connected" |
// "dropped" | "lost") -> non-zero for success.
typedef int (*RfcEventFn)(void* arg, const char* address, const char* event);

// Own, master and caller addresses (at most 511 characters each). Setting a
// longer text keeps the old value and pushes 6502.
const char* Rfc_self_addr();
const char* Rfc_master_addr();
void Rfc_set_master(const char* address);
const char* Rfc_caller_addr();
void Rfc_set_caller(const char* address);

// Host name and first advertised IP from host discovery ("" when it failed).
const char* Rfc_host_name();
const char* Rfc_host_addr();
// Official name of a host, or nil with 6517.
const char* Rfc_host_unalias(const char* host);
// First IPv4 address of a host name, or "" with 6517.
const char* Rfc_hostaddr_from_name(const char* host);

// The number after the first ':' (clamped to 32 bits, no digits: 0); -1
// when the text has no ':'.
int Rfc_get_addr_port(const char* address);
// Same peer: same port and the same host name or a shared IP.
int Rfc_addrs_equal(const char* a, const char* b);
// TRUE when a connection entry is found for the address.
int Rfc_connected(const char* address);
// Closes and forgets the connection to the address; 1 also when none.
int free_conn(const char* address);
// Closes the listening socket, every connection and the datagram socket.
void Rfc_free_all_conns();

// Start-up on a port (0: any free port, TCP and UDP on one number) with a
// connection table of table_size entries (1 or more): TRUE on success.
int Rfc_init(int port, int nonblocking, int table_size);
// Start-up on the port of an RFC address whose IPs are advertised when
// local: 1, 0 on failure, -1 when none of its IPs belongs to this host.
int Rfc_init1(const char* address, int nonblocking, int table_size);
// Listens on the started layer's stream socket; accepted connections report
// to cb(arg, ...). The first argument is not used.
int Rfc_listen(int unused, RfcEventFn cb, void* arg);

// Trace switch (RFC_DUMP at start-up).
int Rfc_get_dump();
void Rfc_set_dump(int on);

// The call payload's header: flag, result type, module, function, the
// active privilege and the user, each ended by ','. In a buffer that the
// next call overwrites.
const char* Rfc_make_call_header(int noresult, int basetype, const char* module,
                                 const char* function);

// A parsed call header; the views point into the payload.
struct RfcCallHeader {
    int noresult = 0;
    int basetype = 0;
    std::string_view module, function, legacy, user;
    // The privilege field: a number (has_privilege), or the obsolete form of
    // an old peer (empty or not a number), which names no word.
    bool has_privilege = false;
    int32_t privilege = 0;
    const char* args = nullptr;  // first byte after the fourth ','
    size_t args_len = 0;
};
// Parses a call payload of len bytes and changes nothing else: TRUE with
// the fields in *out, FALSE for a header that is not well formed.
int Rfc_parse_call_header(const char* payload, size_t len, RfcCallHeader* out);

// How a request reached this process.
enum RfcVia : int { RFC_VIA_LOCAL = 0, RFC_VIA_TCP = 1, RFC_VIA_UDP = 2 };

// One request as the layer serves it, built once where it arrived: who
// sent it and how, whether that peer is trusted, the privilege word it runs
// with (already decided: the handler never reads the header's word) and
// its call header. The views point into the received message.
struct RfcRequest {
    int32_t seq = 0;          // 0: one way, no reply
    std::string_view sender;  // a connection's registered address, a datagram's sender, or the own
                              // address for a call in this process
    int via = RFC_VIA_LOCAL;
    bool trusted = false;
    int32_t privilege = 0;
    std::string_view payload;
    RfcCallHeader call;
};

// Request handler: (memory context, the request, reply out, reply length
// out) -> non-zero for success. It runs with the request's caller,
// privilege and trust in force. The reply, allocated in the context,
// belongs to the handler's caller; nil and 0 for none.
typedef int (*RfcRequestHandler)(MTXID mtx, const RfcRequest* request, char** reply,
                                 size_t* reply_len);

// The session's active privilege word.
int32_t Rfc_get_active_privilege();
void Rfc_set_active_privilege(int32_t privilege);

// ---- transport and the wait loop ----

// Connects to a peer (direct), registers the connection for cb(arg, ...)
// and sends the own address header: TRUE on success. No "connected" event
// on this side.
int Rfc_connect(const char* address, RfcEventFn cb, void* arg);

// Idle callback: (argument, time-out in minutes, idle minutes) as decimal
// texts -> non-zero for success.
typedef int (*RfcIdleFn)(void* arg, const char* timeout_minutes, const char* idle_minutes);
// Called once per pass of every wait (signal callbacks are delivered there).
typedef int (*RfcLoopHookFn)();

// Time-outs of Rfc_wait beyond a number of seconds: 0 waits without limit.
inline constexpr int RFC_NOWAIT = -1;           // passes until one finds nothing
inline constexpr int RFC_WAIT_ANY_PELMAR = -2;  // until a script call ran (engine only)
// The address argument that returns after the first pass with input.
#define RFC_ANY_INPUT (reinterpret_cast<const char*>(static_cast<intptr_t>(-1)))

// Serves the layer until the awaited reply to seq arrived (1), a positive
// time-out ran out (1), input arrived with RFC_ANY_INPUT (1), or the wait
// ended otherwise or failed (0, the reason on the error stack). address:
// the peer whose loss ends the wait, nil for none, or RFC_ANY_INPUT. A
// time-out below -2, and -2 in the tools profile, is refused with 6555.
int Rfc_wait(const char* address, int32_t seq, int timeout);
int Rfc_set_loop_hook(RfcLoopHookFn hook);

void Rfc_set_timestamp(RfcIdleFn cb, void* arg, int timeout_seconds);
void Rfc_unset_timestamp();
int Rfc_set_timeout(int seconds);
int Rfc_get_timeout();
int Rfc_timeout_is_set();
// Seconds on the layer's clock (as rfc_now gives them).
void Rfc_set_last_activity(int32_t seconds);

// ---- calls, serving and the session ----

// Calls a function by payload at an address: "self", the own address or a
// name resolving to it (master, caller, empty) runs the handler here, on the
// payload's request record (trusted; a call header that is not well
// formed: 6507); else a
// request goes out and, unless wait < 0 (one way), its reply is awaited
// (wait 0: without limit, > 0: seconds, after which the call succeeds with
// no reply). *reply is a NUL-terminated copy in mtx, nil and 0 unless a
// payload of at least one byte came back.
int Rfc_call(MTXID mtx, const char* address, int wait, const char* payload, size_t len,
             char** reply, size_t* reply_len);
int Rfc_set_request_handler(RfcRequestHandler handler);

// User and role sent in call headers (at most 99 characters; a longer text
// is refused with a line on standard error, keeping the old value).
const char* Rfc_get_perm_user();
const char* Rfc_get_perm_role();
void Rfc_set_perm_user(const char* user);
// Also sets the active privilege and the role word from
// security_manager:get_privileges_by_role (0 when that fails, and without a
// call in the tools profile).
void Rfc_set_perm_role(const char* role);
