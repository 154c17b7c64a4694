// Always-on consistency checks. A failed check prints the system's assertion
// line with a stable logical source path and aborts. Never reachable from
// outside input: such input is validated and fails with a message.
//
// A source file names its logical path before its first include:
//     #define VRX_MODULE_PATH "src/util/mtx"
// Files that do not get their physical path.
#pragma once

#ifndef VRX_MODULE_PATH
#define VRX_MODULE_PATH __FILE__
#endif

namespace vrx {
// Prints "Assertion failed: <expr>, file <path>, line <n>\n" on standard
// error and aborts.
[[noreturn]] void assert_fail(const char* expr, const char* path, int line) noexcept;
}  // namespace vrx

#define VRX_ASSERT(cond) \
    ((cond) ? static_cast<void>(0) : ::vrx::assert_fail(#cond, VRX_MODULE_PATH, __LINE__))
