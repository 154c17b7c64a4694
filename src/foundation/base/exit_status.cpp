// Exit-status mapping: 8-bit statuses that never read a failure as success.
#include "foundation/base/exit_status.h"

namespace vrx {

int exit_status(int result) noexcept {
    if (result >= 0 && result <= 255) return result;
    return 255;
}

int exit_count(int count) noexcept {
    if (count < 0) return 255;
    return count > 125 ? 125 : count;
}

}  // namespace vrx
