// Binding sites: creation and deletion, the owner's linked list through
// has_next_bs (link before a site, unlink, move), the predecessor and last
// site, and the lists of an owner's sites and of sites by descriptor.
//
// Every write of has_next_bs drops the cache record of the site written,
// so a later dbbs_next reads the new order.
#define VRX_MODULE_PATH "src/dbi/dbbs"
#include <cstring>
#include <string>
#include <vector>

#include "db/dbi/db_admin.h"
#include "db/dbi/dbad.h"
#include "db/dbi/dbbs_priv.h"
#include "db/dbi/dbt.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"

namespace {

using dbstmt::One;

// A statement text run once with its values: its first row's column 0.
One text_one(const char* sql, std::initializer_list<stv::In> values, int32_t& out, bool& null,
             const char* fn) {
    const std::vector<stv::In> in(values);
    dbstmt::trace(fn, sql, in);
    stv::Row row;
    if (!stv::select_one(sql, in, row)) {
        // A missing row is an ordinary answer and pushes no frame. Here and on failure out and
        // null are left untouched, which is why callers start them at 0 and true.
        if (stv::status().sqlcode == stv::code::NoRow) return One::NoRow;
        dbad_sqlerr(fn);
        return One::Failed;
    }
    null = row.is_null(0);
    out = null ? 0 : row.integer(0);
    return One::Row;
}

bool write_next(BSID site, int32_t next, const char* fn) {
    const stv::In in[] = {stv::In::integer(next), stv::In::integer(site)};
    dbstmt::trace(fn, dbbs_sql::kWriteNext, in);
    if (!stv::execute_static(dbbs_sql::kWriteNext, in)) {
        dbad_sqlerr(fn);
        return false;
    }
    // Reached only once the update has succeeded.
    dbbs_cache_drop(site);
    return true;
}

BSID insert_row(const dbstmt::Stmt& st, std::initializer_list<stv::In> values, const char* fn) {
    if (!dbbs_ready(st, fn)) return 0;
    const std::vector<stv::In> in(values);
    dbstmt::trace(fn, st.sql, in);
    if (!stv::execute(st.name, in)) {
        dbad_sqlerr(fn);
        return 0;
    }
    // The new row's id comes from the status of this execute, so no other statement may run in
    // between.
    return stv::status().second;
}

// A null pointer is stored as SQL null, while "" is stored as an empty string.
stv::In text_or_null(const char* t) {
    return t ? stv::In::varchar(t) : stv::In::null_of(stv::Type::Varchar);
}

}  // namespace

// The row is first written as the end of a list, then dbbs_insert links it in. If linking fails
// the row has already been inserted, and undoing it is left to the transaction.
BSID dbbs_create(CVID owner, CVID type, const char* tag, BSID next) {
    VRX_ASSERT(dbt_intransac());
    const BSID id = insert_row(dbbs_sql::kCreate,
                               {stv::In::integer(owner), stv::In::integer(type), text_or_null(tag),
                                stv::In::integer(dbbs_end_marker())},
                               "dbbs_create");
    if (id == 0) return 0;
    return dbbs_insert(id, next, owner) ? id : 0;
}

BSID dbbs_qcreate(CVID owner, CVID type, const char* tag, BSID next, const char* descriptor,
                  int relink) {
    VRX_ASSERT(dbt_intransac());
    // With relink 0 and a positive next, the row is written pointing straight at next and no other
    // site is changed, so linking a predecessor is up to the caller. Other combinations go through
    // dbbs_insert as in dbbs_create.
    const bool chain_given = relink == 0 && next > 0;
    const BSID id = insert_row(
        dbbs_sql::kQCreate,
        {stv::In::integer(owner), stv::In::integer(type), text_or_null(tag),
         stv::In::integer(chain_given ? next : dbbs_end_marker()), text_or_null(descriptor)},
        "dbbs_qcreate");
    if (id == 0) return 0;
    if (chain_given) return id;
    return dbbs_insert(id, next, owner) ? id : 0;
}

// Inserting 30 before 20 in the list 10, 20 writes 30 to 20 and then 10 to 30. With next 0 the
// site goes to the end: 30 gets the end marker and 20 is pointed at 30.
int dbbs_insert(BSID site, BSID next, CVID owner) {
    VRX_ASSERT(dbt_intransac());
    const char* fn = "dbbs_insert";
    // A site cannot precede itself, so that request also means the end of the list.
    if (next == 0 || next == site) next = dbbs_end_marker();
    if (next < 0) {
        int32_t cur = 0;
        bool null = true;
        // Reading the link first detects a site that does not exist and saves the write when it
        // already holds an end marker, which is negative.
        switch (text_one(dbbs_sql::kReadNext, {stv::In::integer(site)}, cur, null, fn)) {
            case One::Failed:
                return 0;
            case One::NoRow:
                emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14802, {site});
                return 0;
            case One::Row:
                break;
        }
        if (null || cur >= 0) {
            if (!write_next(site, next, fn)) return 0;
        }
    } else if (!write_next(site, next, fn)) {
        return 0;
    }
    int32_t pred = 0;
    bool null = true;
    // By now the site itself carries the link being searched for, so its id is passed along to
    // keep it from being found as its own predecessor.
    const One found =
        next < 0
            ? text_one(dbbs_sql::kLastNotSelf, {stv::In::integer(owner), stv::In::integer(site)},
                       pred, null, fn)
            : text_one(dbbs_sql::kPointsToNotSelf,
                       {stv::In::integer(owner), stv::In::integer(next), stv::In::integer(site)},
                       pred, null, fn);
    if (found == One::Failed) return 0;
    // Without a predecessor the site becomes the first of the list and nothing else needs
    // changing.
    if (found == One::Row && !null && pred != 0) {
        if (!write_next(pred, site, fn)) return 0;
    }
    return 1;
}

// Unlinks without deleting the row. Removing 20 from 10, 20, 30 points 10 at 30 and gives 20 the
// end marker. The site's link must be read before it is reset, or the rest of the list would be
// lost. A first site has no predecessor, so only its own link changes.
int dbbs_remove(BSID site) {
    VRX_ASSERT(dbt_intransac());
    const char* fn = "dbbs_remove";
    int32_t pred = 0;
    bool null = true;
    const One found = text_one(dbbs_sql::kPointsTo, {stv::In::integer(site)}, pred, null, fn);
    if (found == One::Failed) return 0;
    if (found == One::Row && !null && pred != 0) {
        int32_t next = 0;
        bool next_null = true;
        const One r = text_one(dbbs_sql::kReadNext, {stv::In::integer(site)}, next, next_null, fn);
        if (r == One::Failed) return 0;
        // A missing row or a null link counts as the end of the list.
        if (r == One::NoRow || next_null) next = dbbs_end_marker();
        if (!write_next(pred, next, fn)) return 0;
    }
    return write_next(site, dbbs_end_marker(), fn) ? 1 : 0;
}

int dbbs_delete(BSID site) {
    VRX_ASSERT(dbt_intransac());
    // Unlinking comes first because the link to the following site is read from the row about to
    // be deleted.
    if (!dbbs_remove(site)) return 0;
    const char* fn = "dbbs_delete";
    if (!dbbs_ready(dbbs_sql::kDelete, fn)) return 0;
    const stv::In in[] = {stv::In::integer(site)};
    dbstmt::trace(fn, dbbs_sql::kDelete.sql, in);
    const bool ok = stv::execute(dbbs_sql::kDelete.name, in);
    if (!ok) dbad_sqlerr(fn);
    // The whole cache is cleared even if the delete failed.
    dbbs_cache_clear();
    return ok ? 1 : 0;
}

// Moving 30 before 10 in 10, 20, 30 first ends the list at 20, then points 30 at 10, giving 30,
// 10, 20.
int dbbs_move(BSID site, BSID next) {
    VRX_ASSERT(dbt_intransac());
    // Read up front because dbbs_insert needs the owner to search its list; an owner of 0 stops
    // the move before any link is written.
    const CVID owner = dbbs_owner(site);
    int ok = 0;
    if (owner != 0 && dbbs_remove(site)) ok = dbbs_insert(site, next, owner);
    dbbs_cache_clear();
    return ok;
}

// Site 0 asks for a last site without naming an owner. A result of 0 can mean no such site or a
// failed query.
BSID dbbs_prev(BSID site) {
    int32_t id = 0;
    bool null = true;
    const One r =
        site == 0 ? text_one(dbbs_sql::kAnyLast, {}, id, null, "dbbs_prev")
                  : text_one(dbbs_sql::kPointsTo, {stv::In::integer(site)}, id, null, "dbbs_prev");
    return r == One::Row && !null ? id : 0;
}

BSID dbbs_last(CVID owner) {
    const char* fn = "dbbs_last";
    if (!dbbs_ready(dbbs_sql::kLast, fn)) return 0;
    const stv::In in[] = {stv::In::integer(owner)};
    dbstmt::trace(fn, dbbs_sql::kLast.sql, in);
    stv::Row row;
    if (dbstmt::select_into(dbbs_sql::kLast.name, in, row, fn) != One::Row) return 0;
    return row.is_null(0) ? 0 : row.integer(0);
}

// The array ends with a zeroed record. Failure returns null, unlike the id lists below, which fall
// back to the empty list.
BSREC* dbbs_bsites(MTXID mtx, CVID owner) {
    VRX_ASSERT(mtx != MTXID_BAD);
    using dbbs_sql::kBsites;
    const char* fn = "dbbs_bsites";
    if (!dbbs_ready(kBsites, fn)) return nullptr;
    const stv::In in[] = {stv::In::integer(owner)};
    dbstmt::trace(fn, kBsites.sql, in);
    if (!stv::open(kBsites.cursor, in)) {
        dbad_sqlerr(fn);
        return nullptr;
    }
    size_t cap = 256;
    auto* list = static_cast<BSREC*>(mtx_alloc(mtx, cap * sizeof(BSREC)));
    size_t n = 0;
    stv::Row row;
    bool good = list != nullptr;
    while (good && stv::fetch(kBsites.cursor, row)) {
        // One place is kept for the closing record: with room for 256, the 256th row makes the
        // array grow to 384.
        if (n + 1 >= cap) {
            const size_t grown = cap + cap / 2;
            auto* more = static_cast<BSREC*>(mtx_realloc(mtx, list, grown * sizeof(BSREC)));
            if (more == nullptr) {
                good = false;
                break;
            }
            list = more;
            cap = grown;
        }
        BSREC& r = list[n++];
        r.id = row.is_null(0) ? 0 : row.integer(0);
        const std::string_view d = row.is_null(1) ? std::string_view() : row.bytes(1);
        // Longer descriptors are cut to 255 bytes, leaving index 255 for the terminator.
        const size_t len = std::min<size_t>(d.size(), 255);
        if (len > 0) std::memcpy(r.descriptor, d.data(), len);
        r.descriptor[len] = '\0';
        r.type = row.is_null(2) ? 0 : row.integer(2);
    }
    // The fetch loop ends the same way after the last row and after an error; only the status
    // tells them apart. An allocation failure skips this check, as it is no SQL error.
    if (good && stv::status().sqlcode != stv::code::NoRow) {
        dbad_sqlerr(fn);
        good = false;
    }
    stv::close(kBsites.cursor);
    if (!good) {
        if (list != nullptr) mtx_free(mtx, list);
        return nullptr;
    }
    list[n] = BSREC{};
    auto* exact = static_cast<BSREC*>(mtx_realloc(mtx, list, (n + 1) * sizeof(BSREC)));
    // If trimming fails, the larger block is returned, as its contents are complete.
    return exact ? exact : list;
}

BSID* dbbs_fetch_cv_bsites(CVID owner, MTXID mtx, int ordered) {
    VRX_ASSERT(mtx != MTXID_BAD);
    using dbbs_sql::kCvBsites;
    const char* fn = "dbbs_fetch_cv_bsites";
    auto empty = [&] { return dbad_empty_idlist(mtx); };
    if (!dbbs_ready(kCvBsites, fn)) return empty();
    const stv::In in[] = {stv::In::integer(owner)};
    dbstmt::trace(fn, kCvBsites.sql, in);
    if (!stv::open(kCvBsites.cursor, in)) {
        dbad_sqlerr(fn);
        return empty();
    }
    std::vector<std::pair<BSID, int32_t>> sites;
    sites.reserve(256);
    stv::Row row;
    while (stv::fetch(kCvBsites.cursor, row)) {
        const BSID id = row.is_null(0) ? 0 : row.integer(0);
        const BSINFO* r = dbbs_cache_find(id);
        // A record already cached is left alone, and the link is then taken from the row just read
        // rather than from the cache.
        int32_t next;
        if (r == nullptr) {
            r = dbbs_cache_fill(id, row, 1, 2, 3, owner, row.is_null(4) ? 0 : row.integer(4), 5);
            next = r->next;
        } else {
            next = row.is_null(5) ? dbbs_end_marker() : row.integer(5);
        }
        sites.emplace_back(id, next);
    }
    // The status is tested before the cursor is closed, while it still belongs to the fetch.
    const bool good = stv::status().sqlcode == stv::code::NoRow;
    if (!good) dbad_sqlerr(fn);
    stv::close(kCvBsites.cursor);
    if (!good) return empty();
    std::vector<BSID> ids;
    // The links collected above give the list order; otherwise the ids keep the order in which the
    // cursor returned them.
    if (ordered) {
        ids = dbbs_list_order(sites);
    } else {
        ids.reserve(sites.size());
        for (const auto& s : sites) ids.push_back(s.first);
    }
    BSID* out = dbstmt::id_list(mtx, ids.data(), ids.size());
    return out ? out : empty();
}

BSID* dbbs_query_bsites(MTXID mtx, const char* pattern) {
    VRX_ASSERT(mtx != MTXID_BAD);
    using dbbs_sql::kQuery;
    const char* fn = "dbbs_query_bsites";
    auto empty = [&] { return dbad_empty_idlist(mtx); };
    if (!dbbs_ready(kQuery, fn)) return empty();
    const stv::In in[] = {stv::In::varchar(pattern ? pattern : "")};
    dbstmt::trace(fn, kQuery.sql, in);
    if (!stv::open(kQuery.cursor, in)) {
        dbad_sqlerr(fn);
        return empty();
    }
    std::vector<BSID> ids;
    stv::Row row;
    bool bad = false;
    while (stv::fetch(kQuery.cursor, row)) {
        const BSID id = row.is_null(0) ? 0 : row.integer(0);
        // Columns 4 and 5 are read below without a null test, so such a row must be stopped here.
        if (row.is_null(2) || row.is_null(4) || row.is_null(5) || row.is_null(6)) {
            // The list ends before a row it cannot describe.
            emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14801, {id});
            bad = true;
            break;
        }
        if (dbbs_cache_find(id) == nullptr) {
            dbbs_cache_fill(id, row, 1, 2, 3, row.integer(4), row.integer(5), 6);
        }
        ids.push_back(id);
    }
    // After an early stop the status is not that of an exhausted cursor, so bad keeps it from
    // being reported as an SQL error. The ids gathered so far are still returned.
    if (!bad && stv::status().sqlcode != stv::code::NoRow) {
        dbad_sqlerr(fn);
        stv::close(kQuery.cursor);
        return empty();
    }
    stv::close(kQuery.cursor);
    BSID* out = dbstmt::id_list(mtx, ids.data(), ids.size());
    return out ? out : empty();
}

BSID* dbbs_bsites_by_cvtype(const char* type_name) {
    auto& s = dbbs_state();
    if (s.type_mtx != MTXID_BAD) mtx_close(s.type_mtx);
    s.type_mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
    if (s.type_mtx == MTXID_BAD) return nullptr;
    const std::string pattern = std::string("*/") + (type_name ? type_name : "") + "/*";
    return dbbs_query_bsites(s.type_mtx, pattern.c_str());
}
