// The native request handler: the serving half of a remote call for
// programs whose functions are C++ callables behind the script-call seam.
// Step by step the engine's handler, with the seam in place of the
// interpreter, so that installing the interpreter changes nothing here.
#define VRX_MODULE_PATH "src/rfc/rfc_native"
#include "rfc/rfc/rfc_native.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/emi/emi.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dval.h"
#include "foundation/value/interp_seam.h"
#include "rfc/rfc/rfc.h"
#include "rfc/rfc/rfc_conn.h"

namespace {

// Prints and releases the request's frames whichever way it ends.
class Tag {
  public:
    Tag() : tag_(etag_new()) {}
    ~Tag() {
        if (tag_ == 0) return;
        emi_flush(tag_);
        etag_free(tag_);
    }
    // A copy would flush and free the same tag a second time.
    Tag(const Tag&) = delete;
    Tag& operator=(const Tag&) = delete;

  private:
    int tag_;
};

// Reached on every way out of rfc_native_request, including unknown names and failed calls, so a
// refused request also counts as activity when a timeout is set.
void note_activity() {
    if (Rfc_timeout_is_set()) Rfc_set_last_activity(rfc_now());
}

int run(MTXID mtx, const RfcCallHeader& h, const std::string& module, const std::string& function,
        char** reply, size_t* reply_len) {
    // Declared first and so destroyed last: the argument cells and the result are built in this
    // context and must outlast the call and the reply conversion.
    vrx::ScopedMtx ctx;
    if (ctx.id() == MTXID_BAD) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4310);
        return 0;
    }
    std::array<dval, INTERP_MAXARGS> cells{};
    size_t n = 0;
    const char* p = h.args;
    const char* end = h.args + h.args_len;
    while (p < end) {
        // Text left over when all cells are filled refuses the whole request; no call is made with
        // a cut-off argument list.
        if (n == cells.size()) return 0;
        const char* next = dutl_asc2dval_raw(ctx.id(), p, end, &cells[n]);
        // A parser that returned p itself would keep this loop going without end, so no progress
        // counts as a malformed argument.
        if (next == nullptr || next <= p) return 0;
        p = next;
        ++n;
    }
    const bool want = !h.noresult && h.basetype != BT_VOID;
    // Made after the arguments are read, so it covers the frames pushed by the call and by
    // rfc_reply_text, and prints them before ctx goes.
    Tag tag;
    dval res{};
    // Starts as void, so a function that sets no result fails the type check in rfc_reply_text
    // when, say, an integer was requested.
    dval_set(&res, BT_VOID, 0, MTXID_BAD, 0);
    const interp_call_info call{module.c_str(), function.c_str(),
                                std::span<const dval>(cells.data(), n), ctx.id(),
                                want ? &res : nullptr};
    if (!interp_run_call(call)) return 0;
    // The reply stays null with length 0, as rfc_native_request set it.
    if (!want) return 1;
    return rfc_reply_text(mtx, ctx.id(), &res, h.basetype, reply, reply_len);
}

}  // namespace

int rfc_reply_text(MTXID mtx, MTXID scratch, dval* res, int32_t basetype, char** reply,
                   size_t* reply_len) {
    const bool generic = basetype == BT_GENERIC;
    // The type is checked before any conversion, and *reply and *reply_len are left untouched on
    // every failure.
    if (!generic && dval_get_basetype(res) != static_cast<uint32_t>(basetype)) return 0;
    const int was_generic = dval_is_generic(res);
    if (generic) dval_set_generic(res, 1);
    dstr* text = dutl_dval2asc_raw(scratch, nullptr, res);
    // Restored before the null check, so the caller's cell gets its own flag back even when the
    // conversion fails.
    if (generic) dval_set_generic(res, was_generic);
    if (text == nullptr) return 0;
    const size_t tlen = static_cast<size_t>(dstr_len(text));
    // The copy lets the reply outlive scratch, which run gives up on return. The extra byte holds
    // a NUL that *reply_len leaves out: a 5-byte text takes 6 bytes and reports 5.
    auto* copy = static_cast<char*>(mtx_alloc(mtx, tlen + 1));
    if (copy == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4310);
        return 0;
    }
    std::memcpy(copy, dstr_text(text), tlen);
    copy[tlen] = '\0';
    *reply = copy;
    *reply_len = tlen;
    return 1;
}

int rfc_native_request(MTXID mtx, const RfcRequest* req, char** reply, size_t* reply_len) {
    *reply = nullptr;
    *reply_len = 0;
    const RfcCallHeader& h = req->call;
    const std::string module(h.module), function(h.function);
    // Asking with a null function tests the module alone, so the two refusals can be told apart on
    // standard error; both return 1 with an empty reply.
    if (!interp_have_function(module.c_str(), nullptr)) {
        std::fprintf(stderr, "Module not found: %s.\n", module.c_str());
        note_activity();
        return 1;
    }
    if (!interp_have_function(module.c_str(), function.c_str())) {
        std::fprintf(stderr, "Function not found: %s:%s.\n", module.c_str(), function.c_str());
        note_activity();
        return 1;
    }
    const int ok = run(mtx, h, module, function, reply, reply_len);
    // Noted after the call has ended, so the idle time starts at the end of a long call and not at
    // its beginning.
    note_activity();
    return ok;
}

const char* rfc_arg_text(const interp_call_info& call, size_t i) {
    if (i >= call.args.size()) return "";
    const dval& c = call.args[i];
    // The type is tested before ptrval.pval is read, since other types keep other members there. A
    // missing argument and an empty text look the same to the caller.
    if (dval_get_rawtype(&c) != BT_STRING || (c.header & dval::INIT) == 0 ||
        c.ptrval.pval == nullptr) {
        return "";
    }
    return dstr_getstr(&c);
}

int32_t rfc_arg_int(const interp_call_info& call, size_t i) {
    if (i >= call.args.size()) return 0;
    const uint32_t bt = dval_get_rawtype(&call.args[i]);
    // Relies on the integral type codes lying together from BT_INTEGER to BT_TIME.
    return bt >= BT_INTEGER && bt <= BT_TIME ? call.args[i].ptrval.ival : 0;
}

std::vector<std::string> rfc_arg_list(const interp_call_info& call, size_t i) {
    std::vector<std::string> out;
    if (i >= call.args.size()) return out;
    const dval& c = call.args[i];
    if (dval_get_rawtype(&c) != BT_ARRAY || (c.header & dval::INIT) == 0 ||
        dary_elem_bt(&c) != BT_STRING) {
        return out;
    }
    int32_t n = 0;
    char** items = dutl_array_to_strings(call.call_mtx, &c, &n);
    // A null element becomes "", so the later items keep their positions.
    for (int32_t k = 0; items != nullptr && k < n; ++k) out.emplace_back(items[k] ? items[k] : "");
    return out;
}

int rfc_set_list_result(const interp_call_info& call, const std::vector<std::string>& items) {
    // No result cell means the caller wants none, which is what run passes for a noresult or void
    // request; that is success.
    if (call.result == nullptr) return 1;
    std::vector<const char*> v;
    for (const std::string& t : items) v.push_back(t.c_str());
    // string_array gets no count, so the null pointer ends the list; an empty list is that pointer
    // alone.
    v.push_back(nullptr);
    return interp_arg_to_cell(call.call_mtx, interp_arg::string_array(v.data()), call.result) ? 1
                                                                                              : 0;
}

int rfc_set_cell_result(const interp_call_info& call, const dval& cell) {
    // Only the cell itself is assigned, so whatever it points to is shared and not duplicated.
    if (call.result != nullptr) *call.result = cell;
    return 1;
}
