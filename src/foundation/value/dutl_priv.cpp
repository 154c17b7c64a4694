// Glue between the value modules and the core runtime (the error push, the
// run-time profile, the bounded number reader of the text form) and the
// helpers the containers share: storage tests, the pointer hooks over runs
// of cells with the containers nested in them, and the key-writing switch.
#include "foundation/value/dutl_priv.h"

#include <climits>

#include "foundation/base/profile.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/cpst.h"
#include "foundation/value/dary.h"
#include "foundation/value/dutl.h"
#include "foundation/value/tabl.h"

namespace vrx::value {

// Reads bounded numbers, tests and resets cells, and tells the pointer hooks when runs of cells
// move or go away. Move and release reports do nothing while dval_track_pointers answers zero.
// note_gone and nested_gone call each other, so one report also covers containers inside
// containers; they read the records to find nested storage, so the report must come before that
// storage is freed. The key-writing switch lives in the shared dutl_state, where the text writer
// consults it.
void push_error(const char* path, int line, int msgno, int sev) {
    emi_push(sev, path, line, 0, msgno);
}

bool tools_profile() { return vrx_tools_profile(); }

const char* read_count(const char* p, const char* end, int32_t* value) {
    if (p >= end || *p < '0' || *p > '9') return nullptr;
    int64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        // Once v passes INT32_MAX it stops growing, so the int64 cannot overflow, but digits are
        // still consumed and the caller resumes after the whole run. For 99999999999, v stops at
        // 9999999999 and the result is 2147483647.
        if (v <= INT32_MAX) v = v * 10 + (*p - '0');
        ++p;
    }
    *value = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
    return p;
}

bool storage_kind(const dval* c) {
    if (c->header & dval::GENERIC) return true;
    const uint32_t bt = dval_get_rawtype(c);
    return bt == BT_STRING || bt == BT_ARRAY || bt == BT_TABLE || bt == BT_BINARY;
}

void make_uninitialised(dval* c) {
    if (c->header & dval::GENERIC) {
        set_header(c, BT_VOID, dval::GENERIC);
        c->ptrval.word = 0;
        return;
    }
    const uint32_t raw = dval_get_rawtype(c);
    const void* proto = nullptr;
    if (c->header & dval::INIT) {
        // The prototype is fetched through the payload before that is cleared, so the emptied
        // container still knows its element type.
        if (raw == BT_ARRAY && c->ptrval.pval != nullptr) {
            proto = static_cast<const DARY*>(c->ptrval.pval)->proto;
        } else if (raw == BT_TABLE && c->ptrval.pval != nullptr) {
            proto = static_cast<const TABL*>(c->ptrval.pval)->protos;
        }
    } else if (raw == BT_ARRAY || raw == BT_TABLE) {
        return;  // already uninitialised, its prototype kept
    }
    // ABSP without INIT marks a payload that points to a prototype rather than to a record.
    set_header(c, raw, proto != nullptr ? dval::ABSP : 0);
    c->ptrval.word = 0;
    c->ptrval.pval = const_cast<void*>(proto);
}

void note_moved_addr(uintptr_t old_first, int64_t n, const dval* new_first) {
    if (n <= 0 || reinterpret_cast<uintptr_t>(new_first) == old_first) return;
    if (!dval_track_pointers()) return;
    // The hooks take inclusive byte ranges: two cells from 0x1000 end at 0x101F.
    const uintptr_t last = old_first + static_cast<uintptr_t>(n) * sizeof(dval) - 1;
    dval_move_pointers(reinterpret_cast<const void*>(old_first),
                       reinterpret_cast<const void*>(last), new_first);
}

void note_moved(const dval* old_first, int64_t n, const dval* new_first) {
    note_moved_addr(reinterpret_cast<uintptr_t>(old_first), n, new_first);
}

namespace {

// The element storage of the containers a cell holds.
void nested_gone(const dval* c) {
    if (!(c->header & dval::INIT) || !(c->header & dval::ABSP) || c->ptrval.pval == nullptr) {
        return;
    }
    const uint32_t raw = dval_get_rawtype(c);
    if (raw == BT_ARRAY) {
        DARY* r = dary_record(c);
        // Slots count from 1 and used is one past the last. With used 4 and esize 2, slots 1 to 3
        // give 6 cells; with used 1 the count is 0 and note_gone returns at once.
        note_gone(dary_slot(r, 1), static_cast<int64_t>(r->used - 1) * r->esize);
    } else if (raw == BT_TABLE) {
        const TABL* t = tabl_record(c);
        nested_gone(&t->keys);
        nested_gone(&t->values);
    } else if (raw == BT_COMP) {
        const dval* body = cpst_body(c);
        // The first body cell holds the body's length in cells, itself included.
        note_gone(body, body->ptrval.ival);
    }
}

}  // namespace

void note_gone(const dval* first, int64_t n) {
    if (n <= 0 || !dval_track_pointers()) return;
    dval_invalidate_pointers(first, reinterpret_cast<const char*>(first + n) - 1);
    for (int64_t k = 0; k < n; ++k) nested_gone(first + k);
}

bool context_within(int32_t ctx, int32_t inner) {
    // The walk climbs from ctx through its parents, so ctx counts as within itself.
    for (int32_t id = ctx; id != MTXID_BAD; id = mtx_parent(id)) {
        if (id == inner) return true;
    }
    return false;
}

// Saving the earlier value lets scopes nest: an inner destructor puts back true, and only the
// outermost restores what was there before.
KeyWriting::KeyWriting() : saved_(dutl_state().key_writing) { dutl_state().key_writing = true; }
KeyWriting::~KeyWriting() { dutl_state().key_writing = saved_; }
bool writing_key() { return dutl_state().key_writing; }

}  // namespace vrx::value
