// The server directory: $STOLVARDIR/data/<server>/ with its state file, its
// dbspaces (spaces/<dbspace>/<db>.db and .lock) and the connection files
// (users/). Resolves names to paths after the name rule has passed; every
// check that can fail gives the SQL code the client reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stv::srv {

// The server named (already checked), or STOLVARSERVER when empty.
// Fills the server's directory; false with the code (-908, -529, -7006).
bool open_server(std::string_view server, std::string& name, std::string& dir, int32_t& code);

struct DbFiles {
    std::string dbspace;
    std::string db_path;    // .../spaces/<dbspace>/<db>.db
    std::string lock_path;  // .../spaces/<dbspace>/<db>.lock
};
// Looks the database up in every dbspace of the server.
bool find_database(const std::string& dir, std::string_view db, DbFiles& out);
DbFiles files_in(const std::string& dir, std::string_view dbspace, std::string_view db);
bool dbspace_exists(const std::string& dir, std::string_view dbspace);
// Names of every database of the server, sorted.
std::vector<std::string> list(const std::string& dir);
// The server's dbspaces, sorted; the databases of one of them, sorted.
std::vector<std::string> dbspaces(const std::string& dir);
std::vector<std::string> databases_in(const std::string& dir, std::string_view dbspace);

// An exclusively created, owner-only file (0600, close-on-exec); -1 on failure.
int create_file(const std::string& path);
// Opens (creating when missing) a lock file owner-only and close-on-exec.
int open_lock_file(const std::string& path);

}  // namespace stv::srv
