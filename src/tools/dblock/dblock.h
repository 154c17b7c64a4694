// The lock tool's run: opens a database shared, share-locks its seven
// object tables in one transaction (the release read between control and
// relate), copies the log into the database file, runs one shell command
// line while writers wait, then rolls back and closes. Messages go through
// message output; the command's own output is left alone. Nothing here
// exits: the result is the program's exit status.
#pragma once

// `dblock_stv <dbname> <command>`; further arguments are ignored. The
// command's exit code, or 1 when the database cannot be opened, locked or
// closed or a statement fails; a command killed by a signal or not started
// gives 255.
int dblock_main(int argc, char** argv);
