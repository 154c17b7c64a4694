// interp_send_call: a call header asking for no result, the two values in
// their text forms, and Rfc_call with a negative wait so nobody waits for a
// reply. Everything is built in a context of its own that the call closes.
#define VRX_MODULE_PATH "src/rfc/interp_send"
#include "rfc/rfc/interp_send.h"

#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "rfc/rfc/rfc.h"

int interp_send_call(const char* address, const char* module, const char* function, const dval* a,
                     const dval* b) {
    vrx::ScopedMtx ctx;
    if (ctx.id() == MTXID_BAD) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3005);
        return 0;
    }
    dstr* payload = dstr_create(ctx.id(), Rfc_make_call_header(1, BT_VOID, module, function), 0);
    if (payload != nullptr && a != nullptr) payload = dutl_dval2asc_raw(ctx.id(), payload, a);
    if (payload != nullptr && b != nullptr) payload = dutl_dval2asc_raw(ctx.id(), payload, b);
    if (payload == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3005);
        return 0;
    }
    char* reply = nullptr;
    size_t reply_len = 0;
    return Rfc_call(ctx.id(), address, -1, dstr_text(payload),
                    static_cast<size_t>(dstr_len(payload)), &reply, &reply_len);
}
