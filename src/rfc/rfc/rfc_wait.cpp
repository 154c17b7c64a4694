// The wait loop: each pass delivers signals, calls the loop hook, polls the
// datagram socket, the listener, the connections and the sockets awaiting
// their address header (plus the signal wake-up pipe), and serves whatever
// is ready. Pings, the idle time-out and the end conditions of a wait are
// here too. Waits nest (a served request may wait again): every batch works
// on a snapshot of connection references and stops when the layer's
// epoch changed under it.
#define VRX_MODULE_PATH "src/rfc/rfc_wait"
#include "rfc/rfc/rfc_wait.h"

#include <poll.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/base/main_thread.h"
#include "foundation/base/profile.h"
#include "foundation/emi/emi.h"
#include "foundation/value/interp_seam.h"
#include "foundation/wendal/wd_clock.h"
#include "foundation/wendal/wd_signal.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_conn.h"
#include "rfc/rfc/rfc_state.h"
#include "rfc/rfc/rfc_xport.h"

namespace {

// The sweep interval is in milliseconds, the ping age in seconds. A connection that comes of age
// just after a sweep waits for the next one, so its ping goes out some 900 to 1200 s after the
// last, provided waits keep running.
constexpr int64_t kSweepMs = 300 * 1000;
constexpr int32_t kPingAge = 900;
// Upper bound of one poll. It also sets how often a quiet wait looks at its time-out, the idle
// limit and the loop hook.
constexpr int kPassMs = 1000;
constexpr int kPelmarPassMs = 10;
constexpr int64_t kPelmarMs = 10 * 1000;

// A ping that cannot go closes that peer; the wait goes on.
void ping(const RfcConnRef& ref) {
    const int tag = etag_new();
    // Copied, because sending can close the connection and clear its entry.
    const std::string addr = ref.get()->address;
    if (!rfc_send_msg(addr.c_str(), "", 0, "ping", "rfc", nullptr, 0, 0, 1)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6547);
        // The send may have closed the connection already, so the reference is looked up again
        // first.
        if (ref.get() != nullptr) rfc_close_connection(ref.index);
    }
    rfc_flush_tag(tag);
}

}  // namespace

// Works in two steps: it collects references to the connections due, then pings them. Closing a
// peer runs its callback, which may change the table, so the table is not walked while pinging.
int rfc_ping_sweep() {
    RfcState& st = rfc_state();
    const uint64_t epoch = st.epoch;
    const int32_t now = rfc_now();
    std::vector<RfcConnRef> due;
    for (size_t i = 0; i < st.table.size(); ++i) {
        const RfcConn& e = st.table[i];
        if (e.in_use() && now - e.connect_time > kPingAge) {
            // Connection numbers start at 1; 0 means no connection.
            due.push_back(rfc_conn_ref(static_cast<int>(i + 1)));
        }
    }
    for (const RfcConnRef& r : due) {
        if (st.epoch != epoch) break;
        RfcConn* e = r.get();
        if (e == nullptr) continue;
        if (rfc_drop_stale(r.index)) continue;
        // A positive expected_length means that a frame has begun to arrive and is incomplete;
        // input_time is when its last bytes came.
        if (e->expected_length > 0 && now - e->input_time > kPingAge) {
            std::fprintf(stderr,
                         " Warning!! -- Socket %d [%s] has pending read for %d seconds. Please "
                         "check the client!\n",
                         e->sock, e->address.c_str(), static_cast<int>(now - e->input_time));
        }
        // connect_time doubles as the time of the last ping, so the peer is due again only after
        // another 900 s.
        e->connect_time = now;
        ping(r);
    }
    return 1;
}

// Returns 1 when the reply to seq is stored, when any input was asked for and some was served, or
// when a positive time-out has run out. Errors, a lost peer and the other ways out give 0.
int Rfc_wait(const char* address, int32_t seq, int timeout) {
    VRX_ASSERT_MAIN_THREAD();
    RfcState& st = rfc_state();
    if (timeout < -2 || (timeout == RFC_WAIT_ANY_PELMAR && vrx_tools_profile())) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6555, {timeout});
        return 0;
    }
    // RFC_ANY_INPUT is recognised by its pointer value, so it must not be used as an address
    // string.
    const bool any_input = address == RFC_ANY_INPUT;
    const char* peer = any_input ? nullptr : address;
    std::string watched;
    if (peer != nullptr && *peer != '\0' && !Rfc_addrs_equal(peer, st.self.c_str())) {
        // The peer is watched only if it is connected now; otherwise the check near the end of a
        // pass would end the wait at once. The probe's own errors are cleared under a tag of their
        // own.
        const int tag = etag_new();
        if (Rfc_connected(peer)) watched = peer;
        emi_clear(tag);
        if (tag != 0) etag_free(tag);
    }
    const int64_t start = wendal::now_ms();
    // The plain event loop: no peer, no reply awaited, time-out 0. Only such a wait restarts the
    // idle clock and applies the idle limit.
    const bool pure = peer == nullptr && !any_input && seq == 0 && timeout == 0;
    if (pure && st.idle_timeout != 0) st.last_activity = rfc_now();
    const uint64_t calls = timeout == RFC_WAIT_ANY_PELMAR ? interp_call_count() : 0;
    const auto calls_changed = [&] {
        return timeout == RFC_WAIT_ANY_PELMAR && interp_call_count() != calls;
    };
    const int wake = wendal_SignalWakeFd();

    int64_t elapsed = 0;
    int64_t pass_end = start;
    std::vector<pollfd> fds;
    std::vector<RfcConnRef> conns;  // parallel to the connection part of fds
    std::vector<int> pend;
    for (;;) {
        // 1. Time and the script-call counter.
        if (timeout > 0 && elapsed >= int64_t{timeout} * 1000) break;
        if (calls_changed()) break;

        // 2. Pings, at most every 300 s; the first wait of the layer sweeps.
        if (!st.swept || pass_end - st.last_sweep_ms > kSweepMs) {
            // Both marks are set before the sweep, so a wait nested in one of its callbacks does
            // not start a second sweep.
            st.swept = true;
            st.last_sweep_ms = pass_end;
            rfc_ping_sweep();
            // The sweep can run callbacks, and a wait nested there may have stored the reply;
            // polling first would sit out a pass for nothing.
            if (seq != 0 && rfc_reply_stored(seq)) return 1;
        }

        // 3. The idle time-out of the event loop.
        if (pure && st.idle_timeout != 0) {
            const int32_t idle = rfc_now() - st.last_activity;
            if (idle > st.idle_timeout && st.idle_cb != nullptr) {
                // The limits are kept in seconds and shown in minutes, rounded down: a limit of
                // 1800 and 1865 s of idleness give "30" and "31". A callback that returns 0 ends
                // the wait.
                const std::string t = std::to_string(st.idle_timeout / 60);
                const std::string m = std::to_string(idle / 60);
                if (!st.idle_cb(st.idle_arg, t.c_str(), m.c_str())) {
                    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6509);
                    return 0;
                }
            }
        }

        // 4. Signals, then the hook.
        wendal_DeliverSignals();
        if (st.loop_hook != nullptr) st.loop_hook();
        if (calls_changed()) break;

        // 5. Poll, in watched-set order, then the pending headers.
        rfc_expire_pending();
        fds.clear();
        conns.clear();
        pend.clear();
        const bool udp = st.msg_sock >= 0 && rfc_set_has(st.watched, st.msg_sock);
        const bool lsn = st.list_sock >= 0 && rfc_set_has(st.watched, st.list_sock);
        if (udp) fds.push_back({st.msg_sock, POLLIN, 0});
        if (lsn) fds.push_back({st.list_sock, POLLIN, 0});
        // Connection c sits at fds[conn_at + c]; with both the datagram socket and the listener
        // polled, conn_at is 2.
        const size_t conn_at = fds.size();
        bool buffered = false;
        for (size_t i = 0; i < st.table.size(); ++i) {
            const RfcConn& e = st.table[i];
            if (!e.in_use() || e.sock < 0) continue;
            fds.push_back({e.sock, POLLIN, 0});
            conns.push_back(rfc_conn_ref(static_cast<int>(i + 1)));
            // A whole frame already in memory does not make its socket readable, so the poll must
            // not sleep on it.
            buffered = buffered || rfc_has_frame(e);
        }
        const size_t pend_at = fds.size();
        for (const RfcPendingPeer& p : st.pending) fds.push_back({p.sock, POLLIN, 0});
        if (wake >= 0) fds.push_back({wake, POLLIN, 0});
        int ms = timeout == RFC_NOWAIT            ? 0
                 : timeout == RFC_WAIT_ANY_PELMAR ? kPelmarPassMs
                                                  : kPassMs;
        if (buffered) ms = 0;
        const int n = rfc_poll_wait(fds.data(), fds.size(), ms);
        if (n < 0) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6536);
            return 0;
        }
        // The wake-up descriptor was added last, hence fds.back().
        if (wake >= 0 && (fds.back().revents & POLLIN) != 0) wendal_DeliverSignals();

        // 6. Serve every ready socket: a stream of datagrams or connects
        // starves no connection.
        const uint64_t epoch = st.epoch;
        bool ready = false;
        size_t k = 0;
        // k moves on only when the socket was put into the set, which keeps it in step with fds
        // for the listener below.
        if (udp && (fds[k++].revents & (POLLIN | POLLERR)) != 0) {
            ready = true;
            rfc_trace("process udp message\n");
            if (!rfc_read_udp()) return 0;
        }
        // The datagram just served may have changed the epoch, in which case the listener's result
        // is out of date.
        if (lsn && (fds[k++].revents & (POLLIN | POLLERR)) != 0 && st.epoch == epoch) {
            ready = true;
            rfc_trace("real accept %d \n", st.list_sock);
            if (!rfc_accept()) {
                emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6544);
                return 0;
            }
        }
        bool batch = false;
        for (size_t c = 0; c < conns.size() && st.epoch == epoch; ++c) {
            const RfcConnRef& r = conns[c];
            RfcConn* e = r.get();
            // An earlier message of this batch may have closed this connection.
            if (e == nullptr) continue;
            const bool readable = (fds[conn_at + c].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            if (!readable && !rfc_has_frame(*e)) continue;
            ready = true;
            if (!batch) {
                batch = true;
                rfc_trace("[%s] reading a batch of tcp messages\n", st.self.c_str());
            }
            if (rfc_drop_stale(r.index)) continue;
            if (!read_cmsg(r.index)) return 0;
        }
        if (batch) rfc_trace("[%s] finished reading batch of tcp messages\n", st.self.c_str());
        // The range stops before the wake-up descriptor. Socket numbers are collected first
        // because serving one changes the pending pool; rfc_read_pending looks each of them up
        // again.
        for (size_t p = pend_at; p < pend_at + (fds.size() - pend_at - (wake >= 0 ? 1 : 0)); ++p) {
            if ((fds[p].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
            pend.push_back(fds[p].fd);
        }
        for (int sock : pend) {
            if (st.epoch != epoch) break;
            ready = true;
            if (!rfc_read_pending(sock)) {
                emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6544);
                return 0;
            }
        }

        // 7-11. The end conditions of the pass.
        if (seq != 0 && rfc_reply_stored(seq)) return 1;
        // A wait without time-out goes on while passes find something, and ends at the first one
        // that finds nothing.
        if (timeout == RFC_NOWAIT && !ready) break;
        // The awaited peer is gone: no reply can come, whatever the time-out.
        if (!watched.empty()) {
            const int tag = etag_new();
            const bool still = Rfc_connected(watched.c_str());
            emi_clear(tag);
            if (tag != 0) etag_free(tag);
            if (!still) {
                emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6528);
                return 0;
            }
        }
        if (ready && any_input) return 1;
        pass_end = wendal::now_ms();
        elapsed = pass_end - start;
        if (timeout == RFC_WAIT_ANY_PELMAR && elapsed > kPelmarMs) break;
    }
    // A positive time-out leaves the loop only when it has run out, so the last line gives 1 for
    // it.
    if (timeout < 1) return 0;
    return elapsed >= int64_t{timeout} * 1000 ? 1 : 0;
}

// Holds one hook for the whole layer; a null pointer removes it.
int Rfc_set_loop_hook(RfcLoopHookFn hook) {
    rfc_state().loop_hook = hook;
    return 1;
}

void Rfc_set_timestamp(RfcIdleFn cb, void* arg, int timeout_seconds) {
    RfcState& st = rfc_state();
    st.idle_cb = cb;
    st.idle_arg = arg;
    // The limit is in seconds and 0 switches it off. Activity counts from this call.
    st.idle_timeout = timeout_seconds;
    st.last_activity = rfc_now();
}

// The callback and its argument stay, so Rfc_set_timeout alone can switch the limit on again.
void Rfc_unset_timestamp() { rfc_state().idle_timeout = 0; }

int Rfc_set_timeout(int seconds) {
    rfc_state().idle_timeout = seconds;
    return seconds;
}

int Rfc_get_timeout() { return rfc_state().idle_timeout; }
int Rfc_timeout_is_set() { return rfc_state().idle_timeout != 0; }
void Rfc_set_last_activity(int32_t seconds) { rfc_state().last_activity = seconds; }
