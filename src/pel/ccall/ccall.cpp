// The CCALL side of the C-call bridge: looks the function up in the
// registry (empty until the bridge lands) or hands it to a test bridge.
#define VRX_MODULE_PATH "src/pel/ccalls"
#include "pel/ccall/ccall.h"

#include <string>

#include "foundation/emi/emi.h"
#include "pel/obj/link.h"

namespace {
ccall_bridge_fn g_bridge = nullptr;
}

int ccall_invoke(XCON* x, LINK* link, const char* modname, const char* funcname, int argc,
                 uint32_t mode, int discard) {
    if (g_bridge != nullptr) return g_bridge(x, link, modname, funcname, argc, mode, discard);
    const std::string name = std::string(modname ? modname : link_modname(link)) + ":" +
                             (funcname ? funcname : link_funcname(link));
    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 3902, {name});
    return 0;
}

void ccall_set_bridge_for_tests(ccall_bridge_fn fn) { g_bridge = fn; }
