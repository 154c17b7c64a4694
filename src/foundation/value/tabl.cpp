// Tables: lookup with the remembered integral key and the rotating
// eviction, delete by moving the last entry into the hole, the table halves
// of the value operations and the table text form.
//
// Invariants: both arrays hold exactly `count` elements at every step (the
// values array grows together with the keys array, before any eviction);
// the index holds every entry once, under the key its keys cell gives, and
// no two entries hold the same key; a remembered key is
// valid only while its flag is set, and every delete or clear drops it; the
// eviction index wraps to 0 whenever it would leave the entries.
#define VRX_MODULE_PATH "src/pel/tabl"
#include "foundation/value/tabl.h"

#include <cstring>
#include <string>

#include "foundation/base/vrx_assert.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dutl_kind.h"
#include "foundation/value/dutl_priv.h"

namespace {

using vrx::value::set_header;

void push(int line, int msgno) { vrx::value::push_error(VRX_MODULE_PATH, line, msgno); }

bool initialised(const dval* c) { return (c->header & dval::INIT) != 0; }

void check_table(const dval* c) { VRX_ASSERT(dval_get_rawtype(c) == BT_TABLE); }

bool integral_key(const dval* k) {
    const uint32_t bt = dval_get_rawtype(k);
    return !(k->header & dval::GENERIC) && (k->header & dval::INIT) && bt >= BT_INTEGER &&
           bt <= BT_TIME;
}

void forget(TABL* t) { t->remembered = 0; }

void remember(TABL* t, const dval* key, int32_t index) {
    if (!integral_key(key)) return;
    t->remembered = 1;
    t->rem_type = dval_get_rawtype(key);
    t->rem_key = key->ptrval.ival;
    t->rem_index = index;
}

bool remembered(const TABL* t, const dval* key) {
    return t->remembered && integral_key(key) && dval_get_rawtype(key) == t->rem_type &&
           key->ptrval.ival == t->rem_key;
}

dval* value_cell(TABL* t, int32_t index) { return dary_slot(dary_record(&t->values), index + 1); }

// Moves slot from to slot to of an array's record (one element's cells).
void move_slot(DARY* r, int32_t to, int32_t from) {
    dval* src = dary_slot(r, from);
    dval* dst = dary_slot(r, to);
    std::memcpy(static_cast<void*>(dst), src, static_cast<size_t>(r->esize) * sizeof(dval));
    vrx::value::note_moved(src, r->esize, dst);
}

// The last element of both arrays is dropped (already moved or freed).
void shrink(DARY* r) {
    dary_reset_range(r, r->used - 1, r->used - 1);
    --r->used;
}

// Removes entry index: its value moves into out (in the context) or is
// freed, its key is freed, and the last entry fills the hole.
bool delete_at(TABL* t, int32_t index, int32_t mtx, dval* out) {
    DARY* kr = dary_record(&t->keys);
    DARY* vr = dary_record(&t->values);
    const int32_t last = t->count - 1;
    // Both keys first: nothing below may fail once entries start moving.
    TABL_KEY gone;
    TABL_KEY moved;
    if (!tabl_stored_key(t, dary_slot(kr, index + 1), &gone)) return false;
    if (index != last && !tabl_stored_key(t, dary_slot(kr, last + 1), &moved)) return false;
    dval* vc = dary_slot(vr, index + 1);
    vrx::value::note_gone(vc, vr->esize);
    if (out != nullptr && !dutl_move(mtx, vc, out)) return false;
    forget(t);
    tabl_index_remove(t, gone.hash, index);
    if (out == nullptr) dutl_free(vc);
    dutl_free(dary_slot(kr, index + 1));
    if (index != last) {
        move_slot(kr, index + 1, last + 1);
        move_slot(vr, index + 1, last + 1);
        tabl_index_renumber(t, moved.hash, last, index);
    }
    shrink(kr);
    shrink(vr);
    --t->count;
    return true;
}

// Adds the key as entry count; both arrays grow together. Returns the new
// entry's index after any eviction, or -1. The index takes the key its
// keys cell gives; should that differ from the key looked up and be held
// already (a table key's copy forgets its eviction index), the entry
// holding it is the answer and nothing is added.
int32_t add_entry(TABL* t, const dval* key, const TABL_KEY& want) {
    if (!tabl_index_reserve(t, 1)) return -1;
    const int32_t index = t->count;
    dval* kc = dary_elem(&t->keys, index, 1);
    if (kc == nullptr) return -1;
    DARY* kr = dary_record(&t->keys);
    if (!dutl_assign(kc, const_cast<dval*>(key), 1)) {
        shrink(kr);
        return -1;
    }
    TABL_KEY stored;
    const bool known = tabl_stored_key(t, kc, &stored);
    const int32_t held = known && !tabl_same_key(stored, want) ? tabl_index_find(t, stored) : -1;
    dval* vc = known && held < 0 ? dary_elem(&t->values, index, 1) : nullptr;
    if (vc == nullptr) {
        dutl_free(kc);
        shrink(kr);
        return held;
    }
    tabl_index_insert(t, stored.hash, index);
    ++t->count;
    if (t->max > 0 && t->count > t->max) {
        // Rotation over the older entries: the index wraps to 0 whenever it
        // would reach the new entry or lie outside the entries.
        int64_t next = static_cast<int64_t>(t->lastdel) + 1;
        if (next < 0 || next >= t->count - 1) next = 0;
        t->lastdel = static_cast<int32_t>(next);
        if (!delete_at(t, t->lastdel, MTXID_BAD, nullptr)) return -1;
        return t->lastdel;
    }
    return index;
}

const dval* interned(TABL* t) {
    if (t->protos == nullptr) {
        t->protos = dutl_intern_proto(dary_proto(&t->keys), dary_proto(&t->values));
    }
    return t->protos;
}

void set_uninitialised(dval* cell, const dval* pair) {
    set_header(cell, BT_TABLE, (cell->header & dval::GENERIC) | (pair ? dval::ABSP : 0));
    cell->ptrval.word = 0;
    cell->ptrval.pval = const_cast<dval*>(pair);
}

void set_initialised(dval* cell, int32_t owner, TABL* t, uint32_t generic) {
    set_header(cell, BT_TABLE, generic | dval::INIT | dval::ABSP);
    cell->utlval = owner;
    cell->ptrval.word = 0;
    cell->ptrval.pval = t;
}

// A new, empty record in a new context below owner.
TABL* new_record(int32_t owner) {
    const int32_t tm = mtx_open(__FILE__, __LINE__);
    if (tm == MTXID_BAD) return nullptr;
    mtx_link(owner, tm);
    auto* t = static_cast<TABL*>(mtx_alloc(tm, sizeof(TABL)));
    dstr* s = t != nullptr ? dstr_create(tm, nullptr, 32) : nullptr;
    if (s == nullptr) {
        mtx_close(tm);
        return nullptr;
    }
    std::memset(static_cast<void*>(t), 0, sizeof *t);
    t->mtx = tm;
    t->index = TABL_INDEX{nullptr, 0, 0};
    t->scratch = s;
    dval_set(&t->defval, BT_VOID, 0, MTXID_BAD, 0);
    t->lastdel = -1;
    t->signature = TABL_SIGNATURE;
    return t;
}

void drop_record(TABL* t) {
    t->signature = 0;
    mtx_close(t->mtx);
}

}  // namespace

TABL* tabl_record(const dval* cell) {
    check_table(cell);
    VRX_ASSERT(initialised(cell));
    auto* t = static_cast<TABL*>(cell->ptrval.pval);
    VRX_ASSERT(t != nullptr && t->signature == TABL_SIGNATURE);
    return t;
}

const dval* tabl_key_proto(const dval* cell) {
    check_table(cell);
    if (initialised(cell)) return dary_proto(&tabl_record(cell)->keys);
    const auto* pair = static_cast<const dval*>(cell->ptrval.pval);
    VRX_ASSERT(pair != nullptr);
    return &pair[0];
}

const dval* tabl_value_proto(const dval* cell) {
    check_table(cell);
    if (initialised(cell)) return dary_proto(&tabl_record(cell)->values);
    const auto* pair = static_cast<const dval*>(cell->ptrval.pval);
    VRX_ASSERT(pair != nullptr);
    return &pair[1];
}

int tabl_init(dval* cell) {
    check_table(cell);
    if (initialised(cell)) return 1;
    const dval* kp = tabl_key_proto(cell);
    const dval* vp = tabl_value_proto(cell);
    TABL* t = new_record(cell->utlval);
    if (t == nullptr) return 0;
    // The arrays copy their prototypes into slot 0 as they initialise.
    for (dval* a : {&t->keys, &t->values}) {
        set_header(a, BT_ARRAY, dval::ABSP);
        a->utlval = t->mtx;
        a->ptrval.pval = const_cast<dval*>(a == &t->keys ? kp : vp);
        if (!dary_init(a, 0)) {
            drop_record(t);
            return 0;
        }
    }
    set_initialised(cell, cell->utlval, t, cell->header & dval::GENERIC);
    return 1;
}

dval* tabl_lookup(dval* cell, const dval* key, int create) {
    check_table(cell);
    if (!initialised(cell)) {
        if (!create) {
            push(__LINE__, 4500);
            return nullptr;
        }
        if (!tabl_init(cell)) return nullptr;
    }
    TABL* t = tabl_record(cell);
    if (remembered(t, key)) return value_cell(t, t->rem_index);
    TABL_KEY k;
    if (!tabl_lookup_key(t, key, &k)) return nullptr;
    int32_t index = tabl_index_find(t, k);
    if (index < 0) {
        if (!create) {
            if (dval_get_basetype(&t->defval) != BT_VOID || dval_is_generic(&t->defval)) {
                return &t->defval;
            }
            push(__LINE__, 4501);
            return nullptr;
        }
        index = add_entry(t, key, k);
        if (index < 0) return nullptr;
    }
    remember(t, key, index);
    return value_cell(t, index);
}

int tabl_exists(dval* cell, const dval* key) {
    check_table(cell);
    if (!initialised(cell)) return 0;
    TABL* t = tabl_record(cell);
    if (remembered(t, key)) return 1;
    TABL_KEY k;
    if (!tabl_lookup_key(t, key, &k)) return 0;
    const int32_t index = tabl_index_find(t, k);
    if (index < 0) return 0;
    remember(t, key, index);
    return 1;
}

int tabl_delete(int32_t mtx, dval* cell, const dval* key, dval* out) {
    check_table(cell);
    if (!initialised(cell)) return 1;
    TABL* t = tabl_record(cell);
    forget(t);
    if (t->count == 0) return 1;
    TABL_KEY k;
    if (!tabl_lookup_key(t, key, &k)) return 0;
    const int32_t index = tabl_index_find(t, k);
    if (index < 0) return 1;
    return delete_at(t, index, mtx, out) ? 1 : 0;
}

int32_t tabl_size(const dval* cell) {
    check_table(cell);
    return initialised(cell) ? tabl_record(cell)->count : 0;
}

int tabl_key(int32_t mtx, dval* cell, int32_t index, dval* out) {
    check_table(cell);
    if (!initialised(cell)) {
        push(__LINE__, 4500);
        return 0;
    }
    const dval* k = dary_elem(&tabl_record(cell)->keys, index, 0);
    return k != nullptr && dutl_copy(mtx, k, out) ? 1 : 0;
}

int tabl_set_default(dval* cell, const dval* value) {
    if (!tabl_init(cell)) return 0;
    TABL* t = tabl_record(cell);
    // Copied before the old default goes: the value may be the default.
    dval fresh{};
    if (!dutl_copy(t->mtx, value, &fresh)) return 0;
    if (t->defval.header & dval::INIT) dutl_free(&t->defval);
    t->defval = fresh;
    return 1;
}

int tabl_set_max(dval* cell, int32_t max) {
    if (!tabl_init(cell)) return 0;
    tabl_record(cell)->max = max < 0 ? 0 : max;
    return 1;
}

int tabl_clear(dval* cell) {
    if (!initialised(cell)) return tabl_init(cell);
    TABL* t = tabl_record(cell);
    forget(t);
    tabl_index_clear(t);
    if (!dary_clear(&t->keys) || !dary_clear(&t->values)) return 0;
    t->count = 0;
    return 1;
}

int tabl_get_array(int keys, int32_t mtx, dval* cell, dval* out) {
    if (!tabl_init(cell)) return 0;
    TABL* t = tabl_record(cell);
    return dutl_copy(mtx, keys ? &t->keys : &t->values, out);
}

// ---- value halves ----

int tabl_copy(int32_t mtx, const dval* src, dval* dst) {
    check_table(src);
    if (vrx::value::pass_prototype(mtx, src, dst)) return 1;
    TABL* s = tabl_record(src);
    TABL* t = new_record(mtx);
    if (t == nullptr) return 0;
    // The index is rebuilt from the copied keys: a key's copy may not give
    // the key's own text (a table forgets its eviction index).
    const bool ok =
        dutl_copy(t->mtx, &s->keys, &t->keys) && dutl_copy(t->mtx, &s->values, &t->values) &&
        dutl_copy(t->mtx, &s->defval, &t->defval) && tabl_index_build(t, s->count, false, nullptr);
    if (!ok) {
        drop_record(t);
        return 0;
    }
    t->count = s->count;
    t->max = s->max;
    t->protos = s->protos;
    set_initialised(dst, mtx, t, src->header & dval::GENERIC);
    return 1;
}

int tabl_assign(dval* dst, dval* src, int copy) {
    if (dst == src) return 1;
    check_table(src);
    const int32_t owner = dst->utlval != MTXID_BAD ? dst->utlval : src->utlval;
    const uint32_t keep = dst->header & dval::GENERIC;
    if (vrx::value::assign_prototype(dst, src, owner, keep, tabl_free)) return 1;
    TABL* t = tabl_record(src);
    if (!copy && vrx::value::context_within(owner, t->mtx)) copy = 1;
    if (copy) {
        dval fresh{};
        if (!tabl_copy(owner, src, &fresh)) return 0;
        if (initialised(dst)) tabl_free(dst);
        set_initialised(dst, owner, static_cast<TABL*>(fresh.ptrval.pval), keep);
        return 1;
    }
    const dval* pair = interned(t);
    if (pair == nullptr) return 0;
    mtx_link(owner, t->mtx);
    set_uninitialised(src, pair);
    if (initialised(dst)) tabl_free(dst);
    set_initialised(dst, owner, t, keep);
    return 1;
}

int tabl_move(int32_t mtx, dval* src, dval* dst) {
    check_table(src);
    if (vrx::value::pass_prototype(mtx, src, dst)) return 1;
    TABL* t = tabl_record(src);
    VRX_ASSERT(!vrx::value::context_within(mtx, t->mtx));
    const dval* pair = interned(t);
    if (pair == nullptr) return 0;
    mtx_link(mtx, t->mtx);
    const uint32_t generic = src->header & dval::GENERIC;
    set_uninitialised(src, pair);
    set_initialised(dst, mtx, t, generic);
    return 1;
}

int tabl_free(dval* cell) {
    check_table(cell);
    if (!initialised(cell)) return 1;
    TABL* t = tabl_record(cell);
    const dval* pair = interned(t);
    for (const dval* a : {&t->keys, &t->values}) {
        DARY* r = dary_record(a);
        vrx::value::note_gone(dary_slot(r, 1), static_cast<int64_t>(r->used - 1) * r->esize);
    }
    drop_record(t);
    set_uninitialised(cell, pair);
    return 1;
}

int tabl_compatible(const dval* a, const dval* b) {
    return dutl_compatible(tabl_key_proto(a), tabl_key_proto(b)) &&
           dutl_compatible(tabl_value_proto(a), tabl_value_proto(b));
}

int tabl_dump(const dval* cell, int indent, FILE* stream) {
    if (!initialised(cell)) return 1;
    const TABL* t = tabl_record(cell);
    std::fprintf(stream, "%*s mtx = %d (%d), size = %d, max = %d, lastdel = %d\n", (indent + 1) * 2,
                 "", t->mtx, mtx_parent(t->mtx), t->count, t->max, t->lastdel);
    dutl_dump(&t->defval, indent + 1, stream);
    dutl_dump(&t->keys, indent + 1, stream);
    dutl_dump(&t->values, indent + 1, stream);
    return 1;
}

int32_t tabl_data_size(const dval* cell) {
    const TABL* t = tabl_record(cell);
    const int64_t total = 48 + static_cast<int64_t>(dutl_data_size(&t->defval)) +
                          dutl_data_size(&t->keys) + dutl_data_size(&t->values);
    return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

// ---- text form ----

namespace vrx::value {

void table_type_suffix(const dval* cell, std::string& out) {
    out += '(';
    append_type_name(tabl_key_proto(cell), out, false);
    out += ',';
    append_type_name(tabl_value_proto(cell), out, false);
    out += ')';
}

dstr* write_table(int32_t mtx, dstr* out, const dval* cell, bool raw) {
    if (!initialised(cell)) {
        out = dstr_append_char(mtx, out, 'N');
        if (out != nullptr) out = write_value(mtx, out, tabl_key_proto(cell), raw);
        if (out != nullptr) {
            out = write_next(mtx, out, tabl_key_proto(cell), tabl_value_proto(cell), raw);
        }
        return out;
    }
    const TABL* t = tabl_record(cell);
    const std::string head = "n" + std::to_string(t->max) + "," + std::to_string(t->lastdel);
    out = dstr_append(mtx, out, head.data(), static_cast<int32_t>(head.size()));
    if (out != nullptr) out = write_value(mtx, out, &t->defval, raw);
    if (out != nullptr) out = write_value(mtx, out, &t->keys, raw);
    if (out != nullptr) out = write_value(mtx, out, &t->values, raw);
    return out;
}

// 'N' and the two prototypes, or 'n', the maximum, ',', the last evicted
// index, the default, the keys array and the values array. Refused with
// 4504: missing numbers, an index below -1, a missing array, arrays of
// different counts, a key text twice, a default of another kind than the
// values.
const char* read_table(int32_t mtx, const char* p, const char* end, dval* cell, bool raw,
                       int depth) {
    if (*p++ == 'N') {
        dval kp{};
        dval vp{};
        p = read_value(mtx, p, end, &kp, raw, depth + 1);
        if (p != nullptr) p = read_value(mtx, p, end, &vp, raw, depth + 1);
        if (p == nullptr) return nullptr;
        const dval* pair = dutl_intern_proto(&kp, &vp);
        if (pair == nullptr) return nullptr;
        set_header(cell, BT_TABLE, dval::ABSP);
        cell->utlval = mtx;
        cell->ptrval.word = 0;
        cell->ptrval.pval = const_cast<dval*>(pair);
        return p;
    }
    int32_t max = 0;
    int32_t lastdel = 0;
    p = read_count(p, end, &max);
    if (p != nullptr && (p >= end || *p != ',')) p = nullptr;
    bool neg = false;
    if (p != nullptr) {
        ++p;
        if (p < end && *p == '-') {
            neg = true;
            ++p;
        }
        p = read_count(p, end, &lastdel);
    }
    if (p == nullptr || (neg && lastdel > 1)) {
        push(__LINE__, 4504);
        return nullptr;
    }
    if (neg) lastdel = -lastdel;
    TABL* t = new_record(mtx);
    if (t == nullptr) return nullptr;
    p = read_value(t->mtx, p, end, &t->defval, raw, depth + 1);
    for (dval* a : {&t->keys, &t->values}) {
        if (p == nullptr) return nullptr;
        if (p >= end || (*p != 'm' && *p != 'M')) {
            push(__LINE__, 4504);
            return nullptr;
        }
        p = read_value(t->mtx, p, end, a, raw, depth + 1);
        if (p != nullptr && !dary_init(a, 0)) return nullptr;
    }
    if (p == nullptr) return nullptr;
    const int32_t count = dary_size(&t->keys);
    const dval* def = &t->defval;
    if (count != dary_size(&t->values) || !(dval_get_basetype(def) == BT_VOID ||
                                            (dval_get_basetype(def) == dary_elem_bt(&t->values) &&
                                             dutl_compatible(def, dary_proto(&t->values))))) {
        push(__LINE__, 4504);
        return nullptr;
    }
    bool twice = false;
    if (!tabl_index_build(t, count, true, &twice)) {
        if (twice) push(__LINE__, 4504);
        return nullptr;
    }
    t->count = count;
    t->max = max;
    t->lastdel = lastdel;
    set_initialised(cell, mtx, t, 0);
    return p;
}

}  // namespace vrx::value
