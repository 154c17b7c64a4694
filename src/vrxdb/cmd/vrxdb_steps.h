// The parse steps of the administration command's subcommands. Each takes
// the words from the subcommand word on (backup: the whole command line),
// checks counts and option values, and hands the values to its worker
// (vrxdb_workers.h). 1 when the worker succeeded, 0 otherwise; upgrade
// answers the exit status itself.
#pragma once

int vrxdb_cmd_backup(int argc, const char* const* argv);
int vrxdb_cmd_check(int argc, const char* const* argv);
int vrxdb_cmd_clr_binvals(int argc, const char* const* argv);
int vrxdb_cmd_copy(int argc, const char* const* argv);
int vrxdb_cmd_create(int argc, const char* const* argv);
int vrxdb_cmd_delete(int argc, const char* const* argv);
int vrxdb_cmd_drop(int argc, const char* const* argv);
int vrxdb_cmd_dump(int argc, const char* const* argv);
int vrxdb_cmd_info(int argc, const char* const* argv);
int vrxdb_cmd_load(int argc, const char* const* argv);
int vrxdb_cmd_pack(int argc, const char* const* argv);
int vrxdb_cmd_protect(int argc, const char* const* argv);
int vrxdb_cmd_refresh(int argc, const char* const* argv);
int vrxdb_cmd_repair(int argc, const char* const* argv);
int vrxdb_cmd_shutdown(int argc, const char* const* argv);
int vrxdb_cmd_unpack(int argc, const char* const* argv);
int vrxdb_cmd_unprotect(int argc, const char* const* argv);
int vrxdb_cmd_update_statistics(int argc, const char* const* argv);
int vrxdb_cmd_prepare_admin_user_change(int argc, const char* const* argv);

// The steps that do their whole work themselves: argument checks here, the
// program they run through the worker table.
int vrxdb_cmd_update(int argc, const char* const* argv);
int vrxdb_cmd_upgrade(int argc, const char* const* argv);
int vrxdb_cmd_sa_mdlinst(int argc, const char* const* argv);
int vrxdb_cmd_auth(int argc, const char* const* argv);

// The active database list: remove or add the post of a database (the path
// made absolute first). 1, or 0 after the warning.
int vrxdb_remove_active_db(const char* path);
int vrxdb_add_active_db(const char* path, const char* url);

// Backup's and pack's /z: leading blanks and a sign allowed, the rest of the
// word ignored; 0 when the value is not 1 to 9 (overflow included).
int vrxdb_compress_level(const char* text, int* level);
