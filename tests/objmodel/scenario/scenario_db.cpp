/*
 * Reads the database file directly through SQLite, so tests can compare what was committed with
 * what the object model answers. db_file_of supplies the path, RawDb opens it, and the site list,
 * dump and integrity check go through rows, which turns results into text. Check ok before
 * querying, since a failed open leaves no connection.
 */
#include "scenario_db.h"

#include <filesystem>
#include <map>

#include "foundation/os/env.h"

namespace scenario {

// The last part of dir plus ".db" is the name sought, so "/tmp/proj" looks for "proj.db" and the
// first match wins. The result is empty when VRX_HOME is unset, the walk fails or nothing matches.
std::string db_file_of(const std::string& dir) {
    namespace fs = std::filesystem;
    const char* home = Env_Get("VRX_HOME");
    if (home == nullptr) return {};
    const fs::path root = home;
    const std::string want = fs::path(dir).filename().string() + ".db";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file() && it->path().filename() == want) return it->path().string();
    }
    return {};
}

RawDb::RawDb(const std::string& file) {
    if (file.empty() ||
        sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite may hand out a handle even when opening fails, so it has to be closed; closing a
        // null one does nothing.
        sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    // Waits up to ten seconds for another connection's lock instead of failing at once.
    sqlite3_busy_timeout(db_, 10000);
}

RawDb::~RawDb() { sqlite3_close(db_); }

std::vector<std::vector<std::string>> RawDb::rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        // The error becomes a row, so a failing comparison shows the message.
        out.push_back({"<bad sql: " + sql + ": " + sqlite3_errmsg(db_) + ">"});
        return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char* t = sqlite3_column_text(st, i);
            row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
}

std::vector<std::string> RawDb::ordered_sites(int32_t owner) {
    std::map<std::string, std::vector<std::string>> by_id;
    std::map<std::string, std::string> next;
    std::map<std::string, bool> pointed;
    for (auto& r : rows("select id, tag, info, has_bstype, is_bsite_of, has_next_bs from bsite "
                        "where is_bsite_of = " +
                        std::to_string(owner))) {
        by_id[r[0]] = r;
        next[r[0]] = r[5];
    }
    // The head is the site no other one points to. With 7 to 9 to 4, sites 9 and 4 are pointed to,
    // so the walk starts at 7.
    for (auto& [id, n] : next) {
        if (by_id.count(n)) pointed[n] = true;
    }
    std::vector<std::string> out;
    std::string cur;
    for (auto& [id, r] : by_id) {
        if (!pointed[id]) cur = id;
    }
    // The guard allows one step more than there are sites, so a cycle ends the loop with too many
    // entries and is reported as broken, as are unreachable sites.
    for (size_t guard = 0; !cur.empty() && by_id.count(cur) && guard <= by_id.size(); ++guard) {
        const auto& r = by_id[cur];
        out.push_back(r[0] + ":" + r[1] + ":" + r[2] + ":" + r[3] + ":" + r[4]);
        cur = next[cur];
    }
    if (out.size() != by_id.size()) out.push_back("<broken list>");
    return out;
}

std::string RawDb::snapshot() {
    std::string out;
    for (const auto& t :
         rows("select name from sqlite_master where type = 'table' order by name")) {
        const auto cols = rows("select count(*) from pragma_table_info('" + t[0] + "')");
        // Sorting by column positions, "1, 2, 3" for three columns, makes the dump independent of
        // storage order.
        std::string order = "1";
        const int n = cols.empty() ? 1 : std::stoi(cols[0][0]);
        for (int i = 2; i <= n; ++i) order += ", " + std::to_string(i);
        out += "[" + t[0] + "]\n";
        for (const auto& r : rows("select * from \"" + t[0] + "\" order by " + order)) {
            for (const std::string& c : r) out += c + "|";
            out += "\n";
        }
    }
    return out;
}

std::string RawDb::integrity() {
    const auto r = rows("pragma integrity_check");
    return r.empty() ? "" : r[0][0];
}

}  // namespace scenario
