// Fuzz target of the layer's two settings files as start-up reads them:
// the input, after one byte choosing fw.cfg or rfc_trust.cfg, is written
// (mode 0600) into etc/ of a private product home, then read. Checked: at
// most 1024 networks, none with host bits; a proxy only within its bounds.
//
// The replay test includes this file with VRX_RFCCFG_REPLAY defined.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/os/env.h"
#include "rfc/rfc/rfc_fw.h"
#include "rfc/rfc/rfc_trust.h"
#include "rfc_fuzz_layer.h"

namespace vrx_fuzz {

namespace rfccfg_impl {

inline size_t g_hits = 0;  // networks and proxies read, for the replay test

// A private home under the temporary folder, made once; VRX_HOME names it.
inline const std::string& home() {
    static const std::string h = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string t =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vrx_rfccfg_XXXXXX";
        if (mkdtemp(t.data()) == nullptr) return std::string();
        if (mkdir((t + "/etc").c_str(), 0700) != 0) return std::string();
        Env_Set("VRX_HOME", t.c_str());
        // The exit handler runs after the string is gone: it keeps a copy.
        static char dir[4096];
        std::snprintf(dir, sizeof dir, "%s", t.c_str());
        std::atexit([] {
            char etc[4200];
            std::snprintf(etc, sizeof etc, "%s/etc", dir);
            rmdir(etc);
            rmdir(dir);
        });
        return t;
    }();
    return h;
}

}  // namespace rfccfg_impl

inline std::string rfccfg_check(const uint8_t* data, size_t size) {
    using namespace rfccfg_impl;
    if (size == 0 || size > 300000 || home().empty()) return {};
    Quiet quiet;
    Msg_SetOutput(quiet_sink);
    const bool trust = (data[0] & 1) != 0;
    const std::string path = home() + (trust ? "/etc/rfc_trust.cfg" : "/etc/fw.cfg");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return {};
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    chmod(path.c_str(), 0600);
    RfcState& st = rfc_state();
    std::string fault;
    if (trust) {
        rfc_load_trust();
        g_hits += st.trusted.size();
        if (st.trusted.size() > 1024) fault = "more than 1024 networks";
        for (const RfcNet& n : st.trusted) {
            if ((n.net & n.mask) != n.net) fault = "network with host bits";
        }
    } else {
        rfc_init_firewall();
        const RfcProxy& p = st.proxy;
        g_hits += p.kind != 0;
        if (p.kind != 0 && (p.port < 1 || p.port > 65535 || p.ip.empty() || p.ip.size() > 512 ||
                            p.user.size() > 255 || strnlen(p.password, 256) > 255 || p.kind > 3)) {
            fault = "proxy out of bounds";
        }
        explicit_bzero(st.proxy.password, sizeof st.proxy.password);
        st.proxy = RfcProxy();
    }
    unlink(path.c_str());
    emi_clear(0);
    return fault;
}

}  // namespace vrx_fuzz

#ifndef VRX_RFCCFG_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string err = vrx_fuzz::rfccfg_check(data, size);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::abort();
    }
    return 0;
}
#endif
