// The connection table, its address and port indexes and the socket sets.
// The table only grows at its end and never moves an entry; the port index
// finds a peer under another of its addresses (h:4711:10.0.0.5 is found
// for 10.0.0.5:4711).
#define VRX_MODULE_PATH "src/rfc/rfc_conn"
#include "rfc/rfc/rfc_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/emi/emi.h"
#include "foundation/wendal/wd_clock.h"
#include "rfc/rfc/rfc_addr.h"

namespace {

// The port text: after the first ':' up to the next, at most 7 characters.
bool port_key(std::string_view address, std::string* key) {
    const size_t c = address.find(':');
    if (c == std::string_view::npos) return false;
    std::string_view rest = address.substr(c + 1);
    rest = rest.substr(0, rest.find(':'));
    key->assign(rest.substr(0, 7));
    return true;
}

bool equal(const std::string& a, std::string_view b) {
    return rfc_addrs_equal(a.data(), a.size(), b.data(), b.size());
}

}  // namespace

int32_t rfc_now() { return static_cast<int32_t>(wendal::now_ms() / 1000); }

// Index 1 is table[0]. The test for index < 1 comes before the cast, so a negative index cannot
// turn into a huge size_t. A free entry is returned too, so whoever needs a live one tests
// in_use().
RfcConn* rfc_conn_at(int index) {
    RfcState& st = rfc_state();
    if (index < 1 || static_cast<size_t>(index) > st.table.size()) return nullptr;
    return &st.table[static_cast<size_t>(index) - 1];
}

RfcConnRef rfc_conn_ref(int index) {
    const RfcConn* e = rfc_conn_at(index);
    if (e == nullptr || !e->in_use()) return {};
    return {index, e->generation, rfc_state().epoch};
}

RfcConn* RfcConnRef::get() const {
    RfcConn* e = rfc_conn_at(index);
    // The index alone could name a later connection in the same place. free_conn raises the
    // generation and rfc_conn_add carries it over, so an old reference no longer matches.
    if (e == nullptr || !e->in_use() || e->generation != generation || rfc_state().epoch != epoch) {
        return nullptr;
    }
    return e;
}

int rfc_find_conn(const char* address) {
    if (address == nullptr) return 0;
    RfcState& st = rfc_state();
    const std::string_view addr(address);
    // The exact text is tried first and only a miss goes through the port index. There the listed
    // text, not the one asked for, is the key into conntbl, since that is what rfc_conn_add
    // stored.
    if (auto it = st.conntbl.find(std::string(addr)); it != st.conntbl.end()) return it->second;
    std::string key;
    if (!port_key(addr, &key)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6502, {addr});
        return 0;
    }
    auto pit = st.porttbl.find(key);
    if (pit == st.porttbl.end()) return 0;
    for (const auto& listed : pit->second) {
        if (!equal(listed, addr)) continue;
        auto it = st.conntbl.find(listed);
        return it != st.conntbl.end() ? it->second : 0;
    }
    return 0;
}

int rfc_grow_table() {
    RfcState& st = rfc_state();
    const size_t old = st.table.size();
    if (old >= static_cast<size_t>(RFC_TABLE_MAX)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6531, {RFC_TABLE_MAX});
        return 0;
    }
    // 10 entries grow to 15. Half of 0 or 1 is 0, so old + 1 makes sure of one new entry, and the
    // test above keeps that within the limit.
    const size_t grown = std::min(old + old / 2, static_cast<size_t>(RFC_TABLE_MAX));
    st.table.resize(std::max(grown, old + 1));
    // The table does not move when it grows: old and new places are one.
    const unsigned where = static_cast<unsigned>(reinterpret_cast<uintptr_t>(&st.table));
    rfc_trace("[%s] rfc_alloc_conn: old %d %x, new %d %x\n", st.self.c_str(), static_cast<int>(old),
              where, static_cast<int>(st.table.size()), where);
    return 1;
}

int rfc_take_entry() {
    RfcState& st = rfc_state();
    // Nothing is marked as taken here: the caller must fill the entry before the next call, or the
    // same index comes back.
    for (size_t i = 0; i < st.table.size(); ++i) {
        if (!st.table[i].in_use()) return static_cast<int>(i + 1);
    }
    const size_t first_new = st.table.size();
    if (!rfc_grow_table()) return 0;
    return static_cast<int>(first_new + 1);
}

// On 0 the socket is left untouched and stays with the caller; after success free_conn closes it.
// The ':' is demanded here so that port_key below cannot fail.
int rfc_conn_add(const char* address, int sock, RfcEventFn cb, void* arg) {
    RfcState& st = rfc_state();
    const std::string addr = address != nullptr ? address : "";
    if (addr.empty() || addr.size() > RFC_ENTRY_ADDR_MAX || !rfc_addr_alphabet(addr) ||
        addr.find(':') == std::string::npos) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6502, {std::string_view(addr).substr(0, 600)});
        return 0;
    }
    if (rfc_find_conn(addr.c_str()) != 0) return 0;
    const int index = rfc_take_entry();
    if (index == 0) return 0;
    RfcConn& e = *rfc_conn_at(index);
    // The reset below would put the generation back to its start value, and a reference to an
    // earlier connection in this place could match again.
    const uint32_t generation = e.generation;
    e = RfcConn();
    e.generation = generation;
    e.address = addr;
    e.sock = sock;
    e.cb = cb;
    e.cb_arg = arg;
    e.connect_time = e.input_time = rfc_now();
    st.conntbl[addr] = index;
    std::string key;
    port_key(addr, &key);
    st.porttbl[key].push_back(addr);
    ++st.in_use;
    if (sock >= 0) {
        rfc_set_add(&st.watched, sock);
        rfc_set_add(&st.conn_socks, sock);
    }
    return index;
}

void rfc_unregister_conn(const char* address) {
    RfcState& st = rfc_state();
    const std::string addr = address != nullptr ? address : "";
    std::string key;
    if (port_key(addr, &key)) {
        auto pit = st.porttbl.find(key);
        if (pit != st.porttbl.end()) {
            auto& list = pit->second;
            // The connection may be listed under another form of the address, so the listed text
            // is what leaves conntbl, and it does so while the iterator still refers to it. The
            // return is needed because the erase invalidates the loop's iterator.
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (!equal(*it, addr)) continue;
                st.conntbl.erase(*it);
                list.erase(it);
                if (list.empty()) st.porttbl.erase(pit);
                rfc_trace("[%s] delete_connection completed.\n", st.self.c_str());
                return;
            }
        }
    }
    st.conntbl.erase(addr);
    rfc_trace("[%s] delete_connection completed.\n", st.self.c_str());
}

void rfc_stop_accepting() {
    RfcState& st = rfc_state();
    // st.listening stays set, which is how free_conn knows to watch the socket again.
    rfc_set_remove(&st.watched, st.list_sock);
    rfc_push_flush(4, VRX_MODULE_PATH, __LINE__, 6526, std::to_string(st.table.size()).c_str());
}

void rfc_set_add(std::vector<int>* set, int sock) {
    if (set->size() >= RFC_SET_MAX) return;
    set->push_back(sock);
}

void rfc_set_remove(std::vector<int>* set, int sock) {
    auto it = std::find(set->begin(), set->end(), sock);
    if (it != set->end()) set->erase(it);
}

bool rfc_set_has(const std::vector<int>& set, int sock) {
    return std::find(set.begin(), set.end(), sock) != set.end();
}

int Rfc_connected(const char* address) { return rfc_find_conn(address) != 0; }

int free_conn(const char* address) {
    RfcState& st = rfc_state();
    const int index = rfc_find_conn(address);
    RfcConn* e = rfc_conn_at(index);
    if (e == nullptr) return 1;
    // The entry's own text: the one its indexes hold.
    const std::string addr = e->address;
    const int sock = e->sock;
    rfc_trace("[%s] connection freed: %s on %d\n", st.self.c_str(), addr.c_str(), sock);
    rfc_unregister_conn(addr.c_str());
    if (sock >= 0) {
        shutdown(sock, SHUT_RDWR);
        close(sock);
    }
    // Swapping with an empty vector gives the buffer's memory back, which clear() would not.
    std::vector<char>().swap(e->partial);
    e->consumed = 0;
    e->expected_length = 0;
    // The caller's address may point into this very string, as in Rfc_connect_esd_engine, so it is
    // not read after this.
    e->address.clear();
    e->sock = -1;
    ++e->generation;
    --st.in_use;
    if (sock >= 0) {
        rfc_set_remove(&st.watched, sock);
        rfc_set_remove(&st.conn_socks, sock);
    }
    // The listening socket comes back only when it had been taken out, which also keeps it from
    // being listed twice.
    if (st.listening && st.list_sock >= 0 && !rfc_set_has(st.watched, st.list_sock)) {
        rfc_set_add(&st.watched, st.list_sock);
        rfc_push_flush(4, VRX_MODULE_PATH, __LINE__, 6527);
    }
    rfc_trace("[%s] Returning from free_conn.\n", st.self.c_str());
    return 1;
}

void Rfc_free_all_conns() {
    RfcState& st = rfc_state();
    // Raised first, so every RfcConnRef taken earlier is nil before anything is closed.
    ++st.epoch;
    for (const RfcPendingPeer& p : st.pending) close(p.sock);
    st.pending.clear();
    if (st.list_sock >= 0) {
        rfc_set_remove(&st.watched, st.list_sock);
        close(st.list_sock);
        st.list_sock = -1;
    }
    // With this cleared and list_sock at -1, the free_conn calls below do not resume accepting.
    st.listening = false;
    for (auto& e : st.table) {
        if (e.in_use()) {
            const std::string addr = e.address;
            free_conn(addr.c_str());
        }
    }
    if (st.msg_sock >= 0) {
        rfc_set_remove(&st.watched, st.msg_sock);
        close(st.msg_sock);
        st.msg_sock = -1;
    }
}
