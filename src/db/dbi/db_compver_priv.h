// Shared inside the component-version and attribute stores: their
// process-wide state, the prepare-once statement helper, and the few calls
// into the object-store core (failure report, duplicate test, lock retry,
// trace, transaction test, verbose switch) in one place.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "db/dbi/dbad.h"
#include "db/dbi/dbat.h"
#include "db/dbi/dbt.h"
#include "db/dbutil/dbutil.h"
#include "stvclient/stv.h"

namespace dbcv_core {

// VRX_ENG_DEBUG was set at open: callers build trace texts only then.
inline bool traced() { return dbi_state().trace; }
inline void trace(const char* function, const std::string& statement) {
    dbad_trace(function, statement.c_str());
}

}  // namespace dbcv_core

// A statement prepared once per process under its fixed name.
struct DbStmt {
    const char* name;
    const char* sql;
    bool prepared = false;
};

// Prepares the statement unless done; false after reporting as `function`.
bool db_prepare_once(DbStmt& s, const char* function);

// State of the component-version store and its caches.
struct DbcvState {
    MTXID mtx = MTXID_BAD;  // the module's context, opened on first use and kept
    CVINFO* cvinfos = nullptr;
    int capacity = 512;
    int perm_end = 0;
    int fill = 0;
    bool perm_mode = false;
    // Permanent slots written, added or dropped while work was open: a
    // rollback reads them again.
    std::vector<int> touched;

    RELENTRY releases[30];
    int rel_next = 0;
    bool rel_init = false;
    RELENTRY empty_release{0, ""};
    int32_t local_created_in = 0;
    int32_t local_modifiable_in = 0;
    bool acc_cursor_declared[2] = {false, false};

    std::string full_name;
    std::string ui_info;

    void reset_for_tests();
};
DbcvState& dbcv_state();

// State of the attribute store and its cache.
struct DbatState {
    MTXID mtx = MTXID_BAD;
    ATINFO* atinfos = nullptr;
    int capacity = 1024;
    int perm_end = 0;
    int fill = 0;
    std::vector<int> touched;

    // The shared large-value buffer and the attribute it belongs to.
    char big[1025] = {};
    ATTRID big_owner{0, 0};

    std::string textval;  // dbat_textval's result buffer
    std::string binval;   // dbat_binval's result buffer
    void reset_for_tests();
};
DbatState& dbat_state();

// Cache internals shared by the two stores.
void dbcv_note_touched(std::vector<int>& touched, int slot);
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

// Copies text into a fixed field, cut to the field's width less one.
template <size_t N>
inline void dbcv_copy_field(char (&dst)[N], std::string_view src) {
    size_t n = src.size() < N - 1 ? src.size() : N - 1;
    src.copy(dst, n);
    dst[n] = '\0';
}

// A decimal 32-bit number that fills the whole text (saved cache lists).
inline bool dbcv_parse_i32(std::string_view t, int32_t& out) {
    if (t.empty()) return false;
    int64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// A NUL-terminated copy in the context; null when memory ran out.
inline char* dbcv_copy_text(MTXID mtx, std::string_view t) {
    char* p = static_cast<char*>(mtx_alloc(mtx, t.size() + 1));
    if (!p) return nullptr;
    t.copy(p, t.size());
    p[t.size()] = '\0';
    return p;
}

// A text column as stored: one trailing zero byte dropped.
inline std::string_view dbcv_text_column(std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    return bytes;
}
