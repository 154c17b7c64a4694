// The main-thread check of the modules that are single-threaded by design
// (memory contexts, the error stack, signal delivery, the process table,
// the environment cache, the lexers and parsers with process-wide state).
//
// Usage, at the entry points of such a module:
//     VRX_ASSERT_MAIN_THREAD();
// Debug builds assert that the caller is the process's main thread (its
// thread id is the process id); release builds check nothing.
#pragma once

#include "foundation/base/vrx_assert.h"

namespace vrx {
// True on the process's main thread.
bool on_main_thread() noexcept;
}  // namespace vrx

#ifdef NDEBUG
#define VRX_ASSERT_MAIN_THREAD() static_cast<void>(0)
#else
#define VRX_ASSERT_MAIN_THREAD() VRX_ASSERT(::vrx::on_main_thread())
#endif
