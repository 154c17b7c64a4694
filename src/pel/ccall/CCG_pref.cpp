// The pref module: the product preferences. The first use builds the
// object from the built-in defaults (no file is read), so a script's sets
// hold while the engine runs.
#include "pel/ccall/CCG_pref.h"

#include "foundation/prod/pref.h"

namespace pref {
// The && style guard runs before every forwarded call in this namespace: when pref_InitDefaults
// gives 0, pref_Write is not reached and the script gets 0.
int pref_Ccall_Write(const char* file) { return pref_InitDefaults() ? pref_Write(file) : 0; }
int pref_Ccall_IsThere(const char* s, const char* k) {
    return pref_InitDefaults() ? pref_IsThere(s, k) : 0;
}
int pref_Ccall_GetType(const char* s, const char* k) {
    return pref_InitDefaults() ? pref_GetType(s, k) : 0;
}
// A null result has two sources, failed defaults or pref_Get itself, and it is passed on as null
// rather than turned into an empty text.
const char* pref_Ccall_Get(const char* s, const char* k) {
    return pref_InitDefaults() ? pref_Get(s, k) : nullptr;
}
const char* pref_Ccall_GetOffset(const char* s, int pos) {
    return pref_InitDefaults() ? pref_GetOffset(s, pos) : nullptr;
}
const char* pref_Ccall_GetOffsetName(const char* s, int pos) {
    return pref_InitDefaults() ? pref_GetOffsetName(s, pos) : nullptr;
}
const char* pref_Ccall_GetOffsetValue(const char* s, int pos) {
    return pref_InitDefaults() ? pref_GetOffsetValue(s, pos) : nullptr;
}
// A 0 may be the stored number or failed defaults; a nonzero pref_Ccall_IsThere for the same key
// rules out the second.
int pref_Ccall_GetInteger(const char* s, const char* k) {
    return pref_InitDefaults() ? pref_GetInteger(s, k) : 0;
}
int pref_Ccall_GetBoolean(const char* s, const char* k) {
    return pref_InitDefaults() ? pref_GetBoolean(s, k) : 0;
}
// The script chooses mode here, while Dflt_set_value in the options module fixes it at 1.
int pref_Ccall_Set(const char* s, const char* k, const char* v, int mode) {
    return pref_InitDefaults() ? pref_Set(s, k, v, mode) : 0;
}
int pref_Ccall_SetInteger(const char* s, const char* k, int v, int mode) {
    return pref_InitDefaults() ? pref_SetInteger(s, k, v, mode) : 0;
}
int pref_Ccall_SetBoolean(const char* s, const char* k, int v, int mode) {
    return pref_InitDefaults() ? pref_SetBoolean(s, k, v, mode) : 0;
}
}  // namespace pref

// One token supplies both the row's name and the function's address, so renaming a wrapper also
// changes its table entry.
#define PROW(name) CCROW("pref", name, &pref::name)
// CCROW_END closes the table, so new rows belong above it.
const CCALL_ENTRY ccg_pref_rows[] = {
    PROW(pref_Ccall_Write),
    PROW(pref_Ccall_IsThere),
    PROW(pref_Ccall_GetType),
    PROW(pref_Ccall_Get),
    PROW(pref_Ccall_GetOffset),
    PROW(pref_Ccall_GetOffsetName),
    PROW(pref_Ccall_GetOffsetValue),
    PROW(pref_Ccall_GetInteger),
    PROW(pref_Ccall_GetBoolean),
    PROW(pref_Ccall_Set),
    PROW(pref_Ccall_SetInteger),
    PROW(pref_Ccall_SetBoolean),
    CCROW_END,
};
