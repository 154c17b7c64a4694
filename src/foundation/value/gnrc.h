// Generic values: a cell declared generic holds any value, marked by header
// bit 23 with the contained value's base type in the top byte. An
// unassigned generic is void, marked, without INIT. Operations on the
// contained value clear the mark for their duration and restore it.
#pragma once

#include <cstdint>

struct dval;
struct dstr;

int gnrc_copy(int32_t mtx, const dval* src, dval* dst);
int gnrc_assign(dval* dst, dval* src, int copy);
int gnrc_free(dval* cell);
// Generic to a type: nil without a message for an unassigned generic; nil
// with message 5001 when the contained value does not fit the type.
dval* gnrc_cast(int32_t mtx, dval* src, const dval* dsttype, int copy);

// Text form: 'O', or 'o' and the contained value's own text form. The
// writer makes a new record when out is nil; the reader refuses any label
// but 'O' and 'o' with 5300 (the cell then an uninitialised void).
dstr* gnrc_to_ascii(int32_t mtx, dstr* out, const dval* cell, int raw);
const char* gnrc_from_ascii(int32_t mtx, const char* p, const char* end, dval* cell, int raw);

// True for an unassigned generic.
int gnrc_is_unassigned(const dval* cell);
