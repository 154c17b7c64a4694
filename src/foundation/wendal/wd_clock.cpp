// The real clock (CLOCK_MONOTONIC) and sleeper (poll on the wake-up pipe),
// and the switch that lets tests replace both.
#include "foundation/wendal/wd_clock.h"

#include <poll.h>
#include <time.h>

#include "foundation/wendal/wd_signal.h"

namespace wendal {
namespace {

int64_t real_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void real_wait_ms(int wake_fd, int ms) {
    if (ms <= 0) return;
    struct pollfd p = {wake_fd, POLLIN, 0};
    poll(&p, wake_fd >= 0 ? 1 : 0, ms);  // EINTR simply ends this step
}

const Clock kReal = {real_now_ms, real_wait_ms};
const Clock* g_clock = &kReal;

}  // namespace

void set_clock(const Clock* clock) { g_clock = clock != nullptr ? clock : &kReal; }

int64_t now_ms() { return g_clock->now_ms(); }

void wait_ms(int ms) { g_clock->wait_ms(wendal_SignalWakeFd(), ms); }

void wait_fd_ms(int fd, int ms) { g_clock->wait_ms(fd, ms); }

}  // namespace wendal
