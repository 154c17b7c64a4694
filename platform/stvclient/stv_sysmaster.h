// The server catalogue "sysmaster": opening it fills per-connection
// temporary tables that describe the server's databases.
#pragma once

#include <sqlite3.h>

#include <string>

namespace stv::sysmaster {

// Creates TEMP table sysextents(dbsname, tabname, size) on the connection:
// one row per database of the server directory, size the database file
// plus its WAL in 4 KB pages (rounded up), tabname empty. False on a
// backend failure.
bool fill_extents(sqlite3* db, const std::string& server_dir);

}  // namespace stv::sysmaster
