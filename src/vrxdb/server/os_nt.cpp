// Loaders of the NT support library's functions for the administration
// command (os_nt.h); the library is the foundation's (LoadDll_GetProc).
#include "vrxdb/server/os_nt.h"

#include "foundation/os/msg.h"
#include "foundation/os/winsvc.h"

namespace {

struct Loaded {
    OS_IsSystemAccount_t is_system_account = nullptr;
    void reset() { *this = Loaded(); }
};
Loaded g_loaded;

}  // namespace

int OS_IsSystemAccount() {
    if (g_loaded.is_system_account == nullptr)
        g_loaded.is_system_account =
            reinterpret_cast<OS_IsSystemAccount_t>(LoadDll_GetProc("OS_IsSystemAccount"));
    if (g_loaded.is_system_account == nullptr) {
        Msg_Print(MSG_ERROR, "Cannot locate function OS_IsSystemAccount()!!!\n");
        return 0;
    }
    return g_loaded.is_system_account();
}

void os_nt_reset_for_tests() { g_loaded.reset(); }
