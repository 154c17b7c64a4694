// The clock and sleeper behind the Wendal sleeps, pause and alarm: a
// monotonic millisecond clock and a wait that ends early when the signal
// wake-up pipe becomes readable. Tests put in a fake one, so that nothing
// waits for real time.
#pragma once

#include <cstdint>

namespace wendal {

struct Clock {
    int64_t (*now_ms)();                   // monotonic
    void (*wait_ms)(int wake_fd, int ms);  // at most ms; early when wake_fd is readable
};

// Null restores the real clock.
void set_clock(const Clock* clock);
int64_t now_ms();
void wait_ms(int ms);
// The same wait, ending early when fd (a pipe, socket or pidfd) is readable.
void wait_fd_ms(int fd, int ms);

}  // namespace wendal
