// The twelve built-in attributes: columns of the component version's own
// record read and written through the attribute operations. One table
// (am.h's am_builtin_attrs) with the reader, writer, has-value test and
// clear of each row here.
//
// Usage:
//     int row = am_builtin_by_name(cv, "owner");
//     if (row >= 0) return am_get_builtin_attr(cv, row, mtx, result);
#pragma once

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"
#include "objmodel/am/am.h"

// The row of a built-in name, or -1.
int am_builtin_by_name(CVID object, const char* name);
// The value (marked as held in a generic; strings in mtx); void for an
// unset is_product or no release. 0 when the record cannot be read.
int am_get_builtin_attr(CVID object, int row, MTXID mtx, dval* result);
// Writes the built-in with its checks, touch and event in a unit of work.
int am_set_builtin_attr(CVID object, int row, const dval* value);
int am_builtin_has_value(CVID object, int row);
// Clears is_product or release when set; 13500 for anything else.
int am_builtin_clear(CVID object, int row);
// Null-ended names in mtx: the rows whose base attribute type is the filter
// (all for 0) and, with an object, that have a value on it. nil on failure.
char** am_builtin_names(CVID object, MTXID mtx, ENTID filter, int* count);
// Every built-in name, null-ended, built once.
const char* const* Am_attr_all_builtin_names();
// The value type row of a built-in.
const AmValueType* am_builtin_value_type(int row);
