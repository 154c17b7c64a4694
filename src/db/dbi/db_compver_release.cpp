// Releases and acceleration keys: the two look-up tables that keep repeated
// texts out of compver. Release names are found and created by name and
// turned back into names through a small rotating cache; acceleration keys
// are found or created for (attribute name, value) and stored in the
// component version's slot column.
#define VRX_MODULE_PATH "src/dbi/db_compver"
#include <string>

#include "db/dbi/db_compver.h"
#include "db/dbi/db_compver_priv.h"
#include "db/dbi/db_compver_sql.h"
#include "db/dbutil/dbutil.h"
#include "foundation/base/vrx_assert.h"

using stv::In;

namespace {

// Runs its body once, guarded by rel_init. An id of -1 marks an entry as holding no release, so
// the search in get_latest_release_entry passes over it.
void init_releases(DbcvState& s) {
    if (s.rel_init) return;
    for (RELENTRY& e : s.releases) {
        e.id = -1;
        e.name[0] = '\0';
    }
    s.rel_next = 0;
    s.rel_init = true;
}

// One key by a prepared select through its cursor: the key, 0, or -1.
// Each step's failure is reported with the step and the name it acted on.
int32_t fetch_key(const dbstmt::Stmt& stmt, std::span<const In> in) {
    // One set records both statement names and cursor names, each added only after its own step
    // succeeds. If the declare fails, the next call skips the prepare and tries the declare again.
    dbstmt::Prepared& done = dbcv_state().prepared;
    const char* cursor = stmt.cursor;
    if (done.find(stmt.name) == done.end()) {
        if (!stv::prepare(stmt.name, stmt.sql)) {
            dbad_sqlerr((std::string("prepare ") + stmt.name).c_str());
            return -1;
        }
        done.emplace(stmt.name);
    }
    if (done.find(cursor) == done.end()) {
        if (!stv::declare(cursor, stmt.name)) {
            dbad_sqlerr((std::string("declare ") + cursor).c_str());
            return -1;
        }
        done.emplace(cursor);
    }
    if (!stv::open(cursor, in)) {
        dbad_sqlerr((std::string("open ") + cursor).c_str());
        return -1;
    }
    stv::Row row;
    int32_t key = 0;
    if (stv::fetch(cursor, row)) {
        // A NULL key reads as 0, the same answer as no row. Callers therefore see 0 as "no key
        // yet" and -1 as a reported failure.
        key = row.is_null(0) ? 0 : row.integer(0);
    } else if (stv::status().sqlcode != stv::code::NoRow) {
        dbad_sqlerr((std::string("fetch ") + cursor).c_str());
        stv::close(cursor);  // leave the cursor usable for the next call
        return -1;
    }
    if (!stv::close(cursor)) {
        dbad_sqlerr((std::string("close ") + cursor).c_str());
        return -1;
    }
    return key;
}

// Runs an update template for the slot, prepared and freed on each call.
int run_slot_update(const std::string& sql, const char* prepare_name, std::span<const In> in) {
    // Every slot shares this one statement name while the text differs by slot, so it is freed
    // after each run. prepare_name is only the label for a failed prepare.
    const char* name = dbcv_sql::acckey_update_stmt.name;
    if (!stv::prepare(name, sql)) {
        dbad_sqlerr(prepare_name);
        return 0;
    }
    bool ok = stv::execute(name, in);
    if (!ok) dbad_sqlerr("dbcv_update_acc_keys");
    stv::free_statement(name);
    return ok ? 1 : 0;
}

}  // namespace

// Gives the id, 0 for a null name, or -1. Without create, -1 means either a failed query, which is
// reported, or simply no such release, which is not.
int32_t dbcv_get_release_id_local(const char* name, int create) {
    if (!name) return 0;
    std::string_view n(name);
    if (!dbcv_ready(dbcv_sql::relid, "dbcv_get_release_id_local") ||
        !dbcv_ready(dbcv_sql::relid_empty, "dbcv_get_release_id_local"))
        return -1;
    stv::Row row;
    bool ok;
    // The empty name has a statement of its own with '' written in the text, so it binds no
    // values.
    if (n.empty()) {
        ok = stv::execute_into(dbcv_sql::relid_empty.name, {}, row);
    } else {
        In in[] = {In::varchar(n)};
        ok = stv::execute_into(dbcv_sql::relid.name, in, row);
    }
    if (ok) return row.integer(0);
    if (stv::status().sqlcode != stv::code::NoRow) {
        dbad_sqlerr("dbcv_get_release_id_local");
        return -1;
    }
    if (!create) return -1;
    // Reached only when a row has to be inserted; finding an existing release needs no
    // transaction.
    VRX_ASSERT(dbt_intransac());
    // Releases nothing refers to go first; the outcome does not matter.
    stv::execute_immediate(dbcv_sql::release_cleanup);
    if (n.empty()) {
        ok = stv::execute_immediate(dbcv_sql::release_insert_empty);
    } else {
        In in[] = {In::varchar(n)};
        ok = stv::execute_static(dbcv_sql::release_insert, in);
    }
    if (!ok) {
        dbad_sqlerr("dbcv_get_release_id_local");
        return -1;
    }
    // The insert leaves the new row's id in the status, so it is read before any other statement
    // runs.
    return stv::status().second;
}

int32_t dbcv_get_release_id(const char* name) { return dbcv_get_release_id_local(name, 0); }

RELENTRY* get_latest_release_entry(int32_t release_id, RELENTRY* held) {
    DbcvState& s = dbcv_state();
    // Entries are reused for other releases, so a held pointer counts only while its id still
    // matches; otherwise the search below starts afresh.
    if (held && held->id == release_id) return held;
    if (release_id == 0) return &s.empty_release;
    init_releases(s);
    for (RELENTRY& e : s.releases)
        if (e.id == release_id) return &e;
    // The entry is emptied before the query, so a failed load cannot leave the old id beside a
    // wrong name. rel_next moves on only after success, so a failed load's entry is the next one
    // used; after entry 29 it wraps to 0.
    RELENTRY& e = s.releases[s.rel_next];
    e.id = -1;
    e.name[0] = '\0';
    In in[] = {In::integer(release_id)};
    dbstmt::trace("get_latest_release_entry", dbcv_sql::release_name, in);
    if (!dbcv_ready(dbcv_sql::release_name, "get_latest_release_entry")) return nullptr;
    stv::Row row;
    if (!stv::execute_into(dbcv_sql::release_name.name, in, row)) {
        if (stv::status().sqlcode != stv::code::NoRow) dbad_sqlerr("get_latest_release_entry");
        return nullptr;
    }
    if (row.is_null(0)) return nullptr;
    e.id = release_id;
    dbi_copy_field(e.name, row.bytes(0));
    s.rel_next = (s.rel_next + 1) % 30;
    return &e;
}

// Null when the version is not found, has no release, or its release name cannot be read. The text
// belongs to the rotating cache and may be overwritten by later loads, so copy it to keep it.
const char* dbcv_release_name(CVID id) {
    CVINFO* r = dbcv_cache_lookup(id, 1);
    if (!r || r->release_id == 0) return nullptr;
    RELENTRY* e = get_latest_release_entry(r->release_id, r->release_entry);
    // Stored even when null, so the next call does not start from an outdated entry.
    r->release_entry = e;
    return e ? e->name : nullptr;
}

// Null and empty values both take the "is null" statement, because in SQL "= ?" never matches a
// stored NULL. Returns the key, 0 when the pair has none, or -1 on failure.
int32_t dbcv_get_acc_key(std::string_view attr_name, const char* value) {
    std::string_view v = value ? std::string_view(value) : std::string_view();
    if (!v.empty()) {
        In in[] = {In::varchar(attr_name), In::varchar(v)};
        return fetch_key(dbcv_sql::acckey_value, in);
    }
    In in[] = {In::varchar(attr_name)};
    return fetch_key(dbcv_sql::acckey_empty, in);
}

// Returns 1 on success and also when the attribute has no slot, since there is then nothing to
// store; 0 on failure. A null value clears the column, while an empty one gets a key of its own.
int dbcv_update_acc_keys(CVID id, std::string_view attr_name, const char* value) {
    int slot = dbu_acckey_slot(std::string(attr_name).c_str());
    // The slot becomes part of the column name in the SQL text, so its range is checked before any
    // statement is built.
    if (slot < 0 || slot > 8) return 1;
    VRX_ASSERT(dbt_intransac());
    if (!value) {
        In in[] = {In::integer(id)};
        const char* name = dbcv_sql::acckey_remove_stmt.name;
        if (!stv::prepare(name, dbcv_sql::acckey_remove(slot))) {
            dbad_sqlerr("prepare remove_acc_key_template");
            return 0;
        }
        bool ok = stv::execute(name, in);
        if (!ok) dbad_sqlerr("dbcv_update_acc_keys");
        stv::free_statement(name);
        return ok ? 1 : 0;
    }
    std::string_view v(value);
    int32_t key = 0;
    // Look up first, insert only when there is no key. If the insert hits a duplicate, the next
    // round's look-up can pick up the other process's key.
    for (int attempt = 0; attempt < 100 && key == 0; ++attempt) {
        key = dbcv_get_acc_key(attr_name, value);
        if (key == -1) return 0;
        if (key != 0) break;
        dbad_trace("dbcv_update_acc_keys",
                   "insert into acckeys (attr_name, attr_value) values (:atname, :atval)");
        // The empty value is stored as NULL, which is how it is looked up.
        In in[] = {In::varchar(attr_name),
                   v.empty() ? In::null_of(stv::Type::Varchar) : In::varchar(v)};
        if (stv::execute_static(dbcv_sql::acckey_insert, in)) {
            key = stv::status().second;
            break;
        }
        if (dbad_dup_key()) continue;  // another process inserted the pair meanwhile
        dbad_sqlerr("dbcv_update_acc_keys");
        return 0;
    }
    // Values follow the order of the marks in the text: for slot 3, "set acc_key_3 = ? where id =
    // ?" takes the key, then the id.
    In in[] = {In::integer(key), In::integer(id)};
    return run_slot_update(dbcv_sql::acckey_update(slot), "prepare update_acc_key", in);
}

// Looks both keys up without creating them, so a dbid with no key yet leaves 0 in the state. The
// result is the modifiable_in key.
int32_t dbcv_set_local_dbid(std::string_view dbid) {
    DbcvState& s = dbcv_state();
    std::string id(dbid);
    s.local_created_in = dbcv_get_acc_key("created_in", id.c_str());
    s.local_modifiable_in = dbcv_get_acc_key("modifiable_in", id.c_str());
    return s.local_modifiable_in;
}

// Both getters return what the state holds and run no query, so a key created after
// dbcv_set_local_dbid shows only once that is called again.
int32_t dbcv_local_created_in_key() { return dbcv_state().local_created_in; }
int32_t dbcv_local_modifiable_in_key() { return dbcv_state().local_modifiable_in; }
