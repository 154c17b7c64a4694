// The attribute cache: fixed-size ATINFO records in one array whose first
// part is permanent (saved and loaded by scripts with the object-version
// cache's permanent part) and whose rest is a ring of ordinary entries.
// Values under 64 bytes are held in the record; one value of 64 to 1024
// bytes is held in the shared large-value buffer; longer values are never
// cached.
//
// Like the object-version cache, the permanent slots changed while work is
// open are noted and read again after a rollback.
#define VRX_MODULE_PATH "src/dbi/dbat"
#include <cstdio>
#include <cstring>
#include <string>

#include "db/dbi/db_compver_priv.h"
#include "db/dbi/dbat.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"

namespace {

// The fewest ring slots dbat_cache_resize leaves behind the permanent part.
constexpr int kRingMin = 512;
// One less than the size of ATINFO::value, which leaves its last byte for the terminator.
constexpr size_t kInlineMax = 63;
// One less than the size of DbatState::big, for the same reason.
constexpr size_t kBigMax = 1024;

DbatState g_at;

// The caller sets s.capacity first and passes the old one. The old block already held old_capacity
// + 1 records, so clearing starts after them: growing from 1024 to 1536 clears indexes 1025 to
// 1536. On failure s.atinfos still points to the old block, but s.capacity is already changed and
// is the caller's to restore.
bool resize_array(DbatState& s, int old_capacity) {
    void* p = mtx_realloc(s.mtx, s.atinfos, sizeof(ATINFO) * static_cast<size_t>(s.capacity + 1));
    if (!p) return false;
    s.atinfos = static_cast<ATINFO*>(p);
    if (s.capacity > old_capacity)
        std::memset(s.atinfos + old_capacity + 1, 0,
                    sizeof(ATINFO) * static_cast<size_t>(s.capacity - old_capacity));
    return true;
}

void release_big(DbatState& s) {
    s.big_owner = ATTRID_NULL;
    s.big[0] = '\0';
}

// Clearing valid must come before perm_end is reset, since perm_end bounds the loop. The noted
// slots go too, because they no longer name permanent records, and the ring now starts at slot 0.
void drop_permanent_part(DbatState& s) {
    for (int i = 0; i < s.perm_end; ++i) s.atinfos[i].valid = 0;
    s.perm_end = 0;
    s.fill = 0;
    s.touched.clear();
    release_big(s);
}

}  // namespace

DbatState& dbat_state() { return g_at; }

void DbatState::reset_for_tests() {
    // The context is closed while its handle is still known; the fresh state overwrites the handle
    // and the array pointer.
    if (mtx != MTXID_BAD) mtx_close(mtx);
    DbatState fresh;
    *this = std::move(fresh);
}

// On an existing array this clears no record. Permanent ones become ordinary and can still be
// found until new fills, starting again at slot 0, overwrite them.
int dbat_cache_alloc() {
    DbatState& s = g_at;
    if (s.atinfos) {
        for (int i = 0; i < s.perm_end; ++i) s.atinfos[i].permanent = 0;
        s.perm_end = 0;
        s.fill = 0;
        s.touched.clear();
        return 1;
    }
    if (s.mtx == MTXID_BAD) s.mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (s.mtx == MTXID_BAD) return 0;
    // One record beyond capacity is allocated. The scans and the fill position stay below
    // capacity, so it remains zeroed until growth brings it into range.
    void* p = mtx_alloc(s.mtx, sizeof(ATINFO) * static_cast<size_t>(s.capacity + 1));
    if (!p) return 0;
    std::memset(p, 0, sizeof(ATINFO) * static_cast<size_t>(s.capacity + 1));
    s.atinfos = static_cast<ATINFO*>(p);
    s.perm_end = 0;
    s.fill = 0;
    return 1;
}

// The valid test is needed because a dropped record keeps its id. The pointer holds only until the
// array is reallocated.
ATINFO* dbat_cache_find_mut(ATTRID at) {
    DbatState& s = g_at;
    if (!s.atinfos) return nullptr;
    for (int i = 0; i < s.capacity; ++i) {
        ATINFO& r = s.atinfos[i];
        if (r.valid && r.id == at.id && r.table == at.table) return &r;
    }
    return nullptr;
}

const ATINFO* dbat_cache_find(ATTRID at) { return dbat_cache_find_mut(at); }

// The lowest matching slot wins, so a permanent record is found before one in the ring.
ATINFO* dbat_cache_find_name(CVID owner, std::string_view name) {
    DbatState& s = g_at;
    if (!s.atinfos) return nullptr;
    for (int i = 0; i < s.capacity; ++i) {
        ATINFO& r = s.atinfos[i];
        if (r.valid && r.owner == owner && name == r.name) return &r;
    }
    return nullptr;
}

// Needs r.id and r.table set, since they identify the owner of the large buffer. A 63-byte value
// fits in the record and a 64-byte one goes to the buffer, displacing the value held there. In
// both the large and the uncached case r.value stays empty.
void dbat_place_value(ATINFO& r, std::string_view value) {
    DbatState& s = g_at;
    ATTRID at{r.id, r.table};
    if (s.big_owner == at) release_big(s);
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
    // The id test keeps a free buffer, whose owner is ATTRID_NULL, from answering for the null
    // attribute.
    return s.big_owner.id != 0 && s.big_owner == at ? s.big : nullptr;
}

// Overwrites whatever occupies the fill slot and does not look for an existing record of the same
// attribute. In permanent mode fill must stand at perm_end, because perm_end is only counted up;
// dbat_cache_alloc arranges this by setting both to 0.
ATINFO* dbat_cache_fill(ATTRID at, std::string_view name, int32_t modify_time, CVID owner,
                        CVID type, std::string_view value) {
    DbatState& s = g_at;
    if (!s.atinfos && !dbat_cache_alloc()) return nullptr;
    int slot = s.fill;
    ATINFO* r = &s.atinfos[slot];
    r->id = at.id;
    r->table = at.table;
    dbcv_copy_field(r->name, name);
    r->modify_time = modify_time;
    r->owner = owner;
    r->type = type;
    dbat_place_value(*r, value);
    r->valid = 1;
    bool perm = dbs_perm_cache_mode();
    r->permanent = perm ? 1 : 0;
    if (perm) {
        ++s.perm_end;
        if (dbt_intransac()) dbcv_note_touched(s.touched, slot);
        // Growth must come before the wrap below. When slot 1023 of 1024 becomes permanent,
        // perm_end is 1024 and capacity grows to 1536, so fill moves on to 1024 instead of
        // wrapping to a position outside the array.
        if (s.perm_end >= s.capacity) {
            int old = s.capacity;
            s.capacity = s.capacity + s.capacity / 2;
            ATINFO* atinfos = resize_array(s, old) ? s.atinfos : nullptr;
            VRX_ASSERT(atinfos);
            // The reallocation may have moved the array, so the record pointer is taken again.
            r = &s.atinfos[slot];
            if (dbad_verbose()) emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14703);
        }
    }
    if (++s.fill >= s.capacity) s.fill = s.perm_end;
    return r;
}

// r must point into the array, as the slot is computed from its address. Ring slots are not noted
// because a rollback clears the whole ring.
void dbat_note_write(const ATINFO* r) {
    DbatState& s = g_at;
    int slot = static_cast<int>(r - s.atinfos);
    if (slot < s.perm_end && dbt_intransac()) dbcv_note_touched(s.touched, slot);
}

void dbat_cache_drop(ATTRID at) {
    DbatState& s = g_at;
    if (!s.atinfos) return;
    // The scan goes on after a match, so duplicate records of the attribute are dropped as well.
    for (int i = 0; i < s.capacity; ++i) {
        ATINFO& r = s.atinfos[i];
        if (!r.valid || r.id != at.id || r.table != at.table) continue;
        r.valid = 0;
        dbat_note_write(&r);
    }
    // The buffer must not answer for an attribute that is gone.
    if (s.big_owner == at) release_big(s);
}

// Permanent records survive, but the large buffer is released even when its value belongs to one
// of them.
void dbat_cache_clear() {
    DbatState& s = g_at;
    release_big(s);
    if (!s.atinfos) return;
    for (int i = s.perm_end; i < s.capacity; ++i) s.atinfos[i].valid = 0;
    s.fill = s.perm_end;
}

// With capacity 1536 and perm_end 1200 the ring has 336 slots, so capacity becomes 1712. If memory
// runs out, the old capacity is restored to match the block still in use.
int dbat_cache_resize() {
    DbatState& s = g_at;
    if (!s.atinfos) return 1;
    if (s.capacity - s.perm_end > kRingMin) return 1;
    int old = s.capacity;
    s.capacity = s.perm_end + kRingMin;
    if (!resize_array(s, old)) {
        s.capacity = old;
        return 0;
    }
    return 1;
}

int dbat_cache_capacity() { return g_at.capacity; }
int dbat_cache_perm_end() { return g_at.perm_end; }

void dbat_cache_drop_all() {
    DbatState& s = g_at;
    if (s.atinfos)
        for (int i = 0; i < s.capacity; ++i) s.atinfos[i].valid = 0;
    drop_permanent_part(s);
}

void dbat_on_rollback() {
    DbatState& s = g_at;
    dbat_cache_clear();
    std::vector<int> touched;
    // Swapping empties the shared list before the slots are read again.
    touched.swap(s.touched);
    for (int slot : touched) {
        if (!s.atinfos || slot >= s.perm_end) continue;
        ATINFO& r = s.atinfos[slot];
        DbatRow v;
        // The id is still in the record even if it was dropped, so an attribute whose deletion was
        // rolled back becomes valid again. One created in the undone work has no row and is marked
        // free, as is one whose read fails.
        if (dbat_read_by_id(r.id, v) == 1) {
            dbcv_copy_field(r.name, v.name);
            r.modify_time = v.modify_time;
            r.owner = v.owner;
            r.type = v.type;
            dbat_place_value(r, v.textval);
            r.valid = 1;
            r.permanent = 1;
        } else {
            r.valid = 0;
        }
    }
}

void dbat_cache_print() {
    const DbatState& s = g_at;
    std::fputs("\n\n****************\n", stderr);
    std::fputs("Attribute Cache:\n", stderr);
    std::fputs("****************\n\n", stderr);
    int count = 0;
    for (int i = 0; s.atinfos && i < s.capacity && s.atinfos[i].valid; ++i, ++count) {
        const ATINFO& r = s.atinfos[i];
        std::fprintf(stderr, "ID:          %d\n", r.id);
        std::fprintf(stderr, "Table Name:  %s\n", "attrib");
        std::fprintf(stderr, "Name:        %s\n", r.name);
        // Prints as empty for a value of 64 bytes or more, which the record itself does not hold.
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
    const DbatState& s = g_at;
    int n = 0;
    for (int i = 0; i < s.perm_end; ++i)
        if (s.atinfos[i].valid) ++n;
    char** list =
        static_cast<char**>(mtx_alloc(mtx, sizeof(char*) * static_cast<size_t>(3 * n + 1)));
    if (!list) return nullptr;
    int k = 0;
    for (int i = 0; i < s.perm_end; ++i) {
        const ATINFO& r = s.atinfos[i];
        // A dropped record is not saved: loading it would bring back a
        // deleted attribute.
        if (!r.valid) continue;
        // The order of the numbers is the one dbat_set_perm_cache parses: id, table, modify time,
        // owner, type, for example "17;0;900;5;8".
        std::string nums = std::to_string(r.id) + ";" + std::to_string(r.table) + ";" +
                           std::to_string(r.modify_time) + ";" + std::to_string(r.owner) + ";" +
                           std::to_string(r.type);
        const std::string_view texts[3] = {nums, r.name, r.value};
        for (std::string_view t : texts) {
            char* p = dbcv_copy_text(mtx, t);
            if (!p) return nullptr;
            list[k++] = p;
        }
    }
    list[k] = nullptr;
    return list;
}

bool dbat_set_perm_cache(const char* const* list) {
    DbatState& s = g_at;
    // Permanent mode makes dbat_cache_fill store each record as permanent and advance perm_end.
    // Every return below switches it off again.
    dbs_set_perm_cache_mode(true);
    if (!dbat_cache_alloc()) {
        dbs_set_perm_cache_mode(false);
        return false;
    }
    release_big(s);
    bool good = true;
    for (size_t i = 0; list && list[i]; i += 3) {
        if (!list[i + 1] || !list[i + 2]) {
            good = false;  // a record cut short
            break;
        }
        int32_t v[5];
        std::string_view nums(list[i]);
        // The first four numbers must each end in a semicolon and the fifth takes the rest. From
        // "17;0;900;5;8" the first pass reads 17 and leaves "0;900;5;8".
        for (int f = 0; f < 5 && good; ++f) {
            size_t semi = nums.find(';');
            if (f < 4 && semi == std::string_view::npos) good = false;
            if (f == 4) semi = nums.size();
            if (good) good = dbcv_parse_i32(nums.substr(0, semi), v[f]);
            if (good && f < 4) nums.remove_prefix(semi + 1);
        }
        // Every attribute lives in table 0; another number is not ours.
        if (good && v[1] != 0) good = false;
        if (!good) break;
        dbat_cache_fill(ATTRID{v[0], v[1]}, list[i + 1], v[2], v[3], v[4], list[i + 2]);
    }
    // A bad record also discards the good ones loaded before it, so a list is loaded whole or not
    // at all.
    if (!good) drop_permanent_part(s);
    dbs_set_perm_cache_mode(false);
    return good;
}
