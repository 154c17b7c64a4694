// The Env module: environment variables, PATH-style lists and the
// operating system (this one reports Linux).
#include "pel/ccall/CCG_Env.h"

#include "foundation/os/env.h"

// Binds the script names of the Env module to the C functions that do the work, with no logic in
// between. Each row pairs one name with one function address, so a changed signature there changes
// what scripts must pass. CCROW_END must stay last, because the header's declaration gives no
// length.
const CCALL_ENTRY ccg_Env_rows[] = {
    CCROW("Env", Env_Ccall_Unset, &Env_Unset),
    CCROW("Env", Env_Ccall_Set, &Env_Set),
    CCROW("Env", Env_Ccall_SetTraditional, &Env_SetTraditional),
    CCROW("Env", Env_Ccall_Get, &Env_Get),
    CCROW("Env", Env_Ccall_GetFirst, &Env_GetFirst),
    CCROW("Env", Env_Ccall_GetNext, &Env_GetNext),
    CCROW("Env", Env_Ccall_PrependPath, &Env_PrependPath),
    CCROW("Env", Env_Ccall_PostpendPath, &Env_PostpendPath),
    CCROW("Env", Env_Ccall_GetPathFirst, &Env_GetPathFirst),
    CCROW("Env", Env_Ccall_GetPathNext, &Env_GetPathNext),
    CCROW("Env", Env_Ccall_GetOs, &Env_GetOs),
    CCROW("Env", Env_Ccall_GetOsSpecific, &Env_GetOsSpecific),
    CCROW("Env", Env_Ccall_GetOsVersionMajor, &Env_GetOsVersionMajor),
    CCROW("Env", Env_Ccall_GetOsVersionMinor, &Env_GetOsVersionMinor),
    CCROW("Env", Env_Ccall_Expand, &Env_Expand),
    CCROW_END,
};
