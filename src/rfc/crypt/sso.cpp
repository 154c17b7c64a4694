// The sign-on check. The helper reads three pipe frames (the router's
// port, the caller's text, "300000") and answers by its exit code. It is
// given at most 10 s on the injectable clock, then killed and reaped, so a
// hanging helper costs a bounded wait and answers 0.
#include "rfc/crypt/sso.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/os/env.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/crypt/crypt.h"

namespace {

// The number after the first ':' of the router address; 0 without one.
unsigned router_port() {
    const char* addr = pelrfc_router_addr();
    if (addr == nullptr) return 0;
    const char* colon = std::strchr(addr, ':');
    if (colon == nullptr) return 0;
    unsigned long v = 0;
    for (const char* p = colon + 1; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        if (v > 0xffffffffUL) return 0;
    }
    return static_cast<unsigned>(v);
}

}  // namespace

int sso_check(const char* text) {
    if (Env_Get("VRX_NO_SSO") != nullptr) return 0;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "unable to create pipe (0x%8.8X)\n", static_cast<unsigned>(errno));
        return 0;
    }
    const char* args[] = {"-c", nullptr};
    const pid_t pid = crypt_run_java("MacUtilities", args, in);
    int w = in[1];
    if (pid < 0) {
        std::fprintf(stderr, "Create javaw process failed (0x%8.8X)\n",
                     static_cast<unsigned>(errno));
        close(w);
        return 0;
    }
    char port[16];
    std::snprintf(port, sizeof port, "%u", router_port());
    char span[16];
    std::snprintf(span, sizeof span, "%lu", 300000UL);
    const char* t = text != nullptr ? text : "";
    bool sent = true;
    for (const char* frame : {static_cast<const char*>(port), t, static_cast<const char*>(span)}) {
        if (!crypt_write_msg(w, frame, std::strlen(frame))) {
            std::fprintf(stderr, "Failed to write message (0x%8.8X)\n",
                         static_cast<unsigned>(errno));
            sent = false;
            break;
        }
    }
    close(w);
    if (!sent) {
        kill(pid, SIGKILL);
        crypt_wait_helper(pid, 0);
        return 0;
    }
    return crypt_wait_helper(pid, SSO_WAIT_MS) == 0 ? 1 : 0;
}
