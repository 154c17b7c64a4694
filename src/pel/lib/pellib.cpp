// The open-file limit the engine raises at start-up.
#include "pel/lib/pellib.h"

#include <sys/resource.h>

// Lifts the soft limit when it is below n, capped at the hard limit; it never lowers it, and
// failures are not reported.
int Unix_set_fd_limit(int n) {
    rlimit rl{};
    if (n > 0 && getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < static_cast<rlim_t>(n)) {
        rlimit want = rl;
        want.rlim_cur = static_cast<rlim_t>(n);
        if (rl.rlim_max != RLIM_INFINITY && want.rlim_cur > rl.rlim_max)
            want.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &want);
    }
    return 1;
}
