// The object store's shared services: start-up for a database directory,
// the mode file, the SQL failure reporter with its table from server codes
// to catalogue messages, the lost-connection handler, the lock-retry rule,
// the trace and deadlock lines, the list fetches and the text-column copy.
//
// Every statement of the object store reads its outcome from the client's
// status record (stv::status()); a failure is reported once through
// dbad_sqlerr with the operation's name, and the operation returns its
// failure value.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>

#include "foundation/mtx/mtx.h"
#include "stvclient/stv.h"
#include "stvclient/stv_codes.h"

// ---- start-up ----

// Prepares the process for the database whose db folder is given (the
// database directory is its parent): ownership check and repair, the
// generator's seed, the verbose switch, the case modes and FILELIMIT from
// db/dbmode.inf. 1; ends the process (status 255) when the ownership cannot
// be repaired.
int dbad_init(const char* db_folder);

// The text after the first '=' of the first line (white space trimmed) that
// begins with key; "" for such a line without '='. A buffer valid until the
// next call; nil when no line matches. Rewinds the file first.
const char* dbad_mode_value(FILE* file, const char* key);

int dbad_verbose();

// The store's own generator: 0..32767, seeded with the process id by
// dbad_init.
int dbad_rand();
void dbad_srand(uint32_t seed);

// ---- failures ----

// Pushes the message(s) for the current status record (see the table in
// dbad_err.cpp); a lost connection with a database open also runs the
// script handler.
void dbad_sqlerr(const char* function);

// Calls eiserr:Eiserr_handler_fatal (no arguments, no result) and returns
// the call's result.
int dbad_lost_connection();

// True when the last statement failed on a duplicate key.
int dbad_dup_key();

// Runs exec, and again while it fails with a lock wait that ran out
// (stv::code::LockDenied with stv::code::IsamNoRecord, -243/-111), at most 5
// more times; when the sixth still fails that way prints
// "<what> exceeded 5 retry count\n" on standard error. exec's last result.
bool dbad_retry_locked(const char* what, const std::function<bool()>& exec);

// True when the last statement ended with ISAM -143 (deadlock).
int dbad_is_deadlock();
// "DEADLOCK <function>: cvid=<id>\n" / "DEADLOCK <function>: <statement>\n"
// on standard error.
void dbad_deadlock_line(const char* function, int32_t cvid);
void dbad_deadlock_line(const char* function, const char* statement);

// With the trace switch on: "<function> <statement>\n" on standard output,
// flushed.
void dbad_trace(const char* function, const char* statement);

// A null pointer where one must be given: "Illegal nil pointer: file %s,
// line %d\n" on standard error, then abort.
[[noreturn]] void dbad_nil_pointer(const char* file, int line);
#define DBAD_CHECK_PTR(p) \
    ((p) != nullptr ? static_cast<void>(0) : dbad_nil_pointer(VRX_MODULE_PATH, __LINE__))

// ---- names ----

// The name rule for any limit (max_len < 0: none) and set of extra
// characters: 1, or 0 after pushing 14512, 14511 or 14507. The quiet form
// pushes nothing.
int dbad_check_name(std::string_view value, std::string_view extra, int max_len);
int dbad_check_name_quiet(std::string_view value, std::string_view extra, int max_len);

// ---- list fetches ----

// Ids of the first column of every row of sql, ended by 0, in mtx; -1 for a
// NULL. An empty list after an SQL failure (reported), null when memory ran
// out.
int32_t* dbad_fetch_entids(const char* sql, stv::Ins in, MTXID mtx);
// Texts of the first column, ended by nil, in mtx; "" for a NULL. An empty
// list after any failure; null only when not even that can be allocated.
char** dbad_fetch_strarr(const char* sql, stv::Ins in, MTXID mtx);
int32_t* dbad_empty_idlist(MTXID mtx);
char** dbad_empty_strs(MTXID mtx);

// A NUL-terminated copy of column col of row in mtx, reusing str (a block
// of mtx) when given; "" for NULL or no data. Null when memory ran out.
char* dbad_blob_to_str(const stv::Row* row, int col, char* str, MTXID mtx);
// The buffer size dbad_blob_to_str uses for a column of len bytes.
size_t dbad_blob_size(size_t len);
