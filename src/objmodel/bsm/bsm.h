// The binding-site manager: numbered, typed places on a component version
// (the owner) at which another version can be bound inside a project; the
// sites of one owner form an ordered list. Every write follows the owner's
// write pattern: access check, rule (bsite_create, bsite_delete,
// bsite_modify on the owner), level, the site type's method or the
// default, store, the owner's modify time, audit, event, commit.
//
// Ids: 0 none, -1 (BSID_BAD) error. An id of -1 handed in names nothing.
//
// Usage:
//     BSID bs = Bsm_create("src", owner, site_type, "QV/file/*/", 0);
//     if (bs <= 0) return 0;
//     Bsm_set_next(bs, first);   // now heads the list
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/dbi/dbat.h"
#include "db/dbi/dbbs.h"
#include "foundation/mtx/mtx.h"
#include "foundation/value/dval.h"

typedef int32_t CVID;
typedef int32_t BSID;

inline constexpr BSID BSID_BAD = -1;

// ---- reads ----
const char* Bsm_tag(BSID bs);
const char* Bsm_descriptor(BSID bs);
CVID Bsm_type_cv(BSID bs);
CVID Bsm_owner(BSID bs);
// 0 after the last site.
BSID Bsm_next(BSID bs);
BSID Bsm_previous(BSID bs);
BSID Bsm_last(CVID owner);
int Bsm_ui_info(MTXID mtx, BSID bs, dval* result);

// ---- writes ----
// The new id; 0 refused or a step failed; -1 no level, the owner's sites
// unreadable or the commit failed.
BSID Bsm_create(const char* tag, CVID owner, CVID type, const char* descriptor, BSID next);
// The derive's create: no modify time; copies are made last to first.
BSID Bsm_create_copy(const char* tag, CVID owner, CVID type, const char* descriptor, BSID next);
int Bsm_delete(BSID bs);
int Bsm_set_tag(BSID bs, const char* tag);
int Bsm_set_descriptor(BSID bs, const char* descriptor);
int Bsm_dflt_set_descriptor(BSID bs, const char* descriptor);
int Bsm_set_next(BSID bs, BSID next);
int Bsm_set_ui_info(BSID bs, const dval* value);
// The type's set_descriptor with (bs, descriptor) when defined, else with
// skip 1 nothing, else the default.
int bsm_set_descriptor_method(BSID bs, const char* descriptor, int skip);

// ---- binding (bsm_bind.cpp) ----
// child 0 unbinds. 1/0.
int Bsm_bind(BSID bs, CVID project, CVID child);
// The bind step: the site type's bind method, else the default.
int bsm_bind_method(BSID bs, CVID project, CVID child);
int Bsm_dflt_bind(BSID bs, CVID project, CVID child);
int Bsm_dflt_rebind(BSID bs, CVID project, CVID child);
// A scheduler job whose boolean result is the rebind's; 0 on failure.
int32_t Bsm_rebind_async(BSID bs, CVID project, CVID child);
// The job's boolean result; 0 when it cannot start or is not a boolean.
int Bsm_rebind(BSID bs, CVID project, CVID child);
// The child bound at the site (0 none, -1 the read failed).
CVID Bsm_binding(BSID bs, CVID project);
int Bsm_is_bound(BSID bs, CVID project);
// The result becomes a time holding the store's answer (also its failure
// value); 1.
int Bsm_get_bind_time(BSID bs, CVID project, dval* result);
int Bsm_get_sync_time(BSID bs, CVID project, dval* result);
int Bsm_get_wa_time(BSID bs, CVID project, dval* result);
// The store's result, inside the caller's work.
int Bsm_set_bind_time(BSID bs, CVID project, int32_t t);
int Bsm_set_sync_time(BSID bs, CVID project, int32_t t);
// In a level of its own: 1/0.
int Bsm_set_wa_time(BSID bs, CVID project, int32_t t);
int bsm_unbind_in_context(BSID bs, CVID project);
int bsm_unbind(BSID bs, CVID project, MTXID mtx);
// Unbinds every binding not reachable from the root, bs's own binding
// counted as gone (bs 0: none). list: the project's bindings sorted by
// parent, or nil to read them.
int bsm_unbind_orphans(BSID bs, CVID project, const BINDREC* list);

// ---- computed lists ----
int Bsm_labels(MTXID mtx, BSID bs, dval* result);
int bsm_dflt_labels(MTXID mtx, BSID bs, dval* result);
int Bsm_candidates(MTXID mtx, BSID bs, dval* result);
int Bsm_dflt_candidates(MTXID mtx, BSID bs, dval* result);
// {subsystem, cvtype, name, version, nil} in mtx; the first word nil when
// the site has no descriptor. Nil when it cannot be allocated.
char** bsm_descriptor_pattern(MTXID mtx, BSID bs);

// ---- remembered type methods ----
struct BsmTypeMethods {
    CVID type = 0;  // 0: nothing remembered
    ATTRID bind{}, pre_rebind{}, rebind{}, post_rebind{};
};
// The methods of the type, looked up when another type (or none) is
// remembered; 0 when a lookup fails (nothing is remembered then).
int bsm_cache_type_methods(CVID type);
const BsmTypeMethods& bsm_type_methods();
// Forgets them (Dbi_uncache, and whenever the attribute lookup cache is
// emptied).
void Bsm_uncache_type_methods();

// The module's context (opened on first use; MTXID_BAD).
MTXID bsm_mtx();

// A template keyword of the member information.
struct BsmKeyword {
    uint32_t hash;
    std::string name, value;
};

struct BsmState {
    MTXID mtx = MTXID_BAD;
    BsmTypeMethods methods;
    // While either is set an unbind leaves orphans alone.
    bool unbinding_orphans = false;
    bool rebind_unbinding = false;
    // Member information: the last call's results live in member_mtx.
    MTXID member_mtx = MTXID_BAD;
    char** cachefiles = nullptr;
    std::vector<BsmKeyword> keywords;
    std::string expansion;
    void reset_for_tests();
};
BsmState& bsm_state();
