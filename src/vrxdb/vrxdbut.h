// The two checks that nearly every subcommand makes first: that the caller
// is the product administrator, and that a database path ends in a valid
// database name. Also the confirmation question of delete and drop.
#pragma once

// 1 when the caller is the product administrator; 0 otherwise with errno
// telling why (0: another user), after a message.
int vrxdbut_check_admin_user();
// 1 when the path's last name is a valid database name, else 0.
int vrxdbut_check_db_name(const char* path);
// The name check that says "The name '%s' is not a valid database name."
// (the path's last name) when it fails.
int vrxdbut_require_db_name(const char* path);
// 1 when the folder a new database path goes into ("." for a bare name) is
// a directory; else 0 after `missing`, a format naming that folder.
int vrxdbut_parent_is_dir(const char* path, const char* missing);
// The quoted name form as the client takes it: letters, digits, '_' and '-'
// between two double quotes; plain names as the name rule. 1 or 0, silent.
int vrxdbut_valid_name_chars(const char* name);
// Reads one line of standard input: 1 when it says y or yes in any case.
int vrxdbut_confirmed();
