// Composite values: bodies, their deep copies, the composite halves of the
// value operations and of the text form, and the casts of a composite to an
// array, a table or another composite type.
//
// A body is flat: members are visited with cpst_next, which steps over a
// nested member's inline body. Every reader checks a body's size (1 to 998
// cells) before it allocates, and a nested member must fit in what remains
// of its enclosing body.
#define VRX_MODULE_PATH "src/pel/cpst"
#include "foundation/value/cpst.h"

#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/vrx_assert.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dary.h"
#include "foundation/value/dstr.h"
#include "foundation/value/dutl.h"
#include "foundation/value/dutl_kind.h"
#include "foundation/value/dutl_priv.h"
#include "foundation/value/tabl.h"

namespace {

using vrx::value::holds_storage;
using vrx::value::set_header;
using vrx::value::storage_kind;

void push(int line, int msgno) { vrx::value::push_error(VRX_MODULE_PATH, line, msgno); }

// Recognises a composite stored inside another body: its header cell is followed directly by its
// own count cell and members. Stepping, copying and sizing all rely on this test to know that
// further cells belong to the header.
bool inline_header(const dval* c) {
    return dval_get_rawtype(c) == BT_COMP && !(c->header & dval::GENERIC) &&
           (c->header & (dval::INIT | dval::RELP)) == (dval::INIT | dval::RELP);
}

// Deep copy of the n cells of a body into dst (fresh memory): one block
// copy, then every storage-owning member is copied again into ctx and
// every nested header is owned by ctx. On failure nothing is left shared
// with the source and the copies made are freed.
bool copy_cells(int32_t ctx, const dval* src, dval* dst, int32_t n) {
    // Cell 0 is the count and needs only the block copy. The loop then runs over every cell,
    // nested ones included, so members of inner composites are deep-copied without recursion into
    // their bodies.
    std::memcpy(static_cast<void*>(dst), src, static_cast<size_t>(n) * sizeof(dval));
    for (int32_t k = 1; k < n; ++k) {
        dval* c = dst + k;
        if (dval_get_rawtype(c) == BT_COMP && !(c->header & dval::GENERIC)) {
            VRX_ASSERT(inline_header(c));
            // The body offset is relative to the header, so it is still right after the block
            // copy; only the owner has to change.
            c->utlval = ctx;
            continue;
        }
        if (!storage_kind(c)) continue;
        if (!dutl_copy(ctx, src + k, c)) {
            // Cells from k on still hold the source's pointers and must be forgotten, not freed,
            // while those before k are real copies. With n = 5 and a failure at k = 3, cells 3 and
            // 4 are reset and cells 1 and 2 are freed.
            for (int32_t j = k; j < n; ++j) {
                if (holds_storage(dst + j)) vrx::value::make_uninitialised(dst + j);
            }
            for (int32_t j = 1; j < k; ++j) {
                if (holds_storage(dst + j)) dutl_free(dst + j);
            }
            return false;
        }
    }
    return true;
}

// ---- text form ----

const char* read_members(int32_t mtx, const char* p, const char* end, dval* body, int32_t n,
                         bool raw, int depth) {
    // The index counts cells, not members. For an integer followed by a composite of two integers,
    // n is 6: the count cell, the integer, then four cells for the nested header, its count and
    // its two members.
    int32_t i = 1;
    while (i < n) {
        if (p < end && (*p == 'p' || *p == 'P') && !vrx::value::tools_profile()) {
            int32_t cells = 0;
            // The nested size is checked against the cells left before anything is written, so an
            // inner count cannot run past the enclosing body.
            if (!vrx::value::peek_composite_cells(p, end, &cells) || cells > n - i) {
                push(__LINE__, 4902);
                return nullptr;
            }
            p = vrx::value::read_composite_inline(mtx, p, end, body + i, n - i, raw, depth + 1);
            i += cells;
        } else {
            p = vrx::value::read_value(mtx, p, end, body + i, raw, depth + 1);
            i += 1;
        }
        if (p == nullptr) return nullptr;
    }
    return p;
}

// The count cell is an ordinary integer cell whose value includes itself, so an empty composite
// has n = 1. It belongs to no context.
void set_body_header(dval* body, int32_t n) {
    set_header(body, BT_INTEGER, dval::INIT);
    body->utlval = MTXID_BAD;
    body->ptrval.word = static_cast<uint32_t>(n);
}

// The number of members (each composite member counting once).
int32_t member_count(const dval* body) {
    int32_t count = 0;
    const dval* end = body + body->ptrval.ival;
    for (const dval* m = body + 1; m < end; m = cpst_next(m)) ++count;
    return count;
}

// ---- casts ----

dval* cast_to_comp(int32_t mtx, dval* src, const dval* dsttype, int copy) {
    const dval* sb = cpst_body(src);
    const dval* tb = cpst_body(dsttype);
    const int32_t n = sb->ptrval.ival;
    if (n != tb->ptrval.ival) {
        push(__LINE__, 4900);
        return nullptr;
    }
    // Compares cell by cell, nested headers and their count cells included, and starts harmlessly
    // at the outer count cell, which is an integer on both sides.
    for (int32_t i = 0; i < n; ++i) {
        if (dval_get_basetype(sb + i) != dval_get_basetype(tb + i)) {
            push(__LINE__, 4901);
            return nullptr;
        }
    }
    // Without a copy the caller gets the source cell itself back, not a temporary, so freeing the
    // result frees the source.
    if (!copy) return src;
    dval* t = dval_tmp(src);
    if (!cpst_copy_body(mtx, src, t, nullptr)) return nullptr;
    return t;
}

// The interned prototype of an array type cell.
const dval* array_type_proto(const dval* type) {
    // An uninitialised array type cell carries its prototype directly in the pointer. An
    // initialised one points to storage, so the prototype is fetched from there and interned.
    if (!(type->header & dval::INIT)) return static_cast<const dval*>(type->ptrval.pval);
    return dutl_intern_proto(dary_proto(type), nullptr);
}

dval* cast_to_array(int32_t mtx, dval* src, const dval* dsttype) {
    const dval* proto = array_type_proto(dsttype);
    if (proto == nullptr) return nullptr;
    const dval* body = cpst_body(src);
    const dval* end = body + body->ptrval.ival;
    // Composite elements would need slots of the member's size: refused.
    if (dval_get_basetype(proto) == BT_COMP) {
        push(__LINE__, 4403);
        return nullptr;
    }
    // All members are checked before the temporary array is made, so a type mismatch leaves
    // nothing to free.
    for (const dval* m = body + 1; m < end; m = cpst_next(m)) {
        if (!dutl_compatible(m, proto)) {
            push(__LINE__, 4403);
            return nullptr;
        }
    }
    dval* t = dval_tmp(dsttype);
    set_header(t, BT_ARRAY, dval::ABSP);
    t->utlval = mtx;
    t->ptrval.word = 0;
    // Until dary_init runs, the cell has the form of an uninitialised array: no INIT flag, and the
    // prototype in the pointer. This is the same form array_type_proto reads.
    t->ptrval.pval = const_cast<dval*>(proto);
    if (!dary_init(t, member_count(body))) return nullptr;
    int32_t i = 0;
    for (dval* m = const_cast<dval*>(body) + 1; m < end; m = cpst_next(m), ++i) {
        dval* e = dary_elem(t, i, 1);
        // Elements are assigned with copying, so the source composite keeps its members and
        // remains usable after the cast.
        if (e == nullptr || !dutl_assign(e, m, 1)) {
            dutl_free(t);
            return nullptr;
        }
    }
    return t;
}

// Returns two adjacent cells, the key prototype at index 0 and the value prototype at index 1, as
// both the checks and the table set-up in cast_to_table expect.
const dval* table_type_protos(const dval* type) {
    if (!(type->header & dval::INIT)) return static_cast<const dval*>(type->ptrval.pval);
    return dutl_intern_proto(tabl_key_proto(type), tabl_value_proto(type));
}

bool fits_table(const dval* member, const dval* proto) {
    // Kinds other than composites are matched by base type alone.
    if (dval_get_basetype(member) != dval_get_basetype(proto)) return false;
    // An inline composite must have its slot's exact shape.
    return dval_get_basetype(proto) != BT_COMP || dutl_compatible(member, proto);
}

dval* cast_to_table(int32_t mtx, dval* src, const dval* dsttype) {
    const dval* body = cpst_body(src);
    const dval* end = body + body->ptrval.ival;
    // Members are read as key, value, key, value. The even count also guarantees that cpst_next of
    // a key lands on a member and not on the end of the body.
    if (member_count(body) % 2 != 0) {
        push(__LINE__, 4502);
        return nullptr;
    }
    const dval* pair = table_type_protos(dsttype);
    if (pair == nullptr) return nullptr;
    for (const dval* m = body + 1; m < end; m = cpst_next(m)) {
        const dval* v = cpst_next(m);
        if (!fits_table(m, &pair[0]) || !fits_table(v, &pair[1])) {
            push(__LINE__, 4503);
            return nullptr;
        }
        // Stepping onto the value here and past it in the loop header advances one pair per round.
        m = v;
    }
    dval* t = dval_tmp(dsttype);
    set_header(t, BT_TABLE, dval::ABSP);
    t->utlval = mtx;
    t->ptrval.word = 0;
    t->ptrval.pval = const_cast<dval*>(pair);
    if (!tabl_init(t)) return nullptr;
    for (dval* m = const_cast<dval*>(body) + 1; m < end; m = cpst_next(m)) {
        dval* v = cpst_next(m);
        dval* slot = tabl_lookup(t, m, 1);
        if (slot == nullptr || !dutl_assign(slot, v, 1)) {
            dutl_free(t);
            return nullptr;
        }
        // Moves on by a whole pair, as in the checking loop above.
        m = v;
    }
    return t;
}

}  // namespace

namespace vrx::value {

// Reads the count without advancing the caller's pointer. The result adds the header cell and the
// count cell to the cells named in the text, so p2 needs 4.
bool peek_composite_cells(const char* p, const char* end, int32_t* cells) {
    int32_t k = 0;
    if (p >= end || read_count(p + 1, end, &k) == nullptr || k > CPST_MAX_CELLS - 1) return false;
    *cells = k + 2;
    return true;
}

const char* read_composite_inline(int32_t mtx, const char* p, const char* end, dval* cells,
                                  int32_t room, bool raw, int depth) {
    // Nested text makes read_members and this function call each other, so the depth limit bounds
    // the use of the stack.
    if (depth > kMaxTextDepth) {
        push(__LINE__, 5300);
        return nullptr;
    }
    int32_t ncells = 0;
    if (!peek_composite_cells(p, end, &ncells) || ncells > room) {
        push(__LINE__, 4902);
        return nullptr;
    }
    int32_t k = 0;
    // peek_composite_cells has already read this same count successfully, so the result needs no
    // second check.
    p = read_count(p + 1, end, &k);
    const int32_t n = ncells - 1;
    // Every member takes at least one character.
    if (n - 1 > end - p) {
        push(__LINE__, 4902);
        return nullptr;
    }
    set_header(cells, BT_COMP, dval::INIT | dval::RELP);
    cells->utlval = mtx;
    // The word doubles as the relative offset of the body: 1 places it in the cell right after the
    // header.
    cells->ptrval.word = 1;
    set_body_header(cells + 1, n);
    return read_members(mtx, p, end, cells + 1, n, raw, depth);
}

}  // namespace vrx::value

dval* cpst_body(const dval* cell) {
    VRX_ASSERT(dval_get_rawtype(cell) == BT_COMP && (cell->header & dval::INIT) &&
               (cell->header & (dval::ABSP | dval::RELP)));
    // A relative body is found from the address of the cell itself, so such a header works only
    // where its body follows it; copying the header cell alone to another place would make it
    // point at unrelated cells.
    const dval* b = (cell->header & dval::RELP) ? cell + cell->ptrval.rel
                                                : static_cast<const dval*>(cell->ptrval.pval);
    VRX_ASSERT(b != nullptr && dval_get_rawtype(b) == BT_INTEGER && b->ptrval.ival >= 1 &&
               b->ptrval.ival <= CPST_MAX_CELLS);
    return const_cast<dval*>(b);
}

int32_t cpst_size(const dval* cell) { return cpst_body(cell)->ptrval.ival; }

const dval* cpst_next(const dval* cell) {
    // Skips the header and its whole body. A nested composite of two integers at index 2 has a
    // size of 3, so the next member is at index 2 + 1 + 3 = 6.
    if (inline_header(cell)) return cell + 1 + cpst_size(cell);
    return cell + 1;
}

dval* cpst_next(dval* cell) { return const_cast<dval*>(cpst_next(static_cast<const dval*>(cell))); }

// With existing set, the cells are written there: it must have room for the source's n cells, and
// what it held before is overwritten without being freed. Otherwise a new block is allocated in
// mtx, and dst takes the source's GENERIC flag.
int cpst_copy_body(int32_t mtx, const dval* src, dval* dst, dval* existing) {
    const dval* sb = cpst_body(src);
    const int32_t n = sb->ptrval.ival;
    if (existing != nullptr) {
        if (existing != sb && !copy_cells(mtx, sb, existing, n)) return 0;
        // An inline destination keeps its relative offset and owner, and only its flags are
        // refreshed.
        if (dst->header & dval::RELP) {
            set_header(dst, BT_COMP, (dst->header & dval::GENERIC) | dval::INIT | dval::RELP);
            return 1;
        }
        set_header(dst, BT_COMP, (dst->header & dval::GENERIC) | dval::INIT | dval::ABSP);
        dst->utlval = mtx;
        dst->ptrval.word = 0;
        dst->ptrval.pval = existing;
        return 1;
    }
    auto* body = static_cast<dval*>(mtx_alloc(mtx, static_cast<size_t>(n) * sizeof(dval)));
    if (body == nullptr) return 0;
    if (!copy_cells(mtx, sb, body, n)) {
        // copy_cells has already released the members it copied, so only the block itself is left
        // to free.
        mtx_free(mtx, body);
        return 0;
    }
    set_header(dst, BT_COMP, (src->header & dval::GENERIC) | dval::INIT | dval::ABSP);
    dst->utlval = mtx;
    dst->ptrval.word = 0;
    dst->ptrval.pval = body;
    return 1;
}

int cpst_free(dval* cell, int free_body) {
    if (!(cell->header & dval::INIT)) return 1;
    dval* body = cpst_body(cell);
    const int32_t n = body->ptrval.ival;
    // An inline body lies directly behind its header, so the range reported starts at the header
    // and is one cell longer.
    if (cell->header & dval::RELP) {
        vrx::value::note_gone(cell, 1 + static_cast<int64_t>(n));
    } else {
        vrx::value::note_gone(body, n);
    }
    // The count cell is skipped and every later cell is visited, so members of nested composites
    // are released here as well.
    for (int32_t k = 1; k < n; ++k) {
        if (holds_storage(body + k)) dutl_free(body + k);
    }
    // An inline body is part of the enclosing block and cannot be freed by itself. With free_body
    // 0, the block and its count stay in place for cpst_assign to write over.
    if (free_body && !(cell->header & dval::RELP) && (cell->header & dval::ABSP)) {
        mtx_free(cell->utlval, body);
        set_header(cell, BT_COMP, cell->header & dval::GENERIC);
        cell->ptrval.word = 0;
    }
    return 1;
}

// ---- value halves ----

int cpst_copy(int32_t mtx, const dval* src, dval* dst) {
    return cpst_copy_body(mtx, src, dst, nullptr);
}

// The copy argument is ignored, because a composite is always deep-copied and the source stays
// whole.
int cpst_assign(dval* dst, dval* src, int) {
    if (dst == src) return 1;
    VRX_ASSERT(dval_get_rawtype(src) == BT_COMP);
    const uint32_t keep = dst->header & dval::GENERIC;
    if (!(dst->header & dval::INIT)) {
        const int32_t owner = dst->utlval != MTXID_BAD ? dst->utlval : src->utlval;
        if (!cpst_copy_body(owner, src, dst, nullptr)) return 0;
        // cpst_copy_body has put the source's GENERIC flag into the header, and this puts the
        // destination's own back.
        dst->header = (dst->header & ~dval::GENERIC) | keep;
        return 1;
    }
    const dval* sb = cpst_body(src);
    dval* db = cpst_body(dst);
    const int32_t n = sb->ptrval.ival;
    // An initialised destination is written in place, so both bodies must have the same number of
    // cells. The caller has to make sure of that beforehand.
    VRX_ASSERT(db->ptrval.ival == n);
    if (db == sb) return 1;
    // The copy is made before the old members go: the source may be one of
    // them, or live in their storage.
    std::vector<dval> fresh(static_cast<size_t>(n));
    // A failure here leaves the destination unchanged, as its members have not been released yet.
    if (!copy_cells(dst->utlval, sb, fresh.data(), n)) return 0;
    cpst_free(dst, 0);
    // The block copy hands the storage owned by the fresh cells over to the destination body.
    std::memcpy(static_cast<void*>(db), fresh.data(), static_cast<size_t>(n) * sizeof(dval));
    set_header(dst, BT_COMP, dst->header);
    return 1;
}

// Moving costs a full deep copy followed by the release of the source, not a change of owner. If
// the copy fails, the source is untouched.
int cpst_move(int32_t mtx, dval* src, dval* dst) {
    if (!cpst_copy_body(mtx, src, dst, nullptr)) return 0;
    cpst_free(src, 1);
    return 1;
}

// Gives 0 for equal and 2 for different, with no ordering between composites.
int cpst_compare(const dval* a, const dval* b) {
    const dval* ba = cpst_body(a);
    const dval* bb = cpst_body(b);
    const int32_t n = ba->ptrval.ival;
    if (n != bb->ptrval.ival) return 2;
    // Equal so far means equal shapes, so both walks stay in step.
    for (int32_t i = 1; i < n; i = static_cast<int32_t>(cpst_next(ba + i) - ba)) {
        if (dutl_compare(ba + i, bb + i) != 0) return 2;
    }
    return 0;
}

int cpst_compatible(const dval* a, const dval* b) {
    // Only an initialised composite has a body to compare; images may hold
    // others, at any depth of a prototype.
    const auto has_body = [](const dval* c) {
        return dval_get_rawtype(c) == BT_COMP && (c->header & dval::INIT) &&
               (c->header & (dval::ABSP | dval::RELP));
    };
    // Two composites without bodies are not compatible with each other either, since there is no
    // shape to compare.
    if (!has_body(a) || !has_body(b)) return 0;
    const dval* ba = cpst_body(a);
    const dval* bb = cpst_body(b);
    const int32_t n = ba->ptrval.ival;
    if (n != bb->ptrval.ival) return 0;
    // The step is taken from the first body only. It fits the second as well because a nested
    // member has to be compatible in shape before the walk moves past it.
    for (int32_t i = 1; i < n; i = static_cast<int32_t>(cpst_next(ba + i) - ba)) {
        if (!dutl_compatible(ba + i, bb + i)) return 0;
    }
    return 1;
}

dval* cpst_cast(int32_t mtx, dval* src, const dval* dsttype, int copy) {
    const uint32_t to = dval_get_basetype(dsttype);
    // Only this cast heeds the copy argument; the array and table casts build a new value each
    // time.
    if (to == BT_COMP) return cast_to_comp(mtx, src, dsttype, copy);
    if (to == BT_ARRAY) return cast_to_array(mtx, src, dsttype);
    if (to == BT_TABLE) return cast_to_table(mtx, src, dsttype);
    VRX_ASSERT(!"cast of a composite to this kind");
    return nullptr;
}

int cpst_dump(const dval* cell, int indent, FILE* stream) {
    if (!(cell->header & dval::INIT)) return 1;
    const dval* body = cpst_body(cell);
    const dval* end = body + body->ptrval.ival;
    // The count cell is printed first, as an ordinary integer, and then the members at the same
    // indent.
    dutl_dump(body, indent + 1, stream);
    for (const dval* m = body + 1; m < end; m = cpst_next(m)) dutl_dump(m, indent + 1, stream);
    return 1;
}

int32_t cpst_data_size(const dval* cell) {
    const dval* body = cpst_body(cell);
    const int32_t n = body->ptrval.ival;
    int64_t total = DVAL_RECORD_SIZE;
    // Every cell once: a nested header counts as a plain cell, its body's
    // cells are counted where they stand.
    for (int32_t k = 0; k < n; ++k) {
        // A nested header measured as a whole composite would include its body, whose cells this
        // loop also visits, and they would be counted twice.
        total += inline_header(body + k) ? DVAL_RECORD_SIZE : dutl_data_size(body + k);
    }
    return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

namespace vrx::value {

void composite_type_suffix(const dval* cell, std::string& out) {
    // An uninitialised composite has no body to list, so its type name gets no suffix at all.
    if (!(cell->header & dval::INIT)) return;
    const dval* body = cpst_body(cell);
    const dval* end = body + body->ptrval.ival;
    out += '(';
    for (const dval* m = body + 1; m < end; m = cpst_next(m)) {
        if (m != body + 1) out += ',';
        vrx::value::append_type_name(m, out, false);
    }
    out += ')';
}

dstr* write_composite(int32_t mtx, dstr* out, const dval* cell, bool raw) {
    VRX_ASSERT(cell->header & dval::INIT);
    const dval* body = cpst_body(cell);
    const int32_t n = body->ptrval.ival;
    // The number written is the count of cells after the count cell, not the count of members: an
    // integer plus a composite of two integers starts with p5, and the nested one with p2.
    // peek_composite_cells depends on this to know how much room is needed.
    const std::string head = "p" + std::to_string(n - 1);
    out = dstr_append(mtx, out, head.data(), static_cast<int32_t>(head.size()));
    const dval* prev = nullptr;
    // A failed append turns out into nil, which ends the loop and is passed on to the caller.
    for (const dval* m = body + 1; out != nullptr && m < body + n; m = cpst_next(m)) {
        out = write_next(mtx, out, prev, m, raw);
        prev = m;
    }
    return out;
}

// Stand-alone read: the body is allocated in the context.
const char* read_composite(int32_t mtx, const char* p, const char* end, dval* cell, bool raw,
                           int depth) {
    int32_t k = 0;
    const char* q = read_count(p + 1, end, &k);
    // The last test needs at least one character of text per cell, so a large count in front of a
    // short text is refused before any memory is allocated.
    if (q == nullptr || k > CPST_MAX_CELLS - 1 || k > end - q) {
        push(__LINE__, 4902);
        return nullptr;
    }
    const int32_t n = k + 1;
    auto* body = static_cast<dval*>(mtx_alloc(mtx, static_cast<size_t>(n) * sizeof(dval)));
    if (body == nullptr) return nullptr;
    // Zeroed cells give the body a defined state while the members are being filled in one after
    // another.
    std::memset(static_cast<void*>(body), 0, static_cast<size_t>(n) * sizeof(dval));
    set_body_header(body, n);
    q = read_members(mtx, q, end, body, n, raw, depth);
    if (q == nullptr) return nullptr;
    // The cell is changed only after every member has been read, so a failed read leaves it as it
    // was.
    set_header(cell, BT_COMP, dval::INIT | dval::ABSP);
    cell->utlval = mtx;
    cell->ptrval.word = 0;
    cell->ptrval.pval = body;
    return q;
}

}  // namespace vrx::value
