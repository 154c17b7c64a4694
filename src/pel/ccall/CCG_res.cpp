// The res module: the start-service lookup of the engine start client.
#include "pel/ccall/CCG_res.h"

#include "rfc/services/res.h"

namespace res {
int res_Ccall_CheckEss(const char* host) { return res_CheckEss(host) == 1 ? 1 : 0; }
}  // namespace res

const CCALL_ENTRY ccg_res_rows[] = {
    CCROW("res", res_Ccall_CheckEss, &res::res_Ccall_CheckEss),
    CCROW_END,
};
