// The schema upgrade's conversions that depend on the database's schema
// number, and the helpers the main flow shares with them. Every step runs
// inside the upgrade's one transaction: its own begins and commits are
// nested levels of the utility layer, so nothing reaches the server until
// the upgrade commits, and a failure anywhere rolls everything back.
// Steps return 1 on success and 0 after their messages.
#pragma once

#include <string>

// --- shared by the main flow --------------------------------------------------
// The error pair of a failed statement: "%s failed (%d)\n", "ISAM (%d)\n".
void update_sql_failed(const char* label);
// Runs the text; the error pair under the label on failure.
int update_exec(const char* sql, const char* label);
// A nested level of the utility layer (0 after "begin work failed").
int update_begin();
int update_commit(int level);
// 1 when the work can still be committed (no level of it was cancelled).
int update_work_usable();
// The server catalogue's count of the index (-1 when it cannot be read).
long update_index_count(const char* index);
// Progress line, then drop the index when it exists / create it when it does
// not; a failure prints the error line and gives 0.
int update_drop_index_step(const char* index, const char* progress, const char* failure);
int update_create_index_step(const char* index, const char* progress, const char* failure);
// Progress output: every line is flushed.
void update_progress(const char* text);

long update_count_rows(const char* table);

// --- the conversions ------------------------------------------------------------
int update_rebuild_table(int table_id, const char* const* columns);
int update_drop_new_table(const char* table);
int update_rebuild_relate(int load_mode);
int update_release_table(int load_mode, const char* schema);
int update_cvtype_index();
int update_acc_key_schema(int load_mode);
int update_acc_keys_105(int load_mode);
int update_move_task_keys(int load_mode);
int update_acc_keys_106(int load_mode);
int update_drop_task_key_table(int load_mode);
int update_relate_duplicates();
int update_release_duplicates();
int update_acc_keys_for_attr(const char* name, int slot);
