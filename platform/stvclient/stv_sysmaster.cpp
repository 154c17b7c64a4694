// The sysextents table of the server catalogue, computed from the files of
// the server directory each time the catalogue is opened, so it is always
// current for that connection and never stored.
#include "stvclient/stv_sysmaster.h"

#include <sys/stat.h>

#include <cstdint>

#include "stvclient/stv_server.h"

namespace stv::sysmaster {

namespace {

constexpr int64_t kPage = 4096;

int64_t file_bytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

bool fill_extents(sqlite3* db, const std::string& server_dir) {
    if (sqlite3_exec(db,
                     "CREATE TEMP TABLE IF NOT EXISTS sysextents "
                     "(dbsname TEXT, tabname TEXT, size INTEGER);"
                     "DELETE FROM temp.sysextents;",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    sqlite3_stmt* ins = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO temp.sysextents VALUES (?, '', ?)", -1, &ins,
                           nullptr) != SQLITE_OK)
        return false;
    bool ok = true;
    for (const std::string& name : srv::list(server_dir)) {
        srv::DbFiles files;
        if (!srv::find_database(server_dir, name, files)) continue;
        const int64_t bytes = file_bytes(files.db_path) + file_bytes(files.db_path + "-wal");
        sqlite3_bind_text(ins, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, 2, (bytes + kPage - 1) / kPage);
        if (sqlite3_step(ins) != SQLITE_DONE) ok = false;
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    return ok;
}

}  // namespace stv::sysmaster
