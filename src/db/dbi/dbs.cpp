// The object store's connection: open (cache hooks, the connection name
// from db/stolvardb, the client set-up of the utility layer, connect, lock
// mode, isolation, version, the open line), close (rolling back what is
// open), the isolation level and the database version.
#define VRX_MODULE_PATH "src/dbi/db_admin"
#include "db/dbi/dbs.h"

#include <cctype>
#include <cstdio>

#include "db/dbi/db_admin.h"
#include "db/dbi/dbad.h"
#include "db/dbi/dbs_hooks.h"
#include "db/dbutil/stvdbut.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/os/env.h"
#include "foundation/os/utf8file.h"
#include "foundation/util/pelio_log.h"
#include "stvclient/stv.h"

namespace {

constexpr const char* kProductName = "Brenlow Ostrale Korvane";
constexpr size_t kConnNameMax = 79;
// Reading stops here: a first line this long cannot hold a valid name.
constexpr size_t kReadLimit = 4096;

// The index is the isolation level itself, so the order is fixed: dbs_set_iso_level uses its
// argument as the index, and dbs_open starts each connection at entry 1.
constexpr const char* kIsoStatements[] = {
    "set isolation to dirty read",
    "set isolation to committed read",
    "set isolation to cursor stability",
    "set isolation to repeatable read",
};

// A failed open leaves no connection behind.
int fail_open() {
    // Returns 0 so that a caller can leave with `return fail_open()`. The check makes it fit for a
    // connect that failed as well as for a later step.
    if (stv::is_connected()) stv::disconnect();
    return 0;
}

bool exec_or_report(const char* sql, const char* function) {
    if (stv::execute_immediate(sql)) return true;
    dbad_sqlerr(function);
    return false;
}

// The hooks run whatever the rollback returned, and before dbs_close disconnects.
void rollback_at_close() {
    stv::rollback_work();
    dbs_hooks_run_work_rolled_back();
}

}  // namespace

// Tells three cases apart: a file that cannot be opened gives 14503; one that is empty, unreadable
// or too long gives 14504; a first line of white space only gives 14502. `name` is written only on
// success.
int dbs_read_database_name(const char* db_path, std::string& name) {
    const std::string file = std::string(db_path) + "/db/stolvardb";
    FILE* f = utf8_fopen(file.c_str(), "r");
    if (f == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14503, {file});
        return 0;
    }
    std::string line;
    bool any = false;
    int c;
    // The length is tested before the next byte is read, so a huge file without a line end stops
    // after 4097 bytes. `c` is an int so that EOF differs from every byte value.
    while (line.size() <= kReadLimit && (c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
    }
    // Has to be asked before fclose, after which the stream may no longer be used.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    // A name that does not fit is refused, never cut.
    if (!any || failed || line.size() > kConnNameMax) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14504, {file});
        return 0;
    }
    if (line.empty()) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14502, {file});
        return 0;
    }
    name = std::move(line);
    return 1;
}

int dbs_open(const char* path) {
    auto& s = dbi_state();
    DBAD_CHECK_PTR(path);
    if (s.db_is_open) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14500, {s.db_path});
        return 0;
    }
    // Runs before the path or any other state is changed; a hook that refuses ends the open here.
    if (!dbs_hooks_run_open()) return 0;

    std::string dbpath = path;
    // "/data/x/db" becomes "/data/x", while a bare "/db" has only three characters and is kept.
    if (dbpath.size() >= 4 && dbpath.compare(dbpath.size() - 3, 3, "/db") == 0)
        dbpath.resize(dbpath.size() - 3);
    s.db_path = dbpath;

    std::string name;
    if (!dbs_read_database_name(dbpath.c_str(), name)) return 0;
    s.conn_name = name;
    // Ids are serials of each database: what was cached or read for
    // another one must not answer for this one.
    if (!s.cache_conn_name.empty() && s.cache_conn_name != name) {
        // The version belongs to the database it was read from, so it is dropped together with the
        // stores' caches and read again below.
        s.db_version.clear();
        s.db_version_read = false;
        dbs_hooks_run_another_database();
    }
    // dbs_close leaves this name in place, so closing and reopening the same database keeps the
    // version and runs no another-database hooks.
    s.cache_conn_name = name;

    if (!stv::register_runtime()) {
        dbad_sqlerr("dbs_open");
        // Nothing is connected yet, so a plain 0 will do; from the connect onwards failures leave
        // through fail_open().
        return 0;
    }
    if (!Stvdbut_init_db_connection(dbpath.c_str())) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14521);
        return 0;
    }
    if (!stv::connect(name, stv::Open::Shared)) {
        dbad_sqlerr("dbs_open");
        return fail_open();
    }
    // Makes a statement wait for a lock held by another session instead of failing at once.
    if (!exec_or_report("set lock mode to wait", "dbs_open")) return fail_open();
    if (!exec_or_report(kIsoStatements[1], "dbs_open")) return fail_open();
    s.iso_level = 1;

    const char* version = dbad_get_dbversion();
    if (version == nullptr) return fail_open();

    const std::string opened = std::string("Opened ") + kProductName + " Release " + version +
                               " db " + dbpath + " dbname " + name + ".\n";
    Pelio_log_message(stdout, opened.c_str());

    if (Env_Get("VRXDB_EXPLAIN") != nullptr) {
        std::fputs("SET EXPLAIN ON\n", stdout);
        std::fflush(stdout);
        if (!exec_or_report("set explain on", "dbs_open")) return fail_open();
    }
    if (Env_Get("VRX_ENG_DEBUG") != nullptr) s.trace = true;
    // Set last, so after a failed open the state still says closed and dbs_close has nothing to
    // do.
    s.db_is_open = true;
    return 1;
}

int dbs_close() {
    auto& s = dbi_state();
    if (!s.db_is_open) return 1;
    // Tested before the level, so a close during a commit pushes 14508 alone, even if tx_level is
    // above 0.
    if (s.committing) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14508);
        rollback_at_close();
    } else if (s.tx_level > 0) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14509);
        rollback_at_close();
    }
    // Cleared before the disconnect, so a refusal by the server still leaves the state closed.
    s.db_is_open = false;
    s.tx_level = 0;
    s.cancel_pending = false;
    s.committing = false;
    if (!stv::disconnect()) {
        dbad_sqlerr("dbs_close");
        return 0;
    }
    std::printf("Closed db %s.\n", s.db_path.c_str());
    std::fflush(stdout);
    return 1;
}

int dbs_set_iso_level(int32_t level) {
    VRX_ASSERT(level >= 0 && level <= 3);
    if (!exec_or_report(kIsoStatements[level], "dbs_set_iso_level")) return 0;
    // Recorded only after the server accepted the statement, so the stored level matches the one
    // in force.
    dbi_state().iso_level = level;
    return 1;
}

int32_t dbs_get_iso_level() { return dbi_state().iso_level; }

// The answer is kept until another database is opened. A missing row and a NULL text both count as
// "3.1" and are kept too; an SQL failure is not, so the next call asks again. The pointer leads
// into the shared state and must not be freed.
const char* dbad_get_dbversion() {
    auto& s = dbi_state();
    if (s.db_version_read) return s.db_version.c_str();
    stv::Row row;
    const stv::In in[] = {stv::In::integer(1)};
    if (stv::select_one("select info from control where id = ?", in, row)) {
        s.db_version = row.is_null(0) ? "3.1" : std::string(row.bytes(0));
    } else if (stv::status().sqlcode == stv::code::NoRow) {
        s.db_version = "3.1";
    } else {
        dbad_sqlerr("dbad_get_dbversion");
        return nullptr;
    }
    s.db_version_read = true;
    return s.db_version.c_str();
}

const char* Dbi_platform() { return "stolvar"; }
