// The database side of repair: runs the table tool or the index tool on the
// database's connection name.
#pragma once

// 1 when the tool ended with status 0, else 0 after a message. index 1
// runs the index tool; an empty name is every table or index.
int Stvdbre_repair(const char* path, int index, const char* name);
