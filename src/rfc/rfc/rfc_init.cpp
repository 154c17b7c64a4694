// RFC start-up and listening. A second start-up first frees what the first
// one holds (sockets, connections, context) and keeps host discovery. The
// TCP and UDP sockets share one port number; the free-port search keeps
// rejected stream sockets open until it ends, so each try gets a new port.
#define VRX_MODULE_PATH "src/rfc/rfc_init"
#include "rfc/rfc/rfc_init.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/os/env.h"
#include "foundation/os/msg.h"
#include "rfc/crypt/crypt.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_addr.h"
#include "rfc/rfc/rfc_conn.h"
#include "rfc/rfc/rfc_esd.h"
#include "rfc/rfc/rfc_fw.h"
#include "rfc/rfc/rfc_state.h"
#include "rfc/rfc/rfc_trust.h"

namespace {

// Frees what an earlier start-up left: sockets, connections, the context.
void free_previous(RfcState& st) {
    // Runs while the mutex and the tables are still in place; the lines below take them away.
    Rfc_free_all_conns();
    if (st.mtx != MTXID_BAD) mtx_close(st.mtx);
    st.mtx = MTXID_BAD;
    st.table.clear();
    st.conntbl.clear();
    st.porttbl.clear();
    st.addrtbl.clear();
    st.watched.clear();
    st.conn_socks.clear();
    // Swapping with an empty vector gives the memory back, while clear() would keep the capacity.
    std::vector<char>().swap(st.read_buf);
    st.in_use = 0;
    st.started = false;
    st.accept_cb = nullptr;
    st.accept_arg = nullptr;
}

// Brings the shared state to a fresh start in a fixed order: old contents freed, switches read,
// identity cleared, mutex opened, then host, proxy and trust settings, and the connection table
// last. On false, startup returns 0 before any socket is created.
bool init_globals(int table_size) {
    RfcState& st = rfc_state();
    free_previous(st);
    // The dump switches are only turned on here, not off, so a dump set through Rfc_set_dump
    // survives a new start-up. FORCE_RFC_DUMP is looked at only when RFC_DUMP is set.
    if (Env_Get("RFC_DUMP") != nullptr) {
        st.dump = true;
        st.force_dump = Env_Get("FORCE_RFC_DUMP") != nullptr;
    }
    if (Env_Get("ESD_DUMP") != nullptr) st.esd_dump = true;
    crypt_set_debug(st.esd_dump ? 1 : 0);
    // RFC_MAX_CONNS sets RFC_MULTI_RECV_THR unless RFC_NO_MULTI_RECV_THR is present, which removes
    // it instead. The variable is tested again right below, so RFC_MAX_CONNS alone also brings out
    // the two messages there.
    if (Env_Get("RFC_MAX_CONNS") != nullptr) {
        if (Env_Get("RFC_NO_MULTI_RECV_THR") == nullptr) {
            Env_Set("RFC_MULTI_RECV_THR", "1");
        } else {
            Env_Unset("RFC_MULTI_RECV_THR");
        }
        Msg_Print(MSG_PLAIN, "RFC is set to handle large number of connections.\n");
    }
    if (Env_Get("RFC_MULTI_RECV_THR") != nullptr) {
        Msg_Print(MSG_STDERR, "Windows does not support multiple receiving threads.\n");
        Msg_Print(MSG_STDERR, "The setting of RFC_MULTI_RECV_THR is ignored.\n");
    }
    // Names, role and privilege of an earlier run must not leak into the new one:
    // Rfc_make_call_header writes user and active_privilege into each call header it makes.
    st.self.clear();
    st.master.clear();
    st.caller.clear();
    st.user.clear();
    st.role.clear();
    st.active_privilege = 0;
    st.role_word = 0;
    st.serving_untrusted = false;
    st.serving_secret = false;
    st.replies.clear();
    rfc_trace("[%s] allocating memory for rfc handling\n", st.self.c_str());
    st.mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (st.mtx == MTXID_BAD) {
        emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 6529);
        return false;
    }
    st.listening = false;
    st.read_buf.assign(RFC_READ_BUF + 1, '\0');
    if (!rfc_discover_host()) return false;
    // rfc_init_firewall returns 1 on every path, so a missing or refused fw.cfg does not stop the
    // start-up.
    if (!rfc_init_firewall()) return false;
    rfc_load_trust();
    // Has to come before the cast to size_t below, where a negative number would become a huge
    // one. Sizes above RFC_TABLE_MAX are cut to it without a message.
    if (table_size <= 0) return false;
    rfc_trace("[%s] allocating connection table for %i connections\n", st.self.c_str(), table_size);
    st.table.resize(static_cast<size_t>(std::min(table_size, RFC_TABLE_MAX)));
    st.in_use = 0;
    st.idle_cb = nullptr;
    st.idle_arg = nullptr;
    st.idle_timeout = 0;
    return true;
}

// Own address from the host name, the port and the advertised IPs.
std::string full_address(const RfcState& st, int port) {
    std::string a;
    const std::string p = std::to_string(port);
    // With host "h", port 1080 and the IPs A and B this gives "h:1080:A:B". Without a host name
    // the first IP takes its place, "A:1080:B"; with neither the result is empty.
    if (!st.host_name.empty()) {
        a = st.host_name + ":" + p;
        for (const auto& ip : st.ips) a += ":" + ip;
    } else {
        for (size_t i = 0; i < st.ips.size(); ++i) {
            a += (i == 0 ? "" : ":") + st.ips[i];
            if (i == 0) a += ":" + p;
        }
    }
    return a;
}

// Setting the descriptor to -1 makes a second call harmless, so the failure paths can call this
// for sockets that may not have been opened.
void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Returns 1 when the layer is up, -1 when the given address holds no IP of this host, and 0 for
// other failures. Both sockets stay in local variables until the last check has passed, so each
// failure after their creation has to close them itself.
int startup(const char* address, int port, int nonblocking, int table_size) {
    RfcState& st = rfc_state();
    st.debug = Env_Get("VRX_DEBUG") != nullptr;
    if (!init_globals(table_size)) return 0;
    rfc_trace("[%s] Initializing RFC with port %i and max connections %i\n", st.self.c_str(), port,
              table_size);
    st.nonblocking = nonblocking != 0;
    // The port in the address replaces the argument. IPs of other hosts are skipped, and one local
    // IP is enough to go on.
    if (address != nullptr) {
        RfcAddrParts parts;
        if (!rfc_parse_addr(address, &parts)) return 0;
        port = parts.port;
        bool any = false;
        for (const auto& ip : parts.ips) {
            if (!rfc_ip_is_local(ip.c_str(), false)) continue;
            if (!rfc_add_ip(ip)) return 0;
            any = true;
        }
        if (!any) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6524, {address});
            return -1;
        }
    }
    // A port that does not fit 16 bits is refused, never cut.
    if (port < 0 || port > 65535) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6508, {EINVAL});
        return 0;
    }
    // A provisional address for the traces: the first IP and ':', to which the port is added once
    // known. The full address replaces it further down.
    st.self = st.ips.empty() ? std::string(":") : st.ips.front() + ":";

    int ls = -1, us = -1;
    if (port == 0) {
        rfc_trace("[%s] looking for free port\n", st.self.c_str());
        std::vector<int> aside;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int want = st.stream_port_seam ? st.stream_port_seam(attempt) : 0;
            ls = rfc_create_socket(1, want);
            if (ls < 0 && want != 0) {
                // A port the test seam names may be another socket's
                // stream port by now: skip it like a taken datagram port.
                emi_pop(0);
                continue;
            }
            // With port 0 the system had a free choice, so another try would not help. The error
            // already pushed stays beneath 6533.
            if (ls < 0) break;
            rfc_trace("[%s] Rfc_daemon_sock = %d, Rfc_list_sock = %d, pid = %d\n", st.self.c_str(),
                      -1, ls, static_cast<int>(getpid()));
            rfc_trace("[%s] found listen sock = %d\n", st.self.c_str(), ls);
            // The system chose the stream port; the datagram socket now has to get the same
            // number, or the pair is given up.
            const int p = rfc_socket_port(ls);
            us = rfc_create_socket(2, p);
            if (us < 0) {
                rfc_trace("[%s] cannot create udp socket with port=%d, discarding\n",
                          st.self.c_str(), p);
                // The socket now belongs to aside, which closes it after the loop. Without ls = -1
                // the failure path would close the same descriptor a second time when the last try
                // ends here. The error is popped because a taken datagram port is an expected
                // outcome of a try.
                aside.push_back(ls);
                ls = -1;
                emi_pop(0);
                continue;
            }
            rfc_trace("[%s] found udp sock = %d\n", st.self.c_str(), us);
            port = p;
            st.self += std::to_string(p);
            break;
        }
        for (int fd : aside) close(fd);
        if (ls < 0 || us < 0) {
            close_fd(&ls);
            close_fd(&us);
            emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 6533);
            return 0;
        }
    } else {
        rfc_trace("[%s] using specified port (%i)\n", st.self.c_str(), port);
        // A port asked for by number gets one try. The error rfc_create_socket pushed is left on
        // the stack as the reason.
        ls = rfc_create_socket(1, port);
        if (ls < 0) return 0;
        const int list_port = rfc_socket_port(ls);
        VRX_ASSERT(list_port == port);
        us = rfc_create_socket(2, port);
        if (us < 0) {
            close_fd(&ls);
            return 0;
        }
        st.self += std::to_string(port);
    }

    const std::string full = full_address(st, port);
    // rfc_parse_msg refuses a sender longer than RFC_ADDR_MAX, so frames carrying such an address
    // would be rejected by their receivers.
    if (full.size() > RFC_ADDR_MAX) {
        close_fd(&ls);
        close_fd(&us);
        rfc_push_too_long(VRX_MODULE_PATH, __LINE__, full);
        return 0;
    }
    st.self = full;
    rfc_trace("[%s] found full address\n", st.self.c_str());
    // The arrival interface of each datagram comes with it.
    const int one = 1;
    // A failure is reported, but start-up goes on.
    if (setsockopt(us, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) {
        rfc_push_flush(4, VRX_MODULE_PATH, __LINE__, 6554, {"IP_PKTINFO", us});
    }
    // From here the shared state holds the sockets. Only the datagram socket is watched yet; the
    // stream socket joins it in Rfc_listen.
    st.list_sock = ls;
    st.msg_sock = us;
    rfc_set_add(&st.watched, us);
    st.started = true;
    rfc_trace("[%s] rfc enabled, listen sock = %d, udp sock = %d\n", st.self.c_str(), ls, us);
    return 1;
}

}  // namespace

int rfc_create_socket(int kind, int port) {
    // Passing the flags with the type sets them as the socket is created, which leaves no moment
    // in which a child process could inherit it.
    const int type = (kind == 1 ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
    const int s = socket(AF_INET, type, 0);
    if (s < 0) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6548, {errno});
        return -1;
    }
    if (kind == 1) {
        const int one = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            close(s);
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6554, {"SO_REUSEADDR", s});
            return -1;
        }
    } else {
        // Room for many callers' datagrams at once; the kernel may grant less.
        const int room = 1 << 20;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
        // Saved first, because close may change errno.
        const int err = errno;
        close(s);
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6508, {err});
        return -1;
    }
    rfc_trace("[%s] creating new socket (%d)\n", rfc_state().self.c_str(), s);
    return s;
}

// Also tells which port the system picked when the socket was bound to port 0.
int rfc_socket_port(int sock) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&sin), &len) != 0) return -1;
    return ntohs(sin.sin_port);
}

void rfc_set_stream_port_seam(std::function<int(int attempt)> seam) {
    rfc_state().stream_port_seam = std::move(seam);
}

int Rfc_init(int port, int nonblocking, int table_size) {
    return startup(nullptr, port, nonblocking, table_size) == 1;
}

// A null address becomes an empty one and so goes through the address parser, whereas Rfc_init
// passes null to skip that step. The -1 of startup is handed on, so a caller has to compare with 1
// and not just test for non-zero.
int Rfc_init1(const char* address, int nonblocking, int table_size) {
    return startup(address != nullptr ? address : "", 0, nonblocking, table_size);
}

// Needs a successful start-up. The order matters: the daemon's socket is checked while nothing is
// listening yet, and the start is acknowledged only after the socket listens and the callback is
// stored.
int Rfc_listen(int, RfcEventFn cb, void* arg) {
    RfcState& st = rfc_state();
    if (!st.started || st.list_sock < 0) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6525, {EBADF});
        return 0;
    }
    if (!rfc_esd_check_daemon_sock()) return 0;
    if (listen(st.list_sock, SOMAXCONN) != 0) {
        const int err = errno;
        // The descriptor becomes -1, so a later call stops at the first check with EBADF.
        close_fd(&st.list_sock);
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6525, {err});
        return 0;
    }
    // Keeps a repeated call from entering the socket twice.
    if (!rfc_set_has(st.watched, st.list_sock)) rfc_set_add(&st.watched, st.list_sock);
    st.accept_cb = cb;
    st.accept_arg = arg;
    st.listening = true;
    rfc_trace("[%s] listening for connections\n", st.self.c_str());
    return rfc_esd_answer_daemon(cb, arg);
}

int Rfc_get_dump() { return rfc_state().dump; }
void Rfc_set_dump(int on) { rfc_state().dump = on != 0; }
