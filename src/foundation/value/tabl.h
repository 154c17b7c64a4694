// Tables: keys of one kind mapped to values of one kind, kept in two
// parallel arrays, with an index that finds a key's entry by the key's
// value (tabl_index.h: two keys are one key when their hex text forms are
// equal). A table may have a
// default for absent keys and a maximum size, beyond which adding a key
// evicts an older entry in rotation. Integral keys remember the last key
// looked up.
//
// An uninitialised table cell has ABSP and points at the interned pair of
// key and value prototypes; an initialised one has INIT and ABSP and points
// at a TABL record living in the table's own context, a child of the cell's
// owner context.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/value/dval.h"
#include "foundation/value/tabl_index.h"

struct dstr;

inline constexpr uint32_t TABL_SIGNATURE = 0x5441424D;

struct TABL {
    int32_t mtx;         // the table context: record, index slots, scratch and arrays
    TABL_INDEX index;    // key -> entry index
    dval defval;         // default value (void and uninitialised until set)
    dstr* scratch;       // text form of a key compared by its text
    dval keys;           // array of the key kind
    dval values;         // array of the value kind
    int32_t count;       // entries; both arrays hold exactly this many
    int32_t max;         // 0: unbounded
    int32_t lastdel;     // last evicted index, -1 when none
    int32_t remembered;  // a key is remembered
    uint32_t rem_type;   // its header's base type
    int32_t rem_key;     // its payload
    int32_t rem_index;   // its entry index
    uint32_t signature;  // TABL_SIGNATURE
    const dval* protos;  // the interned prototype pair, nil until first needed
};

// The value cell for the key, or nil (4500, 4501). With create the table
// is initialised and an absent key added.
dval* tabl_lookup(dval* cell, const dval* key, int create);
int tabl_exists(dval* cell, const dval* key);
// TRUE also when the key is absent; the value moves into out when given.
int tabl_delete(int32_t mtx, dval* cell, const dval* key, dval* out);
int32_t tabl_size(const dval* cell);
// Copies keys[index] into out (4500, 4401, 4402).
int tabl_key(int32_t mtx, dval* cell, int32_t index, dval* out);
int tabl_set_default(dval* cell, const dval* value);
int tabl_set_max(dval* cell, int32_t max);
int tabl_clear(dval* cell);
// Copies the keys array (flag set) or the values array into out.
int tabl_get_array(int keys, int32_t mtx, dval* cell, dval* out);
int tabl_init(dval* cell);

// The record of an initialised table cell (signature checked).
TABL* tabl_record(const dval* cell);
// The key and value prototypes' first cells.
const dval* tabl_key_proto(const dval* cell);
const dval* tabl_value_proto(const dval* cell);

// ---- value halves ----
int tabl_copy(int32_t mtx, const dval* src, dval* dst);
int tabl_assign(dval* dst, dval* src, int copy);
int tabl_move(int32_t mtx, dval* src, dval* dst);
int tabl_free(dval* cell);
int tabl_compatible(const dval* a, const dval* b);
int tabl_dump(const dval* cell, int indent, FILE* stream);
int32_t tabl_data_size(const dval* cell);

// The text form is read and written through dutl_asc2dval and
// dutl_dval2asc (and their raw forms).
