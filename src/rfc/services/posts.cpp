// Router posts over the router client's typed calls. A connection the call
// opened is closed again, so a tool that only posts leaves nothing open.
#include "rfc/services/posts.h"

#include <strings.h>

#include <cstring>

#include "rfc/services/router_scope.h"

// Posts, fetches and deletes named texts at the router. Each function checks its pointers, then
// makes one typed call to the "router" module inside with_router, which supplies the connection. A
// result of 1 needs both a call that went through and a positive outcome: the router's true
// answer, or a text that fits the buffer.
int posts_PostMessage(const char* name, const char* value, int flag) {
    if (name == nullptr || value == nullptr) return 0;
    return with_router(
        [&](const char* router) {
            int32_t ok = 0;
            const crfc_arg args[] = {crfc_arg::string(name), crfc_arg::string(value),
                                     crfc_arg::integer(BT_INTEGER, flag)};
            if (!crfc_call(router, crfc_result::integer(BT_BOOLEAN, &ok), "router", "post_message",
                           args, 0)) {
                return 0;
            }
            return ok != 0 ? 1 : 0;
        },
        0);
}

int posts_GetMessage(const char* name, char* buffer, size_t* size, int flag) {
    if (name == nullptr || size == nullptr) return 0;
    return with_router(
        [&](const char* router) {
            char* text = nullptr;
            const crfc_arg args[] = {crfc_arg::string(name), crfc_arg::integer(BT_INTEGER, flag)};
            if (!crfc_call(router, crfc_result::string(&text), "router", "get_message", args, 0) ||
                text == nullptr) {
                // *size is left alone here, so after a 0 it changes only if a text was received.
                return 0;
            }
            // The terminating zero is counted: "abc" needs 4, so a size of 3 copies nothing and
            // sets *size to 4. A null buffer can be used to ask for the size.
            const size_t need = std::strlen(text) + 1;
            const bool fits = buffer != nullptr && need <= *size;
            if (fits) std::memcpy(buffer, text, need);
            *size = need;
            // The result area may hold an encoded secret.
            explicit_bzero(text, need - 1);
            return fits ? 1 : 0;
        },
        0);
}

int posts_DelMessage(const char* name, int flag) {
    if (name == nullptr) return 0;
    return with_router(
        [&](const char* router) {
            int32_t ok = 0;
            const crfc_arg args[] = {crfc_arg::string(name), crfc_arg::integer(BT_INTEGER, flag)};
            if (!crfc_call(router, crfc_result::integer(BT_BOOLEAN, &ok), "router", "del_message",
                           args, 0)) {
                return 0;
            }
            return ok != 0 ? 1 : 0;
        },
        0);
}
