// Glue between the value modules and the core runtime: the error push, the
// run-time profile, and the bounded number reader of the text form.
#include "foundation/value/dutl_priv.h"

#include <climits>

#include "foundation/emi/emi.h"
#include "foundation/util/profile.h"

namespace vrx::value {

void push_error(const char* path, int line, int msgno) { emi_push(2, path, line, 0, msgno); }

bool tools_profile() { return vrx_tools_profile(); }

const char* read_count(const char* p, const char* end, int32_t* value) {
    if (p >= end || *p < '0' || *p > '9') return nullptr;
    int64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        if (v <= INT32_MAX) v = v * 10 + (*p - '0');
        ++p;
    }
    *value = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
    return p;
}

}  // namespace vrx::value
