// Dynamic arrays: records, growth, element access, insert and delete,
// concatenation, sorting and joining, the array halves of the value
// operations and the array text form.
//
// Invariants: slots at or past `used` are raw templates of slot 0; a slot in
// use never shares storage with slot 0 or another slot (when slot 0 holds
// storage of its own, an element coming into use gets a deep copy); sizes
// are counted in 64 bits and a need beyond INT32_MAX slots fails with 4402
// before anything is allocated.
#define VRX_MODULE_PATH "src/pel/dary"
#include "foundation/value/dary.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/vrx_assert.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/cpst.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dutl_kind.h"
#include "foundation/value/dutl_priv.h"

namespace {

using vrx::value::holds_storage;
using vrx::value::set_header;
using vrx::value::storage_kind;

constexpr size_t kHeader = offsetof(DARY, slots);
constexpr int32_t kMinCapacity = 4;
// 1 + the largest composite body.
constexpr int32_t kMaxElemCells = 1 + CPST_MAX_CELLS;

void push(int line, int msgno, int sev = 2) {
    vrx::value::push_error(VRX_MODULE_PATH, line, msgno, sev);
}

bool initialised(const dval* c) { return (c->header & dval::INIT) != 0; }

void check_array(const dval* c) { VRX_ASSERT(dval_get_rawtype(c) == BT_ARRAY); }

// Bytes of a record of cap slots; 0 when that cannot be counted.
size_t record_bytes(int64_t cap, int32_t esize) {
    int64_t cells = 0;
    int64_t bytes = 0;
    if (__builtin_mul_overflow(cap, static_cast<int64_t>(esize), &cells) ||
        __builtin_mul_overflow(cells, static_cast<int64_t>(sizeof(dval)), &bytes) ||
        bytes > static_cast<int64_t>(PTRDIFF_MAX - kHeader)) {
        return 0;
    }
    return kHeader + static_cast<size_t>(bytes);
}

size_t cells_bytes(int64_t cells) { return static_cast<size_t>(cells) * sizeof(dval); }

void copy_slot(DARY* rec, int32_t to, int32_t from) {
    std::memcpy(static_cast<void*>(dary_slot(rec, to)), dary_slot(rec, from),
                cells_bytes(rec->esize));
}

// Slot i comes into use: the template, with its own copies of slot 0's
// storage. On failure no cell of the slot shares storage with slot 0.
bool fresh_slot(DARY* rec, int32_t i) {
    copy_slot(rec, i, 0);
    if (!rec->fresh) return true;
    dval* s = dary_slot(rec, i);
    for (int32_t k = 0; k < rec->esize; ++k) {
        if (!holds_storage(rec->slots + k) || !storage_kind(rec->slots + k)) continue;
        if (!dutl_copy(rec->emtx, rec->slots + k, s + k)) {
            for (int32_t j = k; j < rec->esize; ++j) {
                if (holds_storage(s + j) && storage_kind(s + j))
                    vrx::value::make_uninitialised(s + j);
            }
            return false;
        }
    }
    return true;
}

// Makes slot 0 from the prototype (one cell, or a composite's header and
// body) and decides where the elements' storage lives. emtx is opened here
// when the elements own storage and none is open yet.
bool fill_slot0(DARY* rec, const dval* proto) {
    dval* s0 = rec->slots;
    if (rec->esize > 1) {
        set_header(s0, BT_COMP, dval::INIT | dval::RELP);
        s0->utlval = MTXID_BAD;
        s0->ptrval.word = 1;
        std::memcpy(static_cast<void*>(s0 + 1), cpst_body(proto), cells_bytes(rec->esize - 1));
    } else {
        *s0 = *proto;
        s0->header &= ~dval::SLOT_MASK;
    }
    rec->owns = 0;
    rec->fresh = 0;
    for (int32_t k = 0; k < rec->esize; ++k) {
        if (storage_kind(s0 + k)) rec->owns = 1;
    }
    if (!rec->owns) return true;
    if (rec->emtx == MTXID_BAD) {
        const int32_t e = mtx_open(__FILE__, __LINE__);
        if (e == MTXID_BAD) return false;
        mtx_link(rec->mtx, e);
        rec->emtx = e;
    }
    for (int32_t k = 0; k < rec->esize; ++k) {
        dval* c = s0 + k;
        const bool header = dval_get_rawtype(c) == BT_COMP && !(c->header & dval::GENERIC);
        if (!header && !storage_kind(c)) continue;
        if (!header && holds_storage(c)) {
            // An initialised prototype's storage is the interned one: slot 0
            // gets its own copy in the element context.
            const dval shared = *c;
            if (!dutl_copy(rec->emtx, &shared, c)) {
                for (int32_t j = k; j < rec->esize; ++j) {
                    if (holds_storage(s0 + j) && storage_kind(s0 + j)) {
                        vrx::value::make_uninitialised(s0 + j);
                    }
                }
                return false;
            }
            rec->fresh = 1;
        }
        c->utlval = rec->emtx;
    }
    return true;
}

// Makes the capacity at least need slots, growing by a quarter at a time;
// the record may move (the cell is updated, pointer values relocated).
DARY* ensure_capacity(dval* cell, DARY* rec, int64_t need) {
    if (need <= rec->capacity) return rec;
    if (need > INT32_MAX) {
        push(__LINE__, 4402);
        return nullptr;
    }
    int64_t cap = rec->capacity;
    while (cap < need) cap += cap / 4;
    if (cap > INT32_MAX) cap = INT32_MAX;
    const size_t bytes = record_bytes(cap, rec->esize);
    if (bytes == 0) {
        push(__LINE__, 4402);
        return nullptr;
    }
    const auto old_slots = reinterpret_cast<uintptr_t>(rec->slots);
    const int64_t old_cells = static_cast<int64_t>(rec->used) * rec->esize;
    const int32_t old_cap = rec->capacity;
    auto* g = static_cast<DARY*>(mtx_realloc(rec->mtx, rec, bytes));
    if (g == nullptr) return nullptr;
    vrx::value::note_moved_addr(old_slots, old_cells, g->slots);
    g->capacity = static_cast<int32_t>(cap);
    dary_reset_range(g, old_cap, g->capacity - 1);
    cell->ptrval.pval = g;
    return g;
}

// Makes count elements exist (new ones fresh from the prototype).
DARY* extend_to(dval* cell, DARY* rec, int32_t count) {
    rec = ensure_capacity(cell, rec, static_cast<int64_t>(count) + 1);
    if (rec == nullptr) return nullptr;
    if (rec->fresh) {
        for (int32_t s = rec->used; s <= count; ++s) {
            if (!fresh_slot(rec, s)) {
                copy_slot(rec, s, 0);
                rec->used = s;
                return nullptr;
            }
            rec->used = s + 1;
        }
    }
    if (rec->used < count + 1) rec->used = count + 1;
    return rec;
}

// Removes element index without freeing it: later elements move down and
// the last slot becomes a template.
void remove_slot(DARY* rec, int32_t index) {
    const int32_t later = rec->used - 2 - index;
    if (later > 0) {
        dval* to = dary_slot(rec, index + 1);
        dval* from = dary_slot(rec, index + 2);
        const int64_t n = static_cast<int64_t>(later) * rec->esize;
        std::memmove(static_cast<void*>(to), from, cells_bytes(n));
        vrx::value::note_moved(from, n, to);
    }
    copy_slot(rec, rec->used - 1, 0);
    --rec->used;
}

// The interned prototype of the record, interned on first need.
const dval* interned(DARY* rec) {
    if (rec->proto == nullptr) rec->proto = dutl_intern_proto(rec->slots, nullptr);
    return rec->proto;
}

// The cell becomes an uninitialised array over the prototype (nil: none).
void set_uninitialised(dval* cell, const dval* proto) {
    set_header(cell, BT_ARRAY, (cell->header & dval::GENERIC) | (proto ? dval::ABSP : 0));
    cell->ptrval.word = 0;
    cell->ptrval.pval = const_cast<dval*>(proto);
}

void set_initialised(dval* cell, int32_t owner, DARY* rec, uint32_t generic) {
    set_header(cell, BT_ARRAY, generic | dval::INIT | dval::ABSP);
    cell->utlval = owner;
    cell->ptrval.word = 0;
    cell->ptrval.pval = rec;
}

// The record and its element context change owner.
bool reown(DARY* rec, int32_t owner) {
    if (rec->mtx != owner) {
        if (!mtx_move(owner, rec->mtx, rec)) return false;
        rec->mtx = owner;
    }
    if (rec->emtx != MTXID_BAD) mtx_link(owner, rec->emtx);
    return true;
}

bool c_text(const dval* c, const char** t, int32_t* n) {
    if (!initialised(c) || c->ptrval.pval == nullptr) {
        *t = "";
        *n = 0;
        return true;
    }
    const auto* s = static_cast<const dstr*>(c->ptrval.pval);
    *t = dstr_text(s);
    *n = dstr_len(s);
    return true;
}

dstr* write(int32_t mtx, dstr* out, const dval* cell, bool raw) {
    if (!initialised(cell)) {
        out = dstr_append_char(mtx, out, 'M');
        if (out == nullptr) return nullptr;
        return vrx::value::write_value(mtx, out, dary_proto(cell), raw);
    }
    DARY* rec = dary_record(cell);
    const std::string head = "m" + std::to_string(rec->used) + "," + std::to_string(rec->esize);
    out = dstr_append(mtx, out, head.data(), static_cast<int32_t>(head.size()));
    for (int32_t i = 0; out != nullptr && i < rec->used; ++i) {
        out = vrx::value::write_next(mtx, out, i > 0 ? dary_slot(rec, i - 1) : nullptr,
                                     dary_slot(rec, i), raw);
    }
    return out;
}

}  // namespace

// ---- records ----

DARY* dary_create(int32_t mtx, int32_t esize, int32_t hint) {
    VRX_ASSERT(mtx != MTXID_BAD && esize > 0 && esize <= kMaxElemCells && hint >= 0);
    const int64_t cap = static_cast<int64_t>(hint) + 1 < kMinCapacity ? kMinCapacity : hint + 1;
    const size_t bytes = cap > INT32_MAX ? 0 : record_bytes(cap, esize);
    if (bytes == 0) {
        push(__LINE__, 4402);
        return nullptr;
    }
    auto* rec = static_cast<DARY*>(mtx_alloc(mtx, bytes));
    if (rec == nullptr) return nullptr;
    std::memset(static_cast<void*>(rec), 0, bytes);
    rec->mtx = mtx;
    rec->emtx = MTXID_BAD;
    rec->capacity = static_cast<int32_t>(cap);
    rec->used = 1;
    rec->esize = esize;
    rec->signature = DARY_SIGNATURE;
    return rec;
}

DARY* dary_record(const dval* cell) {
    check_array(cell);
    VRX_ASSERT(initialised(cell));
    auto* rec = static_cast<DARY*>(cell->ptrval.pval);
    VRX_ASSERT(rec != nullptr && rec->signature == DARY_SIGNATURE);
    return rec;
}

const dval* dary_proto(const dval* cell) {
    check_array(cell);
    if (initialised(cell)) return dary_record(cell)->slots;
    const auto* p = static_cast<const dval*>(cell->ptrval.pval);
    VRX_ASSERT(p != nullptr);
    return p;
}

int dary_init(dval* cell, int32_t hint) {
    check_array(cell);
    if (initialised(cell)) return 1;
    const dval* proto = dary_proto(cell);
    const bool comp = dval_get_basetype(proto) == BT_COMP;
    // The tools' profile has no composite kind.
    VRX_ASSERT(!(comp && vrx::value::tools_profile()));
    const int32_t esize = comp ? 1 + cpst_size(proto) : 1;
    if (hint < 0) hint = 0;
    DARY* rec = dary_create(cell->utlval, esize, hint);
    if (rec == nullptr) return 0;
    rec->proto = proto;
    if (!fill_slot0(rec, proto)) {
        if (rec->emtx != MTXID_BAD) mtx_close(rec->emtx);
        mtx_free(rec->mtx, rec);
        return 0;
    }
    dary_reset_range(rec, 1, rec->capacity - 1);
    set_initialised(cell, cell->utlval, rec, cell->header & dval::GENERIC);
    return 1;
}

int32_t dary_size(const dval* cell) {
    check_array(cell);
    return initialised(cell) ? dary_record(cell)->used - 1 : 0;
}

dval* dary_elem(dval* cell, int32_t index, int grow) {
    check_array(cell);
    if (!initialised(cell)) {
        if (!grow) {
            push(__LINE__, 4400);
            return nullptr;
        }
        if (static_cast<int64_t>(index) + 2 > INT32_MAX) {
            push(__LINE__, 4402);
            return nullptr;
        }
        if (!dary_init(cell, index)) return nullptr;
    }
    DARY* rec = dary_record(cell);
    if (index < 0) {
        push(__LINE__, 4402, 1);
        return nullptr;
    }
    if (grow) {
        if (static_cast<int64_t>(index) + 2 > INT32_MAX) {
            push(__LINE__, 4402);
            return nullptr;
        }
        if (index >= rec->used - 1) {
            rec = extend_to(cell, rec, index + 1);
            if (rec == nullptr) return nullptr;
        }
    } else if (index >= rec->used - 1) {
        push(__LINE__, 4401);
        return nullptr;
    }
    return dary_slot(rec, index + 1);
}

int dary_insert(dval* cell, int32_t index, dval* value) {
    check_array(cell);
    if (index < 0 || static_cast<int64_t>(index) + 2 > INT32_MAX) {
        push(__LINE__, 4402);
        return 0;
    }
    if (!initialised(cell) && !dary_init(cell, index)) return 0;
    DARY* rec = dary_record(cell);
    const int32_t count = rec->used - 1;
    const int32_t n = count > index ? count : index;
    if (static_cast<int64_t>(n) + 2 > INT32_MAX) {
        push(__LINE__, 4402);
        return 0;
    }
    // A value held in this array's own slots would move with growth.
    std::vector<dval> snap;
    const auto* lo = reinterpret_cast<const char*>(rec);
    const auto* at = reinterpret_cast<const char*>(value);
    if (at >= lo && at < reinterpret_cast<const char*>(dary_slot(rec, rec->capacity))) {
        const int32_t cells = dval_get_basetype(value) == BT_COMP && (value->header & dval::RELP)
                                  ? 1 + cpst_size(value)
                                  : 1;
        snap.assign(value, value + cells);
        value = snap.data();
    }
    rec = ensure_capacity(cell, rec, static_cast<int64_t>(n) + 2);
    if (rec == nullptr) return 0;
    if (count > index) {
        dval* from = dary_slot(rec, index + 1);
        dval* to = dary_slot(rec, index + 2);
        const int64_t cells = static_cast<int64_t>(count - index) * rec->esize;
        std::memmove(static_cast<void*>(to), from, cells_bytes(cells));
        vrx::value::note_moved(from, cells, to);
        rec->used = count + 2;
    } else {
        if (index > count && extend_to(cell, rec, index) == nullptr) return 0;
        rec->used = index + 2;
    }
    dval* slot = dary_slot(rec, index + 1);
    if (!fresh_slot(rec, index + 1) || !dutl_assign(slot, value, 1)) {
        remove_slot(rec, index);
        return 0;
    }
    return 1;
}

int dary_delete(int32_t mtx, dval* cell, int32_t index, dval* out) {
    check_array(cell);
    const int32_t count = dary_size(cell);
    if (index < 0 || index >= count) {
        push(__LINE__, 4402);
        return 0;
    }
    DARY* rec = dary_record(cell);
    dval* elem = dary_slot(rec, index + 1);
    vrx::value::note_gone(elem, rec->esize);
    // Without an output cell the element's storage stays in the element
    // context until the array is cleared or freed.
    if (out != nullptr && !dutl_move(mtx, elem, out)) return 0;
    remove_slot(rec, index);
    return 1;
}

int dary_clear(dval* cell) {
    check_array(cell);
    if (!initialised(cell)) return dary_init(cell, 0);
    DARY* rec = dary_record(cell);
    vrx::value::note_gone(dary_slot(rec, 1), static_cast<int64_t>(rec->used - 1) * rec->esize);
    int32_t last = rec->used - 1;
    if (rec->emtx != MTXID_BAD) {
        // Slot 0's own storage lives in the element context too: it is made
        // again from the interned prototype, and so are the templates.
        const dval* proto = rec->fresh ? interned(rec) : nullptr;
        if (rec->fresh && proto == nullptr) return 0;
        mtx_clear(rec->emtx);
        if (rec->fresh) {
            if (!fill_slot0(rec, proto)) return 0;
            last = rec->capacity - 1;
        }
    }
    dary_reset_range(rec, 1, last);
    rec->used = 1;
    return 1;
}

int dary_concat(const dval* src, dval* dst) {
    check_array(src);
    check_array(dst);
    if (!initialised(src)) {
        push(__LINE__, 4400);
        return 0;
    }
    DARY* s = dary_record(src);
    const int32_t count = s->used - 1;
    const int32_t esize = s->esize;
    // A shallow snapshot: the source may be the destination, whose record
    // moves as it grows; element storage itself never moves.
    const std::vector<dval> snap(dary_slot(s, 1),
                                 dary_slot(s, 1) + static_cast<ptrdiff_t>(count) * esize);
    if (!initialised(dst) && !dary_init(dst, count)) return 0;
    DARY* d = dary_record(dst);
    VRX_ASSERT(d->esize == esize);
    if (count == 0) return 1;
    const int32_t old_used = d->used;
    const int64_t need = static_cast<int64_t>(old_used) + count;
    if (need > INT32_MAX) {
        push(__LINE__, 4402);
        return 0;
    }
    d = ensure_capacity(dst, d, need);
    if (d == nullptr) return 0;
    dval* first = dary_slot(d, old_used);
    const int64_t ncells = static_cast<int64_t>(count) * esize;
    std::memcpy(static_cast<void*>(first), snap.data(), cells_bytes(ncells));
    if (d->owns) {
        for (int64_t k = 0; k < ncells; ++k) {
            dval* c = first + k;
            const bool header = dval_get_rawtype(c) == BT_COMP && !(c->header & dval::GENERIC);
            if (!header && !storage_kind(c)) continue;
            if (!header && holds_storage(c) &&
                !dutl_copy(d->emtx, &snap[static_cast<size_t>(k)], c)) {
                for (int64_t j = k; j < ncells; ++j) {
                    if (holds_storage(first + j) && storage_kind(first + j)) {
                        vrx::value::make_uninitialised(first + j);
                    }
                }
                dary_reset_range(d, old_used, static_cast<int32_t>(need - 1));
                return 0;
            }
            c->utlval = d->emtx;
        }
    }
    d->used = static_cast<int32_t>(need);
    return 1;
}

int dary_sort(dval* cell) {
    check_array(cell);
    if (!initialised(cell)) return 1;
    DARY* rec = dary_record(cell);
    const int32_t n = rec->used - 1;
    if (rec->esize != 1 || n < 2) return 1;
    // Bottom-up merge sort over indexes: every index stays in range and
    // comes out exactly once whatever the comparison answers. A result
    // other than -1 or 0 sorts the left element after the right one.
    std::vector<int32_t> idx(static_cast<size_t>(n));
    std::vector<int32_t> tmp(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) idx[static_cast<size_t>(i)] = i;
    const dval* elems = dary_slot(rec, 1);
    for (int32_t width = 1; width < n; width = width < n / 2 + 1 ? width * 2 : n) {
        for (int32_t lo = 0; lo < n; lo += 2 * width) {
            const int32_t mid = lo + width < n ? lo + width : n;
            const int32_t hi = mid + width < n ? mid + width : n;
            int32_t a = lo;
            int32_t b = mid;
            int32_t o = lo;
            while (a < mid && b < hi) {
                const int r = dutl_compare(elems + idx[static_cast<size_t>(a)],
                                           elems + idx[static_cast<size_t>(b)]);
                tmp[static_cast<size_t>(o++)] = (r == -1 || r == 0) ? idx[static_cast<size_t>(a++)]
                                                                    : idx[static_cast<size_t>(b++)];
            }
            while (a < mid) tmp[static_cast<size_t>(o++)] = idx[static_cast<size_t>(a++)];
            while (b < hi) tmp[static_cast<size_t>(o++)] = idx[static_cast<size_t>(b++)];
        }
        idx.swap(tmp);
    }
    std::vector<dval> sorted(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        sorted[static_cast<size_t>(i)] = elems[idx[static_cast<size_t>(i)]];
    std::memcpy(static_cast<void*>(dary_slot(rec, 1)), sorted.data(), cells_bytes(n));
    return 1;
}

int dary_join(int32_t mtx, const dval* cell, const dval* sep, dval* out) {
    check_array(cell);
    if (dary_elem_bt(cell) != BT_STRING) {
        push(__LINE__, 4405);
        return 0;
    }
    VRX_ASSERT(dval_get_rawtype(sep) == BT_STRING);
    const char* st = nullptr;
    int32_t sn = 0;
    c_text(sep, &st, &sn);
    std::string buf;
    const int32_t n = dary_size(cell);
    for (int32_t i = 0; i < n; ++i) {
        if (i > 0) buf.append(st, static_cast<size_t>(sn));
        const char* t = nullptr;
        int32_t len = 0;
        c_text(dary_slot(dary_record(cell), i + 1), &t, &len);
        buf.append(t, static_cast<size_t>(len));
        if (buf.size() > static_cast<size_t>(INT32_MAX - 8)) return 0;
    }
    dstr* s = dstr_create(mtx, nullptr, static_cast<int32_t>(buf.size()));
    if (s != nullptr && !buf.empty()) {
        s = dstr_append(mtx, s, buf.data(), static_cast<int32_t>(buf.size()));
    }
    if (s == nullptr) return 0;
    set_header(out, BT_STRING, dval::INIT | dval::ABSP);
    out->utlval = mtx;
    out->ptrval.word = 0;
    out->ptrval.pval = s;
    return 1;
}

uint32_t dary_elem_bt(const dval* cell) { return dval_get_basetype(dary_proto(cell)); }

int32_t dary_elem_mtx(const dval* cell) {
    check_array(cell);
    return initialised(cell) ? dary_record(cell)->emtx : MTXID_BAD;
}

int dary_reset_range(DARY* rec, int32_t first, int32_t last) {
    VRX_ASSERT(rec->signature == DARY_SIGNATURE);
    if (first < 1) first = 1;
    if (last > rec->capacity - 1) last = rec->capacity - 1;
    for (int32_t i = first; i <= last; ++i) copy_slot(rec, i, 0);
    return 1;
}

// ---- value halves ----

int dary_copy(int32_t mtx, const dval* src, dval* dst) {
    check_array(src);
    if (!initialised(src)) {
        set_header(dst, BT_ARRAY, src->header & (dval::ABSP | dval::GENERIC));
        dst->utlval = mtx;
        dst->ptrval.word = src->ptrval.word;
        return 1;
    }
    DARY* s = dary_record(src);
    const dval* proto = interned(s);
    if (proto == nullptr) return 0;
    set_header(dst, BT_ARRAY, (src->header & dval::GENERIC) | dval::ABSP);
    dst->utlval = mtx;
    dst->ptrval.word = 0;
    dst->ptrval.pval = const_cast<dval*>(proto);
    if (!dary_concat(src, dst)) {
        if (initialised(dst)) dary_free(dst);
        return 0;
    }
    return initialised(dst) ? 1 : dary_init(dst, 0);
}

int dary_assign(dval* dst, dval* src, int copy) {
    if (dst == src) return 1;
    check_array(src);
    const int32_t owner = dst->utlval != MTXID_BAD ? dst->utlval : src->utlval;
    const uint32_t keep = dst->header & dval::GENERIC;
    if (!initialised(src)) {
        // Read before the old value goes: the source may live inside it.
        const auto* proto = static_cast<const dval*>(src->ptrval.pval);
        if (initialised(dst)) dary_free(dst);
        set_header(dst, BT_ARRAY, keep | dval::ABSP);
        dst->utlval = owner;
        dst->ptrval.word = 0;
        dst->ptrval.pval = const_cast<dval*>(proto);
        return 1;
    }
    DARY* rec = dary_record(src);
    // Taking over a record into its own element storage would make it own
    // itself: that case copies.
    if (!copy && rec->emtx != MTXID_BAD && vrx::value::context_within(owner, rec->emtx)) copy = 1;
    if (copy) {
        // The copy is made first: the source may live inside the old value.
        dval fresh{};
        if (!dary_copy(owner, src, &fresh)) return 0;
        if (initialised(dst)) dary_free(dst);
        set_initialised(dst, owner, static_cast<DARY*>(fresh.ptrval.pval), keep);
        return 1;
    }
    const dval* proto = interned(rec);
    if (proto == nullptr || !reown(rec, owner)) return 0;
    set_uninitialised(src, proto);
    if (initialised(dst)) dary_free(dst);
    set_initialised(dst, owner, rec, keep);
    return 1;
}

int dary_move(int32_t mtx, dval* src, dval* dst) {
    check_array(src);
    if (!initialised(src)) {
        set_header(dst, BT_ARRAY, src->header & (dval::ABSP | dval::GENERIC));
        dst->utlval = mtx;
        dst->ptrval.word = src->ptrval.word;
        return 1;
    }
    DARY* rec = dary_record(src);
    VRX_ASSERT(rec->emtx == MTXID_BAD || !vrx::value::context_within(mtx, rec->emtx));
    const dval* proto = interned(rec);
    if (proto == nullptr || !reown(rec, mtx)) return 0;
    const uint32_t generic = src->header & dval::GENERIC;
    set_uninitialised(src, proto);
    set_initialised(dst, mtx, rec, generic);
    return 1;
}

int dary_free(dval* cell) {
    check_array(cell);
    if (!initialised(cell)) return 1;
    DARY* rec = dary_record(cell);
    const dval* proto = interned(rec);
    vrx::value::note_gone(dary_slot(rec, 1), static_cast<int64_t>(rec->used - 1) * rec->esize);
    if (rec->emtx != MTXID_BAD) mtx_close(rec->emtx);
    rec->signature = 0;
    mtx_free(rec->mtx, rec);
    set_uninitialised(cell, proto);
    return 1;
}

int dary_compare(const dval* a, const dval* b) {
    DARY* ra = dary_record(a);
    DARY* rb = dary_record(b);
    if (dval_get_basetype(ra->slots) != dval_get_basetype(rb->slots) || ra->esize != rb->esize ||
        ra->used != rb->used) {
        return 2;
    }
    for (int32_t i = 0; i < ra->used; ++i) {
        if (dutl_compare(dary_slot(ra, i), dary_slot(rb, i)) != 0) return 2;
    }
    return 0;
}

int dary_compatible(const dval* a, const dval* b) {
    return dutl_compatible(dary_proto(a), dary_proto(b));
}

int dary_dump(const dval* cell, int indent, FILE* stream) {
    if (!initialised(cell)) return 1;
    DARY* rec = dary_record(cell);
    std::fprintf(stream, "%*s asize = %d, esize = %d, amtx = %d (%d), emtx = %d (%d)\n",
                 (indent + 1) * 2, "", rec->used, rec->esize, rec->mtx, mtx_parent(rec->mtx),
                 rec->emtx, mtx_parent(rec->emtx));
    for (int32_t i = 0; i < rec->used; ++i) dutl_dump(dary_slot(rec, i), indent + 1, stream);
    return 1;
}

int32_t dary_data_size(const dval* cell) {
    DARY* rec = dary_record(cell);
    // Every slot of the capacity, slot 0 included. The templates are raw
    // copies of slot 0 and estimate alike: slot 0 is estimated once, or
    // nested prototypes would be estimated again at every level.
    const int64_t templates = 1 + static_cast<int64_t>(rec->capacity) - rec->used;
    int64_t total = 40 + templates * dutl_data_size(rec->slots);
    for (int32_t i = 1; i < rec->used && total <= INT32_MAX; ++i) {
        total += dutl_data_size(dary_slot(rec, i));
    }
    return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

dstr* dary_to_ascii(int32_t mtx, dstr* out, const dval* cell) {
    return write(mtx, out, cell, false);
}
dstr* dary_to_ascii_raw(int32_t mtx, dstr* out, const dval* cell) {
    return write(mtx, out, cell, true);
}

namespace vrx::value {

void array_type_suffix(const dval* cell, std::string& out) {
    out += '(';
    append_type_name(dary_proto(cell), out, false);
    out += ')';
}

// 'M' and the prototype, or 'm', the value count, ',', the element size and
// the values. Everything a peer can get wrong is checked before it is used:
// the numbers, the room they claim against the text left, each slot's size
// and each element's kind against the prototype.
const char* read_array(int32_t mtx, const char* p, const char* end, dval* cell, bool raw,
                       int depth) {
    if (*p++ == 'M') {
        dval proto{};
        p = read_value(mtx, p, end, &proto, raw, depth + 1);
        if (p == nullptr) return nullptr;
        const dval* interned_proto = dutl_intern_proto(&proto, nullptr);
        if (interned_proto == nullptr) return nullptr;
        set_header(cell, BT_ARRAY, dval::ABSP);
        cell->utlval = mtx;
        cell->ptrval.word = 0;
        cell->ptrval.pval = const_cast<dval*>(interned_proto);
        return p;
    }
    int32_t count = 0;
    int32_t esize = 0;
    p = read_count(p, end, &count);
    if (p != nullptr && (p >= end || *p != ',')) p = nullptr;
    if (p != nullptr) p = read_count(p + 1, end, &esize);
    if (p == nullptr || count < 1 || esize < 1 || esize > kMaxElemCells) {
        push(__LINE__, 4404);
        return nullptr;
    }
    // The tools read only one-cell elements, and refuse others quietly.
    if (esize > 1 && tools_profile()) return nullptr;
    // Every cell needs at least one character.
    if (static_cast<int64_t>(count) * esize > end - p) {
        push(__LINE__, 4404);
        return nullptr;
    }
    DARY* rec = dary_create(mtx, esize, count - 1);
    if (rec == nullptr) return nullptr;
    const int32_t emtx = mtx_open(__FILE__, __LINE__);
    if (emtx == MTXID_BAD) return nullptr;
    mtx_link(mtx, emtx);
    for (int32_t i = 0; i < count; ++i) {
        dval* slot = dary_slot(rec, i);
        if (p < end && (*p == 'p' || *p == 'P') && !tools_profile()) {
            int32_t cells = 0;
            if (!peek_composite_cells(p, end, &cells) || cells != esize) {
                push(__LINE__, 4404);
                return nullptr;
            }
            p = read_composite_inline(emtx, p, end, slot, esize, raw, depth + 1);
        } else if (esize != 1) {
            push(__LINE__, 4404);
            return nullptr;
        } else {
            p = read_value(emtx, p, end, slot, raw, depth + 1);
        }
        if (p == nullptr) return nullptr;
        if (i > 0 && !dutl_compatible(slot, rec->slots)) {
            push(__LINE__, 4404);
            return nullptr;
        }
    }
    rec->used = count;
    for (int32_t k = 0; k < esize; ++k) {
        if (storage_kind(rec->slots + k)) rec->owns = 1;
        if (holds_storage(rec->slots + k) && storage_kind(rec->slots + k)) rec->fresh = 1;
    }
    if (rec->owns) {
        rec->emtx = emtx;
    } else {
        // Nothing was allocated for the elements; their composite headers
        // name no context.
        mtx_close(emtx);
        if (esize > 1) {
            for (int32_t i = 0; i < count; ++i) dary_slot(rec, i)->utlval = MTXID_BAD;
        }
    }
    dary_reset_range(rec, count, rec->capacity - 1);
    set_initialised(cell, mtx, rec, 0);
    return p;
}

}  // namespace vrx::value

const char* dary_from_ascii(int32_t mtx, const char* p, const char* end, dval* cell) {
    return vrx::value::read_top(mtx, p, end, cell, false);
}

const char* dary_from_ascii_raw(int32_t mtx, const char* p, const char* end, dval* cell) {
    return vrx::value::read_top(mtx, p, end, cell, true);
}
