// The RFC layer's process-wide state: one struct, shared by the modules of
// this folder and nobody else. Containers hold the table, indexes, buffers
// and socket sets; their sizes and limits are those of the wire design.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_addr.h"

inline constexpr size_t RFC_ADDR_MAX = 511;        // own, master, caller
inline constexpr size_t RFC_ENTRY_ADDR_MAX = 515;  // a connection entry's copy
inline constexpr size_t RFC_PEER_ADDR_MAX = 612;   // a peer's address header
inline constexpr size_t RFC_MAX_IPS = 40;          // advertised IPs ...
inline constexpr size_t RFC_IP_AREA = 512;         // ... in this many bytes
inline constexpr int RFC_TABLE_MAX = 2040;
// Accepted sockets still awaiting their address header: a pool of their own,
// the oldest closed when it is full, so they never hold table entries.
inline constexpr size_t RFC_PENDING_MAX = 256;
inline constexpr size_t RFC_SET_MAX = 4096;
inline constexpr size_t RFC_READ_BUF = 2048;
inline constexpr size_t RFC_NAME_MAX = 99;  // user and role

// One peer with an open TCP connection. Entries never move (the table is a
// deque that only grows at its end); generation changes when one is freed,
// so a holder of an index can tell that its entry was reused.
struct RfcConn {
    std::string address;  // non-empty: in use
    int sock = -1;
    void* cb_arg = nullptr;
    RfcEventFn cb = nullptr;
    int32_t connect_time = 0;
    int32_t input_time = 0;
    int read_state = 0;
    int32_t expected_length = 0;
    int32_t bytes_read = 0;
    std::vector<char> partial;  // bytes received, frames taken up to consumed
    size_t consumed = 0;
    uint32_t generation = 0;
    uint32_t peer_ip = 0;  // host byte order, from getpeername
    uint16_t peer_port = 0;
    uint32_t local_ip = 0;

    bool in_use() const { return !address.empty(); }
};

// An accepted socket whose address header has not all arrived yet.
struct RfcPendingPeer {
    int sock = -1;
    uint32_t ip = 0;  // host byte order
    uint16_t port = 0;
    uint32_t local_ip = 0;
    int64_t since_ms = 0;
    std::string got;
};

// Where a message came from: the peer's IP and port, and the local IP and
// interface it arrived on (host byte order; 0 when not known).
struct RfcSource {
    uint32_t ip = 0;
    uint16_t port = 0;
    uint32_t local_ip = 0;
    int ifindex = 0;
};

// Seams of the wait loop. Dispatch gets a whole message (entry nil for a
// datagram) and sets *bad for a message it refuses; reply_stored tells
// whether a reply to a sequence number is there.
using RfcDispatchFn =
    std::function<int(RfcConn* entry, const char* msg, size_t len, const RfcSource& src, int* bad)>;
using RfcReplyStoredFn = std::function<int(int32_t seq)>;
using RfcPollFn = std::function<int(pollfd* fds, nfds_t n, int timeout_ms)>;
using RfcConnectFn = std::function<int(int sock, const sockaddr_in& to)>;

// Proxy settings from fw.cfg. The password is wiped when replaced.
struct RfcProxy {
    int kind = 0;  // 0 none, 1 unspecified, 2 SOCKS4, 3 SOCKS5
    std::string ip;
    int port = 0;
    std::string user;
    char password[256] = {};
};

// A trusted network: addresses a with (a & mask) == net, host byte order.
struct RfcNet {
    uint32_t net = 0;
    uint32_t mask = 0;
};

// A request awaiting its replies, newest reply last. It keeps where the
// request went, since a reply counts only from there: the destination's
// connection, or a datagram from one of its IPs and its port.
struct RfcReply {
    std::string address;
    int32_t seq = 0;
    std::vector<uint32_t> ips;  // host byte order: listed and resolved
    uint16_t port = 0;
    bool secret = false;
    std::vector<std::string> messages;
};

struct RfcState {
    // Addresses and host discovery (discovery survives a second start-up).
    std::string self, master, caller, host_name;
    std::vector<std::string> ips;
    size_t ip_bytes = 0;
    bool discovered = false;
    RfcResolver resolver;                              // empty members: the system's
    std::function<int(int attempt)> stream_port_seam;  // tests: the free-port search

    // Session: cleared at start-up; caller, privilege and trust are set for
    // each served request and restored after it. role_word is what the role
    // setter obtained (0 when that failed and in the tools profile): an
    // untrusted peer's request never runs with more.
    std::string user, role;
    int32_t active_privilege = 0;
    int32_t role_word = 0;
    bool serving_untrusted = false;
    bool serving_secret = false;  // the request being served carries a secret
    RfcRequestHandler handler = nullptr;
    std::list<RfcReply> replies;

    // Switches.
    bool dump = false, force_dump = false, debug = false, esd_dump = false;
    bool nonblocking = false;

    // The started layer.
    bool started = false;
    MTXID mtx = MTXID_BAD;
    bool listening = false;
    int list_sock = -1, msg_sock = -1;
    RfcEventFn accept_cb = nullptr;
    void* accept_arg = nullptr;
    std::vector<char> read_buf;
    std::deque<RfcConn> table;
    int in_use = 0;
    std::unordered_map<std::string, int> conntbl;                       // address -> index
    std::unordered_map<std::string, std::vector<std::string>> porttbl;  // port -> addresses
    std::unordered_map<std::string, sockaddr_in> addrtbl;               // address -> socket address
    std::deque<std::string> addrtbl_order;                              // oldest first
    std::vector<int> watched, conn_socks;
    std::deque<RfcPendingPeer> pending;  // oldest first, at most RFC_PENDING_MAX
    // Bumped by free-all and start-up: batches and sweeps of outer waits end.
    uint64_t epoch = 0;

    // The wait loop.
    RfcIdleFn idle_cb = nullptr;
    void* idle_arg = nullptr;
    int32_t idle_timeout = 0;
    int32_t last_activity = 0;
    RfcLoopHookFn loop_hook = nullptr;
    bool swept = false;
    int64_t last_sweep_ms = 0;
    RfcDispatchFn dispatch;
    RfcReplyStoredFn reply_stored;
    RfcPollFn poll_seam;
    RfcConnectFn connect_seam;
    std::vector<char> scratch;  // receive area

    // Messages.
    int32_t seq = 0;
    std::string call_header;

    // Settings read at start-up.
    RfcProxy proxy;
    std::vector<RfcNet> trusted;
    std::vector<uint32_t> own_ifaddrs;
    std::function<int(uint32_t ip, int datagram)> trust_seam;  // tests

    // Result buffers of the text operations.
    std::string port_buf, unalias_buf, hostaddr_buf;

    // Closes what is open and forgets everything, discovery included.
    void reset_for_tests();
};

RfcState& rfc_state();

// A trace line on standard error when tracing is on (flushed when
// FORCE_RFC_DUMP was set). Formats are literals of this folder.
void rfc_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Pushes one message of severity sev and prints just that frame, leaving
// frames that outer code owns on the stack.
void rfc_push_flush(int sev, const char* file, int line, int32_t msgno, const char* arg = nullptr);
void rfc_push_flush(int sev, const char* file, int line, int32_t msgno,
                    std::initializer_list<emi_arg> args);

// Prints and pops the frames pushed since the tag was made, then frees it;
// tag 0 (none could be made) leaves them, since it would print outer frames.
void rfc_flush_tag(int tag);
