// Project structure queries over table bind: the id lists of a project's
// members and levels, the root, the child at a site or under a name, the
// per-child counts and bind times of a level, the snapshot of a level with
// chosen values of each child, and the sync and work-area stamps.
//
// The snapshot's status column goes through the object-model seam
// (dbi_objmodel_seam.h), so this layer names status codes without linking
// the object model.
#define VRX_MODULE_PATH "src/dbi/db_compver"
#include "db/dbi/db_compver_struct.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "db/dbi/db_admin.h"
#include "db/dbi/db_compver.h"
#include "db/dbi/db_compver_query.h"
#include "db/dbi/dbad.h"
#include "db/dbi/dbi_objmodel_seam.h"
#include "db/dbi/dbi_stmt.h"
#include "db/dbi/dbt.h"
#include "db/dbutil/dbutil.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"

namespace {

using dbstmt::One;

using dbstmt::Stmt;

// clang-format off
constexpr const char* kMemberAsms =
    "select unique has_child from bind, compver where has_asm = ? and has_child = compver.id and is_asm > 0";
// Runs as plain text through text_ids, so it has neither a statement name nor a cursor. "unique"
// matters because an object bound several times in the project has several bind rows.
constexpr const char* kAsmMembers = "select unique has_child from bind where has_asm = ?";
constexpr const char* kUsingAsms = "select unique has_asm from bind where has_child = ?";
constexpr const char* kSubtypes = "select id from compver where has_super_type = ?";
constexpr const char* kBsitesByTag = "select id from bsite where is_bsite_of = ? and tag = ?";
constexpr const char* kIsMember = "select count ( * ) from bind where has_asm = ? and has_child = ?";
// The three parts of a Stmt are its statement name, its cursor name and its SQL. A null cursor
// marks a statement that is run by name, as a single-row read or an update; the ones with a cursor
// are opened and fetched row by row.
constexpr Stmt kAsmRoot{"asm_root_qid", nullptr,
    "select has_child from bind where has_asm = ? and has_parent = ?"};
constexpr Stmt kChildByName{"child_by_name_qid", nullptr,
    "select has_child from bind, compver where has_asm = ? and has_parent = ? and has_child = compver.id and compver.name = ?"};
constexpr Stmt kChildren{"children_qid", "children_c",
    "select unique has_child from bind where has_asm = ? and has_parent = ?"};
constexpr Stmt kParents{"parents_qid", "parents_c",
    "select unique has_parent from bind where has_asm = ? and has_child = ?"};
constexpr Stmt kBoundBsites{"bound_bs_qid", "bound_bs_c",
    "select unique has_bound_bs from bind where has_asm = ? and has_child = ?"};
constexpr Stmt kBoundChild{"binding_qid", nullptr,
    "select has_child from bind where has_asm = ? and has_bound_bs = ?"};
constexpr Stmt kSubprojs{"cv_subprojs", "cv_subprojs_c",
    "select unique compver.id from compver,bind where bind.has_child = compver.id and compver.is_asm = 1 and bind.has_asm = ?"};
// The inner join drops a child that owns no binding site, so a missing id in the result means zero
// and no row carries a count of 0.
constexpr Stmt kBsCount{"bsite_cnt_qid", "bsite_cnt_c",
    "select is_bsite_of, count ( * ) from bsite, bind where is_bsite_of = has_child and has_asm = ? and has_parent = ? group by is_bsite_of"};
constexpr Stmt kBindtime{"bindtime_qid", "bindtime_c",
    "select compver.name, bind.has_child, bind.create_time from compver, bind where has_asm = ? and has_parent = ? and has_child = compver.id"};
constexpr Stmt kSiteCount{"bsite_count_qid", nullptr,
    "select unique count ( * ) from bsite where is_bsite_of = ?"};
constexpr Stmt kLevelCount{"bind_count_qid", nullptr,
    "select unique count ( * ) from bind where has_parent = ? and has_asm = ?"};
// Takes three values, with the level given twice: once as the owner of the sites and once as the
// parent whose bindings use them up.
constexpr Stmt kEmptyBs{"empty_bs_qid", "empty_bs_c",
    "select unique bsite.id from bsite where bsite.is_bsite_of = ? and bsite.id not in ( select has_bound_bs from bind where has_asm = ? and has_parent = ? )"};
constexpr Stmt kSetSync{"cv_sync_time_qid", nullptr, "update bind set sync_time = ? where has_asm = ?"};
constexpr Stmt kSetWa{"cv_wa_time_qid", nullptr, "update bind set wa_time = ? where has_asm = ?"};
// The column order is a contract with snapshot_text, which reads by position: id is 0, status 1,
// has_bound_bs 10, release 11 and is_product 12. New fixed columns also move the 13 in
// prepare_snapshot, where the optional columns begin.
constexpr const char* kSnapshotHead =
    "select id, status, compver.create_time, modify_time, owner, is_asm, subsystem, cvtype, name, "
    "version, has_bound_bs, release, is_product";
constexpr const char* kSnapshotTail =
    " from compver, bind where compver.id = has_child and has_asm = ? and has_parent = ?";
constexpr const char* kSnapshotStmt = "bind_attr_qid";
constexpr const char* kSnapshotCursor = "bs_child_attrs_c";
// clang-format on

// The snapshot's columns by name; the code selects the text per child.
struct SnapshotColumn {
    const char* name;
    int code;
};
// The codes are labels for the switch in snapshot_text, not column positions: release has code 10
// but is read from column 11, and is_product has 11 but is read from column 12. No entry may use
// 0, because dbcv_snapshot_code returns that for an unknown name.
constexpr SnapshotColumn kSnapshotColumns[] = {
    {"status", 1},
    {"create_time", 2},
    {"modify_time", 3},
    {"owner", 4},
    {"is_asm", 5},
    {"subsystem", 6},
    {"cvtype", 7},
    {"name", 8},
    {"version", 9},
    {"release", 10},
    {"is_product", 11},
    {"created_in_is_local_dbid", 13},
    {"modifiable_in_is_local_dbid", 14},
};

// The state shared by all calls: which statements are ready, the lists handed out by the module,
// and the last snapshot. A list kept here is replaced by the next call of its operation, so
// callers must copy what they need for longer.
struct StructState {
    dbstmt::Prepared prepared;
    // A context of its own, closed and reopened by each dbcv_query_subprojs call, which releases
    // the previous list with it.
    MTXID subprojs_mtx = MTXID_BAD;
    int32_t* pairs = nullptr;      // in the module's context
    char** triples = nullptr;      // pointer array, in the module's context
    char* triples_text = nullptr;  // its strings
    // The snapshot: the statement's extra columns, and the last result.
    bool snapshot_ready = false;
    // Kept after preparing because the text is built at run time and each snapshot call traces it.
    std::string snapshot_sql;
    // Position of the optional column in the snapshot row, or -1 when no slot was found and the
    // select has no such column.
    int created_col = -1;
    int modifiable_col = -1;
    // The three snapshot pointers refer to memory in the context the caller gave, so they may be
    // read only while that context is open. Nothing here frees them.
    CVID* snap_cvs = nullptr;
    BSID* snap_bsites = nullptr;
    char** snap_texts = nullptr;
};

StructState& ss() {
    static StructState s;
    return s;
}

// Each use of a Stmt's name or cursor must come after this call succeeds. When it fails, callers
// return their empty or zero value without a report of their own.
bool ready(const Stmt& st, const char* fn) { return dbstmt::once(ss().prepared, st, fn); }

stv::In i(int32_t v) { return stv::In::integer(v); }

// Folds NULL into 0. Where the two must stay apart, as with has_bound_bs or release in the
// snapshot, the code tests is_null itself.
int32_t col(const stv::Row& r, int c) { return r.is_null(c) ? 0 : r.integer(c); }

// A singleton id read of a prepared statement: 0 for no row, a NULL or a
// (reported) failure.
CVID one_id(const Stmt& st, std::initializer_list<stv::In> values, const char* fn) {
    if (!ready(st, fn)) return 0;
    const std::vector<stv::In> in(values);
    dbstmt::trace(fn, st.sql, in);
    stv::Row row;
    if (dbstmt::select_into(st.name, in, row, fn) != One::Row) return 0;
    return col(row, 0);
}

// An id list through a kept cursor; the empty list on failure.
int32_t* cursor_ids(const Stmt& st, std::initializer_list<stv::In> values, MTXID mtx,
                    const char* fn, const char* retry_line = nullptr) {
    VRX_ASSERT(mtx != MTXID_BAD);
    if (!ready(st, fn)) return dbad_empty_idlist(mtx);
    const std::vector<stv::In> in(values);
    dbstmt::trace(fn, st.sql, in);
    auto open = [&] { return stv::open(st.cursor, in); };
    // Only the opening is retried, and only for a caller that gives a retry line, which at present
    // is dbcv_parents. A lock failure during the later fetches is not retried.
    const bool opened = retry_line ? dbad_retry_locked(retry_line, open) : open();
    if (!opened) {
        dbad_sqlerr(fn);
        return dbad_empty_idlist(mtx);
    }
    int32_t* ids = dbstmt::fetch_ids(st.cursor, mtx, fn);
    // A null from the fetch is replaced by an empty list, so callers can walk the result without
    // telling the two apart.
    return ids ? ids : dbad_empty_idlist(mtx);
}

// For statements sent as text on each call, with no preparation step. Unlike cursor_ids it passes
// on the null that dbad_fetch_entids gives when memory runs out, so callers of these lists must
// allow for null.
int32_t* text_ids(const char* sql, std::initializer_list<stv::In> values, MTXID mtx,
                  const char* fn) {
    VRX_ASSERT(mtx != MTXID_BAD);
    const std::vector<stv::In> in(values);
    dbstmt::trace(fn, sql, in);
    return dbad_fetch_entids(sql, in, mtx);
}

}  // namespace

// Counts any is_asm value above 0, while dbcv_query_subprojs takes only the value 1. A member with
// is_asm 2 is therefore in this list and not in that one.
CVID* dbcv_member_asms(CVID project, MTXID mtx) {
    return text_ids(kMemberAsms, {i(project)}, mtx, "dbcv_member_asms");
}

CVID* dbcv_asm_members(CVID project, MTXID mtx) {
    return text_ids(kAsmMembers, {i(project)}, mtx, "dbcv_asm_members");
}

// Reads bind in the other direction from dbcv_asm_members: from an object to the projects that
// have it bound, at whatever level.
CVID* dbcv_using_asms(CVID object, MTXID mtx) {
    return text_ids(kUsingAsms, {i(object)}, mtx, "dbcv_using_asms");
}

CVID dbcv_asm_root(CVID project) {
    // The project fills both placeholders, since the root is the child whose parent is the project
    // itself. For project 40 the query asks for has_asm = 40 and has_parent = 40.
    return one_id(kAsmRoot, {i(project), i(project)}, "dbcv_asm_root");
}

CVID dbcv_child_by_name(CVID parent, CVID project, const char* name) {
    // Values are bound in placeholder order, project before parent, which is the reverse of this
    // function's parameters. Swapping them still runs but searches the wrong level.
    return one_id(kChildByName, {i(project), i(parent), stv::In::varchar(name ? name : "")},
                  "dbcv_child_by_name");
}

CVID* dbcv_children(CVID parent, CVID project, MTXID mtx) {
    return cursor_ids(kChildren, {i(project), i(parent)}, mtx, "dbcv_children");
}

CVID* dbcv_parents(CVID child, CVID project, MTXID mtx) {
    return cursor_ids(kParents, {i(project), i(child)}, mtx, "dbcv_parents",
                      "dbcv_fetch_parents()");
}

int dbcv_is_member(CVID child, CVID project) {
    const stv::In in[] = {i(project), i(child)};
    dbstmt::trace("dbcv_is_member", kIsMember, in);
    stv::Row row;
    // A count yields a row even when nothing matches, so the answer comes from the number and not
    // from whether a row arrived. The result 0 covers both "not a member" and a failed read; only
    // the failure leaves a message.
    if (!stv::select_one(kIsMember, in, row)) {
        if (stv::status().sqlcode != stv::code::NoRow) dbad_sqlerr("dbcv_is_member");
        return 0;
    }
    return col(row, 0) > 0;
}

BSID* dbcv_bound_bsites(CVID child, CVID project, MTXID mtx) {
    return cursor_ids(kBoundBsites, {i(project), i(child)}, mtx, "dbcv_bound_bsites");
}

CVID dbcv_bound_child(CVID project, BSID site) {
    // Trace lines and error messages of this read carry the name dbcv_fetch_bindings, so search
    // for that name and not for the function's own.
    if (!ready(kBoundChild, "dbcv_fetch_bindings")) return 0;
    const stv::In in[] = {i(project), i(site)};
    dbstmt::trace("dbcv_fetch_bindings", kBoundChild.sql, in);
    stv::Row row;
    if (dbstmt::select_into(kBoundChild.name, in, row, "dbcv_fetch_bindings") != One::Row) return 0;
    return col(row, 0);
}

CVID* dbcv_subtypes(CVID type, MTXID mtx) {
    return text_ids(kSubtypes, {i(type)}, mtx, "dbcv_subtypes");
}

BSID* dbcv_bsites_by_tag(CVID object, const char* tag, MTXID mtx) {
    return text_ids(kBsitesByTag, {i(object), stv::In::varchar(tag ? tag : "")}, mtx,
                    "dbcv_bsites_by_tag");
}

BSID* dbcv_bsites(CVID object, MTXID mtx) { return dbbs_fetch_cv_bsites(object, mtx, 0); }

BSID* dbcv_bsites_in_order(CVID object, MTXID mtx) { return dbbs_fetch_cv_bsites(object, mtx, 1); }

CVID* dbcv_query_subprojs(CVID project) {
    // The last resort when not even an empty list can be allocated, so the function never returns
    // null. It is one shared array, so callers must not write to it.
    static CVID static_empty[1] = {0};
    auto& s = ss();
    const char* fn = "dbcv_query_subprojs_i";
    // Closing first ends the life of the list returned by the previous call, even when this call
    // then fails.
    if (s.subprojs_mtx != MTXID_BAD) mtx_close(s.subprojs_mtx);
    s.subprojs_mtx = mtx_open(VRX_MODULE_PATH, __LINE__);
    const MTXID m = s.subprojs_mtx;
    if (m == MTXID_BAD) return static_empty;
    auto empty = [&] {
        CVID* e = dbad_empty_idlist(m);
        return e ? e : static_empty;
    };
    if (!ready(kSubprojs, fn)) return empty();
    const stv::In in[] = {i(project)};
    dbstmt::trace(fn, kSubprojs.sql, in);
    if (!stv::open(kSubprojs.cursor, in)) {
        dbad_sqlerr(fn);
        return empty();
    }
    std::vector<CVID> ids;
    stv::Row row;
    bool good = true;
    // The loop ends on the last row and on an error alike; the status record tells which it was.
    while (stv::fetch(kSubprojs.cursor, row)) {
        if (row.is_null(0)) {
            // A project row without an id is damage the caller must hear of.
            dbad_sqlerr(fn);
            good = false;
            break;
        }
        ids.push_back(row.integer(0));
    }
    // The test of good keeps a NULL id from being reported a second time. The status is read
    // before the cursor is closed, while it still describes the last fetch.
    if (good && stv::status().sqlcode != stv::code::NoRow) {
        dbad_sqlerr(fn);
        good = false;
    }
    stv::close(kSubprojs.cursor);
    // A partial list is dropped: after any failure the caller gets an empty list, never the ids
    // read so far.
    if (!good) return empty();
    CVID* out = dbstmt::id_list(m, ids.data(), ids.size());
    return out ? out : empty();
}

// The result is a flat array to be read two at a time. Child 12 with 3 sites and child 15 with 1
// give 12, 3, 15, 1, 0. A 0 in a child position ends the list.
int32_t* dbcv_children_bs_count_ary(CVID project, CVID parent) {
    static int32_t static_empty[1] = {0};
    auto& s = ss();
    const char* fn = "dbcv_children_bs_count_ary";
    const MTXID m = dbcv_query_module_mtx();
    if (m == MTXID_BAD) return static_empty;
    // Frees just this block and leaves the context open, because the bind-time arrays live in the
    // same module context.
    if (s.pairs != nullptr) mtx_free(m, s.pairs);
    s.pairs = nullptr;
    auto empty = [&] {
        // The empty list is stored too, so the next call frees it like a full one. The static
        // array is returned but never stored, which keeps it away from mtx_free.
        s.pairs = dbad_empty_idlist(m);
        return s.pairs ? s.pairs : static_empty;
    };
    if (!ready(kBsCount, fn)) return empty();
    const stv::In in[] = {i(project), i(parent)};
    dbstmt::trace(fn, kBsCount.sql, in);
    if (!stv::open(kBsCount.cursor, in)) {
        dbad_sqlerr(fn);
        return empty();
    }
    std::vector<int32_t> pairs;
    pairs.reserve(256);
    stv::Row row;
    while (stv::fetch(kBsCount.cursor, row)) {
        pairs.push_back(col(row, 0));
        pairs.push_back(col(row, 1));
    }
    const bool good = stv::status().sqlcode == stv::code::NoRow;
    if (!good) dbad_sqlerr(fn);
    stv::close(kBsCount.cursor);
    if (!good) return empty();
    s.pairs = dbstmt::id_list(m, pairs.data(), pairs.size());
    return s.pairs ? s.pairs : empty();
}

char** dbcv_children_bindtime_ary(CVID project, CVID parent) {
    auto& s = ss();
    const char* fn = "dbcv_children_bindtime_ary";
    const MTXID m = dbcv_query_module_mtx();
    if (m == MTXID_BAD) return dbcv_module_empty_strs();
    if (s.triples != nullptr) mtx_free(m, s.triples);
    if (s.triples_text != nullptr) mtx_free(m, s.triples_text);
    // Cleared at once, because several returns below leave before new blocks exist. A stale
    // pointer would then be freed again by the next call.
    s.triples = nullptr;
    s.triples_text = nullptr;
    if (!ready(kBindtime, fn)) return dbcv_module_empty_strs();
    const stv::In in[] = {i(project), i(parent)};
    dbstmt::trace(fn, kBindtime.sql, in);
    if (!stv::open(kBindtime.cursor, in)) {
        dbad_sqlerr(fn);
        return dbcv_module_empty_strs();
    }
    // Strings by offset into one text while it grows; pointers at the end.
    std::string text;
    std::vector<size_t> offs;
    stv::Row row;
    // Offsets survive the moves of a growing string, where pointers would not. A row with name
    // "ab", child 12 and time 900 adds offsets 0, 3 and 6 and leaves the text 10 bytes long, each
    // string with its own NUL.
    auto add = [&](std::string_view v) {
        offs.push_back(text.size());
        text.append(v);
        text.push_back('\0');
    };
    while (stv::fetch(kBindtime.cursor, row)) {
        add(row.is_null(0) ? std::string_view() : row.bytes(0));
        add(std::to_string(col(row, 1)));
        add(std::to_string(col(row, 2)));
    }
    const bool good = stv::status().sqlcode == stv::code::NoRow;
    if (!good) dbad_sqlerr(fn);
    stv::close(kBindtime.cursor);
    if (!good) return dbcv_module_empty_strs();
    // The extra byte keeps the request above zero for a level without children. In that case the
    // list holds just its closing null pointer.
    auto* block = static_cast<char*>(mtx_alloc(m, text.size() + 1));
    auto** list = static_cast<char**>(mtx_alloc(m, (offs.size() + 1) * sizeof(char*)));
    // Either allocation may have succeeded alone, so whichever block exists is given back. The
    // state still holds nulls and the next call has nothing to free.
    if (block == nullptr || list == nullptr) {
        if (block) mtx_free(m, block);
        if (list) mtx_free(m, list);
        return dbcv_module_empty_strs();
    }
    std::memcpy(block, text.data(), text.size());
    block[text.size()] = '\0';
    for (size_t k = 0; k < offs.size(); ++k) list[k] = block + offs[k];
    list[offs.size()] = nullptr;
    s.triples = list;
    s.triples_text = block;
    return list;
}

// The match is exact, case included. The selected columns id and has_bound_bs are not in the table
// and cannot be asked for by name; they reach the caller through the child and site lists.
int dbcv_snapshot_code(const char* name) {
    if (name == nullptr) return 0;
    for (const SnapshotColumn& c : kSnapshotColumns) {
        if (std::strcmp(c.name, name) == 0) return c.code;
    }
    return 0;
}

namespace {

// The text of one snapshot column for the current row.
std::string snapshot_text(int code, const stv::Row& row) {
    auto& s = ss();
    auto text = [&](int c) {
        return std::string(row.is_null(c) ? std::string_view() : row.bytes(c));
    };
    // Three answers: "-1" when the select has no such column or the value is NULL, "1" when it
    // equals the local key, "0" otherwise. With key 7, a stored 7 gives "1" and a stored 9 gives
    // "0".
    auto local = [&](int c, int32_t key) -> std::string {
        if (c < 0 || row.is_null(c)) return "-1";
        return row.integer(c) == key ? "1" : "0";
    };
    switch (code) {
        case 1: {
            // The status is read as text and then parsed. A NULL or non-numeric text becomes 0
            // through atoi, and the name for code 0 is what the caller sees.
            const std::string status = text(1);
            return dbi_status_name(static_cast<int32_t>(std::atoi(status.c_str())));
        }
        case 2:
            return std::to_string(col(row, 2));
        case 3:
            return std::to_string(col(row, 3));
        case 4:
            return text(4);
        case 5:
            // Only the exact value 1 gives "1", so an is_asm of 2 reads as "0" here, whereas
            // is_product below gives "1" for any nonzero value.
            return col(row, 5) == 1 ? "1" : "0";
        case 6:
            return text(6);
        case 7:
            return text(7);
        case 8:
            return text(8);
        case 9:
            return text(9);
        case 10: {
            // The column holds a number that is turned into the name of its latest release entry.
            // A NULL and a number without an entry both show as "<void>".
            if (row.is_null(11)) return "<void>";
            const RELENTRY* e = get_latest_release_entry(row.integer(11), nullptr);
            return e ? e->name : "<void>";
        }
        case 11:
            return !row.is_null(12) && row.integer(12) != 0 ? "1" : "0";
        case 13:
            return local(s.created_col, dbcv_local_created_in_key());
        case 14:
            return local(s.modifiable_col, dbcv_local_modifiable_in_key());
        default:
            return "";
    }
}

// Builds the select at run time because the two acc_key columns depend on slots looked up in the
// database utilities. The slots are fixed by the first success and not looked up again until the
// state is reset.
bool prepare_snapshot(const char* fn) {
    auto& s = ss();
    if (s.snapshot_ready) return true;
    std::string sql = kSnapshotHead;
    // The first position after the 13 fixed columns. With both slots found, created_in is column
    // 13 and modifiable_in 14; with only modifiable_in found, it takes 13. Appending and counting
    // must therefore stay in step.
    int next_col = 13;
    s.created_col = s.modifiable_col = -1;
    const int created = dbu_acckey_slot("created_in");
    if (created >= 0) {
        sql += ", acc_key_" + std::to_string(created);
        s.created_col = next_col++;
    }
    const int modifiable = dbu_acckey_slot("modifiable_in");
    if (modifiable >= 0) {
        sql += ", acc_key_" + std::to_string(modifiable);
        s.modifiable_col = next_col++;
    }
    sql += kSnapshotTail;
    s.snapshot_sql = sql;
    if (!stv::prepare(kSnapshotStmt, sql)) {
        dbad_sqlerr(fn);
        return false;
    }
    if (!stv::declare(kSnapshotCursor, kSnapshotStmt)) {
        dbad_sqlerr(fn);
        // The statement was already prepared, so it is released before giving up. As
        // snapshot_ready stays false, the next call runs both steps again under the same name.
        stv::free_statement(kSnapshotStmt);
        return false;
    }
    s.snapshot_ready = true;
    return true;
}

// The flag ok separates a failed read from a true count of 0, which one_id cannot do. The snapshot
// needs this, since taking a failure for 0 would skip or force the search for unbound sites.
int32_t count_of(const Stmt& st, std::initializer_list<stv::In> values, const char* fn, bool& ok) {
    ok = false;
    if (!ready(st, fn)) return 0;
    const std::vector<stv::In> in(values);
    dbstmt::trace(fn, st.sql, in);
    stv::Row row;
    const One r = dbstmt::select_into(st.name, in, row, fn);
    if (r == One::Failed) return 0;
    ok = true;
    return r == One::Row ? col(row, 0) : 0;
}

}  // namespace

int dbcv_bsites_bindings_attrs(CVID project, CVID parent, const char* const* names, MTXID mtx) {
    VRX_ASSERT(mtx != MTXID_BAD);
    DBAD_CHECK_PTR(names);
    const char* fn = "dbcv_bsites_bindings_attrs";
    auto& s = ss();
    if (!prepare_snapshot(fn)) return 0;
    std::vector<int> codes;
    // All names are resolved before the cursor opens, so an unknown one returns without a cursor
    // to close. An empty name list is allowed and gives children and sites without texts.
    for (const char* const* n = names; *n != nullptr; ++n) {
        const int code = dbcv_snapshot_code(*n);
        if (code == 0) return 0;
        codes.push_back(code);
    }
    // Children at the top have the project as their parent, so parent 0 is translated here. For
    // project 40 and parent 0 both placeholders get 40. The later queries must use level too, not
    // parent.
    const CVID level = parent == 0 ? project : parent;
    const stv::In in[] = {i(project), i(level)};
    dbstmt::trace(fn, s.snapshot_sql, in);
    if (!stv::open(kSnapshotCursor, in)) {
        dbad_sqlerr(fn);
        return 0;
    }
    std::vector<CVID> cvs;
    std::vector<BSID> sites;
    std::vector<std::string> texts;
    cvs.reserve(256);
    sites.reserve(256);
    stv::Row row;
    while (stv::fetch(kSnapshotCursor, row)) {
        cvs.push_back(col(row, 0));
        // A NULL site becomes -1 and not 0, because 0 would end the list early. One entry per row
        // also keeps sites in step with children.
        sites.push_back(row.is_null(10) ? -1 : row.integer(10));
        // Texts are laid out child by child in the order of names. With two names, the second text
        // of child index 1 is at 1 * 2 + 1 = 3.
        for (int code : codes) texts.push_back(snapshot_text(code, row));
    }
    const bool good = stv::status().sqlcode == stv::code::NoRow;
    if (!good) dbad_sqlerr(fn);
    stv::close(kSnapshotCursor);
    if (!good) return 0;

    bool ok = false;
    const int32_t nsites = count_of(kSiteCount, {i(level)}, fn, ok);
    if (!ok) return 0;
    const int32_t nbinds = count_of(kLevelCount, {i(level), i(project)}, fn, ok);
    if (!ok) return 0;
    // The search for unbound sites runs only when the level has more sites than bindings: 5 sites
    // with 3 bindings runs it, 3 with 3 does not.
    if (nsites > nbinds) {
        if (!ready(kEmptyBs, fn)) return 0;
        const stv::In ein[] = {i(level), i(project), i(level)};
        dbstmt::trace(fn, kEmptyBs.sql, ein);
        if (!stv::open(kEmptyBs.cursor, ein)) {
            dbad_sqlerr(fn);
            return 0;
        }
        std::vector<BSID> unbound;
        while (stv::fetch(kEmptyBs.cursor, row)) unbound.push_back(col(row, 0));
        const bool fetched = stv::status().sqlcode == stv::code::NoRow;
        if (!fetched) dbad_sqlerr(fn);
        stv::close(kEmptyBs.cursor);
        if (!fetched) return 0;
        // Putting the unbound sites in front shifts the children's sites. With 2 unbound sites and
        // 3 children, the site of child index 0 is at index 2; the shift is the site count minus
        // the child count.
        sites.insert(sites.begin(), unbound.begin(), unbound.end());
    }

    // Everything lands in the caller's context; a memory failure leaves the
    // last snapshot as it was.
    CVID* out_cvs = dbstmt::id_list(mtx, cvs.data(), cvs.size());
    BSID* out_sites = dbstmt::id_list(mtx, sites.data(), sites.size());
    auto** out_texts = static_cast<char**>(mtx_alloc(mtx, (texts.size() + 1) * sizeof(char*)));
    bool mem = out_cvs && out_sites && out_texts;
    // The condition on mem stops at the first failed copy, and also keeps the loop from touching
    // out_texts when that array was not obtained.
    for (size_t k = 0; mem && k < texts.size(); ++k) {
        out_texts[k] = static_cast<char*>(mtx_copy(mtx, texts[k].c_str(), texts[k].size() + 1));
        mem = out_texts[k] != nullptr;
    }
    if (!mem) {
        // Pushed directly and with zero codes, because the status record describes the last SQL
        // statement and says nothing about a memory failure.
        emi_push(2, VRX_MODULE_PATH, __LINE__, 0, 14517, {"", fn, "0", "0"});
        return 0;
    }
    out_texts[texts.size()] = nullptr;
    // The results are published together and last, so the getters never mix lists from two calls.
    s.snap_cvs = out_cvs;
    s.snap_bsites = out_sites;
    s.snap_texts = out_texts;
    return 1;
}

// Null before the first successful snapshot. After a failed one the getters still give the earlier
// result, so the return value of dbcv_bsites_bindings_attrs must be checked before they are used.
CVID* Dbi_bsites_bindings_attrs_getcvs() { return ss().snap_cvs; }
BSID* Dbi_bsites_bindings_attrs_getbsites() { return ss().snap_bsites; }
char** Dbi_bsites_bindings_attrs_getattrs() { return ss().snap_texts; }

// Stamps every binding of the project, at all levels, with one update. The caller owns the
// transaction: nothing here starts, commits or rolls it back.
int dbcv_set_sync_time(CVID project, int32_t t) {
    VRX_ASSERT(dbt_intransac());
    const char* fn = "dbcv_set_sync_time";
    if (!ready(kSetSync, fn)) return 0;
    // The time comes first because the "set" placeholder precedes the one in the condition. Both
    // are integers, so a swap would not be caught by their types.
    const stv::In in[] = {i(t), i(project)};
    dbstmt::trace(fn, kSetSync.sql, in);
    if (!stv::execute(kSetSync.name, in)) {
        dbad_sqlerr(fn);
        return 0;
    }
    return 1;
}

// Works like dbcv_set_sync_time but on wa_time; the two stamps are independent and neither call
// touches the other's column.
int dbcv_set_wa_time(CVID project, int32_t t) {
    VRX_ASSERT(dbt_intransac());
    const char* fn = "dbcv_set_wa_time";
    if (!ready(kSetWa, fn)) return 0;
    const stv::In in[] = {i(t), i(project)};
    dbstmt::trace(fn, kSetWa.sql, in);
    if (!stv::execute(kSetWa.name, in)) {
        dbad_sqlerr(fn);
        return 0;
    }
    return 1;
}

// After this the getters return null, statements go through preparation again on their next use,
// and the snapshot looks up its slots afresh.
void dbcv_struct_reset_for_tests() { ss() = StructState{}; }
