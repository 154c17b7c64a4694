// The database utility layer: the one database connection of the
// administration command and the tools (opened by connection name through
// the server set-up of stvdbut), SQL text runners, a nesting transaction
// counter of its own, share locks on the object tables, the rows of the
// control table, the statistics plan, the acceleration-key slots, the
// password obfuscation for the server and the client library's settings.
//
// It reports through message output, never through the error stack. All
// operations return 1 (or the value named) on success and 0 on failure; a
// failing SQL step prints the report of dbu_sqlerr. It shares the client's
// connection with the object store, each keeping its own nesting level.
// Single-threaded, one connection per process.
#pragma once

#include <cstddef>
#include <cstdint>

// --- connection -------------------------------------------------------------
// Opens `name` ("db@server", or a bare name on the default server) shared
// (mode 0) or exclusive (mode 1); with quiet set nothing is printed.
int dbu_open(const char* name, int mode, int quiet);
int dbu_open_db(const char* name, int mode);
int dbu_close();
int dbu_is_open();
// The name last opened ("" when none); valid until the next open.
const char* dbu_current_name();
// 1 when the open database holds the object tables.
int dbu_is_cm();
// 1 in use (open in this process, or held by another), 2 free, 3 error.
int dbu_active(const char* name);

// --- statements ---------------------------------------------------------------
int dbu_exec(const char* sql);
int dbu_exec_status(const char* sql, int32_t* sqlcode, int32_t* isam);
// The first column of the first row; -1 on failure or NULL, 0 for no row.
long dbu_fetch_long_val(const char* select);
// The same, telling a failure (0, reported) from a NULL (1 and -1).
int dbu_fetch_long(const char* select, long* value);
// Prints the report of the client's current failure under the step name.
void dbu_sqlerr(const char* step);

// --- transactions ---------------------------------------------------------------
int dbu_start();
int dbu_commit(int level);
int dbu_cancel(int level);
int dbu_in_transaction();
int dbu_tx_level();

int dbu_set_lock_mode(int mode);
int dbu_get_lock_mode();
int dbu_set_iso_level(int level);
int dbu_get_iso_level();

// Opens the database and share-locks six object tables inside one
// transaction: its level, or -1.
int dbu_lock(const char* name);
int dbu_unlock(int level);

// --- control rows ---------------------------------------------------------------
enum : int { DBU_CONTROL_VERSION = 1, DBU_CONTROL_PATH = 2, DBU_CONTROL_SCHEMA = 3 };
int dbu_get_control(int id, char* buffer, std::size_t size);
int dbu_set_control(int id, const char* text);
const char* dbu_get_dbversion();
const char* dbu_get_dbversion_d();
int dbu_set_dbversion(const char* text);
const char* dbu_get_dbpath();
int dbu_set_dbpath(const char* text);
const char* dbu_get_schema_version();
int dbu_set_schema_version(const char* text);

// --- statistics, acceleration keys, obfuscation -----------------------------------
// Mode 1 runs the full plan, any other mode the single general statement.
int dbu_update_statistics(int mode);
int dbu_get_max_acckeys();
// The attribute of a slot 0..8; "" for any other slot.
const char* dbu_get_acc_key_name(int slot);
// The slot of an attribute, -1 when it has no acceleration key.
int dbu_acckey_slot(const char* attribute);
// The text obfuscated with the keyless password encoding (kind 1) into out,
// terminated; 0 when out cannot hold it.
int dbu_encrypt_password(char* out, std::size_t capacity, const char* text);

// --- client settings ----------------------------------------------------------------
// Puts the server, host, credentials and the client folder into the client
// library's private environment; the password goes nowhere else.
int dbu_set_client_env(const char* server, const char* host, const char* user,
                       const char* password);

int dbu_get_verbose();
int dbu_set_verbose(int flag);

// The message sink of the tools: default prefixes and debug rule, every type
// on standard error, nothing flushed. The tools install it with Msg_SetOutput.
void dbu_msg_output(const void* text, unsigned int type);

// The administration command's connect step of the other database kind.
int dbu_oracle_connect();

namespace dbu {
// Forget every setting, the connection state and the cached rows.
void reset_for_tests();
}  // namespace dbu
