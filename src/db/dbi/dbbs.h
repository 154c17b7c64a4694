// Binding sites and bindings in the object store.
//
// A binding site is a place on an object version (its owner) at which,
// inside a project, another object version can be bound. The sites of one
// owner form a singly linked list through bsite.has_next_bs; the last site
// holds a negative end marker (only its sign counts). A binding (a row of
// bind) says that in project has_asm the child has_child is bound at site
// has_bound_bs under parent has_parent.
//
// Sites are cached in a fixed ring of 256 BSINFO records; a record is
// dropped whenever its row's next is rewritten here, and every record goes
// at dbs_clear_caches, at the open of another database and when work is
// rolled back. Writes need an open object-store transaction (dbt_start),
// except the three time setters. Failures push one frame through
// dbad_sqlerr under the operation's name and return the failure value.
//
// Usage (the object model, inside its transaction):
//     BSID bs = dbbs_create(owner, type, "src", 0);   // appended to the list
//     BSID* order = dbbs_fetch_cv_bsites(owner, mtx, 1);
//     if (!dbbs_bind(bs, project, parent, child)) ...
#pragma once

#include <cstdint>
#include <string>

#include "foundation/mtx/mtx.h"

typedef int32_t CVID;
typedef int32_t BSID;

// A binding: four words in this order; a list ends with parent 0.
struct BINDREC {
    CVID parent;
    CVID child;
    BSID bsite;
    int32_t create_time;
};

// One site of dbbs_bsites; a list ends with id 0.
struct BSREC {
    BSID id;
    CVID type;
    char descriptor[260];  // at most 255 bytes
};

// One cached site.
struct BSINFO {
    int32_t valid;
    BSID id;
    char tag[33];
    char descriptor[256];
    char* ui_info;    // in the store's context; kept when the record is reused
    uint32_t ui_cap;  // bytes of ui_info
    CVID owner;
    CVID type;     // has_bstype
    int32_t next;  // has_next_bs
};

inline constexpr int DBBS_CACHE_SIZE = 256;

// ---- sites ----
// The new site, linked before next (at the end for 0); 0 on failure.
BSID dbbs_create(CVID owner, CVID type, const char* tag, BSID next);
// With relink 0 and next > 0 the row is stored pointing at next and no
// other row changes (copies are created last to first); otherwise as
// dbbs_create, with the descriptor stored as given.
BSID dbbs_qcreate(CVID owner, CVID type, const char* tag, BSID next, const char* descriptor,
                  int relink);
int dbbs_delete(BSID site);
int dbbs_move(BSID site, BSID next);
int dbbs_insert(BSID site, BSID next, CVID owner);
int dbbs_remove(BSID site);

int32_t dbbs_next(BSID site);  // the end marker for the last site; 0 when missing
BSID dbbs_prev(BSID site);     // site 0: some last site of any owner
BSID dbbs_last(CVID owner);
CVID dbbs_owner(BSID site);
CVID dbbs_type(BSID site);
// Texts: the cache record's field or a store buffer, valid until the next
// call of the store; "" when missing.
const char* dbbs_tag(BSID site);
const char* dbbs_descriptor(BSID site);
const char* dbbs_ui_info(BSID site);

int dbbs_set_tag(BSID site, const char* tag);
// Normalises the descriptor in place (third field in the database's case
// mode), then stores it. 0 before any update when a field is missing or
// too long.
int dbbs_set_descriptor(BSID site, std::string& descriptor);
int dbbs_set_ui_info(BSID site, const char* text);

// ---- site lists ----
// The owner's sites in the server's order, in mtx; null on failure.
BSREC* dbbs_bsites(MTXID mtx, CVID owner);
// The owner's site ids, in list order when ordered; fills the cache. An
// empty list on failure.
BSID* dbbs_fetch_cv_bsites(CVID owner, MTXID mtx, int ordered);
// Sites whose descriptor matches "*/<type>/*", in the store's per-call
// context (valid until the next call); null when it cannot be opened.
BSID* dbbs_bsites_by_cvtype(const char* type_name);
// Sites whose descriptor matches the MATCHES pattern; fills the cache. A
// row with bad data pushes 14801 and ends the list before it.
BSID* dbbs_query_bsites(MTXID mtx, const char* pattern);
// The cache record of a site, read when missing; null when the row is
// missing or the read failed.
BSINFO* dbbs_fetch_bsinfo(BSID site);

// ---- bindings ----
int dbbs_bind(BSID site, CVID project, CVID parent, CVID child);
int dbbs_unbind(BSID site, CVID project);
int dbbs_update_binding_child(CVID project, BSID site, CVID child);
int dbbs_update_binding_parent(CVID project, BSID site, CVID new_parent, BSID new_site,
                               int32_t create_time);
CVID dbbs_bound_child(BSID site, CVID project);
CVID* dbbs_bound_asms(BSID site, MTXID mtx);
int dbbs_is_bound(BSID site, CVID project);

// The project's bindings in one process-wide array, overwritten by the next
// call; sorted by parent when asked; null on failure.
BINDREC* dbbs_bindings(CVID project, int sorted);
BINDREC* dbbs_cv_bindings(MTXID mtx, CVID project, CVID parent);
// The bindings below object (and object's own to its parents); all of the
// project when object is its root. Null on failure (14800 for a site bound
// to two children).
BINDREC* dbbs_subtree_bindings(MTXID mtx, CVID project, CVID object);
// One row per record up to the end record, sync and wa time 0.
int dbbs_put_bindings(CVID project, const BINDREC* list);

int32_t dbbs_get_bind_time(BSID site, CVID project);  // 0 when missing
int dbbs_set_bind_time(BSID site, CVID project, int32_t t);
int32_t dbbs_get_sync_time(BSID site, CVID project);  // -1 (14803, 14805) when missing
int dbbs_set_sync_time(BSID site, CVID project, int32_t t);
int32_t dbbs_get_wa_time(BSID site, CVID project);  // -1 (14803, 14804) when missing
int dbbs_set_wa_time(BSID site, CVID project, int32_t t);

// ---- the cache ----
// Drops every record (dbs_clear_caches calls it).
void dbbs_cache_clear();
// The valid record of a site, or null; never reads.
BSINFO* dbbs_cache_find(BSID site);

// A fresh end marker: -1..-32767 from the store's generator.
int32_t dbbs_end_marker();

// Tests and diagnostics.
int dbbs_bindings_capacity();
int dbbs_cache_valid_count();
void dbbs_reset_for_tests();
