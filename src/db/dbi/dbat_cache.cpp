// The attribute cache: fixed-size ATINFO records in the store's ring-plus-
// permanent cache (dbi_ring_cache.h), whose permanent part scripts save and
// load with the object-version cache's. Values under 64 bytes are held in
// the record; one value of 64 to 1024 bytes is held in the shared
// large-value buffer; longer values are never cached.
#define VRX_MODULE_PATH "src/dbi/dbat"
#include <cstdio>
#include <string>
#include <vector>

#include "db/dbi/dbat.h"
#include "db/dbi/dbat_priv.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"

namespace {

constexpr size_t kInlineMax = 63;
constexpr size_t kBigMax = 1024;

DbatState g_at;

dbcache::RingCache<ATINFO>& cache() { return g_at.cache; }

void release_big() {
    g_at.big_owner = ATTRID_NULL;
    g_at.big[0] = '\0';
}

// The buffer goes with the permanent part it may belong to.
[[maybe_unused]] const bool g_on_drop = (g_at.cache.on_drop = release_big, true);

}  // namespace

DbatState& dbat_state() { return g_at; }

void DbatState::reset_for_tests() {
    cache.reset_for_tests();
    DbatState fresh;
    *this = std::move(fresh);
    cache.on_drop = release_big;
}

int dbat_cache_alloc() { return cache().alloc(VRX_MODULE_PATH, __LINE__) ? 1 : 0; }

ATINFO* dbat_cache_find_mut(ATTRID at) {
    return cache().find([at](const ATINFO& r) { return r.id == at.id && r.table == at.table; });
}

const ATINFO* dbat_cache_find(ATTRID at) { return dbat_cache_find_mut(at); }

ATINFO* dbat_cache_find_name(CVID owner, std::string_view name) {
    return cache().find([&](const ATINFO& r) { return r.owner == owner && name == r.name; });
}

void dbat_place_value(ATINFO& r, std::string_view value) {
    DbatState& s = g_at;
    ATTRID at{r.id, r.table};
    if (s.big_owner == at) release_big();
    r.value[0] = '\0';
    if (value.size() <= kInlineMax) {
        value.copy(r.value, value.size());
        r.value[value.size()] = '\0';
    } else if (value.size() <= kBigMax) {
        value.copy(s.big, value.size());
        s.big[value.size()] = '\0';
        s.big_owner = at;
    }
}

const char* dbat_big_value(ATTRID at) {
    const DbatState& s = g_at;
    return s.big_owner.id != 0 && s.big_owner == at ? s.big : nullptr;
}

ATINFO* dbat_cache_fill(ATTRID at, std::string_view name, int32_t modify_time, CVID owner,
                        CVID type, std::string_view value) {
    if (!cache().allocated() && !dbat_cache_alloc()) return nullptr;
    ATINFO* r = cache().take(dbs_perm_cache_mode(), dbad_verbose(), VRX_MODULE_PATH, __LINE__);
    r->id = at.id;
    r->table = at.table;
    dbi_copy_field(r->name, name);
    r->modify_time = modify_time;
    r->owner = owner;
    r->type = type;
    dbat_place_value(*r, value);
    r->valid = 1;
    return r;
}

void dbat_note_write(const ATINFO* r) { cache().note_write(r); }

void dbat_cache_drop(ATTRID at) {
    cache().drop_if([at](const ATINFO& r) { return r.id == at.id && r.table == at.table; });
    // The buffer must not answer for an attribute that is gone.
    if (g_at.big_owner == at) release_big();
}

void dbat_cache_clear() {
    release_big();
    cache().clear_ring();
}

int dbat_cache_resize() { return cache().resize() ? 1 : 0; }

int dbat_cache_capacity() { return cache().capacity(); }
int dbat_cache_perm_end() { return cache().perm_end(); }

void dbat_cache_drop_all() { cache().drop_all(); }

void dbat_on_rollback() {
    release_big();
    cache().on_rollback([](ATINFO& r) {
        DbatRow v;
        if (dbat_read_by_id(r.id, v) != 1) return false;
        dbi_copy_field(r.name, v.name);
        r.modify_time = v.modify_time;
        r.owner = v.owner;
        r.type = v.type;
        dbat_place_value(r, v.textval);
        return true;
    });
}

void dbat_cache_print() {
    const ATINFO* recs = cache().records();
    std::fputs("\n\n****************\n", stderr);
    std::fputs("Attribute Cache:\n", stderr);
    std::fputs("****************\n\n", stderr);
    int count = 0;
    for (int i = 0; recs && i < cache().capacity() && recs[i].valid; ++i, ++count) {
        const ATINFO& r = recs[i];
        std::fprintf(stderr, "ID:          %d\n", r.id);
        std::fprintf(stderr, "Table Name:  %s\n", "attrib");
        std::fprintf(stderr, "Name:        %s\n", r.name);
        std::fprintf(stderr, "Value:       %s\n", r.value);
        std::fprintf(stderr, "Modified:    %d\n", r.modify_time);
        std::fprintf(stderr, "Owner CV:    %d\n", r.owner);
        std::fprintf(stderr, "Type CV:     %d\n", r.type);
        std::fprintf(stderr, "Permanent?:  %s\n", r.permanent ? "TRUE" : "FALSE");
        std::fputs("-------------------------------------------------------------------\n", stderr);
    }
    std::fprintf(stderr, "\n\nTotal attributes count = %d\n", count);
}

char** dbat_get_perm_cache(MTXID mtx) {
    return cache().save(mtx, 3, [](const ATINFO& r) {
        std::string nums = std::to_string(r.id) + ";" + std::to_string(r.table) + ";" +
                           std::to_string(r.modify_time) + ";" + std::to_string(r.owner) + ";" +
                           std::to_string(r.type);
        return std::vector<std::string>{nums, r.name, r.value};
    });
}

bool dbat_set_perm_cache(const char* const* list) {
    auto alloc = [] {
        if (!dbat_cache_alloc()) return false;
        release_big();
        return true;
    };
    auto add = [](const char* const* g, const int32_t* v) {
        // Every attribute lives in table 0; another number is not ours.
        if (v[1] != 0) return false;
        dbat_cache_fill(ATTRID{v[0], v[1]}, g[1], v[2], v[3], v[4], g[2]);
        return true;
    };
    return cache().load(list, 3, 5, alloc, add);
}
