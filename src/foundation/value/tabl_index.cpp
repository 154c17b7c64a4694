// The lookup index of tables: keys compared as values, slots probed
// linearly from the hash.
//
// Key identity follows the hex text form: its label names the base type,
// initialisation and the generic mark, so an integral key is its masked
// header and payload, a string its header and bytes (the escapes are one to
// one), and any other key is compared by the text itself. A key whose text
// form is of none of the first two shapes is never of those kinds, so the
// three never meet.
//
// Invariants: at most half of the slots are used; every entry of the
// table is in exactly one slot, reached from its hash's home slot without
// crossing an empty one; a slot's hash is the one its entry key gives.
#define VRX_MODULE_PATH "src/pel/tabl"
#include "foundation/value/tabl_index.h"

#include <cstring>

#include "foundation/base/vrx_assert.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/tabl.h"

namespace {

constexpr uint32_t kIdentity = dval::BT_MASK | dval::GENERIC | dval::INIT;
constexpr uint32_t kMinSlots = 16;
constexpr uint32_t kMaxSlots = 1u << 31;

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

uint32_t hash_bytes(const char* p, size_t n, uint64_t seed) {
    uint64_t h = mix(seed ^ (n * 0x9E3779B97F4A7C15ull));
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w = 0;
        std::memcpy(&w, p, 8);
        h = (h ^ mix(w)) * 0x9E3779B97F4A7C15ull;
    }
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    return static_cast<uint32_t>(mix(h ^ mix(w ^ 0x5A)) >> 32);
}

uint32_t rawtype(uint32_t header) { return header >> dval::BT_SHIFT; }

bool integral(uint32_t header) {
    const uint32_t bt = rawtype(header);
    return (header & dval::INIT) && bt >= BT_INTEGER && bt <= BT_TIME;
}

const dstr* string_of(const dval* c) {
    if (rawtype(c->header) != BT_STRING || !(c->header & dval::INIT)) return nullptr;
    return static_cast<const dstr*>(c->ptrval.pval);
}

// The key of a cell, or with wrap of the cell held as generic. The cell is
// read where it is: a composite laid out inline has its body after it.
bool key_of(TABL* t, const dval* c, bool wrap, TABL_KEY* out) {
    const uint32_t h = (c->header & kIdentity) | (wrap ? dval::GENERIC : 0);
    if (integral(h)) {
        out->kind = TABL_KEY::INTEGRAL;
        out->header = h;
        out->ival = c->ptrval.ival;
        out->hash = static_cast<uint32_t>(
            mix((static_cast<uint64_t>(h) << 32) | static_cast<uint32_t>(c->ptrval.ival)) >> 32);
        return true;
    }
    if (const dstr* s = string_of(c)) {
        out->kind = TABL_KEY::STRING;
        out->header = h;
        out->bytes = dstr_text(s);
        out->len = dstr_len(s);
        out->hash = hash_bytes(out->bytes, static_cast<size_t>(out->len), h);
        return true;
    }
    dstr_clear(t->scratch);
    dstr* s = t->scratch;
    if (wrap) {
        // As the generic writer has it: an uninitialised void held as
        // generic is the unassigned generic.
        const bool unassigned = rawtype(h) == BT_VOID && !(h & dval::INIT);
        s = dstr_append_char(t->mtx, s, unassigned ? 'O' : 'o');
        if (s != nullptr && !unassigned) s = dutl_dval2asc(t->mtx, s, c);
    } else {
        s = dutl_dval2asc(t->mtx, s, c);
    }
    if (s == nullptr) return false;
    t->scratch = s;
    out->kind = TABL_KEY::TEXT;
    out->text.assign(dstr_text(s), static_cast<size_t>(dstr_len(s)));
    out->hash = hash_bytes(out->text.data(), out->text.size(), 0);
    return true;
}

// Whether the stored key cell is the key.
bool matches(TABL* t, const dval* c, const TABL_KEY& k) {
    const uint32_t h = c->header & kIdentity;
    switch (k.kind) {
        case TABL_KEY::INTEGRAL:
            return h == k.header && c->ptrval.ival == k.ival;
        case TABL_KEY::STRING: {
            if (h != k.header) return false;
            const dstr* s = string_of(c);
            return s != nullptr && dstr_len(s) == k.len &&
                   std::memcmp(dstr_text(s), k.bytes, static_cast<size_t>(k.len)) == 0;
        }
        case TABL_KEY::TEXT:
            break;
    }
    if (integral(h) || string_of(c) != nullptr) return false;
    dstr_clear(t->scratch);
    dstr* s = dutl_dval2asc(t->mtx, t->scratch, c);
    // A text that cannot be made matches nothing; the caller's own text
    // was made, so this is the out-of-memory path already reported.
    if (s == nullptr) return false;
    t->scratch = s;
    return static_cast<size_t>(dstr_len(s)) == k.text.size() &&
           std::memcmp(dstr_text(s), k.text.data(), k.text.size()) == 0;
}

bool record_kind(uint32_t bt) {
    return bt == BT_STRING || bt == BT_BINARY || bt == BT_ARRAY || bt == BT_TABLE || bt == BT_COMP;
}

// Places an entry in the first empty slot from its home.
void place(TABL_INDEX& x, uint32_t hash, int32_t entry) {
    uint32_t i = hash & x.mask;
    while (x.slots[i].entry >= 0) i = (i + 1) & x.mask;
    x.slots[i] = TABL_SLOT{hash, entry};
}

// The slot holding the entry entered with the hash.
uint32_t slot_of(const TABL_INDEX& x, uint32_t hash, int32_t entry) {
    VRX_ASSERT(x.slots != nullptr);
    uint32_t i = hash & x.mask;
    while (x.slots[i].entry != entry) {
        VRX_ASSERT(x.slots[i].entry >= 0);
        i = (i + 1) & x.mask;
    }
    return i;
}

TABL_SLOT* new_slots(int32_t mtx, uint32_t n) {
    auto* s = static_cast<TABL_SLOT*>(mtx_alloc(mtx, static_cast<size_t>(n) * sizeof(TABL_SLOT)));
    if (s != nullptr) std::memset(static_cast<void*>(s), 0xFF, static_cast<size_t>(n) * sizeof *s);
    return s;
}

}  // namespace

bool tabl_stored_key(TABL* t, const dval* cell, TABL_KEY* out) {
    return key_of(t, cell, false, out);
}

bool tabl_same_key(const TABL_KEY& a, const TABL_KEY& b) {
    if (a.kind != b.kind || a.hash != b.hash) return false;
    switch (a.kind) {
        case TABL_KEY::INTEGRAL:
            return a.header == b.header && a.ival == b.ival;
        case TABL_KEY::STRING:
            return a.header == b.header && a.len == b.len &&
                   std::memcmp(a.bytes, b.bytes, static_cast<size_t>(a.len)) == 0;
        case TABL_KEY::TEXT:
            break;
    }
    return a.text == b.text;
}

bool tabl_lookup_key(TABL* t, const dval* cell, TABL_KEY* out) {
    const dval* kp = dary_proto(&t->keys);
    const bool marked = dval_is_generic(cell) != 0;
    if (!marked && dval_is_generic(kp)) return key_of(t, cell, true, out);
    if (marked && !dval_is_generic(kp) && record_kind(rawtype(kp->header))) {
        // A cell held as generic is never laid out inline: a copy may
        // drop the mark.
        dval c = *cell;
        c.header &= ~dval::GENERIC;
        return key_of(t, &c, false, out);
    }
    return key_of(t, cell, false, out);
}

int32_t tabl_index_find(TABL* t, const TABL_KEY& key) {
    const TABL_INDEX& x = t->index;
    if (x.slots == nullptr) return -1;
    DARY* kr = dary_record(&t->keys);
    for (uint32_t i = key.hash & x.mask;; i = (i + 1) & x.mask) {
        const TABL_SLOT s = x.slots[i];
        if (s.entry < 0) return -1;
        if (s.hash == key.hash && matches(t, dary_slot(kr, s.entry + 1), key)) return s.entry;
    }
}

bool tabl_index_reserve(TABL* t, uint32_t more) {
    TABL_INDEX& x = t->index;
    const uint64_t slots = x.slots != nullptr ? static_cast<uint64_t>(x.mask) + 1 : 0;
    const uint64_t need = (static_cast<uint64_t>(x.used) + more) * 2;
    if (need <= slots) return true;
    uint64_t want = slots == 0 ? kMinSlots : slots * 2;
    while (want < need) want *= 2;
    if (want > kMaxSlots) {
        mtx_report_out_of_memory();
        return false;
    }
    TABL_SLOT* fresh = new_slots(t->mtx, static_cast<uint32_t>(want));
    if (fresh == nullptr) return false;
    TABL_INDEX grown{fresh, static_cast<uint32_t>(want - 1), x.used};
    for (uint64_t i = 0; i < slots; ++i) {
        if (x.slots[i].entry >= 0) place(grown, x.slots[i].hash, x.slots[i].entry);
    }
    if (x.slots != nullptr) mtx_free(t->mtx, x.slots);
    x = grown;
    return true;
}

void tabl_index_insert(TABL* t, uint32_t hash, int32_t entry) {
    TABL_INDEX& x = t->index;
    VRX_ASSERT(x.slots != nullptr &&
               (static_cast<uint64_t>(x.used) + 1) * 2 <= static_cast<uint64_t>(x.mask) + 1);
    place(x, hash, entry);
    ++x.used;
}

void tabl_index_remove(TABL* t, uint32_t hash, int32_t entry) {
    TABL_INDEX& x = t->index;
    uint32_t hole = slot_of(x, hash, entry);
    // Later slots of the run move back into the hole unless the hole lies
    // before their home: every entry stays reachable from its home.
    for (uint32_t j = (hole + 1) & x.mask; x.slots[j].entry >= 0; j = (j + 1) & x.mask) {
        const uint32_t home = x.slots[j].hash & x.mask;
        if (((j - home) & x.mask) >= ((j - hole) & x.mask)) {
            x.slots[hole] = x.slots[j];
            hole = j;
        }
    }
    x.slots[hole] = TABL_SLOT{0xFFFFFFFFu, -1};
    --x.used;
}

void tabl_index_renumber(TABL* t, uint32_t hash, int32_t from, int32_t to) {
    TABL_INDEX& x = t->index;
    x.slots[slot_of(x, hash, from)].entry = to;
}

void tabl_index_clear(TABL* t) {
    TABL_INDEX& x = t->index;
    if (x.slots != nullptr) {
        std::memset(static_cast<void*>(x.slots), 0xFF,
                    (static_cast<size_t>(x.mask) + 1) * sizeof(TABL_SLOT));
    }
    x.used = 0;
}

bool tabl_index_build(TABL* t, int32_t count, bool unique, bool* twice) {
    if (twice != nullptr) *twice = false;
    if (count <= 0) return true;
    if (!tabl_index_reserve(t, static_cast<uint32_t>(count))) return false;
    DARY* kr = dary_record(&t->keys);
    TABL_KEY k;
    for (int32_t i = 0; i < count; ++i) {
        if (!key_of(t, dary_slot(kr, i + 1), false, &k)) return false;
        if (unique && tabl_index_find(t, k) >= 0) {
            if (twice != nullptr) *twice = true;
            return false;
        }
        tabl_index_insert(t, k.hash, i);
    }
    return true;
}
