// Output handler stacks, one per severity, over the built-in defaults, and
// their lazy initialisation during a flush. Severities sharing one output
// function are initialised together, once.
#define VRX_MODULE_PATH "src/emi/handler"
#include <new>
#include <string>

#include "foundation/base/vrx_assert.h"
#include "foundation/emi/eprivate.h"

using namespace emi_private;

namespace {

bool valid_sev(int sev) { return sev >= EMI_SEVFIRST && sev <= EMI_SEVLAST; }

}  // namespace

namespace emi_private {

// Gives the newest pushed handler, or the built-in default when none is pushed. The default's
// output is filled in on each request, since the state starts with it null; its initialised flag
// is left alone.
Handler& handler_for(int sev) {
    VRX_ASSERT(valid_sev(sev));
    EmiState& s = state();
    int i = sev - EMI_SEVFIRST;
    if (s.handlers[i] != nullptr) return *s.handlers[i];
    Handler& d = s.defaults[i];
    d.out = default_output;
    return d;
}

int ensure_initialised(int sev) {
    Handler& h = handler_for(sev);
    if (h.initialised) return 0;
    bool shared_ready = false;
    for (int s = EMI_SEVFIRST; s <= EMI_SEVLAST; ++s) {
        const Handler& o = handler_for(s);
        // Only the handler in force for each severity is looked at; those covered by a newer push
        // do not count.
        if (o.out == h.out && o.initialised) shared_ready = true;
    }
    // Only -1 is a failure. The flag then stays false, so the next frame of this severity tries
    // init again.
    if (!shared_ready && h.init != nullptr && h.init() == -1) {
        internal_error("can't initialize handler, sev = " + std::to_string(sev));
        return -1;
    }
    emi_out_fn out = h.out;
    for (int s = EMI_SEVFIRST; s <= EMI_SEVLAST; ++s) {
        Handler& o = handler_for(s);
        // If severities 1 and 2 share an output, readying 1 marks both, and the init given for 2
        // is not called.
        if (o.out == out) o.initialised = true;
    }
    return 0;
}

}  // namespace emi_private

int emi_push_handler(int sev, emi_out_fn out, emi_init_fn init, emi_fini_fn fini) {
    check_thread();
    if (!valid_sev(sev) || out == nullptr) return 0;
    // init is not run here but waits for the first frame printed.
    auto* h = new (std::nothrow) Handler{out, init, fini, false, nullptr};
    if (h == nullptr) return 0;
    Handler*& top = state().handlers[sev - EMI_SEVFIRST];
    h->prev = top;
    top = h;
    return 1;
}

int emi_pop_handler(int sev) {
    check_thread();
    if (!valid_sev(sev)) return 0;
    Handler*& top = state().handlers[sev - EMI_SEVFIRST];
    Handler* h = top;
    if (h == nullptr) return 0;
    // Unlinked before fini runs, so messages printed from fini already go to the handler beneath.
    // fini is called even if init never was.
    top = h->prev;
    if (h->fini != nullptr) h->fini();
    delete h;
    return 1;
}
