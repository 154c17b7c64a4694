// The table catalogue and the table statements. Every statement runs through
// the utility layer's runners inside whatever transaction the caller holds,
// except the copy, which commits each window of rowids on its own so that a
// huge table never needs one huge transaction.
#define VRX_MODULE_PATH "esql_src/db_table"
#include "db/dbutil/db_table.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "db/dbutil/dbutil.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/os/msg.h"

// clang-format off
const dbtbl_entry dbtbl_tables[DBTBL_NUM_TABLES + 1] = {
    {"attrib", DBTBL_ATTRIB,
     {{"id", "serial(10001)"}, {"name", "varchar(32,18)"}, {"modify_time", "integer"},
      {"textval", "text"}, {"binval", "byte"}, {"strval", "varchar(64,64)"},
      {"intval", "integer"}, {"floatval", "float"}, {"is_attr_of", "integer"},
      {"has_attype", "integer"}, {nullptr, nullptr}},
     "id", "extent size 4096 next size 16384 lock mode row"},
    {"bind", DBTBL_BIND,
     {{"has_asm", "integer"}, {"has_bound_bs", "integer"}, {"has_child", "integer"},
      {"has_parent", "integer"}, {"create_time", "integer"}, {"sync_time", "integer"},
      {"wa_time", "integer"}, {nullptr, nullptr}},
     nullptr, "extent size 1024 next size 8192 lock mode row"},
    {"bsite", DBTBL_BSITE,
     {{"id", "serial(10001)"}, {"tag", "varchar(32,8)"}, {"info", "varchar(255,32)"},
      {"ui_info", "text"}, {"is_bsite_of", "integer"}, {"has_bstype", "integer"},
      {"has_next_bs", "integer"}, {nullptr, nullptr}},
     "id", "extent size 256 next size 2048 lock mode row"},
    {"compver", DBTBL_COMPVER,
     {{"id", "serial(10001)"}, {"status", "varchar(16,6)"}, {"create_time", "integer"},
      {"modify_time", "integer"}, {"owner", "varchar(32,12)"}, {"is_asm", "integer"},
      {"is_model", "integer"}, {"subsystem", "varchar(48,12)"}, {"cvtype", "varchar(16,12)"},
      {"name", "varchar(155,18)"}, {"version", "varchar(32,12)"}, {"is_product", "integer"},
      {"ui_info", "text"}, {"release", "integer"}, {"has_cvtype", "integer"},
      {"has_model", "integer"}, {"has_super_type", "integer"},
      {"acc_key_0", "integer"}, {"acc_key_1", "integer"}, {"acc_key_2", "integer"},
      {"acc_key_3", "integer"}, {"acc_key_4", "integer"}, {"acc_key_5", "integer"},
      {"acc_key_6", "integer"}, {"acc_key_7", "integer"}, {"acc_key_8", "integer"},
      {"acc_key_9", "integer"}, {nullptr, nullptr}},
     "id", "extent size 512 next size 1024 lock mode row"},
    {"control", DBTBL_CONTROL,
     {{"id", "serial(10001)"}, {"nextid", "integer"}, {"info", "varchar(255,81)"},
      {nullptr, nullptr}},
     "id", "lock mode row"},
    {"relate", DBTBL_RELATE,
     {{"name", "varchar(32,32)"}, {"from_cv", "integer"}, {"to_cv", "integer"},
      {"create_time", "integer"}, {nullptr, nullptr}},
     nullptr, "extent size 256 next size 2048 lock mode row"},
    {"release", DBTBL_RELEASE,
     {{"id", "serial(10001)"}, {"name", "varchar(250,250)"}, {nullptr, nullptr}},
     "id", "extent size 512 next size 1024 lock mode row"},
    {"acckeys", DBTBL_ACCKEYS,
     {{"acc_key", "serial(10001)"}, {"attr_name", "varchar(32,18)"},
      {"attr_value", "varchar(255,64)"}, {nullptr, nullptr}},
     "acc_key", "extent size 512 next size 1024 lock mode row"},
    {nullptr, 0, {{nullptr, nullptr}}, nullptr, nullptr},
};
// clang-format on

namespace {

// Rowids covered by one copy statement: a window runs from start to start + 999, both ends
// included. The number of rows in it is smaller wherever rowids are missing.
constexpr long kWindow = 1000;

bool verbose() { return dbu_get_verbose() != 0; }

// The identifier rule for every name spliced into a statement.
bool is_identifier(std::string_view s) {
    // The limit of 128 characters also keeps the statement built in dbtbl_copy's 256-byte probe
    // buffer from being cut. The ranges below are plain ASCII, so the locale has no say in the
    // answer.
    if (s.empty() || s.size() > 128) return false;
    auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!head(s[0])) return false;
    for (char c : s.substr(1)) {
        if (!head(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

void out(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// The text in `what` must end with a blank, as the name is appended directly. A refused name gives
// -1 without a query; -1 also stands for a failed query and for a null result such as min(rowid)
// of an empty table, so a caller that must tell these apart needs a second question, as dbtbl_copy
// asks.
long read_long(const char* what, const char* name) {
    if (!dbtbl_check_name(name)) return -1;
    std::string sql = std::string(what) + name;
    return dbu_fetch_long_val(sql.c_str());
}

// One window: its own transaction.
bool copy_window(const std::string& stmt, long start) {
    // For start 257 this gives " where rowid between 257 and 1256". It is appended to the copy
    // statement, which therefore must end without a where clause or a semicolon.
    char range[64];
    std::snprintf(range, sizeof range, " where rowid between %ld and %ld", start,
                  start + kWindow - 1);
    const std::string sql = stmt + range;
    // The window is committed on the server only when this opens level 1. If the caller already
    // holds a level, the commit below merely lowers the counter and the windows stay part of the
    // caller's transaction.
    const int level = dbu_start();
    if (level == 0) return false;
    const int ok = dbu_exec(sql.c_str());
    out(".");
    if (!ok) {
        // Inside a caller's transaction this also bars later starts and commits until level 1 is
        // cancelled.
        dbu_cancel(level);
        return false;
    }
    return dbu_commit(level) != 0;
}

}  // namespace

const dbtbl_entry* dbtbl_identify_from_name(const char* name) {
    if (name == nullptr || *name == '\0') return nullptr;
    for (const dbtbl_entry* t = dbtbl_tables; t->table_name != nullptr; ++t) {
        if (std::strcmp(t->table_name, name) == 0) return t;
    }
    return nullptr;
}

int dbtbl_identify(const char* name) {
    // A missing name has to be sorted out before the lookup, because dbtbl_identify_from_name
    // answers null for a missing and for an unknown name alike.
    if (name == nullptr || *name == '\0') return 0;
    const dbtbl_entry* t = dbtbl_identify_from_name(name);
    return t != nullptr ? t->table_id : -1;
}

const dbtbl_entry* dbtbl_identify_from_id(int table_id) {
    VRX_ASSERT(table_id >= 1 && table_id <= DBTBL_NUM_TABLES);
    // Table numbers start at 1 and the array at 0, so DBTBL_COMPVER, number 4, is entry 3. The
    // assertion that follows catches catalogue rows that are not in number order.
    const dbtbl_entry* t = &dbtbl_tables[table_id - 1];
    VRX_ASSERT(t->table_id == table_id);
    return t;
}

const char* dbtbl_name(int table_id) { return dbtbl_identify_from_id(table_id)->table_name; }

const int* dbtbl_identify_all() {
    // One place more than there are tables leaves room for the closing 0.
    static int ids[DBTBL_NUM_TABLES + 1];
    int n = 0;
    for (const dbtbl_entry* t = dbtbl_tables; t->table_name != nullptr; ++t) ids[n++] = t->table_id;
    ids[n] = 0;
    return ids;
}

int dbtbl_check_name(const char* name) {
    if (name != nullptr && is_identifier(name)) return 1;
    std::fprintf(stderr, "\nERROR: '%s' is not a supported table name\n\n",
                 name != nullptr ? name : "");
    std::fflush(stderr);
    return 0;
}

// The name is spliced in as given; dbtbl_create checks it before calling. DBTBL_RELEASE with the
// name "r2" gives "create table r2 (id serial(10001), name varchar(250,250)) extent size 512 next
// size 1024 lock mode row;".
std::string dbtbl_create_text(int table_id, const char* name) {
    const dbtbl_entry* t = dbtbl_identify_from_id(table_id);
    std::string sql = "create table ";
    sql += name;
    sql += " (";
    for (const dbtbl_column* c = t->columns; c->column_name != nullptr; ++c) {
        if (c != t->columns) sql += ", ";
        sql += c->column_name;
        sql += ' ';
        sql += c->column_type;
    }
    sql += ") ";
    sql += t->storage;
    sql += ';';
    return sql;
}

// Builds the copy statement without a rowid range, which copy_window appends. From source s to
// target t, the list "id", "owner=user" gives "insert into t (id,owner) select id,user from s".
std::string dbtbl_copy_text(const char* source, const char* target, const char* const* columns) {
    std::string sql = "insert into ";
    sql += target;
    if (columns == nullptr) {
        sql += " select * from ";
        sql += source;
        return sql;
    }
    std::string targets, sources;
    for (const char* const* c = columns; *c != nullptr; ++c) {
        std::string_view item = *c;
        // Only the first equals sign splits an item, so the expression after it may contain
        // others. Without one, find gives npos and the whole item serves as both target and
        // source.
        const size_t eq = item.find('=');
        std::string_view to = item.substr(0, eq);
        std::string_view from = eq == std::string_view::npos ? item : item.substr(eq + 1);
        // The target side must be a plain column name, while the source side may be an expression.
        // The empty string returned on a refusal makes dbtbl_copy stop before it runs any query.
        if (!is_identifier(to)) {
            std::fprintf(stderr, "\nERROR: '%.*s' is not a supported column name\n\n",
                         static_cast<int>(to.size()), to.data());
            std::fflush(stderr);
            return {};
        }
        if (c != columns) {
            targets += ',';
            sources += ',';
        }
        targets += to;
        sources += from;
    }
    sql += " (" + targets + ") select " + sources + " from " + source;
    return sql;
}

int dbtbl_create(int table_id, const char* name) {
    // Called for its assertions alone, so that a bad table number is caught before the name is
    // looked at.
    dbtbl_identify_from_id(table_id);
    if (!dbtbl_check_name(name)) return 0;
    if (verbose()) Msg_Print(MSG_PLAIN, "Creating table %s ...\n", name);
    const std::string sql = dbtbl_create_text(table_id, name);
    return dbu_exec(sql.c_str());
}

int dbtbl_create_std(int table_id) { return dbtbl_create(table_id, dbtbl_name(table_id)); }

int dbtbl_drop(const char* name) {
    if (!dbtbl_check_name(name)) return 0;
    if (verbose()) {
        std::printf("Dropping table %s ...\n", name);
        std::fflush(stdout);
    }
    const std::string sql = std::string("drop table ") + name;
    return dbu_exec(sql.c_str());
}

int dbtbl_drop_std(int table_id) { return dbtbl_drop(dbtbl_name(table_id)); }

int dbtbl_rename(const char* old_name, const char* new_name) {
    if (!dbtbl_check_name(old_name) || !dbtbl_check_name(new_name)) return 0;
    if (verbose()) {
        std::printf("Renaming table %s to %s ...\n", old_name, new_name);
        std::fflush(stdout);
    }
    const std::string sql = std::string("rename table ") + old_name + " to " + new_name;
    return dbu_exec(sql.c_str());
}

long dbtbl_max_rowid(const char* name) { return read_long("select max(rowid) from ", name); }
long dbtbl_min_rowid(const char* name) { return read_long("select min(rowid) from ", name); }
long dbtbl_row_count(const char* name) { return read_long("select count(*) from ", name); }

int dbtbl_copy(const char* source, const char* target, const char* const* columns) {
    if (!dbtbl_check_name(source) || !dbtbl_check_name(target)) return 0;
    const std::string stmt = dbtbl_copy_text(source, target, columns);
    if (stmt.empty()) return 0;
    if (verbose()) {
        std::printf("Copying table %s to %s ...", source, target);
        std::fflush(stdout);
    }
    // A result of -1 may mean a null minimum or a failed query. The row count settles it: 0 is an
    // empty table and counts as success, anything else, including a count that fails with -1, is
    // an error.
    const long first = dbtbl_min_rowid(source);
    if (first == -1) {
        // An empty table has no minimum: nothing to copy, which is no failure.
        if (dbtbl_row_count(source) != 0) {
            std::fprintf(stderr, "ERROR: unable to retrieve the minimum rowid for the %s table\n\n",
                         source);
            std::fflush(stderr);
            return 0;
        }
    } else {
        // Read once, before the first window, to give the loop a fixed end. Rows added above it
        // during the copy open no window of their own, though the last window may reach up to 999
        // rowids past it.
        const long last = dbtbl_max_rowid(source);
        if (last == -1) {
            std::fprintf(stderr, "ERROR: unable to retrieve the maximum rowid for the %s table\n\n",
                         source);
            std::fflush(stderr);
            return 0;
        }
        // Rowids can be sparse: each window starts at the first rowid above the
        // last window, so a gap costs one probe, not one window per thousand.
        char next[256];
        // With rowids 257, 300 and 5000 the first window is 257 to 1256, the probe above 1256
        // finds 5000, the second window is 5000 to 5999, and the next probe finds nothing and ends
        // the loop.
        long start = first;
        while (start != -1 && start <= last) {
            // Windows that were committed on their own stay in the target when a later one fails.
            // No position is kept, so another call starts again at the first rowid.
            if (!copy_window(stmt, start)) return 0;
            std::snprintf(next, sizeof next, "select min(rowid) from %s where rowid > %ld", source,
                          start + kWindow - 1);
            // The probe needs the separate result of dbu_fetch_long: 0 means the query failed and
            // the copy is incomplete, while a null minimum returns 1 with start set to -1, which
            // is the normal end.
            if (!dbu_fetch_long(next, &start)) return 0;
        }
    }
    if (verbose()) {
        std::printf("\n%ld row(s) copied\n", dbtbl_row_count(target));
        std::fflush(stdout);
    }
    return 1;
}

int dbtbl_copy_all(const char* source, const char* target) {
    return dbtbl_copy(source, target, nullptr);
}

int dbtbl_set_serial(int table_id, int first) {
    const dbtbl_entry* t = dbtbl_identify_from_id(table_id);
    // The bind and relate tables have no serial column, so for them the call succeeds with nothing
    // done.
    if (t->serial_column == nullptr || first == -1) return 1;
    char sql[256];
    std::snprintf(sql, sizeof sql, "ALTER TABLE %s MODIFY (%s serial (%d))", t->table_name,
                  t->serial_column, first);
    // dbu_exec_status prints nothing and both codes are dropped here, so the returned 0 is the
    // caller's only sign of a failure.
    int32_t code = 0, isam = 0;
    return dbu_exec_status(sql, &code, &isam);
}

int dbtbl_set_serials() {
    // The list lives in a static array of dbtbl_identify_all. Nothing called in the loop refills
    // it, so it can be walked in place.
    for (const int* id = dbtbl_identify_all(); *id != 0; ++id) dbtbl_set_serial(*id, -1);
    return 1;
}
