// Name table in memory contexts: the record and the entry array live in
// the table's context, the name copies in a child context that a clear
// empties at once.
#define VRX_MODULE_PATH "src/util/ntbl"
#include "foundation/util/ntbl.h"

#include <cstring>

#include "foundation/base/vrx_assert.h"

namespace {

// Starting slot count. ntbl_add grows by half with integer division, so capacities run 10, 15, 22,
// 33. A start of 1 would never grow, since 1 / 2 is 0.
constexpr size_t kInitialCapacity = 10;

struct Entry {
    int32_t id;
    char* name;
    uintptr_t value;
};

}  // namespace

// Slots 0 to count - 1 are in use and hold distinct names. next_id only rises, through deletions
// and clears alike, which is what keeps an id from being given twice.
struct NTBL {
    MTXID table_mtx;
    MTXID names_mtx;
    size_t capacity;
    size_t count;
    int32_t next_id;
    Entry* entries;
    uint32_t signature;
};

// A traversal is only a slot index into the table, so a deletion that moves the last entry into a
// slot already passed would hide that entry from it.
struct NTBL_TV {
    NTBL* table;
    size_t next;
    uint32_t signature;
};

namespace {

void check(const NTBL* t) { VRX_ASSERT(t != nullptr && t->signature == NTBL_SIGNATURE); }

// Gives count, not a negative number, when the name is absent, so callers test the result against
// t->count.
size_t index_of(const NTBL* t, const char* name) {
    size_t i = 0;
    while (i < t->count && std::strcmp(t->entries[i].name, name) != 0) ++i;
    return i;
}

// Ids start at 1 in slot 0; until deletions move entries, id - 1 is the slot.
const Entry* entry_by_id(const NTBL* t, int32_t id) {
    // The stored id is compared because a slot may hold a moved entry. After deleting id 1 of
    // three entries, id 3 sits in slot 0 and count is 2, so 3 fails the range test and the scan
    // below finds it.
    if (id > 0 && static_cast<size_t>(id) <= t->count && t->entries[id - 1].id == id)
        return &t->entries[id - 1];
    for (size_t i = 0; i < t->count; ++i) {
        if (t->entries[i].id == id) return &t->entries[i];
    }
    return nullptr;
}

}  // namespace

NTBL* ntbl_create(MTXID parent) {
    MTXID m = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (m == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD) mtx_link(parent, m);
    auto* t = static_cast<NTBL*>(mtx_alloc(m, sizeof(NTBL)));
    auto* entries = t != nullptr
                        ? static_cast<Entry*>(mtx_alloc(m, kInitialCapacity * sizeof(Entry)))
                        : nullptr;
    // Each step runs only if the one before succeeded, so the single test below covers a failure
    // of any of the allocations.
    MTXID names = entries != nullptr ? mtx_open(VRX_MODULE_PATH, __LINE__) : MTXID_BAD;
    if (names == MTXID_BAD) {
        mtx_close(m);
        return nullptr;
    }
    mtx_link(m, names);
    t->table_mtx = m;
    t->names_mtx = names;
    t->capacity = kInitialCapacity;
    t->count = 0;
    t->next_id = 1;
    t->entries = entries;
    t->signature = NTBL_SIGNATURE;
    return t;
}

int32_t ntbl_add(NTBL* t, const char* name, uintptr_t value) {
    check(t);
    VRX_ASSERT(name != nullptr);
    size_t i = index_of(t, name);
    if (i < t->count) {
        t->entries[i].value = value;
        return t->entries[i].id;
    }
    if (t->next_id == INT32_MAX) return 0;  // ids would run out
    if (t->count == t->capacity) {
        size_t cap = t->capacity + t->capacity / 2;
        // The entries and capacity fields change only after success. The name strings live in the
        // other context and do not move with the array.
        void* grown = mtx_realloc(t->table_mtx, t->entries, cap * sizeof(Entry));
        if (grown == nullptr) return 0;
        t->entries = static_cast<Entry*>(grown);
        t->capacity = cap;
    }
    // Copied before count and next_id advance, so a failure here uses up neither a slot nor an id.
    auto* copy = static_cast<char*>(mtx_copy(t->names_mtx, name, std::strlen(name) + 1));
    if (copy == nullptr) return 0;
    Entry& e = t->entries[t->count++];
    e.id = t->next_id++;
    e.name = copy;
    e.value = value;
    return e.id;
}

uintptr_t ntbl_find(NTBL* t, const char* name) {
    check(t);
    VRX_ASSERT(name != nullptr);
    size_t i = index_of(t, name);
    return i < t->count ? t->entries[i].value : 0;
}

int ntbl_by_id(NTBL* t, int32_t id, const char** name, uintptr_t* value) {
    check(t);
    const Entry* e = entry_by_id(t, id);
    if (e == nullptr) return 0;
    if (name != nullptr) *name = e->name;
    if (value != nullptr) *value = e->value;
    return 1;
}

int ntbl_delete(NTBL* t, const char* name) {
    check(t);
    VRX_ASSERT(name != nullptr);
    size_t i = index_of(t, name);
    if (i == t->count) return 0;
    mtx_free(t->names_mtx, t->entries[i].name);
    size_t last = t->count - 1;
    // The moved entry keeps its id, so from here on its id no longer tells its slot.
    if (i != last) t->entries[i] = t->entries[last];
    t->count = last;
    return 1;
}

int ntbl_clear(NTBL* t) {
    check(t);
    // Drops the strings in one call; the entry array keeps its grown capacity.
    mtx_clear(t->names_mtx);
    t->count = 0;
    return 1;
}

int ntbl_destroy(NTBL* t) {
    check(t);
    t->signature = 0;
    mtx_close(t->table_mtx);
    return 1;
}

NTBL_TV* ntbl_tv_open(NTBL* t) {
    check(t);
    // Allocated in the table's context, so a traversal left before its end stays there until that
    // context is closed.
    auto* tv = static_cast<NTBL_TV*>(mtx_alloc(t->table_mtx, sizeof(NTBL_TV)));
    if (tv == nullptr) return nullptr;
    tv->table = t;
    tv->next = 0;
    tv->signature = NTBL_SIGNATURE;
    return tv;
}

int32_t ntbl_tv_next(NTBL_TV* tv, const char** name, uintptr_t* value) {
    VRX_ASSERT(tv != nullptr && tv->signature == NTBL_SIGNATURE);
    NTBL* t = tv->table;
    check(t);
    if (tv->next >= t->count) {
        tv->signature = 0;
        mtx_free(t->table_mtx, tv);
        // Ids start at 1, so 0 cannot be mistaken for an entry.
        return 0;
    }
    const Entry& e = t->entries[tv->next++];
    if (name != nullptr) *name = e.name;
    if (value != nullptr) *value = e.value;
    return e.id;
}
