// Fuzz target for the date parser: any text must give a time in
// 0..2147483647 or -1 with errno 22 or 34, never a crash or a wrapped value.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/util/dtp.h"

namespace {
time_t fixed_clock() { return 1261742400; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
        dtp_globals().clock = fixed_clock;
        return true;
    }();
    (void)init;
    const std::string text(reinterpret_cast<const char*>(data), size);
    errno = 0;
    const int32_t t = dtp_string2time(text.c_str());
    if (t < -1) __builtin_trap();
    if (t == -1 && errno != EINVAL && errno != ERANGE) __builtin_trap();
    if (t >= 0 && errno != 0) __builtin_trap();
    return 0;
}
