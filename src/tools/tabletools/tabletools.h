// The table tool and the index tool: repair, create, drop and show the
// object tables of one database, and the same (with check) for their
// indexes. Each program's main is a thin call of these, so tests run the
// programs' whole flow in-process.
//
// Both take the database and their options in any order, three to six
// words counting the program's name. An empty name after -table or -index
// means every table or index. Nothing here exits: the result is the exit
// status, 0 or 1.
#pragma once

// The usage texts, on standard error, with the program's name as called.
void table_usage(const char* program);
void index_usage(const char* program);

int table_main(int argc, char** argv);
// Expects the utility layer's standard-error sink to be installed already.
int index_main(int argc, char** argv);
