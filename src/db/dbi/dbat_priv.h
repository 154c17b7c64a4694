// Inside the attribute store: its process-wide state (the attribute cache
// with its shared large-value buffer, the prepared statements, the result
// buffers) and the calls between dbat.cpp and dbat_cache.cpp.
#pragma once

#include <string>
#include <string_view>

#include "db/dbi/dbat.h"
#include "db/dbi/dbi_core.h"

struct DbatState {
    // The attribute cache: 1024 records at start, a ring of at least 512
    // after permanent mode, 14703 as the permanent part fills it.
    dbcache::RingCache<ATINFO> cache{1024, 512, 14703};

    // The shared large-value buffer and the attribute it belongs to.
    char big[1025] = {};
    ATTRID big_owner{0, 0};

    dbstmt::Prepared prepared;  // statements prepared and cursors declared

    std::string textval;  // dbat_textval's result buffer
    std::string binval;   // dbat_binval's result buffer
    void reset_for_tests();
};
DbatState& dbat_state();

// Prepares a statement of the store once; reports as fn.
inline bool dbat_ready(const dbstmt::Stmt& st, const char* fn) {
    return dbstmt::once(dbat_state().prepared, st, fn);
}

// The cache events the component-version store registers with the hooks.
void dbat_cache_drop_all();
void dbat_on_rollback();
int dbat_cache_resize();

// One attrib row read by id.
struct DbatRow {
    std::string name, textval;
    bool textval_null = false;
    int32_t modify_time = 0;
    CVID owner = 0, type = 0;
};
// 1 found, 0 no row, -1 failure (reported as "dbat_fetch_atinfo").
int dbat_read_by_id(int32_t id, DbatRow& out);

ATINFO* dbat_cache_find_mut(ATTRID at);
ATINFO* dbat_cache_find_name(CVID owner, std::string_view name);
// Stores the record at the fill position (permanent in permanent mode).
ATINFO* dbat_cache_fill(ATTRID at, std::string_view name, int32_t modify_time, CVID owner,
                        CVID type, std::string_view value);
void dbat_place_value(ATINFO& r, std::string_view value);
// The shared buffer's text when it belongs to the attribute, else null.
const char* dbat_big_value(ATTRID at);
// Notes a permanent slot written while work is open.
void dbat_note_write(const ATINFO* r);
