// The rfc module: thin wrappers over the RFC layer and the interpreter's
// calls by name, and the adapters that turn the layer's C callbacks into
// calls of script functions named "module:function". Connection callbacks
// live in a table of blocks; the layer carries a block's id as its
// callback argument, so a block is freed once, by id, whichever way its
// connection goes (a "lost" event, a failed connect, or a free that closes
// without reporting).
#include "pel/ccall/CCG_rfc.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"
#include "foundation/value/interp_seam.h"
#include "foundation/value/script_calls.h"
#include "pel/interp/interp.h"
#include "rfc/crypt/crypt.h"
#include "rfc/rfc/interp_send.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_conn.h"
#include "rfc/rfc/rfc_esd.h"

namespace {

struct Callback {
    std::string module, function;
    bool empty() const { return module.empty() || function.empty(); }
};

struct RfcModuleState {
    Callback listen;
    Callback idle;
    std::map<int32_t, Callback> blocks;  // connection callbacks by id
    int32_t next_id = 1;
};
RfcModuleState& st() {
    static RfcModuleState s;
    return s;
}

// "module:function" or "" (no callback); false for a malformed text.
bool split_spec(const char* spec, Callback* out) {
    *out = Callback{};
    const std::string_view s = spec != nullptr ? spec : "";
    if (s.empty()) return true;
    const size_t colon = s.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == s.size()) return false;
    out->module.assign(s.substr(0, colon));
    out->function.assign(s.substr(colon + 1));
    return true;
}

// The script function with two texts, in a context of its own: 1, or 0
// when it failed (its messages stay on the stack).
int run_callback(script_call_id row, const Callback& cb, const char* a, const char* b) {
    vrx::ScopedMtx ctx;
    if (ctx.id() == MTXID_BAD) return 0;
    return script_callback_va(row, cb.module.c_str(), cb.function.c_str(), ctx.id(),
                              interp_result::none(),
                              {interp_arg::string(a != nullptr ? a : ""),
                               interp_arg::string(b != nullptr ? b : "")}) != 0
               ? 1
               : 0;
}

void* id_arg(int32_t id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }
int32_t arg_id(void* arg) { return static_cast<int32_t>(reinterpret_cast<intptr_t>(arg)); }

int32_t new_block(const Callback& cb) {
    if (cb.empty()) return 0;
    const int32_t id = st().next_id++;
    st().blocks.emplace(id, cb);
    return id;
}
void free_block(int32_t id) {
    if (id != 0) st().blocks.erase(id);
}

int listen_adapter(void*, const char* address, const char* event) {
    if (st().listen.empty()) return 1;
    // A copy: the callback may listen again with another one.
    const Callback cb = st().listen;
    return run_callback(SC_RFC_CONNECTION_EVENT, cb, address, event);
}

int conn_adapter(void* arg, const char* address, const char* event) {
    const int32_t id = arg_id(arg);
    const auto it = st().blocks.find(id);
    if (it == st().blocks.end()) return 1;
    const Callback cb = it->second;
    const int ok = run_callback(SC_RFC_CONNECTION_EVENT, cb, address, event);
    // The connection is gone whatever the callback answered.
    if (event != nullptr && std::strcmp(event, "lost") == 0) free_block(id);
    return ok;
}

int idle_adapter(void*, const char* timeout_minutes, const char* idle_minutes) {
    if (st().idle.empty()) return 1;
    const Callback cb = st().idle;
    return run_callback(SC_RFC_IDLE, cb, timeout_minutes, idle_minutes);
}

// The block of the connection found for an address, 0 for none.
int32_t block_of_conn(const char* address) {
    // Without a ':' the lookup would push its message twice.
    if (address == nullptr || std::strchr(address, ':') == nullptr) return 0;
    const RfcConn* e = rfc_conn_at(rfc_find_conn(address));
    return e != nullptr && e->in_use() && e->cb == conn_adapter ? arg_id(e->cb_arg) : 0;
}

// The blocks of every connection open now.
std::vector<int32_t> blocks_in_use() {
    std::vector<int32_t> ids;
    for (int i = 1; const RfcConn* e = rfc_conn_at(i); ++i) {
        if (e->in_use() && e->cb == conn_adapter && e->cb_arg != nullptr)
            ids.push_back(arg_id(e->cb_arg));
    }
    return ids;
}

// The calls by name take the argument array held as generic; anything else
// would reach the interpreter's assertion.
bool generic_array(const dval* cell) {
    return cell != nullptr && dval_is_generic(cell) && dval_get_rawtype(cell) == BT_ARRAY;
}

const char* call_by_name2(const char* exposed, const char* address, const char* module,
                          const char* function, const dval* args, int wait) {
    if (!generic_array(args)) {
        ccall_argtype_error(exposed);
        return "";
    }
    const char* r = interp_call_by_name(address, module, function, args, wait);
    return r != nullptr ? r : "";
}

// The active privilege as it was, on every way out of a call.
class PrivilegeScope {
  public:
    explicit PrivilegeScope(int32_t privilege) : saved_(Rfc_get_active_privilege()) {
        Rfc_set_active_privilege(privilege);
    }
    ~PrivilegeScope() { Rfc_set_active_privilege(saved_); }
    PrivilegeScope(const PrivilegeScope&) = delete;
    PrivilegeScope& operator=(const PrivilegeScope&) = delete;

  private:
    int32_t saved_;
};

const char* or_empty(const char* t) { return t != nullptr ? t : ""; }

}  // namespace

size_t ccg_rfc_block_count() { return st().blocks.size(); }

void ccg_rfc_reset_for_tests() { st() = RfcModuleState{}; }

namespace rfc_ {

int Prfc_event_loop(int timeout) { return Rfc_wait(nullptr, 0, timeout); }

int Prfc_call_by_name(const char* address, const char* module, const char* function,
                      CCallValueCell a, CCallValueCell b) {
    return interp_send_call(address, module, function, a.cell, b.cell);
}

const char* Prfc_call_by_name2(const char* address, const char* module, const char* function,
                               CCallValueCell args, int wait) {
    return call_by_name2("Prfc_call_by_name2", address, module, function, args.cell, wait);
}

const char* Prfc_call_by_name2_with_priv(const char* address, const char* module,
                                         const char* function, CCallValueCell args, int wait,
                                         int privilege) {
    if (!generic_array(args.cell))
        return call_by_name2("Prfc_call_by_name2_with_priv", address, module, function, args.cell,
                             wait);
    PrivilegeScope scope(privilege);
    return call_by_name2("Prfc_call_by_name2_with_priv", address, module, function, args.cell,
                         wait);
}

const char* Prfc_caller_addr() { return Rfc_caller_addr(); }
void Prfc_set_caller(const char* address) { Rfc_set_caller(address); }
const char* Prfc_master_addr() { return Rfc_master_addr(); }
void Prfc_set_master(const char* address) { Rfc_set_master(address); }
const char* Prfc_self_addr() { return Rfc_self_addr(); }
void Prfc_set_perm_role(const char* role) { Rfc_set_perm_role(role); }
void Prfc_set_perm_user(const char* user) { Rfc_set_perm_user(user); }
const char* Prfc_host_name() { return Rfc_host_name(); }
const char* Prfc_host_addr() { return Rfc_host_addr(); }
const char* Prfc_host_unalias(const char* host) { return or_empty(Rfc_host_unalias(host)); }

int Prfc_listen(int unused, const char* spec) {
    Callback cb;
    if (!split_spec(spec, &cb)) return 0;
    st().listen = cb;
    return Rfc_listen(unused, listen_adapter, nullptr);
}

int Prfc_rfc_connect(const char* address, const char* spec) {
    Callback cb;
    if (!split_spec(spec, &cb)) return 0;
    const int32_t id = new_block(cb);
    if (!Rfc_connect(address, conn_adapter, id_arg(id))) {
        // A "lost" during the connect may have freed it already.
        free_block(id);
        return 0;
    }
    return 1;
}

// 0 is success here, so a malformed "module:function" callback text gives 1.
int Prfc_rfc_connect_esd_engine(const char* item, const char* esd_addr, const char* user,
                                const char* password, const char* database, const char* log,
                                const char* spec) {
    Callback cb;
    if (!split_spec(spec, &cb)) return 1;
    const int32_t id = new_block(cb);
    const int r = Rfc_connect_esd_engine(item, esd_addr, user, password, database, log,
                                         conn_adapter, id_arg(id));
    if (r != 0) free_block(id);
    return r;
}

int Prfc_rfc_terminate_esd(const char* esd_addr) { return Rfc_terminate_esd(esd_addr); }

// Only a connected stream socket: a script's number could name any file.
int Prfc_rfc_send_ESD_engine_failed_msg(int sock, const char* text) {
    int type = 0;
    socklen_t tl = sizeof type;
    sockaddr_storage peer{};
    socklen_t pl = sizeof peer;
    if (sock < 0 || getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM ||
        getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
        errno = EBADF;
        return 0;
    }
    return Rfc_send_ESD_engine_failed_msg(sock, text);
}

// A second start-up closes every connection without reporting them.
int Prfc_rfc_init(int port, int nonblocking, int table_size) {
    const std::vector<int32_t> ids = blocks_in_use();
    const int r = Rfc_init(port, nonblocking, table_size);
    for (int32_t id : ids) free_block(id);
    return r;
}
int Prfc_rfc_init1(const char* address, int nonblocking, int table_size) {
    const std::vector<int32_t> ids = blocks_in_use();
    const int r = Rfc_init1(address, nonblocking, table_size);
    for (int32_t id : ids) free_block(id);
    return r;
}
int Prfc_rfc_connected(const char* address) { return Rfc_connected(address); }

int Prfc_rfc_free_conn(const char* address) {
    const int32_t id = block_of_conn(address);
    const int r = free_conn(address);
    free_block(id);
    return r;
}

void Prfc_rfc_free_all_conns() {
    const std::vector<int32_t> ids = blocks_in_use();
    Rfc_free_all_conns();
    for (int32_t id : ids) free_block(id);
}

void Prfc_set_timestamp(const char* module, const char* function, int seconds) {
    st().idle = Callback{or_empty(module), or_empty(function)};
    Rfc_set_timestamp(idle_adapter, nullptr, seconds);
}
void Prfc_unset_timestamp() { Rfc_unset_timestamp(); }
int Prfc_set_timeout(int seconds) { return Rfc_set_timeout(seconds); }
int Prfc_get_timeout() { return Rfc_get_timeout(); }
const char* Prfc_hostaddr_from_name(const char* host) {
    return or_empty(Rfc_hostaddr_from_name(host));
}
int Prfc_get_addr_port(const char* address) { return Rfc_get_addr_port(address); }
int Prfc_addrs_equal(const char* a, const char* b) { return Rfc_addrs_equal(a, b); }
int Prfc_vrxrc_write_password(const char* host, const char* password) {
    return crypt_vrxrc_write_password(host, password);
}
int Prfc_get_active_privilege() { return Rfc_get_active_privilege(); }
int Prfc_set_Rfc_dump(int on) {
    const int old = Rfc_get_dump();
    Rfc_set_dump(on);
    return old;
}

}  // namespace rfc_

#define RROW(name) CCROW("rfc", name, &rfc_::name)
#define RROW_SECRET(name) CCROW_F("rfc", name, &rfc_::name, CCF_NOTRACE)
const CCALL_ENTRY ccg_rfc_rows[] = {
    RROW(Prfc_event_loop),
    RROW(Prfc_call_by_name),
    RROW(Prfc_call_by_name2),
    RROW(Prfc_call_by_name2_with_priv),
    RROW(Prfc_caller_addr),
    RROW(Prfc_set_caller),
    RROW(Prfc_master_addr),
    RROW(Prfc_set_master),
    RROW(Prfc_self_addr),
    RROW(Prfc_set_perm_role),
    RROW(Prfc_set_perm_user),
    RROW(Prfc_host_name),
    RROW(Prfc_host_addr),
    RROW(Prfc_host_unalias),
    RROW(Prfc_listen),
    RROW(Prfc_rfc_connect),
    RROW_SECRET(Prfc_rfc_connect_esd_engine),
    RROW(Prfc_rfc_terminate_esd),
    RROW(Prfc_rfc_send_ESD_engine_failed_msg),
    RROW(Prfc_rfc_init),
    RROW(Prfc_rfc_init1),
    RROW(Prfc_rfc_connected),
    RROW(Prfc_rfc_free_conn),
    RROW(Prfc_rfc_free_all_conns),
    RROW(Prfc_set_timestamp),
    RROW(Prfc_unset_timestamp),
    RROW(Prfc_set_timeout),
    RROW(Prfc_get_timeout),
    RROW(Prfc_hostaddr_from_name),
    RROW(Prfc_get_addr_port),
    RROW(Prfc_addrs_equal),
    RROW_SECRET(Prfc_vrxrc_write_password),
    RROW(Prfc_get_active_privilege),
    RROW(Prfc_set_Rfc_dump),
    CCROW_END,
};
