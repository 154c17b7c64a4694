// The value stacks: one reserved mapping each, a free list and the list of
// live stacks that the pointer scan walks.
#define VRX_MODULE_PATH "src/pel/xstk"
#include "pel/interp/xstk.h"

#include <sys/mman.h>

#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"

namespace {

// Live and free stacks share the same next links, so a stack is on exactly one of the two lists at
// a time. xstk_create moves it to the head of live, and xstk_free moves it back to the head of
// free. The prev link is used only on the live list.
struct XstkState {
    XSTK* free = nullptr;
    XSTK* live = nullptr;
    int32_t nlive = 0;
};

XstkState& st() {
    static XstkState s;
    return s;
}

void check(const XSTK* s) { VRX_ASSERT(s != nullptr && s->signature == XSTK_SIGNATURE); }

// A stack without prev is the head, so the live pointer itself must move on. This has to run
// before xstk_free reuses next for the free list, or the rest of the live list would be lost.
void unlink_live(XSTK* s) {
    if (s->prev)
        s->prev->next = s->next;
    else
        st().live = s->next;
    if (s->next) s->next->prev = s->prev;
    s->next = s->prev = nullptr;
    --st().nlive;
}

void release(void* arg) { xstk_free(static_cast<XSTK*>(arg)); }

// The scans below rewrite only cells that pass all three tests. Any other cell is left alone, even
// if its bits happen to fall inside the scanned range.
bool is_abs_pointer(const dval* c) {
    return dval_get_rawtype(c) == BT_POINTER && !dval_is_generic(c) && (c->header & dval::ABSP);
}

}  // namespace

XSTK* xstk_create(MTXID mtx) {
    XSTK* s = st().free;
    if (s != nullptr) {
        // A reused stack keeps its mapping and its old cell contents. Setting depth to 0 below is
        // what makes those cells count as gone.
        st().free = s->next;
    } else {
        void* mem = ::mmap(nullptr, sizeof(dval) * XSTK_MAXCELLS, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mem == MAP_FAILED) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4310);
            return nullptr;
        }
        s = new XSTK{};
        s->cells = static_cast<dval*>(mem);
    }
    s->mtx = mtx;
    s->depth = 0;
    s->signature = XSTK_SIGNATURE;
    s->prev = nullptr;
    s->next = st().live;
    if (st().live) st().live->prev = s;
    st().live = s;
    ++st().nlive;
    // With MTXID_BAD no close callback is registered, so the stack stays live until someone calls
    // xstk_free.
    if (mtx != MTXID_BAD && !mtx_on_close(mtx, release, s)) {
        xstk_free(s);
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 4310);
        return nullptr;
    }
    return s;
}

int xstk_free(XSTK* s) {
    check(s);
    unlink_live(s);
    // Clearing the signature makes check fail for a stale pointer until xstk_create hands the
    // stack out again. The mapping is not unmapped.
    s->signature = 0;
    s->depth = 0;
    s->next = st().free;
    st().free = s;
    return 1;
}

int xstk_push(XSTK* s, const dval* cells, int32_t n) {
    check(s);
    // Comparing n with the room left avoids the overflow that depth + n could have. At depth
    // 65530, 5 cells fit and 6 are refused, with nothing copied.
    if (n < 0 || n > XSTK_MAXCELLS - s->depth) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1200);
        return 0;
    }
    for (int32_t i = 0; i < n; ++i) s->cells[s->depth + i] = cells[i];
    s->depth += n;
    return 1;
}

dval* xstk_push_void(XSTK* s) {
    check(s);
    if (s->depth >= XSTK_MAXCELLS) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 1200);
        return nullptr;
    }
    dval* c = &s->cells[s->depth++];
    dval_set(c, BT_VOID, 0, MTXID_BAD, 0);
    return c;
}

int xstk_pop(XSTK* s, int32_t n) {
    check(s);
    VRX_ASSERT(n >= 0 && n <= s->depth);
    s->depth -= n;
    return 1;
}

int xstk_set_depth(XSTK* s, int32_t depth) {
    check(s);
    VRX_ASSERT(depth >= 0 && depth <= XSTK_MAXCELLS);
    s->depth = depth;
    return 1;
}

int32_t xstk_depth(const XSTK* s) {
    check(s);
    return s->depth;
}

int32_t xstk_next_ptr(const XSTK* s) { return xstk_ptr(xstk_depth(s)); }

dval* xstk_from_top(XSTK* s, int32_t n) {
    check(s);
    // n counts down from the top: at depth 5, n = 0 is cell 4 and n = 4 is cell 0. An empty stack
    // fails the assertion.
    VRX_ASSERT(n >= 0 && s->depth - n > 0);
    return &s->cells[s->depth - 1 - n];
}

dval* xstk_top(XSTK* s) { return xstk_from_top(s, 0); }

int32_t xstk_top_ptr(const XSTK* s) {
    check(s);
    VRX_ASSERT(s->depth > 0);
    return xstk_ptr(s->depth - 1);
}

int32_t xstk_ptr_add(const XSTK* s, int32_t ptr, int32_t delta) {
    // XSTKPTR_BAD stands for the current top. At depth 5 with delta -1 the base is 4 and the
    // result names cell 3.
    const int32_t base = ptr == XSTKPTR_BAD ? xstk_depth(s) - 1 : xstk_index(ptr);
    return xstk_ptr(base + delta);
}

dval* xstk_cell(XSTK* s, int32_t ptr, int32_t delta) {
    const int32_t i = xstk_index(xstk_ptr_add(s, ptr, delta));
    // On an empty stack, XSTKPTR_BAD with delta 0 gives index -1, which masks to 65535 and fails
    // the upper bound here.
    VRX_ASSERT(i >= 0 && i < s->depth);
    return &s->cells[i];
}

int xstk_store(XSTK* s, int32_t ptr, const dval* cell) {
    *xstk_cell(s, ptr, 0) = *cell;
    return 1;
}

int32_t xstk_ptr_diff(int32_t a, int32_t b) { return xstk_index(a) - xstk_index(b); }

int xstk_ptr_below(int32_t index, int32_t ptr) {
    // True when index is at or above the cell ptr names: for ptr at cell 3, index 3 and 4 give 1
    // and index 2 gives 0. XSTKPTR_BAD sets no bound.
    return ptr == XSTKPTR_BAD || index >= xstk_index(ptr);
}

int xstk_dump(XSTK* s, int32_t n, FILE* out) {
    check(s);
    // Zero, a negative count or one beyond the depth means the whole stack. The top cell is
    // printed last.
    if (n <= 0 || n > s->depth) n = s->depth;
    std::fprintf(out, "Top %d stack entries are:\n", n);
    for (int32_t i = s->depth - n; i < s->depth; ++i) {
        const dval* c = &s->cells[i];
        std::fprintf(out, "  [%d] bt = %u%s uval = %d flags = %s ptrval = 0x%llx\n", i,
                     dval_get_rawtype(c), dval_is_generic(c) ? " generic" : "", c->utlval,
                     dval_flags_text(c), static_cast<unsigned long long>(c->ptrval.word));
    }
    return 1;
}

int xstk_move_pointers(XSTK* s, const void* old_first, const void* old_last,
                       const void* new_first) {
    if (old_first == new_first) return 1;
    const auto lo = reinterpret_cast<uintptr_t>(old_first);
    const auto hi = reinterpret_cast<uintptr_t>(old_last);
    const auto to = reinterpret_cast<uintptr_t>(new_first);
    for (int32_t i = 0; i < s->depth; ++i) {
        dval* c = &s->cells[i];
        if (!is_abs_pointer(c)) continue;
        const auto p = reinterpret_cast<uintptr_t>(c->ptrval.pval);
        // Keeps the offset within the block, and old_last itself still counts as inside. With
        // old_first 0x1000 and new_first 0x5000, a cell holding 0x1010 becomes 0x5010.
        if (p >= lo && p <= hi) c->ptrval.pval = reinterpret_cast<void*>(p - lo + to);
    }
    return 1;
}

int xstk_invalidate_pointers(XSTK* s, const void* first, const void* last) {
    const auto lo = reinterpret_cast<uintptr_t>(first);
    const auto hi = reinterpret_cast<uintptr_t>(last);
    int n = 0;
    for (int32_t i = 0; i < s->depth; ++i) {
        dval* c = &s->cells[i];
        if (!is_abs_pointer(c)) continue;
        const auto p = reinterpret_cast<uintptr_t>(c->ptrval.pval);
        // A cell that is already null is neither rewritten nor counted, even when the range starts
        // at 0.
        if (p >= lo && p <= hi && p != 0) {
            c->ptrval.word = 0;
            ++n;
        }
    }
    return n;
}

XSTK* xstk_live() { return st().live; }
int32_t xstk_live_count() { return st().nlive; }
