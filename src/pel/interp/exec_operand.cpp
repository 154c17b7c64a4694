// Operand decoding and pointer values: the four address-mode classes, the
// one pointer follow, the +OFF and +INX modifiers; pushing pointers, popping
// cells, and keeping absolute pointers valid by scanning the live stacks.
#define VRX_MODULE_PATH "src/pel/exec"
#include <cstdio>

#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/value/cpst.h"
#include "foundation/value/dary.h"
#include "foundation/value/dutl.h"
#include "foundation/value/tabl.h"
#include "pel/interp/exec_priv.h"
#include "pel/obj/link.h"

namespace {

// A cell marked generic is treated as a value even when its raw type is pointer, so it is never
// followed.
bool is_pointer(const dval* c) { return dval_get_rawtype(c) == BT_POINTER && !dval_is_generic(c); }

// The data cell a segment reference names in a module, resolving a data
// link of the running module first.
int seg_cell(OPND* d, XCON* x, int32_t objid, int32_t ref, bool via_link_allowed) {
    OSET* set = x->oset;
    // Only an instruction's own segment operand may go through a link. Pointers pass false,
    // because exec_push_pointer stores the target already resolved; one naming the link segment
    // fails below with R_SEG.
    if (oseg_ref_segid(ref) == OSID_LINK && via_link_allowed) {
        OSEG* links = omgr_seg(set, objid, OSID_LINK);
        LINK* l = links ? static_cast<LINK*>(oseg_elem_ref(links, ref)) : nullptr;
        if (l == nullptr) return exec_bad(x, R_SEG);
        if (link_get_linktype(l) != LT_DATA) return exec_bad(x, R_LINK);
        // A link made earlier holds only while its target module is present with the generation
        // noted in the link. Otherwise it is linked again before use.
        if (!link_is_linked(l) || l->generation != omgr_generation(set, link_target_module(l)) ||
            omgr_module(set, link_target_module(l)) == nullptr) {
            if (!exec_link_data(set, objid, l)) return 0;
        }
        // The target is read after the possible relinking. From here objid and ref name the
        // target, and d receives them, so a pointer pushed from d names the data itself and not
        // the link.
        objid = link_target_module(l);
        ref = link_target_loc(l);
    }
    if (oseg_ref_segid(ref) != OSID_DVAL) return exec_bad(x, R_SEG);
    if (omgr_module(set, objid) == nullptr) return exec_bad(x, R_GONE);
    OSEG* data = omgr_seg(set, objid, OSID_DVAL);
    if (data == nullptr) return 0;
    dval* c = static_cast<dval*>(oseg_elem_ref(data, ref));
    if (c == nullptr) return exec_bad(x, R_SEG);
    d->loc = OL_SEGMENT;
    d->cell = c;
    d->objid = objid;
    d->segref = ref;
    return 1;
}

int stack_cell(OPND* d, XCON* x, int32_t idx) {
    if (idx < 0 || idx >= x->stk->depth) return exec_bad(x, R_STK);
    d->loc = OL_STACK;
    d->cell = &x->stk->cells[idx];
    d->stkidx = idx;
    return 1;
}

// Follows a pointer cell once.
int follow(OPND* d, XCON* x) {
    dval* c = d->cell;
    if (!is_pointer(c)) return 1;
    // Exactly one of the three bits must be set; none or a combination falls through to R_PTR.
    const uint32_t f = c->header & (dval::RELP | dval::SINX | dval::ABSP);
    if (f == dval::RELP) {
        // A relative pointer counts from its own cell, so it has a meaning only on the stack: in
        // cell 7, rel -3 names cell 4.
        if (d->loc != OL_STACK) return exec_bad(x, R_PTR);
        if (!stack_cell(d, x, d->stkidx + c->ptrval.rel)) return 0;
    } else if (f == dval::SINX) {
        // The module's generation must still match the one in the pointer, or the reference would
        // reach into a module that has since been replaced.
        if (!exec_sinx_current(x->oset, c)) return exec_bad(x, R_GONE);
        if (!seg_cell(d, x, c->utlval, c->ptrval.ival, false)) return 0;
    } else if (f == dval::ABSP) {
        if (c->ptrval.pval == nullptr) {
            emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 4308);
            return 0;
        }
        d->loc = OL_ABSOLUTE;
        d->cell = static_cast<dval*>(c->ptrval.pval);
    } else {
        return exec_bad(x, R_PTR);
    }
    // One follow is the limit. A second pointer is an error, so a chain or a cycle of pointers
    // cannot keep the decoder busy.
    if (is_pointer(d->cell)) return exec_bad(x, R_PTR2);
    return 1;
}

int member(OPND* d, XCON* x, uint32_t m) {
    dval* c = d->cell;
    if (dval_get_rawtype(c) != BT_COMP || dval_is_generic(c) || !(c->header & dval::INIT))
        return exec_bad(x, R_OFF);
    if (c->header & dval::RELP) {
        // Inline: the body follows the cell.
        const int32_t rel = c->ptrval.rel;
        dval* body = c + rel;
        if (d->loc == OL_STACK) {
            // The head of the body has to lie on the live stack before its count is read below.
            if (d->stkidx + rel < 0 || d->stkidx + rel >= x->stk->depth) return exec_bad(x, R_OFF);
        }
        const int32_t n = body->ptrval.ival;
        // Cell 0 of a body holds the count, itself included, so members run from 1 to n - 1: a
        // count of 4 admits 1, 2 and 3.
        if (m < 1 || static_cast<int32_t>(m) >= n) return exec_bad(x, R_OFF);
        if (d->loc == OL_STACK) {
            // The count is only what the body claims, so the member is also held against the stack
            // depth.
            if (d->stkidx + rel + static_cast<int32_t>(m) >= x->stk->depth)
                return exec_bad(x, R_OFF);
            return stack_cell(d, x, d->stkidx + rel + static_cast<int32_t>(m));
        }
        if (d->loc == OL_SEGMENT) {
            OSEG* data = omgr_seg(x->oset, d->objid, OSID_DVAL);
            // The reference moves along with the cell, so that a pointer pushed later names the
            // member: index 10 with rel 1 and member 2 gives index 13.
            const int32_t idx = oseg_ref_index(d->segref) + rel + static_cast<int32_t>(m);
            if (data == nullptr || idx >= data->used) return exec_bad(x, R_OFF);
            d->segref = (OSID_DVAL << 16) | idx;
        } else {
            d->loc = OL_ABSOLUTE;
        }
        d->cell = body + m;
        return 1;
    }
    if (!(c->header & dval::ABSP) || c->ptrval.pval == nullptr) return exec_bad(x, R_OFF);
    // A body held apart has the same layout as an inline one, with the count in cell 0.
    dval* body = static_cast<dval*>(c->ptrval.pval);
    if (m < 1 || static_cast<int32_t>(m) >= body->ptrval.ival) return exec_bad(x, R_OFF);
    d->loc = OL_ABSOLUTE;
    d->cell = body + m;
    return 1;
}

int indexed(OPND* d, XCON* x, uint32_t admode, int uninit) {
    dval* c = d->cell;
    const uint32_t raw = dval_get_rawtype(c);
    if (dval_is_generic(c) || (raw != BT_ARRAY && raw != BT_TABLE)) return exec_bad(x, R_INX);
    if (exec_avail(x) < 1) return exec_bad(x, R_CELLS);
    // The key is the top stack cell or what it points to; the container was already found through
    // the address mode.
    dval* key = exec_deref(x, exec_top(x));
    if (key == nullptr) return 0;
    dval* elem = nullptr;
    if (raw == BT_ARRAY) {
        if (dval_get_basetype(key) != BT_INTEGER || !(key->header & dval::INIT))
            return exec_bad(x, R_INDEX);
        // uninit is handed on to the library: a method that only reads must not bring an element
        // into being.
        elem = dary_elem(c, key->ptrval.ival, uninit);
    } else {
        if (!(key->header & dval::INIT)) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4300);
            return 0;
        }
        // The key may be an element of this table: adding the entry moves
        // the storage it sits in, so the lookup works on a copy of the cell
        // (its payload does not move).
        const dval k = *key;
        // A new entry's key is assigned to a cell of the key kind; the value
        // library asserts that a record kind takes only its own kind.
        if (uninit) {
            const dval* kp = tabl_key_proto(c);
            const uint32_t kb = dval_get_basetype(kp);
            const bool record = kb == BT_STRING || kb == BT_BINARY || kb == BT_ARRAY ||
                                kb == BT_TABLE || kb == BT_COMP;
            if (record && dval_get_rawtype(&k) != kb) return exec_bad(x, R_KIND);
        }
        elem = tabl_lookup(c, &k, uninit);
    }
    if (elem == nullptr) return 0;
    // The key goes only after the lookup, which reads it, and a failed lookup leaves it on the
    // stack. AMF_NP keeps it there after success too.
    if (!(admode & AMF_NP)) exec_pop_cells(x->stk, 1);
    // The element lives in the container's own storage, so only an absolute address can name it;
    // exec_move_pointers adjusts such pointers when storage moves.
    d->loc = OL_ABSOLUTE;
    d->cell = elem;
    return 1;
}

// The order is fixed: the pointer is followed first, +OFF picks a member of what it named, and
// +INX indexes that member. The initialised check comes last because it concerns the final cell,
// not the pointer or container on the way.
int finish(OPND* d, XCON* x, uint32_t admode, uint32_t mode, int pop, int uninit, bool direct_stk) {
    const dval* before = d->cell;
    if (!follow(d, x)) return 0;
    if ((admode & AMF_OFF) && !member(d, x, mode)) return 0;
    if ((admode & AMF_INX) && !indexed(d, x, admode, uninit)) return 0;
    // An unchanged cell address means that no pointer or modifier led elsewhere. Frame and segment
    // operands pass direct_stk as false and so stay references to the live cell.
    const bool plain = direct_stk && d->cell == before;
    if (!uninit && !(d->cell->header & dval::INIT)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4300);
        return 0;
    }
    if (plain) {
        const int32_t idx = d->stkidx;
        // The operand moves to a temporary, because once its stack cell is popped the next push
        // reuses that slot.
        d->cell = dval_tmp(d->cell);
        d->tmp = 1;
        // exec_stack_operand can name any cell, and only the top one can be popped by lowering the
        // depth.
        if (pop && idx == x->stk->depth - 1) {
            // Cells below fbase are not this frame's working cells, so a pop may not reach them.
            if (idx < x->fbase) return exec_bad(x, R_CELLS);
            // The cell is dropped without exec_free_cell, since the temporary still uses its
            // payload; exec_note_popped is told of that temporary instead.
            x->stk->depth--;
            exec_note_popped(d->cell);
        }
    }
    return 1;
}

}  // namespace

int exec_operand(OPND* d, XCON* x, const INST* i, int pop, int uninit) {
    *d = OPND{};
    d->objid = x->objid;
    d->stkidx = -1;
    const uint32_t admode = inst_admode(i);
    const uint32_t mode = inst_mode(i);
    const int32_t w = inst_operand(i);
    // Bits 4 to 6 of the address mode select the class: 0x25 gives 2. The AMF_ modifiers are
    // tested separately in finish.
    switch ((admode >> 4) & 7u) {
        case AMT_IMMEDIATE: {
            const bool ok =
                (mode >= BT_INTEGER && mode <= BT_FLOAT) || mode == BT_GENERIC || mode == BT_VOID;
            // For an immediate the mode field is the base type of the value; for the other classes
            // it is the member number used by +OFF.
            if (!ok) return exec_bad(x, R_IMM);
            dval c{};
            dval_set(&c, mode, dval::INIT >> 16, MTXID_BAD, static_cast<uint32_t>(w));
            d->loc = OL_IMMEDIATE;
            d->cell = dval_tmp(&c);
            d->tmp = 1;
            return 1;
        }
        case AMT_STACK: {
            // Stack operands count down from the top: at depth 10, 0 is cell 9 and 3 is cell 6. A
            // negative operand means the top.
            const int32_t n = w < 0 ? 0 : w;
            if (n >= x->stk->depth) return exec_bad(x, R_STK);
            if (!stack_cell(d, x, x->stk->depth - 1 - n)) return 0;
            return finish(d, x, admode, mode, pop && n == 0, uninit, true);
        }
        case AMT_FRAME: {
            // The sum is made in 64 bits so that an extreme operand cannot wrap into range.
            // Arguments lie just below fbase: with fbase 20 and 3 arguments, -3 names cell 17, the
            // lowest allowed.
            const int64_t idx = static_cast<int64_t>(x->fbase) + w;
            if (idx < x->fbase - x->nargs || idx >= x->stk->depth) return exec_bad(x, R_FRM);
            if (!stack_cell(d, x, static_cast<int32_t>(idx))) return 0;
            return finish(d, x, admode, mode, 0, uninit, false);
        }
        case AMT_SEGMENT:
            if (!seg_cell(d, x, x->objid, w, true)) return 0;
            return finish(d, x, admode, mode, 0, uninit, false);
        default:
            return exec_bad(x, R_MODE);
    }
}

int exec_row_operand(OPND* d, XCON* x, const INST* i) {
    const exec_row& row = exec_rows[inst_opcode(i)];
    // The opcode's row decides: D_READ lets a plain top cell be popped, D_UNINIT admits an
    // uninitialised operand.
    return exec_operand(d, x, i, (row.flags & D_READ) != 0, (row.flags & D_UNINIT) != 0);
}

int exec_stack_operand(OPND* d, XCON* x, int32_t ptr, int pop, int uninit) {
    *d = OPND{};
    d->objid = x->objid;
    // XSTKPTR_BAD stands for the top cell. On an empty stack that gives -1, which stack_cell
    // refuses.
    const int32_t idx = ptr == XSTKPTR_BAD ? x->stk->depth - 1 : xstk_index(ptr);
    if (!stack_cell(d, x, idx)) return 0;
    return finish(d, x, 0, 0, pop, uninit, true);
}

namespace {

dval* deref_once(XCON* x, dval* cell) {
    const uint32_t f = cell->header & (dval::RELP | dval::SINX | dval::ABSP);
    if (f == dval::RELP) {
        dval* base = x->stk->cells;
        const int64_t idx = (cell - base) + static_cast<int64_t>(cell->ptrval.rel);
        // The offset counts from the pointer's own cell, so that cell must be on this context's
        // live stack, as must the cell it names.
        if (cell < base || cell >= base + x->stk->depth || idx < 0 || idx >= x->stk->depth) {
            exec_bad(x, R_PTR);
            return nullptr;
        }
        return base + idx;
    }
    if (f == dval::SINX) {
        if (!exec_sinx_current(x->oset, cell)) {
            exec_bad(x, R_GONE);
            return nullptr;
        }
        // The OPND is scratch here: only the cell is wanted, not its location.
        OPND d{};
        if (!seg_cell(&d, x, cell->utlval, cell->ptrval.ival, false)) return nullptr;
        return d.cell;
    }
    if (f == dval::ABSP) {
        if (cell->ptrval.pval == nullptr) {
            emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 4308);
            return nullptr;
        }
        return static_cast<dval*>(cell->ptrval.pval);
    }
    exec_bad(x, R_PTR);
    return nullptr;
}

}  // namespace

// Follows a pointer once; a pointer still a pointer after it (a member or
// element holding one) would reach the value library as a value.
dval* exec_deref(XCON* x, dval* cell) {
    if (!is_pointer(cell)) return cell;
    dval* c = deref_once(x, cell);
    if (c != nullptr && is_pointer(c)) {
        exec_bad(x, R_PTR2);
        return nullptr;
    }
    return c;
}

dval exec_sinx_pointer(OSET* set, int32_t objid, int32_t segref) {
    dval p{};
    dval_set(&p, BT_POINTER, (dval::INIT | dval::SINX) >> 16, MTXID_BAD, 0);
    p.utlval = objid;
    // The generation fills the upper half of the word and the segment reference the lower:
    // generation 2 with reference 5 gives 0x200000005. exec_sinx_current compares the upper half.
    p.ptrval.word =
        (static_cast<uint64_t>(omgr_generation(set, objid)) << 32) | static_cast<uint32_t>(segref);
    return p;
}

int exec_sinx_current(OSET* set, const dval* p) {
    return omgr_module(set, p->utlval) != nullptr &&
           static_cast<uint32_t>(p->ptrval.word >> 32) == omgr_generation(set, p->utlval);
}

int exec_push_pointer(XCON* x, const OPND* d, int reg) {
    (void)reg;  // every absolute pointer is found by the stack scan
    dval p{};
    switch (d->loc) {
        case OL_STACK:
            dval_set(&p, BT_POINTER, (dval::INIT | dval::RELP) >> 16, MTXID_BAD, 0);
            p.ptrval.word = 0;
            // The pointer will itself sit at index depth, so the distance is taken from there:
            // target 4 at depth 7 gives -3, and following it from cell 7 leads back to 4.
            p.ptrval.rel = d->stkidx - x->stk->depth;
            break;
        case OL_SEGMENT:
            p = exec_sinx_pointer(x->oset, d->objid, d->segref);
            break;
        case OL_ABSOLUTE:
            dval_set(&p, BT_POINTER, (dval::INIT | dval::ABSP) >> 16, MTXID_BAD, 0);
            p.ptrval.pval = d->cell;
            break;
        default:
            // An immediate has no place that a pointer could name.
            return exec_bad(x, R_MODE);
    }
    return exec_push(x, &p) != nullptr;
}

int exec_pop_cells(XSTK* s, int32_t n) {
    VRX_ASSERT(n >= 0 && n <= s->depth);
    // Each cell's storage is released, from the top down, while it is still within the depth.
    for (int32_t k = 0; k < n; ++k) exec_free_cell(&s->cells[s->depth - 1 - k]);
    s->depth -= n;
    return 1;
}

int exec_track_pointers() { return 1; }

int exec_move_pointers(const void* old_first, const void* old_last, const void* new_first) {
    if (old_first == new_first) return 1;
    // Every live stack is scanned, since a pointer into the moved range may sit on the stack of
    // another context.
    for (XSTK* s = xstk_live(); s != nullptr; s = s->next)
        xstk_move_pointers(s, old_first, old_last, new_first);
    return 1;
}

int exec_invalidate_pointers(const void* first, const void* last) {
    for (XSTK* s = xstk_live(); s != nullptr; s = s->next) {
        const int n = xstk_invalidate_pointers(s, first, last);
        // One line is printed for each pointer invalidated, so a stack with none prints nothing.
        for (int k = 0; k < n; ++k)
            std::fputs("exec: invalidating pointer due to global data modification\n", stdout);
    }
    return 1;
}
