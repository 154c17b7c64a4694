// Loaders of the NT support library's functions for the administration
// command (os_nt.h); the library is the foundation's (LoadDll_GetProc).
#include "vrxdb/server/os_nt.h"

#include "foundation/os/msg.h"
#include "foundation/os/winsvc.h"

namespace {

using IsSystemAccountFn = int (*)();
using IsBdcFn = int (*)();
using GetDcNameFn = int (*)(const char*, char*, int);

struct Loaded {
    IsSystemAccountFn is_system_account = nullptr;
    IsBdcFn is_bdc = nullptr;
    GetDcNameFn get_dc_name = nullptr;
    void reset() { *this = Loaded(); }
};
Loaded g_loaded;

// The function of that name, looked up once; null after the message.
template <class Fn>
Fn load(Fn& slot, const char* name) {
    if (slot == nullptr) slot = reinterpret_cast<Fn>(LoadDll_GetProc(name));
    if (slot == nullptr) Msg_Print(MSG_ERROR, "Cannot locate function %s()!!!\n", name);
    return slot;
}

}  // namespace

int OS_IsSystemAccount() {
    IsSystemAccountFn f = load(g_loaded.is_system_account, "OS_IsSystemAccount");
    return f != nullptr ? f() : 0;
}

int OS_IsBackupDomainController() {
    IsBdcFn f = load(g_loaded.is_bdc, "OS_IsBackupDomainController");
    return f != nullptr ? f() : 0;
}

int OS_GetDCName(const char* domain, char* buffer, int size) {
    GetDcNameFn f = load(g_loaded.get_dc_name, "OS_GetDCName");
    return f != nullptr ? f(domain, buffer, size) : 0;
}

void os_nt_reset_for_tests() { g_loaded.reset(); }
