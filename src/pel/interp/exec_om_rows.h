// The words the adapter bodies of exec_cv.def and exec_bsite.def are
// written in; included by the two files that build the rows, nowhere else.
#pragma once

#include <cstddef>

#include "foundation/value/dstr.h"
#include "pel/interp/exec_cv.h"

// The names of an array of strings as a nil-ended list in mtx, which the
// caller opened for it: an uninitialised array gives the empty list, an
// unopened context or a failed copy 4310 and nil (the call then fails).
const char* const* exec_om_names(exec_om_call* c, MTXID mtx, int k);

#define ID (c->id)
#define M (c->mtx)
#define CELL (c->cell)
#define A(k) (c->a[k])
#define S(k) dstr_getstr(c->a[k])
#define V(k) (c->a[k]->ptrval.ival)
#define INITED(k) ((c->a[k]->header & dval::INIT) != 0)
#define IDS(expr)        \
    {                    \
        c->ids = (expr); \
        return 1;        \
    }
#define NAMES(k)                                                    \
    vrx::ScopedMtx names_mtx(c->mtx);                               \
    const char* const* names = exec_om_names(c, names_mtx.id(), k); \
    if (names == nullptr) return 0

// One row: the adapter is a function made from the body; a row without a
// body has no operation.
constexpr exec_om_op exec_om_adapter(std::nullptr_t) { return nullptr; }
constexpr exec_om_op exec_om_adapter(std::nullptr_t, exec_om_op f) { return f; }
#define EXEC_OM_ROW(code, name, kinds, form, uninit, ...) \
    {code,                                                \
     name,                                                \
     kinds,                                               \
     form,                                                \
     uninit,                                              \
     exec_om_adapter(nullptr __VA_OPT__(                  \
         , +[](exec_om_call* c) -> int32_t { __VA_ARGS__ }))},
