// Single rows of compver: find a component version by its four-part name,
// create and delete one (after the reference check), and read and write
// each column. Reads of the cached columns go through the object-version
// cache (db_compver_cache.cpp); every successful write updates it.
//
// Names are converted to the case mode on copies: the caller's texts are
// never written.
#define VRX_MODULE_PATH "src/dbi/db_compver"
#include "db/dbi/db_compver.h"

#include <string>

#include "db/dbi/db_compver_priv.h"
#include "db/dbi/db_compver_sql.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/os/string.h"

using dbstmt::Stmt;
using stv::In;

namespace {

// A copy of the text in the case mode of names.
std::string case_converted(std::string_view text) {
    // The view may lack a terminating zero; the string copy supplies one for String_ApplyCaseMode,
    // along with a buffer it may write to.
    std::string s(text);
    String_ApplyCaseMode(s.data());
    // Lowering stops at a zero byte; the copy keeps its length.
    return s;
}

// The 1 makes a cache miss load the whole record, whereas the readers that pass 0 fall back to a
// query of one column. Null means no record could be had for the id.
CVINFO* loaded(CVID id) { return dbcv_cache_lookup(id, 1); }

// Runs one update by id; on success updates the cache through `apply`.
template <class Apply>
int run_setter(const Stmt& st, const char* fn, const In& value, CVID id, Apply apply) {
    VRX_ASSERT(dbt_intransac());
    // The value is bound first and the id second, so a statement passed here must take its
    // parameters in that order.
    In in[] = {value, In::integer(id)};
    dbstmt::trace(fn, st, in);
    if (!stv::execute_static(st.sql, in)) {
        dbad_sqlerr(fn);
        return 0;
    }
    // Reached only after the update succeeded; a failed write returns earlier and leaves the
    // cached record as it was.
    apply();
    return 1;
}

// The same text goes to the row and to the cache, so a caller that needs the case mode applied
// must convert before calling. The lambda may capture by reference because run_setter calls it
// before returning.
int set_text(const Stmt& st, const char* fn, int field, CVID id, std::string_view v) {
    return run_setter(st, fn, In::varchar(v), id, [&] { dbcv_cache_set(field, id, v); });
}

int set_int(const Stmt& st, const char* fn, int field, CVID id, int32_t v) {
    return run_setter(st, fn, In::integer(v), id, [&] { dbcv_cache_set(field, id, v); });
}

// One integer column by id: 1 with the value, 0 no row, -1 failure
// (reported as `function`). A NULL column gives null_value.
int read_int(const Stmt& st, const char* function, CVID id, int32_t null_value, int32_t& out,
             const char* retry_line = nullptr) {
    stv::Row row;
    In in[] = {In::integer(id)};
    dbstmt::trace(function, st, in);
    // The row is captured by reference so that whichever attempt succeeds, first or repeated,
    // leaves its result where the code below reads it.
    auto attempt = [&] { return stv::select_one(st.sql, in, row); };
    bool ok = retry_line ? dbad_retry_locked(retry_line, attempt) : attempt();
    if (!ok) {
        // An absent row is told apart from a real failure before anything is reported. In both
        // cases out is left untouched, so callers preset it or ignore it.
        if (dbi_no_row()) return 0;
        dbad_sqlerr(function);
        return -1;
    }
    out = row.is_null(0) ? null_value : row.integer(0);
    return 1;
}

}  // namespace

CVID dbcv_identify(std::string_view subsystem, std::string_view cvtype, std::string_view name,
                   std::string_view version) {
    {
        // The trace shows the names as the caller gave them, before the case conversion, and also
        // covers calls that are refused below.
        const In shown[] = {In::varchar(subsystem), In::varchar(cvtype), In::varchar(name),
                            In::varchar(version)};
        dbstmt::trace("dbcv_identify", dbcv_sql::identify, shown);
    }
    if (!dbcv_ready(dbcv_sql::identify, "dbcv_identify")) return 0;
    // The limit is inclusive and counted in bytes: a name of exactly DBCV_NAME_MAX bytes passes,
    // one byte more is refused with a message and no query is run.
    if (name.size() > DBCV_NAME_MAX) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14611, {name, "155"});
        return 0;
    }
    if (version.size() > DBCV_VERSION_MAX) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14612, {version, "32"});
        return 0;
    }
    // Only name and version are converted; subsystem and cvtype are matched exactly as passed.
    // dbcv_create and the name and version setters convert the same way, which is what lets this
    // lookup find their rows.
    std::string n = case_converted(name);
    std::string v = case_converted(version);
    In in[] = {In::varchar(subsystem), In::varchar(cvtype), In::varchar(n), In::varchar(v)};
    stv::Row row;
    bool ok = dbad_retry_locked(
        "Dbcv_identify()", [&] { return stv::execute_into(dbcv_sql::identify.name, in, row); });
    if (!ok) {
        // A name that matches nothing is an ordinary answer and gives 0 silently; other failures
        // are reported first. The return value alone does not tell the two apart.
        if (!dbi_no_row()) dbad_sqlerr("dbcv_identify");
        return 0;
    }
    return row.is_null(0) ? 0 : row.integer(0);
}

CVID dbcv_create(std::string_view subsystem, std::string_view cvtype, std::string_view name,
                 std::string_view version, std::string_view owner, std::string_view status,
                 int32_t create_time, int is_asm, int is_model, int is_product, CVID type,
                 CVID model, const char* release) {
    VRX_ASSERT(dbt_intransac());
    // Without a release the column is written as NULL. A release that resolves to -1 ends the call
    // before anything is inserted.
    In rel = In::null_of(stv::Type::Integer);
    if (release) {
        int32_t rid = dbcv_get_release_id_local(release, 1);
        if (rid == -1) return 0;
        rel = In::integer(rid);
    }
    // is_product has three states: -1 is stored as NULL, and dbcv_is_product turns that NULL back
    // into -1; other values are stored as they are.
    In prod = is_product == -1 ? In::null_of(stv::Type::Integer) : In::integer(is_product);
    std::string n = case_converted(name);
    std::string v = case_converted(version);
    dbstmt::trace("dbcv_create", dbcv_sql::create, {});
    if (!dbcv_ready(dbcv_sql::create, "dbcv_create")) return 0;
    // The order must match the parameters of the create statement. create_time is bound twice in a
    // row, so both time values of a new row start out equal.
    In in[] = {In::varchar(subsystem),
               In::varchar(cvtype),
               In::varchar(n),
               In::varchar(v),
               In::varchar(owner),
               In::varchar(status),
               In::integer(create_time),
               In::integer(create_time),
               In::integer(is_asm),
               In::integer(is_model),
               prod,
               In::integer(type),
               In::integer(model),
               rel};
    if (!stv::execute(dbcv_sql::create.name, in)) {
        dbad_sqlerr("dbcv_create");
        return 0;
    }
    // The new id is taken from the status of the insert, so no other statement may run in between.
    // The cache is then given the converted n and v, not the caller's texts, so that it agrees
    // with the row.
    const CVID id = stv::status().second;
    // The row is what was just written (no super type yet): the reads the
    // caller makes next need not fetch it back.
    dbcv_cache_created(id, status, create_time, owner, is_asm, is_model, subsystem, cvtype, n, v,
                       rel.null ? 0 : rel.i, is_product, type, model);
    return id;
}

// No reference check happens here: a caller that must not delete a component still in use calls
// dbcv_delete_chk first. The cached record is dropped only once the delete has succeeded.
int dbcv_delete(CVID id) {
    VRX_ASSERT(dbt_intransac());
    In in[] = {In::integer(id)};
    dbstmt::trace("dbcv_delete", dbcv_sql::remove, in);
    if (!stv::execute_static(dbcv_sql::remove.sql, in)) {
        dbad_sqlerr("dbcv_delete");
        return 0;
    }
    dbcv_cache_clear(id);
    return 1;
}

// Runs the checks in table order and stops at the first one that counts a reference, pushing that
// entry's message. 1 means no check found a use; 0 means either in use or a failed query.
int dbcv_delete_chk(CVID id) {
    In in[] = {In::integer(id)};
    for (const dbcv_sql::RefCheck& c : dbcv_sql::delete_checks) {
        stv::Row row;
        int32_t count = 0;
        // An entry with its own sql yields the count directly from the id. An entry without one
        // stands for the type check, which needs two queries: the first reads the component's row,
        // the second counts uses by its name.
        if (c.sql) {
            if (!stv::select_one(c.sql, in, row)) {
                dbad_sqlerr("dbcv_delete_chk");
                return 0;
            }
            count = row.integer(0);
        } else {
            // Only a type ("cvtype" objects) can be in use by component versions.
            if (!stv::select_one(dbcv_sql::delete_check_type_row, in, row)) {
                // With no row for the id there is no type name to look for, so this check is
                // passed over and the remaining ones still run.
                if (dbi_no_row()) continue;
                dbad_sqlerr("dbcv_delete_chk");
                return 0;
            }
            if (row.bytes(0) != "cvtype") continue;
            // The name is copied out because the next select_one reuses the same row and would
            // overwrite the bytes it came from.
            std::string type_name(row.bytes(1));
            In tin[] = {In::varchar(type_name)};
            if (!stv::select_one(dbcv_sql::delete_check_type_use, tin, row)) {
                dbad_sqlerr("dbcv_delete_chk");
                return 0;
            }
            count = row.integer(0);
        }
        if (count > 0) {
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, c.msgno);
            return 0;
        }
    }
    return 1;
}

// This loads the full record, so the getters called next for the same id can be answered from the
// cache.
bool dbcv_exists(CVID id) { return loaded(id) != nullptr; }

// The text belongs to the cached record and is not a copy made for the caller, so copy it before a
// setter or a delete touches the component. Null means there is no record. The text getters below
// work alike.
const char* dbcv_status(CVID id) {
    CVINFO* r = loaded(id);
    return r ? r->status : nullptr;
}
const char* dbcv_owner(CVID id) {
    CVINFO* r = loaded(id);
    return r ? r->owner : nullptr;
}
const char* dbcv_subsystem(CVID id) {
    CVINFO* r = loaded(id);
    return r ? r->subsystem : nullptr;
}
const char* dbcv_cvtype(CVID id) {
    CVINFO* r = loaded(id);
    return r ? r->cvtype : nullptr;
}
const char* dbcv_name(CVID id) {
    CVINFO* r = loaded(id);
    return r ? r->name : nullptr;
}
const char* dbcv_version(CVID id) {
    CVINFO* r = loaded(id);
    return r ? r->version : nullptr;
}
// 0 stands both for a cleared flag and for a missing record; dbcv_exists separates the two.
int dbcv_is_asm(CVID id) {
    CVINFO* r = loaded(id);
    return r ? r->is_asm : 0;
}
int dbcv_is_model(CVID id) {
    CVINFO* r = loaded(id);
    return r ? r->is_model : 0;
}

const char* dbcv_full_name(CVID id) {
    CVINFO* r = loaded(id);
    if (!r) return nullptr;
    // The result is built in one shared buffer, so the next successful call overwrites it.
    // Subsystem "a", cvtype "b", name "c" and version "1" give "a/b/c/1".
    std::string& s = dbcv_state().full_name;
    s.assign(r->subsystem).append("/").append(r->cvtype).append("/").append(r->name);
    s.append("/").append(r->version);
    return s.c_str();
}

int32_t dbcv_create_time(CVID id) {
    // A miss here does not load the record: only the one column is queried and the cache stays as
    // it is. NULL, no row and a failure all come back as 0.
    if (const CVINFO* r = dbcv_cache_lookup(id, 0)) return r->create_time;
    int32_t v = 0;
    return read_int(dbcv_sql::create_time, "dbcv_create_time", id, 0, v) == 1 ? v : 0;
}

int32_t dbcv_modify_time(CVID id) {
    if (const CVINFO* r = dbcv_cache_lookup(id, 0)) return r->modify_time;
    int32_t v = 0;
    // The retry line sends this read through dbad_retry_locked, which the other single-column
    // reads do without.
    return read_int(dbcv_sql::modify_time, "dbcv_modify_time", id, 0, v, "Dbcv_modify_time()") == 1
               ? v
               : 0;
}

int dbcv_is_product(CVID id) {
    if (const CVINFO* r = dbcv_cache_lookup(id, 0)) return r->is_product;
    int32_t v = -1;
    int got = read_int(dbcv_sql::is_product, "dbcv_is_product", id, -1, v);
    // A NULL column gives 1 with v at -1, and a missing row gives 0, so both return -1; a failed
    // query gives -1 from read_int and returns 0 here.
    return got == 1 ? v : got == 0 ? -1 : 0;
}

CVID dbcv_model(CVID id) {
    if (const CVINFO* r = dbcv_cache_lookup(id, 0)) return r->model;
    int32_t v = 0;
    return read_int(dbcv_sql::model, "dbcv_model", id, 0, v) == 1 ? v : 0;
}

// Every inherited attribute lookup reads these two: a miss loads the whole
// record, so the walks that follow are answered from the cache.
CVID dbcv_type(CVID id) {
    const CVINFO* r = loaded(id);
    return r ? r->type : 0;
}

// 0 means no super type or no record. A component fresh from dbcv_create has none until
// dbcv_set_supertype is called.
CVID dbcv_supertype(CVID id) {
    const CVINFO* r = loaded(id);
    return r ? r->super_type : 0;
}

const char* dbcv_ui_info(CVID id) {
    stv::Row row;
    In in[] = {In::integer(id)};
    dbstmt::trace("dbcv_ui_info", dbcv_sql::ui_info, in);
    if (!stv::select_one(dbcv_sql::ui_info.sql, in, row)) {
        if (!dbi_no_row()) dbad_sqlerr("dbcv_ui_info");
        return nullptr;
    }
    // This text is kept outside the component cache, so each call runs the query. The buffer is
    // shared and holds its text until the next successful call.
    std::string& buf = dbcv_state().ui_info;
    buf.assign(dbi_text_column(row.bytes(0)));
    return buf.c_str();
}

int dbcv_set_status(CVID id, std::string_view v) {
    return set_text(dbcv_sql::set_status, "dbcv_set_status", DBCV_F_STATUS, id, v);
}
int dbcv_set_create_time(CVID id, int32_t t) {
    return set_int(dbcv_sql::set_create_time, "dbcv_set_create_time", DBCV_F_CREATE_TIME, id, t);
}
int dbcv_set_modify_time(CVID id, int32_t t) {
    return set_int(dbcv_sql::set_modify_time, "dbcv_set_modify_time", DBCV_F_MODIFY_TIME, id, t);
}
int dbcv_set_owner(CVID id, std::string_view v) {
    return set_text(dbcv_sql::set_owner, "dbcv_set_owner", DBCV_F_OWNER, id, v);
}
int dbcv_set_is_asm(CVID id, int v) {
    return set_int(dbcv_sql::set_is_asm, "dbcv_set_is_asm", DBCV_F_IS_ASM, id, v);
}
int dbcv_set_subsystem(CVID id, std::string_view v) {
    return set_text(dbcv_sql::set_subsystem, "dbcv_set_subsystem", DBCV_F_SUBSYSTEM, id, v);
}
int dbcv_set_cvtype(CVID id, std::string_view v) {
    return set_text(dbcv_sql::set_cvtype, "dbcv_set_cvtype", DBCV_F_CVTYPE, id, v);
}
int dbcv_set_name(CVID id, std::string_view v) {
    // The converted temporary lives until the whole call has finished, so the view of it stays
    // valid for both the update and the cache.
    return set_text(dbcv_sql::set_name, "dbcv_set_name", DBCV_F_NAME, id, case_converted(v));
}
int dbcv_set_version(CVID id, std::string_view v) {
    return set_text(dbcv_sql::set_version, "dbcv_set_version", DBCV_F_VERSION, id,
                    case_converted(v));
}
int dbcv_set_is_product(CVID id, int v) {
    return set_int(dbcv_sql::set_is_product, "dbcv_set_is_product", DBCV_F_IS_PRODUCT, id, v);
}
int dbcv_set_type(CVID id, CVID v) {
    return set_int(dbcv_sql::set_type, "dbcv_set_type", DBCV_F_TYPE, id, v);
}
int dbcv_set_supertype(CVID id, CVID v) {
    return set_int(dbcv_sql::set_supertype, "dbcv_set_supertype", DBCV_F_SUPER_TYPE, id, v);
}

int dbcv_set_release(CVID id, const char* release) {
    VRX_ASSERT(dbt_intransac());
    int32_t rid = 0;
    if (release) {
        // The release is resolved before the update, and -1 leaves row and cache unchanged. A null
        // release writes 0 here, while dbcv_create writes NULL; the cache holds 0 in either case.
        rid = dbcv_get_release_id_local(release, 1);
        if (rid == -1) return 0;
    }
    return set_int(dbcv_sql::set_release, "dbcv_set_release", DBCV_F_RELEASE_ID, id, rid);
}

int dbcv_set_ui_info(CVID id, std::string_view text) {
    // Stored with its terminating zero byte, as every text column of the store.
    std::string stored(text);
    // The zero byte becomes part of the stored value: "abc" is written as four bytes.
    stored.push_back('\0');
    // The empty lambda is deliberate: dbcv_ui_info reads the table directly, so there is no cached
    // value to update.
    return run_setter(dbcv_sql::set_ui_info, "dbcv_set_ui_info", In::text(stored), id, [] {});
}
