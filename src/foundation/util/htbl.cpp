// Linear-hashing hash table in memory contexts: a directory of up to 32
// segments of 32 buckets, split one bucket at a time once the load passes
// five keys per bucket. Entries keep their key bytes in the same block.
#define VRX_MODULE_PATH "src/util/htbl"
#include "foundation/util/htbl.h"

#include <cstring>

#include "foundation/base/vrx_assert.h"

namespace {

constexpr size_t kSegmentSize = 32;
constexpr size_t kMaxSegments = 32;
// The directory has a fixed size, so growth ends at 32 * 32 = 1024 buckets; past that, chains just
// get longer.
constexpr size_t kMaxBuckets = kSegmentSize * kMaxSegments;
constexpr uint32_t kPrime = 1048583;  // 0x100007
constexpr double kMaxLoad = 5.0;

struct Entry {
    const char* key;
    uintptr_t value;
    Entry* next;
    // the key's bytes follow
};

using Segment = Entry* [kSegmentSize];

}  // namespace

// Between calls, buckets == level + split. Buckets below split have already been divided in this
// round, and the rest wait their turn.
struct HTBL {
    MTXID table_mtx;
    MTXID entry_mtx;
    // Next bucket to divide; runs from 0 to level - 1, then wraps.
    size_t split;
    // Bucket count at the start of the round. It must stay a power of two, because address() uses
    // level - 1 as a bit mask.
    size_t level;
    size_t keys;
    size_t buckets;
    size_t segments;
    Segment* directory[kMaxSegments];
    uint32_t signature;
};

struct HTBL_TV {
    uint16_t segment;
    uint16_t bucket;
    // Entry the next htbl_tv_next call will return, or null when the scan must move on to a later
    // bucket.
    Entry* next;
    HTBL* table;
    uint32_t signature;
};

namespace {

void check(const HTBL* t) { VRX_ASSERT(t != nullptr && t->signature == HTBL_SIGNATURE); }

// Each byte counts as a signed 8-bit value, whatever the compiler's char.
uint32_t hash(const char* key) {
    uint32_t h = 0;
    for (const char* p = key; *p != '\0'; ++p) {
        int c = static_cast<int8_t>(static_cast<unsigned char>(*p));
        // Arithmetic wraps modulo 2^32. Byte 0xE9 counts as -23, so c - 32 is -55 and enters the
        // XOR as 4294967241.
        h = (h * 37u) ^ static_cast<uint32_t>(c - 32);
    }
    return h % kPrime;
}

size_t address(const HTBL* t, uint32_t h) {
    size_t b = h & (t->level - 1);
    // A bucket already divided needs one more hash bit to choose between its two halves. With
    // level 32 and split 3, hash 65 gives 65 & 31 = 1, which is below 3, so 65 & 63 = 1 decides;
    // hash 33 goes to bucket 33.
    if (b < t->split) b = h & (2 * t->level - 1);
    return b;
}

// Returns a reference so that callers can relink the head in place. Bucket 70 is slot 6 of segment
// 2.
Entry*& bucket_head(HTBL* t, size_t b) {
    return (*t->directory[b / kSegmentSize])[b % kSegmentSize];
}

// The link that points at the key's entry, or at the chain's end.
Entry** find_link(HTBL* t, const char* key, uint32_t h) {
    Entry** link = &bucket_head(t, address(t, h));
    while (*link != nullptr && std::strcmp((*link)->key, key) != 0) link = &(*link)->next;
    return link;
}

Segment* new_segment(MTXID m) {
    auto* s = static_cast<Segment*>(mtx_alloc(m, sizeof(Segment)));
    if (s != nullptr) std::memset(s, 0, sizeof(Segment));
    return s;
}

void split_one(HTBL* t) {
    size_t fresh = t->buckets;
    if (fresh % kSegmentSize == 0) {
        Segment* s = new_segment(t->table_mtx);
        // Nothing has been changed yet, so the table stays consistent and the next new key tries
        // the split again.
        if (s == nullptr) return;  // longer chains, still correct
        t->directory[t->segments++] = s;
    }
    size_t old = t->split;
    // Split and level must advance before the entries are moved, since address() below has to give
    // the new layout.
    if (++t->split == t->level) {
        t->split = 0;
        t->level *= 2;
    }
    ++t->buckets;
    Entry** from = &bucket_head(t, old);
    Entry** to = &bucket_head(t, fresh);
    while (*to != nullptr) to = &(*to)->next;
    while (Entry* e = *from) {
        // An entry of the old bucket either stays or goes to the fresh one, at old + the former
        // level. Both chains keep their relative order.
        if (address(t, hash(e->key)) == fresh) {
            *from = e->next;
            e->next = nullptr;
            *to = e;
            to = &e->next;
        } else {
            from = &e->next;
        }
    }
}

}  // namespace

HTBL* htbl_create(MTXID parent) {
    MTXID m = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (m == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD) mtx_link(parent, m);
    auto* t = static_cast<HTBL*>(mtx_alloc(m, sizeof(HTBL)));
    MTXID e = t != nullptr ? mtx_open(VRX_MODULE_PATH, __LINE__) : MTXID_BAD;
    Segment* first = e != MTXID_BAD ? new_segment(m) : nullptr;
    if (first == nullptr) {
        // The entry context is not linked under m yet, so it has to be closed separately here.
        if (e != MTXID_BAD) mtx_close(e);
        mtx_close(m);
        return nullptr;
    }
    mtx_link(m, e);
    std::memset(t, 0, sizeof *t);
    t->table_mtx = m;
    t->entry_mtx = e;
    t->split = 0;
    t->level = kSegmentSize;
    t->buckets = kSegmentSize;
    t->segments = 1;
    t->directory[0] = first;
    t->signature = HTBL_SIGNATURE;
    return t;
}

int htbl_insert(HTBL* t, const char* key, uintptr_t value) {
    check(t);
    VRX_ASSERT(key != nullptr);
    uint32_t h = hash(key);
    Entry** link = find_link(t, key, h);
    if (*link != nullptr) {
        (*link)->value = value;
        return 1;
    }
    // Key bytes share the entry's block, with one more byte for the terminator, so a single free
    // releases both.
    size_t len = std::strlen(key);
    auto* e = static_cast<Entry*>(mtx_alloc(t->entry_mtx, sizeof(Entry) + len + 1));
    if (e == nullptr) return 0;
    char* bytes = reinterpret_cast<char*>(e + 1);
    std::memcpy(bytes, key, len + 1);
    e->key = bytes;
    e->value = value;
    e->next = nullptr;
    *link = e;
    ++t->keys;
    // With 32 buckets, 160 keys give exactly 5.0 and no split; the 161st triggers the first. The
    // new entry is already linked, so the split can move it too.
    if (static_cast<double>(t->keys) / static_cast<double>(t->buckets) > kMaxLoad &&
        t->buckets < kMaxBuckets) {
        split_one(t);
    }
    return 1;
}

uintptr_t htbl_find(HTBL* t, const char* key) {
    check(t);
    VRX_ASSERT(key != nullptr);
    Entry* e = *find_link(t, key, hash(key));
    return e != nullptr ? e->value : 0;
}

int htbl_delete(HTBL* t, const char* key) {
    check(t);
    VRX_ASSERT(key != nullptr);
    Entry** link = find_link(t, key, hash(key));
    Entry* e = *link;
    if (e == nullptr) return 0;
    *link = e->next;
    // Buckets are never merged again; only the chain gets shorter.
    mtx_free(t->entry_mtx, e);
    --t->keys;
    return 1;
}

int htbl_clear(HTBL* t) {
    check(t);
    // Emptying the entry context frees every entry at once.
    mtx_clear(t->entry_mtx);
    // The heads would otherwise point at freed entries. Segments, split and level stay, so the
    // table keeps its grown size.
    for (size_t s = 0; s < t->segments; ++s) std::memset(t->directory[s], 0, sizeof(Segment));
    t->keys = 0;
    return 1;
}

int htbl_destroy(HTBL* t) {
    check(t);
    // Must come before the close, because t itself lives in table_mtx.
    t->signature = 0;
    mtx_close(t->table_mtx);
    return 1;
}

HTBL_TV* htbl_tv_open(HTBL* t) {
    check(t);
    auto* tv = static_cast<HTBL_TV*>(mtx_alloc(t->table_mtx, sizeof(HTBL_TV)));
    if (tv == nullptr) return nullptr;
    tv->segment = 0;
    tv->bucket = 0;
    tv->next = (*t->directory[0])[0];
    tv->table = t;
    tv->signature = HTBL_SIGNATURE;
    return tv;
}

int htbl_tv_next(HTBL_TV* tv, const char** key, uintptr_t* value) {
    VRX_ASSERT(tv != nullptr && tv->signature == HTBL_SIGNATURE);
    HTBL* t = tv->table;
    check(t);
    while (tv->next == nullptr) {
        if (++tv->bucket == kSegmentSize) {
            tv->bucket = 0;
            ++tv->segment;
        }
        // Whole segments are scanned, including slots not yet in use as buckets; those are null
        // and get skipped.
        if (tv->segment >= t->segments) {
            htbl_tv_close(tv);
            return 0;
        }
        tv->next = (*t->directory[tv->segment])[tv->bucket];
    }
    Entry* e = tv->next;
    // Steps ahead now, so the following call doesn't need to read the entry just returned.
    tv->next = e->next;
    if (key != nullptr) *key = e->key;
    if (value != nullptr) *value = e->value;
    return 1;
}

int htbl_tv_close(HTBL_TV* tv) {
    VRX_ASSERT(tv != nullptr && tv->signature == HTBL_SIGNATURE);
    HTBL* t = tv->table;
    check(t);
    tv->signature = 0;
    mtx_free(t->table_mtx, tv);
    return 1;
}

size_t htbl_bucket_count(const HTBL* t) {
    check(t);
    return t->buckets;
}

size_t htbl_key_count(const HTBL* t) {
    check(t);
    return t->keys;
}
