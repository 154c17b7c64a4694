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
#include <string>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"

struct dstr;
struct HTBL;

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
// Whether dutl_cast has a conversion between the two kinds (it asserts
// on the others).
int dutl_cast_exists(const dval* src, const dval* dsttype);
// "array(table(integer,string))"; shared text valid until the next call.
const char* dutl_type_name(const dval* cell);
int dutl_dump(const dval* cell, int indent, FILE* stream);
int32_t dutl_data_size(const dval* cell);

// ---- arrays from and to plain lists ----
// An array of strings from a nil-terminated list of texts, in the context.
int dutl_array_from_strings(int32_t mtx, const char* const* texts, dval* cell);
// An array of the scalar kind (1 to 11, or 15 for integers held as
// generic) from 32-bit words; the list ends at a word whose 32 bits are all
// 0 (so -0.0 does not end a float list).
int dutl_array_from_scalars(int32_t mtx, const uint32_t* words, uint32_t bt, dval* cell);
// Lists allocated in the context; count (optional) receives the number of
// elements. Nil on allocation failure.
char** dutl_array_to_strings(int32_t mtx, const dval* cell, int32_t* count);
void** dutl_array_to_ptrs(int32_t mtx, const dval* cell, int32_t* count);
float* dutl_array_to_floats(int32_t mtx, const dval* cell, int32_t* count);
uint32_t* dutl_array_to_scalars(int32_t mtx, const dval* cell, int32_t* count);

// ---- prototype interning ----
// The interned copy of one element prototype, or of a table's key and value
// prototypes (proto2 given): the same cells for the same texts, for the
// life of the process. A composite prototype's body lives in the intern
// context, its header INIT and ABSP. Nil on allocation failure.
const dval* dutl_intern_proto(const dval* proto, const dval* proto2);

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
    std::string type_name;
    // Interned prototypes: their context, the index by text, a scratch text.
    int32_t intern_mtx = MTXID_BAD;
    HTBL* intern_index = nullptr;
    dstr* intern_scratch = nullptr;
    bool key_writing = false;
    // Forgets the interned prototypes without closing their context: tests
    // reset the memory contexts first.
    void reset_for_tests();
};
DutlState& dutl_state();
