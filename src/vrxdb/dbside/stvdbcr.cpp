// Create on the server: writes db/stolvardb (exclusively, owner-only, since
// it names what delete drops), makes the database, its tables and control
// rows, the root model, indexes and serials. From the moment the database
// exists every failure drops it again, whatever the interrupt flag says.
#include "vrxdb/dbside/stvdbcr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/dbutil/db_table.h"
#include "db/dbutil/dbutil.h"
#include "db/dbutil/indexm.h"
#include "db/dbutil/stvdbut.h"
#include "db/dbutil/tablem.h"
#include "foundation/os/interrupt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/os/winsvc.h"
#include "foundation/prod/prod.h"
#include "stvclient/stv.h"
#include "vrxdb/dbside/stvdbdl.h"
#include "vrxdb/vrxdbut.h"

namespace {

// Creates a server database step by step and fills it from constant tables that are turned into
// SQL text. Stvdbcr_create checks the names, proves that the database is absent, creates it, then
// adds tables and control rows and, unless an empty one is wanted, the model, indexes and serials.
// The tables kCvRows and kBsRows feed build_model, whose statement list is cached by model() and
// run in order by Stvdbcr_bootstrap_model. Before the create statement a failure just returns 0;
// after it, control passes through clean_up or an equal drop at the end.
constexpr const char* kProduct = "Brenlow Ostrale Korvane";
// The one error that lets create go on after its trial open. Another code does not prove that the
// name is free, so it ends the run.
constexpr int32_t kNoDatabase = -329;
constexpr int32_t kNoDbspace = -130;

// The root model as data: the version rows, their types, the binding sites
// and the binds that tie them together.
struct CvRow {
    int id, is_asm, is_model;
    const char* cvtype;
    const char* name;
    // The id of the row in this same table that serves as the type: 101 points to 107, 107 points
    // to 111, and 111 points to itself.
    int has_cvtype;
};
// Ids run from 101 to 123 without a gap. The 101 in stamp, the 123 in insert_bs, and the 124, 112
// and id - 99 in build_model all depend on them, so renumbering a row means changing those too.
constexpr CvRow kCvRows[] = {
    {101, 1, 1, "model", "QV", 107},          {102, 0, 0, "mcomp", "QV", 109},
    {103, 0, 0, "mcomp", "cvtypes", 109},     {104, 0, 0, "mcomp", "attypes", 109},
    {105, 0, 0, "mcomp", "bstypes", 109},     {106, 0, 0, "mcomp", "pdtypes", 109},
    {107, 1, 1, "cvtype", "model", 111},      {108, 1, 0, "cvtype", "asm", 111},
    {109, 0, 0, "cvtype", "mcomp", 111},      {110, 0, 0, "cvtype", "admin", 111},
    {111, 0, 0, "cvtype", "cvtype", 111},     {112, 0, 0, "cvtype", "attype", 111},
    {113, 0, 0, "cvtype", "bstype", 111},     {114, 0, 0, "cvtype", "pdtype", 111},
    {115, 0, 0, "attype", "boolean", 112},    {116, 0, 0, "attype", "integer", 112},
    {117, 0, 0, "attype", "float", 112},      {118, 0, 0, "attype", "string", 112},
    {119, 0, 0, "attype", "text", 112},       {120, 0, 0, "attype", "time", 112},
    {121, 0, 0, "attype", "pel_method", 112}, {122, 0, 0, "attype", "pel_data", 112},
    {123, 0, 0, "bstype", "by_name", 113},
};
struct BsRow {
    int id;
    const char* info;
    // The version row that owns the site; build_model also uses it as the parent of the site's
    // bind.
    int is_bsite_of;
    // Links the sites of one owner backwards: for owner 103, site 213 points to 212 and so on down
    // to 206. The first site of an owner holds a negative number instead of a site id.
    int32_t has_next_bs;
};
// One site for each version from 102 to 123, in the same order; the binds are computed from that
// match, so a row cannot be moved or added in one table alone.
constexpr BsRow kBsRows[] = {
    {201, "QV/mcomp/QV", 101, -1735708440}, {202, "QV/mcomp/cvtypes", 102, -1751494001},
    {203, "QV/mcomp/attypes", 102, 202},    {204, "QV/mcomp/bstypes", 102, 203},
    {205, "QV/mcomp/pdtypes", 102, 204},    {206, "QV/cvtype/model", 103, -1149859670},
    {207, "QV/cvtype/asm", 103, 206},       {208, "QV/cvtype/mcomp", 103, 207},
    {209, "QV/cvtype/admin", 103, 208},     {210, "QV/cvtype/cvtype", 103, 209},
    {211, "QV/cvtype/attype", 103, 210},    {212, "QV/cvtype/bstype", 103, 211},
    {213, "QV/cvtype/pdtype", 103, 212},    {214, "QV/attype/boolean", 104, -862467031},
    {215, "QV/attype/integer", 104, 214},   {216, "QV/attype/float", 104, 215},
    {217, "QV/attype/string", 104, 216},    {218, "QV/attype/text", 104, 217},
    {219, "QV/attype/time", 104, 218},      {220, "QV/attype/pel_method", 104, 219},
    {221, "QV/attype/pel_data", 104, 220},  {222, "QV/bstype/by_name", 105, -1383318724},
};

// Does not double quotes inside the text, so it fits only constants without quotes, such as those
// in the tables above.
std::string q(const char* text) { return std::string("'") + text + "'"; }
std::string n(int64_t v) { return std::to_string(v); }

// Leaves status, times, owner and the type columns unset; stamp and the has_cvtype updates fill
// them in afterwards.
std::string insert_cv(int id, int is_asm, int is_model, const char* cvtype, const char* name) {
    return "INSERT INTO compver (id, is_asm, is_model, subsystem, cvtype, name, version) VALUES (" +
           n(id) + ", " + n(is_asm) + ", " + n(is_model) + ", 'QV', " + q(cvtype) + ", " + q(name) +
           ", '1')";
}
// Gives each site row 123, the by_name entry of kCvRows, as its has_bstype.
std::string insert_bs(int id, const char* info, int of, int32_t next) {
    return "INSERT INTO bsite (id, tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs) "
           "VALUES (" +
           n(id) + ", NULL, " + q(info) + ", NULL, " + n(of) + ", 123, " + n(next) + ")";
}
std::string insert_bind(int asm_id, int bs, int child, int parent) {
    return "INSERT INTO bind (has_asm, has_bound_bs, has_child, has_parent, create_time, "
           "sync_time, wa_time) VALUES (" +
           n(asm_id) + ", " + n(bs) + ", " + n(child) + ", " + n(parent) + ", 0, 0, 0)";
}
// Sets has_super_type to NULL, so it must run before the updates that put 112 there, or it would
// wipe them. The where text is pasted in as it stands.
std::string stamp(const char* status, int time, const char* where) {
    return std::string("UPDATE compver SET status = '") + status + "', create_time = " + n(time) +
           ", modify_time = " + n(time) +
           ", owner = 'vrx_root', ui_info = NULL, has_model = 101, has_super_type = NULL WHERE " +
           where;
}

// The order carries meaning: insert the versions, stamp them, set their types, then add the sites
// and the binds that refer to them. The result is 98 statements: 23 + 1 + 23 + 22 + 22 for the
// main tables and 7 for the admin part.
std::vector<std::string> build_model() {
    std::vector<std::string> s;
    for (const CvRow& r : kCvRows)
        s.push_back(insert_cv(r.id, r.is_asm, r.is_model, r.cvtype, r.name));
    // Covers 101 to 123 only; 501 and 502 are inserted later and get a stamp with other values.
    s.push_back(stamp("221", 626400000, "id < 124"));
    for (const CvRow& r : kCvRows) {
        std::string u = "UPDATE compver SET has_cvtype = " + n(r.has_cvtype);
        // Applies to ids 115 to 122, replacing the NULL that stamp has just written.
        if (r.has_cvtype == 112) u += ", has_super_type = 112";
        s.push_back(u + " WHERE id = " + n(r.id));
    }
    for (const BsRow& r : kBsRows)
        s.push_back(insert_bs(r.id, r.info, r.is_bsite_of, r.has_next_bs));
    // The child follows from the site id: site 201 binds version 102 under owner 101, and site 222
    // binds 123 under 105. All 22 binds belong to assembly 101.
    for (const BsRow& r : kBsRows) s.push_back(insert_bind(101, r.id, r.id - 99, r.is_bsite_of));
    // A second, small assembly: 501 owns site 521, and the last statement binds 502 there as its
    // child.
    s.push_back(insert_cv(501, 1, 0, "asm", "admin"));
    s.push_back(insert_cv(502, 0, 0, "admin", "default"));
    s.push_back(stamp("225", 624000000, "id >= 501 AND id <= 502"));
    s.push_back("UPDATE compver SET has_cvtype = 108 WHERE id = 501");
    s.push_back("UPDATE compver SET has_cvtype = 110 WHERE id = 502");
    s.push_back(insert_bs(521, "/admin//", 501, -1438495458));
    s.push_back(insert_bind(501, 521, 502, 501));
    return s;
}

// Built at the first call and kept for the rest of the process, so the pointers handed out by
// Stvdbcr_model_statement stay valid.
const std::vector<std::string>& model() {
    static const std::vector<std::string> statements = build_model();
    return statements;
}

// The test hook and the number of interrupt tests it has seen; installing a hook sets the number
// back to 0.
struct CreateState {
    std::function<void(int)> probe;
    int count = 0;
};
CreateState g_create;

// For the steps before the database exists, where the caller can simply return 0. Later steps call
// stvdbcr_interrupted and clean_up instead, because there is something to drop.
int canceled() {
    if (!stvdbcr_interrupted()) return 0;
    Msg_Print(MSG_PLAIN, "Database create canceled.\n");
    return 1;
}

// Writes stolvardb: never through a link or over a file another made.
bool write_stolvardb(const std::string& file, const std::string& connection) {
    // A file that was not there is fine, hence the ENOENT exception. Removing an old one first is
    // needed because O_EXCL makes open fail when the name is taken.
    if (unlink(file.c_str()) != 0 && errno != ENOENT) return false;
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string text = connection + "\nturbo\ntwsoctcp\n";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first so that the descriptor is released even after a short write; a failed
    // close counts as a failed write.
    return close(fd) == 0 && ok && Fs_MakeFileSecure(file.c_str(), 1);
}

// Drops the database this run created; interrupts no longer count.
int clean_up(const std::string& connection, bool by_interrupt) {
    if (by_interrupt) Msg_Print(MSG_PLAIN, "Database create canceled.  Cleaning up.\n");
    interrupt_IgnoreCtrlC();
    interrupt_ClearFlag();
    Stvdbcr_close();
    // A connection the close left open would make the drop fail.
    if (stv::is_connected()) stv::disconnect();
    Stvdbdl_drop(connection.c_str(), 1);
    return 0;
}

}  // namespace

namespace stvdbcr_testing {
void set_interrupt_probe(std::function<void(int)> probe) {
    g_create.probe = std::move(probe);
    g_create.count = 0;
}
}  // namespace stvdbcr_testing

// The hook runs before the flag is read, so a test can raise the flag at a chosen step. In create,
// counts 0 and 1 come before the create statement, and 2 is the first test with a database to
// drop.
int stvdbcr_interrupted() {
    if (g_create.probe) g_create.probe(g_create.count++);
    return interrupt_IsSet();
}

int Stvdbcr_model_count() { return static_cast<int>(model().size()); }
// Gives null outside 0 to count - 1.
const char* Stvdbcr_model_statement(int index) {
    if (index < 0 || index >= Stvdbcr_model_count()) return nullptr;
    return model()[static_cast<std::size_t>(index)].c_str();
}

// Works on the database that is currently open and stops at the first failure, leaving earlier
// rows in place; create answers a 0 by dropping the whole database.
int Stvdbcr_bootstrap_model() {
    for (const std::string& sql : model()) {
        Msg_Print(MSG_DEBUG, "%s\n", sql.c_str());
        if (!dbu_exec(sql.c_str())) return 0;
    }
    return 1;
}

int Stvdbcr_close() {
    if (!dbu_exec("close database")) {
        Msg_Print(MSG_ERROR, "Failed to close database.\n");
        return 0;
    }
    return 1;
}

int Stvdbcr_create(const char* server, const char* path, const char* dbspace, int empty,
                   int keep_stolvardb) {
    // Both names reach statements: copy calls this without create's checks.
    if (server == nullptr || std::string(server).size() >= 128 || *server == '"' ||
        !vrxdbut_valid_name_chars(server)) {
        Msg_Print(MSG_ERROR, "Cannot get hostname for database server %s.\n",
                  server != nullptr ? server : "");
        return 0;
    }
    if (dbspace != nullptr && (*dbspace == '"' || !vrxdbut_valid_name_chars(dbspace))) {
        Msg_Print(MSG_ERROR, "The dbspace '%s' does not exist on the server.\n", dbspace);
        return 0;
    }
    const char* last = Path_GetNameLast(path);
    if (last == nullptr || *last == '\0') {
        Msg_Print(MSG_ERROR, "Path_GetNameLast failed on %s\n", path);
        return 0;
    }
    // With a last path name of proj and the server srv this gives proj@srv, the name used for the
    // file, the open, the create and the drop.
    const std::string connection = std::string(last) + "@" + server;
    if (!Stvdbut_setup_connection(server)) {
        Msg_Print(MSG_ERROR,
                  "Cannot create database %s since information needed to connect to the database "
                  "server %s cannot be set.\n",
                  path, server);
        return 0;
    }
    // Statements run before any open here: the client must know its runtime.
    stv::register_runtime();
    const std::string db = Path_AddName(path, "db");
    const std::string file = Path_AddName(db.c_str(), "stolvardb");
    if (!keep_stolvardb) Msg_Print(MSG_DEBUG, "Creating %s file.\n", "stolvardb");
    if (!keep_stolvardb && !write_stolvardb(file, connection)) {
        Msg_Print(MSG_ERROR, "Cannot open file %s.\n", file.c_str());
        return 0;
    }
    const std::string space = dbspace != nullptr ? dbspace : "vrx";
    Msg_Print(MSG_DEBUG, "Checking that database %s does not exist...\n", connection.c_str());
    if (canceled()) return 0;
    int32_t sqlcode = 0, isam = 0;
    const std::string open_sql = "database " + connection;
    // The open is the existence test, so success here is the failure case. That database is not
    // this run's own, so it is closed and left in place.
    if (dbu_exec_status(open_sql.c_str(), &sqlcode, &isam)) {
        Msg_Print(MSG_ERROR, "Database %s already exists.\n", connection.c_str());
        Stvdbcr_close();
        return 0;
    }
    if (sqlcode != kNoDatabase) {
        dbu_sqlerr("Stvdbcr_create");
        return 0;
    }
    if (canceled()) return 0;

    Msg_Print(MSG_PLAIN, "Creating STOLVAR database %s in dbspace %s.\n", connection.c_str(),
              space.c_str());
    const std::string create_sql = "create database " + connection + " in " + space + " with log";
    // A failed create returns without clean_up, as there is no database of this run to drop.
    if (!dbu_exec_status(create_sql.c_str(), &sqlcode, &isam)) {
        if (sqlcode == kNoDbspace)
            Msg_Print(MSG_ERROR, "The dbspace '%s' does not exist on the server.\n", space.c_str());
        Msg_Print(MSG_DEBUG, "The SQL command \"%s\" failed with error number %d (ISAM %d)\n",
                  create_sql.c_str(), static_cast<int>(sqlcode), static_cast<int>(isam));
        return 0;
    }
    // From here on this run owns the database: every failure drops it.
    if (stvdbcr_interrupted()) return clean_up(connection, true);
    Msg_Print(MSG_DEBUG, "Creating %s Database tables.\n", kProduct);
    if (!tablem_create_all()) {
        Msg_Print(MSG_ERROR, "Failed to create database tables\n");
        return clean_up(connection, false);
    }
    if (stvdbcr_interrupted()) return clean_up(connection, true);
    Msg_Print(MSG_DEBUG, "Updating control table.\n");
    if (!dbu_set_dbversion(prod_GetVersion(0))) {
        Msg_Print(MSG_ERROR, "Failed to update control table with version.\n");
        return clean_up(connection, false);
    }
    if (!dbu_set_dbpath(path)) {
        Msg_Print(MSG_ERROR, "Failed to update control table with path.\n");
        return clean_up(connection, false);
    }
    if (!dbu_set_schema_version(prod_GetVersion(1))) {
        Msg_Print(MSG_ERROR, "Failed to update control table with version.\n");
        return clean_up(connection, false);
    }
    // An empty database still has its tables and control rows; it goes without the model, the
    // indexes and the serials.
    if (!empty) {
        Msg_Print(MSG_PLAIN, "Creating %s root model.\n", kProduct);
        if (stvdbcr_interrupted()) return clean_up(connection, true);
        if (!Stvdbcr_bootstrap_model()) {
            Msg_Print(MSG_ERROR, "Failed to load %s default model.\n", kProduct);
            return clean_up(connection, false);
        }
        if (stvdbcr_interrupted()) return clean_up(connection, true);
        Msg_Print(MSG_DEBUG, "Creating database indices.\n");
        if (!indexm_create_all_indexes()) {
            Msg_Print(MSG_ERROR, "Failed to create indices.\n");
            return clean_up(connection, false);
        }
        Msg_Print(MSG_DEBUG, "About to set next sequence number for all tables.\n");
        // Comes after the model because its rows carry fixed ids, up to 521, that the next numbers
        // have to take into account. No interrupt test follows, so a cancel from here on no longer
        // undoes the create.
        if (!dbtbl_set_serials()) {
            Msg_Print(MSG_ERROR, "Failed to set next sequence number for all tables.\n");
            return clean_up(connection, false);
        }
        Msg_Print(MSG_DEBUG, "Successfully set next sequence number for all tables.\n");
    }
    Msg_Print(MSG_DEBUG, "Closing database.\n");
    // clean_up would only repeat the close that has just failed, so the connection is cut directly
    // and the database dropped.
    if (!Stvdbcr_close()) {
        if (stv::is_connected()) stv::disconnect();
        Stvdbdl_drop(connection.c_str(), 1);
        return 0;
    }
    return 1;
}
