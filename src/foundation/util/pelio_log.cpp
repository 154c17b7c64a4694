// Log lines with time stamps for C code and scripts. Only the stamping and
// the stream choice live here; the personal log file installs its route.
#define VRX_MODULE_PATH "src/util/pelio_log"
#include "foundation/util/pelio_log.h"

namespace {

// Process-wide settings and the one stamp buffer. There is no locking, so callers on several
// threads would share and overwrite the stamp.
struct PelioLogState {
    time_t (*now)() = nullptr;
    FILE* (*route)(FILE*) = nullptr;
    char stamp[64] = {};
    void reset_for_tests() {
        now = nullptr;
        route = nullptr;
        stamp[0] = '\0';
    }
};

PelioLogState& state() {
    static PelioLogState s;
    return s;
}

time_t now_seconds() {
    auto& s = state();
    return s.now ? s.now() : std::time(nullptr);
}

}  // namespace

const char* pelio_timestamp(int local) {
    auto& s = state();
    const time_t t = now_seconds();
    struct tm parts {};
    const bool ok = local ? localtime_r(&t, &parts) != nullptr : gmtime_r(&t, &parts) != nullptr;
    size_t n = 0;
    if (ok) {
        // A local stamp takes 20 characters and a UTC one 24, both well inside the buffer.
        n = std::strftime(s.stamp, sizeof s.stamp - 1,
                          local ? "%m/%d/%Y %H:%M:%S " : "%m/%d/%Y %H:%M:%S GMT ", &parts);
    }
    // When the conversion fails or strftime returns 0, n is 0 and the stamp becomes an empty
    // string.
    s.stamp[n] = '\0';
    return s.stamp;
}

FILE* pelio_route(FILE* given) {
    auto& s = state();
    FILE* out = s.route ? s.route(given) : given;
    // A route that answers nil falls back to the given stream.
    return out ? out : given;
}

void Pelio_log_message(FILE* stream, const char* text) {
    FILE* out = pelio_route(stream);
    if (out == nullptr) return;
    // Decided by comparing streams, so a route that answers the given stream still yields local
    // time.
    const int local = out == stream;
    bool line_start = true;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        // The stamp waits for a character to follow: "a\nb" gets two stamps, "a\n" only one.
        if (line_start) {
            std::fputs(pelio_timestamp(local), out);
            line_start = false;
        }
        std::fputc(*p, out);
        if (*p == '\n') line_start = true;
    }
    std::fflush(out);
}

void pelio_set_clock(time_t (*now)()) { state().now = now; }

void pelio_set_route(FILE* (*route)(FILE*)) { state().route = route; }

void pelio_reset_for_tests() { state().reset_for_tests(); }
