// The call level of the layer. Rfc_call sends a request (or runs it here
// when the address is this process's own) and waits for the reply of its
// sequence number; recv_msg, the wait loop's dispatcher, files replies and
// turns each request into one record (sender, transport, trust, the word it
// runs with, its call header) that the registered handler serves; the
// session keeps user, role and the role's privilege word. A record of a
// call lives from its send until the call gives up or takes its reply, so
// none collects late replies; a reply counts only from where its request
// went.
#define VRX_MODULE_PATH "src/rfc/rfc_call"
#include "rfc/rfc/rfc_call.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/base/profile.h"
#include "foundation/emi/emi.h"
#include "foundation/value/dval.h"
#include "foundation/value/interp_seam.h"
#include "foundation/value/script_calls.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_addr.h"
#include "rfc/rfc/rfc_msg.h"
#include "rfc/rfc/rfc_trust.h"
#include "rfc/rfc/rfc_xport.h"

namespace {

const char* self() { return rfc_state().self.c_str(); }

std::list<RfcReply>::iterator find_record(int32_t seq) {
    auto& l = rfc_state().replies;
    return std::find_if(l.begin(), l.end(), [seq](const RfcReply& r) { return r.seq == seq; });
}

uint32_t ip_of(const std::string& dotted) {
    in_addr a{};
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) return 0;
    return ntohl(a.s_addr);
}

std::string dotted(uint32_t ip) {
    in_addr a{};
    a.s_addr = htonl(ip);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// A shown part of a text from outside: printable and bounded.
std::string shown(std::string_view text) {
    std::string s(text.substr(0, 200));
    for (char& c : s) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return s;
}

bool is_local(const char* address, std::string* dest) {
    const RfcState& st = rfc_state();
    const char* raw = address != nullptr ? address : "";
    *dest = std::strcmp(raw, "self") == 0 ? st.self : rfc_resolve_addr(raw);
    return dest->empty() || *dest == st.self || Rfc_addrs_equal(dest->c_str(), st.self.c_str());
}

// The session's serving state for the time one request is served: its
// caller, privilege word and trust in force, the outer request's back on
// every way out, so a wait nested in it neither leaks its word outwards nor
// hands the outer word on to the requests it serves.
class ServingScope {
  public:
    explicit ServingScope(const RfcRequest& req)
        : st_(rfc_state()),
          caller_(std::move(st_.caller)),
          privilege_(st_.active_privilege),
          untrusted_(st_.serving_untrusted),
          secret_(st_.serving_secret) {
        st_.caller.assign(req.sender);
        st_.active_privilege = req.privilege;
        st_.serving_untrusted = !req.trusted;
        st_.serving_secret = rfc_payload_secret(req.payload);
    }
    ~ServingScope() {
        st_.caller = std::move(caller_);
        st_.active_privilege = privilege_;
        st_.serving_untrusted = untrusted_;
        st_.serving_secret = secret_;
    }
    ServingScope(const ServingScope&) = delete;
    ServingScope& operator=(const ServingScope&) = delete;

  private:
    RfcState& st_;
    std::string caller_;
    int32_t privilege_;
    bool untrusted_, secret_;
};

// Keeps a reply's trace as secret as its request while it is sent.
class SecretScope {
  public:
    explicit SecretScope(bool secret) : saved_(rfc_state().serving_secret) {
        rfc_state().serving_secret = secret;
    }
    ~SecretScope() { rfc_state().serving_secret = saved_; }
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;

  private:
    bool saved_;
};

constexpr size_t kNameMax = RFC_NAME_MAX;

}  // namespace

// ---- reply records ----

int rfc_allow_replies(const char* address, int32_t seq) {
    RfcState& st = rfc_state();
    RfcReply r;
    r.address = address != nullptr ? address : "";
    r.seq = seq;
    RfcAddrParts parts;
    if (rfc_split_addr(r.address, &parts)) {
        r.port = static_cast<uint16_t>(parts.port);
        for (const std::string& ip : parts.ips) {
            if (const uint32_t v = ip_of(ip); v != 0) r.ips.push_back(v);
        }
        if (rfc_is_dotted(parts.host)) {
            if (const uint32_t v = ip_of(parts.host); v != 0) r.ips.push_back(v);
        }
    }
    // The address a datagram went to, as the transport resolved it.
    if (auto it = st.addrtbl.find(r.address); it != st.addrtbl.end()) {
        r.ips.push_back(ntohl(it->second.sin_addr.s_addr));
    }
    st.replies.push_front(std::move(r));
    return 1;
}

int rfc_save_reply(int32_t seq, const RfcConn* entry, const RfcSource& src, const char* msg,
                   size_t len) {
    auto it = find_record(seq);
    if (it == rfc_state().replies.end()) {
        rfc_trace("[%s] dropped reply %d: nobody waits for it\n", self(), static_cast<int>(seq));
        return 1;
    }
    const bool from_dest =
        entry != nullptr ? Rfc_addrs_equal(entry->address.c_str(), it->address.c_str()) != 0
                         : src.port == it->port &&
                               std::find(it->ips.begin(), it->ips.end(), src.ip) != it->ips.end();
    if (!from_dest) {
        rfc_trace("[%s] dropped reply %d from %s: the request went to %s\n", self(),
                  static_cast<int>(seq),
                  entry != nullptr ? entry->address.c_str()
                                   : (dotted(src.ip) + ":" + std::to_string(src.port)).c_str(),
                  it->address.c_str());
        return 1;
    }
    try {
        it->messages.emplace_back(msg, len);
    } catch (const std::bad_alloc&) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6529);
        return 0;
    }
    return 1;
}

int rfc_count_replies(int32_t seq) {
    auto it = find_record(seq);
    return it == rfc_state().replies.end() ? 0 : static_cast<int>(it->messages.size());
}

bool rfc_take_reply(int32_t seq, std::string* msg) {
    auto it = find_record(seq);
    if (it == rfc_state().replies.end() || it->messages.empty()) return false;
    *msg = std::move(it->messages.back());
    it->messages.pop_back();
    return true;
}

int rfc_delete_replies(int32_t seq) {
    auto it = find_record(seq);
    if (it != rfc_state().replies.end()) rfc_state().replies.erase(it);
    return 1;
}

size_t rfc_reply_records() { return rfc_state().replies.size(); }

// ---- secrets in traces ----

bool rfc_payload_secret(std::string_view p) {
    if (p.size() < 2) return false;
    p.remove_prefix(2);
    const size_t c1 = p.find(',');
    if (c1 == std::string_view::npos || p.substr(0, c1) != "router") return false;
    const size_t c2 = p.find(',', c1 + 1);
    if (c2 == std::string_view::npos) return false;
    const std::string_view fn = p.substr(c1 + 1, c2 - c1 - 1);
    return fn == "post_message" || fn == "get_message" || fn == "verify_trusted_client_token";
}

std::string rfc_trace_text(const char* msg, size_t len) {
    RfcMsgView v;
    const RfcState& st = rfc_state();
    if (!rfc_parse_msg(msg, len, &v)) return std::string(msg, strnlen(msg, len));
    bool secret = false;
    if (v.type == "request") {
        secret = rfc_payload_secret(v.payload);
    } else if (v.type == "reply") {
        auto it = find_record(v.seq);
        secret = st.serving_secret || (it != st.replies.end() && it->secret);
    }
    if (!secret) return std::string(msg, strnlen(msg, len));
    return "<" + std::string(v.type) + " " + std::to_string(v.seq) + ", a payload of " +
           std::to_string(v.payload.size()) + " bytes not shown>";
}

// ---- calling ----

int Rfc_set_request_handler(RfcRequestHandler handler) {
    rfc_state().handler = handler;
    return 1;
}

int Rfc_call(MTXID mtx, const char* address, int wait, const char* payload, size_t len,
             char** reply, size_t* reply_len) {
    RfcState& st = rfc_state();
    *reply = nullptr;
    *reply_len = 0;
    std::string dest;
    if (is_local(address, &dest)) {
        // In-process: the own address is the caller, and this process's
        // own header is trusted (a callback delivered in a nested wait
        // keeps the word it was registered with).
        if (st.handler == nullptr) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6543);
            return 0;
        }
        const std::string me = st.self;
        RfcRequest req;
        req.sender = me;
        req.via = RFC_VIA_LOCAL;
        req.trusted = true;
        if (!rfc_read_request(payload, len, &req)) return 0;
        const ServingScope scope(req);
        return st.handler(mtx, &req, reply, reply_len);
    }
    rfc_trace("[%s] making direct call to %s\n", self(), dest.c_str());
    const int one_way = wait < 0;
    std::string msg;
    int32_t seq = 0;
    if (!rfc_build_msg(dest.c_str(), "", 0, "request", "rfc", payload, len, 0, one_way, &msg,
                       &seq)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6547);
        return 0;
    }
    if (!rfc_xport_send(dest.c_str(), msg.data(), msg.size(), one_way)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6547);
        return 0;
    }
    if (one_way) return 1;
    // Before the wait: a reply can only be filed while waiting.
    if (!rfc_allow_replies(dest.c_str(), seq)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6501);
        return 0;
    }
    st.replies.front().secret = rfc_payload_secret(std::string_view(payload, len));
    if (!Rfc_wait(dest.c_str(), seq, wait)) {
        rfc_delete_replies(seq);
        return 0;
    }
    std::string got;
    if (!rfc_take_reply(seq, &got)) {
        rfc_delete_replies(seq);
        if (wait != 0) return 1;
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6513);
        return 0;
    }
    rfc_delete_replies(seq);
    RfcMsgView v;
    if (!rfc_parse_msg(got.data(), got.size(), &v)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6535);
        return 0;
    }
    if (v.payload.empty()) return 1;
    auto* copy = static_cast<char*>(mtx_alloc(mtx, v.payload.size() + 1));
    if (copy == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6529);
        return 0;
    }
    std::memcpy(copy, v.payload.data(), v.payload.size());
    copy[v.payload.size()] = '\0';
    *reply = copy;
    *reply_len = v.payload.size();
    return 1;
}

// ---- serving ----

int recv_msg(RfcConn* entry, const char* msg, size_t len, const RfcSource& src, int* bad) {
    RfcMsgView v;
    if (!rfc_parse_msg(msg, len, &v)) {
        *bad = 1;
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6535);
        return 1;
    }
    // On a connection the peer is who registered it, whatever the frame says.
    const std::string sender = entry != nullptr ? entry->address : std::string(v.sender);
    if (sender.size() > RFC_ADDR_MAX) {
        rfc_push_flush(2, VRX_MODULE_PATH, __LINE__, 6502, shown(sender).c_str());
        return 1;
    }
    if (v.type == "reply") {
        if (rfc_save_reply(v.seq, entry, src, msg, len)) return 1;
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6545);
        return 0;
    }
    if (v.type != "request") return 1;  // pings
    if (v.cls != "rfc") {
        // Refused unanswered; the wait goes on.
        const int tag = etag_new();
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6507, {shown(v.cls)});
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6507, {shown(v.payload)});
        rfc_flush_tag(tag);
        return 1;
    }
    RfcRequest req;
    req.seq = v.seq;
    req.sender = sender;
    req.via = entry != nullptr ? RFC_VIA_TCP : RFC_VIA_UDP;
    req.trusted = entry != nullptr ? rfc_peer_trusted(entry->peer_ip, 0) != 0
                                   : rfc_peer_trusted(src.ip, 1) != 0;
    // The request's own frames, its refused header's included, are printed
    // at its end.
    const int tag = etag_new();
    const bool header_ok = rfc_read_request(v.payload.data(), v.payload.size(), &req) != 0;
    const int ok = rfc_handle_request(req, header_ok);
    if (tag != 0) {
        rfc_flush_tag(tag);
    } else {
        emi_flush(0);
    }
    return ok;
}

int32_t rfc_request_privilege(const RfcCallHeader& h, bool trusted) {
    const RfcState& st = rfc_state();
    if (trusted) return h.has_privilege ? h.privilege : st.active_privilege;
    return h.has_privilege ? (h.privilege & st.role_word) : st.role_word;
}

int rfc_read_request(const char* payload, size_t len, RfcRequest* req) {
    req->payload =
        std::string_view(payload != nullptr ? payload : "", payload != nullptr ? len : 0);
    if (!Rfc_parse_call_header(payload, len, &req->call)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6507, {shown(req->payload)});
        return 0;
    }
    const RfcCallHeader& h = req->call;
    if (!h.has_privilege) {
        std::fprintf(stderr, "Warning -- obsolete RFC protocol detected (%s:%s)!!\n",
                     shown(h.module).c_str(), shown(h.function).c_str());
        std::fflush(stderr);
    }
    req->privilege = rfc_request_privilege(h, req->trusted);
    return 1;
}

int rfc_handle_request(const RfcRequest& req, bool header_ok) {
    RfcState& st = rfc_state();
    int ok = 0;
    char* reply = nullptr;
    size_t reply_len = 0;
    const MTXID ctx = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (ctx == MTXID_BAD) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6529);
    } else if (header_ok && st.handler != nullptr) {
        const ServingScope scope(req);
        ok = st.handler(ctx, &req, &reply, &reply_len);
    }
    if (!ok) {
        reply = nullptr;
        reply_len = 0;
    }
    // The reply of a numbered request goes even when the handler failed.
    if (req.seq != 0) {
        const std::string to(req.sender);
        const SecretScope secret(rfc_payload_secret(req.payload));
        if (!rfc_send_msg(to.c_str(), "", 0, "reply", "rfc", reply, reply_len, req.seq, 1)) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6547);
        }
    }
    if (ctx != MTXID_BAD) mtx_close(ctx);
    if (!ok) emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6543);
    return 1;
}

// ---- session ----

int32_t Rfc_get_active_privilege() { return rfc_state().active_privilege; }
void Rfc_set_active_privilege(int32_t privilege) { rfc_state().active_privilege = privilege; }

const char* Rfc_get_perm_user() { return rfc_state().user.c_str(); }
const char* Rfc_get_perm_role() { return rfc_state().role.c_str(); }

void Rfc_set_perm_user(const char* user) {
    const char* u = user != nullptr ? user : "";
    if (std::strlen(u) > kNameMax) {
        std::fprintf(stderr, "RFC user name of %zu characters refused (at most %zu)\n",
                     std::strlen(u), kNameMax);
        return;
    }
    rfc_state().user = u;
}

void Rfc_set_perm_role(const char* role) {
    RfcState& st = rfc_state();
    const char* r = role != nullptr ? role : "";
    if (std::strlen(r) > kNameMax) {
        std::fprintf(stderr, "RFC role name of %zu characters refused (at most %zu)\n",
                     std::strlen(r), kNameMax);
        return;
    }
    st.role = r;
    st.role_word = 0;
    st.active_privilege = 0;
    if (vrx_tools_profile()) return;
    const MTXID m = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (m == MTXID_BAD) return;
    int32_t word = 0;
    if (script_call_va(SC_SECURITY_MANAGER_ROLE_PRIVILEGES, m,
                       interp_result::integer(BT_INTEGER, &word), {interp_arg::string(r)})) {
        st.role_word = word;
        st.active_privilege = word;
    }
    mtx_close(m);
}
