// The C-call bridge's entry for the CCALL instruction. Until the bridge and
// its registry exist the registry is empty: every call fails with 3902
// "module:function" and leaves the arguments on the stack. Tests may
// install a bridge of their own.
#pragma once

#include <cstdint>

struct XCON;
struct LINK;

// 1 when the wrapper ran (and pushed its result unless discard); 0 with
// its message pushed.
int ccall_invoke(XCON* x, LINK* link, const char* modname, const char* funcname, int argc,
                 uint32_t mode, int discard);

using ccall_bridge_fn = int (*)(XCON* x, LINK* link, const char* modname, const char* funcname,
                                int argc, uint32_t mode, int discard);
// Tests: nil restores the empty registry.
void ccall_set_bridge_for_tests(ccall_bridge_fn fn);
