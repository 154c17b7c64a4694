// Operations on script values that dispatch on the base type: compare, copy,
// assign, move, free, compatibility, casts, type names, dumps, storage
// estimates, and the text form (hex and raw) that carries values to files,
// peers and table keys.
//
// Results follow the C contracts: 1 (TRUE) for success, 0 or nil for
// failure with a message pushed on the error stack where the text says so.
// The cast result cell and the type-name buffer are shared: valid until the
// next call of the same operation. Single-threaded by design.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/value/dval.h"

struct dstr;

// -1, 0, 1 for ordered kinds; 0 or 2 (equal, unequal) for the others.
int dutl_compare(const dval* a, const dval* b);
// Deep copy; payload storage in the context.
int dutl_copy(int32_t mtx, const dval* src, dval* dst);
// Assignment into an existing cell of the same kind, keeping its owner;
// with copy 0 the source's payload is taken over and the source loses it.
int dutl_assign(dval* dst, dval* src, int copy);
// The destination takes the source's payload, re-owned by the context.
int dutl_move(int32_t mtx, dval* src, dval* dst);
// Releases the payload storage of an initialised cell.
int dutl_free(dval* cell);
int dutl_compatible(const dval* a, const dval* b);
int dutl_is_type(const dval* cell, uint32_t bt, uint32_t sub);
// The converted cell (the cast result cell, a temporary, or the source
// itself), or nil.
dval* dutl_cast(int32_t mtx, dval* src, const dval* dsttype, int copy);
const char* dutl_type_name(const dval* cell);
int dutl_dump(const dval* cell, int indent, FILE* stream);
int32_t dutl_data_size(const dval* cell);

// ---- text form ----
// Appends the cell's text form to the record (created in the context when
// nil) and returns the record, which may have moved; nil on failure.
dstr* dutl_dval2asc(int32_t mtx, dstr* s, const dval* cell);
dstr* dutl_dval2asc_raw(int32_t mtx, dstr* s, const dval* cell);
// Reads one value from [text, end) into the cell, its storage allocated in
// the context; the position after the value, or nil with message 5300 or
// 5400. The reader never looks at or past end.
const char* dutl_asc2dval(int32_t mtx, const char* text, const char* end, dval* cell);
// The same for a NUL-terminated text.
const char* dutl_asc2dval(int32_t mtx, const char* text, dval* cell);
// Raw form: raw binaries may hold NUL bytes, so the end is always given.
const char* dutl_asc2dval_raw(int32_t mtx, const char* text, const char* end, dval* cell);

// Process-wide state of the dispatch.
struct DutlState {
    dval cast_result{};
    char type_name[512] = {};
    void reset_for_tests();
};
DutlState& dutl_state();
