// The RFC layer's one state struct, its trace output and the push-and-print
// of a notice that must not disturb frames owned by outer code.
#define VRX_MODULE_PATH "src/rfc/rfc_state"
#include "rfc/rfc/rfc_state.h"

#include <string.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "foundation/emi/emi.h"
#include "rfc/rfc/rfc_conn.h"

RfcState& rfc_state() {
    static RfcState state;
    return state;
}

void RfcState::reset_for_tests() {
    Rfc_free_all_conns();
    if (mtx != MTXID_BAD) mtx_close(mtx);
    explicit_bzero(proxy.password, sizeof proxy.password);
    *this = RfcState();
}

void rfc_trace(const char* format, ...) {
    RfcState& st = rfc_state();
    if (!st.dump) return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    if (st.force_dump) std::fflush(stderr);
}

void rfc_push_flush(int sev, const char* file, int line, int32_t msgno,
                    std::initializer_list<emi_arg> args) {
    const int tag = etag_new();
    emi_push(sev, file, line, 0, msgno, args);
    rfc_flush_tag(tag);
}

void rfc_flush_tag(int tag) {
    if (tag == 0) return;
    emi_flush(tag);
    etag_free(tag);
}

void rfc_push_flush(int sev, const char* file, int line, int32_t msgno, const char* arg) {
    // Without a tag the frame stays: flushing tag 0 would print outer frames.
    const int tag = etag_new();
    if (arg != nullptr) {
        emi_push(sev, file, line, 0, msgno, {arg});
    } else {
        emi_push(sev, file, line, 0, msgno);
    }
    if (tag == 0) return;
    emi_flush(tag);
    etag_free(tag);
}
