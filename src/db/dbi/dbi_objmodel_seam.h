// The object store's two calls into the object model, which it must not
// link: the status name of a numeric status code (the project snapshot's
// "status" column) and touching an object version's modify time (after
// dbre_unrelate_all). The object model installs its own functions at its
// start-up; until then the defaults below answer.
//
// Usage (the object model's start-up):
//     dbi_set_status_name_fn(Acs_int_to_status);
//     dbi_set_touch_modify_time_fn(Cvm_touch_modify_time);
#pragma once

#include <cstdint>

using dbi_status_name_fn = const char* (*)(int32_t code);
using dbi_touch_modify_time_fn = int (*)(int32_t cv);

// nil restores the default.
void dbi_set_status_name_fn(dbi_status_name_fn fn);
void dbi_set_touch_modify_time_fn(dbi_touch_modify_time_fn fn);

// The installed function's answer. The default status name is "" for 0 and
// "0x%04X" otherwise, in a buffer the next call overwrites (the answer of
// the object model with no status table loaded).
const char* dbi_status_name(int32_t code);
// The default runs in its own level: dbt_start, the modify time set to the
// store clock's now, and the result of dbt_commit (0 when a step fails,
// with the level cancelled).
int dbi_touch_modify_time(int32_t cv);

const char* dbi_default_status_name(int32_t code);
int dbi_default_touch_modify_time(int32_t cv);

// Tests: both defaults back.
void dbi_objmodel_seam_reset_for_tests();
