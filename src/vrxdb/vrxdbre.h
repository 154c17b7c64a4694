// Repair: rebuilds one object table, or one index, a table's indexes or
// every index, after the administrator has confirmed it, with the database
// protected while the tool runs.
#pragma once

// which "repair_table" selects the table tool, anything else the index
// tool; yes non-null asks nothing. 1 success, 0 failure after a message.
int vrxdbre_repair(const char* path, const char* which, const char* name, const char* yes);

// Schema password reset for the other database kind, after the
// administrator, path and interrupt checks. No subcommand calls it; on this
// server Stvdbut_reset_password always fails. 1 success, 0 failure after a
// message.
int vrxdbre_reset_password(const char* path);
