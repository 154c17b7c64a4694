// Mapping of the system's exit results onto Linux's 8-bit exit status.
#pragma once

namespace vrx {

// 0-255 pass through; -1 and anything else outside 0-255 become 255, so a
// failure never wraps round to 0.
int exit_status(int result) noexcept;

// A count-valued exit (an error count): 0 stays 0, a positive count is
// clamped to at most 125, a negative one is a failure (255).
int exit_count(int count) noexcept;

}  // namespace vrx
