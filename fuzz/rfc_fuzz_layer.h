// Shared by the RFC socket fuzz targets: one started layer per process on
// loopback, with names answered here (no lookups leave the process), the
// layer's lines on standard error silenced while an input runs, and a
// request handler that checks the request record it is given (its header
// parses as the layer says, it runs with the record's word, an untrusted
// peer's word holds no bit beyond the role's) and answers briefly.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/os/msg.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_addr.h"
#include "rfc/rfc/rfc_msg.h"
#include "rfc/rfc/rfc_state.h"

namespace vrx_fuzz {

inline void quiet_sink(const void*, unsigned) {}

inline constexpr int32_t kFuzzRoleWord = 0x0003;
// What a handler saw wrong, for the target to report; "" while all is well.
inline std::string g_handler_fault;
inline size_t g_served = 0;

inline int brief_handler(MTXID mtx, const RfcRequest* req, char** reply, size_t* reply_len) {
    ++g_served;
    RfcCallHeader h;
    if (!Rfc_parse_call_header(req->payload.data(), req->payload.size(), &h) ||
        h.module != req->call.module || h.args != req->call.args) {
        g_handler_fault = "the record's header differs from its payload's";
    } else if (Rfc_get_active_privilege() != req->privilege) {
        g_handler_fault = "a request runs with another word than its record's";
    } else if (!req->trusted && (req->privilege & ~kFuzzRoleWord) != 0) {
        g_handler_fault = "an untrusted request runs with more than the role's word";
    } else if (req->via != RFC_VIA_LOCAL && req->trusted && h.has_privilege &&
               req->privilege != h.privilege) {
        g_handler_fault = "a trusted request runs without the word it sent";
    }
    auto* r = static_cast<char*>(mtx_alloc(mtx, 3));
    if (r == nullptr) return 0;
    r[0] = 'o';
    r[1] = 'k';
    r[2] = '\0';
    *reply = r;
    *reply_len = 2;
    return 1;
}

// Starts the layer once: false when it cannot (the target then skips).
inline bool layer_started() {
    static const bool ok = [] {
        static RfcResolver names;
        names.host_name = [](std::string* n, int*) {
            *n = "localhost";
            return true;
        };
        names.name_addrs = [](const std::string& n, std::vector<std::string>* out,
                              std::string* canon, int*) {
            *out = {"127.0.0.1"};
            *canon = n;
            return true;
        };
        names.addr_name = [](const std::string&, std::string* n, int*) {
            *n = "localhost";
            return true;
        };
        names.if_addrs = [](std::vector<std::string>* out, int*) {
            out->clear();
            return true;
        };
        rfc_set_resolver(&names);
        Msg_SetOutput(quiet_sink);
        if (!Rfc_init(0, 0, 20)) return false;
        Rfc_set_request_handler(brief_handler);
        rfc_state().role_word = kFuzzRoleWord;
        emi_clear(0);
        return true;
    }();
    return ok;
}

// Standard error goes to /dev/null while it lives: the layer reports every
// refused input there.
class Quiet {
  public:
    Quiet() {
        static const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        saved_ = dup(2);
        if (devnull >= 0) dup2(devnull, 2);
    }
    ~Quiet() {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

  private:
    int saved_ = -1;
};

// The bytes of a whole frame as the layer checks it, or false.
inline bool whole_frame(const char* m, size_t len) {
    int32_t body = 0;
    return rfc_check_prefix(m, len, &body) &&
           len == RFC_FRAME_PREFIX_LEN + static_cast<size_t>(body);
}

}  // namespace vrx_fuzz
