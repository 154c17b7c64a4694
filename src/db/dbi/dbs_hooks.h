// The cache-hook registry of the object store. Stores that keep records
// read from the database (object versions, attributes, binding sites)
// register their hooks once; the connection code runs them:
//   - at open, in ascending order, before anything else; a hook answering 0
//     stops the open;
//   - "another database": dbs_open reads a connection name that differs
//     from the last one opened, so every cached record belongs to another
//     database whose ids mean other objects;
//   - "work rolled back": the outermost level ended in a rollback (an
//     outermost cancel, the rollback of dbs_close, a failed outermost
//     COMMIT), so records updated by the lost work are stale;
//   - "clear caches": dbs_clear_caches empties every store's ring.
//
// Usage:
//     dbs_hooks_register({"attr cache", DBS_HOOK_ORDER_ATTR_CACHE,
//                         attr_cache_alloc, attr_cache_clear, attr_cache_clear, nullptr});
#pragma once

#include "db/dbi/db_admin.h"

// Orders at open: the hooks that always succeed first, then the attribute
// cache's allocation, then the object-version cache's.
inline constexpr int DBS_HOOK_ORDER_FIRST = 10;
inline constexpr int DBS_HOOK_ORDER_ATTR_CACHE = 30;
inline constexpr int DBS_HOOK_ORDER_OBJV_CACHE = 40;

// Registers a store's hooks (any of them may be empty); a name given
// again replaces that entry. Equal orders run in registration order.
// 0 for an empty name.
int dbs_hooks_register(dbs_cache_hooks hooks);
int dbs_hooks_unregister(const char* name);

// 1 when every open hook succeeded, else 0 at the first that failed.
int dbs_hooks_run_open();
void dbs_hooks_run_another_database();
void dbs_hooks_run_work_rolled_back();
void dbs_hooks_run_clear_caches();

// Tests: forget every registration.
void dbs_hooks_clear_for_tests();
