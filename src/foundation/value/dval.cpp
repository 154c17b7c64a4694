// Value-cell primitives: field access, whole-cell writes, the interpreter's
// temporaries, the indented cell dump and the pointer-tracking hooks.
// Everything that interprets a payload by kind lives in dutl and its kinds.
#define VRX_MODULE_PATH "src/pel.obj/dval"
#include "foundation/value/dval.h"

#include <cinttypes>
#include <cstring>

#include "foundation/base/vrx_assert.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/decl.h"

namespace {

// Reads and writes value cells field by field without following their payloads, and passes
// pointer-tracking calls on to replaceable hooks. The temporaries, the hook table and the flag
// text buffer sit in one process-wide DvalState, set up on first use. Whole-cell writes build a
// fresh header through header_for, while the single-field setters mask their bits into the
// existing one and leave the rest alone. Copies are shallow, so a copied cell refers to the same
// storage as its source.
int default_track() { return 1; }
int default_move(const void*, const void*, const void*) { return 1; }
int default_invalidate(const void*, const void*) { return 1; }

constexpr dval_pointer_hooks kDefaultHooks{default_track, default_move, default_invalidate};

// Builds a header from nothing, which is why the slot bits come out zero. Type 11 with flags 1
// gives 0x0B010000; type 15 with no flags becomes void plus the generic mark, 0x11800000.
uint32_t header_for(uint32_t bt, uint32_t flags7) {
    VRX_ASSERT(bt <= BT_LAST);
    uint32_t h = (flags7 & 0x7Fu) << 16;
    if (bt == BT_GENERIC) {
        h |= (BT_VOID << dval::BT_SHIFT) | dval::GENERIC;
    } else {
        h |= bt << dval::BT_SHIFT;
    }
    return h;
}

}  // namespace

void DvalState::reset_for_tests() {
    std::memset(tmp, 0, sizeof tmp);
    nexttmp = 0;
    hooks = kDefaultHooks;
    flags_text[0] = '\0';
}

DvalState& dval_state() {
    // The initialiser runs once and installs the default hooks before anyone can call through the
    // table, whose pointers would otherwise be null.
    static DvalState st = [] {
        DvalState s;
        s.reset_for_tests();
        return s;
    }();
    return st;
}

uint32_t dval_get_basetype(const dval* c) {
    // The generic mark hides the kind held: a generic cell holding an integer reads as 15 here and
    // as 1 through dval_get_rawtype.
    return (c->header & dval::GENERIC) ? BT_GENERIC : c->header >> dval::BT_SHIFT;
}
uint32_t dval_get_rawtype(const dval* c) { return c->header >> dval::BT_SHIFT; }
uint32_t dval_get_flags(const dval* c) { return (c->header & dval::FLAGS_MASK) >> 16; }
int32_t dval_get_utlval(const dval* c) { return c->utlval; }
uint64_t dval_get_ptrval(const dval* c) { return c->ptrval.word; }
int dval_is_generic(const dval* c) { return (c->header & dval::GENERIC) != 0; }

int dval_set_basetype(dval* c, uint32_t bt) {
    VRX_ASSERT(bt <= BT_LAST);
    if (bt == BT_GENERIC) {
        c->header = (c->header & ~dval::BT_MASK) | (BT_VOID << dval::BT_SHIFT) | dval::GENERIC;
    } else {
        // The generic mark is left as it was, so storing type 1 in a generic cell changes its raw
        // type while dval_get_basetype still answers 15. Clearing the mark takes dval_set_generic.
        c->header = (c->header & ~dval::BT_MASK) | (bt << dval::BT_SHIFT);
    }
    return 1;
}

int dval_set_rawtype(dval* c, uint32_t bt) {
    // Any value that fits the top byte is accepted, even above BT_LAST; the dump prints such a
    // type as *bad*.
    VRX_ASSERT(bt <= 0xFF);
    c->header = (c->header & ~dval::BT_MASK) | (bt << dval::BT_SHIFT);
    return 1;
}

int dval_set_generic(dval* c, int on) {
    if (on) {
        c->header |= dval::GENERIC;
    } else {
        c->header &= ~dval::GENERIC;
    }
    return 1;
}

int dval_set_flags(dval* c, uint32_t flags7) {
    // The mask stops at bit 22, so the generic mark in bit 23 and the slot bits survive.
    c->header = (c->header & ~dval::FLAGS_MASK) | ((flags7 & 0x7Fu) << 16);
    return 1;
}

int dval_set_utlval(dval* c, int32_t utlval) {
    VRX_ASSERT(utlval >= 0);
    c->utlval = utlval;
    return 1;
}

int dval_set_ptrval(dval* c, uint64_t payload) {
    c->ptrval.word = payload;
    return 1;
}

int dval_set(dval* c, uint32_t bt, uint32_t flags7, int32_t utlval, uint64_t payload) {
    c->header = header_for(bt, flags7);
    c->utlval = utlval;
    // Writing the whole word also sets the upper half, which a store through a 4-byte member would
    // leave stale.
    c->ptrval.word = payload;
    return 1;
}

int dval_copy(const dval* src, dval* dst) {
    VRX_ASSERT(src != nullptr && dst != nullptr);
    *dst = *src;
    return 1;
}

int dval_copy_n(const dval* src, dval* dst, int n) {
    VRX_ASSERT(src != nullptr && dst != nullptr);
    if (n > 0) {
        // memmove allows the two runs to overlap, as when cells shift within one array. A zero or
        // negative n copies nothing.
        std::memmove(dst, src, static_cast<size_t>(n) * sizeof(dval));
    }
    return 1;
}

dval* dval_create(int32_t mtx, uint32_t bt, uint32_t flags7, int32_t utlval, uint64_t payload) {
    auto* c = static_cast<dval*>(mtx_alloc(mtx, sizeof(dval)));
    if (c == nullptr) {
        return nullptr;
    }
    dval_set(c, bt, flags7, utlval, payload);
    return c;
}

dval* dval_tmp(const dval* c) {
    DvalState& st = dval_state();
    int& dval_nexttmp = st.nexttmp;
    VRX_ASSERT(dval_nexttmp < MAX_TMP_DVALS);
    dval* t = &st.tmp[dval_nexttmp++];
    *t = *c;
    return t;
}

// Only the index goes back to zero. Pointers handed out earlier still point into the array, but
// later dval_tmp calls overwrite their cells.
void dval_tmp_reset() { dval_state().nexttmp = 0; }

const char* dval_flags_text(const dval* c) {
    // All four names together take 20 characters and a terminator, which fits the 32-byte buffer;
    // a new flag name must fit too.
    char* buf = dval_state().flags_text;
    buf[0] = '\0';
    if (c->header & dval::INIT) std::strcat(buf, "INIT ");
    if (c->header & dval::ABSP) std::strcat(buf, "ABSP ");
    if (c->header & dval::RELP) std::strcat(buf, "RELP ");
    if (c->header & dval::SINX) std::strcat(buf, "SINX ");
    if (buf[0] == '\0') std::strcpy(buf, "(none)");
    return buf;
}

int dval_dump_indent(const dval* c, int indent, FILE* stream) {
    const uint32_t raw = dval_get_rawtype(c);
    // The range test comes first so that a damaged header never reaches decl_bt_name with an
    // unknown type.
    const char* name = raw <= BT_LAST ? decl_bt_name(raw) : "*bad*";
    std::fprintf(stream, "%*s dval(0x%" PRIxPTR "): bt = %s%-8s mtx = %ld (%ld) flags = %s",
                 indent * 2, "", reinterpret_cast<uintptr_t>(c),
                 dval_is_generic(c) ? "generic " : "", name, static_cast<long>(c->utlval),
                 static_cast<long>(mtx_parent(c->utlval)), dval_flags_text(c));
    std::fprintf(stream, " ptrval = 0x%" PRIx64 "\n", c->ptrval.word);
    return 1;
}

void dval_set_pointer_hooks(const dval_pointer_hooks* hooks) {
    DvalState& st = dval_state();
    if (hooks == nullptr) {
        st.hooks = kDefaultHooks;
        return;
    }
    // Each missing entry falls back to its default, so a partial table may be installed and the
    // calls below need no null test. Entries from an earlier table are not kept.
    st.hooks.track = hooks->track ? hooks->track : default_track;
    st.hooks.move = hooks->move ? hooks->move : default_move;
    st.hooks.invalidate = hooks->invalidate ? hooks->invalidate : default_invalidate;
}

int dval_track_pointers() { return dval_state().hooks.track(); }

int dval_move_pointers(const void* old_first, const void* old_last, const void* new_first) {
    return dval_state().hooks.move(old_first, old_last, new_first);
}

int dval_invalidate_pointers(const void* first, const void* last) {
    return dval_state().hooks.invalidate(first, last);
}
