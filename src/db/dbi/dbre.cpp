// The relationship store: create, test, read and delete rows of relate,
// the one-step and transitive successor lists, and the query with optional
// conditions for the scripts' database module.
//
// Creation copes with a concurrent insert of the same relationship by
// looking again after a duplicate key; any existing row counts, whatever
// its create time, so a row with a NULL time is found too.
#define VRX_MODULE_PATH "src/dbi/dbre"
#include "db/dbi/dbre.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/dbi/db_admin.h"
#include "db/dbi/dbad.h"
#include "db/dbi/dbi_objmodel_seam.h"
#include "db/dbi/dbi_stmt.h"
#include "db/dbi/dbt.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"

namespace {

using dbstmt::One;

using dbstmt::Stmt;

// clang-format off
constexpr Stmt kExists{"dbre_relate_s_qid", nullptr,
    "select count(*) from relate where from_cv = ? and to_cv = ? and name = ?"};
constexpr Stmt kCreateTime{"dbre_relate_cr_t", nullptr,
    "select create_time from relate where from_cv = ? and to_cv = ? and name = ?"};
// This update has no fixed name: dbre_set_relation_create_time runs it from its text on each call,
// so it never enters the prepared set.
constexpr const char* kSetCreateTime =
    "update relate set create_time = ? where from_cv = ? and to_cv = ? and name = ?";
constexpr Stmt kInsert{"dbre_relate_i_qid", nullptr,
    "insert into relate (from_cv, to_cv, name, create_time) values (?, ?, ?, ?)"};
constexpr Stmt kUnrelate{"dbre_unrelate_qid", nullptr,
    "delete from relate where from_cv = ? and to_cv = ? and name = ?"};
// An `or` over both columns, so the object's id has to be bound twice.
constexpr Stmt kUnrelateAll{"re_unrelate_a_qid", nullptr,
    "delete from relate where from_cv = ? or to_cv = ?"};
constexpr Stmt kNames{"relnames_qid", "relnames_c",
    "select unique name from relate where from_cv = ? or to_cv = ?"};
constexpr const char* kRelatedTo = "select unique to_cv from relate where from_cv = ? and name = ?";
constexpr const char* kRelatedFrom = "select unique from_cv from relate where to_cv = ? and name = ?";
constexpr const char* kQueryStmt = "relate_qid";
constexpr const char* kQueryCursor = "relate_c";
// clang-format on

constexpr int kCreateRounds = 100;
// The version history rests on this one name. Its rows run from the earlier version to the later
// one, and the walks below follow them in either direction.
constexpr const char* kSuccessor = "successor";

// Process-wide state, reached through rs(). The fixed statements are tracked by name in
// `prepared`; the query with optional conditions has its own pair of fields, because its text
// changes while its name stays the same.
struct DbreState {
    dbstmt::Prepared prepared;
    MTXID mtx = MTXID_BAD;        // the store's own: scratch lists
    MTXID query_mtx = MTXID_BAD;  // per call of dbre_query_relationships
    // Has meaning only while query_prepared is true; both are cleared before a new prepare and set
    // again once the declare has succeeded too.
    std::string query_text;       // prepared as relate_qid ("" none)
    bool query_prepared = false;
};

DbreState& rs() {
    static DbreState s;
    return s;
}

// Opened on first use and then kept. A failed open leaves MTXID_BAD in the state, so the next call
// tries again and the caller has to test the result.
MTXID store_mtx() {
    auto& s = rs();
    if (s.mtx == MTXID_BAD) s.mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
    return s.mtx;
}

// Has to come before any execute or open of the statement, since those go by the fixed name alone.
bool ready(const Stmt& st, const char* fn) { return dbstmt::once(rs().prepared, st, fn); }

// True when the arguments cannot name a relationship. Callers then return 0 before any SQL runs
// and without pushing a message.
bool guarded(CVID from, const char* name, CVID to) {
    return from == 0 || from == -1 || to == 0 || to == -1 || name == nullptr || *name == '\0';
}

stv::In i(int32_t v) { return stv::In::integer(v); }

// The count of the existence test: 1 present, 0 absent, -1 failed.
int exists(CVID from, const char* name, CVID to) {
    const char* fn = "dbre_relate_exists";
    if (!ready(kExists, fn)) return -1;
    const stv::In in[] = {i(from), i(to), stv::In::varchar(name)};
    dbstmt::trace(fn, kExists.sql, in);
    stv::Row row;
    const bool ok = dbad_retry_locked("dbre_relate_exists()",
                                      [&] { return stv::execute_into(kExists.name, in, row); });
    // A "no row" status is an answer, not an error: it counts as absent and nothing is reported.
    // Other failures are reported here, so callers of exists() need not report them again.
    if (!ok) {
        if (stv::status().sqlcode == stv::code::NoRow) return 0;
        dbad_sqlerr(fn);
        return -1;
    }
    return !row.is_null(0) && row.integer(0) > 0 ? 1 : 0;
}

}  // namespace

// Folds a failed test (-1) into 0. Code that must tell "absent" from "could not look", as
// dbre_relate_create must, calls exists() directly.
int dbre_relate_exists(CVID from, const char* name, CVID to) {
    if (guarded(from, name, to)) return 0;
    return exists(from, name, to) == 1;
}

int dbre_relation_create_time(CVID from, const char* name, CVID to, int32_t* create_time) {
    if (guarded(from, name, to)) return 0;
    const char* fn = "dbre_relation_create_time";
    if (!ready(kCreateTime, fn)) return 0;
    const stv::In in[] = {i(from), i(to), stv::In::varchar(name)};
    dbstmt::trace(fn, kCreateTime.sql, in);
    stv::Row row;
    // A missing row, a NULL time and a failed select all give 0 and leave *create_time untouched.
    // select_into has already reported a failure, so none is reported here.
    if (dbstmt::select_into(kCreateTime.name, in, row, fn) != One::Row || row.is_null(0)) return 0;
    // A caller may pass null to learn only whether a time is set.
    if (create_time != nullptr) *create_time = row.integer(0);
    return 1;
}

int dbre_set_relation_create_time(CVID from, const char* name, CVID to, int32_t create_time) {
    VRX_ASSERT(dbt_intransac());
    const char* fn = "dbre_set_relation_create_time";
    // The order follows the '?' marks of the update: the new time first, then the three key
    // columns.
    const stv::In in[] = {i(create_time), i(from), i(to), stv::In::varchar(name ? name : "")};
    dbstmt::trace(fn, kSetCreateTime, in);
    if (!stv::execute_static(kSetCreateTime, in)) {
        dbad_sqlerr(fn);
        return 0;
    }
    return 1;
}

int dbre_relate_create(CVID from, const char* name, CVID to) {
    if (guarded(from, name, to)) return 0;
    VRX_ASSERT(dbt_intransac());
    const char* fn = "dbre_relate_create";
    // Taken once before the loop, so each round tries to insert the same time.
    const int32_t now = static_cast<int32_t>(dbi_now());
    if (!ready(kInsert, fn)) return 0;
    // Each round looks first and inserts only when the row is absent. If another session inserts
    // between the two steps, the insert fails with a duplicate key and the next round normally
    // finds that row and returns 1. The bound keeps a row that is repeatedly inserted and deleted
    // elsewhere from holding the caller here for good.
    for (int round = 0; round < kCreateRounds; ++round) {
        const int found = exists(from, name, to);
        if (found == 1) return 1;
        // exists() has already reported the failure; going on to insert without an answer would
        // only hide it.
        if (found < 0) return 0;
        // The line is built by hand with the values in place, and snprintf cuts it at 159
        // characters; only the trace is shortened, the insert binds the full name.
        if (dbi_state().trace) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "insert into relate (from_cv, to_cv, name, create_time) values (%d, %d, "
                          "%s, %d)",
                          from, to, name, now);
            dbad_trace(fn, line);
        }
        const stv::In in[] = {i(from), i(to), stv::In::varchar(name), i(now)};
        if (stv::execute(kInsert.name, in)) return 1;
        // Another session inserted it meanwhile: look again.
        if (dbad_dup_key()) continue;
        dbad_sqlerr(fn);
        return 0;
    }
    return 0;
}

int dbre_relate(CVID from, const char* name, CVID to) {
    // A failed test also reads as "not there", in which case dbre_relate_create looks again itself
    // before it inserts.
    if (dbre_relate_exists(from, name, to)) return 1;
    return dbre_relate_create(from, name, to);
}

int dbre_unrelate(CVID from, const char* name, CVID to) {
    VRX_ASSERT(dbt_intransac());
    const char* fn = "dbre_unrelate";
    if (!ready(kUnrelate, fn)) return 0;
    // A null name is bound as an empty text, so the statement gets a text value in every case.
    const stv::In in[] = {i(from), i(to), stv::In::varchar(name ? name : "")};
    dbstmt::trace(fn, kUnrelate.sql, in);
    if (!dbad_retry_locked("dbre_unrelate()", [&] { return stv::execute(kUnrelate.name, in); })) {
        dbad_sqlerr(fn);
        return 0;
    }
    return 1;
}

int dbre_unrelate_all(CVID object) {
    VRX_ASSERT(dbt_intransac());
    const char* fn = "dbre_unrelate_all";
    if (!ready(kUnrelateAll, fn)) return 0;
    const stv::In in[] = {i(object), i(object)};
    dbstmt::trace(fn, kUnrelateAll.sql, in);
    if (!stv::execute(kUnrelateAll.name, in)) {
        dbad_sqlerr(fn);
        return 0;
    }
    // Reached only after the delete succeeded, so a failed delete leaves the modify time alone.
    return dbi_touch_modify_time(object);
}

CVID* dbre_related_cvs(CVID object, const char* name, int direction, MTXID mtx) {
    VRX_ASSERT(mtx != MTXID_BAD);
    // Direction picks which column is matched and which is returned. For a row from 10 to 20,
    // object 10 with direction 1 yields 20, and object 20 with direction 0 yields 10.
    const char* sql = direction != 0 ? kRelatedTo : kRelatedFrom;
    const stv::In in[] = {i(object), stv::In::varchar(name ? name : "")};
    dbstmt::trace("dbre_related_cvs", sql, in);
    return dbad_fetch_entids(sql, in, mtx);
}

// Builds two allocations in mtx: one block with all the names back to back, and the list of
// pointers into it. The names cannot be freed one by one, and freeing the list alone leaves the
// block in place.
char** dbre_relationships(CVID object, MTXID mtx) {
    VRX_ASSERT(mtx != MTXID_BAD);
    const char* fn = "dbre_relationships";
    auto empty = [&] { return dbad_empty_strs(mtx); };
    if (!ready(kNames, fn)) return empty();
    const stv::In in[] = {i(object), i(object)};
    dbstmt::trace(fn, kNames.sql, in);
    if (!stv::open(kNames.cursor, in)) {
        dbad_sqlerr(fn);
        return empty();
    }
    // The names go into one block that grows by a quarter; they are kept by
    // offset until the block stops moving.
    size_t cap = 256;
    auto* block = static_cast<char*>(mtx_alloc(mtx, cap));
    size_t used = 0;
    std::vector<size_t> offs;
    bool good = block != nullptr;
    stv::Row row;
    while (good && stv::fetch(kNames.cursor, row)) {
        const std::string_view v = row.is_null(0) ? std::string_view() : row.bytes(0);
        // The 1 is the terminating zero. With 250 bytes used, a name of 49 needs 300, so the block
        // goes from 256 to 320 (256 + 64) in one step of the loop below.
        if (used + v.size() + 1 > cap) {
            size_t grown = cap;
            while (used + v.size() + 1 > grown) grown += grown / 4;
            auto* more = static_cast<char*>(mtx_realloc(mtx, block, grown));
            // The old block is still held in `block` and is freed further down, after the cursor
            // has been closed.
            if (more == nullptr) {
                good = false;
                break;
            }
            block = more;
            cap = grown;
        }
        if (!v.empty()) std::memcpy(block + used, v.data(), v.size());
        block[used + v.size()] = '\0';
        offs.push_back(used);
        used += v.size() + 1;
    }
    // fetch returns false both at the end of the rows and on an error; the status tells them
    // apart. Without this test a broken read would pass for a short but complete list.
    if (good && stv::status().sqlcode != stv::code::NoRow) {
        dbad_sqlerr(fn);
        good = false;
    }
    // A failed close is reported, but the names already read are still returned.
    if (!stv::close(kNames.cursor)) dbad_sqlerr("dbre_relnames_sqlerr");
    auto** list =
        good ? static_cast<char**>(mtx_alloc(mtx, (offs.size() + 1) * sizeof(char*))) : nullptr;
    if (list == nullptr) {
        if (block != nullptr) mtx_free(mtx, block);
        return empty();
    }
    // The block no longer moves, so the offsets can now become pointers.
    for (size_t k = 0; k < offs.size(); ++k) list[k] = block + offs[k];
    list[offs.size()] = nullptr;
    return list;
}

// Each condition brings its own " and", and the surplus is cut at the end. The order from, to,
// name is also the order in which dbre_query_relationships binds its values; change both together.
std::string dbre_query_text(CVID from, CVID to, const char* name) {
    std::string text = "select from_cv, to_cv, name from relate where";
    if (from != 0) text += " from_cv = ? and";
    if (to != 0) text += " to_cv = ? and";
    if (name != nullptr && *name != '\0') text += " name = ?";
    auto drop = [&](std::string_view suffix) {
        if (text.size() >= suffix.size() &&
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            text.resize(text.size() - suffix.size());
        }
    };
    // " and" has to go before " where". With only from given, the text ends in "from_cv = ? and"
    // and loses the " and"; with no condition at all it ends in " where", which the second call
    // removes, leaving a select of every row.
    drop(" and");
    drop(" where");
    return text;
}

char** dbre_query_relationships(CVID from, CVID to, const char* name, MTXID mtx) {
    auto& s = rs();
    const char* fn = "dbre_query_relationships";
    const std::string text = dbre_query_text(from, to, name);
    std::vector<stv::In> in;
    if (from != 0) in.push_back(i(from));
    if (to != 0) in.push_back(i(to));
    if (name != nullptr && *name != '\0') in.push_back(stv::In::varchar(name));
    dbstmt::trace(fn, text, in);
    // The statement is kept between calls and prepared again only when the set of conditions
    // changes. Queries for from 5 and then from 6 share one text and differ only in the bound
    // value; adding a name changes the text and replaces the statement.
    if (!s.query_prepared || text != s.query_text) {
        if (s.query_prepared && !stv::free_statement(kQueryStmt))
            dbad_sqlerr("dbre_free_relate_qid");
        // Cleared before the prepare, so a failure below leaves the state saying that nothing is
        // prepared and the next call starts afresh.
        s.query_prepared = false;
        s.query_text.clear();
        if (!stv::prepare(kQueryStmt, text)) {
            dbad_sqlerr(fn);
            return nullptr;
        }
        if (!stv::declare(kQueryCursor, kQueryStmt)) {
            dbad_sqlerr(fn);
            // The prepare succeeded but the state does not record it, so the statement is released
            // here to free its name for the next try.
            stv::free_statement(kQueryStmt);
            return nullptr;
        }
        s.query_prepared = true;
        s.query_text = text;
    }
    if (!stv::open(kQueryCursor, in)) {
        dbad_sqlerr(fn);
        return nullptr;
    }
    // The previous result kept by the store ends here, even when this caller brings an mtx of its
    // own. A call that fails before this point leaves that result valid.
    if (s.query_mtx != MTXID_BAD) mtx_close(s.query_mtx);
    s.query_mtx = MTXID_BAD;
    if (mtx == MTXID_BAD) {
        s.query_mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
        mtx = s.query_mtx;
        if (mtx == MTXID_BAD) {
            // The cursor is already open at this point and has to be closed on this way out too.
            stv::close(kQueryCursor);
            return nullptr;
        }
    }
    size_t cap = 1024;
    auto** list = static_cast<char**>(mtx_alloc(mtx, cap * sizeof(char*)));
    size_t n = 0;
    bool good = list != nullptr;
    // Does not check the list's capacity: the loop makes room for a whole row first. `size` must
    // be at least v.size() + 1.
    auto add = [&](std::string_view v, size_t size) {
        char* t = static_cast<char*>(mtx_alloc(mtx, size));
        if (t == nullptr) return false;
        if (!v.empty()) std::memcpy(t, v.data(), v.size());
        t[v.size()] = '\0';
        list[n++] = t;
        return true;
    };
    stv::Row row;
    while (good && stv::fetch(kQueryCursor, row)) {
        // A row needs three entries, and the fourth is kept for the closing null. At cap 1024 the
        // list grows to 1536 once n is 1023; with n at 1020 the row still fits and leaves slot
        // 1023 for the null.
        if (cap - n < 4) {
            const size_t grown = cap + cap / 2;
            auto** more = static_cast<char**>(mtx_realloc(mtx, list, grown * sizeof(char*)));
            if (more == nullptr) {
                good = false;
                break;
            }
            list = more;
            cap = grown;
        }
        char num[16];
        // The longest value, "-2147483648", takes 11 characters and a zero, so 16 bytes hold any
        // id and snprintf never cuts it. A NULL id shows as "0".
        const int a = std::snprintf(num, sizeof num, "%d", row.is_null(0) ? 0 : row.integer(0));
        good = add(std::string_view(num, static_cast<size_t>(a)), 16);
        const int b = std::snprintf(num, sizeof num, "%d", row.is_null(1) ? 0 : row.integer(1));
        good = good && add(std::string_view(num, static_cast<size_t>(b)), 16);
        const std::string_view nm = row.is_null(2) ? std::string_view() : row.bytes(2);
        good = good && add(nm, nm.size() + 1);
    }
    if (good && stv::status().sqlcode != stv::code::NoRow) {
        dbad_sqlerr(fn);
        good = false;
    }
    // Closed on success and failure alike, since the cursor stays declared and the next call with
    // the same text opens it again.
    stv::close(kQueryCursor);
    if (!good) return nullptr;
    list[n] = nullptr;
    auto** exact = static_cast<char**>(mtx_realloc(mtx, list, (n + 1) * sizeof(char*)));
    // Cutting to size only saves memory; when it fails, the larger list is returned as it is.
    return exact ? exact : list;
}

// The arguments change places: (20, 10) stores a row from 10 to 20, which reads "20 is a successor
// of 10".
int dbre_relate_successor(CVID later, CVID earlier) {
    return dbre_relate(earlier, kSuccessor, later);
}

int dbre_create_successor(CVID later, CVID earlier) {
    return dbre_relate_create(earlier, kSuccessor, later);
}

int dbre_unrelate_successor(CVID later, CVID earlier) {
    return dbre_unrelate(earlier, kSuccessor, later);
}

CVID* dbre_successors(CVID object, MTXID mtx) {
    return dbre_related_cvs(object, kSuccessor, 1, mtx);
}

CVID* dbre_predecessors(CVID object, MTXID mtx) {
    return dbre_related_cvs(object, kSuccessor, 0, mtx);
}

namespace {

// Breadth first over one-step successor answers. With target given, stops
// (true) as soon as an answer holds it. The list lives in mtx.
struct Walk {
    explicit Walk(MTXID m) : mtx(m) {}
    MTXID mtx;
    CVID* list = nullptr;
    size_t cap = 0;
    size_t n = 0;
    // Holds the ids in `list` for a quick lookup; push() adds to both, so the two stay in step.
    std::unordered_set<CVID> seen;

    // Growing while n + 2 >= cap leaves at least one free slot after each push, and closure()
    // writes its ending 0 there without a check. The first growth comes at n = 1022, from 1024 to
    // 1536. The caller tests `seen` first; push itself accepts duplicates. On failure the old list
    // stays in place for the caller to free.
    bool push(CVID id) {
        if (n + 2 >= cap) {
            const size_t grown = cap + cap / 2;
            auto* more = static_cast<CVID*>(mtx_realloc(mtx, list, grown * sizeof(CVID)));
            if (more == nullptr) return false;
            list = more;
            cap = grown;
        }
        list[n++] = id;
        seen.insert(id);
        return true;
    }
};

// 1 target found, 0 walked to the end, -1 out of memory.
int walk(Walk& w, CVID start, int direction, CVID target) {
    w.cap = 1024;
    w.list = static_cast<CVID*>(mtx_alloc(w.mtx, w.cap * sizeof(CVID)));
    if (w.list == nullptr || !w.push(start)) return -1;
    // The one-step answers go to the store's own context and are freed after each round, so the
    // caller's mtx receives nothing but the growing list.
    const MTXID scratch = store_mtx();
    if (scratch == MTXID_BAD) return -1;
    // The list is result and work queue in one: w.n grows while k moves along it. With links 1 to
    // 2, 1 to 3, 2 to 4 and 3 to 4 it becomes 1, 2, 3, 4, with 4 added once. Since ids already
    // seen are not added again, a cycle ends the walk as well.
    for (size_t k = 0; k < w.n; ++k) {
        CVID* step = dbre_related_cvs(w.list[k], kSuccessor, direction, scratch);
        if (step == nullptr) return -1;
        int result = 0;
        for (const CVID* p = step; *p != 0 && result == 0; ++p) {
            // The target is compared before `seen` is consulted. The start is already in `seen`,
            // so this order is what lets a walk find its own start again through a cycle. Target 0
            // means there is none.
            if (target != 0 && *p == target)
                result = 1;
            else if (w.seen.find(*p) == w.seen.end() && !w.push(*p))
                result = -1;
        }
        // Freed before the result is looked at, so the early return does not leave the answer
        // behind in the long-lived context.
        mtx_free(scratch, step);
        if (result != 0) return result;
    }
    return 0;
}

CVID* closure(CVID object, int direction, MTXID mtx) {
    VRX_ASSERT(mtx != MTXID_BAD);
    Walk w(mtx);
    // Walk has no destructor that frees the list, so each user of walk() has to free it or hand it
    // on. A partial list is dropped here in favour of the empty one.
    if (walk(w, object, direction, 0) < 0) {
        if (w.list != nullptr) mtx_free(mtx, w.list);
        return dbad_empty_idlist(mtx);
    }
    w.list[w.n] = 0;
    auto* exact = static_cast<CVID*>(mtx_realloc(mtx, w.list, (w.n + 1) * sizeof(CVID)));
    return exact ? exact : w.list;
}

}  // namespace

CVID* dbre_all_successors(CVID object, MTXID mtx) { return closure(object, 1, mtx); }

CVID* dbre_all_predecessors(CVID object, MTXID mtx) { return closure(object, 0, mtx); }

int dbre_is_successor(CVID a, CVID b, MTXID mtx) {
    // Besides refusing empty ids, this keeps b = 0 away from walk(), where it would mean "no
    // target".
    if (a == 0 || b == 0) return 0;
    VRX_ASSERT(mtx != MTXID_BAD);
    Walk w(mtx);
    const int r = walk(w, a, 1, b);
    if (w.list != nullptr) mtx_free(mtx, w.list);
    // A walk that failed (-1) gives false, the same as one that reached the end without finding b.
    return r == 1;
}

// Forgets what was prepared and opened, so the next use of each statement prepares it again and
// store_mtx() opens a new context.
void dbre_reset_for_tests() { rs() = DbreState{}; }
