// The object-version cache: fixed-size CVINFO records in one array, a
// permanent part at its start that is never evicted (and that scripts save
// and load as text), and a ring behind it that newer records overwrite.
// Also permanent mode, control row 5 (the saved cache's state), and the
// cache events of the object store: open, another database, work rolled
// back.
//
// Lookups scan the whole array; fills take the fill position without
// searching. While work is open, every permanent slot that is written,
// added or dropped is noted, so that a rollback can read it again: the
// permanent part must never hold values the database no longer has.
#define VRX_MODULE_PATH "src/dbi/db_compver"
#include <cstring>
#include <string>

#include "db/dbi/db_compver.h"
#include "db/dbi/db_compver_priv.h"
#include "db/dbi/db_compver_sql.h"
#include "db/dbi/dbs_hooks.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"

namespace {

constexpr int kRingMin = 256;

DbcvState g_cv;

bool ensure_mtx(DbcvState& s) {
    if (s.mtx == MTXID_BAD) s.mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
    return s.mtx != MTXID_BAD;
}

// Resizes the array to capacity + 1 records, the added ones empty.
bool resize_array(DbcvState& s, int old_capacity) {
    void* p = mtx_realloc(s.mtx, s.cvinfos, sizeof(CVINFO) * static_cast<size_t>(s.capacity + 1));
    if (!p) return false;
    s.cvinfos = static_cast<CVINFO*>(p);
    if (s.capacity > old_capacity)
        std::memset(s.cvinfos + old_capacity + 1, 0,
                    sizeof(CVINFO) * static_cast<size_t>(s.capacity - old_capacity));
    return true;
}

CVINFO* find(CVID id) {
    DbcvState& s = g_cv;
    if (!s.cvinfos) return nullptr;
    for (int i = 0; i < s.capacity; ++i)
        if (s.cvinfos[i].valid && s.cvinfos[i].id == id) return &s.cvinfos[i];
    return nullptr;
}

int slot_of(const CVINFO* r) { return static_cast<int>(r - g_cv.cvinfos); }

void note_if_permanent(const CVINFO* r) {
    DbcvState& s = g_cv;
    int slot = slot_of(r);
    if (slot < s.perm_end && dbt_intransac()) dbcv_note_touched(s.touched, slot);
}

struct CvRow {
    std::string status, owner, subsystem, cvtype, name, version;
    int32_t create_time = 0, modify_time = 0, is_asm = 0, is_model = 0, release = 0;
    int32_t is_product = -1, type = 0, model = 0, super_type = 0;
};

// Reads one row of compver: 1 found, 0 no row, -1 failure (reported).
int read_row(CVID id, CvRow& out) {
    if (dbcv_core::traced())
        dbcv_core::trace("dbcv_fetch_cvinfo", dbcv_sql::with_id(dbcv_sql::cvinfo.sql, id));
    if (!db_prepare_once(dbcv_sql::cvinfo, "dbcv_fetch_cvinfo")) return -1;
    stv::Row row;
    stv::In in[] = {stv::In::integer(id)};
    bool first = true;
    bool ok = dbad_retry_locked("Dbcv_fetch_cvinfo()", [&] {
        bool r = stv::execute_into(dbcv_sql::cvinfo.name, in, row);
        if (first && !r && dbad_is_deadlock()) dbad_deadlock_line("dbcv_fetch_cvinfo", id);
        first = false;
        return r;
    });
    if (!ok) {
        if (stv::status().sqlcode == 100) return 0;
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
    out.is_product = row.is_null(11) ? -1 : row.integer(11);
    out.type = row.integer(12);
    out.model = row.integer(13);
    out.super_type = row.is_null(14) ? 0 : row.integer(14);
    return 1;
}

void fill_record(CVINFO& r, CVID id, std::string_view status, int32_t create_time,
                 int32_t modify_time, std::string_view owner, int is_asm, int is_model,
                 std::string_view subsystem, std::string_view cvtype, std::string_view name,
                 std::string_view version, int32_t release_id, int is_product, CVID type,
                 CVID model, CVID super_type) {
    r.valid = 1;
    r.id = id;
    dbcv_copy_field(r.status, status);
    r.create_time = create_time;
    r.modify_time = modify_time;
    dbcv_copy_field(r.owner, owner);
    r.is_asm = is_asm;
    r.is_model = is_model;
    dbcv_copy_field(r.subsystem, subsystem);
    dbcv_copy_field(r.cvtype, cvtype);
    dbcv_copy_field(r.name, name);
    dbcv_copy_field(r.version, version);
    r.release_id = release_id;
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

// Empties the permanent part (a failed load, another database).
void drop_permanent_part(DbcvState& s) {
    for (int i = 0; i < s.perm_end; ++i) s.cvinfos[i].valid = 0;
    s.perm_end = 0;
    s.fill = 0;
    s.touched.clear();
}

}  // namespace

DbcvState& dbcv_state() { return g_cv; }

void DbcvState::reset_for_tests() {
    if (mtx != MTXID_BAD) mtx_close(mtx);
    DbcvState fresh;
    *this = std::move(fresh);
}

void dbcv_reset_for_tests() {
    g_cv.reset_for_tests();
    for (DbStmt* st : dbcv_sql::all) st->prepared = false;
}

void dbcv_note_touched(std::vector<int>& touched, int slot) {
    for (int t : touched)
        if (t == slot) return;
    touched.push_back(slot);
}

int dbcv_cache_alloc() {
    DbcvState& s = g_cv;
    if (s.cvinfos) {
        // Records stay findable, but as ring records: the permanent part of
        // a database is built again after an open.
        for (int i = 0; i < s.perm_end; ++i) s.cvinfos[i].permanent = 0;
        s.perm_end = 0;
        s.fill = 0;
        s.touched.clear();
        return 1;
    }
    if (!ensure_mtx(s)) return 0;
    void* p = mtx_alloc(s.mtx, sizeof(CVINFO) * static_cast<size_t>(s.capacity + 1));
    if (!p) return 0;
    std::memset(p, 0, sizeof(CVINFO) * static_cast<size_t>(s.capacity + 1));
    s.cvinfos = static_cast<CVINFO*>(p);
    s.perm_end = 0;
    s.fill = 0;
    return 1;
}

CVINFO* dbcv_cache_lookup(CVID id, int load) {
    if (CVINFO* r = find(id)) return r;
    return load ? dbcv_fetch_cvinfo(id) : nullptr;
}

CVINFO* dbcv_fetch_cvinfo(CVID id) {
    CvRow v;
    if (read_row(id, v) != 1) return nullptr;
    // A record already cached is refreshed where it stands, so lookups
    // never keep serving an older copy of the row.
    if (CVINFO* r = find(id)) {
        int32_t perm = r->permanent;
        fill_from_row(*r, id, v);
        r->permanent = perm;
        note_if_permanent(r);
        return r;
    }
    return dbcv_cache_add(id, v.status, v.create_time, v.modify_time, v.owner, v.is_asm, v.is_model,
                          v.subsystem, v.cvtype, v.name, v.version, v.release, v.is_product, v.type,
                          v.model, v.super_type);
}

CVINFO* dbcv_cache_add(CVID id, std::string_view status, int32_t create_time, int32_t modify_time,
                       std::string_view owner, int is_asm, int is_model, std::string_view subsystem,
                       std::string_view cvtype, std::string_view name, std::string_view version,
                       int32_t release_id, int is_product, CVID type, CVID model, CVID super_type) {
    DbcvState& s = g_cv;
    if (!s.cvinfos && !dbcv_cache_alloc()) return nullptr;
    int slot = s.fill;
    CVINFO* r = &s.cvinfos[slot];
    fill_record(*r, id, status, create_time, modify_time, owner, is_asm, is_model, subsystem,
                cvtype, name, version, release_id, is_product, type, model, super_type);
    r->permanent = s.perm_mode ? 1 : 0;
    if (s.perm_mode) {
        ++s.perm_end;
        if (dbt_intransac()) dbcv_note_touched(s.touched, slot);
        if (s.perm_end >= s.capacity) {
            if (dbad_verbose()) emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14610);
            int old = s.capacity;
            s.capacity = s.capacity + s.capacity / 2;
            CVINFO* cvinfos = resize_array(s, old) ? s.cvinfos : nullptr;
            VRX_ASSERT(cvinfos);
            r = &s.cvinfos[slot];
        }
    }
    if (++s.fill >= s.capacity) s.fill = s.perm_end;
    return r;
}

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
            r->release_entry = nullptr;
            break;
        default:
            VRX_ASSERT(!"numeric cache field");
            break;
    }
    if (r->permanent == 1) {
        note_if_permanent(r);
        dbs_set_perm_cache_state(2);
    }
}

void dbcv_cache_set(int field, CVID id, std::string_view value) {
    CVINFO* r = find(id);
    if (!r) return;
    switch (field) {
        case DBCV_F_STATUS:
            dbcv_copy_field(r->status, value);
            break;
        case DBCV_F_OWNER:
            dbcv_copy_field(r->owner, value);
            break;
        case DBCV_F_SUBSYSTEM:
            dbcv_copy_field(r->subsystem, value);
            break;
        case DBCV_F_CVTYPE:
            dbcv_copy_field(r->cvtype, value);
            break;
        case DBCV_F_NAME:
            dbcv_copy_field(r->name, value);
            break;
        case DBCV_F_VERSION:
            dbcv_copy_field(r->version, value);
            break;
        default:
            VRX_ASSERT(!"text cache field");
            break;
    }
    if (r->permanent == 1) {
        note_if_permanent(r);
        dbs_set_perm_cache_state(2);
    }
}

void dbcv_cache_clear(CVID id) {
    DbcvState& s = g_cv;
    if (!s.cvinfos) return;
    if (id == 0) {
        s.fill = s.perm_end;
        for (int i = s.perm_end; i < s.capacity; ++i) s.cvinfos[i].valid = 0;
        return;
    }
    for (int i = 0; i < s.capacity; ++i) {
        CVINFO& r = s.cvinfos[i];
        if (!r.valid || r.id != id) continue;
        r.valid = 0;
        note_if_permanent(&r);
    }
}

int dbcv_cache_resize() {
    DbcvState& s = g_cv;
    if (!s.cvinfos) return 1;
    if (s.capacity - s.perm_end > kRingMin) return 1;
    int old = s.capacity;
    s.capacity = s.perm_end + kRingMin;
    if (!resize_array(s, old)) {
        s.capacity = old;
        return 0;
    }
    return 1;
}

bool dbcv_has_perm_cache() { return g_cv.perm_end > 0; }

bool dbcv_is_permanent(CVID id) {
    const CVINFO* r = find(id);
    return r && r->permanent;
}

int dbcv_cache_capacity() { return g_cv.capacity; }
int dbcv_cache_perm_end() { return g_cv.perm_end; }
int dbcv_cache_fill_pos() { return g_cv.fill; }

void dbs_clear_caches() {
    dbcv_cache_clear(0);
    dbs_hooks_run_clear_caches();
    dbat_cache_clear();
}

bool dbs_perm_cache_mode() { return g_cv.perm_mode; }

void dbs_set_perm_cache_mode(bool on) {
    if (on) {
        dbs_clear_caches();
        g_cv.perm_mode = true;
        return;
    }
    VRX_ASSERT(dbat_cache_resize());
    VRX_ASSERT(dbcv_cache_resize());
    g_cv.perm_mode = false;
}

char** dbcv_get_perm_cache(MTXID mtx) {
    DbcvState& s = g_cv;
    int n = 0;
    for (int i = 0; i < s.perm_end; ++i)
        if (s.cvinfos[i].valid) ++n;
    char** list =
        static_cast<char**>(mtx_alloc(mtx, sizeof(char*) * static_cast<size_t>(7 * n + 1)));
    if (!list) return nullptr;
    int k = 0;
    for (int i = 0; i < s.perm_end; ++i) {
        const CVINFO& r = s.cvinfos[i];
        // A dropped record is not saved: loading it would bring back a
        // deleted object.
        if (!r.valid) continue;
        std::string nums;
        for (int32_t v : {r.id, r.create_time, r.modify_time, r.is_asm, r.is_model, r.is_product,
                          r.type, r.model, r.super_type, r.release_id}) {
            if (!nums.empty()) nums += ';';
            nums += std::to_string(v);
        }
        const std::string_view texts[7] = {nums,     r.status, r.owner,  r.subsystem,
                                           r.cvtype, r.name,   r.version};
        for (std::string_view t : texts) {
            char* p = dbcv_copy_text(mtx, t);
            if (!p) return nullptr;
            list[k++] = p;
        }
    }
    list[k] = nullptr;
    return list;
}

int dbcv_set_perm_cache(const char* const* list) {
    DbcvState& s = g_cv;
    dbs_set_perm_cache_mode(true);
    if (!dbcv_cache_alloc()) {
        dbs_set_perm_cache_mode(false);
        return 0;
    }
    bool good = true;
    for (size_t i = 0; list && list[i]; i += 7) {
        // A group cut short ends at the list's terminator: read no further.
        for (size_t j = 1; j < 7 && good; ++j) good = list[i + j] != nullptr;
        if (!good) break;
        int32_t v[10];
        std::string_view nums(list[i]);
        for (int f = 0; f < 10 && good; ++f) {
            size_t semi = nums.find(';');
            if (f < 9 && semi == std::string_view::npos) good = false;
            if (f == 9) semi = nums.size();
            if (good) good = dbcv_parse_i32(nums.substr(0, semi), v[f]);
            if (good && f < 9) nums.remove_prefix(semi + 1);
        }
        if (!good) break;
        dbcv_cache_add(v[0], list[i + 1], v[1], v[2], list[i + 2], v[3], v[4], list[i + 3],
                       list[i + 4], list[i + 5], list[i + 6], v[9], v[5], v[6], v[7], v[8]);
    }
    if (!good) drop_permanent_part(s);
    dbs_set_perm_cache_mode(false);
    return good ? 1 : 0;
}

int dbs_perm_cache_state() {
    stv::Row row;
    stv::In in[] = {stv::In::integer(5)};
    if (!stv::select_one(dbcv_sql::perm_state_get, in, row)) {
        if (stv::status().sqlcode != 100) {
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
    if (!info.empty() && info[0] == '1') return 1;
    if (!info.empty() && info[0] == '3') return 3;
    return 2;
}

int dbs_set_perm_cache_state(int state) {
    VRX_ASSERT(dbt_intransac());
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

void cv_other_database() {
    DbcvState& s = g_cv;
    if (s.cvinfos) {
        for (int i = 0; i < s.capacity; ++i) s.cvinfos[i].valid = 0;
        drop_permanent_part(s);
    }
    for (RELENTRY& e : s.releases) e.id = -1;
    s.rel_next = 0;
    s.local_created_in = 0;
    s.local_modifiable_in = 0;
}

void cv_rolled_back() {
    DbcvState& s = g_cv;
    dbcv_cache_clear(0);
    for (RELENTRY& e : s.releases) e.id = -1;
    s.rel_next = 0;
    std::vector<int> touched;
    touched.swap(s.touched);
    for (int slot : touched) {
        if (!s.cvinfos || slot >= s.perm_end) continue;
        CVINFO& r = s.cvinfos[slot];
        CvRow v;
        if (read_row(r.id, v) == 1) {
            fill_from_row(r, r.id, v);
            r.permanent = 1;
        } else {
            r.valid = 0;
        }
    }
}

// Registered when the store is linked in; tests register again after
// clearing the registry.
[[maybe_unused]] const bool g_registered = (dbcv_register_cache_hooks(), true);

}  // namespace

void dbcv_register_cache_hooks() {
    dbs_hooks_register({"attribute cache", DBS_HOOK_ORDER_ATTR_CACHE, dbat_cache_alloc,
                        dbat_cache_drop_all, dbat_on_rollback, nullptr});
    dbs_hooks_register({"object-version cache", DBS_HOOK_ORDER_OBJV_CACHE, dbcv_cache_alloc,
                        cv_other_database, cv_rolled_back, nullptr});
}
