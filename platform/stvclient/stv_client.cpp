// The embedded-SQL client's API (stv.h), backend-neutral: the status
// record, named statements and cursors, work, the session's settings, fault
// injection and the statement log. Statements are described by the dialect
// translator (stv_dialect.h) and run by the backend behind stv_backend.h.
//
// One table of statement kinds (kKinds) says, one row per kind, whether it
// writes, whether it needs a connection and what runs it. Cursors take their
// rows at OPEN (stv_rows.h) and so survive COMMIT and ROLLBACK.
//
// Divisions, in order: state; status, log and faults; work, connections and
// settings; the table of statement kinds; statements; the services backends
// call; the calls (stv.h); testing.
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>

#include "stvclient/stv.h"
#include "stvclient/stv_backend.h"
#include "stvclient/stv_codes.h"
#include "stvclient/stv_dialect.h"
#include "stvclient/stv_env.h"
#include "stvclient/stv_rows.h"

namespace stv {
namespace {

using dialect::Desc;
using dialect::Kind;
using testing::Op;

#ifndef NDEBUG
// On Linux the main thread's thread id equals the process id, so the comparison is true on that
// thread alone. The check sits in enter(), which means calls that skip enter(), such as status()
// or compare(), are not checked.
void check_main_thread() {
    if (static_cast<pid_t>(::syscall(SYS_gettid)) != ::getpid()) {
        std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", "main thread",
                     "platform/stvclient/stv_client", __LINE__);
        std::abort();
    }
}
#define STV_MAIN_THREAD() check_main_thread()
#else
// With NDEBUG the macro is still an expression, so `STV_MAIN_THREAD();` stays a valid statement
// that does nothing.
#define STV_MAIN_THREAD() ((void)0)
#endif

// ---- state -------------------------------------------------------------------

struct Prepared {
    // Filled by prepare and declare_static only; run_text leaves it empty because its Prepared
    // lives for a single call.
    std::string sql;  // the dialect text, kept across connections
    Mode mode = Mode::Any;
    Desc desc;
    // Tied to one connection: connection_closing and close_all reset it, while sql and desc stay,
    // so the statement can be prepared again on the next connection.
    backend::PlanPtr plan;  // on the current connection, made when first needed
    bool hidden = false;    // owned by a static cursor
};

// A cursor refers to its statement by name, not by pointer, so preparing the statement again does
// not leave it dangling; OPEN and PUT look the name up each time. `open` is true only between a
// successful OPEN and the next CLOSE, DECLARE, OPEN or closing of the connection.
struct Cursor {
    std::string stmt;
    bool open = false;
    bool insert = false;
    RowStore rows;
};

// `seen` counts the matching calls that got as far as this fault, `fired` how often it has struck;
// together they apply the skip and times of the fault.
struct FaultState {
    testing::Fault f;
    int seen = 0, fired = 0;
};

// All state of the client, reached through g(). The transparent comparator std::less<> lets the
// maps be searched with a string_view without building a std::string.
struct State {
    Status st;
    bool registered = false;
    backend::Settings set;

    std::map<std::string, Prepared, std::less<>> stmts;
    std::map<std::string, Cursor, std::less<>> cursors;
    std::vector<FaultState> faults;
    bool swallowed = false;  // the last entered call was swallowed by a fault
    std::function<void(std::string_view)> log;
    // Declared last and therefore destroyed first. Plans left in stmts would outlive the backend
    // that made them, which is why the destructor runs close_all before any member goes.
    std::unique_ptr<backend::Backend> be = backend::make_sqlite();

    ~State() { close_all(); }
    void close_all() noexcept {
        be->abandon();
        for (auto& [name, p] : stmts) p.plan.reset();
    }
};

// Built on first use, which also makes the backend, and destroyed at process exit, where ~State
// abandons a connection still open.
State& g() {
    static State s;
    return s;
}

backend::Backend& be() { return *g().be; }

// ---- status, log, faults -------------------------------------------------

bool ok(int64_t rows = 0, int32_t second = 0) {
    // Replaces the whole record, so a success never keeps the code, serial or row count of an
    // earlier call.
    g().st = Status{0, second, rows};
    return true;
}

// Returns false so that callers can write `return fail(...)` and set the status and the result in
// one step.
bool fail(int32_t code, int32_t second = 0) {
    g().st = Status{code, second, 0};
    return false;
}

bool logging() { return static_cast<bool>(g().log); }

void log_line(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    if (!g().log) return;
    std::string line;
    // The 2 is room for the two separating spaces. An empty part is dropped together with its
    // space.
    line.reserve(a.size() + b.size() + c.size() + 2);
    line.append(a);
    if (!b.empty()) line.append(" ").append(b);
    if (!c.empty()) line.append(" ").append(c);
    g().log(line);
}

bool target_matches(const std::string& want, std::string_view target) {
    // A prefix test for names as well as SQL text: "cur" matches the cursors "cur" and "cur2".
    // substr clamps the length, so a target shorter than `want` simply compares unequal.
    return want.empty() || target.substr(0, want.size()) == want;
}

// A fault that fires sets the status and returns true: the call then fails
// without touching the backend.
bool faulted(Op op, std::string_view target) {
    // Faults are tried in the order they were injected and the first to fire ends the search, so
    // later ones do not count that call as seen.
    for (FaultState& fs : g().faults) {
        if (fs.f.op != Op::Any && fs.f.op != op) continue;
        if (!target_matches(fs.f.target, target)) continue;
        // seen++ stands first so that it runs for every match, even once the fault is used up.
        // With skip 2 and times 1, the first two matches read 0 and 1 and pass, the third reads 2
        // and fires, and the fourth finds fired at 1 and passes.
        if (fs.seen++ < fs.f.skip || fs.fired >= fs.f.times) continue;
        ++fs.fired;
        if (fs.f.action == testing::Action::Kill) ::raise(SIGKILL);
        if (fs.f.action == testing::Action::Swallow) {
            log_line("FAULT swallow");
            // enter() returns false for a swallowed call too; this flag is what lets left() tell
            // it from a failed one.
            g().swallowed = true;
            ok();
            return true;
        }
        log_line("FAULT", std::to_string(fs.f.sqlcode), std::to_string(fs.f.second));
        fail(fs.f.sqlcode, fs.f.second);
        return true;
    }
    return false;
}

// The operations refused with WorkLost after the backend has dropped the transaction. commit_work
// and rollback_work are not among them, since they must still get through to end the work. Fetch
// is left out too: it reads rows already taken at OPEN.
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

// The API call's own log line and fault test; statements of lost work are
// refused before they reach the backend.
bool enter(Op op, std::string_view what, std::string_view target) {
    STV_MAIN_THREAD();
    State& s = g();
    // The status is cleared before the fault and lost-work tests, because both may write the
    // answer the caller will read.
    s.st = Status{};
    s.swallowed = false;
    if (logging()) log_line(what, target);
    if (!s.faults.empty() && faulted(op, target)) return false;
    // The flag set.work stays true after the backend has rolled back by itself, so the backend has
    // to be asked. Without this test, later statements of the work would run outside the
    // transaction they were meant for.
    if (s.set.work && s.be->connected() && runs_statements(op)) {
        if (s.be->work_lost()) return fail(code::WorkLost);
    }
    return true;
}

// What a call whose enter() refused it answers: true for a swallowed call.
bool left() {
    // Valid only straight after enter() returned false, as in `if (!enter(...)) return left();`.
    // The status is already set by then, and the flag is cleared so that it answers for one call.
    const bool swallowed = g().swallowed;
    g().swallowed = false;
    return swallowed;
}

// ---- work, connections and settings ----------------------------------------

bool begin_impl(const Desc& = {}) {
    // The unused Desc parameter gives the function the Handler signature for kKinds, while its
    // default lets begin_work call it without one. Only the flag changes here; no transaction is
    // opened at the backend.
    State& s = g();
    if (!s.be->connected()) return fail(code::NotConnected);
    if (s.set.work) return fail(code::InWork);
    s.set.work = true;
    return ok();
}

bool commit_impl(const Desc& = {}) {
    State& s = g();
    if (!s.be->connected()) return fail(code::NotConnected);
    if (!s.set.work) return fail(code::NoWork);
    // Starts as true, so the work ends unless the backend says otherwise. When a failed commit
    // leaves `ended` false, the flag stays set and the caller can commit again or roll back.
    bool ended = true;
    bool good = s.be->commit(ended);
    if (ended) s.set.work = false;
    // ok() runs only on success; after a failure the status set by the backend must survive.
    return good && ok();
}

bool rollback_impl(const Desc& = {}) {
    State& s = g();
    if (!s.be->connected()) return fail(code::NotConnected);
    if (!s.set.work) return fail(code::NoWork);
    bool good = s.be->rollback();
    // Cleared whatever the backend answered: after a ROLLBACK the caller is out of work even if
    // the call reports failure.
    s.set.work = false;
    return good && ok();
}

bool connect_impl(const std::string& db, const std::string& server, bool exclusive) {
    State& s = g();
    // Before register_runtime the answer is the same code as for a missing connection. Open work
    // is refused next, so that changing databases cannot silently end it.
    if (!s.registered) return fail(code::NotConnected);
    if (s.set.work) return fail(code::InWork);
    return s.be->connect(db, server, exclusive);
}

bool disconnect_impl(const Desc& = {}) {
    // Unlike connect_impl this does not refuse open work; the backend's disconnect rolls the
    // transaction back first.
    if (!be().connected()) return fail(code::NotConnected);
    return be().disconnect();
}

bool database_stmt(const Desc& d) { return connect_impl(d.name, d.server, d.flag); }

bool create_database(const Desc& d) {
    State& s = g();
    if (!s.registered) return fail(code::NotConnected);
    if (s.set.work) return fail(code::InWork);
    return s.be->create_database(d);
}

bool lock_share(const Desc& d) {
    // A share lock needs work to belong to, so it is refused outside one. The connection was
    // already checked by run_special through needs_conn.
    if (!g().set.work) return fail(code::NoWork);
    return be().lock_share(d);
}

// Splits "db[@server]" and applies the name rule to both.
bool parse_name(std::string_view name, std::string& db, std::string& server) {
    // "shop@main" gives db "shop" and server "main". For "shop", find returns npos, substr takes
    // the whole name and server stays empty, which means the default server.
    size_t at = name.find('@');
    std::string_view d = name.substr(0, at);
    server.clear();
    if (!dialect::check_name(d, db)) return false;
    if (at != std::string_view::npos && !dialect::check_name(name.substr(at + 1), server))
        return false;
    return true;
}

// ---- the table of statement kinds ------------------------------------------

using Handler = bool (*)(const Desc&);

// Adding a statement kind means adding its row at the matching position; run_special and
// detail::writes then pick it up without further change.
struct KindRow {
    Kind kind;
    bool writes;      // takes the table's write lock
    bool needs_conn;  // refused with -7005 when not connected
    Handler run;      // null: DML, run as a prepared statement with host values
};

// clang-format off
constexpr KindRow kKinds[] = {
    {Kind::Select,           false, true,  nullptr},
    {Kind::Insert,           true,  true,  nullptr},
    {Kind::Update,           true,  true,  nullptr},
    {Kind::Delete,           true,  true,  nullptr},
    {Kind::CreateTable,      true,  true,  [](const Desc& d) { return be().create_table(d); }},
    {Kind::CreateIndex,      true,  true,  [](const Desc& d) { return be().create_index(d); }},
    {Kind::DropIndex,        true,  true,  [](const Desc& d) { return be().drop_index(d); }},
    {Kind::DropTable,        true,  true,  [](const Desc& d) { return be().drop_table(d); }},
    {Kind::RenameTable,      true,  true,  [](const Desc& d) { return be().rename_table(d); }},
    {Kind::AlterNextSize,    false, true,  [](const Desc& d) { return be().alter_next_size(d); }},
    {Kind::AlterSerial,      true,  true,  [](const Desc& d) { return be().alter_serial(d); }},
    {Kind::UpdateStatistics, false, true,  [](const Desc& d) { return be().update_statistics(d); }},
    {Kind::GrantDba,         true,  true,  [](const Desc& d) { return be().grant_dba(d); }},
    {Kind::BeginWork,        false, true,  begin_impl},
    {Kind::CommitWork,       false, true,  commit_impl},
    {Kind::RollbackWork,     false, true,  rollback_impl},
    {Kind::SetLockMode,      false, true,  [](const Desc& d) { g().set.wait = d.flag; return ok(); }},
    {Kind::SetIsolation,     false, true,  [](const Desc& d) { g().set.iso = d.number; return ok(); }},
    {Kind::SetExplain,       false, true,  [](const Desc& d) { g().set.explain = d.flag; return ok(); }},
    {Kind::LockShare,        false, true,  lock_share},
    {Kind::Database,         false, false, database_stmt},
    {Kind::CloseDatabase,    false, true,  disconnect_impl},
    {Kind::CreateDatabase,   false, false, create_database},
    {Kind::DropDatabase,     false, false, [](const Desc& d) { return be().drop_database(d); }},
};
// clang-format on

constexpr bool rows_follow_kinds() {
    // Checks at compile time that row k describes kind k, because kind_row indexes the table
    // without searching or testing bounds. DropDatabase must stay the last enumerator, since the
    // table's size is compared with its value plus one.
    for (size_t k = 0; k < std::size(kKinds); ++k)
        if (static_cast<size_t>(kKinds[k].kind) != k) return false;
    return std::size(kKinds) == static_cast<size_t>(Kind::DropDatabase) + 1;
}
static_assert(rows_follow_kinds(), "one row per statement kind, in the order of Kind");

const KindRow& kind_row(Kind k) { return kKinds[static_cast<size_t>(k)]; }
bool is_dml(Kind k) { return kind_row(k).run == nullptr; }

// For kinds with a handler only. Callers must rule out DML with is_dml first, since run is null
// there.
bool run_special(const Desc& d) {
    const KindRow& k = kind_row(d.kind);
    if (k.needs_conn && !be().connected()) return fail(code::NotConnected);
    return k.run(d);
}

// ---- statements --------------------------------------------------------------

bool backend_prepare(Prepared& p) { return be().prepare(p.desc, p.mode, p.plan); }

// `into` takes the first row, `store` takes every row, and with both null the statement runs for
// its effect. The plan is passed by reference so that the backend can make it here when the
// statement has none yet.
bool run(Prepared& p, Ins in, Row* into, RowStore* store) {
    return be().run(p.desc, p.mode, p.plan, in, into, store);
}

bool translate_for(std::string_view sql, Mode mode, Desc& d) {
    int32_t code = 0;
    std::string why;
    if (!dialect::translate(sql, d, code, why)) {
        log_line("REFUSED", why);
        // In read-only mode any refusal by the translator becomes NotReadOnly; the reason reaches
        // only the log. The local variable `code` does not hide the namespace in
        // `code::NotReadOnly`, because a name before `::` is never looked up as a variable.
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
    if (!is_dml(p.desc.kind)) {
        // Handlers receive only the description and have no way to take host values or return a
        // row, so both are refused rather than ignored.
        if (!in.empty()) return fail(code::BadHostValues);
        if (into) return fail(code::Unsupported);
        return run_special(p.desc);
    }
    if (into && p.desc.kind != Kind::Select) return fail(code::Unsupported);
    return run(p, in, into, nullptr);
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

// The leading \x01 byte keeps a static cursor's statement apart from ordinary statement names:
// cursor "c1" owns "\x01c1", so a caller's statement "c1" is untouched.
std::string hidden_name(std::string_view cursor) { return "\x01" + std::string(cursor); }

}  // namespace

// ---- the services backends call ----------------------------------------------

namespace detail {
// The stv:: qualifier is needed: a plain ok(...) here would find detail::ok and call itself
// without end. The same holds for the other forwarders.
bool ok(int64_t rows, int32_t second) { return stv::ok(rows, second); }
bool fail(int32_t code, int32_t second) { return stv::fail(code, second); }
bool no_row() {
    // Finding nothing is not an error, yet the result is false, because a call returns true only
    // when sqlcode is 0.
    g().st = Status{code::NoRow, 0, 0};
    return false;
}
bool logging() { return stv::logging(); }
void log_line(std::string_view a, std::string_view b, std::string_view c) {
    stv::log_line(a, b, c);
}
const Status& status() noexcept { return g().st; }
void set_status(const Status& st) noexcept { g().st = st; }
const backend::Settings& settings() noexcept { return g().set; }
bool writes(Kind kind) noexcept { return kind_row(kind).writes; }
// Cursors stay declared but must be opened again, and statements keep their text and description.
// The work flag is cleared here, so work cannot carry over to the next connection.
void connection_closing() noexcept {
    State& s = g();
    for (auto& [name, c] : s.cursors) {
        c.rows.clear();
        c.open = false;
    }
    for (auto& [name, p] : s.stmts) p.plan.reset();
    s.set.work = false;
}
}  // namespace detail

// ---- the calls (stv.h) ---------------------------------------------------------------

const Status& status() noexcept { return g().st; }

// Does not pass through enter(), so it is neither logged nor open to faults. Calling it again is
// harmless.
bool register_runtime() noexcept {
    g().registered = true;
    return ok();
}

bool put_env(std::string_view s) {
    size_t eq = s.find('=');
    // Only the part before '=' is passed on as the target, which keeps the value out of the log.
    if (!enter(Op::Any, "PUT ENV", s.substr(0, eq))) return left();
    if (!env::put(s)) return fail(code::BadName);
    return ok();
}

bool list_databases(std::vector<std::string>& out) {
    if (!enter(Op::ListDatabases, "LIST DATABASES", {})) return left();
    return be().list_databases(out);
}

int compare(std::string_view a, std::string_view b) noexcept {
    int c = a.compare(b);
    // Folds the result to -1, 0 or 1. A prefix sorts first: comparing "ab" with "abc" gives -1.
    // The status record is left alone.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool connect(std::string_view name, Open how) {
    if (!enter(Op::Connect, "CONNECT", name)) return left();
    std::string db, server;
    if (!parse_name(name, db, server)) return fail(code::BadName);
    return connect_impl(db, server, how == Open::Exclusive);
}

bool disconnect() {
    if (!enter(Op::Disconnect, "DISCONNECT", {})) return left();
    return disconnect_impl();
}

// These two queries bypass enter(), so asking them does not wipe the status of the call before.
bool is_connected() noexcept { return be().connected(); }
bool in_work() noexcept { return g().set.work; }

bool begin_work() {
    if (!enter(Op::Begin, "BEGIN WORK", {})) return left();
    return begin_impl();
}

bool checkpoint() {
    if (!enter(Op::Checkpoint, "CHECKPOINT", {})) return left();
    if (!be().connected()) return fail(code::NotConnected);
    return be().checkpoint();
}

bool commit_work() {
    if (!enter(Op::Commit, "COMMIT WORK", {})) return left();
    return commit_impl();
}

bool rollback_work() {
    if (!enter(Op::Rollback, "ROLLBACK WORK", {})) return left();
    return rollback_impl();
}

bool execute_immediate(std::string_view sql) {
    if (!enter(Op::Immediate, "IMMEDIATE", sql)) return left();
    return run_text(sql, {}, nullptr, Mode::Any);
}

bool execute_static(std::string_view sql, Ins in) {
    if (!enter(Op::Static, "STATIC", sql)) return left();
    return run_text(sql, in, nullptr, Mode::Any);
}

bool select_one(std::string_view sql, Ins in, Row& out, Mode mode) {
    if (!enter(Op::SelectOne, "SELECT ONE", sql)) return left();
    return run_text(sql, in, &out, mode);
}

bool prepare(std::string_view stmt, std::string_view sql, Mode mode) {
    if (!enter(Op::Prepare, "PREPARE", stmt)) return left();
    Prepared p;
    p.sql.assign(sql);
    p.mode = mode;
    // Translation and the backend's prepare both work on the local `p`. If either fails, a
    // statement already stored under this name stays as it was.
    if (!translate_for(sql, mode, p.desc)) return false;
    State& s = g();
    // Without a connection the statement is stored with no plan, and its first run makes one.
    // Statements that are not DML never get a plan.
    if (s.be->connected() && is_dml(p.desc.kind) && !backend_prepare(p)) return false;
    auto it = s.stmts.find(stmt);
    if (it == s.stmts.end()) {
        s.stmts.emplace(std::string(stmt), std::move(p));
    } else {
        it->second = std::move(p);
    }
    return ok();
}

bool free_statement(std::string_view stmt) {
    if (!enter(Op::Free, "FREE", stmt)) return left();
    State& s = g();
    auto it = s.stmts.find(stmt);
    if (it == s.stmts.end()) return fail(code::UnknownObject);
    s.stmts.erase(it);
    // Cursors over the freed statement go with it, since they could no longer find it by name.
    // erase returns the next iterator, so the loop does not step from an erased element.
    for (auto c = s.cursors.begin(); c != s.cursors.end();)
        c = c->second.stmt == stmt ? s.cursors.erase(c) : std::next(c);
    return ok();
}

bool execute(std::string_view stmt, Ins in) {
    if (!enter(Op::Execute, "EXECUTE", stmt)) return left();
    Prepared* p = find_stmt(stmt);
    if (!p) return fail(code::UnknownObject);
    if (!is_dml(p->desc.kind)) {
        if (!in.empty()) return fail(code::BadHostValues);
        return run_special(p->desc);
    }
    return run(*p, in, nullptr, nullptr);
}

bool execute_into(std::string_view stmt, Ins in, Row& out) {
    if (!enter(Op::ExecuteInto, "EXECUTE INTO", stmt)) return left();
    Prepared* p = find_stmt(stmt);
    if (!p) return fail(code::UnknownObject);
    if (p->desc.kind != Kind::Select) return fail(code::CursorState);
    return run(*p, in, &out, nullptr);
}

bool declare(std::string_view cursor, std::string_view stmt) {
    if (!enter(Op::Declare, "DECLARE", cursor)) return left();
    Prepared* p = find_stmt(stmt);
    if (!p) return fail(code::UnknownObject);
    if (p->desc.kind != Kind::Select && p->desc.kind != Kind::Insert)
        return fail(code::CursorState);
    State& s = g();
    // operator[] also returns an existing cursor of this name, so the old rows and the open flag
    // are reset before it is tied to the new statement.
    Cursor& c = s.cursors[std::string(cursor)];
    c.rows.clear();
    c.open = false;
    c.stmt.assign(stmt);
    c.insert = p->desc.kind == Kind::Insert;
    return ok();
}

bool declare_static(std::string_view cursor, std::string_view select_sql) {
    if (!enter(Op::Declare, "DECLARE", cursor)) return left();
    Prepared p;
    p.sql.assign(select_sql);
    if (!translate_for(select_sql, Mode::Any, p.desc)) return false;
    if (p.desc.kind != Kind::Select) return fail(code::CursorState);
    State& s = g();
    // Nothing has been stored yet, so a failure leaves an earlier cursor of the same name as it
    // was.
    if (s.be->connected() && !backend_prepare(p)) return false;
    // Marks the statement as owned by the cursor, so that free_cursor removes both.
    p.hidden = true;
    std::string name = hidden_name(cursor);
    auto it = s.stmts.find(name);
    if (it != s.stmts.end()) {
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
    if (!enter(Op::Open, "OPEN", cursor)) return left();
    Cursor* c = find_cursor(cursor);
    if (!c) return fail(code::UnknownObject);
    Prepared* p = find_stmt(c->stmt);
    if (!p) return fail(code::UnknownObject);
    if (!be().connected()) return fail(code::NotConnected);
    // An open cursor is closed implicitly. The reset comes before the run, so a failed OPEN leaves
    // the cursor closed.
    c->rows.clear();
    c->open = false;
    if (c->insert) {
        // An insert cursor has no rows to collect. Preparing now reports a bad statement at OPEN
        // rather than at the first PUT; the host values come with each PUT.
        if (!backend_prepare(*p)) return false;
        c->open = true;
        return ok();
    }
    if (!run(*p, in, nullptr, &c->rows)) return false;
    c->open = true;
    return ok();
}

bool fetch(std::string_view cursor, Row& out) {
    if (!enter(Op::Fetch, "FETCH", cursor)) return left();
    Cursor* c = find_cursor(cursor);
    if (!c) return fail(code::UnknownObject);
    // No connection test is needed: connection_closing clears `open`, so a fetch after a
    // disconnect ends here.
    if (!c->open || c->insert) return fail(code::CursorState);
    bool error = false;
    if (c->rows.next(out, error)) return ok();
    // Empties the caller's row, so that values of the previous fetch cannot be mistaken for a new
    // one.
    RowAccess::cells(out).clear();
    RowAccess::data(out).clear();
    if (error) return fail(code::Other);
    g().st = Status{code::NoRow, 0, 0};
    return false;
}

bool put(std::string_view cursor, Ins in) {
    if (!enter(Op::Put, "PUT", cursor)) return left();
    Cursor* c = find_cursor(cursor);
    if (!c) return fail(code::UnknownObject);
    if (!c->open || !c->insert) return fail(code::CursorState);
    Prepared* p = find_stmt(c->stmt);
    if (!p) return fail(code::UnknownObject);
    // Each PUT runs the insert at once; nothing is buffered here for CLOSE to write out.
    return run(*p, in, nullptr, nullptr);
}

bool close(std::string_view cursor) {
    if (!enter(Op::Close, "CLOSE", cursor)) return left();
    Cursor* c = find_cursor(cursor);
    if (!c) return fail(code::UnknownObject);
    c->rows.clear();
    c->open = false;
    return ok();
}

bool free_cursor(std::string_view cursor) {
    if (!enter(Op::Free, "FREE", cursor)) return left();
    State& s = g();
    auto it = s.cursors.find(cursor);
    if (it == s.cursors.end()) return fail(code::UnknownObject);
    // Copied because erasing the cursor destroys its stmt string, which is still needed to find
    // the statement. One made by prepare is not hidden and stays.
    std::string owned = it->second.stmt;
    s.cursors.erase(it);
    if (auto p = s.stmts.find(owned); p != s.stmts.end() && p->second.hidden) s.stmts.erase(p);
    return ok();
}

// ---- testing -----------------------------------------------------------------

namespace testing {

void inject(const Fault& fault) { g().faults.push_back(FaultState{fault, 0, 0}); }
void clear_faults() { g().faults.clear(); }

void reset_for_tests() {
    State& s = g();
    // Runs first so that the plans are dropped before their statements are cleared. The backend
    // object itself is kept and serves the next connect.
    s.close_all();
    s.stmts.clear();
    s.cursors.clear();
    s.faults.clear();
    s.log = nullptr;
    s.registered = false;
    s.set = backend::Settings{};
    s.st = Status{};
    env::wipe_all();
}

void set_log(std::function<void(std::string_view)> sink) { g().log = std::move(sink); }
void backend_rolls_back() { be().roll_back_by_itself(); }

// Kept in the session settings, so reset_for_tests puts it back to -1, which means no limit.
void set_lock_wait_limit(std::chrono::milliseconds limit) { g().set.wait_limit = limit; }

}  // namespace testing
}  // namespace stv
