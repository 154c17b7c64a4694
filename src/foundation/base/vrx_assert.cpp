// The one place that prints a failed consistency check and aborts.
#include "foundation/base/vrx_assert.h"

#include <cstdio>
#include <cstdlib>

namespace vrx {

void assert_fail(const char* expr, const char* path, int line) noexcept {
    std::fflush(stdout);
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, path, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace vrx
