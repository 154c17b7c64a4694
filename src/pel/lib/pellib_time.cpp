// Time and date for scripts: an injectable millisecond wall clock behind
// both clock functions, formatting into the shared text buffer (a leading
// "GMT:" selects UTC), and the foundation's date parser.
#include "pel/lib/pellib_time.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/util/dtp.h"
#include "pel/lib/pellib_shared.h"

namespace {

// Reads the time through the pointer g_clock, which starts at system_ms and can be replaced, and
// converts times to text and back. Both clock functions go through that pointer, while
// Pellib_time2string works only on the time it is given. Its result, even the empty text of a
// failure, lies in the shared buffer and lasts until something else is written there.
int64_t system_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t (*g_clock)() = &system_ms;

const char* empty_with_einval() {
    errno = EINVAL;
    return pellib_set_text("", 0);
}

}  // namespace

void pellib_set_clock_for_tests(int64_t (*now_ms)()) { g_clock = now_ms ? now_ms : &system_ms; }

int32_t Pellib_get_time() { return static_cast<int32_t>(g_clock() / 1000); }

int32_t Pellib_get_time_ms() {
    const int64_t ms = g_clock();
    const int64_t day = 86400LL * 1000;
    // Milliseconds since midnight UTC. The second modulo keeps a clock before 1970 in range: -1
    // gives (-1 + 86400000) % 86400000 = 86399999.
    return static_cast<int32_t>(((ms % day) + day) % day);
}

const char* Pellib_time2string(int32_t t, const char* format) {
    std::string fmt = format ? format : "";
    const bool gmt = fmt.rfind("GMT:", 0) == 0;
    if (gmt) fmt.erase(0, 4);
    const time_t tt = t;
    struct tm tm {};
    if ((gmt ? gmtime_r(&tt, &tm) : localtime_r(&tt, &tm)) == nullptr) return empty_with_einval();
    // Tested after the prefix is removed, so a bare "GMT:" takes the environment's format in UTC.
    // That format may itself be "i" or "x", but a "GMT:" inside it is not stripped.
    if (fmt.empty()) {
        const char* env = std::getenv("VRX_DATETIME_FMT");
        if (env != nullptr) fmt = env;
    }
    char* buf = pellib_text_buffer();
    if (fmt == "i") {
        std::snprintf(buf, PELLIB_TEXT_MAX, "%ld", static_cast<long>(t));
        return buf;
    }
    if (fmt == "x") {
        // The 32-bit word: a negative time is eight digits too.
        std::snprintf(buf, PELLIB_TEXT_MAX, "%.8x", static_cast<uint32_t>(t));
        return buf;
    }
    if (fmt.empty()) fmt = "%Y/%m/%d %H:%M:%S";
    const size_t n = std::strftime(buf, PELLIB_TEXT_MAX, fmt.c_str(), &tm);
    // strftime returns 0 when the text does not fit, and also when a format produces no
    // characters; both end as empty text with EINVAL.
    if (n == 0) return empty_with_einval();
    return buf;
}

int32_t Pellib_string2time(const char* text) { return dtp_string2time(text ? text : ""); }

const char* Pellib_dtptest(CCallStrArray texts) {
    return dtp_test(texts.count, const_cast<const char* const*>(texts.data));
}

const CCALL_ENTRY pellib_time_rows[] = {
    CCROW("pellib", Pellib_get_time, &Pellib_get_time),
    CCROW("pellib", Pellib_get_time_ms, &Pellib_get_time_ms),
    CCROW("pellib", Pellib_time2string, &Pellib_time2string),
    CCROW("pellib", Pellib_string2time, &Pellib_string2time),
    CCROW("pellib", Pellib_dtptest, &Pellib_dtptest),
    CCROW_END,
};
