// Converting attribute values to and from their stored and display texts:
// one table row per value type (storage kind, empty value, the display
// text, the reading of a user's text) and the store of a value in the
// attribute's typed column.
//
// Texts are built in the caller's std::string, never in a shared buffer:
// defaults nest through type methods.
//
// Usage:
//     std::string tv;
//     if (!am_conv_textval(&value, vt, tv)) return 0;
//     dbat_create(cv, name, type, am_conv_kind(vt), tv, ...);
#pragma once

#include <cstdint>
#include <string>

#include "db/dbi/dbat.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"
#include "objmodel/am/am.h"

// The storage kind (DBAT_*) of the value type.
int am_conv_kind(const AmValueType* vt);
// Whether the value (seen through a generic) is of the value type's base
// type; any value passes for a generic value type.
bool am_conv_is_base(const AmValueType* vt, const dval* v);
// The empty value of the type (0, FALSE, 0, 0.0, "", void); strings in mtx.
int am_conv_empty(const AmValueType* vt, MTXID mtx, dval* out);
// The stored text form: the hex text with the generic mark cleared (a
// generic value type keeps the cell as given). 0 on failure.
int am_conv_textval(const AmValueType* vt, const dval* v, std::string& out);
// The display text: "%ld" of integers and times, "TRUE"/"FALSE", floats
// "%.16g" of the 32-bit value, strings themselves. The value must be of the
// base type (13602); generic 13605; others 13603.
int am_conv_to_text(const AmValueType* vt, const dval* v, std::string& out);
// A user's text to a value of the type (13602 for a text that is not one
// whole value of it; 13605 generic; 13603 others). Strings in mtx.
int am_conv_from_text(const AmValueType* vt, MTXID mtx, const char* text, dval* out);
// Stores the value in its typed column with its text form and time.
int am_conv_store(ATTRID at, const AmValueType* vt, const dval* v, const std::string& textval,
                  int32_t now);
// The column values of a new record: the string, integer and float parts.
void am_conv_columns(const AmValueType* vt, const dval* v, std::string& s, int32_t& i, double& d);

// Value cells: integral of base type bt, a string copied into mtx, void.
void am_set_int(dval* out, uint32_t bt, int32_t v);
int am_set_string(MTXID mtx, dval* out, const char* text);
void am_set_void(dval* out);
// The string a cell holds (seen through a generic), or nil.
const char* am_cell_string(const dval* v);
