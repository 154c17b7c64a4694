// Dynamic arrays: the record behind array values, its operations and the
// array halves of the value operations and of the text form.
//
// An uninitialised array cell has ABSP and points at its interned element
// prototype; an initialised one has INIT and ABSP and points at a DARY
// record in the cell's owner context. Slot 0 holds the prototype, slots 1 to
// used - 1 the elements, the rest are templates (raw copies of slot 0 that
// are never freed or assigned through). A slot is esize cells: 1, or for a
// composite element its RELP header followed by the inline body.
//
// Elements whose kind owns storage keep it in the element context, a child
// of the owner context. Growth may move the record: operations that grow
// store the new address in the cell. Before element storage moves or goes
// away the pointer hooks of dval are called (byte ranges, ends included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "foundation/value/dval.h"

struct dstr;

inline constexpr uint32_t DARY_SIGNATURE = 0x44415259;

struct DARY {
    int32_t mtx;         // owner context: holds this record
    int32_t emtx;        // element context, MTXID_BAD when elements own nothing
    int32_t capacity;    // slots, slot 0 included
    int32_t used;        // elements + 1
    int32_t esize;       // cells per slot
    int32_t owns;        // some cell of the element kind owns storage
    uint32_t signature;  // DARY_SIGNATURE
    int32_t fresh;       // slot 0 holds storage: elements coming into use get deep copies
    const dval* proto;   // the interned prototype, nil until first needed
    int64_t pad;         // keeps the slots 16-byte aligned
    dval slots[];
};
static_assert(offsetof(DARY, slots) % 16 == 0, "array slots are 16-byte aligned");

// New record with capacity max(hint + 1, 4) and no elements; the slots are
// zero. Nil on failure (4402 when the capacity cannot be counted in 32 bits).
DARY* dary_create(int32_t mtx, int32_t esize, int32_t hint);
// Initialises an uninitialised array from its prototype (an initialised one
// is left alone). FALSE on allocation failure.
int dary_init(dval* cell, int32_t hint);
int32_t dary_size(const dval* cell);
// The element's first cell, or nil with 4400, 4401 or 4402. With grow the
// array is initialised and extended to hold the index.
dval* dary_elem(dval* cell, int32_t index, int grow);
// Inserts a copy of the value at the index (index = size appends).
int dary_insert(dval* cell, int32_t index, dval* value);
// Removes the element, moving its value into out (in the context) when given.
int dary_delete(int32_t mtx, dval* cell, int32_t index, dval* out);
int dary_clear(dval* cell);
// Appends copies of the source's elements (the source may be the destination).
int dary_concat(const dval* src, dval* dst);
// Sorts one-cell elements ascending by the value comparison; 2 sorts as
// greater, and the result stays memory-safe whatever the comparison answers.
int dary_sort(dval* cell);
// The string elements joined with the separator's text, as a string value
// made in the context.
int dary_join(int32_t mtx, const dval* cell, const dval* sep, dval* out);
uint32_t dary_elem_bt(const dval* cell);
int32_t dary_elem_mtx(const dval* cell);
// Overwrites slots first..last with the prototype (raw template copies).
int dary_reset_range(DARY* rec, int32_t first, int32_t last);

// The record of an initialised array cell (signature checked).
DARY* dary_record(const dval* cell);
// Slot i's first cell.
inline dval* dary_slot(DARY* rec, int32_t i) {
    return rec->slots + static_cast<ptrdiff_t>(i) * rec->esize;
}
// The element prototype's first cell: slot 0, or the interned prototype.
const dval* dary_proto(const dval* cell);

// ---- value halves ----
int dary_copy(int32_t mtx, const dval* src, dval* dst);
int dary_assign(dval* dst, dval* src, int copy);
int dary_move(int32_t mtx, dval* src, dval* dst);
int dary_free(dval* cell);
int dary_compare(const dval* a, const dval* b);
int dary_compatible(const dval* a, const dval* b);
int dary_dump(const dval* cell, int indent, FILE* stream);
int32_t dary_data_size(const dval* cell);

// ---- text form ----
// Writers: out nil makes a new record in the context. Readers: arrays only,
// though the label is not checked (any but 'M' is the initialised form);
// nil with 4404 for a missing or malformed text, the cell then an
// uninitialised void.
dstr* dary_to_ascii(int32_t mtx, dstr* out, const dval* cell);
dstr* dary_to_ascii_raw(int32_t mtx, dstr* out, const dval* cell);
const char* dary_from_ascii(int32_t mtx, const char* p, const char* end, dval* cell);
const char* dary_from_ascii_raw(int32_t mtx, const char* p, const char* end, dval* cell);
