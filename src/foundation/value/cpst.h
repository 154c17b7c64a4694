// Composite values: a fixed run of member cells, the language's record.
//
// A body is n cells (1 to 998): cell 0 an integer holding n, then the
// members; a composite member is laid out inline, its header cell (INIT and
// RELP, payload 1) followed by its own body, so a body is one flat run and
// copies as a block. A composite cell is either INIT and ABSP over a body in
// its owner context (stand-alone, always so inside a generic) or INIT and
// RELP with the body in the following cells (array slots, members).
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/value/dval.h"

inline constexpr int32_t CPST_MAX_CELLS = 998;

// The body's first cell.
dval* cpst_body(const dval* cell);
int32_t cpst_size(const dval* cell);
// The destination becomes an initialised composite over a deep copy of the
// source's body: into existing when given (the destination keeps a RELP
// header), else a new body in the context with ABSP.
int cpst_copy_body(int32_t mtx, const dval* src, dval* dst, dval* existing);
// Frees the members' storage, and a stand-alone body too with the flag.
int cpst_free(dval* cell, int free_body);
// The cell after this one within a body: after a composite member, the
// cell after its inline body.
dval* cpst_next(dval* cell);
const dval* cpst_next(const dval* cell);

// ---- value halves ----
int cpst_copy(int32_t mtx, const dval* src, dval* dst);
int cpst_assign(dval* dst, dval* src, int copy);
int cpst_move(int32_t mtx, dval* src, dval* dst);
int cpst_compare(const dval* a, const dval* b);
int cpst_compatible(const dval* a, const dval* b);
// Casts of a composite to an array, a table or a composite type.
dval* cpst_cast(int32_t mtx, dval* src, const dval* dsttype, int copy);
int cpst_dump(const dval* cell, int indent, FILE* stream);
int32_t cpst_data_size(const dval* cell);

// The text form is read and written through dutl_asc2dval and
// dutl_dval2asc (and their raw forms).
