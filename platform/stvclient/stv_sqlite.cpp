// The SQLite backend of the client (stv_backend.h): the connection to one
// database file of a server directory, table locks in its lock file, the
// work's transaction, and the renderer that turns a statement description
// (stv_dialect.h) into SQLite's SQL.
//
// Work: reads before the work's first write run as single statements (each
// sees committed data); the first write takes the table's W lock, then the
// backend's write lock (BEGIN IMMEDIATE), so no stale snapshot is upgraded.
// Table locks live in the database's lock file (stv_lock.h).
//
// Divisions, in order: state; errors; waiting and table locks; transactions
// and statements of our own; rendering; DML (prepare, bind, rows, run);
// connections and databases; the statements that are not DML.
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "stvclient/stv_backend.h"
#include "stvclient/stv_codes.h"
#include "stvclient/stv_lock.h"
#include "stvclient/stv_rows.h"
#include "stvclient/stv_server.h"
#include "stvclient/stv_sysmaster.h"

namespace stv::backend {
namespace {

using detail::fail;
using detail::log_line;
using detail::logging;
using detail::ok;
using dialect::Desc;
using dialect::Kind;
using dialect::Tok;
using Clock = std::chrono::steady_clock;

// ---- state -----------------------------------------------------------------

struct SqlitePlan final : Plan {
    // Owned by the plan. run resets it after each execution and binds new values before the next,
    // so one compiled statement serves many calls.
    sqlite3_stmt* st = nullptr;
    uint64_t gen = 0;       // connection generation st belongs to
    // Counted from 0 like Ins, while SQLite numbers its parameters from 1; bind_all adds the 1.
    // The default -1 matches no host value.
    int serial_param = -1;  // host value whose 0 generates the serial
    // Set by prepare when an insert's table has a serial column, even if the statement does not
    // name it; run then reports the generated number.
    bool serial_table = false;

    // A plan may outlive its connection. close_connection uses sqlite3_close_v2, which lets the
    // handle linger until its last statement is finalized here.
    ~SqlitePlan() override {
        if (st) sqlite3_finalize(st);
    }
};

// What belongs to one open database. connect builds a local Conn and moves it into conn_ once
// every step has succeeded; close_connection puts an empty one in its place. The SQLite handle and
// users_fd are plain values with no destructor, so the code that gives up a Conn must release them
// itself.
struct Conn {
    sqlite3* db = nullptr;
    lock::LockFile locks;
    // Stays open, with a lock on it, as long as the connection lives; -1 when the connection file
    // could not be made.
    int users_fd = -1;
    std::string users_path;
    std::string db_name, server, dir;
    srv::DbFiles files;
    bool exclusive = false;
    // Device and inode of the database file as found at connect; file_still_there compares the
    // path against them before writes and commits.
    dev_t dev = 0;
    ino_t ino = 0;
};

// One connection and the work running on it. A write goes through write_prologue (table lock, file
// check, transaction), then the statement, then note_txn_state and write_epilogue; commit and
// rollback both finish in end_work. txn_, lost_ and the two lock sets must change together, which
// is why end_work and close_connection clear all of them.
class Sqlite final : public Backend {
  public:
    ~Sqlite() override { abandon(); }

    bool connected() const noexcept override { return connected_; }
    bool connect(const std::string& db, const std::string& server, bool exclusive) override;
    bool disconnect() override;
    void abandon() noexcept override;
    bool create_database(const Desc& d) override;
    bool drop_database(const Desc& d) override;
    bool list_databases(std::vector<std::string>& out) override;

    bool commit(bool& ended) override;
    bool rollback() override;
    bool work_lost() override;
    bool checkpoint() override;

    bool prepare(const Desc& d, Mode mode, PlanPtr& plan) override;
    bool run(const Desc& d, Mode mode, PlanPtr& plan, Ins in, Row* into, RowStore* store) override;

    bool lock_share(const Desc& d) override;
    bool create_table(const Desc& d) override;
    bool create_index(const Desc& d) override;
    bool drop_index(const Desc& d) override;
    bool drop_table(const Desc& d) override;
    bool rename_table(const Desc& d) override;
    bool alter_next_size(const Desc& d) override;
    bool alter_serial(const Desc& d) override;
    bool update_statistics(const Desc& d) override;
    bool grant_dba(const Desc& d) override;

    void roll_back_by_itself() override;

  private:
    // Static because SQLite wants a plain function; self is the Sqlite object given at
    // registration, so the object must stay at its address while the connection is open.
    static int busy_handler(void* self, int count);
    bool backend_fail(int rc);
    bool over_limit(Clock::time_point since) const;
    void end_announce();
    bool take_table_lock(std::string_view table, bool share);
    void release_table_locks();
    bool exec_sql(const std::string& sql, bool writing = false);
    bool file_still_there() const;
    bool begin_txn();
    bool write_prologue(std::string_view table);
    void write_epilogue();
    void note_txn_state();
    void end_work();
    bool write_steps(std::string_view table, std::initializer_list<std::string> steps);
    bool query_text(const char* sql, std::initializer_list<std::string_view> args, std::string* out,
                    bool& found);
    bool table_exists(std::string_view table, bool& found);
    int serial_column(std::string_view table, std::string* name);
    void explain_plan(const std::string& sql);
    bool bind_all(sqlite3_stmt* st, Ins in, int serial_param);
    bool setup_connection(sqlite3* db);
    void write_users_file(Conn& c);
    void close_connection();

    Conn conn_;
    bool connected_ = false;
    uint64_t gen_ = 1;  // connection generation: plans of older ones are prepared again
    // Follows the process number in the connection file's name. It keeps rising over the object's
    // life, so a reconnect takes a new name.
    unsigned conn_serial_ = 0;

    bool txn_ = false;   // backend write transaction open
    // Stays set until end_work clears it; meanwhile commit refuses, and the work can be left
    // through rollback.
    bool lost_ = false;  // the backend rolled the work's transaction back by itself
    // One bit per lock slot, S and W apart. A set bit means the lock file has granted that lock to
    // us and it is not yet released.
    std::bitset<lock::kSlots> held_s_, held_w_;

    // The current statement's busy-wait context.
    bool writing_ = false;
    // True while the lock file shows others that we wait for the backend's write lock; keeps
    // busy_handler from announcing twice in one statement.
    bool announced_ = false;
    // Set by busy_handler when the limit runs out and read by backend_fail to choose the ISAM
    // code. exec_sql, run and checkpoint clear it first, so an earlier timeout does not colour
    // their errors.
    bool timed_out_ = false;
    Clock::time_point wait_start_;
};

const Settings& set() { return detail::settings(); }

// ---- errors ----------------------------------------------------------------

bool contains(const char* msg, std::string_view part) {
    return msg && std::string_view(msg).find(part) != std::string_view::npos;
}

// Turns an SQLite result into the client's SQL and ISAM codes and sets the status. Extended codes
// with a meaning of their own are tried first, then the primary code. With a connection open the
// message comes from its handle, so call this before other SQLite calls replace that message.
bool Sqlite::backend_fail(int rc) {
    const char* msg = conn_.db ? sqlite3_errmsg(conn_.db) : sqlite3_errstr(rc);
    log_line("ERROR", msg ? msg : "");
    // The primary code is the low byte of an extended one: SQLITE_CONSTRAINT_UNIQUE is 2067, and
    // 2067 & 0xff is 19, SQLITE_CONSTRAINT.
    int primary = rc & 0xff;
    switch (rc) {
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
            return fail(code::Duplicate, code::IsamDuplicate);
        case SQLITE_CONSTRAINT_CHECK:
            // create_table_sql names its length and serial range checks stv_len_<column>, and
            // SQLite puts the constraint's name in the message. That prefix is what separates a
            // value too large from any other failed check.
            return fail(contains(msg, "stv_len") ? code::TooLong : code::Constraint);
        case SQLITE_READONLY_DBMOVED:
        case SQLITE_IOERR_NOMEM:
            // Memory running out during I/O says nothing about the file, so it must not fall
            // through to SQLITE_IOERR below, which reports a lost connection.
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
            return fail(code::LockDenied, timed_out_ ? code::IsamNoRecord : code::IsamLocked);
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
            // SQLITE_ERROR covers many causes, so SQLite's wording decides: "no such table: t" and
            // "no such column: c" both become UnknownObject.
            if (contains(msg, "no such ")) return fail(code::UnknownObject);
            if (contains(msg, "already exists")) return fail(code::ObjectExists);
            if (contains(msg, "syntax error") || contains(msg, "incomplete input"))
                return fail(code::Unsupported);
            return fail(code::Other);
        default:
            return fail(code::Other);
    }
}

// ---- waiting and table locks -------------------------------------------------

void pause_round(int round) {
    // The cap also keeps the shift in range however long the wait lasts: round 3 sleeps 1.6 ms,
    // round 7 and all later ones 25.6 ms.
    long us = 200L << std::min(round, 7);  // 0.2 ms rising to 25.6 ms
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    ::nanosleep(&ts, nullptr);
}

// A negative limit waits without end. The callers check between pauses, so a wait can overrun its
// limit by about one pause. The steady clock keeps changes of the system time out of it.
bool Sqlite::over_limit(Clock::time_point since) const {
    auto lim = set().wait_limit;
    return lim.count() >= 0 && Clock::now() - since > lim;
}

// SQLite calls this when a lock it needs is taken; 1 makes it try again, 0 makes the statement
// fail with SQLITE_BUSY. The waiting itself happens in here.
int Sqlite::busy_handler(void* self, int count) {
    Sqlite& s = *static_cast<Sqlite*>(self);
    // timed_out_ stays false on this path, so backend_fail reports a refusal and not a wait that
    // ran out.
    if (!set().wait) return 0;
    // SQLite counts from 0 for each new wait, so the limit applies to one wait and not to the
    // statement as a whole.
    if (count == 0) {
        s.wait_start_ = Clock::now();
        // Readers stay silent. The announcement is for a holder of the write lock that is itself
        // waiting in take_table_lock: it sees it and gives way.
        if (s.writing_ && !s.announced_) {
            s.conn_.locks.announce(true);
            s.announced_ = true;
            log_line("WAIT WRITE");
        }
    }
    if (s.over_limit(s.wait_start_)) {
        s.timed_out_ = true;
        return 0;
    }
    pause_round(count);
    return 1;
}

// Called when a statement has finished stepping, whether it worked or not. An announcement left
// standing would make other connections give up their table locks for a wait that is over.
// timed_out_ is left alone because backend_fail still needs it.
void Sqlite::end_announce() {
    if (announced_) conn_.locks.announce(false);
    announced_ = false;
    writing_ = false;
}

// Takes S or W of a table under the lock mode's policy.
bool Sqlite::take_table_lock(std::string_view table, bool share) {
    // Locks belong to slots, not names, so tables whose names give the same slot share one lock.
    int slot = lock::slot_of(table);
    auto& held = share ? held_s_ : held_w_;
    // Asked again within the same work, the lock is simply still ours. The sets are separate: a W
    // held does not answer a request for S, nor an S one for W.
    if (held.test(static_cast<size_t>(slot))) return true;
    const char* tag = share ? "S" : "W";
    auto attempt = [&] {
        return share ? conn_.locks.try_share(slot) : conn_.locks.try_write(slot);
    };
    auto r = attempt();
    if (r == lock::LockFile::Try::Busy) {
        // The ISAM code tells the client why the lock was denied: IsamLocked for no waiting,
        // IsamNoRecord for a wait that ran out, IsamDeadlock for giving way.
        if (!set().wait) return fail(code::LockDenied, code::IsamLocked);
        if (logging()) log_line("WAIT", tag, table);
        auto since = Clock::now();
        for (int round = 0; r == lock::LockFile::Try::Busy; ++round) {
            // A holder of the backend's write lock must not wait while another
            // connection waits for that lock: the two would wait for each other.
            if (txn_ && conn_.locks.others_announce()) {
                // For example, A has the write lock and wants W of t; B holds W of t and waits in
                // busy_handler for the write lock. A sees B's announcement and fails here. A's
                // transaction and the locks it already has stay as they are, for the caller to
                // end.
                log_line("YIELD", tag, table);
                return fail(code::LockDenied, code::IsamDeadlock);
            }
            if (over_limit(since)) return fail(code::LockDenied, code::IsamNoRecord);
            pause_round(round);
            r = attempt();
        }
    }
    // Whatever is neither Taken nor Busy ends as a general error, with no bit set.
    if (r != lock::LockFile::Try::Taken) return fail(code::Other);
    // Set after the grant, never before: release_table_locks goes by these bits to decide whether
    // there is anything to free.
    held.set(static_cast<size_t>(slot));
    if (logging()) log_line("LOCK", tag, table);
    return true;
}

// Frees S and W of all tables in one call. Single locks are not given back early, so a lock taken
// by LOCK-style statements and one taken by a write end together.
void Sqlite::release_table_locks() {
    if (held_s_.any() || held_w_.any()) conn_.locks.release_tables();
    held_s_.reset();
    held_w_.reset();
}

// ---- transactions and statements of our own ----------------------------------

// Runs backend SQL of our own making (no host values, no result rows wanted).
bool Sqlite::exec_sql(const std::string& sql, bool writing) {
    if (logging()) {
        // Transaction statements are logged without a tag. COMMIT and ROLLBACK must match whole,
        // so "ROLLBACK TO stv_step" is logged under SQL like any other step.
        bool bare = sql.rfind("BEGIN", 0) == 0 || sql == "COMMIT" || sql == "ROLLBACK";
        bare ? log_line(sql) : log_line("SQL", sql);
    }
    sqlite3_stmt* st = nullptr;
    // Lets busy_handler announce the wait. It must be set before the statement is prepared and
    // stepped; end_announce clears it again.
    writing_ = writing;
    timed_out_ = false;
    // Compiles the first statement of the text and ignores what follows it, so callers pass one
    // statement at a time; write_steps takes a list for that reason.
    int rc = sqlite3_prepare_v2(conn_.db, sql.c_str(), -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    end_announce();
    bool good = rc == SQLITE_OK;
    // Comes before the finalize, while the connection still holds this statement's message.
    if (!good) backend_fail(rc);
    sqlite3_finalize(st);
    return good;
}

// The db file must still be the one we opened: an unlinked file would take
// writes that nobody can ever read.
bool Sqlite::file_still_there() const {
    struct stat st;
    // Our open handle keeps the old inode in use, so a file made anew under the same name has a
    // different number and is recognised as another file.
    return ::stat(conn_.files.db_path.c_str(), &st) == 0 && st.st_dev == conn_.dev &&
           st.st_ino == conn_.ino;
}

// Does nothing when the work already has its transaction, so each write may call it. The file is
// checked first, so a lost file is reported with no transaction opened on it. BEGIN IMMEDIATE
// takes the write lock at once, and the wait for it is announced.
bool Sqlite::begin_txn() {
    if (txn_) return true;
    if (!file_still_there()) return fail(code::LostConnection);
    if (!exec_sql("BEGIN IMMEDIATE", true)) return false;
    txn_ = true;
    return true;
}

// Before a write on `table`: its W lock, then inside work the backend's write
// lock. Outside work the statement commits by itself.
bool Sqlite::write_prologue(std::string_view table) {
    // The table lock comes before the transaction: on the work's first write we then wait for the
    // table without blocking every other writer of the database. An empty name takes no table
    // lock.
    if (!table.empty() && !take_table_lock(table, false)) return false;
    if (set().work) return begin_txn();
    // Outside work begin_txn is not reached, so its file check is made here. No commit or rollback
    // will follow, so the table lock must go now.
    if (!file_still_there()) {
        release_table_locks();
        return fail(code::LostConnection);
    }
    return true;
}

// Inside work the table locks stay until end_work, so nobody else can write the table before the
// work is decided. Outside work they end with the statement.
void Sqlite::write_epilogue() {
    if (!set().work) release_table_locks();
}

// The backend rolled the transaction back by itself (disk full, I/O error):
// the work's writes are gone, so the work may neither go on (its next
// statements would commit one by one) nor commit, only roll back.
void Sqlite::note_txn_state() {
    // SQLite returns to autocommit when no transaction is open. Finding that while txn_ is set
    // means the transaction ended without our COMMIT or ROLLBACK.
    if (txn_ && sqlite3_get_autocommit(conn_.db)) {
        txn_ = false;
        if (set().work) lost_ = true;
    }
}

// Looks at the connection afresh before answering, so a rollback that no statement has noticed yet
// is found too.
bool Sqlite::work_lost() {
    note_txn_state();
    return lost_;
}

// Comes after the backend's COMMIT or ROLLBACK: freeing the table locks earlier would let others
// in while our changes are still undecided.
void Sqlite::end_work() {
    release_table_locks();
    txn_ = false;
    lost_ = false;
}

// The return value says whether the commit worked, ended whether the work is over; the two can
// differ. A COMMIT refused while the transaction stays open gives false with ended false, and the
// caller can try again or roll back. A lost file gives false with ended true. Work without a write
// has no transaction, so just its table locks are freed.
bool Sqlite::commit(bool& ended) {
    ended = false;
    if (lost_) return fail(code::WorkLost);  // left open for the caller's rollback
    if (txn_ && !file_still_there()) {
        // Committed to an unlinked file, the work could never be read again.
        exec_sql("ROLLBACK");
        end_work();
        ended = true;
        return fail(code::LostConnection);
    }
    if (txn_ && !exec_sql("COMMIT")) {
        // Kept so that the caller sees the COMMIT's own error, whatever the steps in between do to
        // the status.
        Status failure = detail::status();
        note_txn_state();
        if (!txn_) {  // the backend ended it: the work is gone
            end_work();
            ended = true;
        }
        detail::set_status(failure);
        return false;
    }
    end_work();
    ended = true;
    return ok();
}

// The work ends here even if ROLLBACK fails. After lost work txn_ is already false, so no ROLLBACK
// is sent, which SQLite would refuse without a transaction; end_work then clears lost_ and the
// backend is usable again.
bool Sqlite::rollback() {
    bool good = !txn_ || exec_sql("ROLLBACK");
    Status failure = detail::status();
    end_work();
    if (!good) {
        detail::set_status(failure);
        return false;
    }
    return ok();
}

// Brings about the state of a rollback by the backend: the transaction ends without txn_ being
// told, and note_txn_state then finds it and marks the work lost. sqlite3_exec is called directly,
// so a failing ROLLBACK sets no status.
void Sqlite::roll_back_by_itself() {
    if (connected_) sqlite3_exec(conn_.db, "ROLLBACK", nullptr, nullptr, nullptr);
    note_txn_state();
}

// A multi-step write as one unit: inside work under a savepoint, outside it
// as its own transaction.
bool Sqlite::write_steps(std::string_view table, std::initializer_list<std::string> steps) {
    if (!write_prologue(table)) {
        write_epilogue();  // a rename's second lock may be held already
        return false;
    }
    // Inside work, write_prologue has opened the transaction, so a savepoint nests in it and a
    // failure undoes these steps alone. Outside work the transaction opened here is not recorded
    // in txn_, because it ends before this method returns.
    bool own_txn = !set().work;
    bool good = own_txn ? exec_sql("BEGIN IMMEDIATE", true) : exec_sql("SAVEPOINT stv_step");
    if (!good) {
        write_epilogue();
        return false;
    }
    Status failure{};
    for (const std::string& step : steps) {
        if (!exec_sql(step, true)) {
            good = false;
            // Saved before the clean-up below, whose statements may set a status of their own.
            failure = detail::status();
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
        // ROLLBACK TO undoes the steps but leaves the savepoint on the stack; RELEASE then removes
        // it, and the work's earlier writes stay.
        exec_sql("ROLLBACK TO stv_step");
        exec_sql("RELEASE stv_step");
    }
    // An error such as a full disk can end the whole transaction and not just the savepoint; the
    // work must then count as lost.
    note_txn_state();
    write_epilogue();
    if (!good) {
        // Filled when a step failed. If the closing COMMIT or RELEASE failed instead, sqlcode is 0
        // here and the status that statement set stands.
        if (failure.sqlcode) detail::set_status(failure);
        return false;
    }
    return ok();
}

// A one-value query of our own making with text parameters.
bool Sqlite::query_text(const char* sql, std::initializer_list<std::string_view> args,
                        std::string* out, bool& found) {
    // No row is not an error: the method returns true with found false, so callers must look at
    // both. Of several rows the first counts, and a NULL value reads as an empty string.
    found = false;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(conn_.db, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK) return backend_fail(rc);
    int k = 1;
    // SQLite numbers parameters from 1. A ?1 that appears twice in the text, as in serial_column,
    // is one parameter and takes one argument.
    for (auto a : args)
        sqlite3_bind_text(st, k++, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        found = true;
        if (out) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            out->assign(t ? reinterpret_cast<const char*>(t) : "");
        }
        // One row is all that is wanted, so having it counts as a finished statement in the check
        // below.
        rc = SQLITE_DONE;
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return backend_fail(rc);
    return true;
}

// Asks the schema of main, so the connection's temp views and tables, such as systables, are not
// found. The name is compared without regard to case, as SQLite itself treats table names.
bool Sqlite::table_exists(std::string_view table, bool& found) {
    return query_text(
        "SELECT name FROM main.sqlite_schema WHERE type = 'table' AND name = ?1 "
        "COLLATE NOCASE",
        {table}, nullptr, found);
}

// The serial column of a table from the database's own schema: the
// AUTOINCREMENT primary key. -1 when the table has none.
int Sqlite::serial_column(std::string_view table, std::string* name) {
    // Gives the column's position from 0. An error also gives -1, so callers check the status to
    // tell it from a table without a serial.
    bool found = false;
    std::string cid;
    if (!query_text("SELECT cid || ' ' || name FROM pragma_table_info(?1) WHERE pk = 1 AND EXISTS "
                    "(SELECT 1 FROM main.sqlite_schema WHERE type = 'table' AND name = ?1 COLLATE "
                    "NOCASE AND sql LIKE '%AUTOINCREMENT%')",
                    {table}, &cid, found) ||
        !found)
        return -1;
    // The one text value holds both results: "0 id" gives the name id after the blank and, as atoi
    // stops there, position 0.
    size_t sp = cid.find(' ');
    if (name) *name = cid.substr(sp + 1);
    return std::atoi(cid.c_str());
}

// ---- rendering ---------------------------------------------------------------

std::string quote_literal(std::string_view v) {
    std::string out = "'";
    for (char c : v) {
        // A quote inside the value is doubled: it's becomes 'it''s'.
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Joins the statement's tokens with blanks and respells those that SQLite writes differently.
// null_token is the index of a token to be replaced by NULL; -1 matches none.
std::string render_dml(const Desc& d, int null_token) {
    std::string out;
    out.reserve(d.body.size() * 8);
    for (size_t k = 0; k < d.body.size(); ++k) {
        const dialect::Token& t = d.body[k];
        if (k) out.push_back(' ');
        // A literal 0 for the serial must reach SQLite as NULL, or it would be stored as 0: VALUES
        // ( 0 , 'a' ) becomes VALUES ( NULL , 'a' ), and the number is generated.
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
            // SQLite has the MATCH operator but no general meaning for it; it calls the function
            // match, which setup_connection registers.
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
    // A bare single-table select scans in rowid order: no covering index
    // and no statistics may reorder it, so two databases holding the same
    // rows return them alike (the dump's round trip relies on it).
    const size_t n = d.body.size();
    // Holds when the text ends in FROM and one word: "select a from t" gets the suffix, while a
    // where clause, an alias or a second table after it puts other tokens at the end and leaves
    // the text alone.
    if (d.kind == Kind::Select && n >= 3 && d.body[n - 1].kind == Tok::Word &&
        d.body[n - 2].kind == Tok::Word && strcasecmp(d.body[n - 2].text.c_str(), "from") == 0)
        out.append(" NOT INDEXED");
    return out;
}

// Returns the CREATE TABLE. For a serial column it also fills seed with a second statement;
// without one seed is left untouched, so the caller passes it in empty.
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
                // sqlite_sequence keeps the last number used, so a serial starting at 100 stores
                // 99. The subtraction is done in 64 bits, or the lowest 32-bit start would
                // overflow.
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
                // The cast makes length count bytes, not characters: in UTF-8 an é takes 2 of
                // max_len. For NULL the comparison is NULL, and a CHECK lets that pass.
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

// ---- DML: prepare, bind, rows, run -------------------------------------------

void Sqlite::explain_plan(const std::string& sql) {
    // Serves the log alone. Its own failures are ignored, so they cannot change the outcome of the
    // statement being explained.
    if (!set().explain || !logging()) return;
    sqlite3_stmt* st = nullptr;
    std::string q = "EXPLAIN QUERY PLAN " + sql;
    if (sqlite3_prepare_v2(conn_.db, q.c_str(), -1, &st, nullptr) != SQLITE_OK) return;
    while (sqlite3_step(st) == SQLITE_ROW) {
        // Column 3 of EXPLAIN QUERY PLAN is the readable description of a step.
        const unsigned char* t = sqlite3_column_text(st, 3);
        log_line("PLAN", t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
}

// Prepares a DML description on the current connection.
bool Sqlite::prepare(const Desc& d, Mode mode, PlanPtr& plan) {
    if (!connected_) return fail(code::NotConnected);
    // A plan of the current generation is reused as it is. One of an older generation belongs to a
    // handle already closed and must be compiled again.
    if (auto* have = static_cast<SqlitePlan*>(plan.get()); have && have->st && have->gen == gen_)
        return true;
    // Finalizes the stale statement. The new plan moves in at the very end, so after a failure the
    // caller holds none.
    plan.reset();
    auto p = std::make_unique<SqlitePlan>();
    int null_token = -1;
    if (d.kind == Kind::Insert) {
        std::string col;
        int cid = serial_column(d.table, &col);
        // serial_column returns -1 for an error as well as for no serial; the status tells them
        // apart.
        if (detail::status().sqlcode) return false;
        if (cid >= 0) {
            p->serial_table = true;
            int item = -1;
            // Without a column list the values stand in table order, so the serial's position is
            // also its value's. With one, the value is found by name: for t (id, name), "insert
            // into t (name, id)" has the serial at position 0 but its value at item 1.
            if (d.insert_cols.empty()) {
                item = cid;
            } else {
                for (char& ch : col)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                for (size_t k = 0; k < d.insert_cols.size(); ++k)
                    if (d.insert_cols[k] == col) item = static_cast<int>(k);
            }
            // If the serial is not among the listed columns item stays -1, and SQLite generates
            // the number without help.
            if (item >= 0 && item < static_cast<int>(d.values.size())) {
                // Whether a host value is 0 is known at bind time, so its index goes into the
                // plan; a 0 written in the text is replaced now, while rendering.
                p->serial_param = d.values[static_cast<size_t>(item)].param;
                null_token = d.values[static_cast<size_t>(item)].zero_token;
            }
        }
    }
    std::string sql = render_dml(d, null_token);
    if (logging()) log_line("SQL", sql);
    const char* tail = nullptr;
    // PERSISTENT tells SQLite that the statement will be kept and used again, as plans are.
    int rc = sqlite3_prepare_v3(conn_.db, sql.c_str(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &p->st, &tail);
    if (rc != SQLITE_OK) {
        if (mode == Mode::ReadOnlySelect) {
            // Called for its log line; the status it sets is replaced by NotReadOnly on the next
            // line.
            backend_fail(rc);
            return fail(code::NotReadOnly);
        }
        return backend_fail(rc);
    }
    // SQLite compiles the first statement and points tail at the rest. Anything there but blanks
    // is a second statement that would silently not run, so it is refused.
    bool tail_empty = true;
    for (const char* c = tail; c && *c; ++c)
        if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r') tail_empty = false;
    // An empty or comment-only text compiles without error to a null statement, hence the first
    // test, which also guards sqlite3_stmt_readonly.
    if (!p->st || !tail_empty || (mode == Mode::ReadOnlySelect && !sqlite3_stmt_readonly(p->st)))
        return fail(mode == Mode::ReadOnlySelect ? code::NotReadOnly : code::Unsupported);
    p->gen = gen_;
    plan = std::move(p);
    explain_plan(sql);
    return true;
}

// Text and blobs are bound without a copy, so the bytes behind in must stay valid until run has
// finished stepping.
bool Sqlite::bind_all(sqlite3_stmt* st, Ins in, int serial_param) {
    // Binding a null pointer would store SQL NULL. An empty value has to stay an empty value, so
    // it needs some address to point to.
    static const char kEmpty[1] = {0};
    for (size_t k = 0; k < in.size(); ++k) {
        const In& v = in[k];
        int idx = static_cast<int>(k) + 1;
        int rc;
        // A 0 for the serial column is bound as NULL, which makes SQLite generate the number; in
        // other columns 0 is stored as 0.
        if (v.null ||
            (static_cast<int>(k) == serial_param && v.type == Type::Integer && v.i == 0)) {
            rc = sqlite3_bind_null(st, idx);
        } else {
            // The bind calls take the length as an int, so a longer value would be cut by the cast
            // below.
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
    // Byte values go one after another into the row's single buffer, and a cell keeps offset and
    // length. Pointers would not do, since append may move the buffer.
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
                // The client's integers have 32 bits while SQLite's have 64: a sum of 2147483648
                // is refused and not wrapped to a negative number.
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
                // For a zero-length value SQLite returns a null pointer, so nothing is appended
                // and the cell just has length 0.
                if (len) data.append(static_cast<const char*>(p), static_cast<size_t>(len));
                break;
            }
        }
    }
    return true;
}

// Same conversions and limit as copy_row, into a store for many rows. A failure can leave part of
// a row behind; run clears the store then.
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

bool Sqlite::run(const Desc& d, Mode mode, PlanPtr& plan, Ins in, Row* into, RowStore* store) {
    if (!prepare(d, mode, plan)) return false;
    // Checked before any lock is taken or transaction opened, so a wrong count leaves nothing to
    // undo.
    if (static_cast<int>(in.size()) != d.params) return fail(code::BadHostValues);
    bool write = detail::writes(d.kind);
    if (write) {
        if (!write_prologue(d.table)) return false;
    } else if (set().work && set().iso >= 2 && !txn_) {
        // From isolation level 2 a read inside work opens the transaction too: later reads of the
        // work then see the same state, and other writers wait until it ends.
        if (!begin_txn()) return false;
    }
    SqlitePlan& p = static_cast<SqlitePlan&>(*plan);
    sqlite3_stmt* st = p.st;
    if (!bind_all(st, in, p.serial_param)) {
        sqlite3_reset(st);
        write_epilogue();
        return false;
    }
    // Before the first step, so that a select without rows still leaves a store that knows its
    // columns.
    if (store) store->start(sqlite3_column_count(st));
    writing_ = write;
    timed_out_ = false;
    int rc;
    bool good = true;
    bool have_row = false;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // With into, stepping stops after the first row. With a store it runs to the end, and with
        // neither the rows are passed over.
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
    // After a break on the first row rc is still SQLITE_ROW, which is no error. When copying
    // failed, good is already false and the status already set.
    if (good && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        good = false;
        backend_fail(rc);  // the backend undid this statement only
    }
    // SQLite keeps the count of the last write, so for a read it would repeat an older figure.
    int64_t changes = write ? sqlite3_changes64(conn_.db) : 0;
    int32_t serial = 0;
    // Without an inserted row SQLite would return the number of an earlier insert. The value fits
    // in 32 bits because create_table_sql puts a range check on the column; for several rows it is
    // the last one's.
    if (good && d.kind == Kind::Insert && p.serial_table && changes > 0)
        serial = static_cast<int32_t>(sqlite3_last_insert_rowid(conn_.db));
    // A select stopped after its first row still holds its read snapshot; the reset ends that and
    // leaves the plan ready for its next run.
    sqlite3_reset(st);
    note_txn_state();
    if (write) write_epilogue();
    if (!good) {
        if (store) store->clear();
        return false;
    }
    if (store && !store->finish()) return fail(code::DiskFull, code::IsamDiskFull);
    // An empty Row goes with the no-row result, so values of an earlier fetch cannot be taken for
    // new ones.
    if (into && !have_row) {
        RowAccess::cells(*into).clear();
        RowAccess::data(*into).clear();
        return detail::no_row();
    }
    return ok(write ? changes : 0, serial);
}

// ---- connections and databases -------------------------------------------------

void matches_fn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    // match(pattern, value) is how the backend spells "value MATCH pattern".
    (void)argc;
    // For name MATCH 'a*' SQLite passes 'a*' first and name second. A NULL on either side gives
    // NULL, as with SQL's other comparisons.
    sqlite3_value* pat = argv[0];
    sqlite3_value* val = argv[1];
    if (sqlite3_value_type(pat) == SQLITE_NULL || sqlite3_value_type(val) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    // The blob is fetched before its size, so the length belongs to the form just returned. SQLite
    // gives null for an empty value, hence the "".
    auto view = [](sqlite3_value* v) {
        const void* b = sqlite3_value_blob(v);
        return std::string_view(static_cast<const char*>(b ? b : ""),
                                static_cast<size_t>(sqlite3_value_bytes(v)));
    };
    std::string_view p = view(pat);
    std::string_view t = view(val);
    sqlite3_result_int(ctx, dialect::matches(t, p) ? 1 : 0);
}

// Takes the value first and the pattern second, the natural order for a direct call, and swaps
// them for matches_fn.
void stv_matches_fn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    sqlite3_value* swapped[2] = {argv[1], argv[0]};
    matches_fn(ctx, argc, swapped);
}

// Also used where a transaction is open, so callers roll back first. The database handle is closed
// before the lock file, which keeps the open lock over the close.
void Sqlite::close_connection() {
    detail::connection_closing();
    if (conn_.db) sqlite3_close_v2(conn_.db);
    conn_.db = nullptr;
    conn_.locks.close();
    // The name is removed before the descriptor is closed, so while the file can be found its lock
    // is still held.
    if (conn_.users_fd >= 0) {
        ::unlink(conn_.users_path.c_str());
        ::close(conn_.users_fd);
    }
    conn_ = Conn{};
    connected_ = false;
    txn_ = false;
    held_s_.reset();
    held_w_.reset();
    // Makes plans of this connection stale; prepare sees the different number and compiles them
    // anew.
    ++gen_;
}

// The quiet way out, also used by the destructor: ROLLBACK goes straight to SQLite, and its result
// is ignored.
void Sqlite::abandon() noexcept {
    if (!connected_) return;
    if (txn_ && conn_.db) sqlite3_exec(conn_.db, "ROLLBACK", nullptr, nullptr, nullptr);
    close_connection();
}

bool Sqlite::disconnect() {
    if (!connected_) return fail(code::NotConnected);
    if (txn_) exec_sql("ROLLBACK");
    close_connection();
    return ok();
}

void Sqlite::write_users_file(Conn& c) {
    std::string dir = c.dir + "/users";
    for (int tries = 0; tries < 1000 && c.users_fd < 0; ++tries) {
        c.users_path =
            dir + "/" + std::to_string(::getpid()) + "." + std::to_string(++conn_serial_);
        c.users_fd = srv::create_file(c.users_path);
        // A name already taken, such as one left by an earlier process with the same number, moves
        // on to the next serial. Other errors would repeat, so they end the loop.
        if (c.users_fd < 0 && errno != EEXIST) break;
    }
    if (c.users_fd < 0) return;  // the listing of connections is advisory
    // An open-file-description lock belongs to this open file and not to the process, and the
    // system drops it when the process dies. l_len 0 covers the whole file, and the zeroed l_pid
    // is required for this kind of lock.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 0;
    ::fcntl(c.users_fd, F_OFD_SETLK, &fl);
    // The effective user, as every identity of the system.
    const char* user = nullptr;
    char buf[1024];
    struct passwd pw {};
    struct passwd* found = nullptr;
    // If the name cannot be looked up, the text carries the numeric user id.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found) user = pw.pw_name;
    std::string text = "user=" + std::string(user ? user : std::to_string(::geteuid())) +
                       "\ndatabase=" + c.db_name + "@" + c.server +
                       "\nmode=" + (c.exclusive ? "exclusive" : "shared") + "\n";
    if (::write(c.users_fd, text.data(), text.size()) < 0) {
        // advisory, as above
    }
}

bool Sqlite::setup_connection(sqlite3* db) {
    // The views are temporary and read main's schema, so they are private to the connection and
    // list neither SQLite's own tables nor the stv_ ones. The underscore is escaped because LIKE
    // takes it for any character: unescaped, a user's table named stvx1 would be hidden too.
    const char* pragmas =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA case_sensitive_like=ON; "
        "PRAGMA foreign_keys=OFF; PRAGMA trusted_schema=OFF; PRAGMA analysis_limit=1000;"
        "CREATE TEMP VIEW systables AS SELECT name AS tabname, type AS tabtype FROM "
        "main.sqlite_schema"
        " WHERE type IN ('table','view') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
        " AND name NOT LIKE 'stv\\_%' ESCAPE '\\';"
        "CREATE TEMP VIEW sysindices AS SELECT name AS idxname, tbl_name AS tabname"
        " FROM main.sqlite_schema WHERE type = 'index' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\';";
    int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    return sqlite3_busy_handler(db, busy_handler, this) == SQLITE_OK &&
           sqlite3_create_function(db, "match", 2, flags, nullptr, matches_fn, nullptr, nullptr) ==
               SQLITE_OK &&
           sqlite3_create_function(db, "stv_matches", 2, flags, nullptr, stv_matches_fn, nullptr,
                                   nullptr) == SQLITE_OK &&
           sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The figures of one database file through a read-only handle of its own:
// pages in use and free, in 4 KB pages.
bool file_pages(const std::string& path, int64_t& size4k, int64_t& free4k) {
    sqlite3* h = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    int64_t v[3] = {0, 0, 0};
    const char* pragmas[3] = {"PRAGMA page_count", "PRAGMA page_size", "PRAGMA freelist_count"};
    for (int k = 0; k < 3 && rc == SQLITE_OK; ++k) {
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare_v2(h, pragmas[k], -1, &st, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(st) == SQLITE_ROW ? SQLITE_OK : SQLITE_ERROR;
            if (rc == SQLITE_OK) v[k] = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    // The message belongs to the handle, so it is logged before the close.
    if (rc != SQLITE_OK) log_line("ERROR", h ? sqlite3_errmsg(h) : sqlite3_errstr(rc), path);
    sqlite3_close_v2(h);
    // Scaled to 4 KB and rounded down: 10 pages of 8192 bytes give 20, 10 pages of 1024 bytes give
    // 2.
    size4k = v[0] * v[1] / 4096;
    free4k = v[2] * v[1] / 4096;
    return rc == SQLITE_OK;
}

// Text already at or over the width is returned whole, not cut.
std::string blank_padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// sysmaster's view of the server's space: sysdbspaces (one row a dbspace,
// numbered from 1 in name order) and syschunks (one row a database file),
// connection-private and filled afresh on every connect.
bool fill_space_tables(sqlite3* db, const std::string& dir) {
    if (sqlite3_exec(db,
                     "CREATE TEMP TABLE sysdbspaces (name TEXT, dbsnum INTEGER);"
                     "CREATE TEMP TABLE syschunks (dbsnum INTEGER, fname TEXT, chksize INTEGER,"
                     " nfree INTEGER);",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    sqlite3_stmt* space = nullptr;
    sqlite3_stmt* chunk = nullptr;
    bool good = sqlite3_prepare_v2(db, "INSERT INTO temp.sysdbspaces VALUES (?1, ?2)", -1, &space,
                                   nullptr) == SQLITE_OK &&
                sqlite3_prepare_v2(db, "INSERT INTO temp.syschunks VALUES (?1, ?2, ?3, ?4)", -1,
                                   &chunk, nullptr) == SQLITE_OK;
    int num = 0;
    for (const std::string& sp : srv::dbspaces(dir)) {
        if (!good) break;
        ++num;
        const std::string name = blank_padded(sp, 128);
        sqlite3_bind_text(space, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(space, 2, num);
        // The reset is needed before the next round: SQLite refuses new bindings on a statement
        // that has been stepped and not reset.
        good = sqlite3_step(space) == SQLITE_DONE && sqlite3_reset(space) == SQLITE_OK;
        for (const std::string& db_name : srv::databases_in(dir, sp)) {
            if (!good) break;
            const std::string path = srv::files_in(dir, sp, db_name).db_path;
            int64_t size4k = 0, free4k = 0;
            // One database whose figures cannot be read fails the whole fill, and connect then
            // refuses sysmaster as damaged.
            good = file_pages(path, size4k, free4k);
            const std::string fname = blank_padded(path, 256);
            sqlite3_bind_int(chunk, 1, num);
            sqlite3_bind_text(chunk, 2, fname.data(), static_cast<int>(fname.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_int64(chunk, 3, size4k);
            sqlite3_bind_int64(chunk, 4, free4k);
            good = good && sqlite3_step(chunk) == SQLITE_DONE && sqlite3_reset(chunk) == SQLITE_OK;
        }
    }
    // Finalizing a null statement does nothing, so both calls are right even if a prepare failed.
    sqlite3_finalize(space);
    sqlite3_finalize(chunk);
    return good;
}

// Server and database are resolved before the old connection is dropped, so a wrong name leaves it
// in place. A failure after that point leaves the client unconnected.
bool Sqlite::connect(const std::string& db, const std::string& server_in, bool exclusive) {
    std::string server, dir;
    int32_t code = 0;
    if (!srv::open_server(server_in, server, dir, code)) return fail(code);
    srv::DbFiles files;
    if (!srv::find_database(dir, db, files)) return fail(code::NoDatabase);
    // Must come before the open lock below: our old connection's lock on the same database would
    // stand in the way of an exclusive one. It also rolls back open work.
    if (connected_) disconnect();

    Conn c;
    c.db_name = db;
    c.server = server;
    c.dir = dir;
    c.files = files;
    c.exclusive = exclusive;
    int fd = srv::open_lock_file(files.lock_path);
    if (fd < 0) return fail(errno == ENOENT ? code::NoDatabase : code::ServerUnusable);
    c.locks.adopt(fd);
    // Taken before the database file is opened. drop_database needs the same lock exclusively, so
    // the file cannot be removed from here on.
    if (!c.locks.try_open_lock(exclusive)) return fail(code::InUse);
    struct stat st;
    // Under the open lock the path is looked at once more, since the database may have been
    // dropped after find_database saw it.
    if (::stat(files.db_path.c_str(), &st) != 0) return fail(code::NoDatabase);
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    int rc = sqlite3_open_v2(files.db_path.c_str(), &c.db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    if (rc == SQLITE_OK && !setup_connection(c.db)) rc = sqlite3_extended_errcode(c.db);
    // The catalogue's per-connection tables.
    if (rc == SQLITE_OK && db == "sysmaster" && !fill_space_tables(c.db, dir)) rc = SQLITE_CORRUPT;
    if (rc == SQLITE_OK && db == "sysmaster" && !sysmaster::fill_extents(c.db, dir))
        rc = SQLITE_ERROR;
    if (rc != SQLITE_OK) {
        log_line("ERROR", c.db ? sqlite3_errmsg(c.db) : sqlite3_errstr(rc));
        if (c.db) sqlite3_close_v2(c.db);
        return fail((rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT
                        ? code::Damaged
                        : code::NoDatabase);
    }
    // Written when nothing can fail any more, so a refused connect leaves no connection file
    // behind.
    write_users_file(c);
    conn_ = std::move(c);
    connected_ = true;
    ++gen_;
    return ok();
}

bool Sqlite::list_databases(std::vector<std::string>& out) {
    out.clear();
    std::string dir = conn_.dir;
    // When connected, the list is of the connection's server; otherwise the empty name makes
    // open_server choose the default one.
    if (!connected_) {
        std::string server;
        int32_t code = 0;
        if (!srv::open_server({}, server, dir, code)) return fail(code);
    }
    out = srv::list(dir);
    return ok();
}

bool Sqlite::create_database(const Desc& d) {
    std::string server, dir;
    int32_t code = 0;
    if (!srv::open_server(d.server, server, dir, code)) return fail(code);
    srv::DbFiles files;
    // Looks through every dbspace, not just the one asked for: a database name is unique within
    // its server.
    if (srv::find_database(dir, d.name, files)) return fail(code::Exists);
    std::string space = d.dbspace.empty() ? "rootdbs" : d.dbspace;
    if (!srv::dbspace_exists(dir, space)) return fail(code::NoDbspace);
    files = srv::files_in(dir, space, d.name);
    if (!create_database_file(files.db_path, code))
        return fail(code, code == code::DiskFull ? code::IsamDiskFull : 0);
    // The new database becomes the current one, opened shared; a connection held before is closed
    // by connect.
    return connect(d.name, server, false);
}

bool Sqlite::drop_database(const Desc& d) {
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
    // SQLite keeps its log and shared memory beside the database under these suffixes. The lock
    // file goes last, while probe still holds the exclusive lock.
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((files.db_path + suffix).c_str());
    ::unlink(files.lock_path.c_str());
    return ok();
}

bool Sqlite::checkpoint() {
    if (txn_) return fail(code::InWork);  // the log cannot be copied under our own write
    // The FULL checkpoint may wait in busy_handler for a writer or readers; with writing_ false
    // that wait is not announced.
    writing_ = false;
    timed_out_ = false;
    int frames = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(conn_.db, "main", SQLITE_CHECKPOINT_FULL, &frames, &copied);
    if (rc != SQLITE_OK) return backend_fail(rc);
    if (logging()) log_line("CHECKPOINT", std::to_string(copied));
    return ok();
}

// ---- the statements that are not DML ---------------------------------------------

bool Sqlite::lock_share(const Desc& d) {
    // A slot can be locked for any name, so the table is checked first; otherwise a mistyped name
    // would succeed and protect nothing.
    bool found = false;
    if (!table_exists(d.table, found)) return false;
    if (!found) return fail(code::UnknownObject);
    return take_table_lock(d.table, true) && ok();
}

bool Sqlite::create_table(const Desc& d) {
    std::string seed;
    std::string sql = create_table_sql(d, seed);
    // The seed has to be the second step: SQLite creates sqlite_sequence along with the first
    // AUTOINCREMENT table. Both steps form one unit, so no table is left with the wrong start.
    if (seed.empty()) return write_steps(d.table, {sql});
    return write_steps(d.table, {sql, seed});
}

bool Sqlite::create_index(const Desc& d) {
    std::string sql = std::string(d.flag ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + d.name +
                      " ON " + d.table + " (";
    for (size_t k = 0; k < d.index_cols.size(); ++k) sql += (k ? ", " : "") + d.index_cols[k];
    sql += ")";
    return write_steps(d.table, {sql});
}

// The statement names the index alone, so its table is looked up first: that is the one whose W
// lock the write needs.
bool Sqlite::drop_index(const Desc& d) {
    bool found = false;
    std::string table;
    if (!query_text("SELECT tbl_name FROM main.sqlite_schema WHERE type = 'index' AND name = ?1 "
                    "COLLATE NOCASE",
                    {d.name}, &table, found))
        return false;
    if (!found) return fail(code::UnknownObject);
    return write_steps(table, {"DROP INDEX " + d.name});
}

bool Sqlite::drop_table(const Desc& d) {
    bool found = false;
    if (!table_exists(d.table, found)) return false;
    if (!found) return fail(code::UnknownObject);
    return write_steps(d.table, {"DROP TABLE " + d.table});
}

bool Sqlite::rename_table(const Desc& d) {
    // Both names are locked, the new one here and the old one in write_steps. If they fall in the
    // same slot, the second request finds it already held.
    if (!take_table_lock(d.name, false)) return false;
    return write_steps(d.table, {"ALTER TABLE " + d.table + " RENAME TO " + d.name});
}

// Changes nothing in the database; what it does is refuse an unknown table.
bool Sqlite::alter_next_size(const Desc& d) {
    bool found = false;
    if (!table_exists(d.table, found)) return false;
    return found ? ok() : fail(code::UnknownObject);
}

bool Sqlite::alter_serial(const Desc& d) {
    std::string col;
    if (serial_column(d.table, &col) < 0)
        return detail::status().sqlcode ? false : fail(code::UnknownObject);
    std::string lc;
    // Gives the spelling that d.column is compared with; the schema keeps the name as it was
    // typed.
    dialect::check_name(col, lc);
    if (lc != d.column) return fail(code::UnknownObject);
    // The sequence never goes below the highest serial in the table, or the next insert would meet
    // an existing number. Asked for 100 with 40 the highest, it stores max(99, 40) = 99 and the
    // next is 100; with 250 the highest it stores 250 and the next is 251.
    std::string want = "max(" + std::to_string(static_cast<int64_t>(d.number) - 1) +
                       ", (SELECT coalesce(max(" + col + "), 0) FROM " + d.table + "))";
    return write_steps(
        d.table,
        {"DELETE FROM sqlite_sequence WHERE name = '" + d.table + "' COLLATE NOCASE",
         "INSERT INTO sqlite_sequence (name, seq) VALUES ('" + d.table + "', " + want + ")"});
}

bool Sqlite::update_statistics(const Desc& d) {
    if (!d.table.empty()) {
        bool found = false;
        if (!table_exists(d.table, found)) return false;
        if (!found) return fail(code::UnknownObject);
    }
    // Statistics take no table lock: share locks never stop them. They are
    // the planner's estimates: each index is sampled, not read whole (the
    // connection's analysis_limit), so a run costs less than a table scan.
    if (set().work && !begin_txn()) return false;
    // Without a table name the whole database is analysed. Outside work the statement commits by
    // itself.
    bool good = exec_sql(d.table.empty() ? "ANALYZE" : "ANALYZE " + d.table, true);
    note_txn_state();
    return good && ok();
}

bool Sqlite::grant_dba(const Desc& d) {
    // The table is made on the first grant. Its primary key and INSERT OR REPLACE let the same
    // grant be given twice without a duplicate error.
    return write_steps("stv_grants",
                       {"CREATE TABLE IF NOT EXISTS stv_grants (grantee TEXT PRIMARY KEY, "
                        "privilege TEXT NOT NULL)",
                        "INSERT OR REPLACE INTO stv_grants (grantee, privilege) VALUES (" +
                            quote_literal(d.grantee) + ", 'dba')"});
}

}  // namespace

std::unique_ptr<Backend> make_sqlite() { return std::make_unique<Sqlite>(); }

bool create_database_file(const std::string& path, int32_t& code) {
    // Created here and not by SQLite, so that the file is owner-only from the start and two
    // creators of the same name cannot both succeed. SQLite then opens the empty file as a new
    // database.
    int fd = srv::create_file(path);
    if (fd < 0) {
        code = errno == EEXIST ? code::Exists : code::Other;
        return false;
    }
    ::close(fd);  // no connection of ours has this file open yet
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Setting user_version writes the first page, so the file is a real database and no longer
    // empty. WAL mode is stored in the file and holds for later connections.
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA user_version=1;", nullptr, nullptr,
                          nullptr);
    if (db) sqlite3_close_v2(db);
    if (rc != SQLITE_OK) {
        ::unlink(path.c_str());
        code = rc == SQLITE_FULL ? code::DiskFull : code::Other;
        return false;
    }
    return true;
}

}  // namespace stv::backend

namespace stv::server {

// Can be run again: databases found in any dbspace are skipped, and the missing ones go into
// rootdbs. It stops at the first failure, leaving those already made for the next run to find.
bool create_system_databases(std::string_view server) {
    const std::string dir = directory(server);
    if (dir.empty() || !srv::dbspace_exists(dir, "rootdbs")) return false;
    for (const char* name : {"sysmaster", "sysutils", "sysuser", "sysadmin"}) {
        srv::DbFiles f;
        if (srv::find_database(dir, name, f)) continue;
        int32_t code = 0;
        if (!backend::create_database_file(srv::files_in(dir, "rootdbs", name).db_path, code))
            return false;
    }
    return true;
}

}  // namespace stv::server
