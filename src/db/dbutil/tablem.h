// The object tables by name: create, drop, rebuild (repair) and list them,
// and tell whether a name is one of them. Sits on the table catalogue and
// the table statements of db_table and the index operations of indexm.
//
// An empty or null name stands for every table. Every message goes to
// standard error, except the repair's verbose line on standard output.
// Nothing is rolled back here: the module works inside whatever
// transaction its caller holds. Results are 1 for success and 0 for failure.
#pragma once

int tablem_create(const char* name);
// Every catalogue table, without indexes; a failing table does not stop the
// others (0 then).
int tablem_create_all();
int tablem_drop(const char* name);
int tablem_drop_all();
// Rebuilds the table through the work table "new<name>": copy, drop,
// rename, indexes, low statistics.
int tablem_repair(const char* name);
int tablem_repair_all();
// The name when it is a table's; "" for an empty name and, after the
// unsupported-name message, for an unknown one.
const char* tablem_table_name(const char* name);
// The catalogue's names followed by an empty one; refilled at every call.
// Null after a message when memory runs out.
char** tablem_show_all();
int tablem_is_table(const char* name);

namespace tablem {
void reset_for_tests();
}  // namespace tablem
