// The object store's one connection: open and close of the session
// database, the isolation level and the platform name; permanent mode, the
// database's permanent-cache state and the reset of every store's cache. The database is
// named by its directory (with or without a trailing "/db"); the file
// db/stolvardb below it names the connection ("db@server").
//
// Usage (the engine, after dbad_init):
//     if (!dbs_open(path)) return fail();   // messages on the error stack
//     ... dbt_start / store calls / dbt_commit ...
//     dbs_close();
#pragma once

#include <cstdint>
#include <string>

// 1 on success; 0 with the reason on the error stack (14500 when a database
// is already open).
int dbs_open(const char* path);
// 1 when closed or nothing was open; 0 when the server refused (the state
// is cleared all the same). Open work is rolled back first.
int dbs_close();
// Levels 0..3; 1 on success, 0 after an SQL failure (level kept).
int dbs_set_iso_level(int32_t level);
int32_t dbs_get_iso_level();
// The version text of control row 1 ("3.1" without one), read once per
// database; null after an SQL failure.
const char* dbad_get_dbversion();
// The connection name read from <db_path>/db/stolvardb (its first line,
// trailing white space removed, at most 79 bytes); 0 after pushing 14502,
// 14503 or 14504.
int dbs_read_database_name(const char* db_path, std::string& name);
const char* Dbi_platform();

// Empties the rings of every object-store cache; permanent records stay.
void dbs_clear_caches();
// Permanent mode: records stored while it is on join the permanent parts.
bool dbs_perm_cache_mode();
void dbs_set_perm_cache_mode(bool on);
// Control row 5, the saved permanent cache's state: 1, 2 or 3.
int dbs_perm_cache_state();
// Needs open work; 1, or 0 after an SQL failure.
int dbs_set_perm_cache_state(int state);
