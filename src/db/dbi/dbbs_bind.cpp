// Bindings: bind and unbind a child at a site of a project, rebind, the
// binding lists of a project, of one parent and of a subtree, the bulk
// insert through an insert cursor, and the bind, sync and work-area times.
#define VRX_MODULE_PATH "src/dbi/dbbs"
#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver_struct.h"
#include "db/dbi/dbad.h"
#include "db/dbi/dbbs_priv.h"
#include "db/dbi/dbt.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"

namespace {

using dbstmt::One;

// Copies the values into a vector so that the trace and the execute see the same list. True means
// that the statement executed; the number of rows it touched is not looked at, so the callers' 1
// does not prove that a binding existed.
bool run(const dbstmt::Stmt& st, std::initializer_list<stv::In> values, const char* fn) {
    if (!dbbs_ready(st, fn)) return false;
    const std::vector<stv::In> in(values);
    dbstmt::trace(fn, st.sql, in);
    if (!stv::execute(st.name, in)) {
        dbad_sqlerr(fn);
        return false;
    }
    return true;
}

// Keeps three outcomes apart: Failed, including a statement that could not be prepared, NoRow and
// Row. The row may be used only after Row.
One read(const dbstmt::Stmt& st, std::initializer_list<stv::In> values, stv::Row& row,
         const char* fn) {
    if (!dbbs_ready(st, fn)) return One::Failed;
    const std::vector<stv::In> in(values);
    dbstmt::trace(fn, st.sql, in);
    return dbstmt::select_into(st.name, in, row, fn);
}

stv::In i(int32_t v) { return stv::In::integer(v); }

// A growing BINDREC list in a context; grows by half when the count reaches
// capacity - slack, so the end record always has room.
struct BindList {
    // Slack is the number of records kept free at the end and must be at least 1 for finish.
    BindList(MTXID m, int s) : mtx(m), slack(s) {}
    MTXID mtx;
    BINDREC* recs = nullptr;
    int cap = 0;
    int n = 0;
    int slack;

    // The first capacity must be at least 2, since growth adds cap / 2 and a capacity of 1 would
    // stay 1.
    bool start(int first) {
        recs = static_cast<BINDREC*>(mtx_alloc(mtx, static_cast<size_t>(first) * sizeof(BINDREC)));
        cap = recs ? first : 0;
        return recs != nullptr;
    }
    bool add(const BINDREC& r) {
        // With capacity 100 and slack 1, the record that finds n at 99 first grows the list to
        // 150; with 256 and slack 2, growth to 384 comes at n 254.
        if (n >= cap - slack) {
            const int grown = cap + cap / 2;
            auto* more = static_cast<BINDREC*>(
                mtx_realloc(mtx, recs, static_cast<size_t>(grown) * sizeof(BINDREC)));
            // The old pointer and capacity stay in place on failure, so the caller can still drop
            // the list or keep it for reuse.
            if (more == nullptr) return false;
            recs = more;
            cap = grown;
        }
        recs[n++] = r;
        return true;
    }
    // The end record is not counted in n, so a later add would overwrite it.
    BINDREC* finish() {
        recs[n] = BINDREC{0, 0, 0, 0};
        return recs;
    }
    void drop() {
        if (recs != nullptr) mtx_free(mtx, recs);
        recs = nullptr;
    }
};

// A null column reads as 0, so callers that must tell null from 0 test is_null themselves.
int32_t col(const stv::Row& row, int c) { return row.is_null(c) ? 0 : row.integer(c); }

// Reads every row of an open cursor of three columns (site, other, time).
bool read_rows(const char* cursor, std::vector<std::array<int32_t, 3>>& out, const char* fn) {
    stv::Row row;
    while (stv::fetch(cursor, row)) out.push_back({col(row, 0), col(row, 1), col(row, 2)});
    // Fetch returns false both at the end of the rows and on an error; only the status tells them
    // apart, and it is read before close so that it still belongs to the last fetch.
    const bool good = stv::status().sqlcode == stv::code::NoRow;
    if (!good) dbad_sqlerr(fn);
    stv::close(cursor);
    return good;
}

// After true the caller has to close the cursor on every path; after false there is nothing to
// close.
bool open_cursor(const dbstmt::Stmt& st, std::initializer_list<stv::In> values, const char* fn) {
    if (!dbbs_ready(st, fn)) return false;
    const std::vector<stv::In> in(values);
    dbstmt::trace(fn, st.sql, in);
    if (!stv::open(st.cursor, in)) {
        dbad_sqlerr(fn);
        return false;
    }
    return true;
}

}  // namespace

int dbbs_bind(BSID site, CVID project, CVID parent, CVID child) {
    VRX_ASSERT(dbt_intransac());
    const int32_t now = static_cast<int32_t>(dbi_now());
    // Values are matched by position, project before site, the reverse of this function's
    // parameters. All are 32-bit integers, so the compiler would not notice a swap.
    return run(dbbs_sql::kBind, {i(project), i(site), i(parent), i(child), i(now)}, "dbbs_bind");
}

int dbbs_unbind(BSID site, CVID project) {
    VRX_ASSERT(dbt_intransac());
    return run(dbbs_sql::kUnbind, {i(project), i(site)}, "dbbs_unbind");
}

int dbbs_update_binding_child(CVID project, BSID site, CVID child) {
    VRX_ASSERT(dbt_intransac());
    const int32_t now = static_cast<int32_t>(dbi_now());
    // The new values come first and the key, project and site, last. Rebinding also stamps the
    // current time.
    return run(dbbs_sql::kUpdateChild, {i(child), i(now), i(project), i(site)},
               "dbbs_update_binding_child");
}

// The row is found by the old site, while new_site is one of the values written. The time comes
// from the caller, not from the clock as in dbbs_update_binding_child.
int dbbs_update_binding_parent(CVID project, BSID site, CVID new_parent, BSID new_site,
                               int32_t create_time) {
    VRX_ASSERT(dbt_intransac());
    return run(dbbs_sql::kUpdateParent,
               {i(new_parent), i(new_site), i(create_time), i(project), i(site)},
               "dbbs_update_binding_parent");
}

CVID dbbs_bound_child(BSID site, CVID project) { return dbcv_bound_child(project, site); }

CVID* dbbs_bound_asms(BSID site, MTXID mtx) {
    VRX_ASSERT(mtx != MTXID_BAD);
    const stv::In in[] = {i(site)};
    dbstmt::trace("dbbs_bound_asms", dbbs_sql::kBoundAsms, in);
    // This statement is plain SQL text rather than a prepared Stmt, so dbbs_ready is not involved.
    return dbad_fetch_entids(dbbs_sql::kBoundAsms, in, mtx);
}

int dbbs_is_bound(BSID site, CVID project) {
    stv::Row row;
    // A failed read gives 0 as well, the same answer as an unbound site.
    if (read(dbbs_sql::kIsBound, {i(project), i(site)}, row, "dbbs_is_bound") != One::Row) return 0;
    return col(row, 0) > 0;
}

BINDREC* dbbs_bindings(CVID project, int sorted) {
    auto& s = dbbs_state();
    const char* fn = "dbbs_bindings";
    if (s.bind_mtx == MTXID_BAD) s.bind_mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (s.bind_mtx == MTXID_BAD) return nullptr;
    if (!open_cursor(dbbs_sql::kBindings, {i(project)}, fn)) return nullptr;
    BindList list(s.bind_mtx, 1);
    if (s.bindings == nullptr) {
        if (!list.start(100)) {
            stv::close(dbbs_sql::kBindings.cursor);
            return nullptr;
        }
    } else {
        // Reuses the block of the previous call with n back at 0, so a list handed out earlier is
        // overwritten from its first record.
        list.recs = s.bindings;
        list.cap = s.bindings_cap;
    }
    stv::Row row;
    bool good = true;
    while (good && stv::fetch(dbbs_sql::kBindings.cursor, row)) {
        // The cursor delivers site, parent, child, time; the record wants parent, child, site,
        // time.
        good = list.add(BINDREC{col(row, 1), col(row, 2), col(row, 0), col(row, 3)});
    }
    if (good && stv::status().sqlcode != stv::code::NoRow) {
        dbad_sqlerr(fn);
        good = false;
    }
    stv::close(dbbs_sql::kBindings.cursor);
    // Stored back even when the read failed, because growing may have moved the block and the
    // state would otherwise keep a stale pointer.
    s.bindings = list.recs;
    s.bindings_cap = list.cap;
    if (!good) return nullptr;
    list.finish();
    if (sorted) {
        // Only the n real records are sorted, so the end record stays last. The order among
        // bindings of one parent is unspecified, as std::sort is not stable.
        std::sort(list.recs, list.recs + list.n,
                  [](const BINDREC& a, const BINDREC& b) { return a.parent < b.parent; });
    }
    return list.recs;
}

int dbbs_bindings_capacity() { return dbbs_state().bindings_cap; }

BINDREC* dbbs_cv_bindings(MTXID mtx, CVID project, CVID parent) {
    VRX_ASSERT(mtx != MTXID_BAD);
    const char* fn = "dbbs_cv_bindings";
    if (!open_cursor(dbbs_sql::kCvBindings, {i(project), i(parent)}, fn)) return nullptr;
    BindList list(mtx, 1);
    if (!list.start(256)) {
        stv::close(dbbs_sql::kCvBindings.cursor);
        return nullptr;
    }
    stv::Row row;
    bool good = true;
    while (good && stv::fetch(dbbs_sql::kCvBindings.cursor, row)) {
        // The parent is taken from the argument; the cursor returns only site, child and time.
        good = list.add(BINDREC{parent, col(row, 1), col(row, 0), col(row, 2)});
    }
    if (good && stv::status().sqlcode != stv::code::NoRow) {
        dbad_sqlerr(fn);
        good = false;
    }
    stv::close(dbbs_sql::kCvBindings.cursor);
    if (!good) {
        // Unlike the shared array of dbbs_bindings, this block belongs to the caller's context and
        // is freed on failure.
        list.drop();
        return nullptr;
    }
    return list.finish();
}

BINDREC* dbbs_subtree_bindings(MTXID mtx, CVID project, CVID object) {
    VRX_ASSERT(mtx != MTXID_BAD);
    // For the root the result is the process-wide array, not memory in mtx: the caller must not
    // free it through mtx, and the next dbbs_bindings call overwrites it.
    if (object != 0 && dbcv_asm_root(project) == object) return dbbs_bindings(project, 0);
    BindList list(mtx, 2);
    if (!list.start(256)) return nullptr;
    // The child each site is bound to so far in the walk.
    std::unordered_map<BSID, CVID> site_child;
    // Depth first: a parent's bindings are added, then its new children are
    // walked in the order found. Children are remembered only when their
    // binding is new, so a cyclic binding ends.
    std::vector<CVID> pending{object};
    const char* fn = "dbbs_fetch_bindings_chd";
    while (!pending.empty()) {
        const CVID parent = pending.back();
        pending.pop_back();
        std::vector<std::array<int32_t, 3>> rows;
        // All rows are read and the cursor closed before the walk goes on, since the same cursor
        // is opened again for the next parent.
        if (!open_cursor(dbbs_sql::kSubChildren, {i(project), i(parent)}, fn) ||
            !read_rows(dbbs_sql::kSubChildren.cursor, rows, fn)) {
            list.drop();
            return nullptr;
        }
        std::vector<CVID> children;
        for (const auto& r : rows) {
            auto seen = site_child.find(r[0]);
            if (seen != site_child.end()) {
                // Say 10 binds 20 at site 5 and 20 binds 10 at site 6. When 10 is walked again,
                // site 5 with child 20 is already known, nothing is pushed and the walk ends.
                if (seen->second == r[1]) continue;
                emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14800);
                list.drop();
                return nullptr;
            }
            site_child.emplace(r[0], r[1]);
            if (!list.add(BINDREC{parent, r[1], r[0], r[2]})) {
                list.drop();
                return nullptr;
            }
            children.push_back(r[1]);
        }
        // Pushed in reverse because pending is popped from the back: children found as 20, 30 are
        // stored as 30, 20, and 20 is walked first.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    std::vector<std::array<int32_t, 3>> ups;
    const char* fn_par = "dbbs_fetch_bindings_par";
    if (!open_cursor(dbbs_sql::kSubParents, {i(project), i(object)}, fn_par) ||
        !read_rows(dbbs_sql::kSubParents.cursor, ups, fn_par)) {
        list.drop();
        return nullptr;
    }
    for (const auto& r : ups) {
        // Here the second column is the parent and object is the child, the opposite of the rows
        // in the walk above.
        if (!list.add(BINDREC{r[1], object, r[0], r[2]})) {
            list.drop();
            return nullptr;
        }
    }
    return list.finish();
}

int dbbs_put_bindings(CVID project, const BINDREC* list) {
    VRX_ASSERT(dbt_intransac());
    DBAD_CHECK_PTR(list);
    using dbbs_sql::kPutBindings;
    const char* fn = "dbbs_put_bindings";
    if (!dbbs_ready(kPutBindings, fn)) return 0;
    if (!stv::open(kPutBindings.cursor)) {
        dbad_sqlerr(fn);
        return 0;
    }
    // Parent 0 ends the list, so a list without an end record would be read past its end. An empty
    // list still opens and closes the cursor and returns 1.
    for (const BINDREC* r = list; r->parent != 0; ++r) {
        const stv::In in[] = {i(project), i(r->bsite), i(r->parent), i(r->child),
                              i(r->create_time)};
        dbstmt::trace(fn, kPutBindings.sql, in);
        if (!stv::put(kPutBindings.cursor, in)) {
            dbad_sqlerr(fn);
            stv::close(kPutBindings.cursor);
            // Rows put before the failure are not undone here; that is left to the caller's
            // transaction.
            return 0;
        }
    }
    // An insert cursor may buffer rows until it is closed, so an insert error can first appear
    // here and the result of close decides success.
    if (!stv::close(kPutBindings.cursor)) {
        dbad_sqlerr(fn);
        return 0;
    }
    return 1;
}

int32_t dbbs_get_bind_time(BSID site, CVID project) {
    stv::Row row;
    // A failed read, a missing row and a null time all give 0.
    if (read(dbbs_sql::kGetBindTime, {i(project), i(site)}, row, "dbbs_get_bind_time") !=
        One::Row) {
        return 0;
    }
    return col(row, 0);
}

int dbbs_set_bind_time(BSID site, CVID project, int32_t t) {
    return run(dbbs_sql::kSetBindTime, {i(t), i(project), i(site)}, "dbbs_set_bind_time");
}

namespace {

// Missing data is reported by message: 14803 when there is no row, null_msg when the row exists
// but its time is null. A stored 0, as dbbs_put_bindings leaves it, is a valid answer and differs
// from -1.
int32_t get_time(const dbstmt::Stmt& st, BSID site, CVID project, int32_t null_msg,
                 const char* fn) {
    stv::Row row;
    switch (read(st, {i(project), i(site)}, row, fn)) {
        case One::Failed:
            // No message is pushed here, as a failed read is not the same as a missing binding.
            return -1;
        case One::NoRow:
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14803);
            return -1;
        case One::Row:
            break;
    }
    if (row.is_null(0)) {
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, null_msg);
        return -1;
    }
    return row.integer(0);
}

}  // namespace

int32_t dbbs_get_sync_time(BSID site, CVID project) {
    return get_time(dbbs_sql::kGetSyncTime, site, project, 14805, "dbbs_get_sync_time");
}

int dbbs_set_sync_time(BSID site, CVID project, int32_t t) {
    // The time goes first and the key after it, in the order project, site.
    return run(dbbs_sql::kSetSyncTime, {i(t), i(project), i(site)}, "dbbs_set_sync_time");
}

int32_t dbbs_get_wa_time(BSID site, CVID project) {
    return get_time(dbbs_sql::kGetWaTime, site, project, 14804, "dbbs_get_wa_time");
}

int dbbs_set_wa_time(BSID site, CVID project, int32_t t) {
    return run(dbbs_sql::kSetWaTime, {i(t), i(project), i(site)}, "dbbs_set_wa_time");
}
