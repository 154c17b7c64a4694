// The utility layer over the embedded-SQL client: the connection of the
// administration command and the tools, the statement runners, the nesting
// transaction counter, the table locks, the control rows, the statistics
// plan, the acceleration-key slots, the password obfuscation and the
// client's settings. The object store keeps its own counter on the same
// connection; only this layer's level 1 talks to the server here.
#define VRX_MODULE_PATH "src/dbutil/dbutil"
#include "db/dbutil/dbutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "db/dbutil/db_codes.h"
#include "db/dbutil/stvdbut.h"
#include "foundation/crypt/crypt.h"
#include "foundation/os/msg.h"
#include "foundation/os/path.h"
#include "foundation/prod/prod.h"
#include "foundation/util/utf.h"
#include "stvclient/stv.h"

namespace {

// A connection name must be shorter than this, which makes 1023 bytes the longest one accepted.
constexpr size_t kNameSize = 1024;
// Room for kInfoMax bytes of control text and the terminator. Both constants have to follow the
// varchar(255,81) of the control table's info column.
constexpr size_t kRowSize = 256;
constexpr size_t kInfoMax = 255;
// The highest slot number, not a count: slots 0 to 8 make nine names, so loops run with <= and the
// array is one larger.
constexpr int kMaxAccKeySlot = 8;

// The client settings are made inside the connection set-up, whose messages
// a quiet open keeps back.
#define SAY(type, ...)                                      \
    do {                                                    \
        if (!stvdbut_quiet()) Msg_Print(type, __VA_ARGS__); \
    } while (0)

// Everything this layer remembers about its one connection. The text buffers are returned to
// callers by pointer, so a later read into the same buffer changes what an earlier caller still
// holds.
struct DbuState {
    int open = 0;
    std::string name;
    // Number of open levels. Only the step from 0 to 1 begins work on the server, and only level 1
    // ends it.
    int32_t tx_level = 0;
    // Set while an inner level has been cancelled but level 1 has not; during that time tx_level
    // is at least 1, and dbu_start and a matching dbu_commit both answer 0.
    int32_t cancelled = 0;
    // Raised just before COMMIT and lowered after it succeeds. It stays set after a failed commit,
    // when tx_level is already 0, and so tells dbu_close that work may still be open.
    int32_t committing = 0;
    // The lock mode and the isolation level are the values last set successfully through this
    // layer; they are not read back from the server.
    int lock_mode = 0;
    int iso_level = 1;
    int verbose = 0;
    // A cache: empty means the version must be read. The three buffers after it are refilled on
    // each call of their getters.
    char dbversion[kRowSize] = {};
    char dbversion_d[kRowSize] = {};
    char dbpath[kRowSize] = {};
    char schema[kRowSize] = {};
    bool sink_debug_known = false;
    bool sink_debug = false;

    void reset_for_tests() { *this = DbuState{}; }
};
DbuState g_dbu;

const char* const kAccKeyNames[kMaxAccKeySlot + 1] = {
    "member_status", "created_in", "local_to",           "modifiable_in",       "platform",
    "completed_in",  "crstatus",   "automatic_task_key", "case_preserved_name",
};

// The statistics plan: the general statement, then per table the
// distributions, the first column of each index and each multi-column index.
const char* const kStatisticsPlan[] = {
    "UPDATE STATISTICS;",
    "UPDATE STATISTICS MEDIUM for table attrib distributions only;",
    "UPDATE STATISTICS HIGH for table attrib( id ) ;",
    "UPDATE STATISTICS HIGH for table attrib( name ) ;",
    "UPDATE STATISTICS HIGH for table attrib( intval ) ;",
    "UPDATE STATISTICS HIGH for table attrib( is_attr_of ) ;",
    "UPDATE STATISTICS HIGH for table attrib( has_attype ) ;",
    "UPDATE STATISTICS LOW for table attrib( is_attr_of, name, strval ) ;",
    "UPDATE STATISTICS MEDIUM for table bind distributions only;",
    "UPDATE STATISTICS HIGH for table bind( has_asm ) ;",
    "UPDATE STATISTICS HIGH for table bind( has_bound_bs ) ;",
    "UPDATE STATISTICS HIGH for table bind( has_child ) ;",
    "UPDATE STATISTICS LOW for table bind( has_asm, has_bound_bs, has_child, has_parent ) ;",
    "UPDATE STATISTICS MEDIUM for table bsite distributions only;",
    "UPDATE STATISTICS HIGH for table bsite( id ) ;",
    "UPDATE STATISTICS HIGH for table bsite( is_bsite_of ) ;",
    "UPDATE STATISTICS HIGH for table bsite( has_bstype ) ;",
    "UPDATE STATISTICS HIGH for table bsite( has_next_bs ) ;",
    "UPDATE STATISTICS MEDIUM for table compver distributions only;",
    "UPDATE STATISTICS HIGH for table compver( id ) ;",
    "UPDATE STATISTICS HIGH for table compver( status ) ;",
    "UPDATE STATISTICS HIGH for table compver( owner ) ;",
    "UPDATE STATISTICS HIGH for table compver( name ) ;",
    "UPDATE STATISTICS HIGH for table compver( cvtype ) ;",
    "UPDATE STATISTICS HIGH for table compver( has_model ) ;",
    "UPDATE STATISTICS HIGH for table compver( has_super_type ) ;",
    "UPDATE STATISTICS HIGH for table compver( release ) ;",
    ("UPDATE STATISTICS LOW for table compver( is_asm, subsystem, cvtype, name, version, "
     "is_product, has_cvtype ) ;"),
    "UPDATE STATISTICS MEDIUM for table control distributions only;",
    "UPDATE STATISTICS HIGH for table control( id ) ;",
    "UPDATE STATISTICS MEDIUM for table relate distributions only;",
    "UPDATE STATISTICS HIGH for table relate( from_cv ) ;",
    "UPDATE STATISTICS HIGH for table relate( to_cv ) ;",
    "UPDATE STATISTICS LOW for table relate( name, from_cv, to_cv, create_time ) ;",
    "UPDATE STATISTICS MEDIUM for table release distributions only;",
    "UPDATE STATISTICS HIGH for table release( id ) ;",
    "UPDATE STATISTICS HIGH for table release( name ) ;",
};

// The statement, the step name that dbu_sqlerr prints when it fails, and the debug line that
// follows when it succeeds.
struct LockStep {
    const char* sql;
    const char* step;
    const char* done;
};
const LockStep kLockSteps[] = {
    {" lock table attrib in share mode", "lock attrib", "locked attrib\n"},
    {" lock table bind in share mode", "lock bind", "locked bind\n"},
    {" lock table bsite in share mode", "lock bsite", "locked bsite\n"},
    {" lock table compver in share mode", "lock compver", "locked compver\n"},
    {" lock table control in share mode", "lock control", "locked control\n"},
    {" lock table relate in share mode", "lock relate", "locked relate\n"},
};

// Chosen by the ISAM code, which is more specific than the SQL code. Any other code gives an empty
// text, so the report then starts with a blank line.
const char* explanation(int32_t isam) {
    switch (isam) {
        case stv::code::IsamDeadlock:
            return "Database is busy. Please retry your operation.";
        case stv::code::IsamDiskFull:
            return "Dbspace is full. Please expand the dbspace on the database server, then retry "
                   "your operation.";
        case db_code::IsamTooManyUsers:
            return "Number of users exceed the maximum users allowed for the database server. "
                   "Please retry your operation later.";
        case stv::code::IsamDuplicate:
            return "Cannot insert new record - Duplicate value for key. Use a different CV part "
                   "name or attribute name that does not already exist.";
        default:
            return "";
    }
}

void wipe(std::string& s) {
    // Clears the whole capacity and not just the current size, since longer earlier content could
    // remain behind the end. explicit_bzero is used because a plain memset of a dying buffer may
    // be optimised away.
    if (s.capacity() != 0) explicit_bzero(s.data(), s.capacity());
    s.clear();
}

// Longest prefix of at most `max` bytes that does not cut a UTF-8 character.
size_t utf8_cut(std::string_view s, size_t max) {
    if (s.size() <= max) return s.size();
    // s[n] is the first byte to be dropped. If it is a continuation byte the cut would split a
    // character, so n moves back to the lead byte: 254 ASCII bytes followed by a two-byte
    // character, cut at 255, keep 254.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

// Reads the info of a control row: 1 and (found, null-or-text), or 0.
bool read_control(int id, bool& found, std::string& info) {
    // A missing row is a valid answer: the result is true with found false. A row whose info is
    // NULL gives found true and an empty text, and only a real error gives false, leaving the
    // client's status for the caller to report.
    const stv::In in[] = {stv::In::integer(id)};
    stv::Row row;
    found = false;
    info.clear();
    if (stv::select_one("select info from control where id = ?", in, row)) {
        found = true;
        if (!row.is_null(0)) info.assign(row.bytes(0));
        return true;
    }
    return stv::status().sqlcode == stv::code::NoRow;
}

// The buffer must have kRowSize bytes. A longer text is cut to 255 bytes, and a failed read leaves
// an empty string and prints nothing.
int read_row_into(int id, char* buffer) {
    buffer[0] = '\0';
    bool found = false;
    std::string info;
    if (!read_control(id, found, info)) return 0;
    const size_t n = info.size() < kRowSize ? info.size() : kRowSize - 1;
    std::memcpy(buffer, info.data(), n);
    buffer[n] = '\0';
    return 1;
}

void append_utf8(std::string& out, const char16_t* p) { out += vrx::utf16_to_utf8(p); }

bool put_env(const char* name, const char* value) {
    // A null value becomes an empty one, as in "WIN32USER=". The entry is wiped after use because
    // dbu_set_client_env also passes the password through here.
    std::string entry = std::string(name) + "=" + (value != nullptr ? value : "");
    const bool ok = stv::put_env(entry);
    wipe(entry);
    if (!ok) SAY(MSG_ERROR, "Could not set %s in the client environment.\n", name);
    return ok;
}

// NotPrepared means the attempt ended before the server was asked, so the client's status says
// nothing about it. Refused means the connect itself failed and the status holds the reason.
enum class OpenResult { Opened, NotPrepared, Refused };

// The open proper; a probe leaves the report of a refused open to its caller.
OpenResult open_connection(const char* name, int mode, int quiet) {
    if (name == nullptr) return OpenResult::NotPrepared;
    const std::string_view n = name;
    if (n.size() >= kNameSize || !stvdbut_valid_connection_name(name)) {
        if (!quiet)
            Msg_Print(MSG_ERROR,
                      "Could not create connection initilization structures for database %s.\n",
                      name);
        return OpenResult::NotPrepared;
    }
    // The client's settings must be in place before connect is called, so this set-up comes first
    // and its failure ends the open.
    if (!stvdbut_init_db_server_quiet(name, quiet)) return OpenResult::NotPrepared;
    stv::register_runtime();
    if (mode != 0 && mode != 1) {
        if (!quiet) Msg_Print(MSG_ERROR, "unknown mode %d in function %s\n", mode, "dbu_open");
        return OpenResult::NotPrepared;
    }
    if (!stv::connect(n, mode == 1 ? stv::Open::Exclusive : stv::Open::Shared))
        return OpenResult::Refused;
    g_dbu.open = 1;
    g_dbu.name.assign(n);
    // A new connection has no open work, so counters left from an earlier one must not carry over;
    // a stale cancelled flag would block every dbu_start. The cached version goes for the same
    // reason.
    g_dbu.tx_level = g_dbu.cancelled = g_dbu.committing = 0;
    g_dbu.dbversion[0] = '\0';
    return OpenResult::Opened;
}

}  // namespace

// --- connection ------------------------------------------------------------------

int dbu_open(const char* name, int mode, int quiet) {
    const OpenResult r = open_connection(name, mode, quiet);
    // Only a refused connect is reported here, as it alone has a server code to show. A quiet
    // caller gets the bare 0.
    if (r == OpenResult::Refused && !quiet) dbu_sqlerr("dbu_open");
    return r == OpenResult::Opened ? 1 : 0;
}

int dbu_open_db(const char* name, int mode) { return dbu_open(name, mode, 0); }

int dbu_close() {
    if (!g_dbu.open) {
        Msg_Print(MSG_ERROR, "Database is not opened yet.\n");
        return 0;
    }
    // Tested before the level, because after a failed commit the level is already 0 and only this
    // flag shows that a rollback is needed. A rollback that fails is reported but does not stop
    // the disconnect.
    if (g_dbu.committing) {
        Msg_Print(MSG_WARNING, "Closing database while committing work.\n");
        if (!stv::rollback_work()) dbu_sqlerr("dbu_close");
    } else if (g_dbu.tx_level > 0) {
        Msg_Print(MSG_WARNING, "Closing database while in a transaction.\n");
        if (!stv::rollback_work()) dbu_sqlerr("dbu_close");
    }
    g_dbu.tx_level = g_dbu.cancelled = g_dbu.committing = 0;
    // The next database has a version of its own.
    g_dbu.dbversion[0] = '\0';
    // The open flag is cleared only after a successful disconnect, so a failed close can be tried
    // again.
    if (!stv::disconnect()) {
        dbu_sqlerr("dbu_close");
        return 0;
    }
    g_dbu.open = 0;
    return 1;
}

int dbu_is_open() { return g_dbu.open; }

const char* dbu_current_name() { return g_dbu.name.c_str(); }

int dbu_is_cm() {
    if (!g_dbu.open) {
        Msg_Print(MSG_ERROR, "Database is not opened yet.\n");
        return 0;
    }
    stv::Row row;
    // Looks for five of the catalogue's tables in the server's own table list; the database
    // qualifies only if all five are there.
    if (!stv::select_one("select count ( * ) from systables where tabname in ( \"attrib\" , "
                         "\"bind\" , \"bsite\" , \"compver\" , \"relate\" )",
                         {}, row)) {
        if (stv::status().sqlcode != stv::code::NoRow) dbu_sqlerr("dbu_is_cm");
        return 0;
    }
    return row.integer(0) == 5 ? 1 : 0;
}

// Answers 1 when the database is in use, 2 when it is not, and 3 when that could not be found out.
// While this layer has a connection open the answer is 1 whatever the name, and no probe is made.
int dbu_active(const char* name) {
    if (name == nullptr || *name == '\0') return 3;
    if (g_dbu.open) return 1;
    // An exclusive open serves as the test: it succeeds only if nobody else has the database open,
    // and the InUse code is the sign that somebody has.
    const OpenResult r = open_connection(name, 1, 0);
    if (r == OpenResult::NotPrepared) return 3;
    if (r == OpenResult::Refused) {
        if (stv::status().sqlcode == stv::code::InUse) return 1;
        dbu_sqlerr("dbu_active");
        return 3;
    }
    // The probe must not remain, since it would hold the database exclusively. Its flag and cached
    // version are cleared with it, although the name stays that of the probed database.
    stv::disconnect();
    g_dbu.open = 0;
    g_dbu.dbversion[0] = '\0';
    return 2;
}

// --- statements ----------------------------------------------------------------------

void dbu_sqlerr(const char* step) {
    // Reports whatever the client's status holds now, so it has to be called right after the
    // failed call, before another client call can replace the codes.
    const stv::Status& s = stv::status();
    Msg_Print(MSG_ERROR, "%s\nFunction: %s\nSTOLVAR: %s, ISAM: %s\n\n", explanation(s.second), step,
              std::to_string(s.sqlcode).c_str(), std::to_string(s.second).c_str());
}

int dbu_exec(const char* sql) {
    if (sql == nullptr) return 0;
    if (!stv::execute_immediate(sql)) {
        dbu_sqlerr("dbu_exec");
        return 0;
    }
    return 1;
}

// The variant for callers that handle the error themselves: nothing is printed, and either pointer
// may be null. The codes are written only on failure, so callers should preset them.
int dbu_exec_status(const char* sql, int32_t* sqlcode, int32_t* isam) {
    if (sql != nullptr && stv::execute_immediate(sql)) return 1;
    if (sqlcode != nullptr) *sqlcode = stv::status().sqlcode;
    if (isam != nullptr) *isam = stv::status().second;
    return 0;
}

// Three outcomes share one number: a NULL value gives -1 and a query without rows gives 0, both
// with result 1, while a failure gives -1 with result 0. An aggregate such as min(rowid) over an
// empty table returns one row holding NULL, hence -1. The value pointer must not be null.
int dbu_fetch_long(const char* select, long* value) {
    *value = -1;
    if (select == nullptr) return 0;
    stv::Row row;
    bool ok = stv::prepare("long_val_query", select) &&
              stv::declare("long_val_cursor", "long_val_query") && stv::open("long_val_cursor");
    if (ok) {
        if (stv::fetch("long_val_cursor", row)) {
            *value = row.is_null(0) ? -1 : static_cast<long>(row.integer(0));
        } else if (stv::status().sqlcode == stv::code::NoRow) {
            *value = 0;
        } else {
            ok = false;
        }
    }
    if (!ok) {
        // The report comes before the clean-up, whose calls could change the status. The cursor
        // and the statement are then released whichever step failed, because the next call uses
        // the same two names again.
        dbu_sqlerr("dbu_fetch_long_val");
        stv::close("long_val_cursor");
        stv::free_statement("long_val_query");
        *value = -1;
        return 0;
    }
    if (!stv::close("long_val_cursor") || !stv::free_statement("long_val_query")) {
        dbu_sqlerr("dbu_fetch_long_val");
        *value = -1;
        return 0;
    }
    return 1;
}

// Drops the success flag, so -1 may be a NULL or a failure. Use dbu_fetch_long where the
// difference matters.
long dbu_fetch_long_val(const char* select) {
    long value = -1;
    dbu_fetch_long(select, &value);
    return value;
}

// --- transactions ------------------------------------------------------------------------

int dbu_start() {
    // After an inner cancel the whole transaction is lost, so new levels are refused until level 1
    // is cancelled.
    if (g_dbu.cancelled) return 0;
    if (g_dbu.tx_level == 0) {
        Msg_Print(MSG_DEBUG, "Starting transaction (begin work;).\n");
        if (!stv::begin_work()) {
            dbu_sqlerr("dbu_start");
            return 0;
        }
    }
    // The level is raised only after BEGIN WORK has succeeded, so a failed start leaves the
    // counter at 0. The number returned is the one to hand back to dbu_commit or dbu_cancel.
    return ++g_dbu.tx_level;
}

int dbu_commit(int level) {
    // A level outside the open range changes nothing: after a failed lock
    // (unlocked with -1) there is no work, and that is no failure.
    if (level < 1 || level != g_dbu.tx_level) return g_dbu.tx_level == 0 ? 1 : 0;
    // With two levels open, dbu_cancel(2) leaves level 1 and the flag set. dbu_commit(1) is then
    // refused here without lowering the level, and only dbu_cancel(1) rolls back and frees the
    // counter.
    if (g_dbu.cancelled) return 0;
    --g_dbu.tx_level;
    // An inner commit just lowers the counter; its work reaches the database when level 1 commits.
    if (level != 1) return 1;
    g_dbu.committing = 1;
    Msg_Print(MSG_DEBUG, "Committing transaction. (commit work;)\n");
    if (!stv::commit_work()) {
        dbu_sqlerr("dbu_commit");
        return 0;
    }
    g_dbu.committing = 0;
    return 1;
}

int dbu_cancel(int level) {
    // As in dbu_commit, a level that is not open counts as success only when no transaction is
    // open. A lower level than the current one is allowed here, though, and ends every level above
    // it too.
    if (level < 1 || level > g_dbu.tx_level) return g_dbu.tx_level == 0 ? 1 : 0;
    g_dbu.cancelled = 1;
    g_dbu.tx_level = level - 1;
    if (level != 1) return 1;
    // Cleared before the rollback, so that even a failed ROLLBACK leaves the counter ready for a
    // new start.
    g_dbu.cancelled = 0;
    Msg_Print(MSG_DEBUG, "Canceling transaction. (rollback work;)\n");
    if (!stv::rollback_work()) {
        dbu_sqlerr("dbu_cancel");
        return 0;
    }
    return 1;
}

int dbu_in_transaction() { return g_dbu.tx_level > 0 ? 1 : 0; }

int dbu_tx_level() { return g_dbu.tx_level; }

int dbu_set_lock_mode(int mode) {
    const char* sql = nullptr;
    // Modes 0 and 1 send the same statement, but dbu_get_lock_mode returns the number that was
    // given. The number is stored only once the server has accepted the statement.
    if (mode == 0 || mode == 1) sql = "set lock mode to wait";
    if (mode == 2) sql = "set lock mode to not wait";
    if (sql == nullptr) {
        Msg_Print(MSG_ERROR, "ERROR: unknown lock mode: %d in function %s\n", mode,
                  "dbu_set_lock_mode");
        return 0;
    }
    if (!stv::execute_immediate(sql)) {
        dbu_sqlerr("dbu_set_lock_mode");
        return 0;
    }
    g_dbu.lock_mode = mode;
    return 1;
}

int dbu_get_lock_mode() { return g_dbu.lock_mode; }

int dbu_set_iso_level(int level) {
    // The position is the level number: 0 is dirty read and 3 is repeatable read. The range check
    // below must match the length of this list.
    static const char* const kLevels[] = {
        "set isolation to dirty read", "set isolation to committed read",
        "set isolation to cursor stability", "set isolation to repeatable read"};
    if (level < 0 || level > 3) {
        Msg_Print(MSG_ERROR, "ERROR: unknown isolation level: %d in function %s\n", level,
                  "dbu_set_iso_level");
        return 0;
    }
    if (!stv::execute_immediate(kLevels[level])) {
        dbu_sqlerr("dbu_set_iso_level");
        return 0;
    }
    g_dbu.iso_level = level;
    return 1;
}

int dbu_get_iso_level() { return g_dbu.iso_level; }

// Opens the database in shared mode, then takes a share lock on each listed table inside one
// transaction. The locks last as long as that transaction, so the returned level must be kept and
// given to dbu_unlock; -1 reports a failure.
int dbu_lock(const char* name) {
    Msg_Print(MSG_PLAIN, "opening database %s...\n", name != nullptr ? name : "");
    if (!dbu_open(name, 0, 0)) {
        Msg_Print(MSG_ERROR, "Failed to select database %s, aborting\n",
                  name != nullptr ? name : "");
        return -1;
    }
    // Waiting is set before the lock statements, so that they queue behind other sessions' locks
    // instead of failing at once.
    if (!dbu_set_lock_mode(0)) {
        Msg_Print(MSG_ERROR, "Failed to set lock mode to wait.\n");
        return -1;
    }
    // A database without a version row is turned away before any lock is taken. The name cannot be
    // null from here on, because dbu_open refuses a null name.
    if (*dbu_get_dbversion() == '\0') {
        Msg_Print(MSG_ERROR, "Failed to identify a version number for database %s\n", name);
        return -1;
    }
    // dbu_open has just set the counter to 0, so this is level 1 and really begins work on the
    // server.
    const int level = dbu_start();
    if (level == 0) {
        dbu_sqlerr("begin work");
        return -1;
    }
    Msg_Print(MSG_DEBUG, "locking tables...\n");
    for (const LockStep& s : kLockSteps) {
        if (!stv::execute_immediate(s.sql)) {
            dbu_sqlerr(s.step);
            // Rolls back, which releases the tables locked by the earlier steps.
            dbu_unlock(level);
            return -1;
        }
        Msg_Print(MSG_DEBUG, "%s", s.done);
    }
    Msg_Print(MSG_PLAIN, "locked database %s\n", name);
    return level;
}

int dbu_unlock(int level) {
    Msg_Print(MSG_DEBUG, "unlocking tables...\n");
    // The locks are ended by a rollback, not a commit, so changes made under this level are
    // discarded. A level of -1 from a failed dbu_lock passes as success when no transaction is
    // open.
    if (!dbu_cancel(level)) return 0;
    Msg_Print(MSG_PLAIN, "unlocked database.\n");
    return 1;
}

// --- control rows ---------------------------------------------------------------------------

int dbu_get_control(int id, char* buffer, size_t size) {
    bool found = false;
    std::string info;
    if (!read_control(id, found, info)) {
        dbu_sqlerr("dbu_get_control");
        return 0;
    }
    // The terminator needs a byte too, so a text of 255 bytes takes a buffer of 256. On this
    // failure the caller's buffer is left untouched; a missing row and a NULL info both arrive as
    // an empty string with result 1.
    if (buffer == nullptr || info.size() >= size) {
        Msg_Print(MSG_ERROR, "Insufficient buffer size for dbu_get_control function.\n");
        return 0;
    }
    std::memcpy(buffer, info.data(), info.size());
    buffer[info.size()] = '\0';
    return 1;
}

int dbu_set_control(int id, const char* text) {
    bool found = false;
    std::string info;
    if (!read_control(id, found, info)) {
        dbu_sqlerr("dbu_set_control");
        return 0;
    }
    const std::string_view t = text != nullptr ? text : "";
    // Longer text is shortened to what the column holds, at a character boundary, and no message
    // says so. A null text is stored as an empty one.
    const std::string_view cut = t.substr(0, utf8_cut(t, kInfoMax));
    bool ok;
    if (found) {
        // A row whose info is NULL exists: it is updated, never inserted again.
        const stv::In in[] = {stv::In::varchar(cut), stv::In::integer(id)};
        ok = stv::execute_static("update control set info = ? where id = ?", in);
    } else {
        const stv::In in[] = {stv::In::integer(id), stv::In::varchar(cut)};
        ok = stv::execute_static("insert into control ( id , nextid , info ) values ( ? , 0 , ? )",
                                 in);
    }
    if (!ok) {
        dbu_sqlerr("dbu_set_control");
        return 0;
    }
    return 1;
}

const char* dbu_get_dbversion() {
    // Served from memory after the first successful read. An empty version is never treated as
    // cached, so the next call asks the server again; open, close and dbu_set_dbversion empty the
    // buffer.
    if (g_dbu.dbversion[0] != '\0') return g_dbu.dbversion;
    if (!dbu_get_control(DBU_CONTROL_VERSION, g_dbu.dbversion, sizeof g_dbu.dbversion))
        g_dbu.dbversion[0] = '\0';
    if (g_dbu.dbversion[0] == '\0') Msg_Print(MSG_ERROR, "Version not found in database.\n");
    return g_dbu.dbversion;
}

const char* dbu_get_dbversion_d() {
    // Reads the row on each call and uses a buffer of its own, leaving the cached version and any
    // pointer to it unchanged.
    g_dbu.dbversion_d[0] = '\0';
    if (!dbu_get_control(DBU_CONTROL_VERSION, g_dbu.dbversion_d, sizeof g_dbu.dbversion_d))
        g_dbu.dbversion_d[0] = '\0';
    if (g_dbu.dbversion_d[0] == '\0') Msg_Print(MSG_ERROR, "Version not found in database.\n");
    return g_dbu.dbversion_d;
}

int dbu_set_dbversion(const char* text) {
    const int ok = dbu_set_control(DBU_CONTROL_VERSION, text);
    if (ok) g_dbu.dbversion[0] = '\0';  // read afresh next time
    return ok;
}

const char* dbu_get_dbpath() {
    // The result is ignored because a failed read has already left the buffer empty; callers see
    // "" for a failure, a missing row and an empty path alike.
    read_row_into(DBU_CONTROL_PATH, g_dbu.dbpath);
    return g_dbu.dbpath;
}

int dbu_set_dbpath(const char* text) { return dbu_set_control(DBU_CONTROL_PATH, text); }

const char* dbu_get_schema_version() {
    read_row_into(DBU_CONTROL_SCHEMA, g_dbu.schema);
    return g_dbu.schema;
}

int dbu_set_schema_version(const char* text) { return dbu_set_control(DBU_CONTROL_SCHEMA, text); }

// --- statistics, acceleration keys, obfuscation ----------------------------------------------

int dbu_update_statistics(int mode) {
    // Mode 1 runs the whole plan; any other value runs just the general statement.
    if (mode != 1) {
        Msg_Print(MSG_PLAIN, "Updating statistics low ...\n");
        if (!stv::execute_immediate("UPDATE STATISTICS;")) {
            Msg_Print(MSG_ERROR, "Failed to update statistics low on STOLVAR database %s\n",
                      g_dbu.name.c_str());
            return 0;
        }
        return 1;
    }
    Msg_Print(MSG_PLAIN, "Updating statistics ...\n");
    Msg_Print(MSG_DEBUG, "UPDATE STATISTICS MEDIUM in every tables.\n");
    Msg_Print(MSG_DEBUG, "UPDATE STATISTICS HIGH for the first column in each index of tables.\n");
    Msg_Print(MSG_DEBUG,
              "UPDATE STATISTICS LOW for all columns in each multi-columns index of tables.\n");
    // The first failure ends the run. Statistics updated by the statements before it are not
    // undone here.
    for (const char* sql : kStatisticsPlan) {
        Msg_Print(MSG_DEBUG, "%s\n", sql);
        if (!stv::execute_immediate(sql)) {
            Msg_Print(MSG_ERROR, "Failed to update statistics on STOLVAR database %s\n",
                      g_dbu.name.c_str());
            return 0;
        }
    }
    return 1;
}

int dbu_get_max_acckeys() { return kMaxAccKeySlot; }

const char* dbu_get_acc_key_name(int slot) {
    // Slot 8 is still valid, as kMaxAccKeySlot is the last slot and not the number of slots.
    if (slot < 0 || slot > kMaxAccKeySlot) return "";
    return kAccKeyNames[slot];
}

// The reverse of dbu_get_acc_key_name, with exact case: "platform" gives 4, and a null or unknown
// name gives -1.
int dbu_acckey_slot(const char* attribute) {
    if (attribute == nullptr) return -1;
    for (int i = 0; i <= kMaxAccKeySlot; ++i) {
        if (std::strcmp(kAccKeyNames[i], attribute) == 0) return i;
    }
    return -1;
}

int dbu_encrypt_password(char* out, size_t capacity, const char* text) {
    if (out == nullptr || text == nullptr) return 0;
    const size_t input = std::strlen(text) + 1;  // the terminator is encoded too
    // The encoded text takes two bytes for each input byte, plus a terminator. "abc" counts as 4
    // with its own terminator, encodes to 8 and so needs a capacity of at least 9.
    const size_t encoded = 2 * input;
    // Checked before any copy: the work buffer has only the caller's capacity.
    if (encoded + 1 > capacity) {
        Msg_Print(MSG_ERROR, "Encrypt: Buffer to small %d -> %d!\n", static_cast<int>(capacity),
                  static_cast<int>(encoded));
        return 0;
    }
    auto* work = static_cast<char*>(std::calloc(capacity, 1));
    if (work == nullptr) {
        Msg_Print(MSG_ERROR, "Failed to allocate %d bytes memory.\n", static_cast<int>(capacity));
        return 0;
    }
    int ok = 0;
    crypt_conf* conf = crypt_get_conf(CRYPT_KIND_1);
    if (conf == nullptr) {
        Msg_Print(MSG_ERROR, "Failed on crypt_get_conf()\n");
    } else {
        std::memcpy(work, text, input);
        // crypt_encrypt works in place: size goes in as the number of plain bytes and comes back
        // as the number of encoded bytes, which is what gets copied out.
        size_t size = input;
        if (!crypt_encrypt(conf, work, &size, capacity)) {
            Msg_Print(MSG_ERROR, "Failed on crypt_encrypt()\n");
        } else {
            std::memcpy(out, work, size);
            out[size] = '\0';
            ok = 1;
        }
        crypt_free(conf);
    }
    // The buffer has held the plain text, so it is cleared on success and on failure alike before
    // it is freed.
    explicit_bzero(work, capacity);
    std::free(work);
    return ok;
}

// --- client settings ----------------------------------------------------------------------------

int dbu_set_client_env(const char* server, const char* host, const char* user,
                       const char* password) {
    // The settings are made in this order and the chain stops at the first that fails; those made
    // before it remain in the client environment.
    if (!put_env("STOLVARSERVER", server) || !put_env("WIN32HOST", host) ||
        !put_env("WIN32PROTOCOL", "twsoctcp") || !put_env("WIN32SERVICE", "turbo") ||
        !put_env("WIN32USER", user) || !put_env("WIN32PASS", password) ||
        !put_env("ASKPASSATCONNECT", "N"))
        return 0;
    const char* home = prod_GetHome();
    if (home == nullptr || *home == '\0') {
        SAY(MSG_ERROR, "Could not determine value of VRX_HOME.\n");
        return 0;
    }
    // The home path and the joined path are both copied into strings, so the later calls and
    // messages do not depend on buffers owned by other modules.
    const std::string home_copy = home;
    const char* dir = Path_AddName(home_copy.c_str(), "stolvar");
    if (dir == nullptr) {
        SAY(MSG_ERROR, "Path_AddName(%s, %s) returned NULL\n", home_copy.c_str(), "stolvar");
        return 0;
    }
    const std::string path = dir;
    // The limit counts the terminator, so 254 bytes is the longest path accepted.
    if (path.size() >= kInfoMax) {
        SAY(MSG_ERROR, "Not enough memory to store \"%s\".  %d is needed, only %d is available.\n",
            path.c_str(), static_cast<int>(path.size() + 1), static_cast<int>(kInfoMax));
        return 0;
    }
    if (Path_IsDir(path.c_str()) != 1) {
        SAY(MSG_ERROR, "Stolvar database path %s does not exist\n", path.c_str());
        return 0;
    }
    return put_env("STOLVARDIR", path.c_str()) ? 1 : 0;
}

int dbu_get_verbose() { return g_dbu.verbose; }

int dbu_set_verbose(int flag) {
    g_dbu.verbose = flag;
    return 1;
}

void dbu_msg_output(const void* text, unsigned int type) {
    // The environment is asked once and the answer kept, so setting VRX_DEBUG after the first
    // message has no effect on this process.
    if (!g_dbu.sink_debug_known) {
        g_dbu.sink_debug = std::getenv("VRX_DEBUG") != nullptr;
        g_dbu.sink_debug_known = true;
    }
    static const char* const kPrefix[6] = {
        nullptr, nullptr, "WARNING:  ", "ERROR:  ", "FATAL ERROR:  ", nullptr};
    if (type >= 12) {
        std::fprintf(stderr, "Unknown message type = %d.\n", static_cast<int>(type));
        if (text != nullptr) std::fputs(static_cast<const char*>(text), stderr);
        return;
    }
    const bool wide = type >= MSG_WIDE;
    // Wide types are the plain ones shifted by MSG_WIDE. Taking the shift off lets both share the
    // prefix table and the debug test; only the way the text is written differs.
    const unsigned int t = wide ? type - MSG_WIDE : type;
    // Must come before the prefix and the text, so that a suppressed debug message leaves no
    // output at all.
    if (t == MSG_DEBUG && !g_dbu.sink_debug) return;
    if (kPrefix[t] != nullptr) std::fputs(kPrefix[t], stderr);
    // A null text still shows the prefix of its type, but nothing after it.
    if (text == nullptr) return;
    if (wide) {
        std::string s;
        append_utf8(s, static_cast<const char16_t*>(text));
        std::fwrite(s.data(), 1, s.size(), stderr);
    } else {
        std::fputs(static_cast<const char*>(text), stderr);
    }
}

int dbu_oracle_connect() { return 1; }

// Puts the remembered state back to its defaults without touching the server; a connection that is
// still open is not closed by this.
void dbu::reset_for_tests() { g_dbu.reset_for_tests(); }
