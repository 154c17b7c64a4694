// The object-version cache: fixed-size CVINFO records in the store's ring-
// plus-permanent cache (dbi_ring_cache.h), whose permanent part scripts save
// and load as text. Also permanent mode, control row 5 (the saved cache's
// state), and the cache events of the object store: open, another
// database, work rolled back.
#define VRX_MODULE_PATH "src/dbi/db_compver"
#include <string>
#include <vector>

#include "db/dbi/db_compver.h"
#include "db/dbi/db_compver_priv.h"
#include "db/dbi/db_compver_sql.h"
#include "db/dbi/dbat_priv.h"
#include "db/dbi/dbs_hooks.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"

namespace {

// Looks component versions up by id in one process-wide DbcvState and reads compver on a miss.
// dbcv_fetch_cvinfo reads the row, then refreshes the record already held or adds a new one. The
// setters change only the cached copy, not the row, but a change to a permanent record also
// updates control row 5 and so needs an open transaction. The permanent-mode flag is passed along
// with each record added. The registered hooks drop or re-read records when another database is
// opened or work is rolled back, since cached values would then no longer match the rows.
DbcvState g_cv;

dbcache::RingCache<CVINFO>& cache() { return g_cv.cache; }

CVINFO* find(CVID id) {
    return cache().find([id](const CVINFO& r) { return r.id == id; });
}

// Owns copies of the row's texts, so the values outlive the stv::Row they were read from.
struct CvRow {
    std::string status, owner, subsystem, cvtype, name, version;
    int32_t create_time = 0, modify_time = 0, is_asm = 0, is_model = 0, release = 0;
    int32_t is_product = -1, type = 0, model = 0, super_type = 0;
};

// Reads one row of compver: 1 found, 0 no row, -1 failure (reported).
int read_row(CVID id, CvRow& out) {
    stv::In in[] = {stv::In::integer(id)};
    dbstmt::trace("dbcv_fetch_cvinfo", dbcv_sql::cvinfo, in);
    if (!dbcv_ready(dbcv_sql::cvinfo, "dbcv_fetch_cvinfo")) return -1;
    stv::Row row;
    // Limits the deadlock line to the first attempt, however often dbad_retry_locked runs the
    // lambda.
    bool first = true;
    bool ok = dbad_retry_locked("Dbcv_fetch_cvinfo()", [&] {
        bool r = stv::execute_into(dbcv_sql::cvinfo.name, in, row);
        if (first && !r && dbad_is_deadlock()) dbad_deadlock_line("dbcv_fetch_cvinfo", id);
        first = false;
        return r;
    });
    // The read also comes back false when it finds no row. dbi_no_row() tells that case apart, so
    // a missing id returns 0 without an error frame.
    if (!ok) {
        if (dbi_no_row()) return 0;
        dbad_sqlerr("dbcv_fetch_cvinfo");
        return -1;
    }
    out.status = row.bytes(0);
    out.create_time = row.integer(1);
    out.modify_time = row.integer(2);
    out.owner = row.bytes(3);
    out.is_asm = row.integer(4);
    out.is_model = row.integer(5);
    out.subsystem = row.bytes(6);
    out.cvtype = row.bytes(7);
    out.name = row.bytes(8);
    out.version = row.bytes(9);
    out.release = row.is_null(10) ? 0 : row.integer(10);
    // -1 keeps NULL apart from a stored 0. Release and super type can use 0 for NULL because 0 is
    // no id.
    out.is_product = row.is_null(11) ? -1 : row.integer(11);
    out.type = row.integer(12);
    out.model = row.integer(13);
    out.super_type = row.is_null(14) ? 0 : row.integer(14);
    return 1;
}

// Writes the whole record except permanent, which is left as it stands in the slot.
void fill_record(CVINFO& r, CVID id, std::string_view status, int32_t create_time,
                 int32_t modify_time, std::string_view owner, int is_asm, int is_model,
                 std::string_view subsystem, std::string_view cvtype, std::string_view name,
                 std::string_view version, int32_t release_id, int is_product, CVID type,
                 CVID model, CVID super_type) {
    r.valid = 1;
    r.id = id;
    dbi_copy_field(r.status, status);
    r.create_time = create_time;
    r.modify_time = modify_time;
    dbi_copy_field(r.owner, owner);
    r.is_asm = is_asm;
    r.is_model = is_model;
    dbi_copy_field(r.subsystem, subsystem);
    dbi_copy_field(r.cvtype, cvtype);
    dbi_copy_field(r.name, name);
    dbi_copy_field(r.version, version);
    r.release_id = release_id;
    // An entry found for the slot's former release would be wrong for the new release_id.
    r.release_entry = nullptr;
    r.is_product = is_product;
    r.type = type;
    r.model = model;
    r.super_type = super_type;
}

void fill_from_row(CVINFO& r, CVID id, const CvRow& v) {
    fill_record(r, id, v.status, v.create_time, v.modify_time, v.owner, v.is_asm, v.is_model,
                v.subsystem, v.cvtype, v.name, v.version, v.release, v.is_product, v.type, v.model,
                v.super_type);
}

}  // namespace

DbcvState& dbcv_state() { return g_cv; }

// The cache is reset while its own state is still in place. Then a fresh state replaces everything
// else: mode flag, release entries, local keys, prepared statements and buffers.
void DbcvState::reset_for_tests() {
    cache.reset_for_tests();
    DbcvState fresh;
    *this = std::move(fresh);
}

void dbcv_reset_for_tests() { g_cv.reset_for_tests(); }

int dbcv_cache_alloc() { return cache().alloc(VRX_MODULE_PATH, __LINE__) ? 1 : 0; }

// With load 0 this only probes the cache: a miss gives null and the database is not touched.
CVINFO* dbcv_cache_lookup(CVID id, int load) {
    if (CVINFO* r = find(id)) return r;
    return load ? dbcv_fetch_cvinfo(id) : nullptr;
}

// Reads the row even when the id is cached. A missing row or a failed read gives null and leaves a
// cached record unchanged.
CVINFO* dbcv_fetch_cvinfo(CVID id) {
    CvRow v;
    if (read_row(id, v) != 1) return nullptr;
    // A record already cached is refreshed where it stands, so lookups
    // never keep serving an older copy of the row.
    if (CVINFO* r = find(id)) {
        // A refresh must not move a record between the ring and the permanent part, so its mark is
        // kept.
        int32_t perm = r->permanent;
        fill_from_row(*r, id, v);
        r->permanent = perm;
        cache().note_write(r);
        return r;
    }
    return dbcv_cache_add(id, v.status, v.create_time, v.modify_time, v.owner, v.is_asm, v.is_model,
                          v.subsystem, v.cvtype, v.name, v.version, v.release, v.is_product, v.type,
                          v.model, v.super_type);
}

// Does not look for an older record of the same id. Callers probe or clear first, as
// dbcv_fetch_cvinfo and dbcv_cache_created do, or two records could carry one id. The cache is
// allocated on first use, and null means that this failed.
CVINFO* dbcv_cache_add(CVID id, std::string_view status, int32_t create_time, int32_t modify_time,
                       std::string_view owner, int is_asm, int is_model, std::string_view subsystem,
                       std::string_view cvtype, std::string_view name, std::string_view version,
                       int32_t release_id, int is_product, CVID type, CVID model, CVID super_type) {
    if (!cache().allocated() && !dbcv_cache_alloc()) return nullptr;
    CVINFO* r = cache().take(g_cv.perm_mode, dbad_verbose(), VRX_MODULE_PATH, __LINE__);
    fill_record(*r, id, status, create_time, modify_time, owner, is_asm, is_model, subsystem,
                cvtype, name, version, release_id, is_product, type, model, super_type);
    return r;
}

void dbcv_cache_created(CVID id, std::string_view status, int32_t create_time,
                        std::string_view owner, int is_asm, int is_model,
                        std::string_view subsystem, std::string_view cvtype, std::string_view name,
                        std::string_view version, int32_t release_id, int is_product, CVID type,
                        CVID model) {
    if (id <= 0 || g_cv.perm_mode) return;
    dbcv_cache_clear(id);
    // create_time is passed twice because a new row's modify time starts as its creation time. The
    // last 0 means no super type yet.
    dbcv_cache_add(id, status, create_time, create_time, owner, is_asm, is_model, subsystem, cvtype,
                   name, version, release_id, is_product, type, model, 0);
}

// An id that is not cached is ignored, since its next look-up with load reads the row anyway.
void dbcv_cache_set(int field, CVID id, int32_t value) {
    CVINFO* r = find(id);
    if (!r) return;
    switch (field) {
        case DBCV_F_CREATE_TIME:
            r->create_time = value;
            break;
        case DBCV_F_MODIFY_TIME:
            r->modify_time = value;
            break;
        case DBCV_F_IS_ASM:
            r->is_asm = value;
            break;
        case DBCV_F_IS_PRODUCT:
            r->is_product = value;
            break;
        case DBCV_F_TYPE:
            r->type = value;
            break;
        case DBCV_F_SUPER_TYPE:
            r->super_type = value;
            break;
        case DBCV_F_RELEASE_ID:
            r->release_id = value;
            // The entry belongs to the old release id and must not be used with the new one.
            r->release_entry = nullptr;
            break;
        default:
            VRX_ASSERT(!"numeric cache field");
            break;
    }
    // Only permanent records are saved as text, so only a change to one of them makes the saved
    // copy out of date. State 2 is then written to control row 5, which is a database write inside
    // the caller's transaction.
    if (r->permanent == 1) {
        cache().note_write(r);
        dbs_set_perm_cache_state(2);
    }
}

// Same rules as the numeric form. Texts are cut to the field: a status of 40 bytes keeps its first
// 32, because status holds 33 with the terminator.
void dbcv_cache_set(int field, CVID id, std::string_view value) {
    CVINFO* r = find(id);
    if (!r) return;
    switch (field) {
        case DBCV_F_STATUS:
            dbi_copy_field(r->status, value);
            break;
        case DBCV_F_OWNER:
            dbi_copy_field(r->owner, value);
            break;
        case DBCV_F_SUBSYSTEM:
            dbi_copy_field(r->subsystem, value);
            break;
        case DBCV_F_CVTYPE:
            dbi_copy_field(r->cvtype, value);
            break;
        case DBCV_F_NAME:
            dbi_copy_field(r->name, value);
            break;
        case DBCV_F_VERSION:
            dbi_copy_field(r->version, value);
            break;
        default:
            VRX_ASSERT(!"text cache field");
            break;
    }
    if (r->permanent == 1) {
        cache().note_write(r);
        dbs_set_perm_cache_state(2);
    }
}

void dbcv_cache_clear(CVID id) {
    if (id == 0) {
        cache().clear_ring();
        return;
    }
    cache().drop_if([id](const CVINFO& r) { return r.id == id; });
}

int dbcv_cache_resize() { return cache().resize() ? 1 : 0; }

bool dbcv_has_perm_cache() { return cache().perm_end() > 0; }

bool dbcv_is_permanent(CVID id) {
    const CVINFO* r = find(id);
    return r && r->permanent;
}

int dbcv_cache_capacity() { return cache().capacity(); }
int dbcv_cache_perm_end() { return cache().perm_end(); }
int dbcv_cache_fill_pos() { return cache().fill_pos(); }

// Empties the object-version ring, runs the registered clear hooks, then empties the attribute
// cache. Permanent object-version records stay.
void dbs_clear_caches() {
    dbcv_cache_clear(0);
    dbs_hooks_run_clear_caches();
    dbat_cache_clear();
}

bool dbs_perm_cache_mode() { return g_cv.perm_mode; }

void dbs_set_perm_cache_mode(bool on) {
    if (on) {
        // Clearing comes before the flag. A record left in the ring would answer later look-ups,
        // so its id would not be read again and stored as permanent.
        dbs_clear_caches();
        g_cv.perm_mode = true;
        return;
    }
    // Both caches get their ring back before the flag goes off and ordinary records are added
    // again.
    VRX_ASSERT(dbat_cache_resize());
    VRX_ASSERT(dbcv_cache_resize());
    g_cv.perm_mode = false;
}

char** dbcv_get_perm_cache(MTXID mtx) {
    return cache().save(mtx, 7, [](const CVINFO& r) {
        std::string nums;
        // The order is a format shared with dbcv_set_perm_cache, which picks the numbers by
        // position: is_product is v[5] and release_id, written last, is v[9]. A record might give
        // "7;100;200;1;0;-1;3;4;0;0", where -1 is a NULL is_product. Change both functions
        // together.
        for (int32_t v : {r.id, r.create_time, r.modify_time, r.is_asm, r.is_model, r.is_product,
                          r.type, r.model, r.super_type, r.release_id}) {
            if (!nums.empty()) nums += ';';
            nums += std::to_string(v);
        }
        return std::vector<std::string>{nums,     r.status, r.owner,  r.subsystem,
                                        r.cvtype, r.name,   r.version};
    });
}

int dbcv_set_perm_cache(const char* const* list) {
    // g holds the seven strings of one record and v the ten numbers split from g[0], which is why
    // the texts start at g[1].
    auto add = [](const char* const* g, const int32_t* v) {
        dbcv_cache_add(v[0], g[1], v[1], v[2], g[2], v[3], v[4], g[3], g[4], g[5], g[6], v[9], v[5],
                       v[6], v[7], v[8]);
        return true;
    };
    return cache().load(
               list, 7, 10, [] { return dbcv_cache_alloc() != 0; }, add)
               ? 1
               : 0;
}

// Reading the state can also write: a missing row is inserted and a NULL value is set, both with
// "2". A failed read is reported and also answers 2.
int dbs_perm_cache_state() {
    stv::Row row;
    stv::In in[] = {stv::In::integer(5)};
    if (!stv::select_one(dbcv_sql::perm_state_get, in, row)) {
        if (!dbi_no_row()) {
            dbad_sqlerr("dbs_perm_cache_state");
            return 2;
        }
        stv::In ins[] = {stv::In::integer(5), stv::In::varchar("2")};
        if (!stv::execute_static(dbcv_sql::perm_state_insert, ins))
            dbad_sqlerr("dbs_perm_cache_state");
        return 2;
    }
    if (row.is_null(0)) {
        // A row without a value is set, not inserted again.
        stv::In ins[] = {stv::In::varchar("2"), stv::In::integer(5)};
        if (!stv::execute_static(dbcv_sql::perm_state_set, ins))
            dbad_sqlerr("dbs_perm_cache_state");
        return 2;
    }
    std::string_view info = row.bytes(0);
    // Only the first byte counts, so "3" and "3x" both give 3, while an empty text or "7" gives 2.
    if (!info.empty() && info[0] == '1') return 1;
    if (!info.empty() && info[0] == '3') return 3;
    return 2;
}

int dbs_set_perm_cache_state(int state) {
    VRX_ASSERT(dbt_intransac());
    // States other than 1 and 3 are stored as "2", matching how dbs_perm_cache_state reads the
    // row.
    const char* info = state == 1 ? "1" : state == 3 ? "3" : "2";
    stv::In in[] = {stv::In::varchar(info), stv::In::integer(5)};
    if (!stv::execute_static(dbcv_sql::perm_state_set, in)) {
        dbad_sqlerr("dbs_set_perm_cache_state");
        return 0;
    }
    return 1;
}

// ---- cache events of the object store ----

namespace {

// Ids and keys mean something only within one database, so permanent records go too, along with
// the release entries and both local keys.
void cv_other_database() {
    DbcvState& s = g_cv;
    if (cache().allocated()) cache().drop_all();
    for (RELENTRY& e : s.releases) e.id = -1;
    s.rel_next = 0;
    s.local_created_in = 0;
    s.local_modifiable_in = 0;
}

void cv_rolled_back() {
    DbcvState& s = g_cv;
    // An entry may name a release created in the work just undone, so all of them are emptied and
    // looked up afresh.
    for (RELENTRY& e : s.releases) e.id = -1;
    s.rel_next = 0;
    cache().on_rollback([](CVINFO& r) {
        CvRow v;
        // A row that is gone or cannot be read returns false, telling the cache that this record
        // could not be refreshed.
        if (read_row(r.id, v) != 1) return false;
        fill_from_row(r, r.id, v);
        return true;
    });
}

// Registered when the store is linked in; tests register again after
// clearing the registry.
[[maybe_unused]] const bool g_registered = (dbcv_register_cache_hooks(), true);

}  // namespace

// Registers the attribute cache here as well, so one call brings both caches back after the
// registry was cleared.
void dbcv_register_cache_hooks() {
    dbs_hooks_register({"attribute cache", DBS_HOOK_ORDER_ATTR_CACHE, dbat_cache_alloc,
                        dbat_cache_drop_all, dbat_on_rollback, nullptr});
    dbs_hooks_register({"object-version cache", DBS_HOOK_ORDER_OBJV_CACHE, dbcv_cache_alloc,
                        cv_other_database, cv_rolled_back, nullptr});
}
