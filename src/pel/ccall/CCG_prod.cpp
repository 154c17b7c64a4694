// The prod module: the product installation, its version texts and the
// administrator and change-user records.
#include "pel/ccall/CCG_prod.h"

#include "foundation/prod/prod.h"
#include "rfc/services/prodadm.h"

namespace prod {
namespace {
// Filled at the first call only, and kept for the engine's life.
char g_qualified[2050];
// Turns a null text into "", so the script gets a string even when there is no name.
const char* text(const char* t) { return t != nullptr ? t : ""; }
}  // namespace

const char* prod_Ccall_GetHome() { return prod_GetHome(); }
int prod_Ccall_GetModeTty() { return prod_GetModeTty(); }
void prod_Ccall_SetModeTty(int on) { prod_SetModeTty(on); }
const char* prod_Ccall_GetVersion(int kind) { return prod_GetVersion(kind); }
const char* prod_Ccall_GetProductName() { return prod_GetProductName(); }
const char* prod_Ccall_GetBuildnum(int kind) { return prod_GetBuildnum(kind); }
const char* prod_Ccall_GetReleaseInfoForPrint() { return prod_GetReleaseInfoForPrint(); }
const char* prod_Ccall_GetCopyrightInfoForPrint() { return prod_GetCopyrightInfoForPrint(); }
const char* prod_Ccall_GetRestrictedInfoForPrint() { return prod_GetRestrictedInfoForPrint(); }
// Only a null name is replaced by the fallback; an empty one is returned as it is.
const char* prod_Ccall_GetAdminUserName() {
    const char* name = prod_GetAdminUserName();
    return name != nullptr ? name : "vrx_root";
}
// The first byte of g_qualified doubles as the "not filled yet" mark. A nonzero result from the
// lookup clears that byte, which drops partly written text, returns "" and makes the next call try
// again. After a success the lookup is skipped and the same static buffer is returned.
const char* prod_Ccall_GetQualifiedAdminUserName() {
    if (g_qualified[0] == '\0' &&
        prod_GetQualifiedAdminUserName(g_qualified, sizeof g_qualified) != 0)
        g_qualified[0] = '\0';
    return g_qualified;
}
const char* prod_Ccall_GetChangeUserName() { return text(prod_GetChangeUserName()); }
int prod_Ccall_SaveChangeUserInfo(const char* user, const char* password) {
    return prod_SaveChangeUserInfo(user, password);
}
void prod_Ccall_ClearChangeUserInfo() { prod_ClearChangeUserInfo(); }

// Clearing the first byte is enough, since it is the only one tested before the next lookup.
void reset_for_tests() { g_qualified[0] = '\0'; }
}  // namespace prod

// Makes a row without flags; a function that needs flags has to use CCROW_F directly.
#define DROW(name) CCROW("prod", name, &prod::name)
// The prod_Ccall_SaveChangeUserInfo row is written out because one of its arguments is a password:
// keep CCF_NOTRACE on it when editing the table.
const CCALL_ENTRY ccg_prod_rows[] = {
    DROW(prod_Ccall_GetHome),
    DROW(prod_Ccall_GetModeTty),
    DROW(prod_Ccall_SetModeTty),
    DROW(prod_Ccall_GetVersion),
    DROW(prod_Ccall_GetProductName),
    DROW(prod_Ccall_GetBuildnum),
    DROW(prod_Ccall_GetReleaseInfoForPrint),
    DROW(prod_Ccall_GetCopyrightInfoForPrint),
    DROW(prod_Ccall_GetRestrictedInfoForPrint),
    DROW(prod_Ccall_GetAdminUserName),
    DROW(prod_Ccall_GetQualifiedAdminUserName),
    DROW(prod_Ccall_GetChangeUserName),
    CCROW_F("prod", prod_Ccall_SaveChangeUserInfo, &prod::prod_Ccall_SaveChangeUserInfo,
            CCF_NOTRACE),
    DROW(prod_Ccall_ClearChangeUserInfo),
    CCROW_END,
};
