// The administration command's main steps: streams, the front-end test,
// the installation's start-up, the interrupt handler, the database kind,
// the subcommand lookup and dispatch, and the exit status.
//
// This build is the database server's own variant of vrxdb: it never acts
// as the front end that would replace itself with bin/vrxdb_stv or
// bin/vrxdb_ora, though the front end's pieces are here and tested.
#pragma once

#include <string>

// The whole program; the result goes through vrx::exit_status. Installs the
// interrupt thread, so it runs only as the real program.
int vrxdb_main(int argc, char** argv);

// --- the database kind -----------------------------------------------------------
// DEFAULT_DBMS from the environment, else the first line of
// <home>/lib/DEFAULT_DBMS (one CR before the newline removed), else
// "stolvar"; at most 99 characters.
std::string vrxdb_read_kind();
const char* vrxdb_get_kind();
void vrxdb_set_kind(const char* kind);

// --- the front end --------------------------------------------------------------
// 100 for the Windows codes 101-103, 200 for the Unix codes 201-211, else 0.
int vrxdb_get_os_family();
// The front-end test of a family and argument 0: family 200 and a name that
// ends in exactly "vrxdb".
bool vrxdb_is_frontend(int family, const char* argv0);
// Runs bin/vrxdb_stv or bin/vrxdb_ora for the kind with the whole argument
// vector in place of this process; 1 for an unknown kind, -1 when the
// replacement returns.
int vrxdb_frontend_exec(int argc, char** argv);
// execv of the program with the argument vector; -1 when it returns.
int vrxdb_exec_program(const char* program, char* const* argv);

void vrxdb_main_reset_for_tests();
