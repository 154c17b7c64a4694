// The embedded-SQL client: the process's one database connection, by a name
// "db@server", on a server that is a directory of database files.
//
// Callers write SQL in the server's dialect; the client translates it for the
// backend (stv_dialect.h describes a statement, the backend renders it).
// Every call sets the status record; a call's bool result is true exactly when
// status().sqlcode == 0. Statement and cursor names belong to the process and
// keep their text across disconnect/connect. Not thread-safe: one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stv {

struct Status {
    int32_t sqlcode = 0;  // 0 success, 100 no (more) rows, < 0 failure
    int32_t second = 0;   // ISAM code after a failure; the new serial after an INSERT
    int64_t rows = 0;     // rows changed by INSERT, UPDATE or DELETE
};
const Status& status() noexcept;

enum class Type : uint8_t { Integer, Float, Varchar, Text, Byte };

// One input host variable. The bytes view the caller's memory for the
// duration of the call only.
struct In {
    Type type = Type::Integer;
    bool null = false;
    int32_t i = 0;
    double f = 0.0;
    std::string_view bytes;

    static In integer(int32_t v) noexcept { return In{Type::Integer, false, v, 0.0, {}}; }
    static In real(double v) noexcept { return In{Type::Float, false, 0, v, {}}; }
    static In varchar(std::string_view v) noexcept { return In{Type::Varchar, false, 0, 0.0, v}; }
    static In text(std::string_view v) noexcept { return In{Type::Text, false, 0, 0.0, v}; }
    static In byte(std::string_view v) noexcept { return In{Type::Byte, false, 0, 0.0, v}; }
    static In null_of(Type t) noexcept { return In{t, true, 0, 0.0, {}}; }
};
using Ins = std::span<const In>;

// One fetched row; what it returns stays valid until the next fetch into it.
class Row {
  public:
    int size() const noexcept { return static_cast<int>(cells_.size()); }
    bool is_null(int col) const noexcept;
    int32_t integer(int col) const noexcept;         // 0 for NULL
    double real(int col) const noexcept;             // 0.0 for NULL
    std::string_view bytes(int col) const noexcept;  // exact bytes; empty for NULL

    struct Cell {
        uint8_t kind = 0;  // 0 null, 1 integer, 2 real, 3 bytes
        uint8_t numlen = 0;
        char num[30] = {};
        int64_t i = 0;
        double f = 0.0;
        uint32_t off = 0, len = 0;
    };

  private:
    friend struct RowAccess;
    mutable std::vector<Cell> cells_;
    std::string data_;
};

// The calls of the client library.
bool register_runtime() noexcept;                              // required before connect
bool put_env(std::string_view name_eq_value);                  // the library's private environment
bool list_databases(std::vector<std::string>& out);            // of the current (or default) server
int compare(std::string_view a, std::string_view b) noexcept;  // <0, 0, >0, byte order

enum class Open { Shared, Exclusive };
enum class Mode { Any, ReadOnlySelect };

bool connect(std::string_view db_at_server, Open how);
bool disconnect();
bool is_connected() noexcept;

bool begin_work();
bool commit_work();
bool rollback_work();
bool in_work() noexcept;

// Copies every committed change of the current database from its log into
// the database file (a full checkpoint), waiting for other connections as
// the lock mode says; for a file copy taken while writers are held off.
// Nothing of this connection may be reading meanwhile.
bool checkpoint();

bool execute_immediate(std::string_view sql);
bool execute_static(std::string_view sql, Ins in);
bool select_one(std::string_view sql, Ins in, Row& out, Mode mode = Mode::Any);

bool prepare(std::string_view stmt, std::string_view sql, Mode mode = Mode::Any);
bool free_statement(std::string_view stmt);
bool execute(std::string_view stmt, Ins in);
bool execute_into(std::string_view stmt, Ins in, Row& out);

// A cursor over a prepared SELECT, or over a prepared INSERT (an insert cursor).
// A bare "select ... from <table>" returns rows in insertion (rowid) order,
// whatever indexes or statistics exist.
bool declare(std::string_view cursor, std::string_view stmt);
bool declare_static(std::string_view cursor, std::string_view select_sql);
bool open(std::string_view cursor, Ins in = {});
bool fetch(std::string_view cursor, Row& out);
bool put(std::string_view cursor, Ins in);
bool close(std::string_view cursor);
bool free_cursor(std::string_view cursor);

// Servers and their database spaces (tests now, the server utilities later).
// Paths live under $STOLVARDIR/data/<server>/; names follow the name rule.
namespace server {
enum class State { OnLine, Quiescent, OffLine };
bool create(std::string_view server);
bool create_dbspace(std::string_view server, std::string_view dbspace);
bool set_state(std::string_view server, State state);
// The directory of a server ("" when the name is bad or STOLVARDIR unset).
std::string directory(std::string_view server);
// The file of a database, found in any of the server's dbspaces ("" if none).
std::string database_file(std::string_view server, std::string_view db);
// The server's four system databases (sysmaster, sysutils, sysuser,
// sysadmin), empty, in rootdbs; one that exists already is kept. A
// connection to sysmaster sees the server's dbspaces and their database
// files in the temporary tables sysdbspaces (name, dbsnum) and syschunks
// (dbsnum, fname, chksize, nfree: sizes in 4 KB pages), names blank-padded.
bool create_system_databases(std::string_view server);
}  // namespace server

namespace testing {
enum class Op : uint8_t {
    Any,
    Connect,
    Disconnect,
    Begin,
    Commit,
    Rollback,
    Immediate,
    Static,
    SelectOne,
    Prepare,
    Execute,
    ExecuteInto,
    Declare,
    Open,
    Fetch,
    Put,
    Close,
    Free,
    ListDatabases,
    Checkpoint
};
// Fires on its op and target (a statement, cursor or database name, or a prefix
// of the SQL text; empty matches every call) after `skip` matching calls, `times`
// times; the call then fails with the codes and does nothing at the backend.
// Kill raises SIGKILL instead (a crash before the call reaches the backend);
// Swallow makes the call report success without doing anything.
enum class Action : uint8_t { Fail, Kill, Swallow };
struct Fault {
    std::string target;
    Op op = Op::Any;
    int32_t sqlcode = 0, second = 0;
    int skip = 0, times = 1;
    Action action = Action::Fail;
};
void inject(const Fault& fault);
void clear_faults();
// Closes the connection, forgets every name, fault, setting and the private
// environment (wiped), and clears the log sink.
void reset_for_tests();
// One line per call and per backend action; never host values or the values
// of the private environment.
void set_log(std::function<void(std::string_view)> sink);
// What the backend does after a disk-full or I/O error inside work: it rolls
// the transaction back by itself.
void backend_rolls_back();
// A bound on lock waits (none by default): a wait that runs past it fails
// with -243/-111, the answer the object store retries on.
void set_lock_wait_limit(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace stv
