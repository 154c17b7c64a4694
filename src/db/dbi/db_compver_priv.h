// Inside the component-version store: its process-wide state (the
// object-version cache, the release look-up entries, the prepared
// statements, the result buffers). The attribute store keeps its own in
// dbat_priv.h; what both stand on is in dbi_core.h.
#pragma once

#include <string>

#include "db/dbi/db_compver.h"
#include "db/dbi/dbi_core.h"

struct DbcvState {
    // The object-version cache: 512 records at start, a ring of at least
    // 256 after permanent mode, 14610 as the permanent part fills it.
    dbcache::RingCache<CVINFO> cache{512, 256, 14610};
    bool perm_mode = false;

    RELENTRY releases[30];
    int rel_next = 0;
    bool rel_init = false;
    RELENTRY empty_release{0, ""};
    int32_t local_created_in = 0;
    int32_t local_modifiable_in = 0;

    dbstmt::Prepared prepared;  // statements prepared and cursors declared

    std::string full_name;
    std::string ui_info;

    void reset_for_tests();
};
DbcvState& dbcv_state();

// Prepares (and declares) a statement of the store once; reports as fn.
inline bool dbcv_ready(const dbstmt::Stmt& st, const char* fn) {
    return dbstmt::once(dbcv_state().prepared, st, fn);
}
