// RFC addresses: parsing and comparing the text form, the named addresses,
// the advertised IP list, host discovery and the name service behind it.
// Linux answers a host's name with 127.0.1.1 (or nothing in a container),
// so discovery falls back on the interfaces' own addresses.
#define VRX_MODULE_PATH "src/rfc/rfc_addr"
#include "rfc/rfc/rfc_addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/emi/emi.h"
#include "foundation/os/env.h"
#include "rfc/rfc/rfc_state.h"

namespace {

// The h_errno-style code the messages carry for a getaddrinfo result.
int herr_of(int gai) {
    switch (gai) {
        case EAI_NONAME:
            return 1;
        case EAI_AGAIN:
            return 2;
#ifdef EAI_NODATA
        // The C library may leave this constant and the next undefined, so each case is compiled
        // in conditionally and would not build everywhere otherwise.
        case EAI_NODATA:
            return 4;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
            return 4;
#endif
        // Results without a case of their own land here, EAI_SYSTEM among them, so the errno
        // behind such a failure is not passed on.
        default:
            return 3;
    }
}

bool sys_host_name(std::string* name, int* err) {
    char buf[512];
    if (gethostname(buf, sizeof buf) != 0) {
        *err = errno;
        return false;
    }
    // On truncation gethostname may leave the buffer without a terminator, and the assignment
    // below needs one.
    buf[sizeof buf - 1] = '\0';
    *name = buf;
    return true;
}

// Touches *ips after a successful lookup and *canonical when the lookup supplied a name; otherwise
// the caller's values stay. The order of getaddrinfo is kept, which matters because callers take
// ips.front() as the host's address.
bool sys_name_addrs(const std::string& name, std::vector<std::string>* ips, std::string* canonical,
                    int* err) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a fixed socket type getaddrinfo returns the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        *err = herr_of(rc);
        return false;
    }
    ips->clear();
    // getaddrinfo puts the canonical name in the first entry of the list, so the loop need not
    // look for it.
    if (res != nullptr && res->ai_canonname != nullptr) *canonical = res->ai_canonname;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        char text[INET_ADDRSTRLEN];
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
        bool seen = false;
        for (const auto& ip : *ips) seen = seen || ip == text;
        if (!seen) ips->push_back(text);
    }
    freeaddrinfo(res);
    // A lookup that succeeds but yields no usable text counts as a failure with code 4, so success
    // from here implies at least one IP.
    if (ips->empty()) {
        *err = 4;
        return false;
    }
    return true;
}

bool sys_addr_name(const std::string& ip, std::string* name, int* err) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (inet_pton(AF_INET, ip.c_str(), &sin.sin_addr) != 1) {
        *err = 1;
        return false;
    }
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes the call fail for an IP without a name; without it the numeric text would
    // come back and pass for a host name.
    const int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host,
                               sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) {
        *err = herr_of(rc);
        return false;
    }
    *name = host;
    return true;
}

bool sys_if_addrs(std::vector<std::string>* ips, int* err) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        *err = errno;
        return false;
    }
    ips->clear();
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_UP) == 0) continue;
        char text[INET_ADDRSTRLEN];
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) {
            ips->push_back(text);
        }
    }
    freeifaddrs(list);
    return true;
}

bool is_loopback(const std::string& ip) { return ip.compare(0, 4, "127.") == 0; }

// The length the own address would take with the port's five digits.
size_t own_addr_estimate(const RfcState& st, const std::string& extra_ip) {
    size_t n = st.host_name.size() + 6;
    for (const auto& ip : st.ips) n += ip.size() + 1;
    return n + extra_ip.size() + 1;
}

}  // namespace

RfcResolver rfc_system_resolver() {
    return RfcResolver{sys_host_name, sys_name_addrs, sys_addr_name, sys_if_addrs};
}

void rfc_set_resolver(const RfcResolver* resolver) {
    // Stores a copy, so the caller's object may go away afterwards. A default RfcResolver has no
    // functions set, which rfc_resolver reads as "use the system's".
    rfc_state().resolver = resolver != nullptr ? *resolver : RfcResolver();
}

const RfcResolver& rfc_resolver() {
    static const RfcResolver sys = rfc_system_resolver();
    const RfcResolver& r = rfc_state().resolver;
    // host_name alone decides: a replacement that leaves it unset is ignored as a whole, while one
    // that sets it must supply the other functions too, since there is no fallback per function.
    return r.host_name ? r : sys;
}

int32_t rfc_atoi_clamped(std::string_view t) {
    size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    int64_t v = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        // Once v has passed 2147483648, further digits are skipped, which keeps the 64-bit value
        // from overflowing while it stays beyond the clamp. For "99999999999" v stops at
        // 9999999999 and the result is INT32_MAX. The + 1 is the magnitude of INT32_MIN.
        if (v <= int64_t{INT32_MAX} + 1) v = v * 10 + (t[i] - '0');
    }
    if (neg) v = -v;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int rfc_addr_port(std::string_view text) {
    const size_t c = text.find(':');
    if (c == std::string_view::npos) return -1;
    return rfc_atoi_clamped(text.substr(c + 1));
}

// Checks the shape and not the range of the numbers. A group is tested for being empty when its
// closing dot arrives, which is why the last one may be empty.
bool rfc_is_dotted(std::string_view t) {
    int dots = 0;
    size_t group = 0;
    for (char ch : t) {
        if (ch == '.') {
            if (group == 0) return false;
            ++dots;
            group = 0;
        } else if (ch >= '0' && ch <= '9') {
            ++group;
        } else {
            return false;
        }
    }
    return dots == 3;
}

bool rfc_addr_alphabet(std::string_view t) {
    for (unsigned char ch : t) {
        if (ch < 0x21 || ch > 0x7E || ch == ',' || ch == ';') return false;
    }
    return true;
}

bool rfc_split_addr(std::string_view text, RfcAddrParts* out) {
    const size_t c = text.find(':');
    if (text.empty() || c == std::string_view::npos) return false;
    *out = RfcAddrParts();
    const std::string_view first = text.substr(0, c);
    if (rfc_is_dotted(first)) {
        out->ips.emplace_back(first);
    } else {
        out->host.assign(first);
    }
    std::string_view rest = text.substr(c + 1);
    const size_t p = rest.find(':');
    // With no further ':' p is npos, and substr then takes the whole rest as the port.
    out->port = rfc_atoi_clamped(rest.substr(0, p));
    if (p == std::string_view::npos) return true;
    rest.remove_prefix(p + 1);
    while (!rest.empty()) {
        const size_t n = rest.find(':');
        const std::string_view item = rest.substr(0, n);
        // Items after the port are taken as they stand, without a test for the dotted form.
        if (!item.empty()) out->ips.emplace_back(item);
        if (n == std::string_view::npos) break;
        rest.remove_prefix(n + 1);
    }
    return true;
}

int rfc_parse_addr(std::string_view text, RfcAddrParts* out) {
    if (rfc_split_addr(text, out)) return 1;
    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6502, {text});
    return 0;
}

bool rfc_addrs_equal(const char* a, size_t alen, const char* b, size_t blen) {
    // Null equals null and nothing else; this must come first, as the views below need real
    // pointers.
    if (a == nullptr || b == nullptr) return a == b;
    const std::string_view x(a, alen), y(b, blen);
    // The same text is the same peer, also when it names neither host nor IP.
    if (x == y) return true;
    const int px = rfc_addr_port(x), py = rfc_addr_port(y);
    if (px == -1 && py == -1) return x == y;
    // The ports must agree before hosts or IPs count, since one host can run several peers.
    if (px == -1 || py == -1 || px != py) return false;
    RfcAddrParts p, q;
    if (!rfc_split_addr(x, &p)) return x == y;
    if (!rfc_split_addr(y, &q)) return false;
    if (!p.host.empty() && !q.host.empty() && p.host == q.host) return true;
    for (const auto& i : p.ips) {
        for (const auto& j : q.ips) {
            if (i == j) return true;
        }
    }
    return false;
}

// The result points into the process state or is dest itself, so it holds until that string
// changes; copy it to keep it longer.
const char* rfc_resolve_addr(const char* dest) {
    const RfcState& st = rfc_state();
    const std::string* r = nullptr;
    if (dest == nullptr) return st.self.c_str();
    if (std::strcmp(dest, "master") == 0) {
        r = &st.master;
    } else if (std::strcmp(dest, "caller") == 0) {
        r = &st.caller;
    } else if (std::strcmp(dest, "self") == 0) {
        r = &st.self;
    }
    const char* t = r != nullptr ? r->c_str() : dest;
    // A named address that is not set yet falls back to the own address, just like an empty dest.
    return *t != '\0' ? t : st.self.c_str();
}

void rfc_push_too_long(const char* file, int line, std::string_view text) {
    emi_push(2, file, line, 0, 6523, {"512", text.substr(0, 50)});
}

std::string rfc_ip_list_text() {
    std::string s;
    for (const auto& ip : rfc_state().ips) {
        if (!s.empty()) s += ':';
        s += ip;
    }
    return s;
}

int rfc_add_ip(const std::string& ip) {
    RfcState& st = rfc_state();
    for (const auto& have : st.ips) {
        if (have == ip) return 1;
    }
    // ip_bytes counts each IP with one extra byte for its separator. A refused IP leaves both the
    // list and the count unchanged.
    if (st.ips.size() >= RFC_MAX_IPS || st.ip_bytes + ip.size() + 1 > RFC_IP_AREA) {
        const std::string so_far = rfc_ip_list_text();
        // The message shows the list when that fills its 50 bytes, otherwise the IP that did not
        // fit.
        rfc_push_too_long(VRX_MODULE_PATH, __LINE__, so_far.size() >= 50 ? so_far : ip);
        return 0;
    }
    st.ips.push_back(ip);
    st.ip_bytes += ip.size() + 1;
    return 1;
}

bool rfc_ip_is_local(const char* ip, bool quiet) {
    rfc_trace("[%s] testing whether IP address (%s) is local\n", rfc_state().self.c_str(),
              ip != nullptr ? ip : "");
    if (ip == nullptr || *ip == '\0') return false;
    if (std::strlen(ip) >= 512) {
        if (!quiet) emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6521, {ip});
        return false;
    }
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (!quiet) emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6548, {errno});
        return false;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one and a port in use cannot make a local IP
    // look foreign. A text that inet_pton refuses never reaches bind.
    bool ok = inet_pton(AF_INET, ip, &sin.sin_addr) == 1 &&
              bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0;
    close(s);
    if (!ok && !quiet) emi_push(4, VRX_MODULE_PATH, __LINE__, 0, 6522, {ip});
    return ok;
}

// The discovered flag is set on success alone, so a failed run is repeated by the next call. IPs
// added before the failure stay listed, and rfc_add_ip accepts them again as duplicates.
int rfc_discover_host() {
    RfcState& st = rfc_state();
    if (st.discovered) return 1;
    const RfcResolver& res = rfc_resolver();
    rfc_trace("[%s] fetching host name\n", st.self.c_str());
    const char* alt = Env_Get("VRX_IP_ALT");
    if (alt != nullptr && rfc_ip_is_local(alt, false)) {
        const std::string alt_ip = alt;
        if (!rfc_add_ip(alt_ip)) return 0;
        std::string name;
        int err = 0;
        if (res.addr_name(st.ips.front(), &name, &err)) {
            st.host_name = name;
        } else if (st.debug) {
            // In debug mode an IP without a name is an error; otherwise discovery carries on
            // without a host name.
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6516, {err});
            return 0;
        } else {
            // The address then takes its host-less form ip:port.
            st.host_name.clear();
        }
        rfc_trace("[%s] host (%s) using IP address from environment variable %s (%s)\n",
                  st.self.c_str(), st.host_name.c_str(), "VRX_IP_ALT", alt_ip.c_str());
        st.discovered = true;
        return 1;
    }
    std::string name;
    int err = 0;
    if (!res.host_name(&name, &err)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6518, {err});
        return 0;
    }
    st.host_name = name;
    std::vector<std::string> found;
    std::string canonical;
    int herr = 0;
    const bool named = res.name_addrs(name, &found, &canonical, &herr);
    // Stays true when the name lookup fails or finds nothing, so those cases also go on to the
    // interfaces.
    bool only_loopback = true;
    if (named) {
        for (const auto& ip : found) {
            // A full list fails discovery here, whereas the interface loop below just stops
            // adding.
            if (!rfc_add_ip(ip)) return 0;
            only_loopback = only_loopback && is_loopback(ip);
            rfc_trace("[%s] host (%s) has IP address (%s)\n", st.self.c_str(), name.c_str(),
                      ip.c_str());
        }
    }
    if (only_loopback) {
        std::vector<std::string> ifs;
        int ierr = 0;
        if (res.if_addrs(&ifs, &ierr)) {
            for (const auto& ip : ifs) {
                if (is_loopback(ip)) continue;
                // Duplicates are skipped before the limits are tested; otherwise a repeated IP
                // could end the loop while a later, shorter one still fits.
                bool seen = false;
                for (const auto& have : st.ips) seen = seen || have == ip;
                if (seen) continue;
                // Repeats the limits of rfc_add_ip so that the call below cannot fail and push
                // 6523, and also keeps the complete own address within RFC_ADDR_MAX.
                if (st.ips.size() >= RFC_MAX_IPS || st.ip_bytes + ip.size() + 1 > RFC_IP_AREA ||
                    own_addr_estimate(st, ip) > RFC_ADDR_MAX) {
                    break;
                }
                rfc_add_ip(ip);
                rfc_trace("[%s] host (%s) has IP address (%s)\n", st.self.c_str(), name.c_str(),
                          ip.c_str());
            }
        }
    }
    if (st.ips.empty()) {
        // herr is still 0 after a successful lookup, so code 4 (no data) is reported for a list
        // that stayed empty.
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6517, {name, named ? 4 : herr});
        return 0;
    }
    st.discovered = true;
    return 1;
}

const char* Rfc_self_addr() { return rfc_state().self.c_str(); }
const char* Rfc_master_addr() { return rfc_state().master.c_str(); }
// While a request is served, ServingScope in rfc_call.cpp puts its sender in this slot and
// restores the previous caller afterwards.
const char* Rfc_caller_addr() { return rfc_state().caller.c_str(); }

namespace {
// Null clears the slot; a text longer than RFC_ADDR_MAX is reported and the old value kept. The
// line comes from the setter, so the message tells which one was called.
void set_named(std::string* slot, const char* address, int line) {
    const char* t = address != nullptr ? address : "";
    if (std::strlen(t) > RFC_ADDR_MAX) {
        emi_push(2, VRX_MODULE_PATH, line, 0, 6502, {t});
        return;
    }
    *slot = t;
}
}  // namespace

void Rfc_set_master(const char* address) { set_named(&rfc_state().master, address, __LINE__); }
void Rfc_set_caller(const char* address) { set_named(&rfc_state().caller, address, __LINE__); }

const char* Rfc_host_name() {
    // The result is ignored: after a failure the name may be empty, or already set if just the
    // address search failed.
    rfc_discover_host();
    return rfc_state().host_name.c_str();
}

const char* Rfc_host_addr() {
    RfcState& st = rfc_state();
    rfc_discover_host();
    return st.ips.empty() ? "" : st.ips.front().c_str();
}

const char* Rfc_host_unalias(const char* host) {
    RfcState& st = rfc_state();
    const std::string name = host != nullptr ? host : "";
    std::vector<std::string> ips;
    std::string canonical;
    int herr = 0;
    if (!rfc_resolver().name_addrs(name, &ips, &canonical, &herr)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6517, {name, herr});
        return nullptr;
    }
    // The buffer lives in the process state, so the returned pointer is good until the next
    // successful call. Failure gives null here, whereas Rfc_hostaddr_from_name returns an empty
    // text.
    st.unalias_buf = canonical.empty() ? name : canonical;
    return st.unalias_buf.c_str();
}

const char* Rfc_hostaddr_from_name(const char* host) {
    RfcState& st = rfc_state();
    const std::string name = host != nullptr ? host : "";
    std::vector<std::string> ips;
    std::string canonical;
    int herr = 0;
    if (!rfc_resolver().name_addrs(name, &ips, &canonical, &herr) || ips.empty()) {
        // A resolver may succeed with an empty list and leave herr at 0; 4 then stands for no
        // data.
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6517, {name, herr != 0 ? herr : 4});
        st.hostaddr_buf.clear();
    } else {
        st.hostaddr_buf = ips.front();
    }
    return st.hostaddr_buf.c_str();
}

int Rfc_get_addr_port(const char* address) {
    return address != nullptr ? rfc_addr_port(address) : -1;
}

int Rfc_addrs_equal(const char* a, const char* b) {
    // strlen must not see a null pointer, so null goes in with length 0 and rfc_addrs_equal
    // settles it by pointer.
    return rfc_addrs_equal(a, a != nullptr ? std::strlen(a) : 0, b,
                           b != nullptr ? std::strlen(b) : 0);
}
