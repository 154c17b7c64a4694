// Calls from C into script functions: argument frames, interp_call with
// its call cache, module initialisation, and the seam runner through which
// the lower subsystems' interp_call_va reaches real scripts.
//
//     PELARGS* a = interp_new_args(mtx);
//     interp_push_string(a, "text");
//     dval res{};
//     interp_call(mtx, set, -1, "engine_startup", "f", a, 1, &res);
//     interp_free_args(a);
#pragma once

#include <cstdint>

#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"
#include "foundation/value/interp_seam.h"
#include "pel/interp/omgr.h"

struct PELARGS {
    MTXID mtx;
    int32_t numargs;
    dval cells[INTERP_MAXARGS];
};

PELARGS* interp_new_args(MTXID parent);
void interp_free_args(PELARGS* a);
MTXID interp_args_mtx(const PELARGS* a);
int interp_push_dval(PELARGS* a, const dval* cell);
int interp_push_int(PELARGS* a, int32_t v, uint32_t bt);
int interp_push_gnrc_int(PELARGS* a, int32_t v, uint32_t bt);
int interp_push_float(PELARGS* a, double v);
int interp_push_string(PELARGS* a, const char* text);
int interp_push_int_array(PELARGS* a, const int32_t* words, uint32_t bt);
int interp_push_float_array(PELARGS* a, const float* values);
int interp_push_string_array(PELARGS* a, const char* const* texts);
int interp_push_array(PELARGS* a, const dval* array);

int interp_call(MTXID result_mtx, OSET* set, int32_t objid, const char* module,
                const char* function, PELARGS* args, int check, dval* result);
int interp_run_init(OSET* set, int32_t objid, const char* module);
int interp_uncache_module(const char* module);

// Calls module:function with the elements of an array as its arguments:
// locally (wait 0 and an empty address or "self") through
// interp_call_by_name_local, else at the RFC address, answering the reply's
// text ("" when none came or the call failed). Another value than an array
// is 3003 and the failure result. The text lives in a buffer of each
// function that its next call overwrites.
const char* interp_call_by_name(const char* address, const char* module, const char* function,
                                const dval* args, int wait);
// The local case: the result's text form, or nil when the call failed.
const char* interp_call_by_name_local(const char* module, const char* function, const dval* args);

// Installs the seam runner (exec_set_objset does it).
void interp_install_runner();
void interp_reset_for_tests();
