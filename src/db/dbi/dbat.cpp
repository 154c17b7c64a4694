// The attribute store: rows of attrib created, found, read and written for
// the object model, with reads of names, values, owners and types served
// by the attribute cache (dbat_cache.cpp) where it holds them.
//
// Every attribute lives in attrib (table number 0). Text values are stored
// with one terminating zero byte; binary values with a 4-byte big-endian
// length prefix. Statements are fixed text with host variables; the batch
// fill binds every attribute name it asks for.
#define VRX_MODULE_PATH "src/dbi/dbat"
#include "db/dbi/dbat.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "db/dbi/db_compver_priv.h"
#include "db/dbi/dbat_sql.h"
#include "foundation/base/byteorder.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"

using stv::In;

namespace {

// A length prefix of zero and no data. dbat_binval returns it where it has no value to give, so
// its callers can read the prefix without a null test.
const unsigned char kEmptyBinval[4] = {0, 0, 0, 0};

bool traced() { return dbcv_core::traced(); }

void trace(const char* function, const std::string& text) { dbcv_core::trace(function, text); }

void trace_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

// Repeats the attempt while the server answers -604/-164, up to 20 times
// after the first.
bool large_value_retry(const char* function, const std::function<bool()>& attempt) {
    // At most 21 attempts are made, one after another without a pause. The attempt must be
    // repeatable, since it runs again with the same bound values.
    bool ok = attempt();
    for (int i = 0; i < 20 && !ok; ++i) {
        // Any other error ends the loop at once. The status is left as it is, because callers look
        // at it next to tell a missing row from a failure.
        if (stv::status().sqlcode != -604 || stv::status().second != -164) return false;
        ok = attempt();
    }
    // Tested again because the last attempt may have failed with a different error, which is not a
    // matter of the retry count.
    if (!ok && stv::status().sqlcode == -604 && stv::status().second == -164) {
        std::fprintf(stderr, "%s exceeded retry count\n", function);
        std::fflush(stderr);
    }
    return ok;
}

// Callers keep the result in a named local, so the bytes live until the statement has run.
std::string with_zero(std::string_view text) {
    std::string s(text);
    s.push_back('\0');
    return s;
}

int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

// The statements here search by id alone, so an id of another table would reach an unrelated
// attrib row.
void check_table(ATTRID at) { VRX_ASSERT(at.table == 0); }

// The record of the attribute, filled from the database when missing.
// absent (when given) tells a missing row from a failure.
ATINFO* lookup(ATTRID at, bool* absent = nullptr) {
    if (absent) *absent = false;
    // A cached record answers without a database read. The pointer belongs to the cache, so
    // callers copy the owner and name out of it before they make calls that may change the cache.
    if (ATINFO* r = dbat_cache_find_mut(at)) return r;
    DbatRow v;
    int got = dbat_read_by_id(at.id, v);
    if (got == 0 && absent) *absent = true;
    // Covers both no row (0) and a failure (-1). The failure was already reported by
    // dbat_read_by_id; a missing row is left for the caller to report, as dbat_textval does.
    if (got != 1) return nullptr;
    // A row whose text is NULL is refused with a message and does not enter the cache.
    if (v.textval_null) {
        emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 14702, {at.id});
        return nullptr;
    }
    ATINFO* r = dbat_cache_fill(at, v.name, v.modify_time, v.owner, v.type, v.textval);
    if (traced()) trace_line("atid=" + std::to_string(at.id) + " atname=" + v.name + "\n");
    return r;
}

// The permanent-cache state is marked out of date when a permanent record
// is about to change, and again once it has.
void mark_if_permanent(ATTRID at) {
    // Looks only in the cache and reads nothing from the database, so an attribute that is not
    // cached leaves the state alone.
    const ATINFO* r = dbat_cache_find(at);
    if (r && r->permanent) dbs_set_perm_cache_state(2);
}

void after_update(ATTRID at, std::string_view textval, int32_t modify_time) {
    ATINFO* r = dbat_cache_find_mut(at);
    // Without a cached record there is nothing to bring up to date; a later lookup reads the new
    // row.
    if (!r) return;
    r->modify_time = modify_time;
    dbat_place_value(*r, textval);
    if (r->permanent) {
        dbat_note_write(r);
        dbs_set_perm_cache_state(2);
    }
}

// Shared body of the dbat_put_val functions. They differ in the statement, the optional typed
// value and the trace text; the transaction check, the execute and the cache update are the same
// for all of them.
int put_val(DbStmt& stmt, const char* function, ATTRID at, std::string_view textval,
            int32_t modify_time, const In* typed, const std::string& traced_text) {
    check_table(at);
    VRX_ASSERT(dbt_intransac());
    // Done before the statement is even prepared, so the mark stays when the update then fails.
    mark_if_permanent(at);
    if (traced()) trace(function, traced_text);
    if (!db_prepare_once(stmt, function)) return 0;
    std::string tv = with_zero(textval);
    // The order must match the host variables of the fixed statement: text, time, the typed value
    // if there is one, and the id last. A statement without a typed column gets three values, the
    // others four.
    std::vector<In> in = {In::text(tv), In::integer(modify_time)};
    if (typed) in.push_back(*typed);
    in.push_back(In::integer(at.id));
    if (!stv::execute(stmt.name, in)) {
        dbad_sqlerr(function);
        return 0;
    }
    // Reached only after the row was written, so a failed update leaves the cached value and time
    // as they were.
    after_update(at, textval, modify_time);
    return 1;
}

// An exact, case-sensitive match. dbat_cache_attrvals leaves these names out of its query.
bool is_builtin(std::string_view name) {
    static constexpr std::string_view builtins[] = {
        "create_time",   "cvtype",      "is_asm", "is_model", "is_product",
        "member_status", "modify_time", "name",   "owner",    "release",
        "status",        "subsystem",   "version"};
    for (std::string_view b : builtins)
        if (name == b) return true;
    return false;
}

// One nil entry, so callers can walk the list without a special case. The result is null only when
// this allocation fails.
char** empty_list(MTXID mtx) {
    char** list = static_cast<char**>(mtx_alloc(mtx, sizeof(char*)));
    if (list) list[0] = nullptr;
    return list;
}

}  // namespace

// Returns 1 for a row, 0 when there is none and -1 for a failure, which is reported here. out is
// filled only on 1. The cache is neither asked nor filled; lookup does both around this call.
int dbat_read_by_id(int32_t id, DbatRow& out) {
    if (traced())
        trace("dbat_fetch_atinfo",
              "select name, modify_time, textval, is_attr_of, has_attype from attrib where id = " +
                  std::to_string(id));
    if (!db_prepare_once(dbat_sql::atinfo, "dbat_fetch_atinfo")) return -1;
    stv::Row row;
    In in[] = {In::integer(id)};
    if (!stv::execute_into(dbat_sql::atinfo.name, in, row)) {
        // 100 is the code for no row, an ordinary answer that is not reported.
        if (stv::status().sqlcode == 100) return 0;
        dbad_sqlerr("dbat_fetch_atinfo");
        return -1;
    }
    out.name = row.bytes(0);
    out.modify_time = row.integer(1);
    // Kept apart from the text, so that lookup can refuse a NULL while accepting an empty text.
    out.textval_null = row.is_null(2);
    out.textval = dbcv_text_column(row.bytes(2));
    out.owner = row.integer(3);
    out.type = row.integer(4);
    return 1;
}

// Inserts the row, takes its new id from the status, records the value through
// dbcv_update_acc_keys and, for a permanent owner, fills the cache. kind chooses which one of
// strval, intval and floatval is bound; the other two are stored as NULL. A kind that is none of
// the three leaves all of them NULL.
ATTRID dbat_create(CVID owner, std::string_view name, CVID type, int kind, std::string_view textval,
                   std::string_view strval, int32_t intval, double floatval) {
    VRX_ASSERT(dbt_intransac());
    int32_t mtime = now();
    if (traced())
        trace("dbat_create", "insert into attrib (name=" + std::string(name) +
                                 ", modify_time, textval, strval, intval, floatval, is_attr_of=" +
                                 std::to_string(owner) + ", has_attype)");
    if (!db_prepare_once(dbat_sql::create, "dbat_create")) return ATTRID_NULL;
    std::string tv = with_zero(textval);
    // The typed string column gets at most 64 bytes, while textval is stored in full. A 100-byte
    // strval thus goes in as its first 64 bytes.
    std::string_view str64 = strval.substr(0, 64);
    In in[] = {In::varchar(name),
               In::integer(mtime),
               In::text(tv),
               kind == DBAT_STRING ? In::varchar(str64) : In::null_of(stv::Type::Varchar),
               kind == DBAT_INT ? In::integer(intval) : In::null_of(stv::Type::Integer),
               kind == DBAT_FLOAT ? In::real(floatval) : In::null_of(stv::Type::Float),
               In::integer(owner),
               In::integer(type)};
    if (!stv::execute(dbat_sql::create.name, in)) {
        dbad_sqlerr("dbat_create");
        return ATTRID_NULL;
    }
    // The server leaves the new row's id in the status of the insert. It must be read before
    // another statement replaces that status.
    ATTRID at{stv::status().second, 0};
    if (traced())
        trace_line("atid=" + std::to_string(at.id) + " atname=" + std::string(name) + "\n");
    // Up to 255 bytes go to the keys, more than the 64 of the column. Other kinds pass an empty
    // string rather than null, which is what dbat_delete passes.
    std::string key_value(kind == DBAT_STRING ? strval.substr(0, 255) : std::string_view());
    // The row is already inserted when this fails. It is not removed here, so what becomes of it
    // rests with the caller's transaction.
    if (!dbcv_update_acc_keys(owner, name, key_value.c_str())) return ATTRID_NULL;
    if (dbcv_is_permanent(owner)) {
        // The owner's permanent part holds every attribute of it.
        bool was_on = dbs_perm_cache_mode();
        // The mode is on only for this fill and is put back afterwards. If the caller already had
        // it on, it is left on.
        if (!was_on) dbs_set_perm_cache_mode(true);
        dbat_cache_fill(at, name, mtime, owner, type, textval);
        if (!was_on) dbs_set_perm_cache_mode(false);
    }
    return at;
}

int dbat_delete(ATTRID at) {
    check_table(at);
    VRX_ASSERT(dbt_intransac());
    // The owner and name are needed for the key update, so the record is fetched before the row
    // goes. An attribute that cannot be looked up is not deleted, and the result is 0.
    const ATINFO* r = lookup(at);
    if (!r) return 0;
    CVID owner = r->owner;
    // A copy, because the record belongs to the cache and the calls below may change or drop it.
    std::string name(r->name);
    if (!dbcv_update_acc_keys(owner, name, nullptr)) return 0;
    if (traced()) trace("dbat_delete", "delete from attrib where id = " + std::to_string(at.id));
    if (!db_prepare_once(dbat_sql::remove, "dbat_delete")) return 0;
    In in[] = {In::integer(at.id)};
    if (!stv::execute(dbat_sql::remove.name, in)) {
        dbad_sqlerr("dbat_delete");
        return 0;
    }
    // Dropped only once the row is deleted; after a failed delete the cached record remains.
    dbat_cache_drop(at);
    return 1;
}

// Asks the cache by name first and the database only when that misses. A null id covers both an
// attribute that does not exist and a failed read; only the failure is reported. A row that is
// found goes into the cache.
ATTRID dbat_identify(CVID owner, std::string_view name) {
    if (const ATINFO* r = dbat_cache_find_name(owner, name)) return ATTRID{r->id, r->table};
    // A permanent owner's attributes are all in the permanent part.
    if (dbcv_is_permanent(owner) && !dbs_perm_cache_mode()) return ATTRID_NULL;
    if (traced())
        trace("dbat_fetch_atinfo2",
              "select id, modify_time, textval, has_attype from attrib where is_attr_of = " +
                  std::to_string(owner) + " and name = " + std::string(name));
    if (!db_prepare_once(dbat_sql::atinfo2, "dbat_fetch_atinfo2")) return ATTRID_NULL;
    // The view need not end in a zero byte, but the deadlock message below prints the name with
    // %s, so it needs a string of its own.
    std::string n(name);
    In in[] = {In::integer(owner), In::varchar(n)};
    stv::Row row;
    bool first = true;
    bool ok = large_value_retry("dbat_fetch_atinfo2", [&] {
        bool r = stv::execute_into(dbat_sql::atinfo2.name, in, row);
        // Only the first attempt prints this line. The retry goes on for a different pair of
        // codes, so a deadlock ends it at once.
        if (first && !r && stv::status().second == -143) {
            std::fprintf(stderr, "DEADLOCK %s: cvid=%d atname=%s\n", "dbat_fetch_atinfo2", owner,
                         n.c_str());
            std::fflush(stderr);
        }
        first = false;
        return r;
    });
    if (!ok) {
        if (stv::status().sqlcode != 100) dbad_sqlerr("dbat_fetch_atinfo2");
        return ATTRID_NULL;
    }
    ATTRID at{row.integer(0), 0};
    // The same rule as in lookup: a NULL text is reported and the attribute counts as not found.
    if (row.is_null(2)) {
        emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 14702, {at.id});
        return ATTRID_NULL;
    }
    // The owner and name come from the arguments, since the query selects only the id, time, text
    // and type.
    dbat_cache_fill(at, n, row.integer(1), owner, row.integer(3), dbcv_text_column(row.bytes(2)));
    if (traced()) trace_line("atid=" + std::to_string(at.id) + " atname=" + n + "\n");
    return at;
}

// Tries the big values, then the cached record, then the database. The returned pointer is owned
// by the cache or by a shared buffer, so a caller that needs the text for longer must copy it.
const char* dbat_textval(ATTRID at) {
    check_table(at);
    if (const char* big = dbat_big_value(at)) return big;
    bool absent = false;
    const ATINFO* r = lookup(at, &absent);
    if (!r) {
        // Only a missing row is reported here; lookup and the calls below it have reported the
        // other failures.
        if (absent) emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 14701, {at.id});
        return nullptr;
    }
    // An empty cached value is not taken as the answer, as it does not show that the stored text
    // is empty. The text is then read from the row itself.
    if (r->value[0]) return r->value;
    if (traced())
        trace("dbat_textval", "select textval from attrib where id = " + std::to_string(at.id));
    if (!db_prepare_once(dbat_sql::textval, "dbat_textval")) return nullptr;
    In in[] = {In::integer(at.id)};
    stv::Row row;
    bool ok = large_value_retry("dbat_textval",
                                [&] { return stv::execute_into(dbat_sql::textval.name, in, row); });
    if (!ok) {
        if (stv::status().sqlcode != 100) dbad_sqlerr("dbat_textval");
        return nullptr;
    }
    if (row.is_null(0)) return nullptr;
    if (traced()) trace_line("got text_blob\n");
    // One buffer serves every text read from the database here, so the next such read overwrites
    // the text returned before.
    std::string& buf = dbat_state().textval;
    buf.assign(dbcv_text_column(row.bytes(0)));
    return buf.c_str();
}

// 0 stands for a missing row as well as a failure, and only the failure is reported. A time read
// from the database is not put in the cache.
int32_t dbat_mod_time(ATTRID at) {
    check_table(at);
    if (const ATINFO* r = dbat_cache_find(at)) return r->modify_time;
    if (traced())
        trace("dbat_mod_time",
              "select modify_time from attrib where id = " + std::to_string(at.id));
    if (!db_prepare_once(dbat_sql::mtime, "dbat_mod_time")) return 0;
    In in[] = {In::integer(at.id)};
    stv::Row row;
    if (!stv::execute_into(dbat_sql::mtime.name, in, row)) {
        if (stv::status().sqlcode != 100) dbad_sqlerr("dbat_mod_time");
        return 0;
    }
    return row.integer(0);
}

// Works like dbat_mod_time: the cache first, then a single column, with 0 for no row or a failure
// and no cache fill.
CVID dbat_owner(ATTRID at) {
    check_table(at);
    if (const ATINFO* r = dbat_cache_find(at)) return r->owner;
    if (traced())
        trace("dbat_owner", "select is_attr_of from attrib where id = " + std::to_string(at.id));
    if (!db_prepare_once(dbat_sql::owner, "dbat_owner")) return 0;
    In in[] = {In::integer(at.id)};
    stv::Row row;
    if (!stv::execute_into(dbat_sql::owner.name, in, row)) {
        if (stv::status().sqlcode != 100) dbad_sqlerr("dbat_owner");
        return 0;
    }
    CVID owner = row.integer(0);
    if (traced())
        trace_line("atid=" + std::to_string(at.id) + " cvid=" + std::to_string(owner) + "\n");
    return owner;
}

// Goes through lookup, so unlike dbat_owner it caches the whole record on a miss. It gives 0 when
// lookup finds none.
CVID dbat_type(ATTRID at) {
    check_table(at);
    const ATINFO* r = lookup(at);
    return r ? r->type : 0;
}

// Binary values are read from the database on each call. The result is never null: a missing row,
// a NULL column, a malformed blob or a failure gives the empty value. Otherwise it points into a
// shared buffer that the next successful call overwrites.
const unsigned char* dbat_binval(ATTRID at) {
    check_table(at);
    if (traced())
        trace("dbat_binval", "select binval from attrib where id = " + std::to_string(at.id));
    if (!db_prepare_once(dbat_sql::binval, "dbat_binval")) return kEmptyBinval;
    In in[] = {In::integer(at.id)};
    stv::Row row;
    bool ok = large_value_retry("dbat_binval",
                                [&] { return stv::execute_into(dbat_sql::binval.name, in, row); });
    if (!ok) {
        if (stv::status().sqlcode != 100) dbad_sqlerr("dbat_binval");
        return kEmptyBinval;
    }
    if (row.is_null(0)) return kEmptyBinval;
    // With a prefix of 5 the blob must be exactly 9 bytes. The size is tested against 4 first, so
    // the prefix is never read past the end and the subtraction cannot wrap.
    std::string_view blob = row.bytes(0);
    // The blob must be exactly its length prefix and that many bytes.
    if (blob.size() < 4 ||
        blob.size() - 4 != vrx::load_be32(reinterpret_cast<const unsigned char*>(blob.data()))) {
        emi_push(1, VRX_MODULE_PATH, __LINE__, 0, 14700);
        return kEmptyBinval;
    }
    std::string& buf = dbat_state().binval;
    buf.assign(blob);
    return reinterpret_cast<const unsigned char*>(buf.data());
}

bool dbat_has_binval(ATTRID at) {
    check_table(at);
    if (traced())
        trace("dbat_has_binval",
              "select length(binval) from attrib where id = " + std::to_string(at.id));
    if (!db_prepare_once(dbat_sql::has_binval, "dbat_has_binval")) return false;
    In in[] = {In::integer(at.id)};
    stv::Row row;
    if (!stv::execute_into(dbat_sql::has_binval.name, in, row)) {
        if (stv::status().sqlcode != 100) dbad_sqlerr("dbat_has_binval");
        return false;
    }
    // The length includes the prefix, so a stored value with no data counts as present, with
    // length 4.
    return row.integer(0) > 0;
}

// Writes only the binval column; the modify time and the cached record are left alone. The value
// must already carry its length prefix.
int dbat_set_binval(ATTRID at, std::span<const unsigned char> value) {
    check_table(at);
    VRX_ASSERT(dbt_intransac());
    VRX_ASSERT(value.size() >= 4 && value.size() - 4 >= vrx::load_be32(value.data()));
    // The span may be longer than its prefix says, and only the prefixed part is stored: a prefix
    // of 5 in a 16-byte span writes 9 bytes. This keeps the exact size that dbat_binval checks
    // for. Widening to size_t before adding 4 keeps a large prefix from wrapping.
    size_t len = size_t{vrx::load_be32(value.data())} + 4;
    if (traced())
        trace("dbat_set_binval",
              "update attrib set binval = ? where id = " + std::to_string(at.id));
    if (!db_prepare_once(dbat_sql::set_binval, "dbat_set_binval")) return 0;
    In in[] = {In::byte(std::string_view(reinterpret_cast<const char*>(value.data()), len)),
               In::integer(at.id)};
    if (!stv::execute(dbat_sql::set_binval.name, in)) {
        dbad_sqlerr("dbat_set_binval");
        return 0;
    }
    return 1;
}

int dbat_put_val_int(ATTRID at, std::string_view textval, int32_t modify_time, int32_t value) {
    In typed = In::integer(value);
    // The trace text is put together only while tracing is on; otherwise put_val gets an empty
    // string that it does not use.
    std::string t = traced() ? "update attrib set (textval, modify_time, intval) = (?, " +
                                   std::to_string(modify_time) + ", " + std::to_string(value) +
                                   ") where id = " + std::to_string(at.id)
                             : std::string();
    return put_val(dbat_sql::pval_int, "dbat_put_val_int", at, textval, modify_time, &typed, t);
}

// The text and the number are stored as given. Neither is derived from the other here, so the
// caller must pass a matching pair.
int dbat_put_val_float(ATTRID at, std::string_view textval, int32_t modify_time, double value) {
    In typed = In::real(value);
    std::string t;
    if (traced()) {
        char num[64];
        std::snprintf(num, sizeof num, "%f", value);
        t = "update attrib set (textval, modify_time, floatval) = (?, " +
            std::to_string(modify_time) + ", " + num + ") where id = " + std::to_string(at.id);
    }
    return put_val(dbat_sql::pval_float, "dbat_put_val_float", at, textval, modify_time, &typed, t);
}

int dbat_put_val_gen(ATTRID at, std::string_view textval, int32_t modify_time) {
    std::string t = traced()
                        ? "update attrib set (textval, modify_time) = (?, " +
                              std::to_string(modify_time) + ") where id = " + std::to_string(at.id)
                        : std::string();
    // With no typed value, only the text and the time are written, and the typed columns keep what
    // they held.
    return put_val(dbat_sql::pval_gen, "dbat_put_val_gen", at, textval, modify_time, nullptr, t);
}

int dbat_put_val_str(ATTRID at, std::string_view textval, int32_t modify_time,
                     std::string_view value) {
    // Cut to 64 bytes as in dbat_create. The full text must come in textval.
    std::string_view str64 = value.substr(0, 64);
    In typed = In::varchar(str64);
    std::string t = traced() ? "update attrib set (textval, modify_time, strval) = (?, " +
                                   std::to_string(modify_time) + ", " + std::string(str64) +
                                   ") where id = " + std::to_string(at.id)
                             : std::string();
    // The row is written before the keys. If the lookup or key update below then fails, the result
    // is 0 although the row was updated within the caller's transaction.
    if (!put_val(dbat_sql::pval_str, "dbat_put_val_str", at, textval, modify_time, &typed, t))
        return 0;
    // The owner and name are not arguments, so they come from the record, which is read from the
    // database if it is not cached. Both are copied before the key update.
    const ATINFO* r = lookup(at);
    if (!r) return 0;
    CVID owner = r->owner;
    std::string name(r->name);
    std::string key_value(value.substr(0, 255));
    return dbcv_update_acc_keys(owner, name, key_value.c_str());
}

int dbat_set_name(ATTRID at, std::string_view name) {
    check_table(at);
    VRX_ASSERT(dbt_intransac());
    mark_if_permanent(at);
    if (traced())
        trace("dbat_set_name", "update attrib set name = " + std::string(name) +
                                   " where id = " + std::to_string(at.id));
    if (!db_prepare_once(dbat_sql::set_name, "dbat_set_name")) return 0;
    In in[] = {In::varchar(name), In::integer(at.id)};
    if (!stv::execute(dbat_sql::set_name.name, in)) {
        dbad_sqlerr("dbat_set_name");
        return 0;
    }
    // The cached name changes only after the row has. Without a cached record there is nothing to
    // correct.
    if (ATINFO* r = dbat_cache_find_mut(at)) {
        dbcv_copy_field(r->name, name);
        if (r->permanent) {
            dbat_note_write(r);
            dbs_set_perm_cache_state(2);
        }
    }
    return 1;
}

int dbat_set_modtime(ATTRID at, int32_t modify_time) {
    check_table(at);
    VRX_ASSERT(dbt_intransac());
    mark_if_permanent(at);
    if (traced())
        trace("dbat_set_modtime", "update attrib set modify_time = " + std::to_string(modify_time) +
                                      " where id = " + std::to_string(at.id));
    if (!db_prepare_once(dbat_sql::set_mtime, "dbat_set_modtime")) return 0;
    In in[] = {In::integer(modify_time), In::integer(at.id)};
    if (!stv::execute(dbat_sql::set_mtime.name, in)) {
        dbad_sqlerr("dbat_set_modtime");
        return 0;
    }
    // Keeps dbat_mod_time right, since it answers from the cached record without asking the
    // database.
    if (ATINFO* r = dbat_cache_find_mut(at)) {
        r->modify_time = modify_time;
        if (r->permanent) {
            dbat_note_write(r);
            dbs_set_perm_cache_state(2);
        }
    }
    return 1;
}

// Lists the names of an owner's attributes. In permanent-cache mode the query also selects the
// values and caches each row; otherwise it reads names only. Each mode has its own statement and
// cursor names. A failure gives an empty list, as an owner without attributes does; null means
// that even the list could not be allocated.
char** dbat_get_attrs(CVID owner, CVID type, MTXID mtx) {
    bool perm = dbs_perm_cache_mode();
    std::string sql = perm ? "select id, name, modify_time, textval, has_attype from attrib where "
                             "is_attr_of = " +
                                 std::to_string(owner)
                           : "select name from attrib where is_attr_of = " + std::to_string(owner);
    // Type 0 means no filter. The owner and type are integers written as digits, so they need no
    // quoting.
    if (type != 0) sql += " and has_attype = " + std::to_string(type);
    const char* stmt = perm ? "qid_perm" : "qid";
    const char* cursor = perm ? "atnames_c_perm" : "atnames_c";
    const char* fn = perm ? "dbat_get_attrs_cache" : "dbat_get_attrs_nocache";
    if (traced()) trace(fn, sql);

    // Names are packed into one block; offsets are kept while it grows and
    // turned into pointers at the end, so none points into a freed block.
    size_t block_size = 256, used = 0;
    char* block = static_cast<char*>(mtx_alloc(mtx, block_size));
    std::vector<size_t> offsets;
    // Records how far the query got, so that cleanup undoes just that much. A statement that is
    // declared but not open is freed without a close.
    int stage = 0;  // 1 prepared, 2 declared, 3 open
    auto cleanup = [&] {
        if (stage >= 3 && !stv::close(cursor)) dbad_sqlerr("dbat_get_attrs_sqlerr");
        if (stage >= 1 && !stv::free_statement(stmt)) dbad_sqlerr("dbat_get_attrs_sqlerr");
    };
    // report is false when memory ran out, since there is no database error to report then.
    auto fail = [&](bool report) -> char** {
        if (report) dbad_sqlerr(fn);
        cleanup();
        if (block) mtx_free(mtx, block);
        return empty_list(mtx);
    };
    if (!block) return empty_list(mtx);
    if (!stv::prepare(stmt, sql)) return fail(true);
    stage = 1;
    if (!stv::declare(cursor, stmt)) return fail(true);
    stage = 2;
    if (!stv::open(cursor)) return fail(true);
    stage = 3;
    stv::Row row;
    for (;;) {
        if (!stv::fetch(cursor, row)) {
            // The end of the rows and an error both make the fetch return false; only code 100 is
            // the normal end.
            if (stv::status().sqlcode == 100) break;
            return fail(true);
        }
        // The permanent-mode query selects the id first, which moves the name to column 1.
        std::string_view name = row.bytes(perm ? 1 : 0);
        // A loop, because one step of a quarter may not be enough for a long name: the size goes
        // 256, 320, 400, 500. The extra byte is the terminator.
        while (used + name.size() + 1 > block_size) {
            size_t grown = block_size + block_size / 4;
            char* p = static_cast<char*>(mtx_realloc(mtx, block, grown));
            if (!p) return fail(false);
            block = p;
            block_size = grown;
        }
        name.copy(block + used, name.size());
        block[used + name.size()] = '\0';
        offsets.push_back(used);
        used += name.size() + 1;
        if (perm) {
            ATTRID at{row.integer(0), 0};
            // A record already in the cache is kept and not replaced by the fetched row.
            if (!dbat_cache_find(at))
                dbat_cache_fill(at, name, row.integer(2), owner, row.integer(4),
                                dbcv_text_column(row.bytes(3)));
        }
        if (traced()) {
            std::string head =
                perm ? "atid=" + std::to_string(row.integer(0)) : "cvid=" + std::to_string(owner);
            trace_line(head + " atname=" + std::string(name) +
                       " i=" + std::to_string(offsets.size() - 1) +
                       " num_atnames=" + std::to_string(offsets.size()) + "\n");
        }
    }
    // Lowered before the close, so that after a failed close the cleanup does not close again but
    // still frees the statement.
    stage = 2;
    if (!stv::close(cursor)) return fail(true);
    stage = 0;
    // The names are complete by now, so a failure here is reported but the list is still returned.
    if (!stv::free_statement(stmt)) {
        dbad_sqlerr("dbat_get_attrs_sqlerr");
    }
    // The pointers are a second allocation beside the block of names. The strings lie inside that
    // block, so they must not be freed one by one.
    char** list = static_cast<char**>(mtx_alloc(mtx, sizeof(char*) * (offsets.size() + 1)));
    if (!list) {
        mtx_free(mtx, block);
        return empty_list(mtx);
    }
    for (size_t i = 0; i < offsets.size(); ++i) list[i] = block + offsets[i];
    list[offsets.size()] = nullptr;
    return list;
}

// Fetches several attributes of one owner with a single query and puts them in the cache. The
// result is 1 even when some names have no row; 0 means a database failure. Rows cached before a
// failure stay cached.
int dbat_cache_attrvals(MTXID mtx, CVID owner, const char* const* names) {
    (void)mtx;
    std::string sql =
        "select id, name, modify_time, textval, has_attype from attrib where "
        "is_attr_of = " +
        std::to_string(owner) + " and (";
    std::vector<std::string> wanted;
    for (size_t i = 0; names && names[i]; ++i) {
        std::string_view n(names[i]);
        // One leading '!' is not part of the name and is taken off before the name is compared or
        // bound.
        if (!n.empty() && n[0] == '!') n.remove_prefix(1);
        if (is_builtin(n)) continue;
        // Depends on the names kept so far, not on the index, because builtin names are skipped.
        // For "!color", "owner", "size" the condition becomes (name = ? or name = ?), with color
        // and size bound.
        if (!wanted.empty()) sql += " or ";
        sql += "name = ?";
        wanted.emplace_back(n);
    }
    sql += ")";
    // Without names the condition would be an empty pair of brackets, which is not valid SQL.
    // Having nothing to fetch counts as success.
    if (wanted.empty()) return 1;
    if (traced()) trace("dbat_cache_attrvals", sql);
    std::vector<In> in;
    in.reserve(wanted.size());
    // Binding starts once the list is complete, as adding to the vector could still move its
    // strings. The order is that of the question marks.
    for (const std::string& n : wanted) in.push_back(In::varchar(n));
    const char* stmt = dbat_sql::attrvals_stmt;
    const char* cursor = dbat_sql::attrvals_cursor;
    if (!stv::prepare(stmt, sql)) {
        dbad_sqlerr("dbat_cache_attrvals");
        return 0;
    }
    // Reports first, then releases what is held. The cursor is closed only if it was opened, and
    // the results of the close and free are ignored.
    auto fail = [&](bool open) {
        dbad_sqlerr("dbat_cache_attrvals");
        if (open) stv::close(cursor);
        stv::free_statement(stmt);
        return 0;
    };
    if (!stv::declare(cursor, stmt)) return fail(false);
    // The values are bound at the open, so a repeated attempt opens the cursor with the same
    // names.
    if (!large_value_retry("dbat_cache_attrvals", [&] { return stv::open(cursor, in); }))
        return fail(false);
    stv::Row row;
    for (;;) {
        if (!stv::fetch(cursor, row)) {
            if (stv::status().sqlcode == 100) break;
            return fail(true);
        }
        ATTRID at{row.integer(0), 0};
        // An attribute that is already cached keeps its record, so a repeated call adds only what
        // is missing.
        if (dbat_cache_find(at)) continue;
        dbat_cache_fill(at, row.bytes(1), row.integer(2), owner, row.integer(4),
                        dbcv_text_column(row.bytes(3)));
    }
    // The close has just been tried, so the cleanup only frees the statement.
    if (!stv::close(cursor)) return fail(false);
    if (!stv::free_statement(stmt)) {
        dbad_sqlerr("dbat_cache_attrvals");
        return 0;
    }
    return 1;
}

bool dbat_valid_name(std::string_view name) {
    return dbad_check_name(name, DBAT_NAME_EXTRA, DBAT_NAME_MAX) != 0;
}

void dbat_reset_for_tests() {
    dbat_state().reset_for_tests();
    // Clears the flag of each listed statement together with the state, so that no test starts
    // with a statement marked as prepared by an earlier one.
    for (DbStmt* s : dbat_sql::all) s->prepared = false;
}
