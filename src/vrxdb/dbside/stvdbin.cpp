// The database side of info: the in-use probe, the size from the server
// catalogue's sysextents rows, and the control-row and compver-serial
// updates. Each opens the database named by the directory's stolvardb and
// closes what it opened. Names reach statements only as host values.
#include "vrxdb/dbside/stvdbin.h"

#include <cctype>
#include <cstdint>
#include <string>

#include "db/dbutil/dbutil.h"
#include "db/dbutil/stvdbut.h"
#include "foundation/os/msg.h"
#include "stvclient/stv.h"

namespace {

// Works on the server database that belongs to a directory, along one path: read the connection
// name from the directory, set up the information needed to connect, then call the dbu_* layer. A
// step that fails prints its message and ends the call with the function's failure answer, so a
// later step can count on the earlier ones. Three of the four public functions open a database,
// one at a time, and from then on each way out passes a close.
constexpr std::size_t kNameSize = 256;

// The connection name from stolvardb, or "" after the message.
std::string connection_name(const char* path, const char* missing_format) {
    char name[kNameSize] = {};
    if (!Stvdbut_get_database_name(path, name, sizeof name)) {
        Msg_Print(MSG_ERROR, missing_format, path);
        return "";
    }
    return name;
}

// A close that fails is only a warning: the work before it has its own result, which the caller
// still returns.
void close_db(const char* name) {
    if (!dbu_close()) Msg_Print(MSG_WARNING, "Could not close database %s.\n", name);
}

}  // namespace

int Stvdbin_is_active(const char* path) {
    const std::string name = connection_name(path, "Cannot get database name for %s\n");
    if (name.empty()) return 3;
    if (!Stvdbut_init_db_connection(path)) {
        Msg_Print(MSG_ERROR,
                  "Cannot determine if database %s is active since information needed to connect "
                  "to the database server cannot be set.\n",
                  path);
        return 3;
    }
    const int r = dbu_active(name.c_str());
    // Folds whatever dbu_active answers besides 1 and 2 into 3, so an error code never reaches the
    // caller as a state.
    return r == 1 || r == 2 ? r : 3;
}

long Stvdbin_get_size(const char* path) {
    const std::string name = connection_name(path, "Cannot get database name for %s\n");
    if (name.empty()) return 0;
    if (!Stvdbut_init_db_connection(path)) {
        Msg_Print(MSG_ERROR, "Cannot determine the size of database %s.\n", path);
        return 0;
    }
    // With the name "Sales@srv1", db becomes "sales" and the catalogue "sysmaster@srv1", so the
    // question goes to the server that holds the database. Without an '@', find gives npos: substr
    // then takes the whole name, and the catalogue is plain "sysmaster".
    const std::size_t at = name.find('@');
    std::string db = name.substr(0, at);
    // std::tolower is undefined for negative values other than EOF, hence the cast for characters
    // beyond ASCII.
    for (char& c : db) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string catalogue =
        at == std::string::npos ? std::string("sysmaster") : "sysmaster" + name.substr(at);
    if (!dbu_open_db(catalogue.c_str(), 0)) {
        Msg_Print(MSG_ERROR,
                  "Could not open database %s.  Cannot calculate the size of database %s.\n",
                  "sysmaster", path);
        return 0;
    }
    const char* sql = "SELECT SUM(size) FROM sysextents WHERE dbsname = ?";
    Msg_Print(MSG_DEBUG, "%s\n", sql);
    const stv::In in[] = {stv::In::varchar(db)};
    stv::Row row;
    long size = 0;
    // SUM over no matching rows is NULL in SQL, so a database without extents leaves size at 0
    // with no message; only a negative sqlcode is reported as an error.
    if (stv::select_one(sql, in, row) && !row.is_null(0)) {
        size = row.integer(0);
    } else if (stv::status().sqlcode < 0) {
        dbu_sqlerr("Stvdbin_get_size");
    }
    if (!dbu_close()) Msg_Print(MSG_WARNING, "Could not close database %s.\n", "sysmaster");
    return size;
}

int Stvdbin_set_control(const char* path, const char* key, const char* value) {
    // A null key becomes an empty string, which matches neither keyword, so it is refused before
    // the database is touched. Letter case counts: "version" is refused as well.
    const std::string k = key != nullptr ? key : "";
    int row = 0;
    if (k == "VERSION") {
        row = DBU_CONTROL_VERSION;
    } else if (k == "DBPATH") {
        row = DBU_CONTROL_PATH;
    } else {
        Msg_Print(MSG_ERROR, "%s is not a known keyword in the control table.\n", k.c_str());
        return 0;
    }
    const std::string name = connection_name(
        path, "Cannot get database name for %s.  Unable to update VERSION of database.\n");
    if (name.empty()) return 0;
    if (!Stvdbut_init_db_connection(path)) {
        Msg_Print(MSG_ERROR,
                  "Cannot update VERSION of database %s since information needed to connect to "
                  "the database server cannot be set.\n",
                  name.c_str());
        return 0;
    }
    Msg_Print(MSG_DEBUG, "Updating control table.\n");
    if (!dbu_open_db(name.c_str(), 0)) {
        Msg_Print(MSG_ERROR,
                  "Could not open database %s to update control table with new VERSION.\n",
                  name.c_str());
        return 0;
    }
    const int ok = dbu_set_control(row, value != nullptr ? value : "");
    if (!ok) Msg_Print(MSG_ERROR, "Failed to update control table with VERSION.\n");
    close_db(name.c_str());
    return ok ? 1 : 0;
}

int Stvdbin_set_next_cvid(const char* path, int id) {
    const std::string name = connection_name(path, "Cannot get database name for %s.\n");
    if (name.empty()) return 0;
    if (!Stvdbut_init_db_connection(path)) {
        Msg_Print(MSG_ERROR,
                  "Cannot increase the next cvid of database %s since information needed to "
                  "connect to the database server cannot be set.\n",
                  name.c_str());
        return 0;
    }
    Msg_Print(MSG_DEBUG, "Updating compver table.\n");
    if (!dbu_open_db(name.c_str(), 0)) {
        Msg_Print(MSG_ERROR, "Could not open database %s to set the next cvid.\n", name.c_str());
        return 0;
    }
    long last = 0;
    if (!dbu_fetch_long("SELECT MAX(id) FROM compver", &last)) {
        close_db(name.c_str());
        return 0;
    }
    if (last < 0) last = 0;  // an empty table
    Msg_Print(MSG_DEBUG, "Last cvid is %d.\n", static_cast<int>(last));
    // The new serial must lie above the highest id in use: with a last id of 41, 41 is refused and
    // 42 accepted. Since last is at least 0 here, id is at least 1 beyond this point.
    if (id <= last) {
        Msg_Print(MSG_ERROR, "next cvid should be greater than %d (the last cvid).\n",
                  static_cast<int>(last));
        close_db(name.c_str());
        return 0;
    }
    Msg_Print(MSG_PLAIN, "Setting next cvid to %d for database %s.\n", id, path);
    // The number is built into the text; std::to_string of an int gives digits only, and the test
    // above has ruled out a sign.
    const std::string sql = "ALTER TABLE compver MODIFY (id serial (" + std::to_string(id) + "))";
    const int ok = dbu_exec(sql.c_str());
    if (!ok) Msg_Print(MSG_ERROR, "Failed to alter table compver.\n");
    close_db(name.c_str());
    return ok ? 1 : 0;
}
