// The database list: the databases of the default server, one line each
// (with -l also the release and the database path, read from control row 2
// or, in a release-3.1 database, row 10001), and the check that the four
// system databases exist. Nothing here exits: names_main's result is the
// program's exit status.
#pragma once

// Opens the database shared and quietly (it stays open until the next open)
// and prints its line; 1, or 0 for a missing name.
int names_print_db(const char* name, int long_listing);

// Removes adjacent duplicates of a sorted list in place (the client's
// comparison); the new count.
int names_unique(char** names, int count);
// The same comparison between two entries of such a list, for qsort.
int names_compare(const void* a, const void* b);

// `vrxdb_names_stv [-l|-c]`.
int names_main(int argc, char** argv);
