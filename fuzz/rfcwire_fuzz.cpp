// Fuzz target of the RFC wire and settings parsers. Every input goes to the
// frame check and parse, the call-header parse (which must change nothing;
// each peer gets the word the trust rule allows from the header), the
// address-header check, address parsing and equality (the input split at
// its first line feed), one fw.cfg line and one trust line. Accepted canonical frames and headers
// must rebuild to the same bytes, and equality must be reflexive and
// symmetric.
//
// Built by the fuzz preset as a libFuzzer program; the replay test includes
// this file with VRX_RFCWIRE_REPLAY defined and runs rfcwire_check over the
// seed corpus in fuzz/corpus/rfcwire.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz_rfcwire_fuzz
//   build/fuzz/fuzz/fuzz_rfcwire_fuzz -malloc_limit_mb=64 fuzz/corpus/rfcwire

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/emi/emi.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_addr.h"
#include "rfc/rfc/rfc_call.h"
#include "rfc/rfc/rfc_fw.h"
#include "rfc/rfc/rfc_msg.h"
#include "rfc/rfc/rfc_state.h"
#include "rfc/rfc/rfc_trust.h"

namespace vrx_fuzz {

namespace {

// An exact heap copy, so a read past the end is seen by the sanitizer.
std::unique_ptr<char[]> exact(std::string_view in) {
    std::unique_ptr<char[]> p(new char[in.size() ? in.size() : 1]);
    if (!in.empty()) std::memcpy(p.get(), in.data(), in.size());
    return p;
}

std::string check_frame(std::string_view in) {
    auto buf = exact(in);
    int32_t len = 0;
    const bool prefix = rfc_check_prefix(buf.get(), in.size(), &len);
    RfcMsgView v;
    if (!rfc_parse_msg(buf.get(), in.size(), &v)) {
        emi_clear(0);
        return {};
    }
    if (!prefix || static_cast<size_t>(len) + 15 != in.size()) return "frame accepted, prefix not";
    // The builder takes C texts: a header field holding NUL cannot go back.
    const std::string_view head(buf.get() + 15,
                                static_cast<size_t>(v.sender.data() - buf.get()) - 15);
    if (head.find('\0') != std::string_view::npos) return {};
    RfcState& st = rfc_state();
    st.self.assign(v.sender);
    std::string again;
    int32_t used = 0;
    const std::string legacy(v.legacy_text), type(v.type), cls(v.cls);
    if (!rfc_build_msg("peer:1", legacy.c_str(), 0, type.c_str(), cls.c_str(), v.payload.data(),
                       v.payload.size(), v.seq, 1, &again, &used)) {
        emi_clear(0);
        return "accepted frame does not rebuild";
    }
    RfcMsgView w;
    if (!rfc_parse_msg(again.data(), again.size(), &w)) return "rebuilt frame refused";
    if (w.seq != v.seq || w.type != v.type || w.cls != v.cls || w.sender != v.sender ||
        w.payload != v.payload || w.legacy_text != v.legacy_text) {
        return "rebuilt frame reads differently";
    }
    // Canonical: the header as a sender writes it.
    const std::string header = std::to_string(v.seq) + "," + legacy + ",0," + type + "," + cls +
                               "," + std::string(v.sender) + ";";
    if (in.substr(15, header.size()) == header && again != in) return "canonical frame changed";
    return {};
}

std::string check_call_header(std::string_view in) {
    auto buf = exact(in);
    constexpr int32_t kSentinel = 0x5A5A5A5A;
    constexpr int32_t kRoleWord = 0x0003;
    RfcState& st = rfc_state();
    st.active_privilege = kSentinel;
    RfcCallHeader h;
    const int ok = Rfc_parse_call_header(buf.get(), in.size(), &h);
    if (st.active_privilege != kSentinel) return "parsing a call header changed the privilege";
    if (!ok) return {};
    if (h.args < buf.get() || h.args + h.args_len != buf.get() + in.size()) {
        return "arguments outside the payload";
    }
    // The word a request with this header runs with.
    st.role_word = kRoleWord;
    if ((rfc_request_privilege(h, false) & ~kRoleWord) != 0) {
        return "an untrusted peer's word holds a bit beyond the role's";
    }
    const int32_t trusted = rfc_request_privilege(h, true);
    if (trusted != (h.has_privilege ? h.privilege : kSentinel)) {
        return "a trusted peer's word is not the one sent or in force";
    }
    st.role_word = 0;
    if (!h.has_privilege) return {};  // the obsolete form: nothing to rebuild from
    const size_t head = static_cast<size_t>(h.args - buf.get());
    st.active_privilege = h.privilege;
    st.user.assign(h.user);
    const std::string m(h.module), f(h.function);
    const std::string again = Rfc_make_call_header(h.noresult, h.basetype, m.c_str(), f.c_str());
    const size_t priv_at = 2 + m.size() + 1 + f.size() + 1;
    const size_t priv_end = in.find(',', priv_at);
    const bool canonical = in.substr(priv_at, priv_end - priv_at) == std::to_string(h.privilege);
    if (canonical && again != in.substr(0, head)) return "canonical call header changed";
    return {};
}

std::string check_address_header(std::string_view in) {
    auto buf = exact(in);
    int32_t alen = 0;
    const bool prefix = rfc_check_address_header(buf.get(), in.size(), &alen);
    std::string_view addr;
    if (!rfc_parse_address_header(buf.get(), in.size(), &addr)) return {};
    if (!prefix || addr.size() != static_cast<size_t>(alen)) return "address header inconsistent";
    if (rfc_make_address_header(addr) != in) return "address header changed";
    return {};
}

std::string check_addresses(std::string_view in) {
    const size_t nl = in.find('\n');
    const std::string a(in.substr(0, nl));
    const std::string b(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
    RfcAddrParts p;
    rfc_split_addr(a, &p);
    Rfc_get_addr_port(a.c_str());
    if (!rfc_addrs_equal(a.data(), a.size(), a.data(), a.size())) return "not reflexive";
    const bool ab = rfc_addrs_equal(a.data(), a.size(), b.data(), b.size());
    const bool ba = rfc_addrs_equal(b.data(), b.size(), a.data(), a.size());
    if (ab != ba) return "not symmetric";
    return {};
}

std::string check_settings(std::string_view in) {
    const std::string_view line = in.substr(0, in.find('\n'));
    RfcFwLine fw;
    rfc_fw_parse_line(line, &fw);
    if (fw.status == RFC_FW_PROXY) {
        const RfcProxy& p = fw.proxy;
        if (p.port < 1 || p.port > 65535 || p.ip.empty() || p.ip.size() > 512 ||
            p.user.size() > 255 || std::strlen(p.password) > 255 || p.kind < 1 || p.kind > 3) {
            return "proxy out of bounds";
        }
        if (fw.password_at + fw.password_len > line.size()) return "password outside the line";
    }
    RfcNet net;
    if (rfc_trust_parse_line(line, &net) == 1 && (net.net & net.mask) != net.net) {
        return "network with host bits";
    }
    return {};
}

}  // namespace

// "" when every parser behaves, else what went wrong.
std::string rfcwire_check(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (auto* check :
         {check_frame, check_call_header, check_address_header, check_addresses, check_settings}) {
        std::string err = check(in);
        if (!err.empty()) return err;
    }
    emi_clear(0);
    return {};
}

}  // namespace vrx_fuzz

#ifndef VRX_RFCWIRE_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string err = vrx_fuzz::rfcwire_check(data, size);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::abort();
    }
    return 0;
}
#endif
