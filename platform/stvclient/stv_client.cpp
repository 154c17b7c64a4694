// The embedded-SQL client on SQLite (stv.h): the one connection, named
// statements and cursors, work, table locks and the status record.
//
// Work: reads before the work's first write run as single statements (each
// sees committed data); the first write takes the table's W lock, then the
// backend's write lock (BEGIN IMMEDIATE), so no stale snapshot is upgraded.
// Cursors take their rows at OPEN (stv_rows.h) and so survive COMMIT and
// ROLLBACK. Table locks live in the database's lock file (stv_lock.h).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bitset>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "stvclient/stv.h"
#include "stvclient/stv_codes.h"
#include "stvclient/stv_dialect.h"
#include "stvclient/stv_env.h"
#include "stvclient/stv_lock.h"
#include "stvclient/stv_rows.h"
#include "stvclient/stv_server.h"

namespace stv {
namespace {

using dialect::Desc;
using dialect::Kind;
using dialect::Tok;
using testing::Op;
using Clock = std::chrono::steady_clock;

#ifndef NDEBUG
void check_main_thread() {
    if (static_cast<pid_t>(::syscall(SYS_gettid)) != ::getpid()) {
        std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", "main thread",
                     "platform/stvclient/stv_client", __LINE__);
        std::abort();
    }
}
#define STV_MAIN_THREAD() check_main_thread()
#else
#define STV_MAIN_THREAD() ((void)0)
#endif

struct Prepared {
    std::string sql;  // the dialect text, kept across connections
    Mode mode = Mode::Any;
    Desc desc;
    sqlite3_stmt* st = nullptr;
    uint64_t gen = 0;       // connection generation st belongs to
    int serial_param = -1;  // host value whose 0 generates the serial
    bool serial_table = false;
    bool hidden = false;  // owned by a static cursor

    void finalize() noexcept {
        if (st) sqlite3_finalize(st);
        st = nullptr;
    }
};

struct Cursor {
    std::string stmt;
    bool open = false;
    bool insert = false;
    RowStore rows;
};

struct FaultState {
    testing::Fault f;
    int seen = 0, fired = 0;
};

struct Conn {
    sqlite3* db = nullptr;
    lock::LockFile locks;
    int users_fd = -1;
    std::string users_path;
    std::string db_name, server, dir;
    srv::DbFiles files;
    bool exclusive = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct State {
    Status st;
    bool registered = false;
    bool connected = false;
    Conn conn;
    uint64_t gen = 1;
    unsigned conn_serial = 0;

    bool work = false;  // begin_work called
    bool txn = false;   // backend write transaction open
    bool lost = false;  // the backend rolled the work's transaction back by itself
    std::bitset<lock::kSlots> held_s, held_w;

    int iso = 1;
    bool wait = true;
    bool explain = false;

    std::map<std::string, Prepared, std::less<>> stmts;
    std::map<std::string, Cursor, std::less<>> cursors;
    std::vector<FaultState> faults;
    std::function<void(std::string_view)> log;
    std::chrono::milliseconds wait_limit{-1};

    // The current statement's busy-wait context.
    bool writing = false;
    bool announced = false;
    bool timed_out = false;
    Clock::time_point wait_start;

    ~State() { close_all(); }
    void close_all() noexcept;
};

State& g() {
    static State s;
    return s;
}

// ---- status, log, faults -------------------------------------------------

bool ok(int64_t rows = 0, int32_t second = 0) {
    g().st = Status{0, second, rows};
    return true;
}

bool fail(int32_t code, int32_t second = 0) {
    g().st = Status{code, second, 0};
    return false;
}

bool logging() { return static_cast<bool>(g().log); }

void log_line(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    if (!g().log) return;
    std::string line;
    line.reserve(a.size() + b.size() + c.size() + 2);
    line.append(a);
    if (!b.empty()) line.append(" ").append(b);
    if (!c.empty()) line.append(" ").append(c);
    g().log(line);
}

bool target_matches(const std::string& want, std::string_view target) {
    return want.empty() || target.substr(0, want.size()) == want;
}

// A fault that fires sets the status and returns true: the call then fails
// without touching the backend.
bool faulted(Op op, std::string_view target) {
    for (FaultState& fs : g().faults) {
        if (fs.f.op != Op::Any && fs.f.op != op) continue;
        if (!target_matches(fs.f.target, target)) continue;
        if (fs.seen++ < fs.f.skip || fs.fired >= fs.f.times) continue;
        ++fs.fired;
        log_line("FAULT", std::to_string(fs.f.sqlcode), std::to_string(fs.f.second));
        fail(fs.f.sqlcode, fs.f.second);
        return true;
    }
    return false;
}

bool runs_statements(Op op) {
    switch (op) {
        case Op::Immediate:
        case Op::Static:
        case Op::SelectOne:
        case Op::Execute:
        case Op::ExecuteInto:
        case Op::Open:
        case Op::Put:
            return true;
        default:
            return false;
    }
}

void note_backend_txn_state();

// The API call's own log line and fault test; statements of lost work are
// refused before they reach the backend.
bool enter(Op op, std::string_view what, std::string_view target) {
    STV_MAIN_THREAD();
    State& s = g();
    s.st = Status{};
    if (logging()) log_line(what, target);
    if (!s.faults.empty() && faulted(op, target)) return false;
    if (s.work && s.connected && runs_statements(op)) {
        note_backend_txn_state();
        if (s.lost) return fail(code::WorkLost);
    }
    return true;
}

// ---- backend errors --------------------------------------------------------

bool contains(const char* msg, std::string_view part) {
    return msg && std::string_view(msg).find(part) != std::string_view::npos;
}

bool backend_fail(int rc) {
    State& s = g();
    const char* msg = s.conn.db ? sqlite3_errmsg(s.conn.db) : sqlite3_errstr(rc);
    log_line("ERROR", msg ? msg : "");
    int primary = rc & 0xff;
    switch (rc) {
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
            return fail(code::Duplicate, code::IsamDuplicate);
        case SQLITE_CONSTRAINT_CHECK:
            return fail(contains(msg, "stv_len") ? code::TooLong : code::Constraint);
        case SQLITE_READONLY_DBMOVED:
        case SQLITE_IOERR_NOMEM:
            if (rc == SQLITE_IOERR_NOMEM) return fail(code::Other);
            return fail(code::LostConnection);
        default:
            break;
    }
    switch (primary) {
        case SQLITE_CONSTRAINT:
            return fail(code::Constraint);
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            // A wait that ran out may be tried again; a refusal under "not
            // wait" is final.
            return fail(code::LockDenied, s.timed_out ? code::IsamNoRecord : code::IsamLocked);
        case SQLITE_FULL:
            return fail(code::DiskFull, code::IsamDiskFull);
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
            return fail(code::LostConnection);
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return fail(code::Damaged);
        case SQLITE_TOOBIG:
        case SQLITE_MISMATCH:
            return fail(code::TooLong);
        case SQLITE_RANGE:
            return fail(code::BadHostValues);
        case SQLITE_ERROR:
            if (contains(msg, "no such ")) return fail(code::UnknownObject);
            if (contains(msg, "already exists")) return fail(code::ObjectExists);
            if (contains(msg, "syntax error") || contains(msg, "incomplete input"))
                return fail(code::Unsupported);
            return fail(code::Other);
        default:
            return fail(code::Other);
    }
}

// ---- waiting -------------------------------------------------------------

void pause_round(int round) {
    long us = 200L << std::min(round, 7);  // 0.2 ms rising to 25.6 ms
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    ::nanosleep(&ts, nullptr);
}

bool over_limit(Clock::time_point since) {
    auto lim = g().wait_limit;
    return lim.count() >= 0 && Clock::now() - since > lim;
}

int busy_handler(void*, int count) {
    State& s = g();
    if (!s.wait) return 0;
    if (count == 0) {
        s.wait_start = Clock::now();
        if (s.writing && !s.announced) {
            s.conn.locks.announce(true);
            s.announced = true;
            log_line("WAIT WRITE");
        }
    }
    if (over_limit(s.wait_start)) {
        s.timed_out = true;
        return 0;
    }
    pause_round(count);
    return 1;
}

void end_announce() {
    State& s = g();
    if (s.announced) s.conn.locks.announce(false);
    s.announced = false;
    s.writing = false;
}

// Takes S or W of a table under the lock mode's policy.
bool take_table_lock(std::string_view table, bool share) {
    State& s = g();
    int slot = lock::slot_of(table);
    auto& held = share ? s.held_s : s.held_w;
    if (held.test(static_cast<size_t>(slot))) return true;
    const char* tag = share ? "S" : "W";
    auto attempt = [&] {
        return share ? s.conn.locks.try_share(slot) : s.conn.locks.try_write(slot);
    };
    auto r = attempt();
    if (r == lock::LockFile::Try::Busy) {
        if (!s.wait) return fail(code::LockDenied, code::IsamLocked);
        if (logging()) log_line("WAIT", tag, table);
        auto since = Clock::now();
        for (int round = 0; r == lock::LockFile::Try::Busy; ++round) {
            // A holder of the backend's write lock must not wait while another
            // connection waits for that lock: the two would wait for each other.
            if (s.txn && s.conn.locks.others_announce()) {
                log_line("YIELD", tag, table);
                return fail(code::LockDenied, code::IsamDeadlock);
            }
            if (over_limit(since)) return fail(code::LockDenied, code::IsamNoRecord);
            pause_round(round);
            r = attempt();
        }
    }
    if (r != lock::LockFile::Try::Taken) return fail(code::Other);
    held.set(static_cast<size_t>(slot));
    if (logging()) log_line("LOCK", tag, table);
    return true;
}

void release_table_locks() {
    State& s = g();
    if (s.held_s.any() || s.held_w.any()) s.conn.locks.release_tables();
    s.held_s.reset();
    s.held_w.reset();
}

// ---- backend statements ------------------------------------------------------

// Runs backend SQL of our own making (no host values, no result rows wanted).
bool exec_sql(const std::string& sql, bool writing = false) {
    State& s = g();
    if (logging()) {
        bool bare = sql.rfind("BEGIN", 0) == 0 || sql == "COMMIT" || sql == "ROLLBACK";
        bare ? log_line(sql) : log_line("SQL", sql);
    }
    sqlite3_stmt* st = nullptr;
    s.writing = writing;
    s.timed_out = false;
    int rc = sqlite3_prepare_v2(s.conn.db, sql.c_str(), -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    end_announce();
    bool good = rc == SQLITE_OK;
    if (!good) backend_fail(rc);
    sqlite3_finalize(st);
    return good;
}

// The db file must still be the one we opened: an unlinked file would take
// writes that nobody can ever read.
bool file_still_there() {
    struct stat st;
    const Conn& c = g().conn;
    return ::stat(c.files.db_path.c_str(), &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino;
}

bool begin_backend_txn() {
    State& s = g();
    if (s.txn) return true;
    if (!file_still_there()) return fail(code::LostConnection);
    if (!exec_sql("BEGIN IMMEDIATE", true)) return false;
    s.txn = true;
    return true;
}

// Before a write on `table`: its W lock, then inside work the backend's write
// lock. Outside work the statement commits by itself.
bool write_prologue(std::string_view table) {
    State& s = g();
    if (!table.empty() && !take_table_lock(table, false)) return false;
    if (s.work) return begin_backend_txn();
    if (!file_still_there()) {
        release_table_locks();
        return fail(code::LostConnection);
    }
    return true;
}

void write_epilogue() {
    if (!g().work) release_table_locks();
}

// The backend rolled the transaction back by itself (disk full, I/O error):
// the work's writes are gone, so the work may neither go on (its next
// statements would commit one by one) nor commit, only roll back.
void note_backend_txn_state() {
    State& s = g();
    if (s.txn && sqlite3_get_autocommit(s.conn.db)) {
        s.txn = false;
        if (s.work) s.lost = true;
    }
}

// A multi-step write as one unit: inside work under a savepoint, outside it
// as its own transaction.
bool write_steps(std::string_view table, std::initializer_list<std::string> steps) {
    State& s = g();
    if (!write_prologue(table)) {
        write_epilogue();  // a rename's second lock may be held already
        return false;
    }
    bool own_txn = !s.work;
    bool good = own_txn ? exec_sql("BEGIN IMMEDIATE", true) : exec_sql("SAVEPOINT stv_step");
    if (!good) {
        write_epilogue();
        return false;
    }
    Status failure{};
    for (const std::string& step : steps) {
        if (!exec_sql(step, true)) {
            good = false;
            failure = s.st;
            break;
        }
    }
    if (own_txn) {
        if (good)
            good = exec_sql("COMMIT");
        else
            exec_sql("ROLLBACK");
    } else if (good) {
        good = exec_sql("RELEASE stv_step");
    } else {
        exec_sql("ROLLBACK TO stv_step");
        exec_sql("RELEASE stv_step");
    }
    note_backend_txn_state();
    write_epilogue();
    if (!good) {
        if (failure.sqlcode) s.st = failure;
        return false;
    }
    return ok();
}

// A one-value query of our own making with text parameters.
bool query_text(const char* sql, std::initializer_list<std::string_view> args, std::string* out,
                bool& found) {
    State& s = g();
    found = false;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(s.conn.db, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK) return backend_fail(rc);
    int k = 1;
    for (auto a : args)
        sqlite3_bind_text(st, k++, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        found = true;
        if (out) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            out->assign(t ? reinterpret_cast<const char*>(t) : "");
        }
        rc = SQLITE_DONE;
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return backend_fail(rc);
    return true;
}

bool table_exists(std::string_view table, bool& found) {
    return query_text(
        "SELECT name FROM main.sqlite_schema WHERE type = 'table' AND name = ?1 "
        "COLLATE NOCASE",
        {table}, nullptr, found);
}

// The serial column of a table from the database's own schema: the
// AUTOINCREMENT primary key. -1 when the table has none.
int serial_column(std::string_view table, std::string* name) {
    bool found = false;
    std::string cid;
    if (!query_text("SELECT cid || ' ' || name FROM pragma_table_info(?1) WHERE pk = 1 AND EXISTS "
                    "(SELECT 1 FROM main.sqlite_schema WHERE type = 'table' AND name = ?1 COLLATE "
                    "NOCASE AND sql LIKE '%AUTOINCREMENT%')",
                    {table}, &cid, found) ||
        !found)
        return -1;
    size_t sp = cid.find(' ');
    if (name) *name = cid.substr(sp + 1);
    return std::atoi(cid.c_str());
}

std::string quote_literal(std::string_view v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string render_dml(const Desc& d, int null_token) {
    std::string out;
    out.reserve(d.body.size() * 8);
    for (size_t k = 0; k < d.body.size(); ++k) {
        const dialect::Token& t = d.body[k];
        if (k) out.push_back(' ');
        if (static_cast<int>(k) == null_token) {
            out.append("NULL");
            continue;
        }
        switch (t.kind) {
            case Tok::String:
                out.append(quote_literal(t.text));
                break;
            case Tok::Distinct:
                out.append("DISTINCT");
                break;
            case Tok::Matches:
                out.append("MATCH");
                break;
            case Tok::NullSerial:
                out.append("NULL");
                break;
            default:
                out.append(t.text);
                break;
        }
    }
    return out;
}

void explain_plan(const std::string& sql) {
    State& s = g();
    if (!s.explain || !logging()) return;
    sqlite3_stmt* st = nullptr;
    std::string q = "EXPLAIN QUERY PLAN " + sql;
    if (sqlite3_prepare_v2(s.conn.db, q.c_str(), -1, &st, nullptr) != SQLITE_OK) return;
    while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 3);
        log_line("PLAN", t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
}

// Prepares a DML description on the current connection.
bool backend_prepare(Prepared& p) {
    State& s = g();
    if (!s.connected) return fail(code::NotConnected);
    if (p.st && p.gen == s.gen) return true;
    p.finalize();
    p.serial_param = -1;
    p.serial_table = false;
    int null_token = -1;
    if (p.desc.kind == Kind::Insert) {
        std::string col;
        int cid = serial_column(p.desc.table, &col);
        if (s.st.sqlcode) return false;
        if (cid >= 0) {
            p.serial_table = true;
            int item = -1;
            if (p.desc.insert_cols.empty()) {
                item = cid;
            } else {
                for (char& ch : col)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                for (size_t k = 0; k < p.desc.insert_cols.size(); ++k)
                    if (p.desc.insert_cols[k] == col) item = static_cast<int>(k);
            }
            if (item >= 0 && item < static_cast<int>(p.desc.values.size())) {
                p.serial_param = p.desc.values[static_cast<size_t>(item)].param;
                null_token = p.desc.values[static_cast<size_t>(item)].zero_token;
            }
        }
    }
    std::string sql = render_dml(p.desc, null_token);
    if (logging()) log_line("SQL", sql);
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(s.conn.db, sql.c_str(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &p.st, &tail);
    if (rc != SQLITE_OK) {
        p.finalize();
        if (p.mode == Mode::ReadOnlySelect) {
            backend_fail(rc);
            return fail(code::NotReadOnly);
        }
        return backend_fail(rc);
    }
    bool tail_empty = true;
    for (const char* c = tail; c && *c; ++c)
        if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r') tail_empty = false;
    if (!p.st || !tail_empty || (p.mode == Mode::ReadOnlySelect && !sqlite3_stmt_readonly(p.st))) {
        p.finalize();
        return fail(p.mode == Mode::ReadOnlySelect ? code::NotReadOnly : code::Unsupported);
    }
    p.gen = s.gen;
    explain_plan(sql);
    return true;
}

bool bind_all(sqlite3_stmt* st, Ins in, int serial_param) {
    static const char kEmpty[1] = {0};
    for (size_t k = 0; k < in.size(); ++k) {
        const In& v = in[k];
        int idx = static_cast<int>(k) + 1;
        int rc;
        if (v.null ||
            (static_cast<int>(k) == serial_param && v.type == Type::Integer && v.i == 0)) {
            rc = sqlite3_bind_null(st, idx);
        } else {
            if (v.bytes.size() > static_cast<size_t>(INT32_MAX)) return fail(code::TooLong);
            const char* data = v.bytes.data() ? v.bytes.data() : kEmpty;
            int n = static_cast<int>(v.bytes.size());
            switch (v.type) {
                case Type::Integer:
                    rc = sqlite3_bind_int(st, idx, v.i);
                    break;
                case Type::Float:
                    rc = sqlite3_bind_double(st, idx, v.f);
                    break;
                case Type::Varchar:
                    rc = sqlite3_bind_text(st, idx, data, n, SQLITE_STATIC);
                    break;
                default:
                    rc = sqlite3_bind_blob(st, idx, data, n, SQLITE_STATIC);
                    break;
            }
        }
        if (rc != SQLITE_OK) return backend_fail(rc);
    }
    return true;
}

// Copies the current result row into a Row.
bool copy_row(sqlite3_stmt* st, Row& row) {
    int n = sqlite3_column_count(st);
    auto& cells = RowAccess::cells(row);
    auto& data = RowAccess::data(row);
    cells.resize(static_cast<size_t>(n));
    data.clear();
    for (int c = 0; c < n; ++c) {
        Row::Cell& cell = cells[static_cast<size_t>(c)];
        cell.numlen = 0;
        switch (sqlite3_column_type(st, c)) {
            case SQLITE_NULL:
                cell.kind = 0;
                break;
            case SQLITE_INTEGER:
                cell.kind = 1;
                cell.i = sqlite3_column_int64(st, c);
                if (cell.i < INT32_MIN || cell.i > INT32_MAX) return fail(code::TooLong);
                break;
            case SQLITE_FLOAT:
                cell.kind = 2;
                cell.f = sqlite3_column_double(st, c);
                break;
            default: {
                cell.kind = 3;
                const void* p = sqlite3_column_blob(st, c);
                int len = sqlite3_column_bytes(st, c);
                cell.off = static_cast<uint32_t>(data.size());
                cell.len = static_cast<uint32_t>(len);
                if (len) data.append(static_cast<const char*>(p), static_cast<size_t>(len));
                break;
            }
        }
    }
    return true;
}

bool store_row(sqlite3_stmt* st, RowStore& rows) {
    int n = sqlite3_column_count(st);
    for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(st, c)) {
            case SQLITE_NULL:
                rows.add_null();
                break;
            case SQLITE_INTEGER: {
                int64_t v = sqlite3_column_int64(st, c);
                if (v < INT32_MIN || v > INT32_MAX) return fail(code::TooLong);
                rows.add_int(v);
                break;
            }
            case SQLITE_FLOAT:
                rows.add_real(sqlite3_column_double(st, c));
                break;
            default: {
                const void* p = sqlite3_column_blob(st, c);
                rows.add_bytes(p, static_cast<size_t>(sqlite3_column_bytes(st, c)));
            }
        }
    }
    return true;
}

// Runs a prepared DML statement: into a Row (first row), into a cursor's
// store (every row), or for its effect.
bool run(Prepared& p, Ins in, Row* into, RowStore* store) {
    State& s = g();
    if (!backend_prepare(p)) return false;
    if (static_cast<int>(in.size()) != p.desc.params) return fail(code::BadHostValues);
    bool write = p.desc.kind != Kind::Select;
    if (write) {
        if (!write_prologue(p.desc.table)) return false;
    } else if (s.work && s.iso >= 2 && !s.txn) {
        if (!begin_backend_txn()) return false;
    }
    sqlite3_stmt* st = p.st;
    if (!bind_all(st, in, p.serial_param)) {
        sqlite3_reset(st);
        write_epilogue();
        return false;
    }
    if (store) store->start(sqlite3_column_count(st));
    s.writing = write;
    s.timed_out = false;
    int rc;
    bool good = true;
    bool have_row = false;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (into && !have_row) {
            have_row = true;
            if (!copy_row(st, *into)) {
                good = false;
                break;
            }
            break;
        }
        if (store && !store_row(st, *store)) {
            good = false;
            break;
        }
    }
    end_announce();
    if (good && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        good = false;
        backend_fail(rc);  // the backend undid this statement only
    }
    int64_t changes = write ? sqlite3_changes64(s.conn.db) : 0;
    int32_t serial = 0;
    if (good && p.desc.kind == Kind::Insert && p.serial_table && changes > 0)
        serial = static_cast<int32_t>(sqlite3_last_insert_rowid(s.conn.db));
    sqlite3_reset(st);
    note_backend_txn_state();
    if (write) write_epilogue();
    if (!good) {
        if (store) store->clear();
        return false;
    }
    if (store && !store->finish()) return fail(code::DiskFull, code::IsamDiskFull);
    if (into && !have_row) {
        RowAccess::cells(*into).clear();
        RowAccess::data(*into).clear();
        g().st = Status{code::NoRow, 0, 0};
        return false;
    }
    return ok(write ? changes : 0, serial);
}

// ---- connections -------------------------------------------------------------

void matches_fn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    // match(pattern, value) is how the backend spells "value MATCH pattern".
    (void)argc;
    sqlite3_value* pat = argv[0];
    sqlite3_value* val = argv[1];
    if (sqlite3_value_type(pat) == SQLITE_NULL || sqlite3_value_type(val) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    auto view = [](sqlite3_value* v) {
        const void* b = sqlite3_value_blob(v);
        return std::string_view(static_cast<const char*>(b ? b : ""),
                                static_cast<size_t>(sqlite3_value_bytes(v)));
    };
    std::string_view p = view(pat);
    std::string_view t = view(val);
    sqlite3_result_int(ctx, dialect::matches(t, p) ? 1 : 0);
}

void stv_matches_fn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    sqlite3_value* swapped[2] = {argv[1], argv[0]};
    matches_fn(ctx, argc, swapped);
}

void close_backend() {
    State& s = g();
    for (auto& [name, c] : s.cursors) {
        c.rows.clear();
        c.open = false;
    }
    for (auto& [name, p] : s.stmts) p.finalize();
    if (s.conn.db) sqlite3_close_v2(s.conn.db);
    s.conn.db = nullptr;
    s.conn.locks.close();
    if (s.conn.users_fd >= 0) {
        ::unlink(s.conn.users_path.c_str());
        ::close(s.conn.users_fd);
    }
    s.conn = Conn{};
    s.connected = false;
    s.work = s.txn = false;
    s.held_s.reset();
    s.held_w.reset();
    ++s.gen;
}

void State::close_all() noexcept {
    if (connected) {
        if (txn && conn.db) sqlite3_exec(conn.db, "ROLLBACK", nullptr, nullptr, nullptr);
        close_backend();
    }
    for (auto& [name, p] : stmts) p.finalize();
}

bool disconnect_impl() {
    State& s = g();
    if (!s.connected) return fail(code::NotConnected);
    if (s.txn) exec_sql("ROLLBACK");
    close_backend();
    return ok();
}

void write_users_file(Conn& c) {
    std::string dir = c.dir + "/users";
    for (int tries = 0; tries < 1000 && c.users_fd < 0; ++tries) {
        c.users_path =
            dir + "/" + std::to_string(::getpid()) + "." + std::to_string(++g().conn_serial);
        c.users_fd = srv::create_file(c.users_path);
        if (c.users_fd < 0 && errno != EEXIST) break;
    }
    if (c.users_fd < 0) return;  // the listing of connections is advisory
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 0;
    ::fcntl(c.users_fd, F_OFD_SETLK, &fl);
    const char* user = nullptr;
    char buf[256];
    if (::getlogin_r(buf, sizeof buf) == 0) user = buf;
    std::string text = "user=" + std::string(user ? user : std::to_string(::geteuid())) +
                       "\ndatabase=" + c.db_name + "@" + c.server +
                       "\nmode=" + (c.exclusive ? "exclusive" : "shared") + "\n";
    if (::write(c.users_fd, text.data(), text.size()) < 0) {
        // advisory, as above
    }
}

bool setup_connection(sqlite3* db) {
    const char* pragmas =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA case_sensitive_like=ON; "
        "PRAGMA foreign_keys=OFF; PRAGMA trusted_schema=OFF;"
        "CREATE TEMP VIEW systables AS SELECT name AS tabname, type AS tabtype FROM "
        "main.sqlite_schema"
        " WHERE type IN ('table','view') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
        " AND name NOT LIKE 'stv\\_%' ESCAPE '\\';"
        "CREATE TEMP VIEW sysindices AS SELECT name AS idxname, tbl_name AS tabname"
        " FROM main.sqlite_schema WHERE type = 'index' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\';";
    int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    return sqlite3_busy_handler(db, busy_handler, nullptr) == SQLITE_OK &&
           sqlite3_create_function(db, "match", 2, flags, nullptr, matches_fn, nullptr, nullptr) ==
               SQLITE_OK &&
           sqlite3_create_function(db, "stv_matches", 2, flags, nullptr, stv_matches_fn, nullptr,
                                   nullptr) == SQLITE_OK &&
           sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Splits "db[@server]" and applies the name rule to both.
bool parse_name(std::string_view name, std::string& db, std::string& server) {
    size_t at = name.find('@');
    std::string_view d = name.substr(0, at);
    server.clear();
    if (!dialect::check_name(d, db)) return false;
    if (at != std::string_view::npos && !dialect::check_name(name.substr(at + 1), server))
        return false;
    return true;
}

bool connect_impl(const std::string& db, const std::string& server_in, bool exclusive) {
    State& s = g();
    if (!s.registered) return fail(code::NotConnected);
    if (s.work) return fail(code::InWork);
    std::string server, dir;
    int32_t code = 0;
    if (!srv::open_server(server_in, server, dir, code)) return fail(code);
    srv::DbFiles files;
    if (!srv::find_database(dir, db, files)) return fail(code::NoDatabase);
    if (s.connected) disconnect_impl();

    Conn c;
    c.db_name = db;
    c.server = server;
    c.dir = dir;
    c.files = files;
    c.exclusive = exclusive;
    int fd = srv::open_lock_file(files.lock_path);
    if (fd < 0) return fail(errno == ENOENT ? code::NoDatabase : code::ServerUnusable);
    c.locks.adopt(fd);
    if (!c.locks.try_open_lock(exclusive)) return fail(code::InUse);
    struct stat st;
    if (::stat(files.db_path.c_str(), &st) != 0) return fail(code::NoDatabase);
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    int rc = sqlite3_open_v2(files.db_path.c_str(), &c.db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    if (rc == SQLITE_OK && !setup_connection(c.db)) rc = sqlite3_extended_errcode(c.db);
    if (rc != SQLITE_OK) {
        log_line("ERROR", c.db ? sqlite3_errmsg(c.db) : sqlite3_errstr(rc));
        if (c.db) sqlite3_close_v2(c.db);
        return fail((rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT
                        ? code::Damaged
                        : code::NoDatabase);
    }
    write_users_file(c);
    s.conn = std::move(c);
    s.connected = true;
    ++s.gen;
    return ok();
}

bool create_database(const Desc& d) {
    State& s = g();
    if (!s.registered) return fail(code::NotConnected);
    if (s.work) return fail(code::InWork);
    std::string server, dir;
    int32_t code = 0;
    if (!srv::open_server(d.server, server, dir, code)) return fail(code);
    srv::DbFiles files;
    if (srv::find_database(dir, d.name, files)) return fail(code::Exists);
    std::string space = d.dbspace.empty() ? "rootdbs" : d.dbspace;
    if (!srv::dbspace_exists(dir, space)) return fail(code::NoDbspace);
    files = srv::files_in(dir, space, d.name);
    int fd = srv::create_file(files.db_path);
    if (fd < 0) return fail(errno == EEXIST ? code::Exists : code::Other);
    ::close(fd);  // no connection of ours has this file open yet
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(files.db_path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA user_version=1;", nullptr, nullptr,
                          nullptr);
    if (db) sqlite3_close_v2(db);
    if (rc != SQLITE_OK) {
        ::unlink(files.db_path.c_str());
        return fail(rc == SQLITE_FULL ? code::DiskFull : code::Other,
                    rc == SQLITE_FULL ? code::IsamDiskFull : 0);
    }
    return connect_impl(d.name, server, false);
}

bool drop_database(const Desc& d) {
    std::string server, dir;
    int32_t code = 0;
    if (!srv::open_server(d.server, server, dir, code)) return fail(code);
    srv::DbFiles files;
    if (!srv::find_database(dir, d.name, files)) return fail(code::NoDatabase);
    // A description of our own: it conflicts with every open, this process's too.
    lock::LockFile probe;
    int fd = srv::open_lock_file(files.lock_path);
    if (fd < 0) return fail(code::Other);
    probe.adopt(fd);
    if (!probe.try_open_lock(true)) return fail(code::InUse);
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((files.db_path + suffix).c_str());
    ::unlink(files.lock_path.c_str());
    return ok();
}

// ---- statements of the dialect that are not DML ----------------------------

bool begin_impl();
bool commit_impl();
bool rollback_impl();

bool need_connection() {
    if (!g().connected) return fail(code::NotConnected);
    return true;
}

std::string create_table_sql(const Desc& d, std::string& seed) {
    std::string sql = "CREATE TABLE " + d.table + " (";
    for (size_t k = 0; k < d.columns.size(); ++k) {
        const dialect::ColumnDef& c = d.columns[k];
        if (k) sql += ", ";
        sql += c.name;
        switch (c.type) {
            case dialect::ColType::Serial:
                // The backend's sequence is 64-bit; a serial past 32 bits must fail
                // (-7003), not wrap in the status record.
                sql += " INTEGER PRIMARY KEY AUTOINCREMENT CONSTRAINT stv_len_" + c.name +
                       " CHECK (" + c.name + " BETWEEN -2147483648 AND 2147483647)";
                seed = "INSERT INTO sqlite_sequence (name, seq) VALUES ('" + d.table + "', " +
                       std::to_string(static_cast<int64_t>(c.serial_first) - 1) + ")";
                break;
            case dialect::ColType::Integer:
                sql += " INTEGER";
                break;
            case dialect::ColType::Float:
                sql += " REAL";
                break;
            case dialect::ColType::Varchar:
                sql += " TEXT CONSTRAINT stv_len_" + c.name + " CHECK (length(CAST(" + c.name +
                       " AS BLOB)) <= " + std::to_string(c.max_len) + ")";
                break;
            case dialect::ColType::Text:
            case dialect::ColType::Byte:
                sql += " BLOB";
                break;
        }
        if (c.not_null) sql += " NOT NULL";
    }
    sql += ")";
    return sql;
}

bool run_special(const Desc& d) {
    State& s = g();
    switch (d.kind) {
        case Kind::BeginWork:
            return begin_impl();
        case Kind::CommitWork:
            return commit_impl();
        case Kind::RollbackWork:
            return rollback_impl();
        case Kind::Database:
            return connect_impl(d.name, d.server, d.flag);
        case Kind::CloseDatabase:
            return disconnect_impl();
        case Kind::CreateDatabase:
            return create_database(d);
        case Kind::DropDatabase:
            return drop_database(d);
        default:
            break;
    }
    if (!need_connection()) return false;
    bool found = false;
    switch (d.kind) {
        case Kind::SetLockMode:
            s.wait = d.flag;
            return ok();
        case Kind::SetIsolation:
            s.iso = d.number;
            return ok();
        case Kind::SetExplain:
            s.explain = d.flag;
            return ok();
        case Kind::LockShare:
            if (!s.work) return fail(code::NoWork);
            if (!table_exists(d.table, found)) return false;
            if (!found) return fail(code::UnknownObject);
            return take_table_lock(d.table, true) && ok();
        case Kind::CreateTable: {
            std::string seed;
            std::string sql = create_table_sql(d, seed);
            if (seed.empty()) return write_steps(d.table, {sql});
            return write_steps(d.table, {sql, seed});
        }
        case Kind::CreateIndex: {
            std::string sql = std::string(d.flag ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                              d.name + " ON " + d.table + " (";
            for (size_t k = 0; k < d.index_cols.size(); ++k)
                sql += (k ? ", " : "") + d.index_cols[k];
            sql += ")";
            return write_steps(d.table, {sql});
        }
        case Kind::DropIndex: {
            std::string table;
            if (!query_text(
                    "SELECT tbl_name FROM main.sqlite_schema WHERE type = 'index' AND name = ?1 "
                    "COLLATE NOCASE",
                    {d.name}, &table, found))
                return false;
            if (!found) return fail(code::UnknownObject);
            return write_steps(table, {"DROP INDEX " + d.name});
        }
        case Kind::DropTable:
            if (!table_exists(d.table, found)) return false;
            if (!found) return fail(code::UnknownObject);
            return write_steps(d.table, {"DROP TABLE " + d.table});
        case Kind::RenameTable:
            if (!take_table_lock(d.name, false)) return false;
            return write_steps(d.table, {"ALTER TABLE " + d.table + " RENAME TO " + d.name});
        case Kind::AlterNextSize:
            if (!table_exists(d.table, found)) return false;
            return found ? ok() : fail(code::UnknownObject);
        case Kind::AlterSerial: {
            std::string col;
            if (serial_column(d.table, &col) < 0)
                return s.st.sqlcode ? false : fail(code::UnknownObject);
            std::string lc;
            dialect::check_name(col, lc);
            if (lc != d.column) return fail(code::UnknownObject);
            std::string want = "max(" + std::to_string(static_cast<int64_t>(d.number) - 1) +
                               ", (SELECT coalesce(max(" + col + "), 0) FROM " + d.table + "))";
            return write_steps(d.table, {"DELETE FROM sqlite_sequence WHERE name = '" + d.table +
                                             "' COLLATE NOCASE",
                                         "INSERT INTO sqlite_sequence (name, seq) VALUES ('" +
                                             d.table + "', " + want + ")"});
        }
        case Kind::UpdateStatistics: {
            if (!d.table.empty()) {
                if (!table_exists(d.table, found)) return false;
                if (!found) return fail(code::UnknownObject);
            }
            // Statistics take no table lock: share locks never stop them.
            if (s.work && !begin_backend_txn()) return false;
            bool good = exec_sql(d.table.empty() ? "ANALYZE" : "ANALYZE " + d.table, true);
            note_backend_txn_state();
            return good && ok();
        }
        case Kind::GrantDba:
            return write_steps("stv_grants",
                               {"CREATE TABLE IF NOT EXISTS stv_grants (grantee TEXT PRIMARY KEY, "
                                "privilege TEXT NOT NULL)",
                                "INSERT OR REPLACE INTO stv_grants (grantee, privilege) VALUES (" +
                                    quote_literal(d.grantee) + ", 'dba')"});
        default:
            return fail(code::Unsupported);
    }
}

bool translate_for(std::string_view sql, Mode mode, Desc& d) {
    int32_t code = 0;
    std::string why;
    if (!dialect::translate(sql, d, code, why)) {
        log_line("REFUSED", why);
        return fail(mode == Mode::ReadOnlySelect ? code::NotReadOnly : code);
    }
    if (mode == Mode::ReadOnlySelect && d.kind != Kind::Select) return fail(code::NotReadOnly);
    return true;
}

// Runs a statement text once (execute_immediate, execute_static, select_one).
bool run_text(std::string_view sql, Ins in, Row* into, Mode mode) {
    Prepared p;
    p.mode = mode;
    if (!translate_for(sql, mode, p.desc)) return false;
    if (!p.desc.is_dml()) {
        if (!in.empty()) return fail(code::BadHostValues);
        if (into) return fail(code::Unsupported);
        return run_special(p.desc);
    }
    if (into && p.desc.kind != Kind::Select) return fail(code::Unsupported);
    bool good = run(p, in, into, nullptr);
    p.finalize();
    return good;
}

Prepared* find_stmt(std::string_view name) {
    auto& m = g().stmts;
    auto it = m.find(name);
    return it == m.end() ? nullptr : &it->second;
}

Cursor* find_cursor(std::string_view name) {
    auto& m = g().cursors;
    auto it = m.find(name);
    return it == m.end() ? nullptr : &it->second;
}

std::string hidden_name(std::string_view cursor) { return "\x01" + std::string(cursor); }

bool begin_impl() {
    State& s = g();
    if (!s.connected) return fail(code::NotConnected);
    if (s.work) return fail(code::InWork);
    s.work = true;
    return ok();
}

void end_work() {
    State& s = g();
    release_table_locks();
    s.work = false;
    s.txn = false;
    s.lost = false;
}

bool commit_impl() {
    State& s = g();
    if (!s.connected) return fail(code::NotConnected);
    if (!s.work) return fail(code::NoWork);
    if (s.lost) return fail(code::WorkLost);  // left open for the caller's rollback
    if (s.txn && !file_still_there()) {
        // Committed to an unlinked file, the work could never be read again.
        exec_sql("ROLLBACK");
        end_work();
        return fail(code::LostConnection);
    }
    if (s.txn && !exec_sql("COMMIT")) {
        Status failure = s.st;
        note_backend_txn_state();
        if (!s.txn) end_work();  // the backend ended it: the work is gone
        s.st = failure;
        return false;
    }
    end_work();
    return ok();
}

bool rollback_impl() {
    State& s = g();
    if (!s.connected) return fail(code::NotConnected);
    if (!s.work) return fail(code::NoWork);
    bool good = !s.txn || exec_sql("ROLLBACK");
    Status failure = s.st;
    end_work();
    if (!good) {
        s.st = failure;
        return false;
    }
    return ok();
}

}  // namespace

// ---- Row -------------------------------------------------------------------

bool Row::is_null(int col) const noexcept {
    return col < 0 || col >= size() || cells_[static_cast<size_t>(col)].kind == 0;
}

int32_t Row::integer(int col) const noexcept {
    if (col < 0 || col >= size()) return 0;
    const Cell& c = cells_[static_cast<size_t>(col)];
    switch (c.kind) {
        case 1:
            return static_cast<int32_t>(c.i);
        case 2:
            return c.f >= INT32_MIN && c.f <= INT32_MAX ? static_cast<int32_t>(c.f) : 0;
        case 3: {
            int32_t v = 0;
            const char* p = data_.data() + c.off;
            std::from_chars(p, p + c.len, v);
            return v;
        }
        default:
            return 0;
    }
}

double Row::real(int col) const noexcept {
    if (col < 0 || col >= size()) return 0.0;
    const Cell& c = cells_[static_cast<size_t>(col)];
    switch (c.kind) {
        case 1:
            return static_cast<double>(c.i);
        case 2:
            return c.f;
        case 3: {
            double v = 0.0;
            const char* p = data_.data() + c.off;
            std::from_chars(p, p + c.len, v);
            return v;
        }
        default:
            return 0.0;
    }
}

std::string_view Row::bytes(int col) const noexcept {
    if (col < 0 || col >= size()) return {};
    Cell& c = cells_[static_cast<size_t>(col)];
    switch (c.kind) {
        case 3:
            return std::string_view(data_.data() + c.off, c.len);
        case 1:
        case 2:
            if (c.numlen == 0) {
                auto r = c.kind == 1 ? std::to_chars(c.num, c.num + sizeof c.num, c.i)
                                     : std::to_chars(c.num, c.num + sizeof c.num, c.f);
                c.numlen = static_cast<uint8_t>(r.ptr - c.num);
            }
            return std::string_view(c.num, c.numlen);
        default:
            return {};
    }
}

// ---- the calls ---------------------------------------------------------------

const Status& status() noexcept { return g().st; }

bool register_runtime() noexcept {
    g().registered = true;
    return ok();
}

bool put_env(std::string_view s) {
    size_t eq = s.find('=');
    if (!enter(Op::Any, "PUT ENV", s.substr(0, eq))) return false;
    if (!env::put(s)) return fail(code::BadName);
    return ok();
}

bool list_databases(std::vector<std::string>& out) {
    if (!enter(Op::ListDatabases, "LIST DATABASES", {})) return false;
    State& s = g();
    out.clear();
    std::string dir = s.conn.dir;
    if (!s.connected) {
        std::string server;
        int32_t code = 0;
        if (!srv::open_server({}, server, dir, code)) return fail(code);
    }
    out = srv::list(dir);
    return ok();
}

int compare(std::string_view a, std::string_view b) noexcept {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool connect(std::string_view name, Open how) {
    if (!enter(Op::Connect, "CONNECT", name)) return false;
    std::string db, server;
    if (!parse_name(name, db, server)) return fail(code::BadName);
    return connect_impl(db, server, how == Open::Exclusive);
}

bool disconnect() {
    if (!enter(Op::Disconnect, "DISCONNECT", {})) return false;
    return disconnect_impl();
}

bool is_connected() noexcept { return g().connected; }
bool in_work() noexcept { return g().work; }

bool begin_work() {
    if (!enter(Op::Begin, "BEGIN WORK", {})) return false;
    return begin_impl();
}

bool commit_work() {
    if (!enter(Op::Commit, "COMMIT WORK", {})) return false;
    return commit_impl();
}

bool rollback_work() {
    if (!enter(Op::Rollback, "ROLLBACK WORK", {})) return false;
    return rollback_impl();
}

bool execute_immediate(std::string_view sql) {
    if (!enter(Op::Immediate, "IMMEDIATE", sql)) return false;
    return run_text(sql, {}, nullptr, Mode::Any);
}

bool execute_static(std::string_view sql, Ins in) {
    if (!enter(Op::Static, "STATIC", sql)) return false;
    return run_text(sql, in, nullptr, Mode::Any);
}

bool select_one(std::string_view sql, Ins in, Row& out, Mode mode) {
    if (!enter(Op::SelectOne, "SELECT ONE", sql)) return false;
    return run_text(sql, in, &out, mode);
}

bool prepare(std::string_view stmt, std::string_view sql, Mode mode) {
    if (!enter(Op::Prepare, "PREPARE", stmt)) return false;
    Prepared p;
    p.sql.assign(sql);
    p.mode = mode;
    if (!translate_for(sql, mode, p.desc)) return false;
    State& s = g();
    if (s.connected && p.desc.is_dml() && !backend_prepare(p)) return false;
    auto it = s.stmts.find(stmt);
    if (it == s.stmts.end()) {
        s.stmts.emplace(std::string(stmt), std::move(p));
    } else {
        it->second.finalize();
        it->second = std::move(p);
    }
    return ok();
}

bool free_statement(std::string_view stmt) {
    if (!enter(Op::Free, "FREE", stmt)) return false;
    State& s = g();
    auto it = s.stmts.find(stmt);
    if (it == s.stmts.end()) return fail(code::UnknownObject);
    it->second.finalize();
    s.stmts.erase(it);
    for (auto c = s.cursors.begin(); c != s.cursors.end();)
        c = c->second.stmt == stmt ? s.cursors.erase(c) : std::next(c);
    return ok();
}

bool execute(std::string_view stmt, Ins in) {
    if (!enter(Op::Execute, "EXECUTE", stmt)) return false;
    Prepared* p = find_stmt(stmt);
    if (!p) return fail(code::UnknownObject);
    if (!p->desc.is_dml()) {
        if (!in.empty()) return fail(code::BadHostValues);
        return run_special(p->desc);
    }
    return run(*p, in, nullptr, nullptr);
}

bool execute_into(std::string_view stmt, Ins in, Row& out) {
    if (!enter(Op::ExecuteInto, "EXECUTE INTO", stmt)) return false;
    Prepared* p = find_stmt(stmt);
    if (!p) return fail(code::UnknownObject);
    if (p->desc.kind != Kind::Select) return fail(code::CursorState);
    return run(*p, in, &out, nullptr);
}

bool declare(std::string_view cursor, std::string_view stmt) {
    if (!enter(Op::Declare, "DECLARE", cursor)) return false;
    Prepared* p = find_stmt(stmt);
    if (!p) return fail(code::UnknownObject);
    if (p->desc.kind != Kind::Select && p->desc.kind != Kind::Insert)
        return fail(code::CursorState);
    State& s = g();
    Cursor& c = s.cursors[std::string(cursor)];
    c.rows.clear();
    c.open = false;
    c.stmt.assign(stmt);
    c.insert = p->desc.kind == Kind::Insert;
    return ok();
}

bool declare_static(std::string_view cursor, std::string_view select_sql) {
    if (!enter(Op::Declare, "DECLARE", cursor)) return false;
    Prepared p;
    p.sql.assign(select_sql);
    if (!translate_for(select_sql, Mode::Any, p.desc)) return false;
    if (p.desc.kind != Kind::Select) return fail(code::CursorState);
    State& s = g();
    if (s.connected && !backend_prepare(p)) return false;
    p.hidden = true;
    std::string name = hidden_name(cursor);
    auto it = s.stmts.find(name);
    if (it != s.stmts.end()) {
        it->second.finalize();
        it->second = std::move(p);
    } else {
        s.stmts.emplace(name, std::move(p));
    }
    Cursor& c = s.cursors[std::string(cursor)];
    c.rows.clear();
    c.open = false;
    c.stmt = name;
    c.insert = false;
    return ok();
}

bool open(std::string_view cursor, Ins in) {
    if (!enter(Op::Open, "OPEN", cursor)) return false;
    Cursor* c = find_cursor(cursor);
    if (!c) return fail(code::UnknownObject);
    Prepared* p = find_stmt(c->stmt);
    if (!p) return fail(code::UnknownObject);
    if (!g().connected) return fail(code::NotConnected);
    c->rows.clear();
    c->open = false;
    if (c->insert) {
        if (!backend_prepare(*p)) return false;
        c->open = true;
        return ok();
    }
    if (!run(*p, in, nullptr, &c->rows)) return false;
    c->open = true;
    return ok();
}

bool fetch(std::string_view cursor, Row& out) {
    if (!enter(Op::Fetch, "FETCH", cursor)) return false;
    Cursor* c = find_cursor(cursor);
    if (!c) return fail(code::UnknownObject);
    if (!c->open || c->insert) return fail(code::CursorState);
    bool error = false;
    if (c->rows.next(out, error)) return ok();
    RowAccess::cells(out).clear();
    RowAccess::data(out).clear();
    if (error) return fail(code::Other);
    g().st = Status{code::NoRow, 0, 0};
    return false;
}

bool put(std::string_view cursor, Ins in) {
    if (!enter(Op::Put, "PUT", cursor)) return false;
    Cursor* c = find_cursor(cursor);
    if (!c) return fail(code::UnknownObject);
    if (!c->open || !c->insert) return fail(code::CursorState);
    Prepared* p = find_stmt(c->stmt);
    if (!p) return fail(code::UnknownObject);
    return run(*p, in, nullptr, nullptr);
}

bool close(std::string_view cursor) {
    if (!enter(Op::Close, "CLOSE", cursor)) return false;
    Cursor* c = find_cursor(cursor);
    if (!c) return fail(code::UnknownObject);
    c->rows.clear();
    c->open = false;
    return ok();
}

bool free_cursor(std::string_view cursor) {
    if (!enter(Op::Free, "FREE", cursor)) return false;
    State& s = g();
    auto it = s.cursors.find(cursor);
    if (it == s.cursors.end()) return fail(code::UnknownObject);
    std::string owned = it->second.stmt;
    s.cursors.erase(it);
    if (auto p = s.stmts.find(owned); p != s.stmts.end() && p->second.hidden) {
        p->second.finalize();
        s.stmts.erase(p);
    }
    return ok();
}

namespace testing {

void inject(const Fault& fault) { g().faults.push_back(FaultState{fault, 0, 0}); }
void clear_faults() { g().faults.clear(); }

void reset_for_tests() {
    State& s = g();
    s.close_all();
    s.stmts.clear();
    s.cursors.clear();
    s.faults.clear();
    s.log = nullptr;
    s.wait_limit = std::chrono::milliseconds(-1);
    s.registered = false;
    s.iso = 1;
    s.wait = true;
    s.explain = false;
    s.st = Status{};
    env::wipe_all();
}

void set_log(std::function<void(std::string_view)> sink) { g().log = std::move(sink); }
void backend_rolls_back() {
    State& s = g();
    if (s.connected) sqlite3_exec(s.conn.db, "ROLLBACK", nullptr, nullptr, nullptr);
    note_backend_txn_state();
}

void set_lock_wait_limit(std::chrono::milliseconds limit) { g().wait_limit = limit; }

}  // namespace testing
}  // namespace stv
