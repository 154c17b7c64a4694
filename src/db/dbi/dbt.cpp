// Nested transactions: the level counter, the pending cancel, the
// committing flag that the close path inspects, the trace lines and the
// long-transaction warning. Every outermost rollback tells the cache hooks,
// since records updated by the lost work (and serials handed out again by
// the server) would otherwise answer for other objects.
#define VRX_MODULE_PATH "src/dbi/db_admin"
#include "db/dbi/dbt.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <string>

#include "db/dbi/db_admin.h"
#include "db/dbi/dbad.h"
#include "db/dbi/dbs_hooks.h"
#include "foundation/emi/emi.h"
#include "foundation/os/env.h"
#include "stvclient/stv.h"

namespace {

// A decimal prefix as atoi reads it, clamped to 32 bits; a negative value
// switches the warning off.
int32_t warning_seconds(const char* text) {
    const char* p = text;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > INT32_MAX) v = INT32_MAX;
    }
    return neg ? 0 : static_cast<int32_t>(v);
}

void level_mismatch(int32_t level) {
    emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14527, {level, dbi_state().tx_level});
}

}  // namespace

int32_t dbt_start() {
    auto& s = dbi_state();
    if (s.cancel_pending) return 0;
    if (s.tx_level == 0) {
        dbad_trace("dbt_start", "\n\n\nBEGIN WORK");
        if (s.warn_seconds > 0) {
            s.tx_start = dbi_now();
        } else if (s.warn_seconds == -1) {
            const char* v = Env_Get("VRX_LONG_TRANSACTION_WARNING");
            if (v != nullptr) {
                s.warn_seconds = warning_seconds(v);
                std::fprintf(stderr, "Long transaction warning is set to %d seconds\n",
                             s.warn_seconds);
                std::fflush(stderr);
                s.tx_start = dbi_now();
            } else {
                s.warn_seconds = 0;
            }
        }
        if (!stv::begin_work()) {
            dbad_sqlerr("dbt_start");
            return 0;
        }
    }
    return ++s.tx_level;
}

int dbt_commit(int32_t level) {
    auto& s = dbi_state();
    if (level == 0) return 0;
    if (level != s.tx_level) {
        level_mismatch(level);
        return 0;
    }
    if (s.cancel_pending) return 0;
    if (--s.tx_level > 0) return 1;

    s.committing = true;
    dbad_trace("dbt_commit", "COMMIT WORK\n\n\n");
    const bool ok = stv::commit_work();
    if (s.warn_seconds > 0) {
        const int64_t elapsed = dbi_now() - s.tx_start;
        if (elapsed > s.warn_seconds) {
            const int32_t secs = elapsed > INT32_MAX ? INT32_MAX : static_cast<int32_t>(elapsed);
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14525, {secs});
            std::fprintf(stderr,
                         " ==> You have ran a long transaction (%d sec). Please submit a CR for "
                         "this instance and the operation you just did\n",
                         secs);
            std::fflush(stderr);
        }
    }
    if (!ok) {
        dbad_sqlerr("dbt_commit");
        // The server may keep the failed work open; nothing of it may stay.
        if (stv::in_work()) stv::rollback_work();
        dbs_hooks_run_work_rolled_back();
        return 0;
    }
    s.committing = false;
    return 1;
}

int dbt_cancel(int32_t level) {
    auto& s = dbi_state();
    if (level == 0) return 1;
    if (level == 1 && s.tx_level == 0 && s.committing) return 1;
    if (level < 0 || level > s.tx_level) {
        level_mismatch(level);
        return 0;
    }
    s.cancel_pending = true;
    s.tx_level = level - 1;
    if (level > 1) return 1;
    s.cancel_pending = false;
    const bool ok = stv::rollback_work();
    if (!ok) dbad_sqlerr("dbt_cancel");
    dbs_hooks_run_work_rolled_back();
    return ok ? 1 : 0;
}

int dbt_intransac() { return dbi_state().tx_level > 0; }
