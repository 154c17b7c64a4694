// The value stack of one call from C: 65535 cells reserved once at a fixed
// address (committed as they are used), so cells never move and a pointer
// to a stack cell stays valid while its instruction pushes. Stacks are
// reused through a free list; the live ones are listed for the pointer scan.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"

inline constexpr uint32_t XSTK_SIGNATURE = 0x5853544b;
inline constexpr int32_t XSTK_MAXCELLS = 65535;
inline constexpr int32_t XSTKPTR_BAD = -1;

struct XSTK {
    MTXID mtx;
    dval* cells;
    int32_t depth;
    uint32_t signature;
    XSTK* next;  // free list, or the live list
    XSTK* prev;
};

// A stack that goes back to the free list when mtx closes; nil on failure.
XSTK* xstk_create(MTXID mtx);
// 1, or 0 with 1200 when n cells do not fit.
int xstk_push(XSTK* s, const dval* cells, int32_t n);
dval* xstk_push_void(XSTK* s);  // nil with 1200
int xstk_pop(XSTK* s, int32_t n);
int xstk_set_depth(XSTK* s, int32_t depth);
int32_t xstk_depth(const XSTK* s);
int32_t xstk_next_ptr(const XSTK* s);
dval* xstk_from_top(XSTK* s, int32_t n);
dval* xstk_top(XSTK* s);
int32_t xstk_top_ptr(const XSTK* s);
int32_t xstk_ptr_add(const XSTK* s, int32_t ptr, int32_t delta);
dval* xstk_cell(XSTK* s, int32_t ptr, int32_t delta);
int xstk_store(XSTK* s, int32_t ptr, const dval* cell);
int32_t xstk_ptr_diff(int32_t a, int32_t b);
int xstk_ptr_below(int32_t index, int32_t ptr);
int xstk_free(XSTK* s);
int xstk_dump(XSTK* s, int32_t n, FILE* out);
// The stack pointer word of a cell index, and back.
inline int32_t xstk_ptr(int32_t index) { return (8 << 16) | index; }
inline int32_t xstk_index(int32_t ptr) { return ptr & 0xFFFF; }
// Moves every absolute pointer cell of the stack into [old_first, old_last].
int xstk_move_pointers(XSTK* s, const void* old_first, const void* old_last, const void* new_first);
// Resets every absolute pointer cell into [first, last]; the number reset.
int xstk_invalidate_pointers(XSTK* s, const void* first, const void* last);

// The live stacks, newest first.
XSTK* xstk_live();
int32_t xstk_live_count();
