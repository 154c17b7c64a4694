// The seam between the client's API (stv_client.cpp: names, work, settings,
// faults, log, status) and a backend that owns the connection and speaks its
// own SQL (stv_sqlite.cpp). A second backend implements Backend in one file
// beside stv_sqlite.cpp and is picked where the client's state makes its
// backend; the API side and stv.h stay as they are, and no backend type
// shows through this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stvclient/stv.h"
#include "stvclient/stv_dialect.h"

namespace stv {

class RowStore;

namespace backend {

// The session's settings, kept by the API side and followed by the backend.
struct Settings {
    bool work = false;  // begin_work called and not yet ended
    int iso = 1;        // isolation level 0..3
    bool wait = true;   // lock mode: wait (true) or not wait
    bool explain = false;
    std::chrono::milliseconds wait_limit{-1};  // tests: bound on lock waits (-1 none)
};

// A statement prepared on one connection; the backend's own type behind it.
struct Plan {
    virtual ~Plan() = default;
};
using PlanPtr = std::unique_ptr<Plan>;

class Backend {
  public:
    virtual ~Backend() = default;

    virtual bool connected() const noexcept = 0;
    // Opens db@server (server "" for the default), closing the current
    // connection once the new database is found.
    virtual bool connect(const std::string& db, const std::string& server, bool exclusive) = 0;
    virtual bool disconnect() = 0;        // rolls an open transaction back first
    virtual void abandon() noexcept = 0;  // the same without a log line; for exit and reset
    virtual bool create_database(const dialect::Desc& d) = 0;  // and connects to it
    virtual bool drop_database(const dialect::Desc& d) = 0;
    // The databases of the current server, else the default one.
    virtual bool list_databases(std::vector<std::string>& out) = 0;

    // Work. The work's transaction opens at its first write. On failure
    // `ended` says whether the work is over all the same.
    virtual bool commit(bool& ended) = 0;
    virtual bool rollback() = 0;
    // Whether the backend rolled the work's transaction back by itself.
    virtual bool work_lost() = 0;
    // A full checkpoint of the current database (stv::checkpoint).
    virtual bool checkpoint() = 0;

    // DML: prepares the description once per connection into `plan`, runs it
    // into a Row (first row), into a cursor's store (every row) or for its effect.
    virtual bool prepare(const dialect::Desc& d, Mode mode, PlanPtr& plan) = 0;
    virtual bool run(const dialect::Desc& d, Mode mode, PlanPtr& plan, Ins in, Row* into,
                     RowStore* store) = 0;

    // The statements that are not DML and need the backend.
    virtual bool lock_share(const dialect::Desc& d) = 0;
    virtual bool create_table(const dialect::Desc& d) = 0;
    virtual bool create_index(const dialect::Desc& d) = 0;
    virtual bool drop_index(const dialect::Desc& d) = 0;
    virtual bool drop_table(const dialect::Desc& d) = 0;
    virtual bool rename_table(const dialect::Desc& d) = 0;
    virtual bool alter_next_size(const dialect::Desc& d) = 0;
    virtual bool alter_serial(const dialect::Desc& d) = 0;
    virtual bool update_statistics(const dialect::Desc& d) = 0;
    virtual bool grant_dba(const dialect::Desc& d) = 0;

    // testing::backend_rolls_back: the backend ends the transaction by itself.
    virtual void roll_back_by_itself() = 0;
};

std::unique_ptr<Backend> make_sqlite();
// Creates one empty database file at the path (exclusively, owner-only);
// false with the client's code when it cannot.
bool create_database_file(const std::string& path, int32_t& code);

}  // namespace backend

// What the API side gives every backend (stv_client.cpp).
namespace detail {
bool ok(int64_t rows = 0, int32_t second = 0);
bool fail(int32_t code, int32_t second = 0);
bool no_row();  // 100, for a read that found nothing
bool logging();
void log_line(std::string_view a, std::string_view b = {}, std::string_view c = {});
const Status& status() noexcept;
void set_status(const Status& st) noexcept;
const backend::Settings& settings() noexcept;
// Whether a kind of statement writes (takes the table's write lock).
bool writes(dialect::Kind kind) noexcept;
// The connection is closing: cursors lose their rows, plans are dropped and
// the work ends.
void connection_closing() noexcept;
}  // namespace detail

}  // namespace stv
