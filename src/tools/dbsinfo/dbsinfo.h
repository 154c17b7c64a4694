// The space report: for every database space of the default server, its
// chunk files with their total and free size and the space's total free
// size, read from sysmaster's sysdbspaces and syschunks (sizes in 4 KB
// pages). Nothing here exits: dbsinfo_main's result is the exit status.
#pragma once

// Prints one space's section; 0 after a failed statement (its error pair
// printed).
int dbsinfo_print_dbspace(const char* name, int dbsnum);

// `vrxdb_dbsinfo_stv`; arguments are ignored.
int dbsinfo_main(int argc, char** argv);
