// Nested transactions of the object store. Callers nest freely; only level
// 1 begins, commits or rolls back on the server. A cancel at any level
// poisons the whole transaction: every enclosing commit and every new start
// is refused (0, no message) until level 1 is cancelled, which rolls back.
//
// Usage (each write of the object model):
//     int32_t lvl = dbt_start();
//     if (lvl == 0) return 0;
//     if (!write_something()) { dbt_cancel(lvl); return 0; }
//     return dbt_commit(lvl);
//
// The level handed back must be the one received, after every inner level
// ended. A level that breaks this (scripts pass theirs through) changes
// nothing and pushes 14527; level 0 (a start that failed) is always
// answered quietly.
#pragma once

#include <cstdint>

// The new level (>= 1), or 0 when a cancel is pending or BEGIN WORK failed.
int32_t dbt_start();
// 1 when the level ended (level 1: committed); 0 when a cancel is pending,
// the level is 0 or wrong, or COMMIT failed (then the level is already 0,
// "committing" stays set and the work is rolled back).
int dbt_commit(int32_t level);
// 1, or 0 when ROLLBACK failed or the level is wrong. Ends every level from
// the given one up. Level 1 right after a failed outermost COMMIT: 1,
// nothing to do.
int dbt_cancel(int32_t level);
// True while a level is open.
int dbt_intransac();
