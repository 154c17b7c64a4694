// One router call (or a few) over a connection: opened for the call when
// the process had none and closed again after it, so a program that only
// asks leaves nothing open. Datagrams are not used, since a post may not fit
// one. The router's failures leave nothing on the error stack: the callers
// answer with their failure values alone.
#pragma once

#include "foundation/emi/emi.h"
#include "rfc/crfc/crfc.h"
#include "rfc/crfc/pelrfc.h"
#include "rfc/rfc/rfc.h"

// call(router address) gives the result; `failed` when no connection.
template <typename Call>
auto with_router(Call&& call, decltype(call("")) failed) {
    const char* router = pelrfc_router_addr();
    if (router == nullptr || !crfc_rfc_init()) return failed;
    const int tag = etag_new();
    const bool was_connected = Rfc_connected(router) != 0;
    auto r = failed;
    if (was_connected || Rfc_connect(router, nullptr, nullptr)) {
        r = call(router);
        if (!was_connected) pelrfc_router_disconnect();
    }
    emi_clear(tag);
    etag_free(tag);
    return r;
}
