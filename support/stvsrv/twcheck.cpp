// twcheck: the server's consistency utility on the embedded server. Each
// form opens the database file read-only, so a check never changes what it
// looks at. Findings are the only lines that start "ERROR: " or
// "WARNING: ", one line each; callers count those words, so no other word
// of the output begins with either. Exit 0 when the check ran, whatever it
// found; 1 when it could not run (no such database or table, server
// off-line, unreadable file); 2 for a usage error.
//
//   -cd db:table   0 when the table exists (systables included), else 1
//   -cD db:table   the table and its indexes
//   -cc db         the quick structural check of the system catalog
//   -cI db         the full check, index key values included
//   -pe            one "db:owner.table" line per table of every database
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stvclient/stv.h"
#include "stvclient/stv_server.h"
#include "stvsrv/stvsrv.h"

namespace stvsrv {
namespace {

int usage() {
    std::fputs("usage: twcheck -cd db:table | -cD db:table | -cc db | -cI db | -pe\n", stderr);
    return 2;
}

// The server directory when the server is there and not off-line.
bool usable_server(std::string& server) {
    server = current_server();
    const State st = read_state(server);
    if (st == State::NoServer) {
        std::fprintf(stderr, "twcheck: no database server \"%s\"\n", server.c_str());
        return false;
    }
    if (st == State::OffLine) {
        std::fprintf(stderr, "twcheck: database server %s is off-line\n", server.c_str());
        return false;
    }
    return true;
}

class ReadOnlyDb {
  public:
    ~ReadOnlyDb() {
        if (db_ != nullptr) sqlite3_close(db_);
    }
    bool open(const std::string& server, const std::string& name) {
        const std::string file = stv::server::database_file(server, name);
        if (file.empty()) {
            std::fprintf(stderr, "twcheck: database %s not found on server %s\n", name.c_str(),
                         server.c_str());
            return false;
        }
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
            sqlite3_exec(db_, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) !=
                SQLITE_OK) {
            std::fprintf(stderr, "twcheck: cannot read %s: %s\n", file.c_str(),
                         db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
            return false;
        }
        file_ = file;
        return true;
    }
    sqlite3* get() { return db_; }
    const std::string& file() const { return file_; }

  private:
    sqlite3* db_ = nullptr;
    std::string file_;
};

bool split_table(const char* arg, std::string& db, std::string& table) {
    const char* colon = std::strchr(arg, ':');
    if (colon == nullptr || colon == arg || colon[1] == '\0') return false;
    db.assign(arg, colon);
    table.assign(colon + 1);
    return true;
}

bool table_exists(sqlite3* db, const std::string& table) {
    // The catalogue view the client shows is not in the file itself.
    if (table == "systables") return true;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", -1,
                           &st, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    const bool found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return found;
}

bool starts_word(const std::string& s, std::size_t i, const char* word) {
    const std::size_t n = std::strlen(word);
    if (i + n > s.size()) return false;
    for (std::size_t k = 0; k < n; ++k)
        if (std::tolower(static_cast<unsigned char>(s[i + k])) != word[k]) return false;
    return true;
}

// One finding on one line, and no word in it that a caller would count
// again: such a word is quoted ("'error code 11").
std::string one_finding(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] == '\n' || text[i] == '\r' || text[i] == '\t' ? ' ' : text[i];
        const bool start = out.empty() || out.back() == ' ';
        if (start && (starts_word(text, i, "error") || starts_word(text, i, "warning")))
            out += '\'';
        out += c;
    }
    return out;
}

// Runs one check pragma and prints its findings; 0 when it ran, else 1.
int run_pragma(sqlite3* db, const std::string& sql, const std::string& what) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "twcheck: cannot check %s: %s\n", what.c_str(), sqlite3_errmsg(db));
        return 1;
    }
    int findings = 0;
    int rc = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        const std::string line = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        if (line == "ok") continue;
        std::printf("ERROR: %s\n", one_finding(line).c_str());
        ++findings;
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "twcheck: check of %s stopped: %s\n", what.c_str(),
                     sqlite3_errmsg(db));
        return 1;
    }
    std::printf("Checked %s: %d finding%s.\n", what.c_str(), findings, findings == 1 ? "" : "s");
    return std::fflush(stdout) == 0 ? 0 : 1;
}

std::string quoted_identifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

int check_table(const char* arg, bool exists_only) {
    std::string name, table, server;
    if (!split_table(arg, name, table)) return usage();
    if (!usable_server(server)) return 1;
    ReadOnlyDb db;
    if (!db.open(server, name)) return 1;
    const bool found = table_exists(db.get(), table);
    if (exists_only) return found ? 0 : 1;
    if (!found) {
        std::fprintf(stderr, "twcheck: no table %s in database %s\n", table.c_str(), name.c_str());
        return 1;
    }
    return run_pragma(db.get(), "PRAGMA integrity_check(" + quoted_identifier(table) + ")",
                      "table space " + name + ":" + table);
}

int check_database(const char* name, const char* pragma, const char* what) {
    std::string server;
    if (!usable_server(server)) return 1;
    ReadOnlyDb db;
    if (!db.open(server, name)) return 1;
    return run_pragma(db.get(), std::string("PRAGMA ") + pragma, std::string(what) + " of " + name);
}

std::string owner_of(const std::string& file) {
    struct stat sb {};
    if (::stat(file.c_str(), &sb) != 0) return "unknown";
    const passwd* pw = ::getpwuid(sb.st_uid);
    return pw != nullptr ? pw->pw_name : std::to_string(sb.st_uid);
}

int print_extents() {
    std::string server;
    if (!usable_server(server)) return 1;
    const std::string dir = stv::server::directory(server);
    for (const std::string& name : stv::srv::list(dir)) {
        ReadOnlyDb db;
        if (!db.open(server, name)) return 1;
        const std::string owner = owner_of(db.file());
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db.get(),
                               "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name",
                               -1, &st, nullptr) != SQLITE_OK)
            return 1;
        while (sqlite3_step(st) == SQLITE_ROW)
            std::printf("%s:%s.%s\n", name.c_str(), owner.c_str(),
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int twcheck_main(int argc, char** argv) {
    if (argc == 1 && std::strcmp(argv[0], "-pe") == 0) return print_extents();
    if (argc != 2) return usage();
    const std::string form = argv[0];
    if (form == "-cd") return check_table(argv[1], true);
    if (form == "-cD") return check_table(argv[1], false);
    if (form == "-cc") return check_database(argv[1], "quick_check", "system catalog");
    if (form == "-cI") return check_database(argv[1], "integrity_check", "index key values");
    return usage();
}

}  // namespace stvsrv
