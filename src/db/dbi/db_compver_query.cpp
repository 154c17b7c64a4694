// Component-version queries and traversals: the shared query read over
// whole compver rows, with the fallback to dirty read after a deadlock,
// and the operations built on it; the distinct-value lists; the browse
// query over an attribute.
//
// The query read and the browse query keep one prepared statement each and
// prepare again only when the text changes (texts of 1024 bytes or more are
// never remembered). Both prepare in the client's read-only mode, so a
// script's text that is not one read-only SELECT is refused before it runs.
#define VRX_MODULE_PATH "src/dbi/db_compver"
#include "db/dbi/db_compver_query.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "db/dbi/dbad.h"
#include "db/dbi/dbi_stmt.h"
#include "db/dbi/dbs.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/os/string.h"

namespace {

// Builds a select over compver from name parts, script text or an id list, runs it through
// fetch_query and returns ids ending in 0, caching rows on the way. Traversals hold such a list
// and hand out its ids one at a time, while the distinct-value and browse queries return string
// arrays ending in null. Operations without a context parameter keep their own in QueryState and
// close it at their next call, which ends the life of their previous result. A failed id query
// gives an empty list just as no match does; inside, the ok flag of fetch_query tells them apart.
constexpr size_t kRememberBelow = 1024;
// The query read's own name in its trace, deadlock and retry lines; its
// reports carry the name of the operation that called it.
constexpr const char* kQueryFn = "dbcv_fetch_cvinfo_query";

// fetch_query reads these columns by position, 0 for id up to 15 for has_super_type, so the order
// must change in both places. The text ends in "from ", so what callers append starts with the
// table name.
constexpr const char* kCvinfoColumns =
    "select unique compver.id, compver.status, compver.create_time, compver.modify_time, "
    "compver.owner, compver.is_asm, compver.is_model, compver.subsystem, compver.cvtype, "
    "compver.name, compver.version, compver.release, compver.is_product, compver.has_cvtype, "
    "compver.has_model, compver.has_super_type from ";
constexpr const char* kCvinfoStmt = "cvinfoq_qid";
constexpr const char* kCvinfoCursor = "cvinfoq_c";

// The browse statement with its blanks as the server's callers wrote it.
constexpr const char* kPtsHead =
    "select c.id, c.name, a.textval from                     compver c, attrib a"
    "                         where c.id in (";
constexpr const char* kPtsTail =
    ") and                 a.is_attr_of = c.id and                 a.name = ?";
constexpr const char* kPtsStmt = "pts_qid";
constexpr const char* kPtsCursor = "pts_c";

// ids lives in the caller's context mtx, so that context must stay open while the traversal is
// active. pos is the index of the next id to hand out.
struct Traversal {
    bool active = false;
    MTXID mtx = MTXID_BAD;
    int pos = 0;
    CVID* ids = nullptr;
};

// Each operation has its own context, so a call to one does not free the last result of another.
struct QueryState {
    MTXID module_mtx = MTXID_BAD;
    char** empty_strs = nullptr;
    std::string cvinfo_text;  // the statement prepared as cvinfoq_qid ("" none)
    bool cvinfo_prepared = false;
    std::string pts_text;
    bool pts_prepared = false;
    MTXID cvs_mtx = MTXID_BAD;
    MTXID cache_mtx = MTXID_BAD;
    MTXID projnames_mtx = MTXID_BAD;
    MTXID versions_mtx = MTXID_BAD;
    MTXID instance_mtx = MTXID_BAD;
    MTXID pts_mtx = MTXID_BAD;
    Traversal trav[DBCV_MAX_TRAVERSALS];
};

QueryState& qs() {
    static QueryState s;
    return s;
}

// Closes the operation's previous context and opens a new one.
MTXID replace_mtx(MTXID& m) {
    if (m != MTXID_BAD) mtx_close(m);
    // A failed open leaves MTXID_BAD in m, so the next call does not close the old context a
    // second time.
    m = mtx_open(VRX_MODULE_PATH, __LINE__);
    return m;
}

// Shared result for when no context could be opened; it belongs to no context, so callers must not
// free or change it.
CVID g_static_empty[1] = {0};

bool has_pattern(std::string_view part) {
    return part.find_first_of("*?") != std::string_view::npos;
}

// Works on a copy because String_ApplyCaseMode changes the text in place. Null becomes the empty
// text.
std::string case_copy(const char* text) {
    std::string s = text ? text : "";
    if (!s.empty()) String_ApplyCaseMode(s.data());
    return s;
}

int32_t col_int(const stv::Row& r, int c, int32_t null_value = 0) {
    return r.is_null(c) ? null_value : r.integer(c);
}

std::string_view col_text(const stv::Row& r, int c) {
    return r.is_null(c) ? std::string_view() : r.bytes(c);
}

// Prepares text under stmt/cursor unless it is the one remembered; the
// client refuses anything but one read-only SELECT.
bool prepare_if_new(const std::string& sql, std::string& remembered, bool& prepared,
                    const char* stmt, const char* cursor, const char* free_fn, const char* fn) {
    // A match means that the cursor is still declared too, so the caller can open it at once.
    if (prepared && sql == remembered) return true;
    if (prepared) {
        if (!stv::free_statement(stmt)) dbad_sqlerr(free_fn);
        // Forgotten before the new prepare, so a failure below cannot leave the old text marked as
        // ready.
        prepared = false;
        remembered.clear();
    }
    if (!stv::prepare(stmt, sql, stv::Mode::ReadOnlySelect)) {
        dbad_sqlerr(fn);
        return false;
    }
    if (!stv::declare(cursor, stmt)) {
        dbad_sqlerr(fn);
        // Frees the statement name again, since nothing will remember that it was prepared.
        stv::free_statement(stmt);
        return false;
    }
    // A text that is never remembered is prepared again at the next call.
    prepared = sql.size() < kRememberBelow;
    // The limit counts the whole statement, fixed column list included: 1023 bytes are remembered,
    // 1024 are not.
    if (prepared) remembered = sql;
    return true;
}

void print_iso_level() {
    std::fprintf(stderr, "ISOLATION LEVEL=%d\n", dbs_get_iso_level());
    std::fflush(stderr);
}

// The query read; ok tells a list from the empty list of a failure.
CVID* fetch_query(MTXID mtx, stv::Ins params, const char* text, const char* fn, bool& ok) {
    VRX_ASSERT(mtx != MTXID_BAD);
    auto& s = qs();
    ok = false;
    // Number of slots outside the permanent part, which caps how many rows are cached below. With
    // a capacity of 512 and a permanent end of 100 that is 412; further rows are listed but not
    // cached, as they would push out rows of this same query.
    const int ring = dbcv_cache_capacity() - dbcv_cache_perm_end();
    const std::string sql = std::string(kCvinfoColumns) + (text ? text : "");
    dbstmt::trace(kQueryFn, sql, params);
    if (!prepare_if_new(sql, s.cvinfo_text, s.cvinfo_prepared, kCvinfoStmt, kCvinfoCursor,
                        "free_cvinfoq_qid", fn)) {
        return dbad_empty_idlist(mtx);
    }
    bool opened = stv::open(kCvinfoCursor, params);
    bool dirty = false;
    // A deadlock on the first open switches the session to dirty read and opens again at once,
    // before the ordinary lock retries.
    if (!opened && dbad_is_deadlock()) {
        dbad_deadlock_line(kQueryFn, sql.c_str());
        if (!dbs_set_iso_level(0)) return dbad_empty_idlist(mtx);
        dirty = true;
        print_iso_level();
        opened = stv::open(kCvinfoCursor, params);
    }
    bool first = true;
    opened = dbad_retry_locked(kQueryFn, [&] {
        // The first pass reports the open already done above. Opening again here would open the
        // cursor twice.
        if (first) {
            first = false;
            return opened;
        }
        return stv::open(kCvinfoCursor, params);
    });
    // Every exit after dirty read first goes back to committed read.
    auto restore = [&]() -> bool {
        // Clears dirty, so a second call does nothing. False means that the isolation level could
        // not be set back.
        if (!dirty) return true;
        dirty = false;
        if (!dbs_set_iso_level(1)) return false;
        print_iso_level();
        return true;
    };
    if (!opened) {
        dbad_sqlerr(fn);
        restore();
        return dbad_empty_idlist(mtx);
    }
    size_t cap = 256;
    // One slot beyond cap is kept for the closing 0. The list grows by half: 256, 384, 576.
    auto* ids = static_cast<CVID*>(mtx_alloc(mtx, (cap + 1) * sizeof(CVID)));
    size_t n = 0;
    bool good = ids != nullptr;
    stv::Row row;
    while (good && stv::fetch(kCvinfoCursor, row)) {
        if (n == cap) {
            const size_t grown = cap + cap / 2;
            auto* more = static_cast<CVID*>(mtx_realloc(mtx, ids, (grown + 1) * sizeof(CVID)));
            if (more == nullptr) {
                good = false;
                break;
            }
            ids = more;
            cap = grown;
        }
        const CVID id = col_int(row, 0);
        ids[n] = id;
        // Rows read under dirty read are not cached: each is read again
        // below, and an earlier dirty record would shadow the fresh one.
        if (!dirty && n < static_cast<size_t>(ring) && dbcv_cache_lookup(id, 0) == nullptr) {
            // Reached only when the probe found no record, so an id does not get a second one. The
            // -1 keeps a NULL is_product apart from 0.
            dbcv_cache_add(id, col_text(row, 1), col_int(row, 2), col_int(row, 3), col_text(row, 4),
                           col_int(row, 5), col_int(row, 6), col_text(row, 7), col_text(row, 8),
                           col_text(row, 9), col_text(row, 10), col_int(row, 11),
                           col_int(row, 12, -1), col_int(row, 13), col_int(row, 14),
                           col_int(row, 15));
        }
        ++n;
    }
    // The fetch loop also ends on an error; only NoRow means that the whole result was read.
    if (good && stv::status().sqlcode != stv::code::NoRow) {
        dbad_sqlerr(fn);
        good = false;
    }
    stv::close(kCvinfoCursor);
    // restore() clears dirty, but the re-read below still needs to know.
    const bool was_dirty = dirty;
    // restore() stands first in the condition so that it also runs when the read has failed.
    if (!restore() || !good) {
        if (ids != nullptr) mtx_free(mtx, ids);
        return dbad_empty_idlist(mtx);
    }
    ids[n] = 0;
    if (was_dirty) {
        for (size_t k = 0; k < n; ++k) {
            std::fprintf(stderr, "cvid=%d\n", ids[k]);
            std::fflush(stderr);
            // A ring record is dropped and read anew. A permanent one stays, and dbcv_fetch_cvinfo
            // refreshes it in place.
            if (!dbcv_is_permanent(ids[k])) dbcv_cache_clear(ids[k]);
            if (dbcv_fetch_cvinfo(ids[k]) == nullptr) {
                // A missing row pushes nothing by itself; say why the
                // list is empty.
                if (stv::status().sqlcode >= 0) dbad_sqlerr(fn);
                // One id whose row cannot be read again discards the whole list, so callers do not
                // get a partly confirmed result.
                mtx_free(mtx, ids);
                return dbad_empty_idlist(mtx);
            }
        }
    }
    ok = true;
    return ids;
}

}  // namespace

MTXID dbcv_query_module_mtx() {
    auto& s = qs();
    if (s.module_mtx == MTXID_BAD) s.module_mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
    return s.module_mtx;
}

// The list is made once in the module context and shared by later failures. If it cannot be made,
// the static array stands in, so the result is not null, and the next call tries again.
char** dbcv_module_empty_strs() {
    static char* const_empty[1] = {nullptr};
    auto& s = qs();
    if (s.empty_strs == nullptr) {
        const MTXID m = dbcv_query_module_mtx();
        if (m != MTXID_BAD) s.empty_strs = dbad_empty_strs(m);
    }
    return s.empty_strs ? s.empty_strs : const_empty;
}

CVID* dbcv_fetch_cvinfo_query(MTXID mtx, stv::Ins params, const char* text) {
    bool ok = false;
    return fetch_query(mtx, params, text, "dbcv_fetch_cvinfo_query", ok);
}

// Builds the text after "from" and the values for its marks, in the same order. Subsystem "1",
// cvtype "*", name "ma*" and an empty version give " compver where subsystem = ? and name matches
// ?" with the values "1" and "ma*".
DbcvQueryText dbcv_query_text_by_name(const char* subsystem, const char* cvtype, const char* name,
                                      const char* version) {
    struct Part {
        const char* value;
        const char* eq;
        const char* match;
    };
    const Part parts[] = {
        {subsystem, " subsystem = ? and", " subsystem matches ? and"},
        {cvtype, " cvtype = ? and", " cvtype matches ? and"},
        {name, " name = ? and", " name matches ? and"},
        {version, " version = ?", " version matches ?"},
    };
    DbcvQueryText q;
    q.text = " compver where";
    for (const Part& p : parts) {
        const std::string_view v = p.value ? p.value : "";
        // A lone "*" matches everything, so it adds no condition, just like an empty or null part.
        if (v.empty() || v == "*") continue;
        q.text += has_pattern(v) ? p.match : p.eq;
        q.values.emplace_back(v);
    }
    auto drop_suffix = [&](std::string_view suffix) {
        if (q.text.size() >= suffix.size() &&
            q.text.compare(q.text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            q.text.resize(q.text.size() - suffix.size());
        }
    };
    // A skipped version leaves " and" at the end. With all four parts skipped only " where" is
    // left, and dropping it makes the query read the whole table.
    drop_suffix(" and");
    drop_suffix(" where");
    return q;
}

// Name and version go through the case mode first; subsystem and cvtype are used as given.
CVID* dbcv_query_by_name(const char* subsystem, const char* cvtype, const char* name,
                         const char* version, MTXID mtx) {
    const std::string n = case_copy(name);
    const std::string v = case_copy(version);
    const DbcvQueryText q = dbcv_query_text_by_name(subsystem, cvtype, n.c_str(), v.c_str());
    std::vector<stv::In> in;
    in.reserve(q.values.size());
    for (const std::string& value : q.values) in.push_back(stv::In::varchar(value));
    bool ok = false;
    return fetch_query(mtx, in, q.text.c_str(), "dbcv_fetch_cvinfo_query", ok);
}

CVID* dbcv_query_cvs(const char* text) {
    auto& s = qs();
    if (replace_mtx(s.cvs_mtx) == MTXID_BAD) return g_static_empty;
    // Whatever precedes the first "from " is replaced by the fixed column list: "select id from
    // compver where is_asm = 1" runs as a query over "compver where is_asm = 1". The search is
    // case-sensitive.
    const char* from = text ? std::strstr(text, "from ") : nullptr;
    // Without "from " there is no table list: the statement cannot be
    // prepared, which is reported, and the list is empty.
    const char* tables = from ? from + 5 : "";
    bool ok = false;
    return fetch_query(s.cvs_mtx, {}, tables, "dbcv_query_cvs", ok);
}

// Fills the cache ahead of single look-ups. The returned ids are not used; what counts is that
// fetch_query caches the rows. An empty list succeeds without a query.
int dbcv_cache_cvs(const CVID* ids) {
    DBAD_CHECK_PTR(ids);
    size_t count = 0;
    while (ids[count] != 0) ++count;
    if (count == 0) return 1;
    const int ring = dbcv_cache_capacity() - dbcv_cache_perm_end();
    // Ids beyond the ring are left out because fetch_query would not cache their rows. The result
    // is still 1 in that case.
    if (ring > 0 && count > static_cast<size_t>(ring)) count = static_cast<size_t>(ring);
    auto& s = qs();
    if (replace_mtx(s.cache_mtx) == MTXID_BAD) return 0;
    std::string text = "compver where id in (";
    for (size_t k = 0; k < count; ++k) {
        if (k > 0) text += ", ";
        text += std::to_string(ids[k]);
    }
    text += ")";
    bool ok = false;
    fetch_query(s.cache_mtx, {}, text.c_str(), "dbcv_cache_cvs", ok);
    return ok ? 1 : 0;
}

// Takes the first free slot and returns its number, or -1 when all are in use. A query without
// matches still opens: the first dbcv_trav_next then returns 0 and closes the slot.
int dbcv_trav_open(const char* subsystem, const char* cvtype, const char* name, const char* version,
                   MTXID mtx) {
    VRX_ASSERT(subsystem && cvtype && name && version);
    auto& s = qs();
    Traversal* t = nullptr;
    int slot = -1;
    for (int k = 0; k < DBCV_MAX_TRAVERSALS && t == nullptr; ++k) {
        if (!s.trav[k].active) {
            t = &s.trav[k];
            slot = k;
        }
    }
    if (t == nullptr) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14609);
        return -1;
    }
    t->mtx = mtx;
    t->pos = 0;
    t->ids = dbcv_query_by_name(subsystem, cvtype, name, version, mtx);
    if (t->ids == nullptr) return -1;
    // The slot is claimed only once the list exists, so a failed open leaves it free.
    t->active = true;
    return slot;
}

namespace {

Traversal* live_slot(int slot) {
    // The range is tested before the slot is indexed, so any number from a caller can be passed
    // in.
    if (slot < 0 || slot >= DBCV_MAX_TRAVERSALS || !qs().trav[slot].active) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14600);
        return nullptr;
    }
    return &qs().trav[slot];
}

void close_slot(Traversal& t) {
    t.active = false;
    if (t.ids != nullptr) mtx_free(t.mtx, t.ids);
    t.ids = nullptr;
}

}  // namespace

// Reaching the end closes the slot. For the list 5, 9, 0 the calls return 5, 9 and 0, and the slot
// is then free for another traversal. Callers that read to the end must not call dbcv_trav_close
// as well; it is for stopping early.
CVID dbcv_trav_next(int slot) {
    Traversal* t = live_slot(slot);
    if (t == nullptr) return 0;
    const CVID id = t->ids[t->pos];
    if (id != 0) {
        ++t->pos;
        return id;
    }
    close_slot(*t);
    return 0;
}

int dbcv_trav_close(int slot) {
    Traversal* t = live_slot(slot);
    if (t == nullptr) return 0;
    close_slot(*t);
    return 1;
}

// A null or empty owner or status adds no condition. Both are compared for equality, so "*" is not
// a pattern here.
char** dbcv_get_uniq_projnames(const char* owner, const char* status) {
    auto& s = qs();
    if (replace_mtx(s.projnames_mtx) == MTXID_BAD) return dbcv_module_empty_strs();
    std::string sql = "select unique name from compver where cvtype = 'project'";
    std::vector<stv::In> in;
    if (owner && *owner) {
        sql += " and owner = ?";
        in.push_back(stv::In::varchar(owner));
    }
    if (status && *status) {
        sql += " and status = ?";
        in.push_back(stv::In::varchar(status));
    }
    dbstmt::trace("dbcv_get_uniq_projnames", sql, in);
    return dbad_fetch_strarr(sql.c_str(), in, s.projnames_mtx);
}

char** dbcv_get_uniq_versions(const char* subsystem, const char* cvtype, const char* name,
                              const char* owner, const char* status) {
    auto& s = qs();
    if (replace_mtx(s.versions_mtx) == MTXID_BAD) return dbcv_module_empty_strs();
    const std::string n = case_copy(name);
    std::string sql = "select unique version from compver";
    std::vector<std::string> values;
    const std::pair<const char*, const char*> conds[] = {
        {"subsystem", subsystem}, {"cvtype", cvtype}, {"name", n.c_str()},
        {"owner", owner},         {"status", status},
    };
    for (const auto& [column, value] : conds) {
        if (value == nullptr || *value == '\0') continue;
        // values is still empty at the first condition, which therefore gets " where ". With only
        // cvtype and status given, the text ends in " where cvtype = ? and status = ?".
        sql += values.empty() ? " where " : " and ";
        sql += column;
        sql += " = ?";
        values.emplace_back(value);
    }
    std::vector<stv::In> in;
    for (const std::string& v : values) in.push_back(stv::In::varchar(v));
    dbstmt::trace("dbcv_get_uniq_versions", sql, in);
    return dbad_fetch_strarr(sql.c_str(), in, s.versions_mtx);
}

// Largest number among the subsystems once the prefix is removed, or 0 when none counts. With
// prefix "A#", the list "A#7", "12", "A#x", "3b" gives 12: "12" counts without the prefix, while
// "x" and "3b" are not whole numbers.
int32_t dbcv_max_instance_of(const char* const* subsystems, const char* prefix) {
    int32_t best = 0;
    const std::string_view pre = prefix ? prefix : "";
    for (const char* const* p = subsystems; p && *p; ++p) {
        std::string_view rest = *p;
        if (!pre.empty() && rest.substr(0, pre.size()) == pre) rest.remove_prefix(pre.size());
        // from_chars would accept a minus sign, so a leading digit is required first.
        if (rest.empty() || rest[0] < '0' || rest[0] > '9') continue;
        int32_t v = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
        // Skips trailing text as well as numbers too large for int32_t, such as 3000000000.
        if (ec != std::errc() || end != rest.data() + rest.size()) continue;
        if (v > best) best = v;
    }
    return best;
}

// Returns -1 only when no context can be opened; 0 means that no subsystem held a number.
int32_t dbcv_get_max_instance(const char* cvtype, const char* name, const char* prefix) {
    auto& s = qs();
    if (replace_mtx(s.instance_mtx) == MTXID_BAD) return -1;
    const std::string n = case_copy(name);
    std::string sql = "select unique subsystem from compver ";
    std::vector<stv::In> in;
    const bool with_type = cvtype && *cvtype;
    if (with_type) {
        sql += " where cvtype = ?";
        in.push_back(stv::In::varchar(cvtype));
    }
    if (!n.empty()) {
        sql += with_type ? " and name = ?" : " where name = ?";
        in.push_back(stv::In::varchar(n));
    }
    dbstmt::trace("dbcv_get_max_instance", sql, in);
    char** subsystems = dbad_fetch_strarr(sql.c_str(), in, s.instance_mtx);
    return dbcv_max_instance_of(subsystems, prefix);
}

// Cuts by length without comparing, so the name is expected to begin with cvtype. A name shorter
// than cvtype gives the empty text.
std::string_view dbcv_strip_cvtype(std::string_view name, std::string_view cvtype) {
    if (name.size() < cvtype.size()) return {};
    return name.substr(cvtype.size());
}

// Returns a flat list of three strings per row: the id as text, the name without its cvtype, and
// the attribute's text. subquery goes inside "in ( )", so it must select a single column of ids.
char** dbcv_pts_browse_query(const char* subquery, const char* cvtype, const char* atname) {
    VRX_ASSERT(subquery || cvtype || atname);
    auto& s = qs();
    const char* fn = "dbcv_pts_browse_query";
    const MTXID m = replace_mtx(s.pts_mtx);
    if (m == MTXID_BAD) return dbcv_module_empty_strs();
    const std::string sql = std::string(kPtsHead) + (subquery ? subquery : "") + kPtsTail;
    const stv::In in[] = {stv::In::varchar(atname ? atname : "")};
    dbstmt::trace(fn, sql, in);
    if (!prepare_if_new(sql, s.pts_text, s.pts_prepared, kPtsStmt, kPtsCursor, "dbcv_free_pts_qid",
                        fn)) {
        return dbcv_module_empty_strs();
    }
    if (!stv::open(kPtsCursor, in)) {
        dbad_sqlerr(fn);
        return dbcv_module_empty_strs();
    }
    const std::string_view type = cvtype ? cvtype : "";
    size_t cap = 256;
    auto** list = static_cast<char**>(mtx_alloc(m, cap * sizeof(char*)));
    size_t n = 0;
    bool good = list != nullptr;
    stv::Row row;
    // list is captured by reference, so the strings go into the block as last moved by
    // mtx_realloc.
    auto add = [&](std::string_view v) {
        char* t = static_cast<char*>(mtx_alloc(m, v.size() + 1));
        if (t == nullptr) return false;
        if (!v.empty()) std::memcpy(t, v.data(), v.size());
        t[v.size()] = '\0';
        list[n++] = t;
        return true;
    };
    while (good && stv::fetch(kPtsCursor, row)) {
        // Makes room for a whole row before adding it. With cap 256 and 255 entries only one slot
        // is left, so the list grows to 384.
        if (cap - n < 3) {
            const size_t grown = cap + cap / 2;
            auto** more = static_cast<char**>(mtx_realloc(m, list, grown * sizeof(char*)));
            if (more == nullptr) {
                good = false;
                break;
            }
            list = more;
            cap = grown;
        }
        const std::string id = std::to_string(col_int(row, 0));
        good = add(id) && add(dbcv_strip_cvtype(col_text(row, 1), type)) && add(col_text(row, 2));
    }
    if (good && stv::status().sqlcode != stv::code::NoRow) {
        dbad_sqlerr(fn);
        good = false;
    } else if (!good) {
        // Out of memory: said as the operation's failure.
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14517, {"", fn, "0", "0"});
    }
    stv::close(kPtsCursor);
    // The partial list is not freed here; it stays in pts_mtx until the next call closes that
    // context.
    if (!good) return dbcv_module_empty_strs();
    auto** exact = static_cast<char**>(mtx_realloc(m, list, (n + 1) * sizeof(char*)));
    // A failed resize matters only when the closing null has no room, as with 384 entries in a
    // block of 384. Otherwise the old block is kept and used.
    if (exact == nullptr && n + 1 > cap) return dbcv_module_empty_strs();
    if (exact != nullptr) list = exact;
    list[n] = nullptr;
    return list;
}

// Only forgets the state: contexts are not closed and prepared statements are not freed.
void dbcv_query_reset_for_tests() { qs() = QueryState{}; }
