// The main-thread check (see main_thread.h).
#include "foundation/base/main_thread.h"

#include <unistd.h>

namespace vrx {

bool on_main_thread() noexcept {
    // Asked on every allocation of a debug build: one system call per
    // thread. A child forked by the main thread inherits the answer.
    thread_local const bool main = gettid() == getpid();
    return main;
}

}  // namespace vrx
