// The binding-site cache and the single-site reads and writes.
//
// The cache is a fixed ring of 256 records: each fill takes the next record
// whatever it held. Its hooks in the object store's registry drop every
// record when another database is opened and when work is rolled back, so
// no record outlives the rows it was read from; dbs_clear_caches reaches
// dbbs_cache_clear. A site's record is also dropped wherever its next is
// rewritten (list maintenance), so dbbs_next never serves an old order.
#define VRX_MODULE_PATH "src/dbi/dbbs"
#include <algorithm>
#include <cstring>

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "db/dbi/dbad.h"
#include "db/dbi/dbbs_priv.h"
#include "db/dbi/dbs_hooks.h"
#include "db/dbi/dbt.h"
#include "foundation/base/vrx_assert.h"

namespace {

constexpr uint32_t kUiFirstCap = 48;

MTXID store_mtx() {
    auto& s = dbbs_state();
    if (s.mtx == MTXID_BAD) s.mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
    return s.mtx;
}

void register_hooks() {
    auto& s = dbbs_state();
    if (s.hooks_registered) return;
    dbs_cache_hooks h;
    h.name = "binding-site cache";
    h.order = DBS_HOOK_ORDER_FIRST;
    h.at_open = [] { return 1; };
    h.another_database = [] { dbbs_cache_clear(); };
    h.work_rolled_back = [] { dbbs_cache_clear(); };
    h.clear_caches = [] { dbbs_cache_clear(); };
    s.hooks_registered = dbs_hooks_register(std::move(h)) != 0;
}

// The record's ui_info takes the text; the string grows to exactly the
// text's length plus one when it is too small.
void set_ui(BSINFO& r, std::string_view text) {
    const size_t need = text.size() + 1;
    if (r.ui_info == nullptr || r.ui_cap < need) {
        const MTXID m = store_mtx();
        if (m == MTXID_BAD) return;
        const size_t cap = r.ui_info == nullptr ? std::max<size_t>(kUiFirstCap, need) : need;
        void* p = r.ui_info == nullptr ? mtx_alloc(m, cap) : mtx_realloc(m, r.ui_info, cap);
        if (p == nullptr) {
            if (r.ui_info != nullptr) r.ui_info[0] = '\0';
            return;
        }
        r.ui_info = static_cast<char*>(p);
        r.ui_cap = static_cast<uint32_t>(cap);
    }
    if (!text.empty()) std::memcpy(r.ui_info, text.data(), text.size());
    r.ui_info[text.size()] = '\0';
}

const char* keep_text(std::string_view v) {
    auto& s = dbbs_state();
    s.text.assign(v);
    return s.text.c_str();
}

stv::In id_in(int32_t v) { return stv::In::integer(v); }

}  // namespace

// The contexts are forgotten, not closed: tests reset the memory contexts
// themselves, and an id from before that reset names nothing.
void DbbsState::reset_for_tests() { *this = DbbsState{}; }

DbbsState& dbbs_state() {
    static DbbsState s;
    return s;
}

void dbbs_reset_for_tests() {
    if (dbbs_state().hooks_registered) dbs_hooks_unregister("binding-site cache");
    dbbs_state().reset_for_tests();
}

bool dbbs_ready(const dbstmt::Stmt& st, const char* fn) {
    return dbstmt::once(dbbs_state().prepared, st, fn);
}

BSINFO* dbbs_cache_find(BSID site) {
    auto& s = dbbs_state();
    for (BSINFO& r : s.cache) {
        if (r.valid && r.id == site) return &r;
    }
    return nullptr;
}

void dbbs_cache_drop(BSID site) {
    for (BSINFO& r : dbbs_state().cache) {
        if (r.id == site) r.valid = 0;
    }
}

void dbbs_cache_clear() {
    for (BSINFO& r : dbbs_state().cache) r.valid = 0;
}

int dbbs_cache_valid_count() {
    int n = 0;
    for (const BSINFO& r : dbbs_state().cache) n += r.valid ? 1 : 0;
    return n;
}

BSINFO* dbbs_cache_fill(BSID id, const stv::Row& row, int tag_col, int info_col, int ui_col,
                        CVID owner, CVID type, int next_col) {
    register_hooks();
    auto& s = dbbs_state();
    BSINFO& r = s.cache[s.fill];
    s.fill = (s.fill + 1) % DBBS_CACHE_SIZE;
    r.valid = 1;
    r.id = id;
    dbi_copy_field(r.tag, row.is_null(tag_col) ? std::string_view() : row.bytes(tag_col));
    dbi_copy_field(r.descriptor, row.is_null(info_col) ? std::string_view() : row.bytes(info_col));
    set_ui(r, row.is_null(ui_col) ? std::string_view() : row.bytes(ui_col));
    r.owner = owner;
    r.type = type;
    r.next = row.is_null(next_col) ? dbbs_end_marker() : row.integer(next_col);
    return &r;
}

BSINFO* dbbs_fetch_bsinfo(BSID site) {
    using namespace dbbs_sql;
    if (!dbbs_ready(kBsinfo, "dbbs_fetch_bsinfo")) return nullptr;
    const stv::In in[] = {id_in(site)};
    dbstmt::trace("dbbs_fetch_bsinfo", kBsinfo.sql, in);
    stv::Row row;
    if (dbstmt::select_into(kBsinfo.name, in, row, "dbbs_fetch_bsinfo") != dbstmt::One::Row) {
        return nullptr;
    }
    const CVID owner = row.is_null(3) ? 0 : row.integer(3);
    const CVID type = row.is_null(4) ? 0 : row.integer(4);
    return dbbs_cache_fill(site, row, 0, 1, 2, owner, type, 5);
}

namespace {

// A one-value read by site id: the row's column 0, or nullopt-like flags.
struct Read {
    bool row = false;
    bool null = true;
    stv::Row data;
};

Read read_one(const dbstmt::Stmt& st, BSID site, const char* fn) {
    Read r;
    if (!dbbs_ready(st, fn)) return r;
    const stv::In in[] = {id_in(site)};
    dbstmt::trace(fn, st.sql, in);
    if (dbstmt::select_into(st.name, in, r.data, fn) == dbstmt::One::Row) {
        r.row = true;
        r.null = r.data.is_null(0);
    }
    return r;
}

// An update of one column by id with the value first.
bool write_one(const dbstmt::Stmt& st, const stv::In& value, BSID site, const char* fn) {
    if (!dbbs_ready(st, fn)) return false;
    const stv::In in[] = {value, id_in(site)};
    dbstmt::trace(fn, st.sql, in);
    if (!stv::execute(st.name, in)) {
        dbad_sqlerr(fn);
        return false;
    }
    return true;
}

}  // namespace

int32_t dbbs_next(BSID site) {
    if (const BSINFO* r = dbbs_cache_find(site)) return r->next;
    Read r = read_one(dbbs_sql::kNext, site, "dbbs_next");
    return r.row && !r.null ? r.data.integer(0) : 0;
}

CVID dbbs_owner(BSID site) {
    if (const BSINFO* r = dbbs_cache_find(site)) return r->owner;
    Read r = read_one(dbbs_sql::kOwner, site, "dbbs_owner");
    return r.row && !r.null ? r.data.integer(0) : 0;
}

CVID dbbs_type(BSID site) {
    const BSINFO* r = dbbs_cache_find(site);
    if (r == nullptr) r = dbbs_fetch_bsinfo(site);
    return r ? r->type : 0;
}

const char* dbbs_tag(BSID site) {
    if (const BSINFO* r = dbbs_cache_find(site)) return r->tag;
    Read r = read_one(dbbs_sql::kTag, site, "dbbs_tag");
    return keep_text(r.row && !r.null ? r.data.bytes(0) : std::string_view());
}

const char* dbbs_descriptor(BSID site) {
    const BSINFO* c = dbbs_cache_find(site);
    if (c == nullptr) c = dbbs_fetch_bsinfo(site);
    if (c != nullptr) return c->descriptor;
    Read r = read_one(dbbs_sql::kDescriptor, site, "dbbs_descriptor");
    return keep_text(r.row && !r.null ? r.data.bytes(0) : std::string_view());
}

const char* dbbs_ui_info(BSID site) {
    if (const BSINFO* r = dbbs_cache_find(site)) return r->ui_info ? r->ui_info : "";
    Read r = read_one(dbbs_sql::kUiInfo, site, "dbbs_ui_info");
    return keep_text(r.row && !r.null ? r.data.bytes(0) : std::string_view());
}

int dbbs_set_tag(BSID site, const char* tag) {
    VRX_ASSERT(dbt_intransac());
    const std::string_view t = tag ? tag : "";
    if (!write_one(dbbs_sql::kSetTag, stv::In::varchar(t), site, "dbbs_set_tag")) return 0;
    if (BSINFO* r = dbbs_cache_find(site)) dbi_copy_field(r->tag, t);
    return 1;
}

int dbbs_set_descriptor(BSID site, std::string& descriptor) {
    VRX_ASSERT(dbt_intransac());
    if (!dbbs_normalise_descriptor(descriptor)) return 0;
    if (!write_one(dbbs_sql::kSetDescriptor, stv::In::varchar(descriptor), site,
                   "dbbs_set_descriptor")) {
        return 0;
    }
    if (BSINFO* r = dbbs_cache_find(site)) dbi_copy_field(r->descriptor, descriptor);
    return 1;
}

int dbbs_set_ui_info(BSID site, const char* text) {
    VRX_ASSERT(dbt_intransac());
    const std::string_view t = text ? text : "";
    if (!write_one(dbbs_sql::kSetUiInfo, stv::In::text(t), site, "dbbs_set_ui_info")) return 0;
    if (BSINFO* r = dbbs_cache_find(site)) set_ui(*r, t);
    return 1;
}
