// The dflt_ defaults of the attribute operations: what runs when the
// governing type defines no method. They convert, store through the
// attribute store, empty the lookup cache and report the attribute events;
// no access or rule checks (the operations made them).
#pragma once

#include <cstdint>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"
#include "objmodel/am/am.h"

int Am_dflt_attr_value(CVID object, const char* name, MTXID mtx, int inherit, int evaluate,
                       dval* result);
int Am_dflt_attr_string(CVID object, const char* name, MTXID mtx, const dval* value, dval* result);
int Am_dflt_attr_string_to_at(CVID object, const char* name, MTXID mtx, const dval* text,
                              dval* result);
int Am_dflt_attr_set_value(CVID object, const char* name, MTXID mtx, const dval* value);
int Am_dflt_attr_create(CVID object, const char* name, MTXID mtx, CVID type);
int Am_dflt_attr_create_setval(CVID object, const char* name, MTXID mtx, CVID type,
                               const dval* value);
int Am_dflt_attr_delete(CVID object, const char* name);
int Am_dflt_attr_set_name(CVID object, const char* name, const char* new_name);
int Am_dflt_attr_set_mod_time(CVID object, const char* name, int32_t time);
int Am_dflt_attr_mod_time(CVID object, const char* name, dval* result);
int Am_dflt_attr_edit(CVID object, const char* name, int for_writing, MTXID mtx);
int Am_dflt_attr_file(CVID object, const char* name, MTXID mtx, dval* result);
int Am_dflt_attr_file_name(CVID object, const char* name, MTXID mtx, dval* result);
int Am_dflt_attr_delete_file(CVID object, const char* name, const char* file);
int dflt_attr_change_status(CVID object, const char* name, const char* old_status,
                            const char* new_status);
int Am_dflt_attr_copy(CVID source, const char* const* names, MTXID mtx, CVID dest);

// 13604 with the name and the object's full name.
void am_push_missing(int32_t msg, CVID object, const char* name);
