// The attribute operations scripts and managers use: each checks access
// and the security rules, runs the governing type's method or the dflt_
// default, touches the object, audits and commits. Reads skip the unit of
// work and the touch. All answer 1 or 0 (messages pushed) unless noted.
//
// Usage (a manager reading a setting):
//     dval v{};
//     if (!Am_attr_value(model, "noupdate_attrs", mtx, 1, 0, &v)) return 0;
#pragma once

#include <cstdint>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"
#include "objmodel/am/am.h"

int Am_chk_attr_access(CVID object, const char* name, int32_t modes);

int Am_attr_value(CVID object, const char* name, MTXID mtx, int inherit, int evaluate,
                  dval* result);
int Am_attr_string(CVID object, const char* name, MTXID mtx, const dval* value, dval* result);
int Am_attr_file(CVID object, const char* name, MTXID mtx, dval* result);
int Am_attr_file_name(CVID object, const char* name, MTXID mtx, dval* result);
int Am_attr_mod_time(CVID object, const char* name, MTXID mtx, dval* result);
int Am_attr_delete_file(CVID object, const char* name, const char* file);
int Am_attr_edit(CVID object, const char* name, int for_writing, MTXID mtx);
int Am_attr_edit_type(CVID object, const char* name);
int Am_attr_string_to_at(CVID object, const char* name, MTXID mtx, const dval* text, dval* result);
// args: an array value, or nil / void for none.
int Am_attr_eval(CVID object, const char* name, MTXID mtx, const dval* args, dval* result);

int Am_attr_set_value(CVID object, const char* name, MTXID mtx, const dval* value);
int Am_attr_create(CVID object, const char* name, MTXID mtx, CVID type);
int Am_attr_create_setval(CVID object, const char* name, MTXID mtx, CVID type, const dval* value);
int Am_attr_set_name(CVID object, const char* name, const char* new_name, MTXID mtx);
int Am_attr_set_mod_time(CVID object, const char* name, int32_t time);
int Am_attr_delete(CVID object, const char* name, MTXID mtx);
int Am_attr_copy(CVID source, const char* const* names, MTXID mtx, CVID dest);
int Am_attr_compile(CVID object, const char* name, int force);
int Am_attr_change_status(CVID object, MTXID mtx, const char* old_status, const char* new_status);

// The holder of the attribute (the object for a built-in); 0 after 13506,
// -1 on a lookup error.
CVID Am_attr_owner(CVID object, const char* name);
// The attribute's type object: 0 none, -1 error.
CVID Am_attr_type_cv(CVID object, const char* name, int inherit);
int Am_attr_exists(CVID object, const char* name, int inherit);
int Am_attr_is_protected(CVID object, const char* name);
int Am_attr_is_dependency(CVID object, const char* name);
// Null-ended names in mtx: built-ins with a value, own, then inherited,
// each once; nil on failure.
char** Am_attributes(CVID object, MTXID mtx, ENTID filter, int inherit);

// While a copy writes to object, its operations leave the modify time for
// the copy's one touch at the end.
bool am_touch_suppressed(CVID object);
void am_push_copy_dest(CVID object);
void am_pop_copy_dest();
