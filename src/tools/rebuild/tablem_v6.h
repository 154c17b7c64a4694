// The tools' table repair: the rebuild of the table utilities, and for the
// acckeys table a new table with its keys built again from the attributes.
#pragma once

// Repairs one table, or with a null or empty name every catalogue table in
// order (all tried; 1 only when all succeed). Each table is repaired inside
// one transaction of the utility layer, so a failed or killed repair leaves
// that table as it was. Messages go to standard error (the acceleration-key
// builder's through message output). 1 on success, 0 on failure.
int tablem_repair_v6(const char* name);
