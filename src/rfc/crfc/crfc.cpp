// Typed remote calls and the on-demand start of RFC for client programs.
// Arguments and results pass through the script-call seam's conversions
// (C values to cells and back) and the value text form, so a client speaks
// exactly what a served function reads and answers.
#define VRX_MODULE_PATH "src/rfc/crfc"
#include "rfc/crfc/crfc.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/interp_seam.h"
#include "foundation/wendal/wd_clock.h"
#include "foundation/wendal/wd_signal.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_state.h"

namespace {

// Carries out typed remote calls for client programs and keeps the state they share. A call opens
// a context for its nesting depth, turns the arguments into cells and then text, sends them, and
// parses the reply back into a cell that is stored in the caller's variable. The argument and
// result classes only tag plain values and pointers for that path. Starting RFC is a separate step
// that remembers its success. The state has no locking, so its users must not run concurrently.
struct CrfcState {
    bool started = false;
    // One call context per nesting depth of crfc_call.
    std::vector<MTXID> contexts;
    int depth = 0;
    int64_t oom_since_ms = -1;
};

CrfcState& cs() {
    static CrfcState s;
    return s;
}

// Holds one nesting level for the length of a scope. The value is taken before the increment, so
// the outermost call gets 0 and a call nested in it 1. The destructor restores the level on every
// early return of crfc_call; a copy would lower it twice, hence no copying.
class Depth {
  public:
    Depth() : d_(cs().depth++) {}
    ~Depth() { --cs().depth; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    size_t value() const { return static_cast<size_t>(d_); }

  private:
    int d_;
};

// Out of memory in a client: retry every 10 s for at most 300 s.
int client_oom_retry() {
    CrfcState& s = cs();
    const int64_t now = wendal::now_ms();
    // A first retry, or one with no start time on record, opens a new 300 s window. Counted from
    // that start, a retry at exactly 300000 ms still waits, and one at 310000 ms gives up.
    if (mtx_retry_first() || s.oom_since_ms < 0) {
        s.oom_since_ms = now;
        std::fprintf(stderr, "Out of Memory, retrying...\n");
    } else if (now - s.oom_since_ms > 300 * 1000) {
        std::fprintf(stderr, "Aborting...\n");
        // Clearing the start lets a later shortage have a full window of its own.
        s.oom_since_ms = -1;
        return 0;
    } else {
        std::fprintf(stderr, "Retrying...\n");
    }
    wendal_sleep(10);
    return 1;
}

int noop_hook() { return 1; }

// The code decides which member of the argument is valid. Everything outside the three named cases
// travels as an integer under its own code, so a boolean stays a boolean.
interp_arg to_seam(const crfc_arg& a) {
    switch (a.code()) {
        case BT_FLOAT:
            return interp_arg::real(a.real_value());
        case BT_STRING:
            return interp_arg::string(static_cast<const char*>(a.pointer()));
        case BT_ARRAY:
            return interp_arg::string_array(static_cast<const char* const*>(a.pointer()));
        default:
            return interp_arg::integer(a.code(), a.int_value());
    }
}

// Converts the reply cell into the variable the caller named. Strings and lists are handed out as
// pointers into the call context, so they last only as long as it does.
int store_result(MTXID ctx, const crfc_result& want, const dval* res) {
    const uint32_t type = want.type();
    if (type == BT_FLOAT) {
        // The seam delivers a 32-bit float while the caller gave a double, so the value passes
        // through a temporary. A sent 0.1 comes back as about 0.10000000149, and a failed
        // conversion leaves the caller's double untouched.
        float f = 0;
        if (!interp_cell_to_result(ctx, interp_result::real(&f), res)) return 0;
        *static_cast<double*>(want.target()) = static_cast<double>(f);
        return 1;
    }
    if (type != BT_ARRAY) {
        const interp_result r =
            type == BT_STRING ? interp_result::string(static_cast<char**>(want.target()))
                              : interp_result::integer(type, static_cast<int32_t*>(want.target()));
        return interp_cell_to_result(ctx, r, res);
    }
    interp_result r;
    // The target is stored as void*, so the element type alone selects the cast; it must match the
    // pointer type the factory took.
    switch (want.elem_type()) {
        case BT_FLOAT:
            r = interp_result::float_array(static_cast<float**>(want.target()));
            break;
        case BT_STRING:
            r = interp_result::string_array(static_cast<char***>(want.target()));
            break;
        default:
            r = interp_result::int_array(want.elem_type(), static_cast<int32_t**>(want.target()));
    }
    if (!interp_cell_to_result(ctx, r, res)) return 0;
    // The count is optional. An array cell that was never initialised reports 0 without being
    // asked for its size.
    if (want.count() != nullptr) {
        *want.count() = (res->header & dval::INIT) != 0 ? dary_size(res) : 0;
    }
    return 1;
}

}  // namespace

crfc_arg crfc_arg::integer(uint32_t bt, int32_t v) noexcept {
    crfc_arg a;
    a.code_ = bt;
    a.i_ = v;
    return a;
}
crfc_arg crfc_arg::real(double v) noexcept {
    crfc_arg a;
    a.code_ = BT_FLOAT;
    a.d_ = v;
    return a;
}
// Keeps the pointer, not a copy, so the text must stay valid until crfc_call has converted it. The
// same holds for the array and texts of string_list.
crfc_arg crfc_arg::string(const char* text) noexcept {
    crfc_arg a;
    a.code_ = BT_STRING;
    a.p_ = text;
    return a;
}
crfc_arg crfc_arg::string_list(const char* const* texts) noexcept {
    crfc_arg a;
    a.code_ = BT_ARRAY;
    a.p_ = texts;
    return a;
}

crfc_result crfc_result::integer(uint32_t bt, int32_t* out) noexcept {
    crfc_result r;
    r.type_ = bt;
    r.out_ = out;
    return r;
}
crfc_result crfc_result::real(double* out) noexcept {
    crfc_result r;
    r.type_ = BT_FLOAT;
    r.out_ = out;
    return r;
}
crfc_result crfc_result::string(char** out) noexcept {
    crfc_result r;
    r.type_ = BT_STRING;
    r.out_ = out;
    return r;
}
// Records the addresses of the caller's variables; both must outlive the call. A nil count is
// allowed when the list's terminator is enough, but with integers a genuine 0 element looks like
// that terminator.
crfc_result crfc_result::int_list(uint32_t elem_bt, int32_t** out, int32_t* count) noexcept {
    crfc_result r;
    r.type_ = BT_ARRAY;
    r.elem_ = elem_bt;
    r.out_ = out;
    r.count_ = count;
    return r;
}
crfc_result crfc_result::float_list(float** out, int32_t* count) noexcept {
    crfc_result r;
    r.type_ = BT_ARRAY;
    r.elem_ = BT_FLOAT;
    r.out_ = out;
    r.count_ = count;
    return r;
}
crfc_result crfc_result::string_list(char*** out, int32_t* count) noexcept {
    crfc_result r;
    r.type_ = BT_ARRAY;
    r.elem_ = BT_STRING;
    r.out_ = out;
    r.count_ = count;
    return r;
}

int crfc_client_request(MTXID, const RfcRequest*, char** reply, size_t* reply_len) {
    *reply = nullptr;
    *reply_len = 0;
    return 1;
}

int crfc_rfc_init() {
    CrfcState& s = cs();
    if (s.started) return 1;
    mtx_set_retry_func(client_oom_retry);
    // An address of its own means RFC already runs in this process, so it is not initialised again
    // and its handler and hook stay untouched.
    if (*Rfc_self_addr() != '\0') {
        s.started = true;
        return 1;
    }
    if (!Rfc_init(0, 0, 20)) return 0;
    // A process that serves (the engine) keeps the handler and hook it set.
    if (rfc_state().handler == nullptr) Rfc_set_request_handler(crfc_client_request);
    if (rfc_state().loop_hook == nullptr) Rfc_set_loop_hook(noop_hook);
    s.started = true;
    return 1;
}

int crfc_call(const char* address, const crfc_result& result, const char* module,
              const char* function, std::span<const crfc_arg> args, int wait) {
    CrfcState& s = cs();
    const Depth depth;
    // New slots start as MTXID_BAD so that the close below skips a depth that has not been used
    // yet.
    if (s.contexts.size() <= depth.value()) s.contexts.resize(depth.value() + 1, MTXID_BAD);
    MTXID& slot = s.contexts[depth.value()];
    // This is where the previous result at this depth dies. Closing late, rather than when a call
    // returns, is what lets the caller read strings and lists after a return.
    if (slot != MTXID_BAD) mtx_close(slot);
    slot = mtx_open(VRX_MODULE_PATH, __LINE__);
    // The id is copied because a request served while Rfc_call waits may make a nested call, which
    // can resize the vector and leave slot dangling. Use ctx, not slot, from here on.
    const MTXID ctx = slot;
    if (ctx == MTXID_BAD) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 6529);
        return 0;
    }
    const uint32_t type = result.type();
    const bool scalar = type >= BT_INTEGER && type <= BT_TIME;
    // Unsupported result types, a missing target and too many arguments are all refused before a
    // payload is built, so nothing is sent for them.
    if (!scalar && type != BT_FLOAT && type != BT_STRING && type != BT_ARRAY && type != BT_VOID) {
        return 0;
    }
    if (type != BT_VOID && result.target() == nullptr) return 0;
    if (args.size() > static_cast<size_t>(INTERP_MAXARGS)) return 0;
    const int noresult = type == BT_VOID ? 1 : 0;
    // The payload opens with the call header, which tells the server the wanted result type; the
    // arguments follow in the order given.
    dstr* payload = dstr_create(
        ctx, Rfc_make_call_header(noresult, static_cast<int>(type), module, function), 0);
    if (payload == nullptr) return 0;
    for (const crfc_arg& a : args) {
        dval cell{};
        if (!interp_arg_to_cell(ctx, to_seam(a), &cell)) return 0;
        // The append returns the string to go on with, or nil on failure, so its result must
        // replace payload each time.
        payload = dutl_dval2asc_raw(ctx, payload, &cell);
        if (payload == nullptr) return 0;
    }
    char* reply = nullptr;
    size_t reply_len = 0;
    if (!Rfc_call(ctx, address, wait, dstr_text(payload), static_cast<size_t>(dstr_len(payload)),
                  &reply, &reply_len)) {
        return 0;
    }
    // A void call is complete once Rfc_call succeeds, and its reply is not examined. Any other
    // type needs a reply to parse.
    if (type == BT_VOID) return 1;
    if (reply == nullptr) return 0;
    dval res{};
    const char* end = dutl_asc2dval_raw(ctx, reply, reply + reply_len, &res);
    if (end == nullptr) {
        emi_pop(0);
        return 0;
    }
    return store_result(ctx, result, &res);
}

// Contexts are closed before the state is replaced, as their ids would otherwise be lost; results
// handed out earlier become invalid. Do not call this during a crfc_call: depth would restart at 0
// and the pending Depth would take it to -1. RFC itself is not stopped.
void crfc_reset_for_tests() {
    CrfcState& s = cs();
    for (MTXID m : s.contexts) {
        if (m != MTXID_BAD) mtx_close(m);
    }
    s = CrfcState();
}
