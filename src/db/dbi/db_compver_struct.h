// Project structure in the object store: the reads of table bind that
// answer what a project holds (members, sub-projects, the root, parents,
// children, the child at a site or under a name), the per-child counts and
// bind times of one level, the one-shot snapshot of a level with chosen
// values of each child, and the two stamps over all bindings of a project.
//
// A project level is the set of children bound directly under one parent
// within one project; the project's own top level has the project as its
// parent, and its single child there is the project's root.
//
// Id lists end with 0 (a NULL id column gives -1) and live in the context
// the caller names; on failure an operation returns the empty list and
// leaves the reason on the error stack. Lists kept by the module are valid
// until the next call of the same operation.
//
// Usage:
//     CVID root = dbcv_asm_root(project);
//     const char* names[] = {"name", "status", nullptr};
//     if (dbcv_bsites_bindings_attrs(project, 0, names, mtx)) {
//         CVID* kids = Dbi_bsites_bindings_attrs_getcvs();
//         char** texts = Dbi_bsites_bindings_attrs_getattrs();  // 2 per child
//     }
#pragma once

#include <cstdint>

#include "db/dbi/dbbs.h"
#include "foundation/mtx/mtx.h"

CVID* dbcv_member_asms(CVID project, MTXID mtx);
CVID* dbcv_asm_members(CVID project, MTXID mtx);
CVID* dbcv_using_asms(CVID object, MTXID mtx);
// The child bound with the project as its parent; 0 when none.
CVID dbcv_asm_root(CVID project);
// Compares the name byte for byte (no case mode); the first row counts.
CVID dbcv_child_by_name(CVID parent, CVID project, const char* name);
CVID* dbcv_children(CVID parent, CVID project, MTXID mtx);
CVID* dbcv_parents(CVID child, CVID project, MTXID mtx);
int dbcv_is_member(CVID child, CVID project);
BSID* dbcv_bound_bsites(CVID child, CVID project, MTXID mtx);
CVID dbcv_bound_child(CVID project, BSID site);
CVID* dbcv_subtypes(CVID type, MTXID mtx);
BSID* dbcv_bsites_by_tag(CVID object, const char* tag, MTXID mtx);
BSID* dbcv_bsites(CVID object, MTXID mtx);
BSID* dbcv_bsites_in_order(CVID object, MTXID mtx);

// The project's sub-projects, in the module's list context (valid until
// the next call).
CVID* dbcv_query_subprojs(CVID project);
// Pairs (child, number of its binding sites) of the level, 0-ended.
int32_t* dbcv_children_bs_count_ary(CVID project, CVID parent);
// Triples (name, child id, bind time) of the level, nil-ended.
char** dbcv_children_bindtime_ary(CVID project, CVID parent);

// The snapshot of a level (parent 0: the project's top level) in mtx: the
// children, the binding sites (first the parent's unbound sites, then each
// child's), and one text per child and name. 0 for a name outside the
// table (nothing pushed) or a failure.
int dbcv_bsites_bindings_attrs(CVID project, CVID parent, const char* const* names, MTXID mtx);
CVID* Dbi_bsites_bindings_attrs_getcvs();
BSID* Dbi_bsites_bindings_attrs_getbsites();
char** Dbi_bsites_bindings_attrs_getattrs();
// The code of a snapshot column name, 0 for a name outside the table.
int dbcv_snapshot_code(const char* name);

// Open transaction required.
int dbcv_set_sync_time(CVID project, int32_t t);
int dbcv_set_wa_time(CVID project, int32_t t);

void dbcv_struct_reset_for_tests();
